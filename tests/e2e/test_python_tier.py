"""The Python tier: action words that are not native run the installation's
kavo-get.py (or a .py file, or the statements of "run" and "shell") in the
embedded interpreter."""

import json
import os
import re
import shutil
import subprocess

import pytest

from python_fixtures import (  # noqa: F401
    DIST, DIST_KAVO_GET, installed, maps_dump_library, outcome_line, python3_link, run_in_own_group)


ARGV_PRINTER = "import sys, json\nprint(json.dumps(sys.argv))\n"


@pytest.mark.parametrize("args", [["install", "pkg-a", "--force", "-i"], []])
def test_kavo_get_py_receives_the_command_line_and_its_exit_status(installed, args):
    installed.write("kavo-get.py", ARGV_PRINTER + "sys.exit(3)\n")
    result = installed.run(*args)
    assert result.returncode == 3, result.stderr
    assert json.loads(result.stdout) == ["", *args]
    assert outcome_line(result.stderr) is None


@pytest.mark.parametrize(
    "exit_call, status, stderr_text",
    [
        ("sys.exit(0)", 0, ""),
        ("sys.exit()", 0, ""),
        ("sys.exit(None)", 0, ""),
        ("sys.exit(main())", 0, ""),  # the usual pattern, main() returning None
        ("sys.exit(7)", 7, ""),
        ("sys.exit('no configuration found')", 1, "no configuration found\n"),
        ("raise SystemExit(['a'])", 1, "['a']\n"),
    ],
)
def test_system_exit_follows_pythons_rule(installed, exit_call, status, stderr_text):
    installed.write("kavo-get.py", "import sys\ndef main():\n    print('ran')\n" + exit_call + "\n")
    result = installed.run("anything")
    assert result.returncode == status, result.stderr
    assert result.stdout == b"ran\n" if "main()" in exit_call else result.stdout == b""
    assert result.stderr.decode() == stderr_text


# (exit value, process status, outcome line): a value beyond what the run's
# exit code holds ends with 1, as 256 does, never with its low 32 bits (0
# for 2**40, an outcome code for 2**32+1018).
EXIT_VALUES_AROUND_THE_STATUS_RANGE = [
    ("0", 0, None),
    ("1", 1, None),
    ("255", 255, None),
    ("256", 1, None),
    ("257", 1, None),
    ("-1", 255, None),
    ("None", 0, None),
    ("'a string'", 1, None),
    ("1018", 1018 & 255, "1018 : ecUnknownAction"),
    ("2**31", 1, None),
    ("2**32 + 1018", 1, None),
    ("2**40", 1, None),
]


@pytest.mark.parametrize("value, status, outcome", EXIT_VALUES_AROUND_THE_STATUS_RANGE)
def test_exit_values_around_the_status_range(installed, value, status, outcome):
    installed.write("kavo-get.py", f"import sys\nsys.exit({value})\n")
    result = installed.run("anything")
    assert result.returncode == status, result.stderr
    assert outcome_line(result.stderr) == outcome


def test_output_lost_on_a_full_device_fails_the_run(installed):
    installed.write("kavo-get.py", "print('lost')\n")
    with open("/dev/full", "wb") as full:
        result = subprocess.run([str(DIST_KAVO_GET), "anything"], stdout=full, stderr=subprocess.PIPE,
                                env={**installed.env}, cwd=installed.home, timeout=60)
    assert result.returncode == 1
    assert "No space left on device" in result.stderr.decode()


def test_output_of_python_is_flushed_at_the_end(installed):
    # Python's stdout is a pipe here (block-buffered); the interpreter is
    # never finalised, so the tier must write the buffers itself.
    installed.write("kavo-get.py", "for i in range(3):\n    print('line', i)\n")
    result = installed.run("words")
    assert result.returncode == 0
    assert result.stdout == b"line 0\nline 1\nline 2\n"


