"""The OpenID Connect login to the central server: the real kavo-get, the
fake central server handing out the provider's settings, the fake provider
and a fake browser that follows the authorization URL with curl."""

import json

import pytest

from conftest import free_port


def logins(fake_server):
    return [json.loads(r["body"]) for r in fake_server.requests() if r["path"].endswith("/api/v3/login")]


@pytest.mark.parametrize("args, mode, favicon_first, logged_in", [
    # The method asked for by name.
    (["--login_method=oauth2"], {}, False, True),
    # The automatic choice: a user without "@" and no password.
    (["--kavo_server_user=bob"], {}, False, True),
    # A browser that asks for /favicon.ico on the redirect port first: that
    # request gets a 404 and the wait goes on for the redirect.
    (["--login_method=oauth2"], {}, True, True),
    # A redirect carrying another state than the one sent is refused.
    (["--login_method=oauth2"], {"wrong_state": True}, False, False),
], ids=["by-name", "automatic", "favicon-first", "wrong-state"])
def test_oauth2_login(kavo, fake_server, oidc_provider, fake_browser_path, args, mode, favicon_first, logged_in):
    redirect_port = free_port()
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nkavo_server=%s\n" % fake_server.url())
    fake_server._control("/__test__/oauth2_params", oidc_provider.client_settings(redirect_port))
    if mode:
        oidc_provider.mode(**mode)
    env = {"PATH": fake_browser_path}
    if favicon_first:
        env["FAKE_BROWSER_FIRST"] = "http://127.0.0.1:%d/favicon.ico" % redirect_port
    r = kavo.run("server-login", *args, env=env, input=b"", timeout=60)
    out = r.stdout.decode() + r.stderr.decode()
    authorizations = [q for q in oidc_provider.requests() if q["path"] == "/authorize"]
    assert len(authorizations) == 1, out
    if not logged_in:
        assert r.returncode != 0
        assert ("Unable to login with provided credentials: "
                "Unable to get OIDC access code from authorization server") in out
        assert logins(fake_server) == []
        return
    assert r.returncode == 0, out
    assert "Authenticated as alice using method OAuth2" in r.stderr.decode()
    assert "SET KAVOSERVER_TOKEN=tok-alice-" in r.stdout.decode()
    (login,) = logins(fake_server)
    assert login["user"] == "kavo_oidc_auth"
    assert [login["password"]] == oidc_provider.codes()


def test_a_failing_oauth2_params_answer_fails_the_login(kavo, fake_server, oidc_provider, fake_browser_path):
    # No provider settings on the server: its refusal page becomes the error.
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nkavo_server=%s\n" % fake_server.url())
    r = kavo.run("server-login", "--login_method=oauth2", env={"PATH": fake_browser_path}, input=b"", timeout=60)
    assert r.returncode != 0
    assert "Unable to login with provided credentials: " in r.stdout.decode() + r.stderr.decode()
    assert "OpenID Connect is not configured" in r.stdout.decode() + r.stderr.decode()
    # A central server's own "not found" answer is no sign of a wrong URL.
    assert "is not a central server" not in r.stdout.decode() + r.stderr.decode()
    assert oidc_provider.requests() == []
    assert logins(fake_server) == []
