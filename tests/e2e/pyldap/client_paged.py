"""Paged searches against the "paged" mode of tests/servers/fake_ldap.py
(KAVO_TEST_FAKE: its ldap address, its entry count and its cookie style):
a server that hands back the same cookie on every page but the last still
gives every entry; one whose pages never bring an entry ends as a failure
that says why."""

import json
import os
import warnings

import pyldap
from checks import check, report

FAKE = json.loads(os.environ["KAVO_TEST_FAKE"])
BASE = "DC=kavo,DC=test"

c = pyldap.PyLdapClient(ldap_server_name=FAKE["ldap"])
with warnings.catch_warnings(record=True) as warned:
    warnings.simplefilter("always")
    everything = c.search_all(BASE)
if FAKE["entries"]:
    check("search_all every entry", (type(everything).__name__, len(everything)), ("dict", FAKE["entries"]))
    check("search_all no warning", [str(w.message) for w in warned], [])
else:
    check("search_all of a loop", everything, [])
    check("search_all warns why", ["clientLoop" in str(w.message) for w in warned], [True])

# A script's own loop over the cookie.
c.search_page_size = 1000
c.search_cookie = ""
names = []
while True:
    ok = c.search(BASE, False, "(objectClass=*)", [])
    names += [r.object_name for r in c.search_result()]
    if not ok or not c.search_cookie:
        break
check("script paging", (ok, len(set(names))), (bool(FAKE["entries"]), FAKE["entries"]))
report()
