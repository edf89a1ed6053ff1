"""The suite's own child-process fixture: whatever happens to a test or to
pytest itself, nothing it started stays running."""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, ChildExited, accepts_connections, die_with_this_process, free_port

HERE = Path(__file__).resolve().parent


def ended(pid, timeout=5.0):
    """True when process `pid` is gone or a zombie, polled for a while."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except FileNotFoundError:
            return True
        if stat[stat.rindex(")") + 2] == "Z":
            return True
        time.sleep(0.02)
    return False


def kill_if_running(pid):
    if not ended(pid, timeout=0):
        os.kill(pid, signal.SIGKILL)


def test_stop_ends_what_the_child_started_even_when_it_ignores_sigterm(start_child):
    shell = start_child(["sh", "-c", "trap '' TERM; sleep 300 & echo $!; wait"])
    grandchild = int(shell.wait_for_output(r"^(\d+)$"))
    shell.stop(grace=0.1)
    assert shell.exit_code() == -signal.SIGKILL
    try:
        assert ended(grandchild)
    finally:
        kill_if_running(grandchild)


def test_children_die_with_pytest(tmp_path):
    # A pytest killed by the test runner runs no fixture teardown.
    script = (
        "import os, sys\n"
        f"sys.path.insert(0, {str(HERE)!r})\n"
        "from conftest import ChildProcess\n"
        f"child = ChildProcess(['sleep', '300'], {str(tmp_path / 'sleep.log')!r})\n"
        "print(child.pid, flush=True)\n"
        "os.kill(os.getpid(), 9)\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
    assert run.returncode == -signal.SIGKILL, run.stderr
    server = int(run.stdout)
    try:
        assert ended(server), "the child outlived pytest"
    finally:
        kill_if_running(server)


def test_failures_quote_the_output_and_stop_the_child(start_child):
    quits = start_child(["sh", "-c", "echo port taken; exit 1"])
    with pytest.raises(ChildExited, match="(?s)exited \\(1\\).*port taken"):
        quits.wait_for_port(free_port())
    silent = start_child(["sleep", "300"])
    with pytest.raises(RuntimeError, match="does not accept connections") as raised:
        silent.wait_for_port(free_port(), timeout=0.1)
    assert not isinstance(raised.value, ChildExited)
    assert silent.exit_code() is not None


def test_server_on_a_free_port_retries_when_it_quits(start_child):
    calls = []

    def argv_for(port):
        calls.append(port)
        if len(calls) == 1:
            return ["sh", "-c", "echo Address already in use; exit 1"]
        return [sys.executable, "-c",
                "import socket, sys, time\n"
                "s = socket.socket()\n"
                "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                "s.listen()\n"
                "time.sleep(300)\n", str(port)]

    server, port = start_child.on_free_port(argv_for)
    assert len(calls) == 2 and port == calls[1]
    assert accepts_connections(port)
    server.stop()
    assert not accepts_connections(port)


def test_python_unit_tests_leave_no_temporary_folder(tmp_path):
    # Each test process of the plugin's unit tests starts an interpreter
    # over a Python home: that home must not be left in the temporary folder.
    binary = BUILD_DIR / "src" / "python" / "kavo_python_tests"
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    temp = tmp_path / "tmp"
    temp.mkdir()
    run = subprocess.run([str(binary), "--gtest_filter=PythonEngineTest.*"], env={**os.environ, "TMPDIR": str(temp)},
                         capture_output=True, timeout=120, preexec_fn=die_with_this_process())
    assert run.returncode == 0, run.stdout.decode(errors="replace")
    assert list(temp.iterdir()) == []


def test_a_fixture_that_cannot_start_fails_the_run_when_fixtures_are_required(tmp_path):
    # A fixture that skips, a skip mark and a test that runs, in a pytest
    # session of their own with this suite's conftest.
    (tmp_path / "test_inner.py").write_text(
        "import pytest\n"
        "@pytest.fixture\n"
        "def peer():\n"
        "    pytest.skip('the peer cannot start here')\n"
        "def test_with_the_peer(peer):\n"
        "    pass\n"
        "@pytest.mark.skipif(True, reason='a tool is missing')\n"
        "def test_with_the_tool():\n"
        "    pass\n"
        "def test_alone():\n"
        "    pass\n")

    def session(required):
        env = {k: v for k, v in os.environ.items() if k != "KAVO_REQUIRE_FIXTURES"}
        if required:
            env["KAVO_REQUIRE_FIXTURES"] = "1"
        env["PYTHONPATH"] = str(HERE)
        return subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", "-p", "conftest",
                               "--basetemp", str(tmp_path / "inner"), str(tmp_path / "test_inner.py")],
                              env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120,
                              preexec_fn=die_with_this_process())

    skipping = session(required=False)
    assert skipping.returncode == 0, skipping.stdout
    assert "1 passed, 2 skipped" in skipping.stdout
    # The skip summary names what was skipped and why.
    assert re.search(r"^SKIPPED \[1\] .*the peer cannot start here$", skipping.stdout, re.M), skipping.stdout
    assert re.search(r"^SKIPPED \[1\] .*a tool is missing$", skipping.stdout, re.M), skipping.stdout

    failing = session(required=True)
    assert failing.returncode == 1, failing.stdout
    # Skipped while being set up (a fixture, a mark): errors of the run.
    assert "1 passed, 2 errors" in failing.stdout
    assert "the peer cannot start here (KAVO_REQUIRE_FIXTURES=1" in failing.stdout
    assert "a tool is missing (KAVO_REQUIRE_FIXTURES=1" in failing.stdout
