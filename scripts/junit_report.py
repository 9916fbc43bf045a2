#!/usr/bin/env python3
"""Reads the JUnit reports of the test suites for scripts/test.

  counts REPORT                 "passed failed skipped", then why when the report was unreadable
  ctest-flaky LOG REPORT        the ctest tests that failed a run and passed the next one
  rerun-files REPORT DIR        the test files in DIR that hold the failed cases of REPORT
  after-rerun FIRST RETRY       "passed failed skipped" of FIRST once the cases that passed in
                                RETRY count as passed, then the names of those cases

Test runners copy what a failed test printed into the report, colour codes of a browser's call
log included, and raw control characters make the file ill-formed XML. They are dropped before
parsing. A report that still cannot be read counts as one failure, never as nothing run.
"""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

# Colour and cursor sequences (CSI and OSC) as a whole, so that their printable tail goes too.
ANSI = re.compile(r"(?:\x1b\[|\x9b)[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-_]")
# Any other control character but tab and newline, and character references to them, which
# XML 1.0 refuses as well.
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
CHAR_REF = re.compile(r"&#(x[0-9a-f]+|[0-9]+);", re.IGNORECASE)


def _drop_control_ref(m):
    ref = m.group(1)
    code = int(ref[1:], 16) if ref[0] in "xX" else int(ref)
    return "" if CONTROL.fullmatch(chr(code)) else m.group(0)


def clean(text):
    return CHAR_REF.sub(_drop_control_ref, CONTROL.sub("", ANSI.sub("", text)))


class Unreadable(Exception):
    pass


def read_cases(path):
    """Every test case of a report as (suite, name, failed, skipped); Unreadable says why not."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
    except OSError as e:
        raise Unreadable(f"no report {path}: {e.strerror}") from None
    try:
        root = ET.fromstring(clean(text).encode("utf-8"))
    except ET.ParseError as e:
        raise Unreadable(f"report {path} is not well-formed XML: {e}") from None
    if root.tag not in ("testsuites", "testsuite"):
        raise Unreadable(f"report {path} holds <{root.tag}>, not test suites")
    found = []

    def walk(node, suite):
        for child in node:
            if child.tag == "testsuite":
                walk(child, child.get("name"))
            elif child.tag == "testcase":
                failed = child.find("failure") is not None or child.find("error") is not None
                skipped = not failed and (
                    child.find("skipped") is not None or child.get("status") in ("notrun", "disabled")
                )
                found.append((suite, child.get("name"), failed, skipped))

    walk(root, root.get("name") if root.tag == "testsuite" else None)
    return found


def tally(cases):
    failed = sum(1 for c in cases if c[2])
    skipped = sum(1 for c in cases if c[3])
    return len(cases) - failed - skipped, failed, skipped


def counts(path):
    """Lines for scripts/test: the three counts, then the reason when the report was unreadable."""
    try:
        return ["%d %d %d" % tally(read_cases(path))]
    except Unreadable as e:
        return ["0 1 0", str(e)]


def ctest_flaky(log_path, report_path):
    failed_once = set()
    with open(log_path, errors="replace") as log:
        for line in log:
            m = re.search(r"Test\s+#\d+: (\S+) \.*\s*\*\*\*", line)
            if m:
                failed_once.add(m.group(1))
    try:
        cases = read_cases(report_path)
    except Unreadable:
        return []
    return [name for _, name, failed, skipped in cases if name in failed_once and not failed and not skipped]


def rerun_files(report_path, test_dir):
    """The files of test_dir that hold a failed case: by the case's or its suite's name in quotes,
    or by the file's own path, which is the name a file gets when it failed as a whole."""
    try:
        cases = read_cases(report_path)
    except Unreadable:
        return []
    files = sorted(glob.glob(os.path.join(test_dir, "*.test.mjs")))
    texts = {}
    for f in files:
        with open(f, encoding="utf-8") as src:
            texts[f] = src.read()

    def holds(text, name):
        return bool(name) and any(q + name + q in text for q in ('"', "'", "`"))

    chosen = set()
    for suite, name, failed, _ in cases:
        if not failed:
            continue
        for f, text in texts.items():
            whole_file = bool(name) and name.endswith(".test.mjs") and os.path.basename(name) == os.path.basename(f)
            if whole_file or holds(text, name) or holds(text, suite):
                chosen.add(f)
    return [os.path.relpath(f, test_dir) for f in sorted(chosen)]


def after_rerun(first_path, retry_path):
    """The counts of the first run once its cases that passed on the retry count as passed."""
    first = read_cases(first_path)
    try:
        retry = read_cases(retry_path)
    except Unreadable:
        retry = []
    passed_again = {(s, n) for s, n, failed, skipped in retry if not failed and not skipped}
    flaky = [n for s, n, failed, _ in first if failed and (s, n) in passed_again]
    p, f, s = tally(first)
    return "%d %d %d" % (p + len(flaky), f - len(flaky), s), flaky


def main(argv):
    if len(argv) == 2 and argv[0] == "counts":
        lines = counts(argv[1])
    elif len(argv) == 3 and argv[0] == "ctest-flaky":
        lines = ctest_flaky(argv[1], argv[2])
    elif len(argv) == 3 and argv[0] == "rerun-files":
        lines = rerun_files(argv[1], argv[2])
    elif len(argv) == 3 and argv[0] == "after-rerun":
        try:
            head, flaky = after_rerun(argv[1], argv[2])
        except Unreadable as e:
            print(e, file=sys.stderr)
            head, flaky = "0 1 0", []
        lines = [head] + flaky
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
