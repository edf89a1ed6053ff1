"""The tool against a real Active Directory domain controller (Samba, the
`samba_dc` fixture of conftest.py): lds, the module pyldap, the CLDAP
functions, and offline domain-join files exchanged with Samba's own tools.
Where the controller cannot run here (not root) these tests are skipped,
saying why."""

import base64
import json
import os
import re
import subprocess
import uuid

import pytest

import samba_dc_fixtures as ad
import test_pyldap
from conftest import BUILD_DIR, die_with_this_process
from python_fixtures import installed  # noqa: F401

SPN = "ldap/%s@%s" % (ad.HOST_NAME, ad.REALM)
JDOE_DN = "CN=John Doe,CN=Users," + ad.BASE
DJOIN_PROVISION = BUILD_DIR / "tests" / "tools" / "kavo_djoin_provision"
NDRDUMP = "/usr/bin/ndrdump"


def lines(r):
    out = r.stdout.decode().splitlines()
    while out and out[-1] == "":
        out.pop()
    return out


def ldapsearch(samba_dc, base, scope, *attributes, search_filter="(objectClass=*)"):
    """The entries below `base` as the administrator reads them with
    ldapsearch: {dn: {attribute: [values]}}, binary values as bytes."""
    out = samba_dc.ldap_tool("ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", scope, search_filter,
                             *attributes)
    entries, current = {}, None
    for line in out.splitlines():
        if not line:
            continue
        name, _, value = line.partition(":")
        if value.startswith(":"):
            value = base64.b64decode(value[1:].strip())
            value = value if name.lower() in ("objectsid", "objectguid") else value.decode()
        else:
            value = value.strip()
        if name == "dn":
            current = entries.setdefault(value, {})
        else:
            current.setdefault(name, []).append(value)
    return entries


def sid_text(binary):
    count = binary[1]
    authority = int.from_bytes(binary[2:8], "big")
    subs = [int.from_bytes(binary[8 + 4 * i:12 + 4 * i], "little") for i in range(count)]
    return "S-%d-%d%s" % (binary[0], authority, "".join("-%d" % s for s in subs))


def guid_text(binary):
    return str(uuid.UUID(bytes_le=binary)).upper()


# ---------------------------------------------------------------------------
# lds


@pytest.fixture
def lds(kavo, samba_dc):
    """Runs lds against the controller with its Kerberos configuration and a
    ticket of jdoe in the cache; `extra_env` adds variables."""
    samba_dc.kinit()

    def run(*args, extra_env=None):
        env = dict(samba_dc.environment({}), **(extra_env or {}))
        return kavo.run("lds", "--domain=" + ad.DOMAIN, *args, env=env, input=b"")
    return run


BOUND_AS_JDOE = "# Bind successful. User: %s\\jdoe Domain DN: %s AuthMethod: Kerberos" % (ad.REALM, ad.BASE)


def test_lds_with_a_ticket(lds, samba_dc):
    r = lds("--dc=" + samba_dc.ldap_uri, "--spn=" + SPN, "jdoe")
    assert r.returncode == 0, r.stderr
    out = lines(r)
    assert BOUND_AS_JDOE in out, out
    assert "# 1 records found" in out
    assert "dn: " + JDOE_DN in out
    assert out[-6:-3] == ["# RootDN: " + ad.BASE, "# DefaultDN: " + ad.BASE,
                          "# Kerberos Domain (--domain=): " + ad.DOMAIN]


def test_lds_with_a_password(lds, samba_dc):
    samba_dc.kdestroy()  # the password is what proves who we are
    try:
        r = lds("--dc=" + samba_dc.ldap_uri, "--spn=" + SPN, "--use-password", "--user=jdoe",
                "--password=" + ad.USERS["jdoe"][1], "jdoe")
        assert r.returncode == 0, r.stderr
        assert BOUND_AS_JDOE in lines(r)
        assert lines(r)[-1] == "# Username: jdoe@" + ad.DOMAIN
    finally:
        samba_dc.kinit()


