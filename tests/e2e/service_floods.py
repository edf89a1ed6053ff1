"""Floods of connections to the tool's services, and what a run they are
aimed at can still do meanwhile: open files and sockets of its own."""

import json
import resource
import selectors
import socket
import ssl
import threading
import time

import pytest

# Runs `argv` with the descriptor limits given first (soft, hard).
_LIMITED = ("import os, resource, sys; "
            "resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[1]), int(sys.argv[2]))); "
            "os.execv(sys.argv[3], sys.argv[3:])")

# A Python action that waits for the file named by its argument, then for
# 4 s opens files and sockets 50 of each at a time, prints what failed as
# JSON and stays a while (its services with it).
OPENS_WHEN_TOLD = """
import json, os, socket, sys, time
while not os.path.exists(sys.argv[1]):
    time.sleep(0.02)
opens, failures = 0, []
stop = time.monotonic() + 4
while time.monotonic() < stop:
    held = []
    try:
        for _ in range(50):
            held.append(open(__file__, "rb"))
            held.append(socket.socket())
            opens += 2
    except OSError as e:
        failures.append(f"{type(e).__name__}: {e}")
    finally:
        for h in held:
            h.close()
    time.sleep(0.01)
print(json.dumps({"opens": opens, "failures": failures[:5], "failed": len(failures)}), flush=True)
time.sleep(60)
"""


def with_descriptor_limit(soft, hard, argv):
    return ["/usr/bin/python3", "-c", _LIMITED, str(soft), str(hard), *[str(a) for a in argv]]


def need_descriptors(count):
    """Raises this process's soft limit to what a flood of `count`
    connections needs, or skips the test when the hard limit is lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count:
        pytest.skip(f"a flood of {count} connections needs more descriptors than the hard limit of {hard}")
    if soft != resource.RLIM_INFINITY and soft < count:
        resource.setrlimit(resource.RLIMIT_NOFILE, (count if hard == resource.RLIM_INFINITY else hard, hard))


class Flood:
    """Keeps `count` plain TCP connections open to address:port, from the
    loopback addresses `sources` in turn, each sending `first` once
    connected (by default nothing) and no more; one the server closes is
    made again at once, as an attacker would. Runs on a thread of its own
    until stop(). `made` counts the connections made, `closed` those the
    server closed."""

    def __init__(self, address, port, sources, count, first=b""):
        self.address, self.port, self.sources, self.count, self.first = address, port, sources, count, first
        self.made = 0
        self.closed = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        need_descriptors(self.count + 256)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(timeout=30)

    def _run(self):
        selector = selectors.DefaultSelector()
        try:
            while not self._stop.is_set():
                while len(selector.get_map()) < self.count:
                    s = socket.socket()
                    s.setblocking(False)
                    s.bind((self.sources[self.made % len(self.sources)], 0))
                    s.connect_ex((self.address, self.port))
                    selector.register(s, selectors.EVENT_WRITE if self.first else selectors.EVENT_READ)
                    self.made += 1
                for key, events in selector.select(timeout=0.05):
                    if events & selectors.EVENT_WRITE:
                        try:
                            key.fileobj.send(self.first)
                            selector.modify(key.fileobj, selectors.EVENT_READ)
                            continue
                        except OSError:
                            data = b""
                    else:
                        try:
                            data = key.fileobj.recv(4096)
                        except (BlockingIOError, InterruptedError):
                            continue
                        except OSError:
                            data = b""
                    if not data:
                        selector.unregister(key.fileobj)
                        key.fileobj.close()
                        self.closed += 1
        finally:
            for key in list(selector.get_map().values()):
                key.fileobj.close()
            selector.close()


def opens_during(child, go_file, timeout=60):
    """Tells the run of OPENS_WHEN_TOLD to start and gives its report."""
    go_file.write_text("")
    return json.loads(child.wait_for_output(r"^(\{.*\})$", timeout=timeout))


def wait_until(condition, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def tls_client_context():
    """TLS without a check of the server's certificate: the peer cache's is
    one it made itself."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def read_answer(s):
    """(status, body) of one answer with Content-Length off `s`."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(65536)
        if not piece:
            raise ConnectionError("closed before the answer")
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        piece = s.recv(1 << 20)
        if not piece:
            raise ConnectionError("closed in the body")
        body += piece
    return int(head.split(b" ")[1]), body


def answered(open_connection, request, timeout=10):
    """(status, body) of `request` on a new connection made by
    open_connection(timeout); None when the connection is refused, closed or
    silent for `timeout` seconds."""
    try:
        with open_connection(timeout) as s:
            s.sendall(request)
            return read_answer(s)
    except OSError:  # ConnectionError and ssl.SSLError are among them
        return None
