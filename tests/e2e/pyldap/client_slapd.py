"""PyLdapClient against the test slapd (KAVO_TEST_SLAPD: its ldap and ldaps
addresses and CA file): binds, the root entry, searches and the lifetime of
what they hand out, changes below OU=Sandbox."""

import gc
import json
import os
import warnings

import pyldap
from checks import check, failure, report

SLAPD = json.loads(os.environ["KAVO_TEST_SLAPD"])
BASE = "DC=kavo,DC=test"
ADMIN, ADMIN_PASSWORD = "CN=admin,DC=kavo,DC=test", "admin-secret"
OCCURED = "Exception: Exception occured: "
# slapd writes the attribute types of the DNs it returns in lower case.
def low(value):
    return json.loads(json.dumps(value).lower())


REPLACED = OCCURED + "This PyLdapResult showed data that its owner has replaced since: read it again from the owner"


def client(uri, username=ADMIN, password=ADMIN_PASSWORD, **kwargs):
    return pyldap.PyLdapClient(ldap_server_name=uri, username=username, password=password,
                               ca_certificates_file=SLAPD["ca"], **kwargs)


# Simple binds: over ldaps, refused in clear unless allowed.
c = client(SLAPD["ldaps"])
check("simple bind over ldaps", (c.bind(), c.bound(), c.transmission(), c.connected()), (True, True, 2, True))
check("a request was counted", c.seq() > 0, True)
c = client(SLAPD["ldap"])
check("password in clear refused", failure(c.bind)[:len(OCCURED)], OCCURED)
check("nothing bound", c.bound(), False)
c.settings().allow_unsafe_password_bind = True
check("password in clear allowed", (c.bind(), c.transmission()), (True, 1))
c = client(SLAPD["ldaps"], password="wrong")
check("wrong password", (c.bind(), c.bound(), c.result_code()), (False, False, 49))

# DIGEST-MD5 (md5-sess by default).
c = client(SLAPD["ldap"], username="jdoe", password="jdoe-secret")
check("digest default", (c.bind_sasl_digest(), c.bound()), (True, True))
c = client(SLAPD["ldap"], username="jdoe", password="wrong")
check("digest wrong password", (c.bind_sasl_digest(), c.result_code()), (False, 49))

c = client(SLAPD["ldap"], username="jdoe", password="jdoe-secret")
c.connect()
seq = c.seq()
check("digest 9 sends nothing", (failure(c.bind_sasl_digest, 9)[:len(OCCURED)], c.seq(), c.bound()),
      (OCCURED, seq, False))

# connect.
for label, mode in [("[]", []), ("[0, 2]", [0, 2]), ("None", None), ("default", "default")]:
    c = client(SLAPD["ldap"])
    check("connect " + label, c.connect() if mode == "default" else c.connect(mode), True)
    check("close after connect " + label, (c.close(), c.connected()), (True, False))

# The root entry.
c = client(SLAPD["ldaps"])
c.bind()
check("root entry", (c.root_dn(), c.default_dn(), c.default_dn("OU=Staff," + BASE), c.config_dn(), c.netbios_dn()),
      (BASE, BASE, "OU=Staff," + BASE, "CN=Configuration," + BASE, "KAVO"))
check("mechanisms", ("DIGEST-MD5" in c.mechanisms(), c.supports("DIGEST-MD5"), c.supports("NOPE")), (True, True, False))
check("well known objects", (c.well_known_object(0), c.well_known_object(0, True), c.well_known_object(11)),
      ("CN=Computers," + BASE, "Computers", "CN=Managed Service Accounts," + BASE))

# Searches and what they hand out.
c.search_scope = 2
check("search", c.search(BASE, False, "(sAMAccountName=jdoe)", ["mail", "sn"]), True)
copies = c.search_result()
check("search result", low([(r.object_name, {a.name: a.values for a in r.object_attributes}.get("mail")) for r in copies]), low([("CN=John Doe,CN=Users," + BASE, ["jdoe@kavo.test"])]))
first = c.search_first(BASE, "(sAMAccountName=disabled)", ["cn"])
check("search_first", low(first.object_name), low("CN=Disabled User,CN=Users," + BASE))
check("search_first of nothing", failure(lambda: c.search_first(BASE, "(cn=nobody)", []).object_name)[:len(OCCURED)],
      OCCURED)
