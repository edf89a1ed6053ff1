"""The module pyldap in the real process: the scripts of tests/e2e/pyldap run
as .py actions of the installation tree's kavo-get, each through a table of
cases; a script reports its findings as the last line of its output."""

import json
from pathlib import Path

import pytest

from python_fixtures import DIST_KAVO_GET, installed  # noqa: F401

SCRIPTS = Path(__file__).resolve().parent / "pyldap"


def run_script(installed, name, *args, env=None):  # noqa: F811
    result = installed.run(str(SCRIPTS / name), *args, env=env)
    assert result.returncode == 0 and b"Traceback" not in result.stderr, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    report = json.loads(lines[-1])
    assert report["failures"] == [], json.dumps(report["failures"], indent=1)
    assert report["checked"] > 0
    return report["values"], lines[:-1]


@pytest.mark.parametrize("script", ["settings.py", "results.py", "properties.py", "lifetime.py"])
def test_case_tables(installed, script):  # noqa: F811
    run_script(installed, script)


def test_module(installed):  # noqa: F811
    values, _ = run_script(installed, "module.py")
    assert values["file"] == str(DIST_KAVO_GET.resolve())
    assert values["libpython_path"] == str(installed.base_dir / "lib" / "libpython3.11.so")
    assert values["version"] == values["kavolicences_version"]


@pytest.mark.parametrize("home_suffix", ["", "/"])
def test_libpython_path_with_and_without_a_final_slash(installed, home_suffix):  # noqa: F811
    installed.write("kavo-get.py", "import pyldap\nprint(pyldap.libpython_path())\n")
    result = installed.run("x", env={"KAVO_PYTHONHOME": str(installed.base_dir) + home_suffix})
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == str(installed.base_dir / "lib" / "libpython3.11.so") + "\n"


def test_sys_argv_where_sys_was_never_imported(installed):  # noqa: F811
    # kavo-get.py runs in a __main__ that never imported sys.
    installed.write(
        "kavo-get.py",
        "import pyldap\n"
        "try:\n    pyldap.sys_argv()\nexcept Exception as e:\n    print(type(e).__name__, e)\n"
        "import sys\n"
        "print(pyldap.sys_argv() == sys.argv, pyldap.sys_path() is sys.path)\n")
    result = installed.run("x", "y")
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == "Exception NameError: name 'sys' is not defined\nTrue True\n"


def test_the_name_setter_writes_through_sys_stdout(installed):  # noqa: F811
    # In order with the script's own buffered output, and into a redirection.
    script = installed.write(
        "setter.py",
        "import io, sys, pyldap\n"
        "a = pyldap.PyLdapAttribute('cn', ['x'])\n"
        "print('before')\n"
        "a.name = 'other'\n"
        "print('after', a.name)\n"
        "saved, sys.stdout = sys.stdout, io.StringIO()\n"
        "a.name = 'again'\n"
        "captured, sys.stdout = sys.stdout.getvalue(), saved\n"
        "print(repr(captured))\n")
    result = installed.run(str(script))
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == (
        "before\nThis setter does not exist.\nafter cn\n'This setter does not exist.\\n'\n")
