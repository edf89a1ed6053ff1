#!/usr/bin/python3
"""A small HTTP CONNECT proxy for tests.

Listens on 127.0.0.1 (port from the first argument, 0 for any free port),
prints the port it listens on as the first line of standard output, then one
line "CONNECT host:port" per tunnel it opens. Only loopback targets are
tunnelled; anything else gets 403, other methods 405. Runs until the test
that started it stops it.

With "drip" as the second argument it opens no tunnel: it answers every
request with a head that never ends, one byte every tenth of a second, as
a proxy that holds its clients would.
"""

import select
import socket
import sys
import threading
import time

LOOPBACK = {"127.0.0.1", "localhost", "::1"}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, errored = select.select(sockets, [], sockets, 30)
        if errored or not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def drip(conn):
    conn.sendall(b"HTTP/1.1 200 Connection established\r\nX-Drip: ")
    while True:
        conn.sendall(b"a")
        time.sleep(0.1)


def handle(conn, mode):
    upstream = None
    try:
        head = read_head(conn)
        if head is None:
            return
        if mode == "drip":
            drip(conn)
            return
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = parts[1].rpartition(":")
        host = host.strip("[]")
        if host not in LOOPBACK or not port.isdigit():
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        print("CONNECT %s:%s" % (host, port), flush=True)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(conn, upstream)
    except OSError:
        pass
    finally:
        conn.close()
        if upstream is not None:
            upstream.close()


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    mode = sys.argv[2] if len(sys.argv) > 2 else "tunnel"
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
