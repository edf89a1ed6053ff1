#!/usr/bin/python3
"""Fake OpenID Connect provider for the client's tests. It binds 127.0.0.1
on a port the system picks (HTTPS with --cert/--key), prints the port on
standard output and serves until killed. The issuer is the server's root.

Routes:
  /.well-known/openid-configuration  issuer and the five endpoints (404 in
                                     mode "discovery_404")
  /authorize      checks response_type=code, client_id, redirect_uri and a
                  scope holding "openid"; 302 to redirect_uri with a new
                  code and the state received (another state in mode
                  "wrong_state"); 400 with a JSON error otherwise
  /token          POST application/x-www-form-urlencoded: grant_type, code,
                  client_id, client_secret, redirect_uri in this order;
                  {"access_token", "id_token", "token_type"} or, in mode
                  "token_error" or on a check failing, 400 with an error
                  object without "access_token"
  /userinfo, /introspect   Bearer authorization with a token handed out
  /end_session    200
Test control:
  POST /__test__/mode      JSON object of modes to turn on (replaces them)
  GET  /__test__/requests  every request so far: method, path, query,
                           headers, body
  GET  /__test__/codes     every authorization code handed out
  POST /__test__/reset     forgets requests and modes"""

import argparse
import base64
import json
import threading
import time
from http.server import BaseHTTPRequestHandler

from loopback_server import serve
from urllib.parse import parse_qsl, urlencode, urlsplit

OPTIONS = None
LOCK = threading.Lock()
REQUESTS = []
MODES = {}
CODES = {}  # code -> redirect_uri
ISSUED = []  # every code handed out, in order
TOKENS = set()
COUNTER = [0]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def id_token(subject):
    header = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    # Expired on purpose: the client reads the payload without checking times.
    payload = b64url(json.dumps({"sub": subject, "preferred_username": "alice", "exp": int(time.time()) - 3600,
                                 "iat": int(time.time()) - 7200}).encode())
    return header + "." + payload + ".c2lnbmF0dXJl"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json", headers=()):
        data = (json.dumps(body) if not isinstance(body, (str, bytes)) else body)
        data = data.encode() if isinstance(data, str) else data
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def root(self):
        scheme = "https" if OPTIONS.cert else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])

    def bearer(self):
        value = self.headers.get("Authorization") or ""
        return value[len("Bearer "):] if value.startswith("Bearer ") else ""

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        parts = urlsplit(self.path)
        path = parts.path
        if path.startswith("/__test__/"):
            return self.control(path, body)
        with LOCK:
            REQUESTS.append({"method": self.command, "path": path, "query": parts.query,
                             "headers": [[k, v] for k, v in self.headers.items()], "body": body})
            modes = dict(MODES)
        query = dict(parse_qsl(parts.query, keep_blank_values=True))
        if path == "/.well-known/openid-configuration":
            if modes.get("discovery_404"):
                return self.reply(404, "<html>not found</html>", "text/html")
            root = self.root()
            return self.reply(200, {
                "issuer": root,
                "authorization_endpoint": root + "/authorize",
                "token_endpoint": root + "/token",
                "userinfo_endpoint": root + "/userinfo",
                "introspection_endpoint": root + "/introspect",
                "end_session_endpoint": root + "/end_session",
            })
        if path == "/authorize":
            problems = []
            if query.get("response_type") != "code":
                problems.append("response_type")
            if query.get("client_id") != OPTIONS.client_id:
                problems.append("client_id")
            if not query.get("redirect_uri", "").startswith("http://127.0.0.1:"):
                problems.append("redirect_uri")
            if "openid" not in query.get("scope", "").split():
                problems.append("scope")
            if problems:
                return self.reply(400, {"error": "invalid_request", "fields": problems})
            with LOCK:
                COUNTER[0] += 1
                code = "code-%d" % COUNTER[0]
                CODES[code] = query["redirect_uri"]
                ISSUED.append(code)
            state = "not-" + query.get("state", "") if modes.get("wrong_state") else query.get("state", "")
            location = query["redirect_uri"] + "?" + urlencode({"code": code, "state": state})
            return self.reply(302, "", "text/plain", [("Location", location)])
        if path == "/token":
            fields = parse_qsl(body, keep_blank_values=True)
            names = [name for name, _ in fields]
            values = dict(fields)
            with LOCK:
                expected_redirect = CODES.pop(values.get("code", ""), None)
            good = (self.command == "POST"
                    and self.headers.get("Content-Type") == "application/x-www-form-urlencoded"
                    and names == ["grant_type", "code", "client_id", "client_secret", "redirect_uri"]
                    and values["grant_type"] == "authorization_code"
                    and values["client_id"] == OPTIONS.client_id
                    and values["client_secret"] == OPTIONS.client_secret
                    and expected_redirect is not None and values["redirect_uri"] == expected_redirect)
            if modes.get("token_error") or not good:
                return self.reply(400, {"error": "invalid_grant", "error_description": "refused"})
            token = "at-" + values["code"]
            with LOCK:
                TOKENS.add(token)
            return self.reply(200, {"access_token": token, "id_token": id_token("user-1"), "token_type": "Bearer"})
        if path in ("/userinfo", "/introspect"):
            token = self.bearer()
            with LOCK:
                known = token in TOKENS
            if not known:
                return self.reply(401, {"error": "invalid_token"})
            if path == "/userinfo":
                return self.reply(200, {"sub": "user-1", "preferred_username": "alice"})
            return self.reply(200, {"active": True, "sub": "user-1", "client_id": OPTIONS.client_id})
        if path == "/end_session":
            return self.reply(200, "<html>signed out</html>", "text/html")
        return self.reply(404, {"error": "not found"})

    def control(self, path, body):
        with LOCK:
            if path == "/__test__/mode":
                MODES.clear()
                MODES.update(json.loads(body or "{}"))
                return self.reply(200, {"ok": True})
            if path == "/__test__/requests":
                return self.reply(200, REQUESTS)
            if path == "/__test__/codes":
                return self.reply(200, ISSUED)
            if path == "/__test__/reset":
                REQUESTS.clear()
                MODES.clear()
                ISSUED.clear()
                return self.reply(200, {"ok": True})
        return self.reply(404, {"error": "unknown control"})

    do_GET = do_POST = handle_any


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-id", default="kavo-client")
    parser.add_argument("--client-secret", default="kavo-secret")
    OPTIONS = parser.parse_args()
    serve(Handler, OPTIONS.cert, OPTIONS.key)


if __name__ == "__main__":
    main()
