"""lds on the real binary against a real slapd whose GSSAPI binds use a
throw-away Kerberos realm (conftest.py: kerberos_slapd, kerberos_realm)."""

import json
import os
import pwd
import re
import subprocess
from pathlib import Path

import pytest

from conftest import KAVO_GET, free_port

SERVERS = Path(__file__).resolve().parent.parent / "servers"
CLOSING = ["# LDAPServer (--dc=): ", "# RootDN: ", "# DefaultDN: ", "# Kerberos Domain (--domain=): ",
           "# Kerberos SPN (--spn=): ", "# Disable channel binding (--disable-channel-binding): ", "# Username: "]


@pytest.fixture
def lds(kavo, kerberos_realm, kerberos_slapd):
    """Runs lds against kerberos_slapd with the realm's environment and a
    ticket of jdoe in its cache."""
    kerberos_realm.kinit()
    env = {k: v for k, v in kerberos_realm.environment({}).items()}

    def run(*args, **kwargs):
        # The machine's own /etc/krb5.conf does not decide the domain.
        domain = [] if any(a.startswith("--domain=") for a in args) else ["--domain=kavo.test"]
        return kavo.run("lds", "--dc=" + kerberos_slapd.ldap_uri, *domain, *args, env=env, input=b"", **kwargs)
    return run


def lines(r):
    """The lines of standard output, without the empty text rendering
    adds at the end."""
    out = r.stdout.decode().splitlines()
    while out and out[-1] == "":
        out.pop()
    return out


def test_a_kerberos_bind_after_kinit_finds_the_entry(lds, kerberos_slapd):
    r = lds("jdoe")
    assert r.returncode == 0, r.stderr
    out = lines(r)
    assert "# Bind successful. User: KAVO.TEST\\jdoe Domain DN: DC=kavo,DC=test AuthMethod: Kerberos" in out
    assert "# 1 records found" in out
    assert any(line.lower() == "dn: cn=john doe,cn=users,dc=kavo,dc=test" for line in out)
    # The seven closing lines, in order, last.
    assert [line[:len(p)] for line, p in zip(out[-7:], CLOSING)] == CLOSING
    # The target URI shows the Kerberos domain as its path.
    assert out[-7] == "# LDAPServer (--dc=): %s/kavo.test" % kerberos_slapd.ldap_uri
    assert out[-6:-3] == ["# RootDN: DC=kavo,DC=test", "# DefaultDN: DC=kavo,DC=test",
                          "# Kerberos Domain (--domain=): kavo.test"]
    assert out[-2:] == ["# Disable channel binding (--disable-channel-binding): 0", "# Username: "]


def test_the_filter_sent(lds):
    r = lds("--json", "a*b")
    result = json.loads(r.stdout)["result"]
    assert result["ldap_filter"] == ("(|(CN=a\\2Ab)(mail=a\\2Ab)(name=a\\2Ab)(sn=a\\2Ab)(givenName=a\\2Ab)"
                                     "(uid=a\\2Ab)(displayName=a\\2Ab)(sAMAccountName=a\\2Ab))")
    assert result["objects"] == {}
    given = "(&(sAMAccountName=jdoe)(cn=J\\2A))"
    r = lds("--json", given)
    assert json.loads(r.stdout)["result"]["ldap_filter"] == given


def test_attributes_and_ldif(lds):
    r = lds("--json", "jdoe", "cn,mail")
    result = json.loads(r.stdout)["result"]
    assert list(result["objects"]) == ["John Doe"]
    assert set(result["objects"]["John Doe"]) <= {"objectName", "cn", "mail"}
    assert result["objects"]["John Doe"]["mail"] == "jdoe@kavo.test"
    assert "ldif" not in result

    r = lds("--ldif", "jdoe", "cn,mail")
    result = json.loads(r.stdout)["result"]
    assert "objects" not in result
    ldif = result["ldif"].splitlines()
    assert ldif[0].lower() == "dn: cn=john doe,cn=users,dc=kavo,dc=test"
    assert sorted(ldif[1:3]) == ["cn: John Doe", "mail: jdoe@kavo.test"]
    # Without --ldif the LDIF text is a message line.
    assert "mail: jdoe@kavo.test" in lines(lds("jdoe", "cn,mail"))