def test_lds_json_matches_ldapsearch(lds, samba_dc):
    attributes = ["sAMAccountName", "objectSid", "objectGUID", "memberOf", "userAccountControl", "displayName"]
    r = lds("--dc=" + samba_dc.ldap_uri, "--spn=" + SPN, "--json", "jdoe", ",".join(attributes))
    assert r.returncode == 0, r.stderr
    objects = json.loads(r.stdout)["result"]["objects"]
    assert list(objects) == ["John Doe"]
    got = objects["John Doe"]
    [expected] = ldapsearch(samba_dc, JDOE_DN, "base", *attributes).values()
    assert got["sAMAccountName"] == "jdoe"
    assert got["objectSid"] == sid_text(expected["objectSid"][0])
    assert got["objectGUID"].strip("{}").upper() == guid_text(expected["objectGUID"][0])
    member_of = got["memberOf"] if isinstance(got["memberOf"], list) else [got["memberOf"]]
    assert sorted(member_of) == sorted(expected["memberOf"])
    # 512: a normal account, shown by its flag's name.
    assert expected["userAccountControl"] == ["512"]
    assert got["userAccountControl"] == ["NormalAccount"]


def test_lds_ldif(lds, samba_dc):
    r = lds("--dc=" + samba_dc.ldap_uri, "--spn=" + SPN, "--ldif", "jdoe", "cn,mail")
    assert r.returncode == 0, r.stderr
    ldif = json.loads(r.stdout)["result"]["ldif"].splitlines()
    assert ldif[0] == "dn: " + JDOE_DN
    assert sorted(ldif[1:3]) == ["cn: John Doe", "mail: jdoe@" + ad.DOMAIN]


def test_lds_over_ldaps_with_the_controllers_ca_trusted(lds, samba_dc):
    # The controller takes no Kerberos bind inside TLS without signing and
    # sealing of its own: the bind must still end up Kerberos, never an
    # anonymous "success".
    r = lds("--dc=" + samba_dc.ldaps_uri, "--spn=" + SPN, "jdoe", extra_env={"SSL_CERT_FILE": str(samba_dc.ca_file)})
    assert r.returncode == 0, r.stderr
    out = lines(r)
    assert BOUND_AS_JDOE in out, out
    assert "# 1 records found" in out


def test_lds_with_the_controllers_address_alone(lds, samba_dc):
    # No --spn: the service name comes from the controller's own host name.
    r = lds("--dc=" + samba_dc.address, "jdoe")
    assert r.returncode == 0, r.stderr
    out = lines(r)
    assert BOUND_AS_JDOE in out, out
    assert "# 1 records found" in out


@pytest.mark.parametrize("case, options, reason, outcome", [
    ("wrong password", ["--use-password", "--user=jdoe", "--password=wrong"], "pre-?authentication failed",
     "1023 : ecServerAuthFailed"),
    ("no ticket, no password", [], "Kerberos", "1023 : ecServerAuthFailed"),
    ("LDAPS, the CA not trusted", ["ldaps"], "certificate verif", "1004 : ecPortNotOpened"),
])
def test_lds_failures_end_non_zero_with_the_reason(lds, samba_dc, case, options, reason, outcome):
    server = samba_dc.ldaps_uri if options == ["ldaps"] else samba_dc.ldap_uri
    options = [] if options == ["ldaps"] else options
    samba_dc.kdestroy()
    try:
        r = lds("--dc=" + server, "--spn=" + SPN, *options, "jdoe")
    finally:
        samba_dc.kinit()
    out = r.stdout.decode()
    assert r.returncode != 0, out
    assert r.stderr.decode().splitlines()[-1].endswith(outcome)  # after a prompt, when one was shown
    assert "Bind successful" not in out
    assert re.search(reason, out, re.I), out


# ---------------------------------------------------------------------------
# pyldap and CLDAP


def script_settings(samba_dc):
    return {
        "ldap": samba_dc.ldap_uri, "ldaps": samba_dc.ldaps_uri, "ca": str(samba_dc.ca_file), "spn": SPN,
        "base": ad.BASE, "domain": ad.DOMAIN, "realm": ad.REALM, "netbios": ad.NETBIOS_DOMAIN, "test_ou": ad.TEST_OU,
        "admin": "%s@%s" % (ad.ADMIN, ad.DOMAIN), "admin_password": ad.ADMIN_PASSWORD,
        "jdoe_password": ad.USERS["jdoe"][1],
        "computer": "kavows1", "computer_password": "Kavows1-Pass-1234",
        "changer": "changer", "changer_dn": "CN=Password Changer,CN=Users," + ad.BASE,
        "changer_password": ad.USERS["changer"][1], "changer_new_password": "Changed-Pass-5678",
        "bulk_ou": ad.BULK_OU, "bulk_count": ad.BULK_COUNT}


