#!/usr/bin/python3
"""Prints each skipped test of a ctest JUnit report with the reason it gave,
then the counts on one closing line: "LABEL: N passed, N failed, N skipped".

Usage: ctest_summary.py REPORT.xml LABEL [TESTS.json]

A ctest test that runs a group of GoogleTest tests is counted by the
results its output names, one per test; a GoogleTest skip gives its reason
after "FILE:LINE: Skipped". Any other test (one that ends with its skip
status) gives the reason as its whole output.

TESTS.json, the list `ctest --show-only=json-v1` writes, gives each
group's command, whose --gtest_filter names the tests the group runs: a
test it names that the output does not report (its process ended early,
or the output was cut) is counted as failed, and listed. Without it, a
group that failed without naming a failed test counts as one failure.
The status is 1 when any test failed.
"""
import json
import re
import sys
import xml.etree.ElementTree as ET

# Anywhere in a line: a test that writes a prompt without a newline puts
# the result marker after it.
RESULT = re.compile(r"\[ +(OK|FAILED|SKIPPED) +\] (\S+)( .*)? \(\d+ ms\)$")
RUN = re.compile(r"\[ RUN      \] ")


def reason(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            why = []
            for text in lines[i + 1:]:
                if "[  SKIPPED ]" in text:
                    break
                why.append(text.strip())
            return " ".join(w for w in why if w) or "(no reason given)"
    text = " ".join(line.strip() for line in lines if line.strip())
    return text or "(no reason given)"


def gtest_results(output):
    """{name: (result, output of the test)} for each test a GoogleTest run
    names, in the order it names them."""
    results, since = {}, 0
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if RUN.search(line):
            since = i
        match = RESULT.search(line)
        if match:
            results[match.group(2)] = (match.group(1), "\n".join(lines[since + 1:i + 1]))
    return results


def group_filters(path):
    """{ctest name: [test names]} from the --gtest_filter of each command
    that names its tests one by one."""
    with open(path, encoding="utf-8") as f:
        listing = json.load(f)
    filters = {}
    for test in listing.get("tests", []):
        for word in test.get("command") or []:
            if word.startswith("--gtest_filter="):
                names = word[len("--gtest_filter="):].split(":")
                if not any(c in n for n in names for c in "*?-"):
                    filters[test["name"]] = names
    return filters


def summarize(report, filters):
    """(passed, failed names, skipped (name, reason) pairs)."""
    root = ET.parse(report).getroot()
    skipped, failed = [], []
    passed = 0
    for case in root.iter("testcase"):
        out = case.find("system-out")
        text = out.text if out is not None and out.text else ""
        broke = case.find("failure") is not None or case.get("status") == "fail"
        ctest_name = case.get("name", "")
        results = gtest_results(text)
        expected = filters.get(ctest_name)
        if results or expected:
            before = len(failed)
            for name, (result, part) in results.items():
                if result == "FAILED":
                    failed.append(name)
                elif result == "SKIPPED":
                    skipped.append((name, reason(part)))
                else:
                    passed += 1
            for name in expected or []:
                if name not in results:
                    failed.append(f"{name} (not run: {ctest_name} ended early)")
            if broke and len(failed) == before:
                # The process failed with every result it names passed: it
                # crashed before naming the rest, or failed at its exit (a
                # leak found then).
                failed.append(f"{ctest_name} (failed after its tests)")
            continue
        if broke:
            failed.append(ctest_name)
        elif case.find("skipped") is not None:
            skipped.append((ctest_name.split("  # GetParam()")[0], reason(text)))
        else:
            passed += 1
    return passed, failed, skipped


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    filters = group_filters(sys.argv[3]) if len(sys.argv) == 4 else {}
    passed, failed, skipped = summarize(sys.argv[1], filters)
    print(f"{len(skipped)} tests skipped" + (":" if skipped else "."))
    for name, why in skipped:
        print(f"  {name}: {why}")
    if failed:
        print(f"{len(failed)} tests failed:")
        for name in failed:
            print(f"  {name}")
    print(f"{sys.argv[2]}: {passed} passed, {len(failed)} failed, {len(skipped)} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
