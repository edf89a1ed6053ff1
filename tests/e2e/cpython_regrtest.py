"""CPython's own regression suite (Debian's libpython3.11-testsuite) under an
interpreter, and the comparison of two runs: kavo-get named python3 against
Debian's python3.11. Every case that fails under kavo-get alone is named
with its reason (the program's isolation, or the installation the
interpreter is), or UNEXPLAINED.

Used by test_cpython_regrtest.py and by bench/python_regrtest/run.sh:
    cpython_regrtest.py KAVO_GET.xml PYTHON311.xml
prints the table and exits with 1 when a failure is unexplained."""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from collections import Counter
from pathlib import Path

PYTHON311 = Path("/usr/bin/python3.11")
TESTSUITE = Path("/usr/lib/python3.11/test/test_sys.py")


def environment_ignored(names):
    return f"environment variables ignored ({names})"


NO_PYC = "no .pyc written (sys.flags.dont_write_bytecode is always 1)"
PTH = "fixed Python home: no ._pth file read"
KAVO_GET_NAMED = ("the file behind sys.executable is the installation's kavo-get: run under that name it is the "
                  "tool, not the interpreter")
NO_HEADERS = "the Python home is the installation, which ships no C headers (include/python3.11/pyconfig.h)"
# Cases that fail under kavo-get alone, and why: the program's isolation,
# or the installation the interpreter is. A pattern over the case's id.
ISOLATION = [
    *[(rf"test_cmd_line\.CmdLineTest\.test_{test}$", environment_ignored(names)) for test, names in [
        ("displayhook_unencodable", "PYTHONIOENCODING"),
        ("hash_randomization", "PYTHONHASHSEED"),
        ("int_max_str_digits", "PYTHONINTMAXSTRDIGITS"),
        ("large_PYTHONPATH", "PYTHONPATH"),
        ("pythondevmode_env", "PYTHONDEVMODE"),
        ("pythonmalloc", "PYTHONMALLOC"),
        ("set_pycache_prefix", "PYTHONPYCACHEPREFIX"),
        ("sys_flags_set", "PYTHONDEBUG, PYTHONOPTIMIZE, PYTHONDONTWRITEBYTECODE, PYTHONVERBOSE"),
        ("warnings_filter_precedence", "PYTHONWARNINGS"),
    ]],
    (r"test_cmd_line\.IgnoreEnvironmentTest\.test_sys_flags_not_set$", NO_PYC),
    (r"test_cmd_line_script\.CmdLineTest\.test_module_in_(sub)?package_in_zipfile$", environment_ignored("PYTHONPATH")),
    (r"test_faulthandler\.FaultHandlerTests\.test_env_var$", environment_ignored("PYTHONFAULTHANDLER")),
    (r"test_site\._pthFileTests\.", PTH),
    (r"test_subprocess\.ProcessTestCase(NoPoll)?\.test_cwd_with_(absolute_arg|relative_arg|relative_executable)$",
     KAVO_GET_NAMED),
    (r"test_sys\.SysModuleTest\.test_((c|posix)_locale_surrogateescape|exit|ioencoding)$",
     environment_ignored("PYTHONIOENCODING")),
    (r"test_sysconfig\.TestSysConfig\.test_get_config_h_filename$", NO_HEADERS),
    (r"test_tracemalloc\.TestCommandLine\.test_env_", environment_ignored("PYTHONTRACEMALLOC")),
    (r"test_utf8_mode\.UTF8ModeTests\.test_(env_var|stdio)$", environment_ignored("PYTHONUTF8, PYTHONIOENCODING")),
    (r"test_venv\.BasicTest\.test_zippath_from_non_installed_posix$",
     environment_ignored("PYTHONPATH") + "; a copy of the executable outside the installation and outside a virtual "
     "environment has neither its library nor its plugin"),
    (r"test_warnings\.(C|Py)EnvironmentVariableTests\.", environment_ignored("PYTHONWARNINGS")),
]


