"""server-request: the real kavo-get against the fake central server."""

import base64
import json

import pytest

from conftest import CentralServer


def configure(kavo, url, extra=""):
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nkavo_server=%s\n%s" % (url, extra))


def run_json(kavo, *args, env=None):
    r = kavo.run("server-request", "--json", *args, env=env)
    return r, json.loads(r.stdout)


def header(request, name):
    return [v for k, v in request["headers"] if k == name]


LAST_MODIFIED = "Tue, 05 Mar 2024 14:30:00 GMT"


@pytest.mark.parametrize("answer, expected_result", [
    ({"status": 200, "body": {"success": True, "result": [1]},
      "headers": {"Last-Modified": LAST_MODIFIED}}, {"success": True, "result": [1]}),
    ({"status": 200, "body": "plain", "headers": {"Content-Type": "text/plain"}}, "plain"),
    # Parsed only for exactly application/json.
    ({"status": 200, "body": '{"a":1}', "headers": {"Content-Type": "application/json; charset=utf-8"}},
     '{"a":1}'),
    ({"status": 404, "body": {"success": False, "msg": "nope"}}, {"success": False, "msg": "nope"}),
])
def test_reply_members(kavo, fake_server, answer, expected_result):
    configure(kavo, fake_server.url("/kavo"))
    fake_server.script("/kavo/api/v3/thing", answer)
    r, doc = run_json(kavo, "api/v3/thing")
    assert r.returncode == 0, r.stderr
    assert doc["http_status"] == answer["status"]
    assert doc["action"] == "api/v3/thing"
    assert doc["result"] == expected_result
    sent = answer["body"] if isinstance(answer["body"], str) else json.dumps(answer["body"])
    assert doc["content_length"] == len(sent.encode())
    assert "Content-Type: " in doc["headers"]
    if "Last-Modified" in answer.get("headers", {}):
        assert doc["last_modified"] == "2024-03-05T14:30:00"
    else:
        assert doc["last_modified"] == ""
    # The four server lines go to standard error, never with --json.
    assert b"Server CABundle" not in r.stderr


@pytest.mark.parametrize("args, method, body", [
    (["--data={'a': 1}"], "POST", '{"a": 1}'),
    (["--b64data=" + base64.b64encode(b'{"b":2}').decode()], "POST", '{"b":2}'),
    (["--b64data=not base64!"], "GET", ""),
    (["--data={'a': 1}", "--method=DELETE"], "DELETE", ""),
])
def test_bodies_and_methods(kavo, fake_server, args, method, body):
    configure(kavo, fake_server.url())
    r, doc = run_json(kavo, "api/x", *args)
    assert r.returncode == 0, r.stderr
    (request,) = fake_server.requests()
    assert request["method"] == method
    assert request["body"] == body
    if method == "POST":
        assert header(request, "Content-Type") == ["application/json"]


def test_body_from_a_file(kavo, fake_server, tmp_path):
    configure(kavo, fake_server.url())
    (tmp_path / "body.json").write_text('{"from": "file"}')
    r, _ = run_json(kavo, "api/x", "--data_path=%s" % (tmp_path / "body.json"))
    (request,) = fake_server.requests()
    assert (request["method"], request["body"]) == ("POST", '{"from": "file"}')


def test_header_lines_and_session_cookie_rule(kavo, fake_server):
    configure(kavo, fake_server.url())
    r, _ = run_json(kavo, "api/x", "--header=X-One: 1\r\nCookie: dropped=1\r\ncookie: kept=2")
    assert r.returncode == 0, r.stderr
    (request,) = fake_server.requests()
    assert header(request, "X-One") == ["1"]
    assert header(request, "Cookie") == []
    assert header(request, "cookie") == ["kept=2"]


def test_empty_server_url(kavo):
    configure(kavo, "")
    r = kavo.run("server-request", "api/x")
    out = r.stdout.decode()
    assert f"kavo_server is not defined in your {kavo.base_dir / 'kavo-get.ini'} ini file" in out
    assert r.returncode != 0


