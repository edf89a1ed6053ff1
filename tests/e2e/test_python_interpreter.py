"""The interpreter mode: the executable named python or python3 is a Python
interpreter whose command line is CPython's own. Every invocation is run
under Debian's python3.11 too and must give the same output, error output
and status; only the program's isolation (environment variables ignored,
no user site folder, no .pyc written) and its modules are its own."""

import json
import re
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from python_fixtures import DIST, installed, python3_link  # noqa: F401

PYTHON311 = Path("/usr/bin/python3.11")
# Where the installation keeps the standard library, and where Debian does.
DIST_LIB = str(DIST.resolve() / "lib")
DEBIAN_LIB = "/usr/lib"
ISOLATION_FLAGS = ("ignore_environment", "no_user_site", "dont_write_bytecode")


def run(python, *args, input=None, cwd=None, env=None, stdout=subprocess.PIPE):
    full_env = {"PATH": "/usr/bin:/bin", "HOME": str(cwd or python.parent.parent), "LANG": "C.UTF-8"}
    full_env.update(env or {})
    return subprocess.run([str(python), *args], stdout=stdout, stderr=subprocess.PIPE, input=input,
                          cwd=cwd or python.parent.parent, env=full_env, timeout=120)


@pytest.fixture
def python311_link(tmp_path):
    """Debian's python3.11 under the same name as ours, so that what either
    prints of its own path reads the same once the folder is replaced."""
    link = tmp_path / "ref" / "python3"
    link.parent.mkdir()
    link.symlink_to(PYTHON311)
    return link


def normalised(output, link):
    return output.replace(str(link.parent).encode(), b"<bin>").replace(DIST_LIB.encode(), DEBIAN_LIB.encode())


def both(python3_link, python311_link, args, **kwargs):
    """(ours, theirs): status, output and error output, each normalised."""
    results = []
    for link in (python3_link, python311_link):
        result = run(link, *args, **kwargs)
        out = normalised(result.stdout, link) if result.stdout is not None else None
        results.append((result.returncode, out, normalised(result.stderr, link)))
    return results


# What a program sees of its start: sys.argv, the first entry of sys.path,
# which helper.py an import finds, sys.flags but the isolation's, and the
# attributes of __main__.
PROBE = f"""import json, sys
try:
    from helper import WHERE
except ImportError:
    WHERE = None
main = sys.modules['__main__']
flags = {{name: getattr(sys.flags, name) for name in dir(sys.flags)
         if not name.startswith(('_', 'n_')) and name not in ('count', 'index') + {ISOLATION_FLAGS!r}}}
print(json.dumps({{'argv': sys.argv, 'path0': sys.path[0], 'helper': WHERE, 'flags': flags,
                  'main': {{name: repr(getattr(main, name, '<absent>')) for name in ('__file__', '__cached__', '__package__')}},
                  'loader': type(getattr(main, '__loader__', None)).__name__,
                  'module_name': getattr(main.__spec__, 'name', None)}}, sort_keys=True))
"""


@pytest.fixture
def project(tmp_path):
    """A working folder holding helper.py, a module to run with -m, a script
    whose first line is no Python, data.json, a folder without __main__.py and a zip
    application; in it a folder "tool" with a script, a __main__.py and a
    helper.py of its own; linked.py links to the script."""
    work = tmp_path / "work"
    (work / "tool").mkdir(parents=True)
    (work / "empty").mkdir()
    (work / "helper.py").write_text("WHERE = 'working folder'\n")
    (work / "localmodule.py").write_text(PROBE)
    (work / "skip.py").write_text("this line is no Python\nprint('second line')\n")
    (work / "data.json").write_text('{"b": [1, 2]}')
    (work / "tool" / "helper.py").write_text("WHERE = 'script folder'\n")
    (work / "tool" / "probe.py").write_text(PROBE)
    (work / "tool" / "__main__.py").write_text(PROBE)
    (work / "linked.py").symlink_to(work / "tool" / "probe.py")
    with zipfile.ZipFile(work / "app.pyz", "w") as app:
        app.writestr("__main__.py", PROBE)
        app.writestr("helper.py", "WHERE = 'zip application'\n")
    return work


CONSOLE_INPUT = b"print('read by a console')\n"
PIPED = PROBE.encode()

