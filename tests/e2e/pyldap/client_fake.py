"""PyLdapClient's membership questions against the fake directory of
tests/servers (KAVO_TEST_FAKE: its ldap address), which knows the in-chain
rule of nested groups: Alice is in Team, Team in Department, Department in
Company and in Big."""

import json
import os

import pyldap
from checks import check, report

FAKE = json.loads(os.environ["KAVO_TEST_FAKE"])
ALICE = "CN=Alice,OU=People,DC=kavo,DC=test"
BASE = "DC=kavo,DC=test"

c = pyldap.PyLdapClient(ldap_server_name=FAKE["ldap"])
for label, args, expected in [
        ("direct", (ALICE, "Team", "", "", False, BASE), True),
        ("nested asked, not direct", (ALICE, "Company", "", "", False, BASE), False),
        ("nested", (ALICE, "Company", "", "", True, BASE), True),
        ("by dn, nested", (ALICE, "", "CN=Department,OU=Groups,DC=kavo,DC=test", "", True, BASE), True),
        ("not a member", ("CN=Bob,OU=People,DC=kavo,DC=test", "Team", "", "", True, BASE), False)]:
    check("get_is_member_of_group " + label, c.get_is_member_of_group(*args), expected)
found, groups = c.get_is_member_of_groups(ALICE, "", ["Company", "Big", "Team"], [], True, BASE)
check("get_is_member_of_groups nested", (found, sorted(groups)), (True, ["Big", "Company", "Team"]))
check("get_is_member_of_groups direct", c.get_is_member_of_groups(ALICE, "", ["Company", "Big"], [], False, BASE),
      (False, []))
check("authorised groups nested", c.get_authorized_user_groups("alice", ["Company", "Nope"], None, BASE, BASE),
      ["Company"])
check("authorised groups of *", c.get_authorized_user_groups("*", ["Company"], None, BASE, BASE), [])

report()