@pytest.mark.parametrize("ending", ["", "import sys\nsys.exit(3)\n"])
def test_the_run_ends_as_a_python_process_ends(installed, tmp_path, ending):
    # The interpreter is never finalised: the tier itself waits for the
    # script's threads and runs its atexit handlers, as Python's own exit does.
    done = tmp_path / "done.txt"
    installed.write(
        "kavo-get.py",
        "import atexit, threading, time\n"
        f"atexit.register(lambda: open({str(done)!r}, 'a').write('atexit\\n'))\n"
        "def work():\n"
        "    time.sleep(0.3)\n"
        f"    open({str(done)!r}, 'a').write('thread\\n')\n"
        "threading.Thread(target=work).start()\n" + ending,
    )
    result = installed.run("words")
    assert result.returncode == (3 if ending else 0), result.stderr
    assert done.read_text() == "thread\natexit\n"


def test_python_error_gives_traceback_message_and_unexpected_error(installed):
    installed.write("kavo-get.py", "def f():\n    raise ValueError('bad package list')\nf()\n")
    result = installed.run("remove", "x")
    stderr = result.stderr.decode()
    assert "Traceback (most recent call last):" in stderr
    assert "ValueError: bad package list" in stderr
    assert outcome_line(result.stderr).startswith("1025 : ")
    assert result.returncode == 1025 & 0xFF


def test_modules_of_the_program_are_importable(installed):
    installed.write(
        "kavo-get.py",
        "import sys, kavolicences\n"
        "print(kavolicences.__file__)\n"
        "print(kavolicences.__version__)\n"
        "print(kavolicences.snakecase('KavoGet'))\n"
        "import os\nprint(os.environ.get('CRYPTOGRAPHY_OPENSSL_NO_LEGACY'))\n")
    result = installed.run("x")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert lines[0] == str(DIST_KAVO_GET)
    assert lines[1] and lines[1][0].isdigit()
    assert lines[2:] == ["kavo_get", "1"]


def test_sys_path_holds_only_the_installation(installed):
    installed.write("kavo-get.py", "import sys, json\nprint(json.dumps(sys.path))\n")
    result = installed.run("x", env={"PYTHONPATH": "/somewhere/else"})
    base = str(installed.base_dir)
    lib = base + "/lib/python3.11"
    assert json.loads(result.stdout) == [base, base + "/lib/python311.zip", lib, lib + "/lib-dynload",
                                         lib + "/site-packages"]


