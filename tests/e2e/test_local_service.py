"""local-login, local-request and self: the real kavo-get against the fake
local agent service (and the fake central server for the Kerberos way)."""

import base64
import json

import pytest

ERROR_STATUS = 1025 & 255        # ecUnexpectedError, through the native handler
LOCAL_AUTH_FAILED = 1022 & 255   # ecLocalAuthFailed


def configure(kavo, service, extra=""):
    service.install_certificate(kavo)
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\n" + service.settings() + extra)


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def bearer(request):
    """The bearer lines of a request (local-request also sends Basic with the
    service user and an empty password)."""
    return [v for v in header(request, "Authorization") if v.startswith("Bearer ")]


def paths(service):
    return [r["path"] for r in service.requests()]


def test_local_login_prints_the_set_lines(kavo, local_service):
    configure(kavo, local_service)
    r = kavo.run("local-login", "--kavoservice_user=u", "--kavoservice_password=p")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert "SET KAVOBASEDIR=%s" % kavo.base_dir in lines
    assert "SET KAVOSERVICE_USER=u" in lines
    assert "SET KAVOSERVICE_TOKEN=user-u" in lines
    assert "SET KAVOSERVICE_GROUPS=admins,users" in lines
    (login,) = local_service.requests()
    assert login["path"] == "login" and login["tls"]
    assert header(login, "Authorization") == ["Basic " + base64.b64encode(b"u:p").decode()]


@pytest.mark.parametrize("script, status, stderr_text", [
    # A refused login raises: the native handler's "Error: ...".
    (None, ERROR_STATUS, "Error: "),
    # A reply that is not JSON: no token, no error.
    ({"mode": "notjson"}, LOCAL_AUTH_FAILED, "Unable to authenticate on local service: "),
])
def test_local_login_failures(kavo, local_service, script, status, stderr_text):
    configure(kavo, local_service)
    if script:
        local_service.script("login", script)
    r = kavo.run("local-login", "--kavoservice_user=u", "--kavoservice_password=%s" % ("p" if script else "wrong"))
    assert r.returncode == status, (r.stdout, r.stderr)
    assert stderr_text in r.stderr.decode() + r.stdout.decode()
    assert b"SET KAVOSERVICE_TOKEN" not in r.stdout


def test_local_request_posts_json_with_the_bearer_token(kavo, local_service):
    configure(kavo, local_service)
    r = kavo.run("local-request", "some.json", "--data={'a': 1}", "--kavoservice-token=tok-1", "--json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["http_status"] == 200
    assert doc["action"] == "some.json"
    echo = doc["result"]
    assert echo["method"] == "POST"
    assert json.loads(echo["body"]) == {"a": 1}
    assert bearer(echo) == ["Bearer tok-1"]
    assert header(echo, "Content-Type") == ["application/json"]
    assert doc["content_length"] > 0 and "Content-Type: " in doc["headers"]
    assert paths(local_service) == ["some.json"]


@pytest.mark.parametrize("args, env, expected", [
    (["--kavoservice-token=dash", "--kavoservice_token=underscore"], {}, "dash"),
    (["--kavoservice_token=underscore"], {"KAVOSERVICE_USER": "u", "KAVOSERVICE_TOKEN": "env"}, "underscore"),
    ([], {"KAVOSERVICE_USER": "u", "KAVOSERVICE_TOKEN": "env", "KAVOSERVICE_GROUPS": "g1,,g2"}, "env"),
])
def test_token_sources(kavo, local_service, args, env, expected):
    configure(kavo, local_service)
    r = kavo.run("local-request", "x.json", "--kavoservice_user=u", *args, "--json", env=env)
    assert r.returncode == 0, r.stderr
    assert bearer(json.loads(r.stdout)["result"]) == ["Bearer " + expected]


def test_environment_token_of_another_user_is_ignored(kavo, local_service):
    """KAVOSERVICE_TOKEN goes with KAVOSERVICE_USER exactly, letter case
    included: otherwise the service user logs in."""
    configure(kavo, local_service)
    env = {"KAVOSERVICE_USER": "U", "KAVOSERVICE_TOKEN": "env"}
    r = kavo.run("self", "--kavoservice_user=u", "--kavoservice_password=p", "--json", env=env)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["result"]["authtoken"] == "user-u"
    assert paths(local_service) == ["login"]


def test_self_fills_its_members(kavo, local_service):
    configure(kavo, local_service)
    r = kavo.run("--json", "self", "--kavoservice_user=u", "--kavoservice_password=p")
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)["result"]  # one parseable document
    assert result == {
        "username": "u",
        "usergroups": ["admins", "users"],
        "authtoken": "user-u",
        "verify_cert": "%s/public/localservice.crt" % kavo.base_dir,
        "local_url": "https://127.0.0.1:%d/" % local_service.port,
    }


def test_self_authentication_error(kavo, local_service):
    configure(kavo, local_service)
    r = kavo.run("self", "--kavoservice_user=u", "--kavoservice_password=wrong")
    assert r.returncode == LOCAL_AUTH_FAILED, (r.stdout, r.stderr)
    assert b"Authentication error: " in r.stderr


def test_missing_certificate(kavo, local_service):
    configure(kavo, local_service)
    (kavo.base_dir / "public" / "localservice.crt").unlink()
    r = kavo.run("local-request", "x.json", "--kavoservice-token=t")
    assert r.returncode == ERROR_STATUS
    expected = "Missing local service certificate %s/public/localservice.crt" % kavo.base_dir
    assert expected in r.stdout.decode() + r.stderr.decode()
    assert local_service.requests() == []


def test_disable_tls_talks_plain_http_without_the_file(kavo, local_service_plain):
    local_service_plain.reset()
    configure(kavo, local_service_plain)
    assert not (kavo.base_dir / "public" / "localservice.crt").exists()
    r = kavo.run("local-request", "x.json", "--kavoservice-token=t", "--json")
    assert r.returncode == 0, r.stderr
    (request,) = local_service_plain.requests()
    assert not request["tls"]


def test_kerberos_way(kavo, local_service, fake_server, kerberos_realm):
    """With use_kerberos and a ticket, the server token of
    "api/v3/login_kerberos" is the password of the service's "login"."""
    kerberos_realm.kinit()
    configure(kavo, local_service, "use_kerberos=1\nservice_auth_type=kavoserver-kerberos\nkavo_server=%s\n"
              % fake_server.url())
    env = dict(kerberos_realm.environment({}), LOGNAME="jdoe", USER="jdoe")
    r = kavo.run("local-login", "--not-interactive", env=env)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert b"SET KAVOSERVICE_TOKEN=user-jdoe" in r.stdout
    assert b"SET KAVOSERVICE_GROUPS=kerberos-users" in r.stdout
    (server_login,) = [q for q in fake_server.requests() if q["path"] == "/api/v3/login_kerberos"][-1:]
    assert json.loads(server_login["body"]) == {"get_token": True}
    (login,) = local_service.requests()
    assert header(login, "Authorization") == ["Basic " + base64.b64encode(b"jdoe:srvtoken-jdoe").decode()]
