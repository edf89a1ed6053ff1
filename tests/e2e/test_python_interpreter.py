"""The interpreter mode: the executable named python or python3 acts as a
minimal Python interpreter."""

import json
import re
import subprocess
import time
from pathlib import Path

import pytest

from python_fixtures import python3_link  # noqa: F401

# Scripts written for Debian's python3.11 must run the same way under ours.
PYTHON311 = Path("/usr/bin/python3.11")


def run(link, *args, input=None, cwd=None, env=None):
    full_env = {"PATH": "/usr/bin:/bin", "HOME": str(link.parent.parent), "LANG": "C.UTF-8"}
    full_env.update(env or {})
    return subprocess.run([str(link), *args], capture_output=True, input=input, cwd=cwd or link.parent.parent,
                          env=full_env, timeout=60)


def test_version(python3_link):
    short = run(python3_link, "-V")
    assert short.returncode == 0, short.stderr
    assert re.fullmatch(r"Python 3\.11\.\d+\n", short.stdout.decode())
    long = run(python3_link, "-VV")
    assert long.stdout.decode().startswith(short.stdout.decode().strip() + " (")
    assert "[GCC" in long.stdout.decode()


@pytest.mark.parametrize(
    "command, status, stderr_text",
    [
        ("import sys; sys.exit(4)", 4, ""),
        ("import sys; sys.exit()", 0, ""),
        ("import sys; sys.exit('stopped')", 1, "stopped\n"),
        ("raise SystemExit(None)", 0, ""),
        ("print('fine')", 0, ""),
    ],
)
def test_command_exit_status(python3_link, command, status, stderr_text):
    result = run(python3_link, "-c", command)
    assert result.returncode == status, result.stderr
    assert result.stderr.decode() == stderr_text


def test_empty_command_runs_nothing(python3_link):
    # An empty -c program is a program: standard input is not read.
    result = run(python3_link, "-c", "", input=b"print('from standard input')")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


@pytest.mark.parametrize(
    "value, status",
    [("0", 0), ("1", 1), ("255", 255), ("256", 1), ("257", 1), ("2**31", 1), ("2**32 + 1018", 1), ("2**40", 1),
     ("-1", 255), ("None", 0), ("'a string'", 1)],
)
def test_exit_values_around_the_status_range(python3_link, value, status):
    result = run(python3_link, "-c", f"import sys; sys.exit({value})")
    assert result.returncode == status, result.stderr
    # No outcome line: a cut value must not read as one (2**32+1018).
    assert b" : ec" not in result.stderr


@pytest.mark.parametrize("program", ["print(1)", "import sys; print(1); sys.exit(4)"])
def test_output_lost_on_a_full_device_fails_as_python_does(python3_link, program):
    # CPython ends with 1 and reports the error when standard output cannot
    # take what was printed.
    with open("/dev/full", "wb") as full:
        result = subprocess.run([str(python3_link), "-c", program], stdout=full, stderr=subprocess.PIPE,
                                env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, timeout=60)
    assert result.returncode == 1
    assert "OSError: [Errno 28] No space left on device" in result.stderr.decode()


def test_command_error_prints_the_traceback(python3_link):
    result = run(python3_link, "-c", "raise ValueError('x')")
    assert "ValueError: x" in result.stderr.decode()
    assert result.returncode == 1015 & 0xFF
    # The whole report is on standard error, as an interpreter's is: a
    # caller reading standard output gets only what the program printed.
    assert result.stdout == b""
    assert "An unhandled exception occurred:\nEPyValueError: ValueError: x\n" in result.stderr.decode()


def test_module_runs_as_main(python3_link, tmp_path):
    data = tmp_path / "in.json"
    data.write_text('{"b": [1, 2]}')
    result = run(python3_link, "-m", "json.tool", "--compact", str(data))
    assert result.returncode == 0, result.stderr
    assert result.stdout == b'{"b":[1,2]}\n'


def test_script_with_arguments(python3_link, tmp_path):
    script = tmp_path / "tool.py"
    script.write_text("import sys, json\nprint(json.dumps([sys.argv, __file__]))\nsys.exit(5)\n")
    result = run(python3_link, "-W", "ignore", str(script), "a", "-c", "b")
    assert result.returncode == 5, result.stderr
    assert json.loads(result.stdout) == [[str(script), "a", "-c", "b"], str(script)]


