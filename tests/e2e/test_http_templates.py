"""The HTTP template helpers of the real binary on the HTTP transport:
HTTPGETSAFE verifies the server against the per-server CA bundle made from
the system bundle (the base folder's certifi bundle comes first), HTTPGET
does not verify."""

from pathlib import Path

import pytest

CERTIFI = Path("lib/python3.11/site-packages/certifi/cacert.pem")


def render(kavo, template):
    r = kavo.run("dnsdebug", "--templatestring=" + template)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode().strip()


@pytest.fixture
def server(nginx):
    s = nginx(tls=True)
    s.add_file("data.json", '{"name": "kavo", "list": [1, 2]}')
    return s


def section(helper, url):
    return f"[{{{{#{helper} '{url}'}}}}{{{{name}}}}{{{{/{helper}}}}}]"


def test_safe_get_trusts_what_the_system_bundle_trusts(kavo, server, test_ca):
    bundle = kavo.base_dir / CERTIFI
    bundle.parent.mkdir(parents=True)
    bundle.write_text(test_ca.pem)
    url = server.url("/data.json")
    assert render(kavo, section("HTTPGETSAFE", url)) == "[kavo]"
    assert render(kavo, section("HTTPGET", url)) == "[kavo]"
    # The reduced bundle of that server was kept in the user's folder.
    stripped = list((kavo.home / ".local/kavo/tmp/cacert-stripped").glob("*.crt"))
    assert len(stripped) == 1
    assert test_ca.pem.strip() in stripped[0].read_text()


def test_safe_get_refuses_a_server_the_system_bundle_does_not_trust(kavo, server, tmp_path):
    url = server.url("/data.json")
    # No certifi bundle: the system's, which does not know the test CA.
    assert render(kavo, section("HTTPGETSAFE", url)) == "[]"
    # A certifi bundle holding another CA.
    from conftest import TestCA

    other = TestCA(tmp_path / "other-ca", "Another E2E CA")
    bundle = kavo.base_dir / CERTIFI
    bundle.parent.mkdir(parents=True)
    bundle.write_text(other.pem)
    assert render(kavo, section("HTTPGETSAFE", url)) == "[]"
    # Without verification it answers all the same.
    assert render(kavo, section("HTTPGET", url)) == "[kavo]"
    # Only the unverified request reached the server.
    assert [r["uri"] for r in server.requests(1)] == ["/data.json"]