INVOCATIONS = [
    # What follows a script, -c CODE or -m MOD is the program's.
    (["tool/probe.py", "-x"], None),
    (["tool/probe.py", "-i"], CONSOLE_INPUT),
    (["tool/probe.py", "--loglevel=debug", "-c", "x"], None),
    (["tool/probe.py", "~/data", "a~b", "~"], None),
    (["-c", PROBE, "-i", "-x", "a", "-c"], CONSOLE_INPUT),
    (["-m", "localmodule", "-i", "--loglevel=debug", "a", "-c"], CONSOLE_INPUT),
    (["-W", "ignore", "-I", "-c", PROBE, "--multiprocessing-fork"], None),
    (["tool/probe.py", "a", "-m", "x"], None),
    # Options, combined or not.
    (["-IBc", PROBE], None),
    (["-sm", "localmodule"], None),
    (["-sP", "tool/probe.py"], None),
    (["-X", "dev", "-X", "faulthandler", "-bb", "-OO", "-c", PROBE], None),
    (["-O", "-c", "assert False, 'asserts ran'\nprint('asserts skipped')"], None),
    (["-OO", "-c", "def f():\n    'a docstring'\nprint(f.__doc__)"], None),
    (["-W", "error", "-c", "import warnings; warnings.warn('promoted')"], None),
    (["-X", "faulthandler", "-c", "import faulthandler; print(faulthandler.is_enabled())"], None),
    (["-X", "int_max_str_digits=0", "-c", "print(len(str(10**5000)))"], None),
    (["-b", "-c", "str(b'x')"], None),
    (["-u", "-c", "import sys; print(sys.stdout.write_through, sys.stderr.write_through)"], None),
    (["-Z"], None),
    (["--foo"], None),
    (["-c"], None),
    (["-h"], None),
    (["-V"], None),
    (["-VV"], None),
    (["-c", "# -*- coding: latin-1 -*-\nprint('\u00e9')"], None),
    (["-c", ""], b"print('standard input is not read')\n"),
    (["-x", "skip.py"], None),
    # Programs: scripts, links, folders, zip applications, modules.
    (["linked.py"], None),
    (["tool", "a"], None),
    (["-I", "tool"], None),
    (["app.pyz", "a"], None),
    (["-m", "json.tool", "--compact", "data.json"], None),
    (["nothing.py"], None),
    (["\x1b[2Jno\rthing.py"], None),
    (["empty"], None),
    # Standard input: a program when it is no terminal, else the console,
    # whose prompts go to standard error.
    ([], PIPED),
    (["-"], PIPED),
    (["-", "a", "-c"], PIPED),
    (["-q"], PIPED),
    (["-i"], CONSOLE_INPUT),
    (["-q", "-i"], CONSOLE_INPUT),
    (["-c", "x = 1", "-i"], CONSOLE_INPUT),
    (["-i", "-c", "x = 41"], b"print(x + 1)\n"),
    (["-"], b"x = 1\nraise KeyError(x)\n"),
    # Exit statuses.
    (["-c", "raise ValueError('x')"], None),
    (["-c", "def f(:"], None),
    (["-c", "raise KeyboardInterrupt"], None),
    (["-c", "import os, signal, time\nos.kill(os.getpid(), signal.SIGINT)\ntime.sleep(10)"], None),
    (["-c", "import sys; sys.exit('stopped')"], None),
    *[(["-c", f"import sys; sys.exit({value})"], None)
      for value in ("0", "4", "255", "256", "257", "2**31", "2**32 + 1018", "2**40", "-1", "None", "True", "[1]")],
    # The end of a run: threads, atexit handlers (logging's), objects
    # released while the interpreter shuts down.
    (["-c", "import threading, time\n"
            "def work():\n    time.sleep(0.3)\n    print('thread done')\n"
            "threading.Thread(target=work).start()"], None),
    (["-c", "import logging, sys\n"
            "handler = logging.StreamHandler(sys.stdout)\n"
            "handler.close = lambda: print('handler closed')\n"
            "logging.getLogger().addHandler(handler)"], None),
    (["-c", "import sys\n"
            "class Kept:\n    def __del__(self, finalizing=sys.is_finalizing):\n"
            "        print('released while finalizing:', finalizing())\n"
            "kept = Kept()"], None),
    (["-c", "import atexit, sys\natexit.register(print, 'at exit')\nsys.exit(3)"], None),
]


@pytest.mark.parametrize("args, stdin", INVOCATIONS, ids=lambda value: repr(value)[:60] if isinstance(value, list) else "")
def test_invocation_as_python311(python3_link, python311_link, project, args, stdin):
    ours, theirs = both(python3_link, python311_link, args, input=stdin, cwd=project)
    assert ours == theirs
    # The script's options are no options of the tool: nothing is logged.
    assert not (DIST / "log").exists()


