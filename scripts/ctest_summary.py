#!/usr/bin/python3
"""Prints each skipped test of a ctest JUnit report with the reason it gave,
then the counts on one closing line: "LABEL: N passed, N failed, N skipped".

Usage: ctest_summary.py REPORT.xml LABEL

A GoogleTest skip gives its reason after "FILE:LINE: Skipped"; any other
test (one that ends with its skip status) gives it as its whole output.
"""
import sys
import xml.etree.ElementTree as ET


def reason(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            why = []
            for text in lines[i + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                why.append(text.strip())
            return " ".join(w for w in why if w) or "(no reason given)"
    text = " ".join(line.strip() for line in lines if line.strip())
    return text or "(no reason given)"


def main():
    root = ET.parse(sys.argv[1]).getroot()
    skipped = []
    cases = failed = 0
    for case in root.iter("testcase"):
        cases += 1
        if case.find("failure") is not None or case.get("status") == "fail":
            failed += 1
        if case.find("skipped") is None:
            continue
        name = case.get("name", "").split("  # GetParam()")[0]
        out = case.find("system-out")
        skipped.append((name, reason(out.text if out is not None and out.text else "")))
    print(f"{len(skipped)} tests skipped" + (":" if skipped else "."))
    for name, why in skipped:
        print(f"  {name}: {why}")
    passed = cases - failed - len(skipped)
    print(f"{sys.argv[2]}: {passed} passed, {failed} failed, {len(skipped)} skipped")


if __name__ == "__main__":
    main()
