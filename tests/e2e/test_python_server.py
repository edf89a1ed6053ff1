"""kavolicences' central-server, local-service and path functions: scripts
run by the real kavo-get as .py actions against the fake central server and
the fake local agent service."""

import json

import pytest

from conftest import CentralServer, free_port
from python_fixtures import installed  # noqa: F401


@pytest.fixture(scope="module")
def plain_server(tmp_path_factory):
    server = CentralServer(tmp_path_factory.mktemp("central"))
    yield server
    server.stop()


@pytest.fixture
def fake_server(plain_server):
    """A plain-HTTP fake central server of this file (no Kerberos here),
    reset for each test."""
    plain_server.reset()
    return plain_server


def server_ini(kavo, url, extra="", name="server.ini"):
    return kavo.write(name, "[global]\nkavo_server=%s\n%s" % (url, extra))


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def requests_to(server, suffix):
    return [r for r in server.requests() if r["path"].endswith(suffix)]


# A thread that counts while the main thread waits in a native call: it only
# advances when the call lets go of the interpreter lock.
COUNTER = '''
import threading, time
def counted(f, *args, **kwargs):
    count = [0]
    stop = threading.Event()
    def run():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.01)
    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.05)
    before = count[0]
    try:
        result = f(*args, **kwargs)
    finally:
        after = count[0]
        stop.set()
        t.join()
    return result, after - before
'''


def test_login_results_and_requests_through_the_auth_context(installed, fake_server):
    ini = server_ini(installed, fake_server.url("/kavo"))
    out = installed.run_checks(r'''
cfg = sys.argv[1]
out = {}
out['wrong'] = failure(k.kavoserver_login, cfg, 'admin', 'bad')
out['no_cert_path'] = failure(k.kavoserver_login, cfg, 'admin', 'secret', cert=['only-one'])
out['bad_method'] = failure(k.kavoserver_login, cfg, 'admin', 'secret', login_method=9)
login = k.kavoserver_login(cfg, 'admin', 'secret', get_acls=True)
out['login_keys'] = list(login)
out['acls'] = login['user_acls']
out['cookie_names'] = list(login['session_cookies'])
with_token = k.kavoserver_login(cfg, 'admin', 'secret', get_token=True)
out['token_keys'] = list(with_token)
out['token'] = with_token['token']
ctx = {'user': 'admin', 'session_cookies': login['session_cookies']}
r = k.kavoserver_request(cfg, 'api/v3/protected', auth_context=ctx)
out['request_keys'] = list(r)
out['protected'] = [r['http_status'], json.loads(r['content']), r['size'] == len(r['content']),
                    'Content-Type: application/json' in r['headers']]
out['post'] = k.kavoserver_request(cfg, 'api/v3/echo', data='{"a": 1}', auth_context=ctx)['http_status']
out['delete'] = k.kavoserver_request(cfg, 'api/v3/echo', method='DELETE', auth_context=ctx)['http_status']
out['bytes_post'] = k.kavoserver_request(cfg, 'api/v3/echo', data=b'{"b": 2}', auth_context=ctx)['http_status']
out['logout'] = k.kavoserver_logout(cfg)
print(json.dumps(out))
''', ini)
    assert out["wrong"].startswith("Exception: Login failed: ") and "Invalid user or password" in out["wrong"]
    assert out["no_cert_path"].startswith("Exception: cert must hold the client certificate path")
    assert out["bad_method"] == "Exception: Unknown login method: 9"
    assert out["login_keys"] == ["user", "client_certificate", "client_private_key", "user_acls", "session_cookies"]
    assert out["acls"] == {"admin": True}
    assert out["cookie_names"] == ["kavo_session"]
    assert out["token_keys"] == ["user", "client_certificate", "client_private_key", "token"]
    assert out["token"].startswith("tok-admin-")
    assert out["request_keys"] == ["content", "http_status", "headers", "size"]
    assert out["protected"] == [200, {"success": True, "result": {"user": "admin"}}, True, True]
    assert out["logout"] is True

    echoes = requests_to(fake_server, "/kavo/api/v3/echo")
    assert [(r["method"], r["body"]) for r in echoes] == [("POST", '{"a": 1}'), ("DELETE", ""), ("POST", '{"b": 2}')]
    assert all(header(r, "Content-Type") == ["application/json"] for r in echoes if r["method"] == "POST")
    # The cookie of the login came back through the auth context.
    (protected,) = requests_to(fake_server, "/kavo/api/v3/protected")
    assert any(c.startswith("kavo_session=") for c in header(protected, "Cookie"))
    (logout,) = requests_to(fake_server, "/kavo/api/v3/logout")
    assert header(logout, "Cookie"), "logout carries the session's cookie"


