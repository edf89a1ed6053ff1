"""The shared slapd of the directory commands' tests serves what they rely
on: the naming contexts of Active Directory in its root entry over ldaps
with the test CA, and the memberof overlay."""

import subprocess

from directory_fixtures import BASE


def ldapsearch(slapd, uri, *args):
    return subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", uri, *args],
                          capture_output=True, text=True, env=slapd.environment(), timeout=30)


def test_root_entry_over_ldaps_with_the_test_ca(slapd):
    done = ldapsearch(slapd, slapd.ldaps_uri, "-b", "", "-s", "base", "*")
    assert done.returncode == 0, done.stderr
    assert "defaultNamingContext: DC=kavo,DC=test" in done.stdout
    assert "configurationNamingContext: CN=Configuration,DC=kavo,DC=test" in done.stdout


def test_group_membership_shows_on_members(slapd):
    done = ldapsearch(slapd, slapd.ldap_uri, "-b", BASE, "(sAMAccountName=jdoe)", "memberOf")
    assert done.returncode == 0, done.stderr
    assert "memberOf: CN=Staff,OU=Staff,DC=kavo,DC=test" in done.stdout


def test_sasl_binds_with_the_tools_of_openldap(slapd, kerberos_realm, kerberos_slapd):
    # DIGEST-MD5 against the cleartext userPassword, GSSAPI with the realm's
    # ticket: what the directory client's binds are checked against.
    digest = subprocess.run(["ldapwhoami", "-Y", "DIGEST-MD5", "-U", "jdoe", "-w", "jdoe-secret", "-H",
                             slapd.ldap_uri], capture_output=True, text=True, env=slapd.environment(), timeout=30)
    assert digest.returncode == 0, digest.stderr
    assert digest.stdout.strip().lower() == "dn:cn=john doe,cn=users,dc=kavo,dc=test"
    kerberos_realm.kinit()
    # -N: the host as given, not its reverse DNS name, makes the service
    # principal (ldap/127.0.0.1).
    gssapi = subprocess.run(["ldapwhoami", "-N", "-Y", "GSSAPI", "-H", kerberos_slapd.ldap_uri], capture_output=True,
                            text=True, env=kerberos_realm.environment(), timeout=30)
    assert gssapi.returncode == 0, gssapi.stderr
    assert gssapi.stdout.strip().lower() == "dn:cn=john doe,cn=users,dc=kavo,dc=test"
