"""Load that the benchmark's HTTP tool cannot make: connections held open
idle or half-sent, a chunked body of a given size, thousands of open
connections. Only 127.0.0.1 is ever contacted; every loop is bounded.

  driver.py delay PORT PATH IDLE HALF      -> worst delay of a request in ms
  driver.py chunked PORT PATH MIB          -> HTTP status of a chunked POST
  driver.py hold PORT COUNT SECS           -> holds COUNT connections open
                                              for SECS; prints "ready" once
                                              they are
  driver.py fill PORT COUNT                -> stores COUNT entries of 16-byte
                                              keys and empty values; prints
                                              how many were answered 200
  driver.py churn PORT SECS CLIENTS KEYS   -> stores, reads and deletes
                                              values of 100 B to 4 MiB on
                                              KEYS keys for SECS, then
                                              deletes every key; prints the
                                              requests made
  driver.py attack PORT COUNT SECS         -> COUNT connections each sending
                                              a 64 MiB body at 64 KiB/s (the
                                              pace the server asks for, and
                                              more) for SECS, then all
                                              closed; prints the bytes sent
"""

import math
import os
import random
import resource
import selectors
import socket
import sys
import threading
import time

HOST = "127.0.0.1"


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port, timeout=60):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_answer(s):
    """One whole answer (with Content-Length) off a kept-alive connection."""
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
        piece = s.recv(65536)
        if not piece:
            raise ConnectionError("closed in the body")
        body += piece
    return int(head.split(b" ")[1])


def get(port, path, timeout):
    with connect(port, timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
        return read_answer(s)


def delay(port, path, idle, half):
    held = []
    try:
        for _ in range(idle):
            s = connect(port)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            read_answer(s)
            held.append(s)
        for _ in range(half):
            s = connect(port)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nX-Half: ".encode())
            held.append(s)
        worst = 0.0
        for _ in range(5):
            start = time.monotonic()
            try:
                get(port, path, timeout=60)
                worst = max(worst, (time.monotonic() - start) * 1000)
            except OSError:
                return ">60000"
        return f"{worst:.1f}"
    finally:
        for s in held:
            s.close()


def chunked(port, path, mib):
    with connect(port, timeout=120) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: {HOST}\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
        piece = b"100000\r\n" + b"x" * (1 << 20) + b"\r\n"
        try:
            for _ in range(mib):
                s.sendall(piece)
            s.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # refused while sending: the answer tells
        try:
            return read_answer(s)
        except OSError:
            return "cut"


def hold(port, count, seconds):
    held = []
    try:
        for _ in range(count):
            held.append(connect(port))
        print("ready", flush=True)
        time.sleep(seconds)
    finally:
        for s in held:
            s.close()


def fill(port, count):
    """Pipelined POSTs, a thousand to a connection (the server's cap): the
    server answers each and closes after the last."""
    stored = 0
    for start in range(0, count, 1000):
        keys = range(start, min(start + 1000, count))
        requests = b"".join(b"POST /?key=%016d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" % k
                            for k in keys)
        with connect(port) as s:
            sender = threading.Thread(target=s.sendall, args=(requests,))
            sender.start()
            received = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                received += piece
            sender.join()
        stored += received.count(b"HTTP/1.1 200")
    return stored


def request(s, method, key, body=b""):
    s.sendall(b"%s /?key=c%d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
              % (method, key, len(body)))
    if body:
        s.sendall(body)
    return read_answer(s)


class KeptConnection:
    """A kept-alive connection, made anew before the server's cap of
    requests on one (1,000) and after a failure."""

    def __init__(self, port):
        self.port = port
        self.s = None
        self.made = 0

    def request(self, method, key, body=b""):
        if self.s is None or self.made >= 900:
            self.close()
            self.s = connect(self.port)
        self.made += 1
        try:
            return request(self.s, method, key, body)
        except OSError:
            self.close()
            raise

    def close(self):
        if self.s is not None:
            self.s.close()
        self.s = None
        self.made = 0


def churn(port, seconds, clients, keys):
    """Half stores (sizes spread evenly on a log scale), a third reads, the
    rest deletes, on random keys; then every key is deleted."""
    blob = memoryview(os.urandom(4 << 20))
    stop = time.monotonic() + seconds
    made = [0] * clients

    def client(i):
        rng = random.Random(i)
        connection = KeptConnection(port)
        while time.monotonic() < stop:
            key = rng.randrange(keys)
            r = rng.random()
            try:
                if r < 0.5:
                    size = int(math.exp(rng.uniform(math.log(100), math.log(4 << 20))))
                    connection.request(b"POST", key, blob[:size])
                elif r < 0.83:
                    connection.request(b"GET", key)
                else:
                    connection.request(b"DELETE", key)
                made[i] += 1
            except OSError:
                pass
        connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    connection = KeptConnection(port)
    for key in range(keys):
        connection.request(b"DELETE", key)
    connection.close()
    return sum(made)


def attack(port, count, seconds, rate=64 << 10):
    """Bodies that will never be stored (each announces 64 MiB, the most a
    value may have) sent at `rate` a connection from one thread; a
    connection the server refuses or closes is not made again."""
    head = f"POST /?key=attack HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: {64 << 20}\r\n\r\n".encode()
    piece = b"a" * (rate // 10)
    selector = selectors.DefaultSelector()
    sent = 0
    try:
        for _ in range(count):
            s = connect(port)
            s.sendall(head)
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
        stop = time.monotonic() + seconds
        while time.monotonic() < stop and selector.get_map():
            tick = time.monotonic() + 0.1
            for key in list(selector.get_map().values()):
                try:
                    sent += key.fileobj.send(piece)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
            # An answer (503 once the budget is spent, or the end) ends the
            # connection's part.
            for key, _ in selector.select(timeout=max(0.0, tick - time.monotonic())):
                selector.unregister(key.fileobj)
                key.fileobj.close()
            time.sleep(max(0.0, tick - time.monotonic()))
    finally:
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()
    return sent


def main():
    raise_descriptor_limit()
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "delay":
        print(delay(port, sys.argv[3], int(sys.argv[4]), int(sys.argv[5])))
    elif what == "chunked":
        print(chunked(port, sys.argv[3], int(sys.argv[4])))
    elif what == "hold":
        hold(port, int(sys.argv[3]), float(sys.argv[4]))
    elif what == "fill":
        print(fill(port, int(sys.argv[3])))
    elif what == "churn":
        print(churn(port, float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
    elif what == "attack":
        print(attack(port, int(sys.argv[3]), float(sys.argv[4])))
    else:
        sys.exit(f"unknown: {what}")


if __name__ == "__main__":
    main()
