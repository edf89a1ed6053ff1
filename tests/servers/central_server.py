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
                           false, "delay": seconds}; a sticky answer is not
                           consumed; a delayed one is sent that much later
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
{"token": "srvtoken-<user>", "auth_result": {"user": <user>}}}; "/api/v3/hosts"
answers the rows of HOSTS (those of the query's "uuid" when it has one);
"/api/v3/set_host_fesk_status" accepts any status; "/api/v3/list_configurations"
answers CONFIGURATIONS to a logged-in user. Any other path answers 404 with
a JSON error. Later issues add the endpoints they need to ROUTES.

Login (api/v3/...): USERS holds the accounts (POST /__test__/users
{"name": {"password": ..., "otp": "123456" or null, "acls": {...},
"roles": [...]}} adds or replaces some). "login" checks the order of the
request's members (user, otp_code, get_token, client_csr, password) and
answers, for a known user and password (or a bearer token it gave out, or
a user with "@" after Negotiate with the keytab): success with
"auth_result", "token", "server_uuid", "edition", "user_acls" and a
session cookie "kavo_session"; a wrong password: {"success": false, "msg":
"Invalid user or password"}; a missing or wrong one-time code of a user
that has one: "TOTP code required" / "Invalid TOTP code". "logout" forgets
the session of the cookie. "get_current_user_acls" and "protected" answer
401 ("WWW-Authenticate: Basic") without a valid session cookie or token.
With --ca-cert and --ca-key a "client_csr" of the login (or of
"get_temp_client_cert") is signed and sent back as "client_certificate".

Packages, files and host actions (these routes want a session, as
"protected"): "trigger_host_action" answers success with the uuids of the
posted actions; "upload_packages" takes an octet-stream body whose length
must equal the query's "filesize", or a multipart form (each part recorded
with its part name); "upload_file" checks the query's "hash" against the
body's SHA-256; "merge_stripped_package" wants "old_package_uuid" and an
"application/zip" body (served back at "/__merged__/<old_package_uuid>");
"packages_delete" echoes the posted value. What the
upload routes received: GET /__test__/uploads. Files served by GET and HEAD
(stripped packages, host packages, downloads): POST /__test__/file, see
control_file. Each recorded request also gives "body_size" (bytes read)
and "content_length" (announced).

OpenID Connect: POST /__test__/oauth2_params {...} sets the "result" that
"api/v3/oauth2_params" answers (the provider's issuer, client_id,
client_secret, redirect_uri, verify_cert; reset forgets it, and the route
then refuses). A login as user "kavo_oidc_auth" takes any non-empty
password as the provider's authorization code (the test compares it with
the codes the provider handed out) and logs in OIDC_USER.