def test_missing_argument(kavo, fake_server):
    configure(kavo, fake_server.url())
    r = kavo.run("server-request")
    assert "Missing relative server URL" in r.stdout.decode()


def test_server_lines_on_standard_error(kavo, fake_server):
    configure(kavo, fake_server.url())
    r = kavo.run("server-request", "api/x")
    lines = r.stderr.decode().splitlines()
    assert lines[:5] == ["Server: " + fake_server.url(), "Server CABundle: 1", "Server client certificate: ",
                         "Server client key: ", ""]
    assert b"Server CABundle" not in r.stdout


def test_negotiate_with_the_ticket_cache(kavo, fake_server, kerberos_realm):
    configure(kavo, fake_server.url())
    kerberos_realm.kinit()
    env = {k: v for k, v in kerberos_realm.environment().items() if k.startswith("KRB5")}
    r, doc = run_json(kavo, "negotiate", env=env)
    assert doc["http_status"] == 200, doc
    assert doc["result"]["result"]["principal"] == "jdoe@KAVO.TEST"
    r, doc = run_json(kavo, "negotiate", "--try_kerberos=0", env=env)
    # A login that cannot be made leaves the server's 401.
    assert doc["http_status"] == 401, doc


def test_client_certificate_from_the_ini_file(kavo, test_ca, tmp_path):
    server = CentralServer(tmp_path / "tls-server", ca=test_ca, client_cert=True)
    try:
        cert, key = test_ca.issue("kavo-client")
        configure(kavo, server.url(), "verify_cert=%s\nclient_certificate=%s\nclient_private_key=%s\n"
                  % (test_ca.cert, cert, key))
        r, doc = run_json(kavo, "api/x")
        assert doc["http_status"] == 404, doc
        (request,) = server.requests()
        assert "kavo-client" in request["client_subject"]
    finally:
        server.stop()


@pytest.fixture(scope="module")
def host_ca(tmp_path_factory):
    """A CA whose common name is the fake server's host, as the central
    server's own CA names it."""
    from conftest import TestCA
    return TestCA(tmp_path_factory.mktemp("host-ca"), name="127.0.0.1")


@pytest.mark.parametrize("issuer, key_form, chosen", [
    ("host", "pem", True),
    ("other", "pem", False),   # issued by a CA named otherwise
    ("host", "der", False),    # the key file is no PEM text
])
def test_host_certificate_next_to_the_configuration(kavo, fake_server, host_ca, test_ca, issuer, key_form, chosen):
    import subprocess
    from test_param_commands import create_db, public_db

    configure(kavo, fake_server.url())
    create_db(public_db(kavo))
    assert kavo.run("set-public-param", "uuid", "HOST-1").returncode == 0
    cert, key = (host_ca if issuer == "host" else test_ca).issue("HOST-1")
    private = kavo.base_dir / "private"
    private.mkdir(exist_ok=True)
    (private / "HOST-1.crt").write_bytes(cert.read_bytes())
    if key_form == "pem":
        (private / "HOST-1.pem").write_bytes(key.read_bytes())
    else:
        subprocess.run(["openssl", "pkey", "-in", key, "-outform", "DER", "-out", private / "HOST-1.pem"], check=True)
    r = kavo.run("server-request", "api/x")
    lines = r.stderr.decode().splitlines()
    expected = str(private / "HOST-1.crt") if chosen else ""
    assert "Server client certificate: " + expected in lines, lines


def test_an_answer_that_is_not_json_keeps_its_text(kavo, drip_server):
    configure(kavo, drip_server)
    r, doc = run_json(kavo, "not-json")
    assert r.returncode != 0
    assert doc["http_status"] == 200
    assert doc["result"] == '{"success": true, "msg": "caf\ufffd", "result": [1, 2'
    r = kavo.run("server-request", "not-json")
    assert r.returncode != 0
    assert b"Invalid JSON in the answer of %s/not-json" % drip_server.encode() in r.stdout
