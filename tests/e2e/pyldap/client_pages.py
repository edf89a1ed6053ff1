"""search_all over the pages of tests/servers/fake_pages.py (KAVO_TEST_PAGES:
the ldap addresses of a server of three pages of four entries, and of one
whose third page fails)."""

import gc
import json
import os

import pyldap
from checks import check, report

SERVERS = json.loads(os.environ["KAVO_TEST_PAGES"])
BASE = "DC=kavo,DC=test"
NAMES = ["CN=%s,OU=Page %d,%s" % ("Twin" if i % 4 == 3 else "User %d" % i, i // 4 + 1, BASE) for i in range(12)]

c = pyldap.PyLdapClient(ldap_server_name=SERVERS["pages"])
everything = c.search_all(BASE)
check("every page, in order", list(everything), NAMES)
check("values as arrays", (everything[NAMES[0]]["sAMAccountName"], everything[NAMES[0]]["objectSid"]),
      (["user0"], ["S-1-5-21-1-2-3-1000"]))
check("bytes that are no UTF-8", everything[NAMES[5]]["description"][0].startswith("not \ufffd"), True)
by_cn = c.search_all(BASE, options=[pyldap.roCommonNameAtRoot])
check("a name met again on later pages", [k for k in by_cn if k.startswith("Twin")], ["Twin", "Twin (2)", "Twin (3)"])
check("max_count across pages", list(c.search_all(BASE, max_count=6)), NAMES[:6])
as_list = c.search_all(BASE, options=[pyldap.roNoObjectName])
check("no name at root: a list", (type(as_list), [e["cn"] for e in as_list][:5]),
      (list, ["User 0", "User 1", "User 2", "Twin", "User 4"]))

# The collector is kept out while the dict is made, and left as it was.
check("the collector back on", gc.isenabled(), True)
gc.disable()
c.search_all(BASE)
check("the collector left off", gc.isenabled(), False)
gc.enable()

failing = pyldap.PyLdapClient(ldap_server_name=SERVERS["failing"])
check("a page that fails: []", failing.search_all(BASE), [])
check("and why", failing.result_code(), 51)

report()