Bodies of 1024 bytes or more (other than served files) are sent
gzip-compressed to a client that accepts gzip.
"""

import argparse
import base64
import gzip
import itertools
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

from loopback_server import serve

GZIP_MIN_SIZE = 1024

STATE_LOCK = threading.Lock()
SCRIPTS = {}    # path -> list of answers
OAUTH2_PARAMS = {}  # the "result" of api/v3/oauth2_params
REQUESTS = []   # recorded requests
CONNECTIONS = itertools.count(1)
OPTIONS = None  # the parsed command line


class Answer:
    def __init__(self, status=200, body=b"", content_type="application/json", headers=(), delay=0):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.content_type = content_type
        self.headers = list(headers)
        self.delay = delay


def json_answer(status, document, headers=()):
    return Answer(status, json.dumps(document), "application/json", headers)


def scripted_answer(entry):
    body = entry.get("body", "")
    headers = []
    content_type = None
    for name, value in (entry.get("headers") or {}).items():
        for one in (value if isinstance(value, list) else [value]):
            if name.lower() == "content-type":
                content_type = one
            else:
                headers.append((name, one))
    if not isinstance(body, str):
        body = json.dumps(body)
        content_type = content_type or "application/json"
    return Answer(entry.get("status", 200), body, content_type or "text/plain", headers, entry.get("delay", 0))


# --- control endpoints -------------------------------------------------------

def control_script(request):
    script = json.loads(request.body or b"{}")
    with STATE_LOCK:
        SCRIPTS.setdefault(script["path"], []).extend(script.get("responses", []))
    return json_answer(200, {"success": True})


def control_requests(request):
    with STATE_LOCK:
        return json_answer(200, list(REQUESTS))


def control_reset(request):
    with STATE_LOCK:
        SCRIPTS.clear()
        REQUESTS.clear()
        UPLOADS.clear()
        FILES.clear()
        OAUTH2_PARAMS.clear()
    return json_answer(200, {"success": True})


def control_oauth2_params(request):
    with STATE_LOCK:
        OAUTH2_PARAMS.clear()
        OAUTH2_PARAMS.update(json.loads(request.body or b"{}"))
    return json_answer(200, {"success": True})


CONTROL = {
    "/__test__/script": control_script,
    "/__test__/requests": control_requests,
    "/__test__/reset": control_reset,
    "/__test__/oauth2_params": control_oauth2_params,
    "/__test__/uploads": lambda request: control_uploads(request),
    "/__test__/file": lambda request: control_file(request),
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


# --- login ---------------------------------------------------------------------

SERVER_UUID = "srv-uuid-1"
EDITION = "test"
LOGIN_MEMBERS = ["user", "otp_code", "get_token", "client_csr", "password"]
DEFAULT_ACLS = {"edit_base_package": ["tis-*"], "view_hosts": True}
USERS = {
    "admin": {"password": "secret", "otp": None, "acls": {"admin": True}, "roles": ["admin"]},
    "otpuser": {"password": "secret", "otp": "123456", "acls": DEFAULT_ACLS, "roles": []},
}
OIDC_LOGIN_USER = "kavo_oidc_auth"
OIDC_USER = "alice"  # the account an authorization code stands for
SESSIONS = {}   # cookie value -> user
TOKENS = {}     # bearer token -> user
COUNTER = itertools.count(1)


def control_users(request):
    with STATE_LOCK:
        USERS.update(json.loads(request.body or b"{}"))
    return json_answer(200, {"success": True})


CONTROL["/__test__/users"] = control_users


def session_user(request):
    """The user of the request's session cookie or bearer token, or None."""
    with STATE_LOCK:
        for part in request.header("Cookie").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "kavo_session" and value in SESSIONS:
                return SESSIONS[value]
        authorization = request.header("Authorization")
        if authorization.startswith("Bearer "):
            return TOKENS.get(authorization[len("Bearer "):])
    return None


def kerberos_principal(request):
    """The client principal of a valid Negotiate header, else None."""
    authorization = request.header("Authorization")
    if not authorization.startswith("Negotiate ") or not OPTIONS.keytab:
        return None
    import gssapi
    try:
        acceptor = gssapi.Credentials(usage="accept", store={"keytab": OPTIONS.keytab})
        context = gssapi.SecurityContext(creds=acceptor, usage="accept")
        context.step(base64.b64decode(authorization[len("Negotiate "):]))
        return str(context.initiator_name) if context.complete else None
    except (gssapi.exceptions.GSSError, ValueError):
        return None


def sign_csr(csr_pem):
    """The PEM certificate for a signing request, issued by --ca-cert /
    --ca-key for one day; None without them."""
    if not (OPTIONS.ca_cert and OPTIONS.ca_key and csr_pem):
        return None
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    csr = x509.load_pem_x509_csr(csr_pem.encode())
    with open(OPTIONS.ca_cert, "rb") as f:
        ca_cert = x509.load_pem_x509_certificate(f.read())
    with open(OPTIONS.ca_key, "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(csr.subject).issuer_name(ca_cert.subject)
               .public_key(csr.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
               .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False))
    return builder.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM).decode()


def temp_client_cert(request):
    try:
        data = json.loads(request.body or b"{}")
    except ValueError:
        return refusal("Bad JSON")
    certificate = sign_csr(data.get("client_csr"))
    if not certificate:
        return refusal("No certificate authority")
    return json_answer(200, {"success": True, "result": {"client_certificate": certificate}})


def refusal(msg):
    return json_answer(200, {"success": False, "msg": msg})


