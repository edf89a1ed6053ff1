"""Lists what a CTest run skipped, and why, from its log (test.sh runs it
after the tests): the unit tests CTest counts as skipped (GTEST_SKIP) and
the end-to-end tests that pytest's skip summary (-rs) names inside a
passing file. Exits 1 when a unit test's output reports a failure: a
suite whose SetUpTestSuite throws makes Google Test skip its tests, and
CTest then counts the failed set-up as a skip, not a failure.

    /usr/bin/python3 tests/skipped.py build/Testing/Temporary/LastTest.log
"""

import re
import sys

BLOCK = re.compile(r'^\d+/\d+ Test: (?P<name>.+?)\n.*?^Output:\n-+\n(?P<output>.*?)^<end of output>$', re.M | re.S)
# pytest -rs: "SKIPPED [<count>] <file>:<line>: <reason>", one line for the
# tests of one place and reason.
PYTEST_SKIP = re.compile(r"^SKIPPED \[(?P<count>\d+)\] (?P<where>[^:\n]+(?::\d+)?): (?P<reason>.*)$", re.M)
# gtest: "<file>:<line>: Skipped", the message lines, "[  SKIPPED ] <test> (<n> ms)".
GTEST_SKIP = re.compile(r"^[^\n]*: Skipped\n(?P<reason>.*?)\n?^\[  SKIPPED \] (?P<test>\S+) \(", re.M | re.S)
# gtest's closing list of what failed: a test, or a suite's set-up or
# tear-down ("[  FAILED  ] <suite>: SetUpTestSuite or TearDownTestSuite");
# not the count line ("[  FAILED  ] 0 tests, listed below:").
GTEST_FAILED = re.compile(r"^\[  FAILED  \] (?!\d+ tests?, listed below)(?P<what>[^\n(]+?)(?: \(\d+ ms\))?$", re.M)


def skipped(log_text):
    """(CTest entry, what was skipped, why) in the order of the log."""
    found = []
    for block in BLOCK.finditer(log_text):
        name, output = block.group("name"), block.group("output")
        for skip in GTEST_SKIP.finditer(output):
            what = skip.group("test")
            found.append((name, "" if what == name else what, " ".join(skip.group("reason").split())))
        for skip in PYTEST_SKIP.finditer(output):
            count = int(skip.group("count"))
            where = skip.group("where") + (" (%d tests)" % count if count > 1 else "")
            found.append((name, where, skip.group("reason").strip()))
    return found


def failed(log_text):
    """(CTest entry, what its output says failed), whatever CTest counted."""
    found = []
    for block in BLOCK.finditer(log_text):
        for what in dict.fromkeys(m.group("what") for m in GTEST_FAILED.finditer(block.group("output"))):
            found.append((block.group("name"), what))
    return found


def main(log_file):
    try:
        with open(log_file, errors="replace") as log:
            text = log.read()
    except OSError as e:
        print("No skip list: %s" % e)
        return 0
    found = skipped(text)
    if not found:
        print("Skipped: nothing.")
    else:
        print("Skipped (%d), and why:" % len(found))
        for name, what, reason in found:
            print("  %s%s: %s" % (name, " " + what if what else "", reason or "(no reason given)"))
    failures = failed(text)
    if failures:
        print("Failed, whatever CTest counted (%d):" % len(failures))
        for name, what in failures:
            print("  %s: %s" % (name, what))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
