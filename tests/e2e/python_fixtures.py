"""Fixtures of the Python tests: the installation tree build/dist (the
executable, the plugin kavo-python.so and a "lib" folder linking Debian's
Python 3.11), and throw-away base folders that use its "lib" folder."""

import json
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD_DIR, KavoRunner, die_with_this_process

DIST = BUILD_DIR / "dist"
DIST_KAVO_GET = DIST / "kavo-get"


FAILURE_HELPER = """
def failure(f, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except Exception as e:
        return type(e).__name__ + ': ' + str(e)
    return 'no failure'
"""


def run_in_own_group(argv, env, cwd, timeout=90):
    """(status, stdout, stderr) of a program whose children go with it: a
    child relaunched without end is killed with its group at the time-out."""
    process = subprocess.Popen([str(a) for a in argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               cwd=str(cwd), start_new_session=True, preexec_fn=die_with_this_process())
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        return "timed out", out[-2000:], err[-2000:]
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return process.returncode, out, err


class InstalledKavo(KavoRunner):
    """A runner of the installation tree's executable with its own base
    folder, whose "lib" folder is the installation's."""

    def run(self, *args, binary=None, **kwargs):
        return super().run(*args, binary=binary or DIST_KAVO_GET, **kwargs)

    def write(self, relative, text):
        path = self.base_dir / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def run_checks(self, script, *args, options=()):
        """Runs `script` as a .py action, after the imports of json, sys and
        kavolicences (as k) and a function failure(f, *args, **kwargs) that
        gives "<class>: <text>" of what the call raises ("no failure" when
        it returns); returns what the script printed, read as JSON."""
        path = self.write("checks.py", "import json, sys, kavolicences as k\n" + FAILURE_HELPER + script)
        result = self.run(*options, str(path), *args)
        assert result.returncode == 0 and b"Traceback" not in result.stderr, result.stderr.decode()
        return json.loads(result.stdout)


@pytest.fixture
def installed(tmp_path):
    assert DIST_KAVO_GET.exists(), f"build the installation tree first: {DIST_KAVO_GET} is missing"
    base = tmp_path / "base"
    base.mkdir()
    (base / "lib").symlink_to(DIST / "lib")
    home = tmp_path / "home"
    home.mkdir()
    return InstalledKavo(base, home)


@pytest.fixture
def python3_link(tmp_path):
    """A link named python3 to the installation's executable (its base folder
    is found from the executable's real path: the installation tree)."""
    link = tmp_path / "bin" / "python3"
    link.parent.mkdir()
    link.symlink_to(DIST_KAVO_GET)
    return link


@pytest.fixture(scope="session")
def maps_dump_library(tmp_path_factory):
    """A preloadable probe: it appends the file name of every dlopen call to
    $KAVO_DLOPEN_LOG, and copies /proc/self/maps to $KAVO_MAPS_DUMP when the
    process ends (everything the process had mapped, read from inside it
    after the command ran)."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the maps probe")
    folder = tmp_path_factory.mktemp("maps_probe")
    source = folder / "maps_dump.c"
    source.write_text(r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

void* dlopen(const char* file, int mode) {
  static void* (*real_dlopen)(const char*, int) = NULL;
  if (!real_dlopen) real_dlopen = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  const char* log = getenv("KAVO_DLOPEN_LOG");
  if (log && file) {
    FILE* to = fopen(log, "a");
    if (to) { fprintf(to, "%s\n", file); fclose(to); }
  }
  return real_dlopen(file, mode);
}

__attribute__((destructor)) static void dump_maps(void) {
  const char* out = getenv("KAVO_MAPS_DUMP");
  if (!out) return;
  FILE* in = fopen("/proc/self/maps", "r");
  FILE* to = fopen(out, "w");
  if (in && to) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, to);
  }
  if (in) fclose(in);
  if (to) fclose(to);
}
""")
    library = folder / "maps_dump.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True)
    return library


def outcome_line(stderr):
    """The final "code : name" line of a run, or None."""
    for line in reversed(stderr.decode(errors="replace").splitlines()):
        parts = line.split(" : ")
        if len(parts) == 2 and parts[0].isdigit():
            return line
    return None