@pytest.mark.parametrize("option, pattern", [("-v", rb"^import '([\w.]+)'"), ("-X importtime", rb"\| +([\w.]+)$")])
def test_import_reports_as_python311(python3_link, python311_link, project, option, pattern):
    # The reports name addresses and times: the modules imported compare.
    # Without the site module: Debian's interpreter would also import what
    # the .pth files of its system folders ask for.
    ours, theirs = both(python3_link, python311_link, ["-S", *option.split(), "-c", "import json"], cwd=project)
    modules = [set(re.findall(pattern, stderr, re.M)) for _, _, stderr in (ours, theirs)]
    assert b"json" in modules[1]
    assert modules[0] == modules[1]
    assert ours[:2] == theirs[:2]


@pytest.mark.parametrize("program", ["print(1)", "import sys; print(1); sys.exit(4)"])
def test_output_lost_on_a_full_device_as_python311(python3_link, python311_link, tmp_path, program):
    results = []
    for link in (python3_link, python311_link):
        with open("/dev/full", "wb") as full:
            result = run(link, "-c", program, stdout=full, cwd=tmp_path)
        results.append((result.returncode, normalised(result.stderr, link)))
    assert results[0] == results[1]
    assert results[0][0] != 0


def test_called_under_another_argv0(python3_link, python311_link, project):
    # subprocess's executable=: the file executed is the interpreter,
    # argv[0] any name.
    program = ("import subprocess, sys\n"
               "child = subprocess.run(['some-tool', '-c', 'import sys; print(sys.argv, sys.orig_argv[0]); sys.exit(5)'],"
               " executable=sys.executable, capture_output=True, text=True)\n"
               "print(child.returncode, child.stdout, child.stderr)")
    ours, theirs = both(python3_link, python311_link, ["-c", program], cwd=project)
    assert ours == theirs
    assert ours[1] == b"5 ['-c'] some-tool\n \n"


