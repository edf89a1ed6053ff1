"""The module pyldap in the real process: the scripts of tests/e2e/pyldap run
as .py actions of the installation tree's kavo-get, each through a table of
cases; a script reports its findings as the last line of its output."""

import json
import sys
from pathlib import Path

import pytest

from python_fixtures import DIST_KAVO_GET, installed  # noqa: F401

SCRIPTS = Path(__file__).resolve().parent / "pyldap"
SERVERS = Path(__file__).resolve().parent.parent / "servers"


def run_script(installed, name, *args, env=None):  # noqa: F811
    result = installed.run(str(SCRIPTS / name), *args, env=env)
    assert result.returncode == 0 and b"Traceback" not in result.stderr, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    report = json.loads(lines[-1])
    assert report["failures"] == [], json.dumps(report["failures"], indent=1)
    assert report["checked"] > 0
    return report["values"], lines[:-1]


@pytest.mark.parametrize("script", ["settings.py", "results.py", "objects.py", "properties.py", "lifetime.py"])
def test_case_tables(installed, script):  # noqa: F811
    run_script(installed, script)


def test_module(installed):  # noqa: F811
    values, _ = run_script(installed, "module.py")
    assert values["file"] == str(DIST_KAVO_GET.resolve())
    assert values["libpython_path"] == str(installed.base_dir / "lib" / "libpython3.11.so")
    assert values["version"] == values["kavolicences_version"]


@pytest.mark.parametrize("home_suffix", ["", "/"])
def test_libpython_path_with_and_without_a_final_slash(installed, home_suffix):  # noqa: F811
    installed.write("kavo-get.py", "import pyldap\nprint(pyldap.libpython_path())\n")
    result = installed.run("x", env={"KAVO_PYTHONHOME": str(installed.base_dir) + home_suffix})
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == str(installed.base_dir / "lib" / "libpython3.11.so") + "\n"


def test_sys_argv_where_sys_was_never_imported(installed):  # noqa: F811
    # kavo-get.py runs in a __main__ that never imported sys.
    installed.write(
        "kavo-get.py",
        "import pyldap\n"
        "try:\n    pyldap.sys_argv()\nexcept Exception as e:\n    print(type(e).__name__, e)\n"
        "import sys\n"
        "print(pyldap.sys_argv() == sys.argv, pyldap.sys_path() is sys.path)\n")
    result = installed.run("x", "y")
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == "Exception NameError: name 'sys' is not defined\nTrue True\n"


def test_the_name_setter_writes_through_sys_stdout(installed):  # noqa: F811
    # In order with the script's own buffered output, and into a redirection.
    script = installed.write(
        "setter.py",
        "import io, sys, pyldap\n"
        "a = pyldap.PyLdapAttribute('cn', ['x'])\n"
        "print('before')\n"
        "a.name = 'other'\n"
        "print('after', a.name)\n"
        "saved, sys.stdout = sys.stdout, io.StringIO()\n"
        "a.name = 'again'\n"
        "captured, sys.stdout = sys.stdout.getvalue(), saved\n"
        "print(repr(captured))\n")
    result = installed.run(str(script))
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == (
        "before\nThis setter does not exist.\nafter cn\n'This setter does not exist.\\n'\n")


def start_responder(start_child, name, config):
    """One of the scripted servers of tests/servers; gives the ports of its
    first line of output."""
    child = start_child(["/usr/bin/python3", SERVERS / name, json.dumps(config)])
    return [int(p) for p in child.wait_for_output(r"^(\d+(?: \d+)*)$").split()]


def test_cldap_functions(installed, start_child):  # noqa: F811
    gc_writable, no_site, large_version, not_utf8 = start_responder(start_child, "cldap_responder.py", {"servers": [
        {"flags": 0x104, "client_site": "Branch"}, {"client_site": ""}, {"nt_version": 0x80000000},
        {"host_name": "dc\udcff.kavo.test", "server_site": "Site\udcc3"}]})
    [silent] = start_responder(start_child, "cldap_responder.py", {"mode": "silent", "servers": [{}]})
    [dns] = start_responder(start_child, "dns_responder.py", {"records": {
        "_ldap._tcp.Branch._sites.kavo.test": [[0, 0, 3268, "branch-dc.kavo.test"]],
        "_ldap._tcp.kavo.test": [[0, 0, 389, "dc1.kavo.test"]]}})
    addresses = {"gc_writable": gc_writable, "no_site": no_site, "large_version": large_version, "not_utf8": not_utf8,
                 "silent": silent,
                 "dns": dns}
    run_script(installed, "cldap.py", env={"KAVO_TEST_DISCOVERY": json.dumps(
        {name: f"127.0.0.1:{port}" for name, port in addresses.items()})})


