"""The key/value cache service a run hosts with the option memcache: the
front end's self-test, TLS, a port in use, and scripts of the machine (curl
here) using it while a Python action runs."""

import os
import re
import socket
import subprocess
import time

import pytest

from conftest import KAVO_GET, SOURCE_DIR, free_port, have
from python_fixtures import DIST_KAVO_GET, installed, outcome_line  # noqa: F401
from service_floods import (OPENS_WHEN_TOLD, Flood, answered, need_descriptors, opens_during, read_answer,
                            with_descriptor_limit)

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


def memory_mb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no {field} for process {pid}")


def test_memory_an_attack_held_goes_back_once_it_ends(installed, start_child):  # noqa: F811 (fixture)
    """1,000 connections sending bodies that are never stored, at the pace
    the service asks for and more, until the budget for bodies is spent,
    then all closed: the service's memory peaks near that budget (256 MiB),
    not twice it, and is back within 64 MB of idle within 10 s."""
    need_descriptors(1300)
    child, port = start_child.on_free_port(
        lambda port: [DIST_KAVO_GET, f"--memcache={port}", "run", "import time; time.sleep(600)"], env=installed.env)
    child.wait_for_output(r"^Keys Count 1$")
    time.sleep(1)
    idle = memory_mb(child.pid, "VmRSS")
    attack = subprocess.run(["/usr/bin/python3", SOURCE_DIR / "bench" / "memcache" / "driver.py", "attack", str(port),
                             "1000", "8"], capture_output=True, timeout=120)
    assert attack.returncode == 0, attack.stderr.decode()
    with open(f"/proc/{child.pid}/maps") as maps:
        if "libtsan" in maps.read():
            # Its shadow memory is most of what the process holds.
            assert child.exit_code() is None, child.output()
            return
    peak = memory_mb(child.pid, "VmHWM") - idle
    assert 128 < peak < 256 * 1.048576 + 64, f"peak {peak:.0f} MB over idle"
    deadline = time.monotonic() + 10
    while memory_mb(child.pid, "VmRSS") - idle > 64 and time.monotonic() < deadline:
        time.sleep(0.25)
    kept = memory_mb(child.pid, "VmRSS") - idle
    assert kept <= 64, f"{kept:.0f} MB over idle 10 s after the attack ended (idle {idle:.0f} MB, peak +{peak:.0f})"


def test_a_flood_of_connections_leaves_the_run_its_descriptors(installed, start_child, tmp_path):  # noqa: F811
    """3,000 connections to the service of a run that has 1,024 descriptors
    at most, made again as it closes them, while the run opens files and
    sockets: every open succeeds, and the service still answers."""
    script = installed.write("opens.py", OPENS_WHEN_TOLD)
    go = tmp_path / "go"
    child, port = start_child.on_free_port(
        lambda port: with_descriptor_limit(1024, 1024, [DIST_KAVO_GET, f"--memcache={port}", script, go]),
        env=installed.env)
    child.wait_for_output(r"^Keys Count 1$")
    with Flood("127.0.0.1", port, ["127.0.0.1"], 3000):
        time.sleep(2)
        report = opens_during(child, go)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(f"GET /?key=_%23WMC_COUNT_ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      "Connection: close\r\n\r\n".encode())
            answer = b"".join(iter(lambda: s.recv(4096), b""))
    assert report["failed"] == 0 and report["opens"] > 0, report
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"\r\n\r\n1"), answer


def local_connection(port):
    return lambda timeout: socket.create_connection(("127.0.0.1", port), timeout=timeout)


def service_with_descriptors(installed, start_child, limit):  # noqa: F811 (fixture)
    """A run hosting the service with `limit` descriptors at most: (child,
    port)."""
    child, port = start_child.on_free_port(
        lambda port: with_descriptor_limit(limit, limit, [DIST_KAVO_GET, f"--memcache={port}", "run",
                                                          "import time; time.sleep(120)"]),
        env=installed.env)
    child.wait_for_output(r"^Keys Count 1$")
    return child, port


def test_a_flood_of_one_byte_connections_leaves_seats_to_honest_clients(installed, start_child):  # noqa: F811
    """More connections than the service has seats (256 with 512
    descriptors), each sending one byte of a request and no more, made again
    as the service closes them: a request on a new connection is still
    answered, the head begun longest ago being closed to make room."""
    need_descriptors(1024)
    child, port = service_with_descriptors(installed, start_child, 512)
    get = f"GET /?key=started HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    with Flood("127.0.0.1", port, ["127.0.0.1"], 300, first=b"G") as flood:
        deadline = time.monotonic() + 20
        while flood.closed < 300 and time.monotonic() < deadline:
            time.sleep(0.05)
        statuses = [(answered(local_connection(port), get) or (None,))[0] for _ in range(30)]
        closed = flood.closed
    assert closed >= 300, "the flood never passed the caps"
    assert statuses.count(200) >= 27, statuses


def test_the_seats_follow_a_small_descriptor_limit(installed, start_child):  # noqa: F811 (fixture)
    """Under a limit of 256 descriptors the service keeps half of them for
    the run and serves 128 connections at once (it used to take 16): 100
    clients keeping their connections alive are all served again."""
    child, port = service_with_descriptors(installed, start_child, 256)
    get = f"GET /?key=started HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    kept = []
    try:
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            kept.append(s)
            s.sendall(get)
            assert read_answer(s)[0] == 200
        again = 0
        for s in kept:
            try:
                s.sendall(get)
                again += read_answer(s)[0] == 200
            except OSError:
                pass
    finally:
        for s in kept:
            s.close()
    assert again == len(kept)


def test_a_body_arriving_at_once_takes_the_budget_from_slow_ones(installed, start_child):  # noqa: F811
    """300 bodies that announce 64 MiB, send 1 MiB and then wait hold more
    than the service's budget for bodies (256 MiB): 1 MiB stored at once is
    still received, the slowest bodies being cut to make room (it was
    refused 503)."""
    need_descriptors(1024)
    child, port = service_with_descriptors(installed, start_child, 4096)
    head = f"POST /?key=slow HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {64 << 20}\r\n\r\n".encode()
    piece = b"s" * (1 << 20)
    slow = []
    try:
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            slow.append(s)
            try:
                s.sendall(head + piece)
            except OSError:
                pass  # refused: the budget is spent
        # Long enough for the last of them to arrive and show its pace.
        time.sleep(2)
        value = os.urandom(1 << 20)
        post = (f"POST /?key=fast HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {len(value)}\r\n"
                "Connection: close\r\n\r\n").encode() + value
        statuses = [(answered(local_connection(port), post) or (None,))[0] for _ in range(10)]
        read = answered(local_connection(port), f"GET /?key=fast HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                                "Connection: close\r\n\r\n".encode())
    finally:
        for s in slow:
            s.close()
    assert statuses == [200] * 10, statuses
    assert read == (200, value)
