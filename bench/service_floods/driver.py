"""Clients for bench/service_floods/run.sh: floods of cheap connections, and
the honest clients whose fate under them is measured. Only loopback
addresses are contacted; every loop is bounded in count and time.

  driver.py flood PORT SOURCES COUNT BYTE SECS TARGET
      keeps COUNT connections to TARGET:PORT from the loopback addresses
      SOURCES ("127.0.1.1-32": those 32 in
      turn), each sending the one byte BYTE (hex) once connected; one the
      server closes is made again at once. Prints "ready" once COUNT are
      up, then "made N" at the end (after SECS, or when stdin closes).
  driver.py peer-gets ADDRESS PORT SOURCE N THREADS BEARER DIGEST SIZE
      N TLS GETs of /peercache/DIGEST with the bearer, each on a new
      connection from SOURCE, THREADS at a time; prints
      "served refused p50_ms p99_ms" (served: the whole SIZE bytes).
  driver.py unread ADDRESS PORT SOURCES COUNT BEARER DIGEST SECS
      COUNT such GETs that read nothing of their answers; "ready" once the
      server stopped sending to them (their sockets full), then holds them
      for SECS.
  driver.py handshakes ADDRESS PORT SOURCE N
      N TLS handshakes; prints "done failed p50_ms p99_ms".
  driver.py slow-get ADDRESS PORT TLS TARGET HEADER RATE
      one GET read at RATE bytes a second; prints "whole SECONDS" or
      "cut BYTES SECONDS".
  driver.py kv-gets PORT N THREADS KEY
      N GETs of the key/value service's KEY, each on a new connection;
      prints "served refused p50_ms p99_ms".
  driver.py kv-posts PORT N SIZE
      N POSTs of SIZE bytes, one after the other, each on a new connection;
      prints "served refused p50_ms p99_ms" and the statuses seen.
"""

import fcntl
import os
import resource
import selectors
import signal
import socket
import ssl
import struct
import sys
import termios
import threading
import time


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def addresses(text):
    """"127.0.1.1-32" -> ["127.0.1.1", ..., "127.0.1.32"]; "a,b" -> [a, b]."""
    out = []
    for part in text.split(","):
        prefix, _, last = part.rpartition(".")
        first, _, end = last.partition("-")
        out += [f"{prefix}.{i}" for i in range(int(first), int(end or first) + 1)]
    return out


def percentile(values, p):
    if not values:
        return "-"
    values = sorted(values)
    return f"{values[min(len(values) - 1, int(len(values) * p))]:.1f}"


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the peer cache's own certificate
    return context


def read_answer(s, limit=None):
    """Status and body of one answer with Content-Length."""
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
    received = len(body)
    while received < length:
        piece = s.recv(1 << 20)
        if not piece:
            raise ConnectionError("closed in the body")
        received += len(piece)
    return int(head.split(b" ")[1]), received


def flood(port, sources, count, byte, seconds, target="127.0.0.2"):
    selector = selectors.DefaultSelector()
    made = 0
    announced = False
    stop = time.monotonic() + seconds
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    try:
        while time.monotonic() < stop and not stopping.is_set():
            while len(selector.get_map()) < count:
                s = socket.socket()
                s.setblocking(False)
                s.bind((sources[made % len(sources)], 0))
                s.connect_ex((target, port))
                selector.register(s, selectors.EVENT_WRITE)
                made += 1
            if not announced:
                print("ready", flush=True)
                announced = True
            for key, events in selector.select(timeout=0.05):
                s = key.fileobj
                if events & selectors.EVENT_WRITE:
                    try:
                        s.send(byte)
                        selector.modify(s, selectors.EVENT_READ)
                        continue
                    except OSError:
                        pass
                else:
                    try:
                        if s.recv(4096):
                            continue
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        pass
                selector.unregister(s)
                s.close()
    finally:
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()
    print(f"made {made}", flush=True)


def peer_get(address, port, source, bearer, digest, size, timeout=10):
    request = (f"GET /peercache/{digest} HTTP/1.1\r\nHost: {address}:{port}\r\n{bearer}\r\n"
               "Connection: close\r\n\r\n").encode()
    with socket.create_connection((address, port), timeout=timeout, source_address=(source, 0)) as raw:
        with tls_context().wrap_socket(raw) as s:
            s.sendall(request)
            status, received = read_answer(s)
            return status == 200 and received == size


def timed_requests(n, threads, request):
    """Makes `n` calls of request() (True: served) on `threads` threads and
    prints how many were served and refused, and the p50 and p99 of the
    served ones' times in milliseconds."""
    times, refused = [], [0]
    lock = threading.Lock()
    left = [n]

    def work():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            start = time.monotonic()
            try:
                ok = request()
            except OSError:
                ok = False
            with lock:
                if ok:
                    times.append((time.monotonic() - start) * 1000)
                else:
                    refused[0] += 1

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(len(times), refused[0], percentile(times, 0.5), percentile(times, 0.99))


