"""The installation: build/dist and `cmake --install` hold the programs
without their debug information. It stays apart, in .debug/<file>.debug,
and a debugger finds it through each program's debug link."""

import json
import os
import re
import subprocess
import zlib

import pytest

from conftest import BUILD_DIR, die_with_this_process
from python_fixtures import DIST

PROGRAMS = ["kavo-get", "kavo-python.so", "kavo-http-server.so"]


def run(*argv, env=None):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=300, env=env,
                          preexec_fn=die_with_this_process())
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def sections(path):
    return set(re.findall(r"\]\s+(\.\S+)", run("readelf", "-SW", path)))


def debug_link(path):
    """The file name and the CRC-32 that the program's debug link holds: the
    name, NUL-padded to four bytes, then the CRC (little-endian here)."""
    dump = run("readelf", "-x", ".gnu_debuglink", path)
    # "  0x00000000 6b61766f 2d676574 2e646562 75670000 kavo-get.debug..":
    # the bytes stand in the 35 columns after the offset.
    data = bytes.fromhex("".join(line[13:48] for line in dump.splitlines() if line.startswith("  0x")))
    name = data[:data.index(b"\0")].decode()
    return name, int.from_bytes(data[-4:], "little")


def check_apart(folder):
    """Every program of `folder` without debug information, its link naming
    .debug/<file>.debug, which holds it."""
    for program in PROGRAMS:
        path = folder / program
        assert ".debug_info" not in sections(path), path
        name, crc = debug_link(path)
        assert name == program + ".debug"
        debug = folder / ".debug" / name
        assert ".debug_info" in sections(debug), debug
        assert zlib.crc32(debug.read_bytes()) == crc, debug


def gdb_lines_of_main(program):
    """What gdb says of the lines of main: found only through the debug
    information. No gdbinit, no debuginfod server asked."""
    env = dict(os.environ, DEBUGINFOD_URLS="", HOME=str(program.parent))
    return run("gdb", "-nx", "-batch", "-ex", "info line main", program, env=env)


@pytest.fixture(scope="module")
def gdb():
    if not os.access("/usr/bin/gdb", os.X_OK):
        pytest.skip("gdb is missing (build.sh installs it)")


def test_the_installation_tree_keeps_the_debug_information_apart(gdb):
    check_apart(DIST)
    assert re.search(r'^Line \d+ of ".*main\.cpp"', gdb_lines_of_main(DIST / "kavo-get"), re.M)


def test_cmake_install_holds_the_code_and_the_debug_information_on_request(gdb, tmp_path):
    prefix = tmp_path / "kavo"
    run("cmake", "--install", BUILD_DIR, "--prefix", prefix)
    for program in PROGRAMS:
        assert ".debug_info" not in sections(prefix / program), program
    assert not (prefix / ".debug").exists()
    assert (prefix / "lib" / "libpython3.11.so").exists()
    # Without its debug information the installation still runs, the
    # Python tier (the plugin, taking the tool's functions from the
    # executable) included.
    version = json.loads(run(prefix / "kavo-get", "--json", "version"))
    assert version["result"]["build_version"]
    assert run(prefix / "kavo-get", "run", "import kavolicences; print('ok')").strip() == "ok"
    # The interpreter in its bin folder, which the Python tier's children
    # start, and nothing of that name beside the executable.
    assert os.readlink(prefix / "bin" / "python3") == "../kavo-get"
    assert os.readlink(prefix / "bin" / "python") == "python3"
    assert not (prefix / "python3").exists()
    assert run(prefix / "kavo-get", "run", "import sys; print(sys.executable)").strip() == str(prefix / "bin" / "python3")
    assert run(prefix / "bin" / "python3", "-c", "print('interpreter')").strip() == "interpreter"
    assert "No line number information" in gdb_lines_of_main(prefix / "kavo-get")

    run("cmake", "--install", BUILD_DIR, "--prefix", prefix, "--component", "debug")
    check_apart(prefix)
    assert re.search(r'^Line \d+ of ".*main\.cpp"', gdb_lines_of_main(prefix / "kavo-get"), re.M)


@pytest.mark.parametrize("prefix", ["/usr/local", "/usr", "/usr/local/", "/"])
def test_cmake_install_refuses_a_system_prefix(tmp_path, prefix):
    """There bin/python3 and bin/python would answer every python3 on PATH:
    nothing is written (DESTDIR keeps a failing check off the system)."""
    root = tmp_path / "root"
    done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, DESTDIR=str(root)), preexec_fn=die_with_this_process())
    assert done.returncode != 0
    assert "would answer every python3 on PATH" in done.stdout + done.stderr
    assert not root.exists()


@pytest.mark.parametrize("beside, kept", [("kavo-get", False), ("/usr/bin/python3", True)],
                         ids=["the link of an older installation", "a file of someone else"])
def test_cmake_install_over_an_older_installation(tmp_path, beside, kept):
    """The link an older installation kept beside the executable goes;
    nothing else of that name is touched."""
    prefix = tmp_path / "kavo"
    prefix.mkdir()
    (prefix / "python3").symlink_to(beside)
    run("cmake", "--install", BUILD_DIR, "--prefix", prefix)
    assert os.path.lexists(prefix / "python3") == kept
    assert os.readlink(prefix / "bin" / "python3") == "../kavo-get"


def test_cmake_install_under_destdir_puts_the_links_there_too(tmp_path):
    stage = tmp_path / "stage"
    prefix = tmp_path / "kavo"
    run("cmake", "--install", BUILD_DIR, "--prefix", prefix, env=dict(os.environ, DESTDIR=str(stage)))
    staged = stage / prefix.relative_to("/")
    assert (staged / "kavo-get").is_file()
    assert os.readlink(staged / "bin" / "python3") == "../kavo-get"
    assert os.readlink(staged / "bin" / "python") == "python3"
    assert (staged / "lib" / "libpython3.11.so").exists()
    assert not os.path.lexists(prefix)
