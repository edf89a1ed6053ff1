"""OpenID Connect in the real process against the fake provider
(tests/servers/oidc_provider.py over TLS, its certificate from the test CA)
with the fake browser opener (tests/servers/fake_browser.sh as xdg-open on
PATH): the module openidconnect, kavolicences' listen_oidc_code_state and
jwt_unsafe_parse, and the command openid-auth."""

import base64
import json
import shutil
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest import free_port
from python_fixtures import DIST_KAVO_GET, FAILURE_HELPER, installed  # noqa: F401

SERVERS = Path(__file__).resolve().parent.parent / "servers"


@pytest.fixture
def provider(start_child, test_ca):
    cert, key = test_ca.issue("oidc provider", server=True)
    child = start_child(["/usr/bin/python3", SERVERS / "oidc_provider.py", "--cert", cert, "--key", key])
    port = int(child.wait_for_output(r"^(\d+)$"))
    return f"https://127.0.0.1:{port}"


@pytest.fixture
def browser_env(installed, tmp_path):  # noqa: F811
    """PATH with the fake browser opener first."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy(SERVERS / "fake_browser.sh", bin_dir / "xdg-open")
    return {"PATH": f"{bin_dir}:/usr/bin:/bin"}


def run_script(installed, script, *args, env=None):  # noqa: F811
    path = installed.write("oidc_script.py", "import json, sys, kavolicences as k\n" + FAILURE_HELPER + script)
    result = installed.run(str(path), *args, env=env)
    assert result.returncode == 0 and b"Traceback" not in result.stderr, result.stderr.decode()
    return json.loads(result.stdout)


MODULE = """
import openidconnect
C = openidconnect.OpenIdConnectClient
c = C()
issuer, ca, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
got = {
    'names': sorted(n for n in dir(openidconnect) if not n.startswith('__')),
    'file': openidconnect.__file__,
    'texts': [repr(c), str(c), type(c).__name__, C.__doc__],
    'argument': failure(C, 1).split(':')[0] + ':' + str('TPyOpenIdConnectClient.__init__()' in failure(C, 1)),
    'defaults': [c.callback_timeout, c.scope, c.SCOPE, c.Scope],
    'no_issuer_endpoint': c.authorization_endpoint,
    'config': list(c.config.items()),
    'unknown_read': failure(getattr, c, 'nothing').split(':')[0],
    'unknown_write': failure(setattr, c, 'nothing', 1).split(':')[0],
    'empty_config': failure(setattr, c, 'config', {}),
    'str_config': failure(setattr, c, 'config', 'issuer'),
    'missing_file': c.load_config('/nonexistent/kavo.ini'),
}
c.SCOPE = 'openid profile'
c.callback_timeout = '7'
got['assigned'] = [c.scope, c.callback_timeout]
c.config = {'ISSUER': issuer, 'not_a_setting': 1, 'callback_timeout': 1}
got['config_assigned'] = [c.issuer, c.callback_timeout]
c.verify_cert = ca
got['discovered'] = [c.authorization_endpoint, c.Token_Endpoint]
c.redirect_uri = 'http://127.0.0.1:%d/callback' % port
# No browser on PATH: no code comes back within the time-out.
got['no_code'] = c.exchange_code_for_token('')
got['ini'] = [C().load_config(sys.argv[4]), C().load_config(sys.argv[4], 'other')]
blank = C.__new__(C)
got['no_init'] = [failure(getattr, blank, 'scope'), failure(blank.get_access_code)]
print(json.dumps(got))
"""


def test_module_settings_and_config(installed, provider, test_ca):  # noqa: F811
    ini = installed.write("oidc.ini", f"[openid]\nissuer={provider}\nclient_id=from-ini\ncallback_timeout=5\n")
    got = run_script(installed, MODULE, provider, str(test_ca.cert), str(free_port()), str(ini))
    assert got["names"] == ["OpenIdConnectClient"]
    assert got["file"] == str(DIST_KAVO_GET.resolve())
    assert got["texts"] == ["KavoOpenIdConnectClient", "KavoOpenIdConnectClient", "OpenIdConnectClient",
                            "TPyOpenIdConnectClient.__init__()\n  Provide a client interface for OpenIdConnect"]
    assert got["argument"] == "TypeError:True"
    assert got["defaults"] == [60, "openid", "openid", "openid"]
    assert got["no_issuer_endpoint"] == ""
    assert [k for k, _ in got["config"]] == ["scope", "issuer", "client_id", "client_secret", "http_proxy",
                                             "callback_timeout", "useragent_message"]
    assert dict(got["config"])["callback_timeout"] == 60
    assert got["unknown_read"] == got["unknown_write"] == "AttributeError"
    assert got["empty_config"] == got["str_config"] == "Exception: config must be a non-empty dict"
    assert got["missing_file"] is False
    assert got["assigned"] == ["openid profile", 7]
    assert got["config_assigned"] == [provider, 1]
    assert got["discovered"] == [provider + "/authorize", provider + "/token"]
    assert got["no_code"] is None
    assert got["ini"] == [True, False]
    assert got["no_init"][0].startswith("Exception: This OpenIdConnectClient holds no client"), got["no_init"]
    assert got["no_init"][1] == got["no_init"][0]


FLOW = """
import openidconnect
c = openidconnect.OpenIdConnectClient()
c.config = {'issuer': sys.argv[1], 'client_id': 'kavo-client', 'client_secret': 'kavo-secret', 'callback_timeout': 20}
c.verify_cert = sys.argv[2]
c.redirect_uri = 'http://127.0.0.1:%s/callback' % sys.argv[3]
code = c.get_access_code()
token = c.exchange_code_for_token(code)
print(json.dumps({
    'code': code,
    'token': token,
    'user_info': c.user_info(),
    'introspect': c.introspect(),
    'other_token': c.user_info(access_token='unknown'),
    'payload': k.jwt_unsafe_parse(token['id_token']),
}))
"""


def test_module_whole_flow_with_the_fake_browser(installed, provider, test_ca, browser_env):  # noqa: F811
    got = run_script(installed, FLOW, provider, str(test_ca.cert), str(free_port()), env=browser_env)
    assert got["code"].startswith("code-")
    assert got["token"]["access_token"] == "at-" + got["code"]
    assert got["user_info"]["preferred_username"] == "alice"
    assert got["introspect"]["active"] is True
    assert got["other_token"]["error"] == "invalid_token"
    # The provider's ID token is expired and unsigned: its payload still reads.
    assert got["payload"]["preferred_username"] == "alice"


def b64url(data):
    return base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()


def test_jwt_unsafe_parse(installed):  # noqa: F811
    header = b64url({"alg": "HS256", "typ": "JWT"})
    expired = f"{header}.{b64url({'sub': 'a', 'exp': 1000})}.d3Jvbmc"
    got = run_script(installed, """