def peer_gets(address, port, source, n, threads, bearer, digest, size):
    timed_requests(n, threads, lambda: peer_get(address, port, source, bearer, digest, size))


def unread(address, port, sources, count, bearer, digest, seconds):
    held = []
    try:
        for i in range(count):
            raw = socket.create_connection((address, port), timeout=30, source_address=(sources[i % len(sources)], 0))
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s = tls_context().wrap_socket(raw)
            s.sendall((f"GET /peercache/{digest} HTTP/1.1\r\nHost: {address}:{port}\r\n{bearer}\r\n\r\n").encode())
            held.append(s)
        # Stalled once what waits in their sockets stops growing.
        last, steady = -1, 0
        deadline = time.monotonic() + 60
        while steady < 5 and time.monotonic() < deadline:
            time.sleep(0.2)
            waiting = 0
            for s in held:
                try:
                    waiting += queued(s)
                except OSError:
                    pass
            steady = steady + 1 if waiting == last else 0
            last = waiting
        print("ready", flush=True)
        time.sleep(seconds)
    finally:
        for s in held:
            s.close()


def queued(s):
    """Bytes waiting unread in the socket's receive queue."""
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def handshakes(address, port, source, n):
    times, failed = [], 0
    for _ in range(n):
        start = time.monotonic()
        try:
            with socket.create_connection((address, port), timeout=10, source_address=(source, 0)) as raw:
                with tls_context().wrap_socket(raw):
                    times.append((time.monotonic() - start) * 1000)
        except OSError:
            failed += 1
    print(len(times), failed, percentile(times, 0.5), percentile(times, 0.99))


def slow_get(address, port, use_tls, target, header, rate):
    start = time.monotonic()
    raw = socket.create_connection((address, port), timeout=30)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s = tls_context().wrap_socket(raw) if use_tls else raw
    extra = f"{header}\r\n" if header else ""
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: {address}:{port}\r\n{extra}Connection: close\r\n\r\n".encode())
    received, length, head = 0, None, b""
    piece = max(1024, rate // 20)
    try:
        while length is None or received < length:
            data = s.recv(piece)
            if not data:
                break
            if length is None:
                head += data
                if b"\r\n\r\n" not in head:
                    continue
                head, _, data = head.partition(b"\r\n\r\n")
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
            received += len(data)
            # Reads at `rate` since the start.
            time.sleep(max(0.0, start + received / rate - time.monotonic()))
    except OSError:
        pass
    finally:
        s.close()
    seconds = time.monotonic() - start
    if length is not None and received >= length:
        print(f"whole {seconds:.1f}")
    else:
        print(f"cut {received} {seconds:.1f}")


def kv_get(port, key, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET /?key={key} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        return read_answer(s)[0] == 200


def kv_gets(port, n, threads, key):
    timed_requests(n, threads, lambda: kv_get(port, key))


def kv_posts(port, n, size):
    body = os.urandom(size)
    times, statuses = [], {}
    for i in range(n):
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(f"POST /?key=honest{i} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {size}\r\n"
                          "Connection: close\r\n\r\n".encode())
                try:
                    s.sendall(body)
                except OSError:
                    pass  # refused while sending: the answer tells
                status = read_answer(s)[0]
        except OSError:
            status = "cut"
        statuses[status] = statuses.get(status, 0) + 1
        if status == 200:
            times.append((time.monotonic() - start) * 1000)
    print(len(times), n - len(times), percentile(times, 0.5), percentile(times, 0.99),
          " ".join(f"{k}:{v}" for k, v in sorted(statuses.items(), key=str)))


def main():
    raise_descriptor_limit()
    what, args = sys.argv[1], sys.argv[2:]
    if what == "flood":
        flood(int(args[0]), addresses(args[1]), int(args[2]), bytes.fromhex(args[3]), float(args[4]),
              *(args[5:6] or []))
    elif what == "peer-gets":
        peer_gets(args[0], int(args[1]), args[2], int(args[3]), int(args[4]), args[5], args[6], int(args[7]))
    elif what == "unread":
        unread(args[0], int(args[1]), addresses(args[2]), int(args[3]), args[4], args[5], float(args[6]))
    elif what == "handshakes":
        handshakes(args[0], int(args[1]), args[2], int(args[3]))
    elif what == "slow-get":
        slow_get(args[0], int(args[1]), args[2] == "tls", args[3], args[4], int(args[5]))
    elif what == "kv-gets":
        kv_gets(int(args[0]), int(args[1]), int(args[2]), args[3])
    elif what == "kv-posts":
        kv_posts(int(args[0]), int(args[1]), int(args[2]))
    else:
        sys.exit(f"unknown: {what}")


if __name__ == "__main__":
    main()
