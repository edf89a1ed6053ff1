#!/usr/bin/python3
"""A hostile HTTP server for the client's time limits: it answers at a pace
of its own choosing. It binds 127.0.0.1 on a port the system picks, prints
the port on standard output and serves until killed.

Routes (query parameters in brackets, with their defaults):
  /header-drip      a status line, then header lines one byte at a time, a
                    byte every [interval=0.1] s, never ending
  /body-drip        headers for a body of a megabyte, then the body one
                    byte every [interval=0.1] s
  /steady           [size=65536] bytes at [rate=8192] bytes/s, sent in
                    tenths of a second; as application/json with [json=0]
                    set to 1 (a JSON string)
  /late             silent for [after=1.5] s, then a short answer at once
  /not-json         200 "application/json" whose body is not JSON: cut
                    short and holding a byte that is not UTF-8
  /big-header       a header line of [size=200000] bytes
  /endless          a body without Content-Length that never ends, sent as
                    fast as the client reads it
  /announced        Content-Length [size=2147483648], then a body that
                    never ends
Every other path answers 404."""

import json
import socketserver
import time
from urllib.parse import parse_qs, urlsplit

from loopback_server import serve


class Handler(socketserver.BaseRequestHandler):
    def read_head(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return None
            data += chunk
        request_line = data.split(b"\r\n", 1)[0].decode("latin-1")
        return request_line.split(" ")

    def send(self, data):
        self.request.sendall(data)

    def head(self, status, content_type, length):
        self.send(b"HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                  % (status.encode(), content_type.encode(), length))

    def handle(self):
        try:
            parts = self.read_head()
            if not parts or len(parts) < 2:
                return
            url = urlsplit(parts[1])
            query = {k: v[0] for k, v in parse_qs(url.query).items()}
            interval = float(query.get("interval", "0.1"))
            if url.path == "/header-drip":
                self.send(b"HTTP/1.1 200 OK\r\n")
                while True:
                    for byte in b"X-Drip: a\r\n":
                        self.send(bytes([byte]))
                        time.sleep(interval)
            elif url.path == "/body-drip":
                self.head("200 OK", "application/octet-stream", 1 << 20)
                while True:
                    self.send(b"x")
                    time.sleep(interval)
            elif url.path == "/steady":
                size = int(query.get("size", "65536"))
                rate = int(query.get("rate", "8192"))
                as_json = query.get("json") == "1"
                body = json.dumps("x" * (size - 2)).encode() if as_json else b"s" * size
                self.head("200 OK", "application/json" if as_json else "application/octet-stream", len(body))
                step = max(rate // 10, 1)
                for start in range(0, len(body), step):
                    self.send(body[start:start + step])
                    time.sleep(0.1)
            elif url.path == "/late":
                time.sleep(float(query.get("after", "1.5")))
                self.head("200 OK", "text/plain", 4)
                self.send(b"late")
            elif url.path == "/not-json":
                body = b'{"success": true, "msg": "caf\xe9", "result": [1, 2'
                self.head("200 OK", "application/json", len(body))
                self.send(body)
            elif url.path == "/big-header":
                size = int(query.get("size", "200000"))
                self.send(b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * size + b"\r\nContent-Length: 2\r\n\r\nok")
            elif url.path in ("/endless", "/announced"):
                if url.path == "/endless":
                    self.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")
                else:
                    self.head("200 OK", "application/octet-stream", int(query.get("size", str(1 << 31))))
                block = b"z" * (1 << 20)
                while True:
                    self.send(block)
            else:
                self.head("404 Not Found", "text/plain", 9)
                self.send(b"not found")
        except (BrokenPipeError, ConnectionResetError):
            pass


if __name__ == "__main__":
    serve(Handler)
