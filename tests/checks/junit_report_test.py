#!/usr/bin/env python3
"""Runs scripts/junit_report.py on small reports in the shapes node --test, ctest and vitest
write: escape bytes in a failure's text, unreadable and missing files, a file that failed as a
whole, and a retry."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.abspath(sys.argv[1])

# As node's junit reporter writes a failed Playwright wait: the call log keeps its colour codes
# as raw bytes, which is not well-formed XML.
NODE_REPORT = b"""<?xml version="1.0" encoding="utf-8"?>
<testsuites>
\t<testsuite name="feedback form" tests="3" failures="1" skipped="1">
\t\t<testcase name="sends the form and shows the success card" classname="test" failure="locator.click: Timeout 30000ms exceeded.Call log:\x1b[2m  - waiting for locator\x1b[22m">
\t\t\t<failure type="testCodeFailure" message="locator.click: Timeout 30000ms exceeded.Call log:\x1b[2m  - waiting for locator\x1b[22m">
Error: locator.click: Timeout 30000ms exceeded.
Call log:
\x1b[2m  - waiting for locator('.feedback-success-close-btn')\x1b[22m&#27;[0m\x07
\t\t\t</failure>
\t\t</testcase>
\t\t<testcase name="counts the trimmed text" classname="test"/>
\t\t<testcase name="a later case" classname="test">
\t\t\t<skipped type="skipped" message="true"/>
\t\t</testcase>
\t</testsuite>
\t<testcase name="a top-level case" classname="test"/>
</testsuites>
"""

TEST_FILES = {
    "feedback.test.mjs": 'describe("feedback form", () => {\n  it("sends the form and shows the success card", () => {});\n});\n',
    "settings.test.mjs": 'describe("device name", () => {\n  it("a top-level case", () => {});\n});\n',
    "ui.test.mjs": 'it(`renders ${"x"}`, () => {});\n',
}


def junit(cases, suite="s"):
    """A report of cases [(name, "pass" | "fail" | "skip")] in one suite."""
    body = {
        "pass": "/>",
        "fail": '><failure type="testCodeFailure" message="x">x</failure></testcase>',
        "skip": '><skipped type="skipped" message="true"/></testcase>',
    }
    rows = "".join(f'<testcase name="{n}" classname="test"{body[k]}' for n, k in cases)
    return f'<?xml version="1.0"?><testsuites><testsuite name="{suite}">{rows}</testsuite></testsuites>'.encode()


CTEST_REPORT = b"""<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="3" failures="0" disabled="1" skipped="0">
  <testcase name="transport.retry" classname="transport.retry" time="1" status="run"/>
  <testcase name="pairing.codes" classname="pairing.codes" time="1" status="run"/>
  <testcase name="lab.gone" classname="lab.gone" time="0" status="disabled"/>
</testsuite>
"""
CTEST_LOG = """      Start  1: transport.retry
1/3 Test  #1: transport.retry ..................***Failed    0.20 sec
      Start  1: transport.retry
1/3 Test  #1: transport.retry ..................   Passed    0.21 sec
2/3 Test  #2: pairing.codes ....................   Passed    0.10 sec
"""

# (what, command, {file: bytes}, expected output lines; "~words" matches a line containing them)
CASES = [
    ("escape bytes in a failure: one failure, one pass of each kind, one skip", ["counts", "e2e.xml"],
     {"e2e.xml": NODE_REPORT}, ["2 1 1"]),
    ("escape bytes in a failure: its file is named for the retry", ["rerun-files", "e2e.xml", "tests"],
     {"e2e.xml": NODE_REPORT}, ["feedback.test.mjs"]),
    ("a report cut short is one failure that says why", ["counts", "e2e.xml"],
     {"e2e.xml": NODE_REPORT[:200]}, ["0 1 0", "~is not well-formed XML"]),
    ("a report that was never written is one failure that says why", ["counts", "none.xml"],
     {}, ["0 1 0", "~no report"]),
    ("an empty report is one failure", ["counts", "e2e.xml"], {"e2e.xml": b""}, ["0 1 0", "~not well-formed"]),
    ("a file that failed as a whole is named by its path",
     ["rerun-files", "e2e.xml", "tests"], {"e2e.xml": junit([("/home/ci/marlune/tests/e2e/ui.test.mjs", "fail")])},
     ["ui.test.mjs"]),
    ("a failed case found by its suite's name", ["rerun-files", "e2e.xml", "tests"],
     {"e2e.xml": junit([("a case made in a loop 3", "fail")], suite="device name")}, ["settings.test.mjs"]),
    ("no failed case, no file", ["rerun-files", "e2e.xml", "tests"],
     {"e2e.xml": junit([("sends the form and shows the success card", "pass")])}, []),
    ("a retry's pass is named flaky and counted as passed; a second failure stays failed",
     ["after-rerun", "first.xml", "retry.xml"],
     {"first.xml": junit([("a", "fail"), ("b", "fail"), ("c", "pass"), ("d", "skip")]),
      "retry.xml": junit([("a", "pass"), ("b", "fail")])},
     ["2 1 1", "a"]),
    ("a retry that wrote no report changes nothing", ["after-rerun", "first.xml", "none.xml"],
     {"first.xml": junit([("a", "fail"), ("c", "pass")])}, ["1 1 0"]),
    ("ctest: a disabled test is skipped", ["counts", "ctest.xml"], {"ctest.xml": CTEST_REPORT}, ["2 0 1"]),
    ("ctest: a test that passed its second run is flaky", ["ctest-flaky", "ctest.log", "ctest.xml"],
     {"ctest.xml": CTEST_REPORT, "ctest.log": CTEST_LOG.encode()}, ["transport.retry"]),
]


def matches(lines, expected):
    if len(lines) != len(expected):
        return False
    return all(e[1:] in line if e.startswith("~") else e == line for line, e in zip(lines, expected))


def main():
    failed = 0
    for what, args, files, expected in CASES:
        with tempfile.TemporaryDirectory(prefix="marlune-reports-") as tree:
            os.makedirs(os.path.join(tree, "tests"))
            for name, text in TEST_FILES.items():
                with open(os.path.join(tree, "tests", name), "w") as f:
                    f.write(text)
            for name, data in files.items():
                with open(os.path.join(tree, name), "wb") as f:
                    f.write(data)
            result = subprocess.run([sys.executable, SCRIPT, *args], cwd=tree, capture_output=True, text=True, timeout=60)
            lines = result.stdout.splitlines()
            if result.returncode != 0 or not matches(lines, expected):
                failed += 1
                print(f"FAIL {what}: exit {result.returncode}, expected {expected}, got {lines}\n{result.stderr}")
            else:
                print(f"ok   {what}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