def test_login_with_a_certificate_tuple_keeps_its_key_password(installed, fake_server, test_ca):
    cert, key = test_ca.issue("tuple-client")
    ini = server_ini(installed, fake_server.url())
    out = installed.run_checks(r'''
cfg, cert, key = sys.argv[1:4]
first = k.kavoserver_login(cfg, 'admin', 'secret', cert=(cert, key, 'key-pw'))
# The session keeps the password under the certificate path for later logins.
second = k.kavoserver_login(cfg, 'admin', 'secret', cert=[cert, key])
print(json.dumps([list(first), first['client_certificate'], first['client_private_key'],
                  first['client_private_key_password'], second['client_private_key_password']]))
''', ini, cert, key)
    assert out == [["user", "client_certificate", "client_private_key", "client_private_key_password",
                    "session_cookies"], str(cert), str(key), "key-pw", "key-pw"]


def test_session_carries_over_and_token_needs_an_auth_context(installed, fake_server):
    ini = server_ini(installed, fake_server.url())
    token = installed.run_checks(
        "print(json.dumps(k.kavoserver_login(sys.argv[1], 'admin', 'secret', get_token=True)['token']))", ini)
    out = installed.run_checks(r'''
cfg, token = sys.argv[1], sys.argv[2]
out = {}
# GET without data; the token argument alone is not kept.
out['alone'] = k.kavoserver_request(cfg, 'api/v3/protected', token=token)['http_status']
out['with_context'] = k.kavoserver_request(cfg, 'api/v3/protected', auth_context={'user': 'admin'},
                                           token=token)['http_status']
# The token stays in the module's session for the calls that follow.
out['later'] = k.kavoserver_request(cfg, 'api/v3/protected')['http_status']
print(json.dumps(out))
''', ini, token)
    assert out == {"alone": 401, "with_context": 200, "later": 200}
    first, second, third = requests_to(fake_server, "/api/v3/protected")
    assert all(r["method"] == "GET" for r in (first, second, third))
    assert not header(first, "Authorization")
    assert header(second, "Authorization") == ["Bearer " + token]


def test_unsafe_cookies_of_the_auth_context_are_skipped(installed, fake_server):
    ini = server_ini(installed, fake_server.url())
    out = installed.run_checks(r'''
cfg = sys.argv[1]
cookies = k.kavoserver_login(cfg, 'admin', 'secret')['session_cookies']
good = cookies['kavo_session']
# The store keeps one cookie per host and path: any of these, if taken,
# would replace the login's cookie.
cookies['crlf'] = dict(good, Value='x\r\nX-Injected: 1')
cookies['semi'] = dict(good, Value='x; kavo_session=forged')
cookies['na;me'] = dict(good)
cookies['path'] = dict(good, Path='/\r\nX-Injected: 2')
r = k.kavoserver_request(cfg, 'api/v3/protected', auth_context={'user': 'admin', 'session_cookies': cookies})
print(json.dumps(r['http_status']))
''', ini)
    assert out == 200
    (protected,) = requests_to(fake_server, "/api/v3/protected")
    assert not header(protected, "X-Injected")
    assert all("forged" not in c and "\n" not in c for c in header(protected, "Cookie"))


