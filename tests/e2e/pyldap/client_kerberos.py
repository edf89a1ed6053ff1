"""PyLdapClient's Kerberos bind against the slapd of the test realm
(KAVO_TEST_SLAPD: its ldap address), with a password and with the ticket
cache."""

import json
import os

import pyldap
from checks import check, report

SLAPD = json.loads(os.environ["KAVO_TEST_SLAPD"])

for label, username, password, expected in [
        ("password", "jdoe", "jdoe-secret", (True, "KAVO.TEST\\jdoe")),
        ("wrong password", "jdoe", "wrong", (False, "")),
        ("ticket cache", None, None, (True, "KAVO.TEST\\jdoe"))]:
    c = pyldap.PyLdapClient(ldap_server_name=SLAPD["ldap"], username=username, password=password)
    check("kerberos bind: " + label, (c.bind_sasl_kerberos(), c.bound()), (expected, expected[0]))
    if expected[0]:
        check("encrypted after kerberos: " + label, c.transmission(), 2)
        check("search after kerberos: " + label, c.search("DC=kavo,DC=test", False, "(sAMAccountName=jdoe)", ["cn"]),
              True)

report()