def login(request):
    try:
        data = json.loads(request.body or b"{}", object_pairs_hook=list)
    except ValueError:
        return refusal("Bad JSON")
    names = [name for name, _ in data]
    if names != [name for name in LOGIN_MEMBERS if name in names] or any(n not in LOGIN_MEMBERS for n in names):
        return json_answer(400, {"success": False, "msg": "Bad member order: %s" % names})
    data = dict(data)
    user = data.get("user", "")
    token_user = session_user(request) if request.header("Authorization").startswith("Bearer ") else None
    if token_user:
        user, method = token_user, "token"
    elif user == OIDC_LOGIN_USER:
        if not data.get("password"):
            return refusal("Invalid authorization code")
        user, method = OIDC_USER, "oauth2"
    elif "@" in user:
        principal = kerberos_principal(request)
        if not principal:
            return json_answer(401, {"success": False, "msg": "Kerberos required"},
                               [("WWW-Authenticate", "Negotiate")])
        if principal.lower() != user.lower():
            return refusal("Kerberos principal %s is not %s" % (principal, user))
        method = "kerberos"
    else:
        account = USERS.get(user)
        if not account or account.get("password") != data.get("password"):
            return refusal("Invalid user or password")
        if account.get("otp"):
            if not data.get("otp_code"):
                return refusal("TOTP code required")
            if data["otp_code"] != account["otp"]:
                return refusal("Invalid TOTP code")
        method = "password"
    account = USERS.get(user, {})
    cookie = "s%d" % next(COUNTER)
    token = "tok-%s-%s" % (user, cookie)
    with STATE_LOCK:
        SESSIONS[cookie] = user
        if data.get("get_token"):
            TOKENS[token] = user
    result = {
        "auth_result": {"auth_method": method, "user": user, "auth_otp_validated": bool(data.get("otp_code")),
                        "roles": account.get("roles", [])},
        "token": token if data.get("get_token") else "",
        "server_uuid": SERVER_UUID,
        "edition": EDITION,
        "user_acls": account.get("acls", DEFAULT_ACLS),
    }
    certificate = sign_csr(data.get("client_csr"))
    if certificate:
        result["client_certificate"] = certificate
    return json_answer(200, {"success": True, "msg": "Authenticated", "result": result},
                       [("Set-Cookie", "kavo_session=%s; Path=/; HttpOnly" % cookie)])


def logout(request):
    with STATE_LOCK:
        for part in request.header("Cookie").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "kavo_session":
                SESSIONS.pop(value, None)
    return json_answer(200, {"success": True, "msg": "Logged out", "result": None})


def unauthorized():
    return json_answer(401, {"success": False, "msg": "Authentication required"},
                       [("WWW-Authenticate", 'Basic realm="kavo"')])


def current_user_acls(request):
    user = session_user(request)
    if user is None:
        return unauthorized()
    return json_answer(200, {"success": True, "result": USERS.get(user, {}).get("acls", DEFAULT_ACLS)})


def user_acls(request):
    if session_user(request) is None:
        return unauthorized()
    from urllib.parse import parse_qs
    name = (parse_qs(request.query).get("username") or [""])[0]
    return json_answer(200, {"success": True, "result": USERS.get(name, {}).get("acls", DEFAULT_ACLS)})


def ping(request):
    result = {"uuid": SERVER_UUID}
    if "with_version=1" in request.query:
        result["version"] = "2.6.0"
    return json_answer(200, {"success": True, "msg": "", "result": result})


def global_config(request):
    # An older server: "reporting_enable" and the other switches missing.
    return json_answer(200, {"success": True, "result": {"check_password_complexity": True, "fesk_enable": False}})


def protected(request):
    user = session_user(request)
    if user is None:
        return unauthorized()
    return json_answer(200, {"success": True, "result": {"user": user}})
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


def oauth2_params(request):
    with STATE_LOCK:
        params = dict(OAUTH2_PARAMS)
    if not params:
        return json_answer(404, {"success": False, "msg": "OpenID Connect is not configured", "result": None})
    return json_answer(200, {"success": True, "msg": "", "result": params})


# --- hosts and agent configurations -----------------------------------------

# The host inventory "hosts" answers from: rows of the columns the tool's
# host commands read.
HOSTS = [
    {"uuid": "0F4A2B6C-1111-4D2E-9A00-000000000001", "computer_fqdn": "pc1.kavo.test", "reachable": "OK"},
    {"uuid": "0F4A2B6C-2222-4D2E-9A00-000000000002", "computer_fqdn": "pc2.kavo.test", "reachable": "UNREACHABLE"},
]

# What "list_configurations" offers: "content" is the configuration as text.
CONFIGURATIONS = [
    {"name": "site", "filename": "site_%s.json" % ("ab" * 32),
     "content": json.dumps({"global": {"kavo_server": "https://srv.kavo.test", "repo_url": "https://srv.kavo.test/kavo"}})},
    {"name": "raw", "filename": "raw.json", "content": "not json"},
]


def hosts(request):
    """POST of a host query document: the rows of HOSTS, only those whose
    uuid is listed when the query has "uuid" (comma-separated)."""
    try:
        query = json.loads(request.body or b"{}")
    except ValueError:
        return json_answer(400, {"success": False, "msg": "Bad host query", "result": None})
    rows = HOSTS
    if query.get("uuid"):
        wanted = query["uuid"].split(",")
        rows = [row for row in HOSTS if row["uuid"] in wanted]
    return json_answer(200, {"success": True, "msg": "%d hosts" % len(rows), "result": rows})


