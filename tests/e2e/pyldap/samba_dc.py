"""PyLdapClient against a real Active Directory domain controller (Samba;
KAVO_TEST_SAMBA holds its addresses, names and passwords): binds of each
kind, the root entry, searches, users, groups and membership, a computer
account and a password change. The test checks the account and the new
password with kinit afterwards."""

import json
import os

import pyldap
from checks import check, failure, report

DC = json.loads(os.environ["KAVO_TEST_SAMBA"])
BASE = DC["base"]
OCCURED = "Exception: Exception occured: "
JDOE = "CN=John Doe,CN=Users," + BASE


def client(uri=DC["ldaps"], username=DC["admin"], password=DC["admin_password"], **kwargs):
    return pyldap.PyLdapClient(ldap_server_name=uri, username=username, password=password,
                               ca_certificates_file=DC["ca"], **kwargs)


def kerberos_client(username=None, password=None):
    c = pyldap.PyLdapClient(ldap_server_name=DC["ldap"], username=username, password=password)
    # The controller is reached by its address: its service name is given.
    c.settings().kerberos_spn = DC["spn"]
    return c


# Simple binds: over LDAPS only, and the controller's refusal of a wrong
# password is a result, not an exception.
c = client()
check("simple bind over ldaps", (c.bind(), c.bound(), c.transmission()), (True, True, 2))
check("password in clear refused unsent", failure(client(DC["ldap"]).bind)[:len(OCCURED)], OCCURED)
c = client(password="wrong")
check("wrong password", (c.bind(), c.bound(), c.result_code()), (False, False, 49))

# Kerberos, sealed on plain LDAP: with a password, and with the ticket the
# test put in the cache.
JDOE_PRINCIPAL = DC["realm"] + "\\jdoe"
for label, username, password, expected in [
        ("password", "jdoe", DC["jdoe_password"], (True, JDOE_PRINCIPAL)),
        ("wrong password", "jdoe", "wrong", (False, "")),
        ("ticket cache", None, None, (True, JDOE_PRINCIPAL))]:
    k = kerberos_client(username, password)
    check("kerberos bind: " + label, (k.bind_sasl_kerberos(), k.bound()), (expected, expected[0]))
    if expected[0]:
        check("sealed: " + label, k.transmission(), 2)
        check("search after kerberos: " + label,
              k.search(BASE, False, "(sAMAccountName=jdoe)", ["cn"]), True)

# The root entry.
c = client()
c.bind()
check("root entry", (c.root_dn(), c.default_dn(), c.config_dn(), c.netbios_dn()),
      (BASE, BASE, "CN=Configuration," + BASE, DC["netbios"]))
check("mechanisms", (c.supports("GSSAPI"), c.supports("GSS-SPNEGO"), c.supports("DIGEST-MD5")), (True, True, False))
check("well known objects", (c.well_known_object(0), c.well_known_object(10)),
      ("CN=Computers," + BASE, "CN=Users," + BASE))

# Searches.
c.search_scope = 2
check("search", c.search(BASE, False, "(sAMAccountName=jdoe)", ["mail", "userPrincipalName"]), True)
found = [(r.object_name, {a.name: a.values for a in r.object_attributes}) for r in c.search_result()]
check("search result", found, [(JDOE, {"mail": ["jdoe@" + DC["domain"]],
                                       "userPrincipalName": ["jdoe@" + DC["domain"]]})])
check("search_first", c.search_first(BASE, "(sAMAccountName=staff1)", ["cn"]).object_name,
      "CN=Staff One,CN=Users," + BASE)
check("search_object", c.search_object(JDOE, "(objectClass=*)", "sAMAccountName").values, ["jdoe"])

# Users, groups and membership.
check("get_users leaves disabled accounts out", sorted(c.get_users(match="staff*")), ["staff1", "staff2"])
check("get_users with disabled ones", "disabled" in c.get_users(match="dis*", unfilter_uac=[]), True)
check("get_groups", sorted(c.get_groups(match="*Staff")), ["EveryoneStaff", "Staff"])
check("get_user_dn", c.get_user_dn("jdoe")[:2], (JDOE, 513))
check("get_group_dn", c.get_group_dn("Staff"), "CN=Staff," + DC["test_ou"])
check("get_user_info", type(c.get_user_info("jdoe", with_member_of=True)).__name__, "PyLdapUser")
check("get_group_info", [type(v).__name__ for v in c.get_group_info("Staff", "", with_member=True)],
      ["bool", "PyLdapGroup"])
check("member", c.get_is_member_of_group(JDOE, "Staff", "", nested=False), True)
check("not a member", c.get_is_member_of_group(JDOE, "Managers", "", nested=False), False)
check("member through a group", (c.get_is_member_of_group(JDOE, "EveryoneStaff", "", nested=True),
                                 c.get_is_member_of_group(JDOE, "EveryoneStaff", "", nested=False)), (True, False))
check("member of groups", c.get_is_member_of_groups(JDOE, "", ["Staff", "Managers"], [], False), (True, ["Staff"]))
check("authorised groups", sorted(c.get_authorized_user_groups("jdoe", ["Staff", "Managers", "EveryoneStaff"])),
      ["EveryoneStaff", "Staff"])

# A computer account.
computers = c.well_known_object(0)
check("add_computer", c.add_computer(computers, DC["computer"], DC["computer_password"], True), (True, ""))
account = c.search_first(computers, "(cn=%s)" % DC["computer"], ["sAMAccountName", "userAccountControl"])
values = {a.name: a.values for a in account.object_attributes}
check("the computer's account", (values["sAMAccountName"], values["userAccountControl"]),
      ([DC["computer"].upper() + "$"], ["4096"]))

# A password change by the user, with the old password, over LDAPS.
u = client(username=DC["changer"] + "@" + DC["domain"], password=DC["changer_password"])
check("bind before the change", u.bind(), True)
check("modify_password", u.modify_password(DC["changer_dn"], DC["changer_password"], DC["changer_new_password"]),
      True)
check("modify_password with the old password again",
      u.modify_password(DC["changer_dn"], DC["changer_password"], "Another-Pass-987"), False)

report()
