"""The key/value cache service a run hosts with the option memcache: the
front end's self-test, TLS, a port in use, and scripts of the machine (curl
here) using it while a Python action runs."""

import re
import socket
import subprocess

import pytest

from conftest import KAVO_GET, free_port, have
from python_fixtures import DIST_KAVO_GET, installed, outcome_line  # noqa: F401

ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")


@pytest.mark.parametrize("tls", [False, True])
def test_the_service_starts_and_passes_its_self_test(kavo, tls):
    port = free_port()
    options = [f"--memcache={port}"] + (["--memcache_tls=1"] if tls else [])
    result = kavo.run(*options, "dnsdebug")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert lines[0] == f"KavoMemcache server started on port {port}"
    assert ISO_TIME.match(lines[1]), lines[1]
    assert lines[2] == ""  # no error
    assert lines[3] == "Keys Count 1"
    assert outcome_line(result.stderr) is None


def test_memcache_0_starts_nothing(kavo):
    result = kavo.run("--memcache=0", "dnsdebug")
    assert result.returncode == 0, result.stderr
    assert b"KavoMemcache" not in result.stdout


def test_a_port_in_use_ends_the_run_with_the_message(kavo):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        result = kavo.run(f"--memcache={port}", "dnsdebug")
    stderr = result.stderr.decode()
    assert f"Cannot listen on 127.0.0.1:{port}: Address already in use\n" in stderr
    assert outcome_line(result.stderr) == "1025 : ecUnexpectedError"
    assert result.returncode == 1025 & 255
    assert b"KavoMemcache server started" not in result.stdout


@pytest.mark.skipif(not have("curl"), reason="curl is missing")
def test_curl_uses_the_service_while_a_python_action_runs(installed, start_child, tmp_path):
    child, port = start_child.on_free_port(
        lambda port: [DIST_KAVO_GET, f"--memcache={port}", "run", "import time; time.sleep(5)"],
        env=installed.env,
    )
    child.wait_for_output(r"^Keys Count 1$")
    url = f"http://127.0.0.1:{port}/?key=from%20curl"
    value = bytes(range(256))
    (tmp_path / "value").write_bytes(value)
    stored = subprocess.run(["curl", "-sS", "--data-binary", f"@{tmp_path / 'value'}", url], capture_output=True,
                            timeout=30)
    assert stored.stdout == b"OK from curl", stored.stderr
    read = subprocess.run(["curl", "-sS", url], capture_output=True, timeout=30)
    assert read.stdout == value, read.stderr
    count = subprocess.run(["curl", "-sS", f"http://127.0.0.1:{port}/?key=_%23WMC_COUNT_"], capture_output=True,
                           timeout=30)
    assert count.stdout == b"2"
    child.stop()


@pytest.mark.skipif(not have("curl"), reason="curl is missing")
def test_the_store_maximum_is_an_option(installed, start_child, tmp_path):
    child, port = start_child.on_free_port(
        lambda port: [DIST_KAVO_GET, f"--memcache={port}", "--memcache_max_mb=1", "run", "import time; time.sleep(5)"],
        env=installed.env,
    )
    child.wait_for_output(r"^Keys Count 1$")
    (tmp_path / "value").write_bytes(b"v" * (1 << 20))
    stored = subprocess.run(["curl", "-sS", "-w", " %{http_code}", "--data-binary", f"@{tmp_path / 'value'}",
                             f"http://127.0.0.1:{port}/?key=big"], capture_output=True, timeout=30)
    assert stored.stdout == b"Cannot store big: the store would pass its limit of 1048576 bytes 507", stored.stderr
    child.stop()


def test_the_executable_holds_no_server_code():
    # The server engine stays in its module, opened when a server starts:
    # linked, it made every start of the tool slower. Its library's names
    # would be in the executable's symbols and debugging information.
    assert b"boost" not in KAVO_GET.read_bytes()
