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
