"""The test runner's own verdict: tests/skipped.py lists what CTest skipped
and fails the run when a test's output reports a failure that CTest
counted as a skip (a suite whose SetUpTestSuite throws)."""

import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "skipped.py"


def entry(name, output):
    """One test's block of CTest's LastTest.log."""
    return (f"1/1 Test: {name}\nCommand: \"t\" \"--gtest_filter={name}\"\nDirectory: /tmp\n"
            f"\"{name}\" start time: Dec 14 14:11 UTC\nOutput:\n"
            f"----------------------------------------------------------\n{output}<end of output>\n"
            "Test time =   0.01 sec\n----------------------------------------------------------\n"
            "Test Passed.\n\"" + name + "\" end time: Dec 14 14:11 UTC\n")


PASSED = "[ RUN      ] T.B\n[       OK ] T.B (0 ms)\n[  PASSED  ] 1 test.\n"
SKIPPED = ("[ RUN      ] T.C\nt.cpp:9: Skipped\nno slapd here\n\n[  SKIPPED ] T.C (0 ms)\n"
           "[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] T.C\n")
SET_UP_THREW = ("[----------] 1 test from S\nunknown file: Failure\n"
                "C++ exception with description \"boom\" thrown in SetUpTestSuite().\n"
                "[ RUN      ] S.A\nt.cpp:4: Skipped\n\n[  SKIPPED ] S.A (0 ms)\n"
                "[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] S.A\n"
                "[  FAILED  ] 0 tests, listed below:\n\n 0 FAILED TESTS\n"
                "[  FAILED  ] S: SetUpTestSuite or TearDownTestSuite\n\n 1 FAILED TEST SUITE\n")


@pytest.mark.parametrize("blocks, status, said", [
    ([("T.B", PASSED)], 0, ["Skipped: nothing."]),
    ([("T.B", PASSED), ("T.C", SKIPPED)], 0, ["Skipped (1), and why:", "T.C: no slapd here"]),
    ([("T.B", PASSED), ("S.A", SET_UP_THREW)], 1,
     ["Skipped (1), and why:", "Failed, whatever CTest counted (1):", "S.A: S: SetUpTestSuite or TearDownTestSuite"]),
])
def test_skips_are_listed_and_a_failed_set_up_fails_the_run(tmp_path, blocks, status, said):
    log = tmp_path / "LastTest.log"
    log.write_text("".join(entry(name, output) for name, output in blocks))
    run = subprocess.run(["/usr/bin/python3", str(SCRIPT), str(log)], capture_output=True, text=True)
    assert run.returncode == status, run.stdout
    for line in said:
        assert line in run.stdout