def run_pyldap_script(installed, samba_dc, name):  # noqa: F811
    env = dict(samba_dc.environment({}), KAVO_TEST_SAMBA=json.dumps(script_settings(samba_dc)))
    return test_pyldap.run_script(installed, name, env=env)


def test_pyldap_against_the_controller(installed, samba_dc):  # noqa: F811
    samba_dc.kinit()
    settings = script_settings(samba_dc)
    try:
        run_pyldap_script(installed, samba_dc, "samba_dc.py")
        # What the script set opens Kerberos sessions: the computer's
        # password and the changed one.
        samba_dc.kinit(settings["computer"].upper() + "$", settings["computer_password"])
        samba_dc.kinit(settings["changer"], settings["changer_new_password"])
    finally:
        samba_dc.kinit()


def test_pyldap_paged_searches_over_a_large_container(installed, samba_dc):  # noqa: F811
    run_pyldap_script(installed, samba_dc, "samba_paging.py")


# `net ads lookup` names the flags of a CLDAP answer in this order.
NET_ADS_FLAGS = [("Is a PDC", "PDC"), ("Is a GC of the forest", "GC"), ("Is an LDAP server", "LDAP"),
                 ("Supports DS", "DS"), ("Is running a KDC", "KDC"), ("Is running time services", "TimeServer"),
                 ("Is the closest DC", "Closest"), ("Is writable", "Writable"),
                 ("Has a hardware clock", "GoodTimeServer"), ("Is a non-domain NC serviced by LDAP server",
                                                               "NonDomainNC")]


def test_cldap_answers_match_samba(installed, samba_dc, tmp_path):  # noqa: F811
    script = ("import pyldap\nat = json.loads(sys.argv[1])\n"
              "print(json.dumps([pyldap.cldap_get_domain_info(at['domain'], at['address'] + ':389', timeout_ms=3000),\n"
              "  pyldap.cldap_get_ldap_controller(at['domain'], at['address'] + ':53', 3000),\n"
              "  pyldap.cldap_get_best_ldap_controller([at['address'] + ':389'], at['domain'], at['address'] + ':53',"
              " 3000)]))\n")
    info, from_dns, best = installed.run_checks(script, json.dumps({"domain": ad.DOMAIN, "address": samba_dc.address}))

    net = samba_dc.net(samba_dc.member_conf(tmp_path / "member"), "ads", "lookup", "-S", samba_dc.address)
    fields = dict(re.findall(r"^[ \t]*([^:\n]+?):[ \t]*(.*?)[ \t]*$", net, re.M))
    assert info["guid"].strip("{}").upper() == fields["GUID"].upper()
    assert (info["forest"], info["domain"], info["host_name"], info["netbios_domain"], info["netbios_hostname"],
            info["server_site"], info["client_site"]) == (
        fields["Forest"], fields["Domain"], fields["Domain Controller"], fields["Pre-Win2k Domain"],
        fields["Pre-Win2k Hostname"], fields["Server Site Name"], fields["Client Site Name"])
    assert info["flags"].split(",") == [ours for theirs, ours in NET_ADS_FLAGS if fields.get(theirs) == "yes"]
    # The answer's version says what was asked for: the tool asks for the
    # controller's address as well (8), net does not.
    assert info["nt_version"] & ~8 == int(fields["NT Version"])
    # DNS of the controller names the controller, for the domain and for
    # the site the controller puts the client in.
    assert from_dns == best == "%s:389" % ad.HOST_NAME


# ---------------------------------------------------------------------------
# Offline domain join


def test_a_provisioning_file_of_the_tool_joins_a_samba_member(samba_dc, tmp_path):
    if not DJOIN_PROVISION.exists():
        pytest.skip("%s is not built" % DJOIN_PROVISION)
    blob = tmp_path / "kavo-odj.txt"
    made = subprocess.run([str(DJOIN_PROVISION), samba_dc.ldaps_uri, str(samba_dc.ca_file),
                           "%s@%s" % (ad.ADMIN, ad.DOMAIN), ad.ADMIN_PASSWORD, "kavoodj1", ad.HOST_NAME, str(blob)],
                          capture_output=True, text=True, env=samba_dc.environment(), timeout=120,
                          preexec_fn=die_with_this_process())
    assert made.returncode == 0, made.stderr
    conf = samba_dc.member_conf(tmp_path / "member", netbios_name="kavoodj1")
    samba_dc.net(conf, "offlinejoin", "requestodj", "loadfile=%s" % blob)
    # The member Samba made of it proves itself to the controller with
    # the machine password the file carried.
    assert "Join is OK" in samba_dc.net(conf, "ads", "testjoin", "-S", samba_dc.address)