def host_fesk_status(request):
    return json_answer(200, {"success": True, "msg": "Status stored", "result": None})


def list_configurations(request):
    """The configurations offered, to a logged-in user only."""
    if session_user(request) is None:
        return unauthorized()
    return json_answer(200, {"success": True, "msg": "", "result": CONFIGURATIONS})

def add_configurations(request):
    """Saves the agent configurations of the body (a JSON array) under the
    name of set_kavoagent, to a logged-in user only; /__test__/requests
    shows what came."""
    if session_user(request) is None:
        return unauthorized()
    try:
        configs = json.loads(request.body or b"null")
    except ValueError:
        configs = None
    name = query_args(request).get("set_kavoagent", "")
    if not isinstance(configs, list) or not name:
        return json_answer(200, {"success": False, "msg": "a set_kavoagent name and a JSON array are required"})
    return json_answer(200, {"success": True, "msg": "%d configuration(s) saved" % len(configs), "result": []})


# --- packages, files and host actions ------------------------------------------

UPLOADS = []    # what the upload routes received: {"route", "filename", "size", "sha256", "parts"}
FILES = {}      # path -> served file, see control_file


def query_args(request):
    from urllib.parse import parse_qs
    return {name: values[0] for name, values in parse_qs(request.query, keep_blank_values=True).items()}


def multipart_parts(request):
    """[(name, filename, content)] of a multipart/form-data body."""
    content_type = request.header("Content-Type")
    marker = "boundary="
    if not content_type.startswith("multipart/form-data") or marker not in content_type:
        return None
    boundary = content_type.split(marker, 1)[1].strip().strip('"').encode()
    parts = []
    for chunk in request.body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, content = chunk.partition(b"\r\n\r\n")
        if content.endswith(b"\r\n"):
            content = content[:-2]
        name = filename = ""
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                for item in line.split(";")[1:]:
                    key, _, value = item.strip().partition("=")
                    if key == "name":
                        name = value.strip('"')
                    elif key == "filename":
                        filename = value.strip('"')
        parts.append((name, filename, content))
    return parts


def record_upload(route, filename, content, parts=None):
    import hashlib
    with STATE_LOCK:
        UPLOADS.append({"route": route, "filename": filename, "size": len(content),
                        "sha256": hashlib.sha256(content).hexdigest(), "parts": parts or []})


def control_uploads(request):
    with STATE_LOCK:
        return json_answer(200, list(UPLOADS))


def control_file(request):
    """POST /__test__/file?path=/x[&disposition=...][&cut=N] with the file as
    body: GET and HEAD of that path serve it (Range "bytes=N-" answered
    206), with the given Content-Disposition header; with cut, a GET
    without Range announces the whole length but sends only the first N
    bytes and closes the connection."""
    args = query_args(request)
    with STATE_LOCK:
        FILES[args["path"]] = {"body": request.body, "disposition": args.get("disposition"),
                               "cut": int(args["cut"]) if "cut" in args else None}
    return json_answer(200, {"success": True})