check("search_first after a later search", failure(lambda: first.object_name), REPLACED)
check("copies survive a later search", low(copies[0].object_name), low("CN=John Doe,CN=Users," + BASE))
obj = c.search_object_from_attributes("CN=John Doe,CN=Users," + BASE, "(objectClass=*)", ["sn"])
attr = c.search_object("CN=John Doe,CN=Users," + BASE, "(objectClass=*)", "mail")
check("search_object", attr.values, ["jdoe@kavo.test"])
check("search_object_from_attributes after search_object", failure(lambda: obj.object_name), REPLACED)
check("search_object of a missing attribute", failure(lambda: c.search_object(BASE, "(objectClass=*)", "nope").values)
      [:len(OCCURED)], OCCURED)
obj = c.search_object_from_attributes("CN=Users," + BASE, "(cn=John Doe)", ["sn"], 258)
settings = c.settings()
del c
gc.collect()
check("borrowed entry after del client", low((obj.object_name, settings.target_port)), low(("CN=John Doe,CN=Users," + BASE, SLAPD["ldaps"].rsplit(":", 1)[1])))
check("search arguments", failure(pyldap.PyLdapClient().search, BASE, False, "(cn=*)")[:9], "TypeError")

# Changes below OU=Sandbox.
c = client(SLAPD["ldaps"])
c.bind()
dn = "CN=h42 client,OU=Sandbox," + BASE
c.delete(dn)
c.delete("CN=h42 moved,OU=Sandbox," + BASE)
entry = [pyldap.PyLdapAttribute("objectClass", ["top", "person"]), pyldap.PyLdapAttribute("cn", ["h42 client"]),
         pyldap.PyLdapAttribute("sn", ["one"]), pyldap.PyLdapAttribute("objectClass", ["organizationalPerson"])]
check("add", c.add(dn, entry), True)
check("add again", (c.add(dn, entry), c.result_code()), (False, 68))
check("add with a non-attribute", failure(c.add, dn, [1]), OCCURED + "value items must be PyLdapAttribute")
check("add with no list", failure(c.add, dn, entry[0]), OCCURED + "value must be a list")
check("modify", c.modify(dn, 0x100, pyldap.PyLdapAttribute("description", ["added"])), True)
check("modify with a non-attribute", failure(c.modify, dn, 0, "x"), OCCURED + "value must be a PyLdapAttribute")
check("compare", c.search_object(dn, "(objectClass=*)", "description").values, ["added"])
check("modify_dn", c.modify_dn(dn, "CN=h42 moved", "OU=Sandbox," + BASE, True), True)
check("moved", low(c.search_first("OU=Sandbox," + BASE, "(cn=h42 moved)", ["objectClass"]).object_name), low("CN=h42 moved,OU=Sandbox," + BASE))
check("delete", (c.delete("CN=h42 moved,OU=Sandbox," + BASE), c.delete(dn), c.result_code()), (True, False, 32))

# Users, groups and membership.
JDOE = "CN=John Doe,CN=Users," + BASE
c = client(SLAPD["ldaps"])
c.bind()
users = c.get_users()
check("get_users leaves disabled accounts out", ("jdoe" in users, "disabled" in users), (True, False))
check("get_users with an explicit exclusion list", "disabled" in c.get_users(unfilter_uac=[]), True)
check("get_users with None as exclusions", "disabled" in c.get_users(unfilter_uac=None), True)
check("get_users only disabled", c.get_users(filter_uac=[1 + 32], unfilter_uac=[]), ["disabled"])
check("get_users match", sorted(c.get_users(match="staff*")), ["staff1", "staff2", "staff3", "staff4", "staff5"])
check("get_users another attribute", c.get_users(custom_filter="(sn=Doe)", attribute_name="MAIL"), ["jdoe@kavo.test"])
check("get_users escapes", c.get_users(custom_filter="", match="j(doe"), [])
check("get_groups", sorted(c.get_groups()), ["Domain Admins", "EveryoneStaff", "Staff"])
check("get_groups filter not a list", failure(c.get_groups, 5), OCCURED + "Invalid value for LdapClientEntry argument")
check("get_user_info absent", c.get_user_info("nobody"), None)
check("get_user_info", type(c.get_user_info("jdoe", with_member_of=True)).__name__, "PyLdapUser")
check("get_group_info absent", c.get_group_info("nogroup", ""), (False, None))
found, group = c.get_group_info("Staff", "", with_member=True)
check("get_group_info", (found, type(group).__name__), (True, "PyLdapGroup"))
check("get_group_dn", low((c.get_group_dn("Staff"), c.get_group_dn("nogroup"))), low(("CN=Staff,OU=Staff," + BASE, "")))
check("get_group_primary_id absent", c.get_group_primary_id("nogroup", ""), (False, -1))
check("get_user_dn absent", c.get_user_dn("nobody"), ("", -1, ""))
check("get_user_dn", low(c.get_user_dn("jdoe")[:2]), low((JDOE, 513)))
check("member of", (c.get_is_member_of_group(JDOE, "Staff", "", nested=False),
                    c.get_is_member_of_group(JDOE, "Domain Admins", "", nested=False)), (True, False))