def ndrdump_fields(dump):
    """What Samba's ndrdump shows of a provisioning blob: the first
    ODJ_WIN7BLOB's fields (the password is shown redacted) and the Rid of
    the join provider 3 part, as texts and numbers."""
    def first(pattern):
        found = re.search(pattern, dump, re.M)
        assert found, pattern
        return found.group(1)

    def text(field):
        return first(r"^\s+%s\s+: '([^']*)'$" % field)

    def counted(field):
        return first(r"^\s+%s: struct lsa_StringLarge\n(?:.*\n){3}\s+string\s+: '([^']*)'$" % field)

    return {
        "machine": {"domain": text("lpDomain"), "name": text("lpMachineName"),
                    "rid": int(first(r"^\s+Rid\s+: 0x[0-9a-f]+ \((\d+)\)$")),
                    "client_site_name": text("client_site_name")},
        "domain": {"netbios_name": counted("Name"), "dns_name": counted("DnsDomainName"),
                   "forest_name": counted("DnsForestName"), "GUID": first(r"^\s+DomainGuid\s+: (\S+)$"),
                   "SID": first(r"^\s+Sid\s+: (S-[0-9-]+)$")},
        "domain_controller": {"name": text("dc_unc"), "address": text("dc_address"),
                              "address_type": int(first(r"^\s+dc_address_type\s+: \S+ \((\d+)\)$")),
                              "flags": int(first(r"^\s+dc_flags\s+: 0x([0-9a-f]+) "), 16),
                              "site_name": text("dc_site_name")},
    }


def test_a_provisioning_file_of_samba_reads_as_samba_shows_it(installed, samba_dc, tmp_path):  # noqa: F811
    if not os.access(NDRDUMP, os.X_OK):
        pytest.skip("ndrdump is missing (build.sh installs samba-testsuite)")
    # defpwd: the account's password is its name in lower case, so that
    # kinit can type it (Samba's random machine passwords may hold a line
    # feed).
    blob = tmp_path / "samba-odj.txt"
    conf = samba_dc.member_conf(tmp_path / "member")
    samba_dc.net(conf, "offlinejoin", "provision", "domain=" + ad.DOMAIN, "machine_name=kavoodj2", "defpwd",
                 "savefile=%s" % blob, "-U", "%s@%s%%%s" % (ad.ADMIN, ad.REALM, ad.ADMIN_PASSWORD))
    # Samba writes the Base64 text in UTF-16LE, with a byte-order mark and
    # a final NUL; ndrdump and the base64 argument take the text alone.
    data = blob.read_bytes()
    assert data[:2] == b"\xff\xfe" and data[-2:] == b"\0\0"
    text = data[2:-2].decode("utf-16-le")
    (tmp_path / "samba-odj.b64").write_text(text)
    dump = subprocess.run([NDRDUMP, "odj", "ODJ_PROVISION_DATA_serialized_ptr", "struct", "--base64-input",
                           str(tmp_path / "samba-odj.b64")], capture_output=True, text=True, timeout=60,
                          preexec_fn=die_with_this_process())
    assert dump.stdout.rstrip().endswith("dump OK"), dump.stdout + dump.stderr

    from_file, from_text = installed.run_checks(
        "print(json.dumps([k.get_djoin_infos(sys.argv[1]), k.get_djoin_infos(base64=sys.argv[2])]))\n",
        str(blob), text)
    assert from_text == from_file
    password = from_file["machine"].pop("password")
    assert from_file == ndrdump_fields(dump.stdout)
    # What the file says of the domain is the domain's own: its controller
    # at this run's address.
    assert from_file["domain_controller"]["address"] == "\\\\" + samba_dc.address
    assert from_file["domain"]["dns_name"] == ad.DOMAIN

    # The password the file carries opens a Kerberos session of the account.
    assert password == "kavoodj2"
    try:
        samba_dc.kinit("KAVOODJ2$", password)
    finally:
        samba_dc.kinit()