def test_a_py_word_runs_that_file(installed, tmp_path):
    script = tmp_path / "scripts" / "myscript.py"
    script.parent.mkdir()
    script.write_text("import sys\nprint(sys.argv)\nprint(__file__)\nprint(sys.path[0])\n")
    result = installed.run("scripts/myscript.py", "a", "b", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == [
        "['scripts/myscript.py', 'a', 'b']", str(script), "scripts"]


def test_a_py_word_naming_no_file_fails_and_runs_nothing(installed):
    installed.write("kavo-get.py", "print('must not run')\n")
    result = installed.run("missing.py")
    assert b"must not run" not in result.stdout
    assert (result.returncode, outcome_line(result.stderr)) == (1, "1024 : ecBadCommandLine"), result.stderr


def test_run_executes_each_argument_as_a_line(installed):
    result = installed.run("run", "print(1)", "print(2)")
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"1\n2\n"


def test_run_sets_the_main_module_variables(installed):
    result = installed.run("run", "print(_loglevel == '', _config_filename.endswith('kavo-get.ini'))")
    assert result.stdout == b"True True\n", result.stderr


def test_run_with_a_log_level_sets_up_logging(installed):
    result = installed.run("run", "-l", "debug", "import logging; logging.getLogger().debug('from python')")
    assert result.returncode == 0, result.stderr
    assert "DEBUG from python" in result.stderr.decode()


def test_run_with_a_level_python_does_not_know_fails(installed):
    result = installed.run("run", "-l", "trace", "print('never')")
    assert "KeyError: 'trace'" in result.stderr.decode()
    assert result.stdout == b""
    assert outcome_line(result.stderr).startswith("1025 : ")


def test_shell_without_the_agent_library_reads_statements(installed):
    result = installed.run("shell", "--initkavo=0", input=b"print(6 * 7)\n")
    assert result.returncode == 0, result.stderr
    assert b"42" in result.stdout


def test_shell_loads_the_agent_library(installed):
    # No agent library in this installation: the import fails, as it must.
    result = installed.run("shell", input=b"")
    assert "No module named 'common'" in result.stderr.decode()
    assert outcome_line(result.stderr).startswith("1025 : ")


@pytest.mark.parametrize(
    "env, missing",
    [
        ({"KAVO_PYTHONLIBNAME": "libpython3.99.so"}, "{base}/lib/libpython3.99.so"),
        ({"KAVO_PYTHONHOME": "/nonexistent/home/"}, "/nonexistent/home/lib/libpython3.11.so"),
    ],
)
def test_missing_python_library(installed, env, missing):
    installed.write("kavo-get.py", "print('must not run')\n")
    result = installed.run("install", env=env)
    expected = "Unable to find Python DLL " + missing.format(base=installed.base_dir)
    assert expected in result.stderr.decode()
    assert result.stdout == b""
    assert outcome_line(result.stderr).startswith("1025 : ")
    assert result.returncode == 1025 & 0xFF


def test_library_that_cannot_be_loaded(installed, tmp_path):
    home = tmp_path / "pyhome"
    (home / "lib").mkdir(parents=True)
    (home / "lib" / "libpython3.11.so").write_text("not a shared library")
    installed.write("kavo-get.py", "print('must not run')\n")
    result = installed.run("install", env={"KAVO_PYTHONHOME": str(home)})
    stderr = result.stderr.decode()
    assert 'Error: Could not open Dll "libpython3.11.so"\n' \
           "Python could not be properly initialized. We must quit.\n" in stderr
    assert outcome_line(result.stderr).startswith("1025 : ")


@pytest.mark.parametrize(
    "version, message",
    [
        # Another CPython: the plugin's calls and structures would not fit it.
        ("3.12.1 (fake build)", r"libpython3\.11\.so is CPython 3\.12\.1, this program runs CPython 3\.11\n"),
        # The right version without the C API the plugin calls.
        ("3.11.9 (fake build)", r'Error: could not find symbol "_?Py\w+"\n'),
    ],
)
def test_library_that_cannot_serve_the_plugin(installed, tmp_path, version, message):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the stand-in library")
    home = tmp_path / "pyhome"
    (home / "lib").mkdir(parents=True)
    source = tmp_path / "fake_python.c"
    source.write_text('const char* Py_GetVersion(void) { return "%s"; }\n' % version)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(home / "lib" / "libpython3.11.so"), str(source)],
                   check=True)
    installed.write("kavo-get.py", "print('must not run')\n")
    result = installed.run("install", env={"KAVO_PYTHONHOME": str(home)})
    stderr = result.stderr.decode()
    if version.startswith("3.12"):
        assert 'Error: Could not open Dll "libpython3.11.so"\n' \
               "Python could not be properly initialized. We must quit.\n" in stderr
    assert re.search(message, stderr), stderr
    assert result.stdout == b""
    assert outcome_line(result.stderr).startswith("1025 : ")


def test_no_library_under_the_base_folder_refuses_the_word(kavo, kavo_binary):
    result = kavo.run("install", binary=DIST_KAVO_GET)
    # A word of the local agent service: what it lacks is said.
    assert (f"install needs --service (-S), which sends it to the local agent service, or the installation's script "
            f"{kavo.base_dir / 'kavo-get.py'}") in result.stderr.decode() + result.stdout.decode()
    assert result.returncode == 1018 & 0xFF


@pytest.mark.parametrize("binary", [DIST_KAVO_GET, DIST / "kavo-python.so"])
def test_nothing_links_libpython(binary):
    dynamic = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, check=True).stdout.decode()
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed, dynamic
    assert not [line for line in needed if "python" in line.lower()]


def _probe(installed, maps_dump_library, tmp_path, *args):
    """Runs kavo-get with the probe: the result, the mapped files at exit and
    the files it asked dlopen for."""
    maps = tmp_path / "maps.txt"
    opened = tmp_path / "dlopen.txt"
    opened.write_text("")
    result = installed.run(*args, env={"LD_PRELOAD": str(maps_dump_library), "KAVO_MAPS_DUMP": str(maps),
                                       "KAVO_DLOPEN_LOG": str(opened)})
    return result, maps.read_text(), opened.read_text()