def test_transport_failures_raise_and_real_answers_return(installed, fake_server):
    fake_server.script("/api/v3/refused", {"status": 401, "body": {"success": False, "msg": "no"}})
    # A server may word its own 400 like a client failure: still an answer.
    fake_server.script("/api/v3/lookalike", {"status": 400, "body": "Http client error: from the server"})
    ini = server_ini(installed, fake_server.url())
    nowhere = server_ini(installed, "http://127.0.0.1:%d" % free_port(), name="nowhere.ini")
    out = installed.run_checks(r'''
cfg, nowhere = sys.argv[1], sys.argv[2]
out = {}
out['unreachable'] = failure(k.kavoserver_request, nowhere, 'api/v3/x')
out['bad_method'] = failure(k.kavoserver_request, cfg, 'api/v3/x', method='PATCH')
r = k.kavoserver_request(cfg, 'api/v3/refused')
out['refused'] = [r['http_status'], json.loads(r['content'])['msg']]
r = k.kavoserver_request(cfg, 'api/v3/lookalike')
out['lookalike'] = [r['http_status'], r['content']]
out['none_headers'] = failure(k.kavoserver_request, cfg, 'x', additional_headers=None)
print(json.dumps(out))
''', ini, nowhere)
    assert out["unreachable"].startswith("Exception: ") and "Http client error" not in out["unreachable"]
    assert "127.0.0.1" in out["unreachable"], out["unreachable"]
    assert out["bad_method"].startswith("Exception: ") and "PATCH" in out["bad_method"]
    assert out["refused"] == [401, "no"]
    assert out["lookalike"] == [400, "Http client error: from the server"]
    assert out["none_headers"].startswith("TypeError: ")


def test_the_interpreter_runs_other_threads_while_a_request_waits(installed, fake_server):
    fake_server.script("/api/v3/slow", {"status": 200, "body": {"success": True}, "delay": 1})
    ini = server_ini(installed, fake_server.url())
    out = installed.run_checks(COUNTER + r'''
r, advanced = counted(k.kavoserver_request, sys.argv[1], 'api/v3/slow')
print(json.dumps([r['http_status'], advanced]))
''', ini)
    status, advanced = out
    assert status == 200
    # About 100 when the lock is let go; 0 or 1 when it is held.
    assert advanced >= 20, advanced


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory, test_ca):
    """A fake central server over HTTPS that asks for client certificates
    of the test CA and records their subjects."""
    server = CentralServer(tmp_path_factory.mktemp("tls-central"), ca=test_ca, client_cert=True)
    yield server
    server.stop()


def test_client_certificates_follow_use_ssl_auth(installed, tls_server, test_ca):
    tls_server.reset()
    configured_cert, configured_key = test_ca.issue("configured-client")
    context_cert, context_key = test_ca.issue("context-client")
    ini = server_ini(installed, tls_server.url(), "verify_cert=%s\nclient_certificate=%s\nclient_private_key=%s\n"
                     % (test_ca.cert, configured_cert, configured_key))
    installed.run_checks(r'''
cfg, cert, key = sys.argv[1:4]
k.kavoserver_request(cfg, 'api/v3/one', use_ssl_auth=False)
k.kavoserver_request(cfg, 'api/v3/two')
k.kavoserver_request(cfg, 'api/v3/three', auth_context={'user': '', 'client_certificate': cert,
                                                        'client_private_key': key})
k.kavoserver_request(cfg, 'api/v3/four', use_ssl_auth=False,
                     auth_context={'user': '', 'client_certificate': cert, 'client_private_key': key})
print('{}')
''', ini, context_cert, context_key)
    subjects = {r["path"]: r["client_subject"] for r in tls_server.requests()}
    assert subjects == {
        "/api/v3/one": "commonName=configured-client",
        "/api/v3/two": "",
        "/api/v3/three": "commonName=context-client",
        "/api/v3/four": "commonName=configured-client",
    }


# --- the local agent service -------------------------------------------------

def local_ini(kavo, service, name="kavo-get.ini", port=None):
    service.install_certificate(kavo)
    settings = service.settings()
    if port is not None:
        settings = settings.replace("kavoservice_port=%d" % service.port, "kavoservice_port=%d" % port)
    return kavo.write(name, "[global]\n" + settings)


