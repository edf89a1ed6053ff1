"""The CLDAP discovery functions against the scripted controllers and DNS
server that test_pyldap.py starts; their addresses arrive as JSON in
KAVO_TEST_DISCOVERY."""

import json
import os

import pyldap
from checks import check, failure, report

at = json.loads(os.environ["KAVO_TEST_DISCOVERY"])
dns = at["dns"]

# --- cldap_get_domain_info -------------------------------------------------------
info = pyldap.cldap_get_domain_info("kavo.test", at["gc_writable"], timeout_ms=2000)
check("the 14 keys in order", list(info), ["nt_version", "logon_type", "flags", "guid", "forest", "domain",
                                           "host_name", "netbios_domain", "netbios_hostname", "unk", "user", "ip",
                                           "server_site", "client_site"])
check("values", info, {
    "nt_version": 5, "logon_type": "User", "flags": "GC,Writable", "guid": "{2D5B2D1E-3A8F-7B4E-9C0D-1A2B3C4D5E6F}",
    "forest": "kavo.test", "domain": "kavo.test", "host_name": "dc1.kavo.test", "netbios_domain": "KAVO",
    "netbios_hostname": "DC1", "unk": "", "user": "", "ip": "127.0.0.1", "server_site": "Default-First-Site-Name",
    "client_site": "Branch"})
host, port = at["gc_writable"].rsplit(":", 1)
check("port given apart", pyldap.cldap_get_domain_info(domain_name="kavo.test", ldap_server_address=host,
                                                       ldap_server_port=port, timeout_ms=2000)["flags"],
      "GC,Writable")
check("silent controller: None after the time-out",
      pyldap.cldap_get_domain_info("kavo.test", at["silent"], timeout_ms=300), None)
check("nt_version beyond 31 bits",
      failure(pyldap.cldap_get_domain_info, "kavo.test", at["large_version"], timeout_ms=2000),
      "Exception: Range check error")
# Names from the network that are not UTF-8 come through with U+FFFD.
odd = pyldap.cldap_get_domain_info("kavo.test", at["not_utf8"], timeout_ms=2000)
check("bytes that are not UTF-8", (odd["host_name"], odd["server_site"]), ("dc\ufffd.kavo.test", "Site\ufffd"))
check("timeout not an int", failure(pyldap.cldap_get_domain_info, timeout_ms="x").startswith("TypeError: "), True)

# --- cldap_get_best_ldap_controller ----------------------------------------------
# The first controller that answers with a client site makes its site's
# controllers, as DNS lists them, the choice.
check("site-aware choice",
      pyldap.cldap_get_best_ldap_controller([at["silent"], at["gc_writable"]], "kavo.test", dns, 1000),
      "branch-dc.kavo.test:3268")
# Without a site the choice is among the listed servers.
check("no site: one of the list",
      pyldap.cldap_get_best_ldap_controller(ldap_servers=[at["no_site"], at["silent"]], domain_name="kavo.test",
                                            name_server=dns, timeout_ms=300) in [at["no_site"], at["silent"]], True)
check("empty list", pyldap.cldap_get_best_ldap_controller([], "kavo.test", dns, 300), "")
check("None as the list", pyldap.cldap_get_best_ldap_controller(None, "kavo.test"), "")
check("servers not a list", failure(pyldap.cldap_get_best_ldap_controller, 5, "kavo.test"),
      "Exception: Invalid value for list argument")
check("domain missing", failure(pyldap.cldap_get_best_ldap_controller, []).startswith(
    "TypeError: cldap_get_best_ldap_controller("), True)

# --- cldap_get_ldap_controller -----------------------------------------------------
check("controller from DNS", pyldap.cldap_get_ldap_controller("kavo.test", dns, 1000), "dc1.kavo.test:389")
check("no controller in DNS", pyldap.cldap_get_ldap_controller("other.test", name_server=dns, timeout_ms=1000), "")

report()
