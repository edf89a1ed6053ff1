#!/usr/bin/python3
"""Small HTTP server for the transport tests. It binds 127.0.0.1 on a port
the system picks, prints "PORT <n>" on standard output and serves until
killed.

Routes:
  /json           200, content type exactly application/json
  /json-charset   200, application/json; charset=utf-8
  /text           200, text/plain
  /status/<code>  that status, an HTML error page
  /slow           answers after 3 seconds
  /echo           any method: a JSON description of the request
A request in absolute form ("GET http://host/path", as sent to a proxy) is
answered with {"proxied": "<url>"}."""

import json
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, content_type, body):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Test", "yes")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path.startswith("http://"):
            self.reply(200, "application/json", json.dumps({"proxied": path}))
        elif path == "/json":
            self.reply(200, "application/json", '{"name":"kavo","n":1.5,"list":[1,2]}')
        elif path == "/json-charset":
            self.reply(200, "application/json; charset=utf-8", '{"name":"kavo"}')
        elif path == "/text":
            self.reply(200, "text/plain", "plain text")
        elif path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            self.reply(code, "text/html", "<html>error %d</html>" % code)
        elif path == "/slow":
            time.sleep(3)
            self.reply(200, "text/plain", "late")
        elif path == "/echo":
            self.reply(200, "application/json", json.dumps({
                "method": self.command,
                "body": body.decode("utf-8", "replace"),
                "content_type": self.headers.get("Content-Type"),
                "expect": self.headers.get("Expect"),
                "x_custom": self.headers.get("X-Custom"),
            }))
        else:
            self.reply(404, "text/plain", "no route " + path)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