def test_a_native_command_never_loads_python(installed, maps_dump_library, tmp_path):
    installed.write("kavo-get.py", "print('must not run')\n")
    result, maps, opened = _probe(installed, maps_dump_library, tmp_path, "--nopython", "dnsdebug")
    assert result.returncode == 0, result.stderr
    assert "maps_dump.so" in maps  # the probe itself was there to look
    for trace in (maps, opened):
        assert "libpython" not in trace
        assert "kavo-python.so" not in trace


def test_the_probe_sees_python_in_a_python_run(installed, maps_dump_library, tmp_path):
    result, maps, opened = _probe(installed, maps_dump_library, tmp_path, "run", "pass")
    assert result.returncode == 0, result.stderr
    for trace in (maps, opened):
        assert "libpython3.11.so" in trace
        assert "kavo-python.so" in trace


def test_the_interpreter_links_are_in_the_bin_folder_of_the_base_folder(installed):
    """The tier's sys.executable is <base>/bin/python3, a link to the
    executable, and <base>/bin/python (which edit names to the editor) links
    to it; nothing beside the executable, whose folder may be on PATH, takes
    the name of the system's python3. A child started through
    sys.executable runs this interpreter, with the program's modules."""
    links = DIST.resolve() / "bin"
    assert os.readlink(links / "python3") == "../kavo-get"
    assert os.readlink(links / "python") == "python3"
    assert not [name for name in ("python", "python3") if os.path.lexists(DIST / name)]
    program = ("import subprocess, sys; print(sys.executable); print(subprocess.run([sys.executable, '-c', "
               "'import sys, kavolicences; print(sys.executable)'], capture_output=True, text=True, check=True).stdout,"
               " end='')")
    result = installed.run("run", program)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == [str(links / "python3")] * 2


# Children that run Python through sys.executable: the same program in the
# Python tier (a .py word and "run") and in the interpreter mode prints what
# it prints under python3.11.
CHILD_PROGRAMS = {
    "spawn Process": """
import multiprocessing
if __name__ == '__main__':
    multiprocessing.set_start_method('spawn')
    child = multiprocessing.Process(target=print, args=('in the child',))
    child.start()
    child.join()
    print('exitcode', child.exitcode)
""",
    "spawn Pool": """
import multiprocessing
if __name__ == '__main__':
    with multiprocessing.get_context('spawn').Pool(2) as pool:
        print(pool.map(abs, [-1, -2, -3]))
""",
    "forkserver Process": """
import multiprocessing
if __name__ == '__main__':
    child = multiprocessing.get_context('forkserver').Process(target=print, args=('in the child',))
    child.start()
    child.join()
    print('exitcode', child.exitcode)
""",
    "ProcessPoolExecutor": """
import concurrent.futures, multiprocessing
if __name__ == '__main__':
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context('spawn')) as pool:
        print(list(pool.map(pow, [2, 3], [5, 2])))
""",
    "subprocess": """
import subprocess, sys
if __name__ == '__main__':
    print(subprocess.run([sys.executable, '-c', 'print(1)'], capture_output=True, text=True).stdout)
""",
}


@pytest.mark.parametrize("mode", ["script", "run", "interpreter"])
@pytest.mark.parametrize("name", sorted(CHILD_PROGRAMS))
def test_children_started_through_sys_executable_run_python(installed, python3_link, tmp_path, mode, name):
    program = CHILD_PROGRAMS[name]
    script = tmp_path / "children.py"
    script.write_text(program)
    env = dict(installed.env)
    if mode == "run":
        ours = run_in_own_group([DIST_KAVO_GET, "run", program], env, tmp_path)
        theirs = run_in_own_group(["/usr/bin/python3.11", "-c", program], env, tmp_path)
    else:
        python = DIST_KAVO_GET if mode == "script" else python3_link
        ours = run_in_own_group([python, script], env, tmp_path)
        theirs = run_in_own_group(["/usr/bin/python3.11", script], env, tmp_path)
    assert theirs[0] == 0 and theirs[2] == b"", theirs
    assert ours == theirs
