"""Raw requests to the tool's two HTTP services, from outside the real
binary: the key/value cache service of a run with --memcache and the peer
download cache server of a run with --peercache (on 127.0.0.2). Each
request of the table gets its status, its connection is closed, and the
server's peak memory grows by less than 16 MB however much the request
carries: every part of a request is bounded where it is read, and a
request that could be read two ways is refused."""

import select
import socket
import ssl
import time

import pytest

from conftest import accepts_connections
from python_fixtures import DIST_KAVO_GET, installed  # noqa: F401 (fixture)

DIGEST = "0" * 32
MIB = 1 << 20


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


def exchange(address, port, pieces, pause=0.0, tls=False, timeout=20):
    """Sends `pieces` on a new connection (pausing between them) while
    reading what comes back, until the server closes; gives (what came
    back, whether the server closed within `timeout`). One thread, the
    socket non-blocking: a TLS connection may not be read and written from
    two threads at once."""
    connection = socket.create_connection((address, port), timeout=timeout)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # the peer cache's certificate is one it made itself
        connection = context.wrap_socket(connection)
    connection.setblocking(False)
    queue = list(pieces)
    current = b""
    send_after = 0.0
    received = b""
    closed = False
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not current and queue and time.monotonic() >= send_after:
                current = queue.pop(0)
                send_after = time.monotonic() + pause
            readable, writable, _ = select.select([connection], [connection] if current else [], [], 0.05)
            if readable or (tls and connection.pending()):
                try:
                    data = connection.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    data = None
                except (OSError, ssl.SSLError):
                    closed = True
                    break
                if data == b"":
                    closed = True
                    break
                received += data or b""
            if writable and current:
                try:
                    current = current[connection.send(current[:16384]):]
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
                except (OSError, ssl.SSLError):
                    current, queue = b"", []  # the server stopped reading: its answer tells why
    finally:
        connection.close()
    return received, closed


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 and line[0].startswith(b"HTTP/1.") else None


def cases(target, host, scheme):
    """(what, pieces, pause between them, status by service)"""
    chunked_head = f"POST {target} HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
    pad_line = b"X-Pad: " + b"a" * 1000 + b"\r\n"
    fields = b"X-Field: 012345\r\n" * 10000  # 170,000 bytes

    def many_fields(extra):
        # Each byte more in the request line moves where the server's reads
        # end among the fields, which once decided whether a head over the
        # bound was read whole.
        separator = "&" if "?" in target else "?"
        line = f"GET {target}{separator}p={'x' * extra} HTTP/1.1\r\nHost: {host}\r\n"
        return line.encode() + fields + b"\r\n"

    post = f"POST {target} HTTP/1.1\r\nHost: {host}\r\n"
    body = b"5\r\nhello\r\n0\r\n\r\n"
    return [
        ("a trailer of 32 MiB", [chunked_head + b"5\r\nhello\r\n0\r\n"] + [pad_line * 1000] * 32 + [b"\r\n"], 0,
         {"memcache": 431, "peercache": 431}),
        ("an extension of 32 MiB", [chunked_head + b"5;x="] + [b"a" * MIB] * 32 + [b"\r\nhello\r\n0\r\n\r\n"], 0,
         {"memcache": 400, "peercache": 400}),
        *[(f"a head over 64 KiB sent at once, its request line {extra} bytes longer", [many_fields(extra)], 0,
           {"memcache": 431, "peercache": 431}) for extra in range(len(b"X-Field: 012345\r\n"))],
        ("a head over 64 KiB sent in small pieces", [many_fields(0)[i:i + 1000] for i in range(0, len(many_fields(0)), 1000)],
         0.003, {"memcache": 431, "peercache": 431}),
        ("Transfer-Encoding: chunked, identity",
         [(post + "Transfer-Encoding: chunked, identity\r\n\r\n").encode() + body], 0,
         {"memcache": 400, "peercache": 400}),
        ("Transfer-Encoding: identity, a request as its body",
         [(post + "Transfer-Encoding: identity\r\n\r\n").encode() +
          f"DELETE /?key=victim HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()], 0,
         {"memcache": 400, "peercache": 400}),
        ("Transfer-Encoding: xchunked", [(post + "Transfer-Encoding: xchunked\r\n\r\n").encode() + body], 0,
         {"memcache": 400, "peercache": 400}),
        ("two Host lines", [f"GET {target} HTTP/1.1\r\nHost: {host}\r\nHost: evil.example\r\n\r\n".encode()], 0,
         {"memcache": 400, "peercache": 400}),
        ("absolute-form, a foreign host",
         [f"GET http://evil.example{target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()], 0,
         {"memcache": 421, "peercache": 421}),
        ("absolute-form, this service",
         [f"GET {scheme}://{host}{target} HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n".encode()], 0,
         {"memcache": 404, "peercache": 403}),
        ("HTTP/1.0 without Host", [f"GET {target} HTTP/1.0\r\n\r\n".encode()], 0,
         {"memcache": 404, "peercache": 403}),
    ]


@pytest.fixture
def memcache(installed, start_child):  # noqa: F811 (fixture)
    child, port = start_child.on_free_port(
        lambda port: [DIST_KAVO_GET, f"--memcache={port}", "run", "import time; time.sleep(600)"], env=installed.env)
    child.wait_for_output(r"^Keys Count 1$")
    return child, "127.0.0.1", port, "/?key=t", False


@pytest.fixture
def peercache(installed, start_child):  # noqa: F811 (fixture)
    with socket.socket() as probe:
        probe.bind(("127.0.0.2", 0))
        port = probe.getsockname()[1]
    installed.write("kavo-get.ini", "\n".join([
        "[global]",
        "peercache_enable=1",
        "peercache_interface_name=127.0.0.2",
        f"peercache_port={port}",
        f"packages_cache_dir={installed.home / 'cache'}",
    ]) + "\n")
    child = start_child([str(DIST_KAVO_GET), "--peercache", "run", "import time; time.sleep(600)"], env=installed.env,
                        cwd=str(installed.home))
    deadline = time.monotonic() + 20
    while not accepts_connections(port, "127.0.0.2"):
        assert child.exit_code() is None and time.monotonic() < deadline, child.output()
        time.sleep(0.05)
    # Its peers speak TLS to it (a certificate it makes at start).
    return child, "127.0.0.2", port, "/peercache/" + DIGEST, True


@pytest.mark.parametrize("service", ["memcache", "peercache"])
def test_raw_requests_are_bounded_and_read_one_way(service, request):
    child, address, port, target, tls = request.getfixturevalue(service)
    host = f"{address}:{port}"
    if service == "memcache":
        victim = f"POST /?key=victim HTTP/1.1\r\nHost: {host}\r\nContent-Length: 1\r\nConnection: close\r\n\r\nv"
        assert status_of(exchange(address, port, [victim.encode()])[0]) == 200
    failures = []
    for what, pieces, pause, statuses in cases(target, host, "https" if tls else "http"):
        before = peak_rss_kb(child.pid)
        answer, closed = exchange(address, port, pieces, pause, tls)
        grown_mb = (peak_rss_kb(child.pid) - before) / 1024
        status = status_of(answer)
        if status != statuses[service] or not closed or grown_mb >= 16:
            failures.append(f"{what}: status {status} (expected {statuses[service]}), "
                            f"{'closed' if closed else 'left open'}, peak memory +{grown_mb:.1f} MB; "
                            f"answer {answer[:120]!r}")
    assert not failures, "\n".join(failures)
    if service == "memcache":
        still = f"GET /?key=victim HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
        assert status_of(exchange(address, port, [still.encode()])[0]) == 200, "the smuggled DELETE ran"