def served_file(request):
    """The answer for a path registered by control_file, or None."""
    with STATE_LOCK:
        entry = FILES.get(request.path)
    if entry is None:
        return None
    body = entry["body"]
    headers = []
    if entry["disposition"]:
        headers.append(("Content-Disposition", entry["disposition"]))
    status = 200
    cut = entry["cut"]
    range_header = request.header("Range")
    if range_header.startswith("bytes=") and range_header.endswith("-"):
        start = int(range_header[len("bytes="):-1])
        headers.append(("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body))))
        body = body[start:]
        status = 206
        cut = None
    answer = Answer(status, body, "application/octet-stream", headers)
    answer.cut = cut if request.method == "GET" else None
    return answer


def session_required(handler):
    def checked(request):
        if session_user(request) is None:
            return unauthorized()
        return handler(request)
    return checked


@session_required
def trigger_host_action(request):
    actions = json.loads(request.body or b"[]")
    uuids = [action.get("uuid") for action in actions]
    return json_answer(200, {"success": True, "msg": "Triggered %d actions" % len(actions),
                             "result": {"success": uuids, "errors": []}})


@session_required
def upload_packages(request):
    parts = multipart_parts(request)
    if parts is not None:
        names = []
        for name, filename, content in parts:
            record_upload("upload_packages", filename, content, [name])
            names.append(filename)
        return json_answer(200, {"success": True, "msg": "%d packages uploaded" % len(parts),
                                 "result": {"done": [{"filename": n} for n in names], "errors": []}})
    size = query_args(request).get("filesize")
    if size != str(len(request.body)):
        return json_answer(400, {"success": False, "msg": "filesize %s does not match the %d bytes received"
                                 % (size, len(request.body))})
    record_upload("upload_packages", "", request.body)
    return json_answer(200, {"success": True, "msg": "1 package uploaded",
                             "result": {"done": [{"filename": "uploaded-%d.kavo" % len(UPLOADS)}], "errors": []}})


@session_required
def upload_file(request):
    import hashlib
    args = query_args(request)
    digest = hashlib.sha256(request.body).hexdigest()
    if args.get("hash") != digest:
        return json_answer(400, {"success": False, "msg": "hash mismatch for %s" % args.get("filename")})
    record_upload("upload_file", args.get("filename", ""), request.body)
    return json_answer(200, {"success": True, "msg": "File %s uploaded" % args.get("filename"), "result": digest})


@session_required
def merge_stripped_package(request):
    args = query_args(request)
    if not args.get("old_package_uuid") or request.header("Content-Type") != "application/zip":
        return json_answer(400, {"success": False, "msg": "old_package_uuid and a zip body are required"})
    record_upload("merge_stripped_package", args["old_package_uuid"], request.body)
    with STATE_LOCK:
        # What was merged, for the test to read back.
        FILES["/__merged__/" + args["old_package_uuid"]] = {"body": request.body, "disposition": None, "cut": None}
    return json_answer(200, {"success": True, "msg": "merged", "result": {"package_uuid": "new-uuid"}})


@session_required
def packages_delete(request):
    packages = json.loads(request.body or b"null")
    return json_answer(200, {"success": True, "msg": "%d packages deleted" % len(packages or []),
                             "result": packages})


def not_found(request):
    return json_answer(404, {"success": False, "msg": "no route %s" % request.path, "result": None})


# Real paths and their handlers; a scripted path wins over a route.
ROUTES = {
    "/negotiate": negotiate,
    "/api/v3/login": login,
    "/api/v3/logout": logout,
    "/api/v3/get_current_user_acls": current_user_acls,
    "/api/v3/protected": protected,
    "/api/v3/get_temp_client_cert": temp_client_cert,
    "/api/v3/get_user_acls": user_acls,
    "/api/v3/global_config": global_config,
    "/api/v3/oauth2_params": oauth2_params,
    "/ping": ping,
    "/api/v3/login_kerberos": login_kerberos,
    "/api/v3/hosts": hosts,
    "/api/v3/set_host_fesk_status": host_fesk_status,
    "/api/v3/list_configurations": list_configurations,
    "/api/v3/add_configurations": add_configurations,
    "/api/v3/trigger_host_action": trigger_host_action,
    "/api/v3/upload_packages": upload_packages,
    "/api/v3/upload_file": upload_file,
    "/api/v3/merge_stripped_package": merge_stripped_package,
    "/api/v3/packages_delete": packages_delete,
}


def route(path):
    """The handler of `path`: an exact route, else the route that ends the
    path (a server URL may carry a path prefix), else not_found."""
    if path in ROUTES:
        return ROUTES[path]
    for key, handler in ROUTES.items():
        if path.endswith(key):
            return handler
    return not_found


def scripted(path):
    """The next scripted answer of `path`, or None."""
    with STATE_LOCK:
        queue = SCRIPTS.get(path)
        if not queue:
            return None
        entry = queue[0]
        if not entry.get("sticky"):
            queue.pop(0)
    return scripted_answer(entry)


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
                "body_size": len(body), "content_length": length,
                "client_subject": self.client_subject, "connection": self.connection_number,
            })
        answer = scripted(request.path) or served_file(request) or route(request.path)(request)
        if answer.delay:
            time.sleep(answer.delay)
        self.send(answer)

    def send(self, answer):
        body = answer.body
        gzipped = (len(body) >= GZIP_MIN_SIZE and answer.content_type != "application/octet-stream"
                   and "gzip" in (self.headers.get("Accept-Encoding") or ""))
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
        if self.command == "HEAD":
            return
        cut = getattr(answer, "cut", None)
        if cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca", help="ask for a client certificate signed by this CA")
    parser.add_argument("--keytab", help="keytab of HTTP/127.0.0.1 for /negotiate")
    parser.add_argument("--ca-cert", help="CA certificate that signs the temporary client certificates")
    parser.add_argument("--ca-key", help="its unencrypted private key")
    OPTIONS = parser.parse_args()
    serve(Handler, OPTIONS.cert, OPTIONS.key, OPTIONS.client_ca)


if __name__ == "__main__":
    main()