def test_local_service_answers_and_errors(installed, local_service):
    local_ini(installed, local_service)
    local_service.script("forbidden", {"status": 403, "body": "not for you"})
    local_service.script("broken", {"status": 500, "body": "it broke"})
    local_service.script("weird", {"status": 666, "body": "odd"})
    local_service.script("text", {"status": 200, "body": "plain words", "content_type": "text/plain"})
    local_service.script("jsonish", {"status": 200, "body": '{"a": 1}', "content_type": "application/json; x=y"})
    out = installed.run_checks(r'''
out = {}
for action in ('forbidden', 'broken', 'weird'):
    out[action] = failure(k.kavo_local_json_get, action, authtoken='tok')
out['text'] = k.kavo_local_json_get('text', authtoken='tok')
out['jsonish'] = k.kavo_local_json_get('jsonish', authtoken='tok')
echo = k.kavo_local_json_get('echo?x=1', authtoken='tok', data='{"d": 2}')
out['echo'] = [echo['method'], echo['path'], echo['query'], echo['body']]
out['file_token'] = k.kavo_local_json_get('who')['path']
out['user_token'] = k.kavo_local_json_get('who2', user='u', password='p')['path']
out['login'] = k.kavo_local_login('u', 'p', timeoutms=5)
out['bad_login'] = failure(k.kavo_local_login, 'u', 'wrong')
print(json.dumps(out))
''')
    assert out["forbidden"] == "Exception: Error: kavo_local_json_get not for you"
    assert out["broken"] == "Exception: Error: kavo_local_json_get it broke"
    assert out["weird"] == "Exception: Error: kavo_local_json_get odd"
    assert out["text"] == "plain words"
    assert out["jsonish"] == '{"a": 1}'
    assert out["echo"] == ["POST", "echo", "x=1", '{"d": 2}']
    assert out["login"] == {"token": "user-u", "groups": ["admins", "users"]}
    assert out["bad_login"].startswith("Exception: ")
    sent = {r["path"]: r for r in local_service.requests()}
    assert "Bearer tok" in header(sent["forbidden"], "Authorization")
    assert any(v.startswith("Bearer local-") for v in header(sent["who"], "Authorization"))
    assert "Bearer user-u" in header(sent["who2"], "Authorization")


def test_agent_paths_and_configuration_reload(installed, local_service, tmp_path):
    # The installation's own file points nowhere; other.ini at the service.
    local_ini(installed, local_service, port=free_port())
    other = local_ini(installed, local_service, name="other.ini")
    moved = tmp_path / "moved"
    moved.mkdir()
    out = installed.run_checks(r'''
import os
other, moved, port, closed_port = sys.argv[1:5]
out = {}
out['base'] = k.get_kavo_base_dir().rstrip('/') == os.environ['KAVOBASEDIR'].rstrip('/')
out['config'] = k.get_kavo_configfilename() == os.path.join(os.environ['KAVOBASEDIR'], 'kavo-get.ini')
out['before'] = failure(k.kavo_local_json_get, 'ping', authtoken='t')
out['missing'] = failure(k.set_kavo_configfilename, other + '.nope')
out['set'] = k.set_kavo_configfilename(other) == other
out['current'] = k.get_kavo_configfilename() == other
out['after'] = k.kavo_local_json_get('ping', authtoken='t')['path']
with open(other) as f:
    text = f.read()
with open(other, 'w') as f:
    f.write(text.replace('kavoservice_port=' + port, 'kavoservice_port=' + closed_port))
out['reload'] = k.set_kavo_configfilename() == other
out['reloaded'] = failure(k.kavo_local_json_get, 'ping', authtoken='t') != 'no failure'
out['empty_dir'] = failure(k.set_kavo_base_dir, '')
out['missing_dir'] = failure(k.set_kavo_base_dir, moved + '/nope')
out['set_dir'] = k.set_kavo_base_dir(moved)
out['moved'] = k.get_kavo_base_dir().rstrip('/') == moved
out['editor'] = k.edit_kavo_sources(moved, '/bin/true {{kavo_sources_dir}}')
print(json.dumps(out))
''', other, moved, str(local_service.port), str(free_port()))
    assert out["base"] and out["config"]
    assert out["before"].startswith("Exception: ") and "kavo_local_json_get" not in out["before"]
    assert out["missing"] == "Exception: config_filename does not exist"
    assert out["set"] and out["current"] and out["after"] == "ping"
    assert out["reload"] and out["reloaded"]
    assert out["empty_dir"] == "Exception: ADir can not be empty"
    assert out["missing_dir"] == "Exception: ADir does not exist"
    assert out["set_dir"] is None and out["moved"]
    assert out["editor"] == "/bin/true " + str(moved)
