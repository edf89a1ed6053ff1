"""PyLdapClient finding its server through DNS and CLDAP: test_pyldap.py
points the resolver at its DNS responder (KAVO_RESOLV_CONF, domain
kavo.test). The domain's one service record names a controller whose CLDAP
answer gives the client the site "Branch"; the site's record names the test
slapd, where a second controller answers the CLDAP ping on the same port
number (dc7.kavo.test). KAVO_TEST_DISCOVERY holds the slapd address."""

import json
import os

import pyldap
from checks import check, failure, report

AT = json.loads(os.environ["KAVO_TEST_DISCOVERY"])
ADMIN, ADMIN_PASSWORD = "CN=admin,DC=kavo,DC=test", "admin-secret"

# __init__ with only a domain asks DNS and CLDAP for the server; the site's
# controller names the host, and the SPN follows it.
s = pyldap.PyLdapClient(domain_name="kavo.test", timeout_ms=2000).settings()
check("server of the client's site", (s.target_host, s.kerberos_spn), ("dc7.kavo.test", "LDAP/dc7.kavo.test@KAVO.TEST"))
check("a domain DNS does not know", failure(pyldap.PyLdapClient, domain_name="other.test"),
      "Exception: Unable to find a LDAP server for domain")

# A bind without connect() and without a server finds one the same way,
# for the domain of the resolver configuration.
c = pyldap.PyLdapClient(username=ADMIN, password=ADMIN_PASSWORD)
check("no server before the bind", c.settings().target_host, "")
c.settings().allow_unsafe_password_bind = True
check("bind through the discovery", (c.bind(), c.bound(), c.connected()), (True, True, True))
check("connected to the site's server", (c.settings().target_host, c.settings().target_port),
      ("127.0.0.1", str(AT["slapd_port"])))
check("digest bind through the discovery",
      pyldap.PyLdapClient(username="jdoe", password="jdoe-secret").bind_sasl_digest(), True)

report()