print(json.dumps([k.jwt_unsafe_parse(sys.argv[1]), k.jwt_unsafe_parse(token=sys.argv[1]),
                  failure(k.jwt_unsafe_parse, 'not a token'), failure(k.jwt_unsafe_parse, sys.argv[2]),
                  failure(k.jwt_unsafe_parse, None)]))
""", expired, f"{header}.bm90IGpzb24.x")
    assert got[0] == got[1] == {"sub": "a", "exp": 1000}
    assert got[2:] == ["Exception: Invalid JWT"] * 3


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_listen_oidc_code_state(installed, start_child):  # noqa: F811
    port = free_port()
    script = installed.write("listen.py", "import sys, kavolicences as k\n"
                             "print('code', k.listen_oidc_code_state(port=int(sys.argv[1]), timeout=5), flush=True)\n")
    child = start_child([DIST_KAVO_GET, str(script), str(port)], env=installed.env)
    # A favicon request does not end the wait; the first request carrying a
    # code, on any path, does.
    for _ in range(200):
        try:
            status, _ = get(f"http://127.0.0.1:{port}/favicon.ico")
            break
        except OSError:
            time.sleep(0.05)
    assert status == 404
    status, _ = get(f"http://127.0.0.1:{port}/any?code=x")
    assert status == 200
    assert child.wait_for_output(r"^code (.*)$") == "x"


def write_config(installed, provider, test_ca, secret=True):  # noqa: F811
    lines = ["[openid]", f"issuer={provider}", "client_id=kavo-client", f"verify_cert={test_ca.cert}",
             f"redirect_uri=http://127.0.0.1:{free_port()}/callback", "callback_timeout=20"]
    if secret:
        lines.append("client_secret=kavo-secret")
    installed.write("kavo-get.ini", "\n".join(lines) + "\n")


def test_openid_auth_command(installed, provider, test_ca, browser_env):  # noqa: F811
    write_config(installed, provider, test_ca)
    result = installed.run("openid-auth", env=browser_env)
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    code = [line for line in lines if line.startswith("Code: ")][0][len("Code: "):]
    assert code.startswith("code-")
    assert "ClientSecret is known, using it to exchange code for a token..." in lines
    # The access token of the fake is no JSON Web Token; its ID token is.
    assert "Token: null" in lines
    assert any(line.startswith("ID Token: {") and '"preferred_username":"alice"' in line for line in lines), lines
    assert "End session: 1" in lines, lines

    write_config(installed, provider, test_ca)
    result = installed.run("--json", "openid-auth", env=browser_env)
    document = json.loads(result.stdout)
    assert document["code"].startswith("code-")
    assert document["token"]["access_token"] == "at-" + document["code"]
    assert "token_payload" not in document
    assert document["id_token_payload"]["preferred_username"] == "alice"
    assert document["user_info"]["preferred_username"] == "alice"


def test_openid_auth_stops(installed, provider, test_ca, browser_env):  # noqa: F811
    # No section "openid" in the configuration.
    installed.write("kavo-get.ini", "[global]\nrepo_url=https://127.0.0.1:9/\n")
    result = installed.run("openid-auth", env=browser_env)
    lines = result.stdout.decode().splitlines()
    assert "Bad configuration" in lines and not any(line.startswith("Code: ") for line in lines), lines
    assert result.returncode == 1023 & 0xFF
    # Without client_secret only the code is shown.
    write_config(installed, provider, test_ca, secret=False)
    result = installed.run("--json", "openid-auth", env=browser_env)
    document = json.loads(result.stdout)
    assert list(k for k in document if k in ("code", "token", "user_info")) == ["code"]
