#!/usr/bin/python3
"""A fake central server for the tests of the tool's server client.

It binds 127.0.0.1 on a port the system picks, prints that port alone as
its first line of output and serves until killed: HTTP, or HTTPS with
--cert and --key (the test CA's certificate for 127.0.0.1), optionally
asking for a client certificate signed by --client-ca (its subject is
recorded with each request). HTTP/1.1 with keep-alive; every connection
gets a number, so a test sees whether requests shared one.

Control endpoints, under /__test__/ (not part of the real server):
  POST /__test__/script    {"path": "/api/x", "responses": [answer, ...]}
                           queues the next answers of a path; an answer is
                           {"status": 200, "headers": {"Name": "value" or
                           [values]}, "body": text or JSON value, "sticky":
                           false}; a sticky answer is not consumed
  GET  /__test__/requests  the requests received so far (JSON list): method,
                           path, query, headers ([name, value] pairs), body,
                           client_subject, connection
  POST /__test__/reset     forgets scripts and requests
Control requests are not recorded.

Real endpoints are found in ROUTES by path: a scripted path answers its
script; "/negotiate" wants Kerberos (--keytab with HTTP/127.0.0.1): 401
"WWW-Authenticate: Negotiate" until the request carries a Negotiate token
that the keytab accepts, then 200 {"success": true, "result": {"principal":
<client principal>}}; "/api/v3/login_kerberos" the same way answers {"result":
{"token": "srvtoken-<user>", "auth_result": {"user": <user>}}}. Any other path answers 404 with a JSON error. Later
issues add the endpoints they need to ROUTES.

Bodies of 1024 bytes or more are sent gzip-compressed to a client that
accepts gzip.
"""

import argparse
import base64
import gzip
import itertools
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

GZIP_MIN_SIZE = 1024

STATE_LOCK = threading.Lock()
SCRIPTS = {}    # path -> list of answers
REQUESTS = []   # recorded requests
CONNECTIONS = itertools.count(1)
OPTIONS = None  # the parsed command line


class Answer:
    def __init__(self, status=200, body=b"", content_type="application/json", headers=()):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.content_type = content_type
        self.headers = list(headers)


def json_answer(status, document, headers=()):
    return Answer(status, json.dumps(document), "application/json", headers)


def scripted_answer(spec):
    body = spec.get("body", "")
    headers = []
    content_type = None
    for name, value in (spec.get("headers") or {}).items():
        for one in (value if isinstance(value, list) else [value]):
            if name.lower() == "content-type":
                content_type = one
            else:
                headers.append((name, one))
    if not isinstance(body, str):
        body = json.dumps(body)
        content_type = content_type or "application/json"
    return Answer(spec.get("status", 200), body, content_type or "text/plain", headers)


# --- control endpoints -------------------------------------------------------

def control_script(request):
    spec = json.loads(request.body or b"{}")
    with STATE_LOCK:
        SCRIPTS.setdefault(spec["path"], []).extend(spec.get("responses", []))
    return json_answer(200, {"success": True})


def control_requests(request):
    with STATE_LOCK:
        return json_answer(200, list(REQUESTS))


def control_reset(request):
    with STATE_LOCK:
        SCRIPTS.clear()
        REQUESTS.clear()
    return json_answer(200, {"success": True})


CONTROL = {
    "/__test__/script": control_script,
    "/__test__/requests": control_requests,
    "/__test__/reset": control_reset,
}


# --- real endpoints ----------------------------------------------------------

def negotiate(request):
    """Accepts a Kerberos token for HTTP/127.0.0.1 with the keytab."""
    challenge = json_answer(401, {"success": False, "msg": "Kerberos required"},
                            [("WWW-Authenticate", "Negotiate")])
    authorization = request.header("Authorization")
    if not authorization.startswith("Negotiate "):
        return challenge
    import gssapi
    try:
        acceptor = gssapi.Credentials(usage="accept", store={"keytab": OPTIONS.keytab})
        context = gssapi.SecurityContext(creds=acceptor, usage="accept")
        context.step(base64.b64decode(authorization[len("Negotiate "):]))
        if not context.complete:
            return challenge
        return json_answer(200, {"success": True, "msg": "", "result": {"principal": str(context.initiator_name)}})
    except (gssapi.exceptions.GSSError, ValueError) as e:
        return json_answer(401, {"success": False, "msg": "bad token: %s" % e}, [("WWW-Authenticate", "Negotiate")])


def login_kerberos(request):
    """POST {"get_token": true} with a Kerberos ticket: a server token for
    the ticket's user, "srvtoken-<user>" (the user without the realm)."""
    answer = negotiate(request)
    if answer.status != 200:
        return answer
    principal = json.loads(answer.body)["result"]["principal"]
    user = principal.split("@", 1)[0]
    return json_answer(200, {"success": True, "msg": "",
                             "result": {"token": "srvtoken-" + user, "auth_result": {"user": user}}})


def not_found(request):
    return json_answer(404, {"success": False, "msg": "no route %s" % request.path, "result": None})


# Real paths and their handlers; a scripted path wins over a route.
ROUTES = {
    "/negotiate": negotiate,
    "/api/v3/login_kerberos": login_kerberos,
}


def scripted(path):
    """The next scripted answer of `path`, or None."""
    with STATE_LOCK:
        queue = SCRIPTS.get(path)
        if not queue:
            return None
        spec = queue[0]
        if not spec.get("sticky"):
            queue.pop(0)
    return scripted_answer(spec)


# --- the server --------------------------------------------------------------

class Request:
    def __init__(self, handler, body):
        parts = urlsplit(handler.path)
        self.method = handler.command
        self.path = parts.path
        self.query = parts.query
        self.headers = list(handler.headers.items())
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        self.connection_number = next(CONNECTIONS)
        self.client_subject = ""
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
            peer = self.request.getpeercert()
            if peer:
                self.client_subject = ",".join("%s=%s" % item for rdn in peer.get("subject", ()) for item in rdn)
        super().setup()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(self, body)
        control = CONTROL.get(request.path)
        if control:
            return self.send(control(request))
        with STATE_LOCK:
            REQUESTS.append({
                "method": request.method, "path": request.path, "query": request.query,
                "headers": [[k, v] for k, v in request.headers], "body": body.decode("utf-8", "replace"),
                "client_subject": self.client_subject, "connection": self.connection_number,
            })
        answer = scripted(request.path) or ROUTES.get(request.path, not_found)(request)
        self.send(answer)

    def send(self, answer):
        body = answer.body
        gzipped = len(body) >= GZIP_MIN_SIZE and "gzip" in (self.headers.get("Accept-Encoding") or "")
        if gzipped:
            body = gzip.compress(body)
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.content_type)
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        for name, value in answer.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca", help="ask for a client certificate signed by this CA")
    parser.add_argument("--keytab", help="keytab of HTTP/127.0.0.1 for /negotiate")
    OPTIONS = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if OPTIONS.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(OPTIONS.cert, OPTIONS.key)
        if OPTIONS.client_ca:
            context.load_verify_locations(OPTIONS.client_ca)
            context.verify_mode = ssl.CERT_OPTIONAL
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
