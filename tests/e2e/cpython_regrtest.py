"""CPython's own regression suite (Debian's libpython3.11-testsuite) under an
interpreter, and the comparison of two runs: kavo-get named python3 against
Debian's python3.11. Every case that fails under kavo-get alone is named
with the reason the program's isolation gives for it, or UNEXPLAINED.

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

# Cases that fail under kavo-get alone because of the program's isolation:
# a pattern over the case's id, and why.
ENVIRONMENT = "environment variables ignored"
NO_PYC = "no .pyc written"
NO_USER_SITE = "no user site folder"
PTH = "fixed Python home: no ._pth file read"
ISOLATION = [
    (r"test_cmd_line\.CmdLineTest\.test_(displayhook_unencodable|hash_randomization|int_max_str_digits|"
     r"large_PYTHONPATH|pythondevmode_env|pythonmalloc|set_pycache_prefix|sys_flags_set|"
     r"warnings_filter_precedence)$", ENVIRONMENT),
    (r"test_cmd_line\.IgnoreEnvironmentTest\.test_sys_flags_not_set$", NO_PYC),
    (r"test_cmd_line_script\.CmdLineTest\.test_module_in_(sub)?package_in_zipfile$", ENVIRONMENT + " (PYTHONPATH)"),
    (r"test_site\._pthFileTests\.", PTH),
    (r"test_sys\.SysModuleTest\.test_(c|posix)_locale_surrogateescape$", ENVIRONMENT + " (PYTHONIOENCODING)"),
    (r"test_sys\.SysModuleTest\.test_(exit|ioencoding)$", ENVIRONMENT + " (PYTHONIOENCODING)"),
    (r"test_venv\.BasicTest\.test_zippath_from_non_installed_posix$",
     ENVIRONMENT + " (PYTHONPATH): a copy of the executable outside the installation and outside a "
     "virtual environment has neither its library nor its plugin"),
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


def outcomes(path):
    """{case id: "passed" | "failed" | "skipped"} of a regrtest JUnit file."""
    result = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        # Started and never ended (a class set-up that failed): the class
        # set-up's own entry reports it.
        if case.get("name") is None:
            continue
        if case.find("failure") is not None or case.find("error") is not None:
            outcome = "failed"
        elif case.find("skipped") is not None:
            outcome = "skipped"
        else:
            outcome = "passed"
        result[case.get("name")] = outcome
    return result


def module_of(case):
    parts = case.split(".")
    return parts[1] if parts[0] == "test" and len(parts) > 1 else parts[0]


def reason_for(case):
    for pattern, reason in ISOLATION:
        if re.search(pattern, case):
            return reason
    return None


def only_under_kavo_get(ours, theirs):
    """The cases that passed under python3.11 and failed under kavo-get, or
    have no result there (a module that crashed or timed out)."""
    return sorted(case for case, outcome in theirs.items()
                  if outcome == "passed" and ours.get(case, "missing") in ("failed", "missing"))


def report(ours, theirs):
    """The table and the list of failures under kavo-get alone, as text,
    and the number of those no isolation reason explains."""
    modules = sorted({module_of(case) for case in ours.keys() | theirs.keys()})
    cases = Counter(module_of(case) for case in theirs)
    failed_ours = Counter(module_of(case) for case, outcome in ours.items() if outcome == "failed")
    failed_theirs = Counter(module_of(case) for case, outcome in theirs.items() if outcome == "failed")
    alone = only_under_kavo_get(ours, theirs)
    alone_count = Counter(module_of(case) for case in alone)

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
            # No result: failed in a subtest, or its module ended early.
            state = "" if ours.get(case) == "failed" else " (no result)"
            lines.append(f"  {case}{state}: {reason or 'UNEXPLAINED'}")
    lines.append(f"unexplained: {unexplained}")
    return "\n".join(lines), unexplained


if __name__ == "__main__":
    text, unexplained = report(outcomes(sys.argv[1]), outcomes(sys.argv[2]))
    print(text)
    sys.exit(1 if unexplained else 0)