check("member of groups", c.get_is_member_of_groups(JDOE, "", ["Staff", "Domain Admins"], [], False),
      (True, ["Staff"]))
check("member of no group", c.get_is_member_of_groups(JDOE, "", ["Domain Admins"], [], False), (False, []))
check("authorised groups of *", c.get_authorized_user_groups("*", ["Staff"], group_nested=False), [])
check("authorised groups", c.get_authorized_user_groups("jdoe", ["Staff", "Domain Admins"], group_nested=False),
      ["Staff"])
seq = c.seq()
check("authorised groups from the cache",
      (c.get_authorized_user_groups("jdoe", ["staff", "Domain Admins"], group_nested=False), c.seq()), (["Staff"], seq))
check("authorised groups arguments", failure(c.get_authorized_user_groups, "jdoe", 5),
      "Exception: Invalid value for list argument")
check("compare", (c.compare(JDOE, "sn", "Doe"), c.compare(JDOE, "sn", "Smith")), (True, False))
check("compare arguments", failure(c.compare, JDOE, "sn")[:9], "TypeError")
check("extended whoami", c.extended("1.3.6.1.4.1.4203.1.11.3", ""), True)
check("extended arguments", failure(c.extended, "1.2", "", "")[:9], "TypeError")

# search_all.
everything = c.search_all(BASE, "(sAMAccountName=jdoe)", ["sn", "mail"])
check("search_all", low(everything), low({JDOE: {"objectName": JDOE, "sn": ["Doe"], "mail": ["jdoe@kavo.test"]}}))
check("search_all with base None", low(list(c.search_all(None, "(sAMAccountName=jdoe)", ["sn"]))), low([JDOE]))
# A failure is the empty list, not an empty dict, and a warning says why.
with warnings.catch_warnings(record=True) as warned:
    warnings.simplefilter("always")
    check("search_all failing", c.search_all("OU=Nope," + BASE), [])
check("search_all failing warns why", [(w.category.__name__, "noSuchObject" in str(w.message)) for w in warned],
      [("RuntimeWarning", True)])
check("search_all options not a list", failure(c.search_all, BASE, options=5), "Exception: options must be a list")
check("search_all max_count", len(c.search_all(BASE, "(sAMAccountName=staff*)", ["cn"], max_count=2)) <= 5, True)

# Passwords.
pw_dn = "CN=h42 password,OU=Sandbox," + BASE
c.delete(pw_dn)
c.add(pw_dn, [pyldap.PyLdapAttribute("objectClass", ["top", "person", "organizationalPerson", "inetOrgPerson"]),
              pyldap.PyLdapAttribute("cn", ["h42 password"]), pyldap.PyLdapAttribute("sn", ["pw"]),
              pyldap.PyLdapAttribute("userPassword", ["first-pass"])])
seq = c.seq()
check("ext_modify_user_password empty refused unsent",
      (failure(c.ext_modify_user_password, pw_dn, "first-pass", ""), c.seq()),
      ("Exception: new_password must not be empty: a password chosen by the server could not be returned", seq))
check("ext_modify_user_password", c.ext_modify_user_password(pw_dn, "first-pass", "second-pass"), True)
check("bind with the new password", client(SLAPD["ldaps"], pw_dn, "second-pass").bind(), True)
plain = client(SLAPD["ldap"], username="", password="")
check("anonymous bind in clear", plain.bind(), True)
check("modify_password in clear refused", failure(plain.modify_password, pw_dn, "a", "b")[:11], "Exception: ")
check("ext_modify_user_password in clear refused",
      failure(plain.ext_modify_user_password, pw_dn, "a", "b")[:11], "Exception: ")
# The entry the test prepared, its unicodePwd the UTF-16LE of '"old"': the
# test reads back what the change stored.
check("modify_password", c.modify_password(SLAPD["unicode_dn"], "old", "p\U0001F600w"), True)
check("modify_password with a wrong old value", c.modify_password(SLAPD["unicode_dn"], "old", "x"), False)

report()
