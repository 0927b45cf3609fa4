#!/usr/bin/python3
"""Prints each skipped test of a ctest JUnit report with the reason it gave,
then the counts on one closing line: "LABEL: N passed, N failed, N skipped".

Usage: ctest_summary.py REPORT.xml LABEL

A ctest test that runs a group of GoogleTest tests is counted by the
results its output names, one per test; a GoogleTest skip gives its reason
after "FILE:LINE: Skipped". Any other test (one that ends with its skip
status) gives the reason as its whole output.
"""
import re
import sys
import xml.etree.ElementTree as ET

RESULT = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+)( .*)? \(\d+ ms\)$")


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


def gtest_results(output):
    """(name, result, output of the test) for each test a GoogleTest run names."""
    results, since = [], 0
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("[ RUN      ]"):
            since = i
        match = RESULT.match(line)
        if match:
            results.append((match.group(2), match.group(1), "\n".join(lines[since + 1:i + 1])))
    return results


def main():
    root = ET.parse(sys.argv[1]).getroot()
    skipped = []
    cases = failed = 0
    for case in root.iter("testcase"):
        out = case.find("system-out")
        text = out.text if out is not None and out.text else ""
        broke = case.find("failure") is not None or case.get("status") == "fail"
        results = gtest_results(text)
        if results:
            for name, result, part in results:
                cases += 1
                if result == "FAILED":
                    failed += 1
                elif result == "SKIPPED":
                    skipped.append((name, reason(part)))
            # A group that ended without its tests' results (a crash).
            if broke and not any(r == "FAILED" for _, r, _ in results):
                cases += 1
                failed += 1
            continue
        cases += 1
        if broke:
            failed += 1
        if case.find("skipped") is None:
            continue
        name = case.get("name", "").split("  # GetParam()")[0]
        skipped.append((name, reason(text)))
    print(f"{len(skipped)} tests skipped" + (":" if skipped else "."))
    for name, why in skipped:
        print(f"  {name}: {why}")
    passed = cases - failed - len(skipped)
    print(f"{sys.argv[2]}: {passed} passed, {failed} failed, {len(skipped)} skipped")


if __name__ == "__main__":
    main()