def test_client_discovery(installed, slapd, start_child):  # noqa: F811
    # The controller of the domain's record tells the client its site; the
    # site's record names slapd, and a second controller answers the ping on
    # slapd's port number over UDP.
    [first] = start_responder(start_child, "cldap_responder.py", {"servers": [{"client_site": "Branch"}]})
    start_responder(start_child, "cldap_responder.py", {"servers": [
        {"port": slapd.ldap_port, "host_name": "dc7.kavo.test", "client_site": "Branch"}]})
    [dns] = start_responder(start_child, "dns_responder.py", {"records": {
        "_ldap._tcp.kavo.test": [[0, 0, first, "127.0.0.1"]],
        "_ldap._tcp.Branch._sites.kavo.test": [[0, 0, slapd.ldap_port, "127.0.0.1"]]}})
    resolv_conf = installed.write("resolv.conf", f"domain kavo.test\nnameserver 127.0.0.1:{dns}\n")
    run_script(installed, "client_discovery.py", env={
        "KAVO_RESOLV_CONF": str(resolv_conf), "KAVO_TEST_DISCOVERY": json.dumps({"slapd_port": slapd.ldap_port})})


def test_client_without_server(installed):  # noqa: F811
    run_script(installed, "client.py")


def test_client_against_slapd(installed, slapd):  # noqa: F811
    import base64
    import subprocess

    unicode_dn = "CN=h42 unicode,OU=Sandbox,DC=kavo,DC=test"
    admin = ["-x", "-D", "CN=admin,DC=kavo,DC=test", "-w", "admin-secret", "-H", slapd.ldap_uri]
    subprocess.run(["ldapdelete", *admin, unicode_dn], capture_output=True)
    old = base64.b64encode('"old"'.encode("utf-16-le")).decode()
    subprocess.run(["ldapadd", *admin], check=True, capture_output=True, input=(
        f"dn: {unicode_dn}\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
        f"objectClass: inetOrgPerson\nobjectClass: user\ncn: h42 unicode\nsn: u\nunicodePwd:: {old}\n").encode())
    run_script(installed, "client_slapd.py", env={"KAVO_TEST_SLAPD": json.dumps(
        {"ldap": slapd.ldap_uri, "ldaps": slapd.ldaps_uri, "ca": str(slapd.ca_file), "unicode_dn": unicode_dn})})
    # A character outside the Basic Multilingual Plane is stored as its
    # surrogate pair, between the quotes.
    stored = subprocess.run(["ldapsearch", *admin, "-LLL", "-b", unicode_dn, "-s", "base", "unicodePwd"],
                            check=True, capture_output=True, text=True).stdout
    value = [line.split(":: ", 1)[1] for line in stored.splitlines() if line.startswith("unicodePwd::")]
    assert [base64.b64decode(v) for v in value] == ['"p\U0001F600w"'.encode("utf-16-le")]
    assert '"p\U0001F600w"'.encode("utf-16-le")[4:8] == b"\x3d\xd8\x00\xde"


def test_client_kerberos_bind(installed, kerberos_realm, kerberos_slapd):  # noqa: F811
    kerberos_realm.kinit()
    env = dict(kerberos_realm.environment({}), KAVO_TEST_SLAPD=json.dumps({"ldap": kerberos_slapd.ldap_uri}))
    run_script(installed, "client_kerberos.py", env=env)


def test_client_membership_against_the_fake_directory(installed, start_child):  # noqa: F811
    child = start_child(["/usr/bin/python3", SERVERS / "fake_ldap.py", "directory"])
    port = int(child.wait_for_output(r"^(\d+)$"))
    run_script(installed, "client_fake.py", env={"KAVO_TEST_FAKE": json.dumps({"ldap": f"ldap://127.0.0.1:{port}"})})


def test_search_all_over_pages(installed, start_child):  # noqa: F811
    servers = {}
    for name, options in [("pages", {"pages": 3, "per_page": 4}), ("failing", {"pages": 4, "per_page": 4, "fail_on": 3})]:
        child = start_child(["/usr/bin/python3", SERVERS / "fake_ldap.py", "pages", json.dumps(options)])
        port = int(child.wait_for_output(r"^(\d+)$"))
        servers[name] = f"ldap://127.0.0.1:{port}"
    run_script(installed, "client_pages.py", env={"KAVO_TEST_PAGES": json.dumps(servers)})


# Samba hands back the same cookie from the second page on: more than two
# pages of 1000 show whether that is taken for a loop.
@pytest.mark.parametrize("cookies,entries", [("fixed", 2500), ("changing", 2500), ("fixed-empty", 0)])
def test_client_paged_searches(installed, start_child, cookies, entries):  # noqa: F811
    options = {"entries": entries, "page": 1000, "cookies": cookies}
    child = start_child(["/usr/bin/python3", SERVERS / "fake_ldap.py", "paged", json.dumps(options)])
    port = int(child.wait_for_output(r"^(\d+)$"))
    run_script(installed, "client_paged.py", env={"KAVO_TEST_FAKE": json.dumps(
        {"ldap": f"ldap://127.0.0.1:{port}", "entries": entries})})