def test_without_argument_the_usage(kavo):
    r = kavo.run("lds")
    out = r.stdout.decode()
    assert out.startswith("Missing search text argument.\r\nUsage: kavo-get lds \"text_to_search or (ldap_filter)\"")
    assert r.stderr.decode().splitlines()[-1] == "1024 : ecBadCommandLine"
    assert r.returncode == 1  # 1024 does not fit a process status


def outcome(r):
    """The outcome line of a run, the last line of standard error (after
    the password prompt, which ends without a line end)."""
    return r.stderr.decode().splitlines()[-1].rpartition("LDAP Password: ")[2]


def test_an_unreachable_server(kavo):
    port = free_port()
    uri = "ldap://127.0.0.1:%d" % port
    r = kavo.run("lds", "--dc=" + uri, "--domain=KAVO.Test", "--spn=LDAP/x@KAVO.TEST", "jdoe", input=b"")
    out = lines(r)
    assert out[0] == "ERROR: Unable to connect"
    # The reason follows, and the run fails.
    assert "127.0.0.1:%d" % port in out[1] and "refused" in out[1], out[1]
    assert out[2:] == [CLOSING[0] + uri + "/kavo.test", CLOSING[1], CLOSING[2], CLOSING[3] + "kavo.test",
                       CLOSING[4] + "LDAP/x@KAVO.TEST", CLOSING[5] + "0", CLOSING[6]]
    assert outcome(r) == "1004 : ecPortNotOpened"
    assert r.returncode == 1004 & 0xFF


def test_a_tls_verification_failure_tells_why(kavo, kerberos_slapd):
    # The test CA is not trusted here.
    r = kavo.run("lds", "--dc=" + kerberos_slapd.ldaps_uri, "--domain=kavo.test", "jdoe", input=b"")
    out = lines(r)
    assert out[0] == "ERROR: Unable to connect"
    assert "certificate verification failed" in out[1], out[1]
    assert outcome(r) == "1004 : ecPortNotOpened"


def test_no_anonymous_bind_in_place_of_a_login(lds, kerberos_realm):
    # Without a ticket Kerberos fails; no password was asked for, so no
    # simple bind follows: it would be anonymous and prove nothing.
    kerberos_realm.kdestroy()
    try:
        r = lds("jdoe")
    finally:
        kerberos_realm.kinit()
    out = lines(r)
    assert not any("Bind successful" in line for line in out), out
    failed = [line for line in out if line.startswith("ERROR: Auth on ldap failed: Kerberos: ")]
    assert len(failed) == 1 and "password bind" not in failed[0], out
    assert outcome(r) == "1023 : ecServerAuthFailed"
    assert r.returncode == 1023 & 0xFF


def test_a_failed_search_fails_the_run(lds):
    r = lds("--json", "(cn=unbalanced")
    assert json.loads(r.stdout)["result"]["objects"] == []
    assert outcome(r) == "1010 : ecServerError"
    assert r.returncode == 1010 & 0xFF


def test_the_default_domain_is_the_kerberos_library_s(kavo, kerberos_realm, kerberos_slapd):
    # No --domain: the realm comes from KRB5_CONFIG, the file the Kerberos
    # library itself reads, whatever the machine's /etc/krb5.conf says.
    kerberos_realm.kinit()
    r = kavo.run("lds", "--dc=" + kerberos_slapd.ldap_uri, "jdoe", env=kerberos_realm.environment({}), input=b"")
    assert r.returncode == 0, r.stderr
    out = lines(r)
    assert "# Kerberos Domain (--domain=): kavo.test" in out
    assert "# 1 records found" in out