@pytest.mark.parametrize("options", [[], ["--copies", "--without-pip"]], ids=["links", "copies"])
def test_venv_round_trip(python3_link, tmp_path, options):
    # A copy of the executable (venv.create's default) finds the
    # installation through the environment's pyvenv.cfg.
    venv = tmp_path / "venv"
    created = run(python3_link, "-m", "venv", *options, str(venv), cwd=tmp_path)
    assert created.returncode == 0, created.stderr
    assert (venv / "bin" / "python3").is_symlink() == (options == [])
    site_packages = venv / "lib" / "python3.11" / "site-packages"
    (site_packages / "venvmodule.py").write_text("WHERE = 'venv'\n")
    result = run(venv / "bin" / "python3", "-c", "import sys, venvmodule; print(sys.prefix, venvmodule.WHERE)",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == f"{venv} venv\n"
    if "--without-pip" not in options:
        # The environment's own pip runs there.
        pip = run(venv / "bin" / "python3", "-m", "pip", "--version", cwd=tmp_path)
        assert pip.returncode == 0, pip.stderr
        assert f"from {site_packages / 'pip'}" in pip.stdout.decode()


def test_the_interpreter_is_isolated(python3_link, project, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "elsewhere_module.py").write_text("")
    user_site = tmp_path / "user" / "lib" / "python3.11" / "site-packages"
    user_site.mkdir(parents=True)
    (user_site / "user_module.py").write_text("")
    program = ("import importlib.util, json, sys\nimport helper\n"
               "print(json.dumps([importlib.util.find_spec(name) is None for name in ('elsewhere_module', 'user_module')]"
               " + [getattr(sys.flags, name) for name in " + repr(ISOLATION_FLAGS) + "] + [sys.executable]))")
    result = run(python3_link, "-c", program, cwd=project,
                 env={"PYTHONPATH": str(elsewhere), "PYTHONUSERBASE": str(tmp_path / "user"), "PYTHONINSPECT": "1"})
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [True, True, 1, 1, 1, str(python3_link)]
    assert not (project / "__pycache__").exists()


def test_program_modules_are_built_in_modules(python3_link, tmp_path):
    program = """import importlib, importlib.machinery, importlib.util, json, sys
names = ['kavomemcache', 'openidconnect', 'pyldap', 'pykavopackage', 'kavolicences']
found = {}
for name in names:
    found_module = importlib.util.find_spec(name)
    module = importlib.import_module(name)
    found[name] = [found_module.origin, module.__spec__ == found_module, module.__loader__ is importlib.machinery.BuiltinImporter,
                   name in sys.builtin_module_names, getattr(module, '__file__', None)]
print(json.dumps(found))
"""
    result = run(python3_link, "-c", program, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    executable = str(DIST.resolve() / "kavo-get")
    assert json.loads(result.stdout) == {
        name: ["built-in", True, True, True, None if name == "kavomemcache" else executable]
        for name in ("kavomemcache", "openidconnect", "pyldap", "pykavopackage", "kavolicences")}


def test_missing_library_fails_the_start(python3_link):
    result = run(python3_link, "-c", "print('never')", env={"KAVO_PYTHONHOME": "/nonexistent"})
    assert result.stderr.decode() == ("An unhandled exception occurred:\n"
                                      "EPythonError: Unable to find Python DLL /nonexistent/lib/libpython3.11.so\n")
    assert result.stdout == b""
    assert result.returncode == 1015 & 0xFF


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


# Daemon threads still inside the program's functions when the main thread
# ends: the interpreter ends them as it finalises. Under python3.11, which
# has no kavolicences, the standard library does the same work.
DAEMONS_AT_EXIT = {
    "downloads": """
import sys, threading, time
url, folder = sys.argv[1], sys.argv[2]
try:
    import kavolicences
except ImportError:
    import urllib.request
    kavolicences = None

def fetch(target, progress):
    if kavolicences:
        kavolicences.kavowget(url, target, progress_callback=progress)
    else:
        urllib.request.urlretrieve(url, target, reporthook=progress and (lambda *a: progress(0, 0, 0, url)))

def loop(n, progress):
    for i in range(1000000):
        fetch('%s/%d-%d.bin' % (folder, n, i % 2), progress)

for n in range(4):
    threading.Thread(target=loop, args=(n, (lambda *a: None) if n % 2 else None), daemon=True).start()
time.sleep(0.3)
print('main thread ends')
""",
    "conversions": """
import threading, time
try:
    from kavolicences import kavojsondumps
except ImportError:
    import json
    kavojsondumps = lambda value: json.dumps(value, default=lambda o: o.as_dict())

class Slow:
    def as_dict(self):
        time.sleep(0.001)
        return {'slow': [1, 2]}

def loop():
    while True:
        kavojsondumps({'items': [Slow() for _ in range(3)]})

for n in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print('main thread ends')
""",
}


@pytest.mark.parametrize("mode", ["interpreter", "python tier"])
@pytest.mark.parametrize("name", sorted(DAEMONS_AT_EXIT))
def test_daemon_threads_inside_program_functions_end_as_python311(python3_link, python311_link, installed, tmp_path,
                                                                    nginx, name, mode):
    server = nginx()
    server.add_file("file.bin", bytes(range(256)) * 400)
    script = tmp_path / "daemons.py"
    script.write_text(DAEMONS_AT_EXIT[name])
    folder = tmp_path / "downloads"
    folder.mkdir()
    args = [script, server.url("/file.bin"), folder]
    reference = run(python311_link, *args, cwd=tmp_path)
    assert (reference.returncode, reference.stdout, reference.stderr) == (0, b"main thread ends\n", b"")
    # The end races with the threads' calls: every run must end the same.
    for attempt in range(20):
        if mode == "interpreter":
            ours = run(python3_link, *args, cwd=tmp_path)
        else:
            ours = installed.run(*args, cwd=tmp_path)
        assert (ours.returncode, ours.stdout, ours.stderr) == (0, b"main thread ends\n", b""), attempt


SUBINTERPRETER = """
import _xxsubinterpreters as interpreters
import collections, json, sys
refused = {}
def import_in_a_subinterpreter():
    child = interpreters.create()
    try:
        for name in ('kavomemcache', 'openidconnect', 'pyldap', 'pykavopackage', 'kavolicences'):
            try:
                interpreters.run_string(child, 'import ' + name)
                refused[name] = False
            except interpreters.RunFailedError as e:
                refused[name] = str(e)
    finally:
        interpreters.destroy(child)
if sys.argv[1] == 'main first':
    import kavolicences
import_in_a_subinterpreter()
import kavolicences
print(json.dumps([refused, kavolicences.kavojsondumps(collections.deque([{'a': 1}]))]))
"""


@pytest.mark.parametrize("order", ["main first", "subinterpreter first"])
def test_program_modules_refuse_a_subinterpreter(python3_link, tmp_path, order):
    script = tmp_path / "subinterpreter.py"
    script.write_text(SUBINTERPRETER)
    result = run(python3_link, script, order, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    refused, dumped = json.loads(result.stdout)
    assert dumped == '[{"a":1}]'
    assert refused == {name: f"<class 'ImportError'>: the module {name} of kavo-get cannot be used in a "
                             "subinterpreter: it keeps one state for the process"
                       for name in ('kavomemcache', 'openidconnect', 'pyldap', 'pykavopackage', 'kavolicences')}
