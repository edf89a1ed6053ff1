"""CPython's own tests of its command line, run under kavo-get named python3
and under Debian's python3.11: nothing may fail under kavo-get alone but
what the program's isolation explains (see cpython_regrtest.py; the wider
list runs in bench/python_regrtest/run.sh)."""

from cpython_regrtest import PYTHON311, TESTSUITE, outcomes, report, run_regrtest
from python_fixtures import python3_link  # noqa: F401

MODULES = ["test_cmd_line", "test_cmd_line_script", "test_runpy", "test_repl"]


def test_command_line_tests_as_python311(python3_link, tmp_path):
    assert TESTSUITE.exists(), "CPython's tests are missing (Debian package libpython3.11-testsuite): run build.sh"
    runs = [run_regrtest(python, MODULES, tmp_path) for python in (python3_link, PYTHON311)]
    for xml, log in runs:
        assert xml.exists(), log
    text, unexplained = report(outcomes(runs[0][0]), outcomes(runs[1][0]))
    assert unexplained == 0, text + "\n" + runs[0][1][-3000:]