def run_regrtest(python, modules, work, jobs=3, timeout=1200):
    """Runs regrtest under `python` (its workers and the interpreters its
    tests start are `python` too); returns the path of its JUnit file and
    its output. Its temporary folders go under `work`."""
    work = Path(work)
    tmp = work / f"tmp-{Path(python).name}-{os.getpid()}"
    tmp.mkdir(parents=True, exist_ok=True)
    xml = work / f"{Path(python).parent.name}-{Path(python).name}.xml"
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(tmp), "TMPDIR": str(tmp)}
    result = subprocess.run([str(python), "-m", "test", "-j", str(jobs), "--timeout", str(timeout),
                             "--junit-xml", str(xml), *modules],
                            cwd=tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout * 3)
    return xml, result.stdout.decode(errors="replace")


def module_of(case):
    parts = case.split(".")
    return parts[1] if parts[0] == "test" and len(parts) > 1 else parts[0]


def outcomes(path):
    """{case id: (module, "passed" | "failed" | "skipped")} of a regrtest
    JUnit file. A doctest's id names the module it documents ("json.loads"):
    it counts for the test module whose suite ran it."""
    result = {}
    for suite in ET.parse(path).getroot().iter("testsuite"):
        # Started and never ended (a class set-up that failed): the class
        # set-up's own entry reports it.
        cases = [case for case in suite.iter("testcase") if case.get("name") is not None]
        modules = [module_of(case.get("name")) for case in cases if case.get("name").startswith("test.")]
        for case in cases:
            if case.find("failure") is not None or case.find("error") is not None:
                outcome = "failed"
            elif case.find("skipped") is not None:
                outcome = "skipped"
            else:
                outcome = "passed"
            name = case.get("name")
            result[name] = (modules[0] if modules else module_of(name), outcome)
    return result


def reason_for(case):
    for pattern, reason in ISOLATION:
        if re.search(pattern, case):
            return reason
    return None


def only_under_kavo_get(ours, theirs):
    """The cases that passed under python3.11 and failed under kavo-get, or
    have no result there (failed in a subtest, or in a module that ended
    early)."""
    return sorted(case for case, (_, outcome) in theirs.items()
                  if outcome == "passed" and ours.get(case, (None, "missing"))[1] in ("failed", "missing"))


def report(ours, theirs):
    """The table and the list of failures under kavo-get alone, as text,
    and the number of those no reason explains."""
    modules = sorted({module for module, _ in (*ours.values(), *theirs.values())})
    cases = Counter(module for module, _ in theirs.values())
    failed_ours = Counter(module for module, outcome in ours.values() if outcome == "failed")
    failed_theirs = Counter(module for module, outcome in theirs.values() if outcome == "failed")
    alone = only_under_kavo_get(ours, theirs)
    alone_count = Counter(theirs[case][0] for case in alone)

    header = f"{'module':34} {'cases':>6} {'failed kavo-get':>16} {'failed python3.11':>18} {'kavo-get alone':>15}"
    lines = [header, "-" * len(header)]
    for module in modules:
        lines.append(f"{module:34} {cases[module]:>6} {failed_ours[module]:>16} {failed_theirs[module]:>18} "
                     f"{alone_count[module]:>15}")
    lines.append("-" * len(header))
    lines.append(f"{'total (' + str(len(modules)) + ' modules)':34} {sum(cases.values()):>6} "
                 f"{sum(failed_ours.values()):>16} {sum(failed_theirs.values()):>18} {len(alone):>15}")
    unexplained = 0
    if alone:
        lines.append("")
        lines.append("Failing under kavo-get alone:")
        for case in alone:
            reason = reason_for(case)
            unexplained += reason is None
            state = "" if case in ours else " (no result)"
            lines.append(f"  {case}{state}: {reason or 'UNEXPLAINED'}")
    lines.append(f"unexplained: {unexplained}")
    return "\n".join(lines), unexplained


if __name__ == "__main__":
    text, unexplained = report(outcomes(sys.argv[1]), outcomes(sys.argv[2]))
    print(text)
    sys.exit(1 if unexplained else 0)