def test_a_password_bind(lds, kerberos_realm):
    kerberos_realm.kdestroy()  # no ticket: the password is what proves who we are
    try:
        # The user at the domain (lower-cased), Kerberos with the password.
        r = lds("--use-password", "--user=jdoe", "--domain=KAVO.Test", "--password=jdoe-secret", "jdoe")
        assert b"LDAP User" not in r.stderr and b"LDAP Password" not in r.stderr  # nothing to ask
        out = lines(r)
        assert "# Bind successful. User: KAVO.TEST\\jdoe Domain DN: DC=kavo,DC=test AuthMethod: Kerberos" in out
        assert out[-1] == "# Username: jdoe@kavo.test"

        # Kerberos fails (no such realm): the simple bind would carry the
        # password in clear text over ldap://, and is refused instead.
        r = lds("--use-password", "--user=OTHER\\jdoe", "--password=jdoe-secret", "jdoe")
        out = lines(r)
        failed = [line for line in out if line.startswith("ERROR: Auth on ldap failed: Kerberos: ")]
        assert len(failed) == 1 and "; password bind: Password bind refused" in failed[0], out
        assert out[-1] == "# Username: OTHER\\jdoe"
        assert outcome(r) == "1023 : ecServerAuthFailed"
        assert b"jdoe-secret" not in r.stdout + r.stderr

        # A wrong password: the Kerberos reason is kept beside the refusal
        # of the simple bind that follows.
        r = lds("--use-password", "--user=jdoe", "--password=wrong-secret", "jdoe")
        failed = [line for line in lines(r) if line.startswith("ERROR: Auth on ldap failed: Kerberos: ")]
        assert len(failed) == 1 and "could not be obtained" in failed[0] and "password bind:" in failed[0], failed
        # Nor in the result document.
        r = lds("--json", "--use-password", "--user=OTHER\\jdoe", "--password=jdoe-secret", "jdoe")
        assert b"jdoe-secret" not in r.stdout + r.stderr
        assert "result" not in json.loads(r.stdout)
    finally:
        kerberos_realm.kinit()


def test_the_login_name_is_offered_without_waiting(kavo, kerberos_realm, kerberos_slapd):
    # Standard input stays open: reading it would wait until the time-out.
    read_end, write_end = os.pipe()
    try:
        env = dict(kavo.env, **kerberos_realm.environment({}))
        r = subprocess.run([str(KAVO_GET), "lds", "--dc=" + kerberos_slapd.ldap_uri, "--domain=kavo.test",
                            "--use-password", "--password=x", "jdoe"], stdin=read_end, capture_output=True, env=env,
                           cwd=str(kavo.home), timeout=60)
    finally:
        os.close(read_end)
        os.close(write_end)
    user = pwd.getpwuid(os.getuid()).pw_name
    assert r.stderr.decode().startswith("LDAP User (%s): " % user)
    assert b"LDAP Password" not in r.stderr  # given
    assert lines(r)[-1] == "# Username: %s@kavo.test" % user


def test_json_is_one_document(lds):
    r = lds("--json", "staff")
    document = json.loads(r.stdout)
    assert document["result"]["root_dn"] == "DC=kavo,DC=test"
    assert r.stdout.strip().startswith(b"{")


# --- the entries of a paged search, page by page (tests/servers/fake_pages.py)

DATE = re.compile(rb'"date":"[^"]*"')
PAGED = {"pages": 3, "per_page": 4}
FAILING = {"pages": 4, "per_page": 4, "fail_on": 3}


@pytest.fixture
def paged_lds(kavo, start_child, test_ca):
    """paged_lds(pages, *args): lds against fake_ldap.py's pages mode with
    those options, over TLS with a password bind (no Kerberos ticket)."""
    cert, key = test_ca.issue("fake-ldap", server=True)
    ports = {}

    def run(pages, *args):
        options = json.dumps(dict(pages, cert=str(cert), key=str(key)))
        if options not in ports:
            child = start_child(["/usr/bin/python3", SERVERS / "fake_ldap.py", "pages", options])
            ports[options] = int(child.wait_for_output(r"^(\d+)$"))
        return kavo.run("lds", "--dc=ldaps://127.0.0.1:%d" % ports[options], "--domain=kavo.test", "--use-password",
                        "--user=jdoe", "--password=jdoe-secret", *args, "(objectClass=user)", input=b"",
                        env={"SSL_CERT_FILE": str(test_ca.cert)})
    return run


def no_litter(kavo):
    """Neither the spool of the entries nor a temporary output file is left."""
    spools = kavo.home / ".local" / "kavo" / "tmp"
    assert not spools.exists() or list(spools.iterdir()) == []
    assert [p.name for p in kavo.home.iterdir() if ".tmp" in p.name] == []