def test_script_path_with_tilde_is_under_home(python3_link, tmp_path):
    # "-" and "." in the home folder are characters a regular expression
    # would escape: the arguments must hold the folder exactly.
    home = tmp_path / "jean-pierre.home"
    home.mkdir()
    (home / "t.py").write_text("import sys\nprint('from home', sys.argv)\n")
    result = run(python3_link, "~/t.py", "~/data", "a~b", "~", env={"HOME": str(home)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == "from home %r\n" % [f"{home}/t.py", f"{home}/data", "a~b", str(home)]


def test_skip_first_line(python3_link, tmp_path):
    script = tmp_path / "skip.py"
    script.write_text("this line is no Python\nprint('second')\n")
    result = run(python3_link, "-x", str(script))
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"second\n"


def test_folder_with_and_without_main(python3_link, tmp_path):
    folder = tmp_path / "app"
    folder.mkdir()
    result = run(python3_link, str(folder))
    assert result.returncode == 2
    assert result.stdout.decode() == f"can't open file {folder}/__main__.py\n"

    (folder / "helper.py").write_text("VALUE = 'helped'\n")
    (folder / "__main__.py").write_text("import helper, sys\nprint(helper.VALUE, sys.argv[1:])\n")
    result = run(python3_link, str(folder), "x")
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"helped ['x']\n"


def test_missing_script(python3_link, tmp_path):
    result = run(python3_link, str(tmp_path / "nothing.py"))
    assert result.returncode == 2
    assert result.stdout.decode() == f"can't open file {tmp_path / 'nothing.py'}\n"
    # The name is echoed with its control characters shown as "?".
    result = run(python3_link, str(tmp_path / "\x1b[2Jno\rthing.py"))
    assert result.stdout.decode() == f"can't open file {tmp_path / '?[2Jno?thing.py'}\n"


def test_help(python3_link):
    result = run(python3_link, "-h")
    assert result.returncode == 0
    assert result.stdout.decode().startswith(
        "usage: python.exe [option] ... [-c cmd | -m mod | file | -] [arg] ...")
    for option in ("-c", "-h", "-m", "-q", "-V", "-x"):
        assert f"\n{option} " in result.stdout.decode()


@pytest.mark.parametrize("args", [[], ["-"], ["-q"], ["-", "a", "-c"]])
def test_program_piped_to_standard_input_runs_as_a_program(python3_link, args):
    # "python3 - <<EOF" and "echo ... | python3": no console, no prompt.
    program = b"import sys\nfor i in range(2):\n    print(i)\nprint(sys.argv)\nsys.exit(3)\n"
    result = run(python3_link, *args, input=program)
    assert result.returncode == 3, result.stderr
    argv = args if args[:1] == ["-"] else [""]
    assert result.stdout.decode() == f"0\n1\n{argv!r}\n"
    assert b">>>" not in result.stdout + result.stderr


def test_error_in_a_piped_program_names_stdin(python3_link):
    result = run(python3_link, "-", input=b"x = 1\nraise KeyError(x)\n")
    assert 'File "<stdin>", line 2' in result.stderr.decode()
    assert result.returncode == 1015 & 0xFF


def test_interactive_console_with_option_i(python3_link):
    # -i asks for the console whatever standard input is.
    result = run(python3_link, "-q", "-i", input=b"print(40 + 2)\n")
    assert result.returncode == 0, result.stderr
    assert b"42" in result.stdout


def test_interpreter_is_isolated(python3_link):
    result = run(python3_link, "-c", "import sys; print(sys.flags.isolated, sys.executable)",
                 env={"PYTHONPATH": "/elsewhere"})
    assert result.stdout.decode() == f"1 {python3_link}\n"


def test_missing_library_fails_the_start(python3_link):
    result = run(python3_link, "-c", "print('never')", env={"KAVO_PYTHONHOME": "/nonexistent"})
    assert "Unable to find Python DLL /nonexistent/lib/libpython3.11.so" in (
        result.stdout.decode() + result.stderr.decode())
    assert b"never" not in result.stdout
    assert result.returncode == 1015 & 0xFF


# sys.argv, the project's folders on sys.path in order, and which helper.py
# an import finds.
PROBE = """import json, os, sys
try:
    from helper import WHERE
except ImportError:
    WHERE = None
print(json.dumps([sys.argv, [p for p in sys.path if p == '' or p.startswith(os.getcwd())], WHERE]))
"""


@pytest.fixture
def project(tmp_path):
    """A working folder holding helper.py and a module to run with -m, and
    in it a folder "tool" with a script, a __main__.py and a helper.py of
    its own; linked.py links to the script."""
    work = tmp_path / "work"
    (work / "tool").mkdir(parents=True)
    (work / "helper.py").write_text("WHERE = 'working folder'\n")
    (work / "localmodule.py").write_text(PROBE)
    (work / "tool" / "helper.py").write_text("WHERE = 'script folder'\n")
    (work / "tool" / "probe.py").write_text(PROBE)
    (work / "tool" / "__main__.py").write_text(PROBE)
    (work / "linked.py").symlink_to(work / "tool" / "probe.py")
    return work


@pytest.mark.parametrize(
    "args, program",
    [
        (["-c", PROBE, "a", "-c"], None),
        (["-W", "ignore", "-I", "-c", PROBE, "--multiprocessing-fork"], None),
        (["-c", PROBE, "-I"], None),
        (["tool/probe.py", "a", "-m", "x"], None),
        (["-sP", "tool/probe.py"], None),
        (["linked.py"], None),
        (["tool", "a"], None),
        (["-I", "tool"], None),
        (["-m", "localmodule", "a", "-c"], None),
        (["-", "a"], PROBE),
        ([], PROBE),
    ],
)
def test_argv_and_imports_as_python311(python3_link, project, args, program):
    # sys.argv and the folder a program imports its own modules from.
    ours, theirs = (run(python, *args, input=program and program.encode(), cwd=project, env={"HOME": str(project)})
                    for python in (python3_link, PYTHON311))
    assert theirs.returncode == 0, theirs.stderr
    assert ours.returncode == 0, ours.stderr
    assert json.loads(ours.stdout) == json.loads(theirs.stdout)


POOL = """
import multiprocessing
def square(x):
    return x * x
if __name__ == '__main__':
    multiprocessing.set_start_method('spawn')
    with multiprocessing.Pool(2) as pool:
        print('squares', pool.map(square, range(4)), flush=True)
"""


def test_multiprocessing_spawn_pool_as_python311(python3_link, tmp_path, start_child):
    # The children run "<sys.executable> ... -c <code> --multiprocessing-fork".
    script = tmp_path / "pool.py"
    script.write_text(POOL)
    for python in (PYTHON311, python3_link):
        child = start_child([python, script], cwd=tmp_path)
        assert child.wait_for_output(r"^squares (.*)$", timeout=60) == "[0, 1, 4, 9]", python
        deadline = time.monotonic() + 30
        while child.exit_code() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert child.exit_code() == 0, child.output()
