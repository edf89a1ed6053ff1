"""Paged searches against a real Active Directory domain controller (Samba;
KAVO_TEST_SAMBA): a container holding more entries than two pages, read
with search_all and with a loop over search_page_size. Samba hands back the
same paging cookie on every page after the first."""

import json
import os

import pyldap
from checks import check, report

DC = json.loads(os.environ["KAVO_TEST_SAMBA"])
EXPECTED = ["bulk%04d" % i for i in range(1, DC["bulk_count"] + 1)]

c = pyldap.PyLdapClient(ldap_server_name=DC["ldaps"], username=DC["admin"], password=DC["admin_password"],
                        ca_certificates_file=DC["ca"])
c.bind()

everything = c.search_all(DC["bulk_ou"], "(objectClass=user)", ["sAMAccountName"])
check("search_all: every entry",
      sorted(v["sAMAccountName"][0] for v in everything.values()) if isinstance(everything, dict) else everything,
      EXPECTED)

for page_size in (500, 1000):
    c.search_page_size = page_size
    c.search_cookie = ""
    names, pages = [], 0
    while True:
        pages += 1
        if not c.search(DC["bulk_ou"], False, "(objectClass=user)", ["sAMAccountName"]):
            break
        names += [a.values[0] for r in c.search_result() for a in r.object_attributes if a.name == "sAMAccountName"]
        if not c.search_cookie or pages > len(EXPECTED):
            break
    check("pages of %d: every entry" % page_size, sorted(names), EXPECTED)

report()