@pytest.mark.parametrize("form", ["--json", "--ldif"])
def test_pages_streamed_are_the_whole_document(paged_lds, kavo, form):
    streamed = paged_lds(PAGED, form)
    assert streamed.returncode == 0, streamed.stderr
    # A template string renders the document built whole.
    whole = paged_lds(PAGED, form, "--templatestring={{.}}")
    assert DATE.sub(b"", streamed.stdout) == DATE.sub(b"", whole.stdout)
    out = kavo.home / "out.json"
    paged_lds(PAGED, form, "--output=" + str(out))
    # (Standard output may begin with the empty line that follows the
    # password prompt.)
    assert DATE.sub(b"", out.read_bytes()) == DATE.sub(b"", streamed.stdout.strip())
    no_litter(kavo)

    result = json.loads(streamed.stdout)["result"]
    if form == "--ldif":
        assert [line for line in result["ldif"].splitlines() if line.startswith("dn: ")][::4] == [
            "dn: CN=User 0,OU=Page 1,DC=kavo,DC=test", "dn: CN=User 4,OU=Page 2,DC=kavo,DC=test",
            "dn: CN=User 8,OU=Page 3,DC=kavo,DC=test"]
        return
    objects = result["objects"]
    assert list(objects)[3::4] == ["Twin", "Twin (2)", "Twin (3)"]
    assert len(objects) == 12
    assert objects["User 5"]["objectSid"] == "S-1-5-21-1-2-3-1005"
    assert objects["User 5"]["description"][0].startswith("not \ufffd")


def test_pages_without_a_format(paged_lds):
    out = lines(paged_lds(PAGED))
    assert "# 12 records found" in out
    assert len([line for line in out if line.startswith("dn: ")]) == 12


def test_a_page_that_fails_leaves_no_half_document(paged_lds, kavo):
    out = kavo.home / "out.json"
    out.write_text("the previous content")
    paged_lds(FAILING, "--json", "--output=" + str(out))
    document = json.loads(out.read_bytes())
    assert document["result"]["objects"] == []
    assert document["result"]["ldap_filter"] == "(objectClass=user)"
    no_litter(kavo)
    assert json.loads(paged_lds(FAILING, "--json").stdout)["result"]["objects"] == []
    result = json.loads(paged_lds(FAILING, "--ldif").stdout)["result"]
    assert "ldif" not in result and result["objects"] == []
    shown = lines(paged_lds(FAILING))
    assert any(line.startswith("No result: ") and "page 3 refused" in line for line in shown), shown
    assert not any(line.startswith("dn: ") for line in shown)
    no_litter(kavo)


@pytest.mark.parametrize("given, prompts", [
    # What the options give is not asked for.
    (["--user=jdoe", "--password=jdoe-secret"], []),
    (["--username=jdoe", "--password=jdoe-secret"], []),
    # The login name is offered (no wait); the password is asked for.
    (["--password=jdoe-secret"], ["LDAP User (%(login)s): "]),
    (["--user=jdoe"], ["LDAP Password: "]),
    # An empty name is none: asked for.
    (["--user=", "--password=jdoe-secret"], ["LDAP User (): "]),
], ids=["user-and-password", "username-and-password", "password", "user", "empty-user"])
def test_only_what_the_options_do_not_give_is_asked_for(kavo, start_child, test_ca, given, prompts):
    cert, key = test_ca.issue("fake-ldap", server=True)
    child = start_child(["/usr/bin/python3", SERVERS / "fake_ldap.py", "pages",
                         json.dumps(dict(PAGED, cert=str(cert), key=str(key)))])
    port = int(child.wait_for_output(r"^(\d+)$"))
    r = kavo.run("lds", "--dc=ldaps://127.0.0.1:%d" % port, "--domain=kavo.test", "--use-password", *given,
                 "--json", "(objectClass=user)", input=b"", env={"SSL_CERT_FILE": str(test_ca.cert)})
    stderr = r.stderr.decode()
    login = pwd.getpwuid(os.getuid()).pw_name
    expected = "".join(p % {"login": login} for p in prompts)
    assert stderr.startswith(expected), stderr
    asked = stderr[len(expected):]
    assert "LDAP User" not in asked and "LDAP Password" not in asked, stderr
