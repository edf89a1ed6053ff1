#!/usr/bin/python3
"""A fake local agent service for the tests. It binds 127.0.0.1 on a port
the system picks, prints the port on the first line of standard output and
serves until killed; with --cert and --key it speaks HTTPS.

Endpoints:
  POST /localtoken   token exchange of the current user (Basic, empty
                     password); body {"secret": ...}
  POST /login        token exchange of a user of --user (Basic user and
                     password; 401 for a wrong one); adds "groups"
  GET  /events.json, /tasks.json
                     long polls: "?max_events_count=1" or
                     "?last_read_event_id=N&timeout=MS"; the next scripted
                     answer, else 408 after the time-out (1 s for the first
                     form)
  anything else      echoes method, path, query, headers and body as JSON

Token exchange answers are encrypted with the request's secret: AES-256-CBC
(16-byte IV first, PKCS#7) with the key PBKDF2-HMAC-SHA-256(secret, "quib",
10000 rounds, 32 bytes). By default "localtoken" answers {"token": Base64}
of "local-<user>" and "login" {"token", "groups"} of "user-<user>".

Control endpoints:
  POST /__test__/script {"path": "localtoken", "responses": [...]}
      answers used once each, in order, before the default (any path but
      the long polls); an answer is
      {"status": n, "body": text} as given, or {"mode": m} with m one of
      "token", "filepath" (the token in a file of --token-dir), "both",
      "notjson", and optionally "token_filepath" (a path sent as it is),
      "plain" (the token text to encrypt), "garbage" (send the Base64 of
      these bytes instead of a token).
  POST /__test__/events {"path": "events.json", "answers": [...]}
      poll answers: {"json": value} or {"status": n}; they wake a pending
      poll.
  GET  /__test__/requests   the requests received, oldest first
  POST /__test__/reset      forgets requests, scripts and answers
"""

import argparse
import base64
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

OPTIONS = None
LOCK = threading.Condition()
STATE = {"requests": [], "scripts": {}, "answers": {}, "generation": 0}
POLL_PATHS = ("events.json", "tasks.json")


def encrypt_token(secret, plain):
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=b"quib", iterations=10000).derive(secret.encode())
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain.encode()) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + encryptor.update(data) + encryptor.finalize()


def parse_users(values):
    users = {}
    for value in values or []:
        name, password, groups = (value.split(":", 2) + [""])[:3]
        users[name] = (password, [g for g in groups.split(",") if g])
    return users


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, status, value):
        self.reply(status, json.dumps(value))

    def basic_credentials(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Basic "):
            return None
        user, _, password = base64.b64decode(value[6:]).decode().partition(":")
        return user, password

    def next_script(self, path):
        with LOCK:
            queue = STATE["scripts"].get(path) or []
            return queue.pop(0) if queue else None

    def token_exchange(self, path, body):
        credentials = self.basic_credentials()
        script = self.next_script(path) or {}
        if "status" in script:
            self.reply(script["status"], script.get("body", ""), script.get("content_type", "text/plain"))
            return
        if credentials is None:
            self.reply(401, "no credentials", "text/plain")
            return
        user, password = credentials
        groups = None
        if path == "login":
            known = parse_users(OPTIONS.user).get(user)
            if known is None or known[0] != password:
                self.reply(401, "wrong user or password", "text/plain")
                return
            groups = known[1]
        elif password != "":
            self.reply(401, "localtoken takes no password", "text/plain")
            return
        mode = script.get("mode", "token")
        if mode == "notjson":
            self.reply(200, "this is not JSON", "text/plain")
            return
        secret = json.loads(body or "{}").get("secret", "")
        plain = script.get("plain", ("user-" if path == "login" else "local-") + user)
        encrypted = encrypt_token(secret, plain)
        if "garbage" in script:
            encrypted = script["garbage"].encode()
        answer = {}
        if mode in ("filepath", "both"):
            if "token_filepath" in script:
                answer["token_filepath"] = script["token_filepath"]
            else:
                name = os.path.join(OPTIONS.token_dir, "token-" + secrets.token_hex(8))
                with open(name, "wb") as f:
                    f.write(encrypted)
                answer["token_filepath"] = name
        if mode in ("token", "both"):
            answer["token"] = base64.b64encode(encrypted).decode()
        if groups is not None:
            answer["groups"] = groups
        self.reply_json(200, answer)

    def long_poll(self, path, query):
        if "timeout" in query:
            wait = int(query["timeout"][0]) / 1000.0
        else:
            wait = 1.0
        deadline = time.monotonic() + wait
        with LOCK:
            generation = STATE["generation"]
            while True:
                if STATE["generation"] != generation:
                    answer = None
                    break
                queue = STATE["answers"].get(path) or []
                if queue:
                    answer = queue.pop(0)
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    answer = {"status": 408}
                    break
                LOCK.wait(left)
        if answer is None or "status" in answer:
            status = 408 if answer is None else answer["status"]
            self.reply(status, answer.get("body", "") if answer else "", "text/plain")
        else:
            self.reply_json(200, answer["json"])

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        path = url.path.lstrip("/")
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)

        if path.startswith("__test__/"):
            self.control(path[len("__test__/"):], body)
            return
        with LOCK:
            STATE["requests"].append({
                "method": self.command,
                "path": path,
                "query": url.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
                "time": time.monotonic(),
                "tls": isinstance(self.connection, ssl.SSLSocket),
            })
        if path in ("localtoken", "login") and self.command == "POST":
            self.token_exchange(path, body)
            return
        script = self.next_script(path)
        if script is not None:
            self.reply(script.get("status", 200), script.get("body", ""), script.get("content_type", "text/plain"))
        elif path in POLL_PATHS:
            self.long_poll(path, query)
        else:
            self.reply_json(200, {
                "method": self.command,
                "path": path,
                "query": url.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
            })

    def control(self, what, body):
        with LOCK:
            if what == "requests":
                self.reply_json(200, STATE["requests"])
                return
            if what == "reset":
                STATE["requests"].clear()
                STATE["scripts"].clear()
                STATE["answers"].clear()
                STATE["generation"] += 1
                LOCK.notify_all()
            elif what == "script":
                spec = json.loads(body)
                STATE["scripts"].setdefault(spec["path"], []).extend(spec["responses"])
            elif what == "events":
                spec = json.loads(body)
                STATE["answers"].setdefault(spec["path"], []).extend(spec["answers"])
                LOCK.notify_all()
            else:
                self.reply(404, "unknown control " + what, "text/plain")
                return
        self.reply_json(200, {"ok": True})

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", action="append", help="user:password:group1,group2 accepted by login")
    parser.add_argument("--token-dir", default="/tmp", help="where token files are written")
    OPTIONS = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if OPTIONS.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(OPTIONS.cert, OPTIONS.key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
