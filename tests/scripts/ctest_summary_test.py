#!/usr/bin/python3
"""Checks scripts/ctest_summary.py on small ctest reports: every test a
group names is counted once, wherever its result marker stands in a line,
and a test a group was to run but did not report counts as failed."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "ctest_summary.py")


def case(name, output, status="run", failure=False, skipped=False):
    text = output.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    inner = '<failure message="Failed"/>' if failure else ""
    inner += '<skipped message="Skipped"/>' if skipped else ""
    return (f'<testcase name="{name}" classname="{name}" time="0" status="{status}">'
            f"{inner}<system-out>{text}</system-out></testcase>")


def gtest(*lines):
    return "\n".join(lines) + "\n"


class Summary(unittest.TestCase):
    def run_summary(self, cases, groups=None):
        with tempfile.TemporaryDirectory() as tmp:
            report = os.path.join(tmp, "report.xml")
            with open(report, "w", encoding="utf-8") as f:
                f.write('<?xml version="1.0" encoding="UTF-8"?><testsuite>')
                f.write("".join(cases))
                f.write("</testsuite>")
            args = [sys.executable, SCRIPT, report, "native"]
            if groups is not None:
                listing = os.path.join(tmp, "tests.json")
                with open(listing, "w", encoding="utf-8") as f:
                    json.dump({"kind": "ctestInfo", "tests": [
                        {"name": name, "command": ["/b/vesk-tests", "--gtest_filter=" + ":".join(t)]}
                        for name, t in groups.items()]}, f)
                args.append(listing)
            done = subprocess.run(args, capture_output=True, text=True)
        lines = done.stdout.splitlines()
        self.assertEqual(done.returncode, 0 if ", 0 failed" in lines[-1] else 1, done.stderr)
        return lines

    def test_counts(self):
        rows = [
            # (what, cases, groups, closing line, lines that must be there)
            ("a marker after a prompt without a newline",
             [case("Luks", gtest("[ RUN      ] Luks.A", "Passphrase: [       OK ] Luks.A (3 ms)",
                                 "[ RUN      ] Luks.B", "[       OK ] Luks.B (1 ms)"))],
             {"Luks": ["Luks.A", "Luks.B"]},
             "native: 2 passed, 0 failed, 0 skipped", []),
            ("a group that ended early",
             [case("Xfs#1", gtest("[ RUN      ] Xfs.A", "[       OK ] Xfs.A (3 ms)",
                                  "[ RUN      ] Xfs.B", "AddressSanitizer: SEGV"),
                   status="fail", failure=True)],
             {"Xfs#1": ["Xfs.A", "Xfs.B", "Xfs.C"]},
             "native: 1 passed, 2 failed, 0 skipped",
             ["  Xfs.B (not run: Xfs#1 ended early)", "  Xfs.C (not run: Xfs#1 ended early)"]),
            ("a group that failed after its tests passed",
             [case("Fat", gtest("[ RUN      ] Fat.A", "[       OK ] Fat.A (3 ms)",
                                "ERROR: LeakSanitizer: detected memory leaks"),
                   status="fail", failure=True)],
             {"Fat": ["Fat.A"]},
             "native: 1 passed, 1 failed, 0 skipped", ["  Fat (failed after its tests)"]),
            ("a failed test and a skipped one with its reason",
             [case("Ufs", gtest("[ RUN      ] Ufs.A", "[  FAILED  ] Ufs.A (3 ms)",
                                "[ RUN      ] Ufs.B", "t.cc:9: Skipped", "no such image",
                                "[  SKIPPED ] Ufs.B (0 ms)", "[  FAILED  ] Ufs.A"),
                   status="fail", failure=True)],
             {"Ufs": ["Ufs.A", "Ufs.B"]},
             "native: 0 passed, 1 failed, 1 skipped", ["  Ufs.B: no such image", "  Ufs.A"]),
            ("tests that are no group, without a listing",
             [case("install.host-program", "ok\n"),
              case("devmapper-probe", "no device-mapper here\n", status="notrun", skipped=True),
              case("Odd", gtest("[ RUN      ] Odd.A"), status="fail", failure=True)],
             None,
             "native: 1 passed, 1 failed, 1 skipped",
             ["  devmapper-probe: no device-mapper here", "  Odd"]),
        ]
        for what, cases, groups, closing, wanted in rows:
            with self.subTest(what):
                lines = self.run_summary(cases, groups)
                self.assertEqual(lines[-1], closing)
                for line in wanted:
                    self.assertIn(line, lines)


if __name__ == "__main__":
    unittest.main()
