"""PyLdapObject, PyLdapUser and PyLdapGroup: construction, properties, the
user's items, flag lists and the reprs with their spacing."""

import operator
from datetime import datetime

import pyldap
from checks import check, failure, report

PREFIX = "Exception: Exception occured: "
ZERO = (1899, 12, 30, 0, 0, 0, 5, 364, -1)


def as_tuple(moment):
    return tuple(moment.timetuple())


# --- PyLdapObject ---------------------------------------------------------------
before = datetime.now().replace(microsecond=0)
plain = pyldap.PyLdapObject()
after = datetime.now()
TEXTS = ["sAMAccountName", "distinguished_name", "canonical_name", "name", "CN", "description", "object_sid",
         "object_guid"]
check("object texts empty", [getattr(plain, n) for n in TEXTS], [""] * 8)
check("object custom lists empty", (plain.custom_names, plain.custom_values), ([], []))
for name in ["when_created", "when_changed"]:
    got = getattr(plain, name)
    check("object " + name + " is the time of construction", as_tuple(before)[:6] <= got[:6] <= as_tuple(after)[:6],
          True)

check("object when_created None", failure(pyldap.PyLdapObject, when_created=None),
      "Exception: Value is not a datetime")
check("object text given None", failure(pyldap.PyLdapObject, None).startswith(
    "TypeError: TPyLdapObject.__init__(self, sAMAccountName : str"), True)
check("object unknown keyword", failure(pyldap.PyLdapObject, cn="x").startswith("TypeError: "), True)
check("object custom item not a str", failure(pyldap.PyLdapObject, custom_names=["a", 1]),
      "Exception: Invalid value for str argument")
check("object custom names as a tuple", pyldap.PyLdapObject(custom_names=("a", "b")).custom_names, ["a", "b"])



def make_full():
    return pyldap.PyLdapObject("sam", "CN=n,DC=kavo", "kavo/n", "n", "c", "d", "S-1-5-21-1", "guid",
                               when_created=datetime(2024, 3, 5, 14, 30, 15), when_changed=datetime(2024, 3, 6),
                               custom_names=["a", "b"], custom_values=["1", "2"])


full = make_full()
OBJECT_TEXT = ("{sAMAccountName : sam, distinguishedName : CN=n,DC=kavo, canonicalName : kavo/n, name : n,  CN : c, "
               " description : d,  objectSid : S-1-5-21-1,  objectGUId : guid,  whenCreated : 2024-03-05 14:30:15, "
               " whenChanged : 2024-03-06,  customNames : a, b customValues : 1, 2}")
check("object repr", repr(full), OBJECT_TEXT)
check("object repr: two blanks before CN", "name : n,  CN : c" in repr(full), True)
check("object str", str(full), repr(full))

# Dates: written as datetime (seconds kept), read as the 9-item tuple.
created = full.when_created
full.when_changed = datetime(2025, 1, 2, 3, 4, 5, 678901)
check("when_changed written", full.when_changed, (2025, 1, 2, 3, 4, 5, 3, 2, -1))
check("when_created kept", full.when_created, created)
check("writing back a read tuple", failure(setattr, full, "when_changed", full.when_changed),
      PREFIX + "Value is not a datetime")
check("when_changed None", failure(setattr, full, "when_changed", None), PREFIX + "Value is not a datetime")
check("when_changed kept after refusals", full.when_changed, (2025, 1, 2, 3, 4, 5, 3, 2, -1))
full.custom_values = None
check("custom_values None empties", full.custom_values, [])
check("custom_values not a list", failure(setattr, full, "custom_values", "x"),
      PREFIX + "Invalid value for list argument")
check("text not a str", failure(setattr, full, "name", 5), PREFIX + "Invalid value for str argument")
full.name = None
check("text None empties", full.name, "")

# --- PyLdapUser -----------------------------------------------------------------
user = pyldap.PyLdapUser()
check("user dates zero", (user.pwd_last_set, user.last_logon), (ZERO, ZERO))
check("user flags empty", user.user_account_control, [])
check("user primary group 0", user.primary_group_id, 0)
check("user repr without flags", "userAccountControl : []" in repr(user), True)
check("user str", str(user), repr(user))

dated = pyldap.PyLdapUser(pwd_last_set=datetime(2024, 1, 2, 3, 4, 5), last_logon=datetime(2024, 6, 7, 8, 9, 10))
check("pwd_last_set", dated.pwd_last_set, as_tuple(datetime(2024, 1, 2, 3, 4, 5)))
check("last_logon", dated.last_logon, as_tuple(datetime(2024, 6, 7, 8, 9, 10)))
dated.pwd_last_set = None
check("pwd_last_set None is zero", dated.pwd_last_set, ZERO)
# The zero date is a date the directory never set: "Never" in the repr.
check("repr of a date and of none", ("pwd_last_set : Never," in repr(dated),
                                     "last_logon : 2024-06-07 08:09:10," in repr(dated)), (True, True))
check("pwd_last_set text", failure(setattr, dated, "pwd_last_set", "2024"), PREFIX + "Value is not a datetime")

flagged = pyldap.PyLdapUser(user_account_control=[12, 8])
check("flags read", flagged.user_account_control, [8, 12])
check("flags in repr",
      "userAccountControl : [USER_ACCOUNT_CONTROL_NORMAL_ACCOUNT, USER_ACCOUNT_CONTROL_PASSWORD_DONOT_EXPIRE]"
      in repr(flagged), True)
check("flags as item", flagged["user_account_control"], "NormalAccount,PasswordDoNotExpire")
# The two flags without a repr name are still flags.
flagged.user_account_control = [15, 23, 99, -1]
check("unnamed flags read", flagged.user_account_control, [15, 23])
check("unnamed flags not in repr", "userAccountControl : []" in repr(flagged), True)
check("unnamed flags as item", flagged["user_account_control"], "KerberosTrustedForDelegation,UserUseAesKeys")
flagged.user_account_control = 5
check("a value that is not a list changes nothing", flagged.user_account_control, [15, 23])
for items in [["8"], [8.0], [2 ** 70], [None]]:
    check("flag item %r" % (items,), failure(setattr, flagged, "user_account_control", [1] + items),
          PREFIX + "Invalid value for LdapClientEntry argument")
    check("constructor flag item %r" % (items,), failure(pyldap.PyLdapUser, user_account_control=items),
          "Exception: Invalid value for LdapClientEntry argument")
check("refused lists change nothing", flagged.user_account_control, [15, 23])
flagged.user_account_control = []
check("empty list clears", flagged.user_account_control, [])
check("built with an empty list", pyldap.PyLdapUser(user_account_control=[]).user_account_control, [])

item_user = pyldap.PyLdapUser("u@kavo.test", "U", "u@mail", member_of=["CN=g"], primary_group_id=513)
check("keys", item_user.keys(), ["user_principal_name", "display_name", "mail", "pwd_last_set", "last_logon",
                                 "member_of", "user_account_control", "primary_group_id"])
check("items", [item_user[k] for k in item_user.keys()],
      ["u@kavo.test", "U", "u@mail", ZERO, ZERO, ["CN=g"], "", 513])
check("item primary_group_id", item_user["primary_group_id"], item_user.primary_group_id)
check("item with another case", item_user["Mail"], None)
check("item None", item_user[None], None)
check("item key not a str", failure(lambda: item_user[5]), "Exception: Invalid value for str argument")
check("item assignment", failure(operator.setitem, item_user, "mail", "x").startswith("TypeError: "), True)
check("len", failure(len, item_user).startswith("TypeError: "), True)

check("negative primary group", failure(setattr, item_user, "primary_group_id", -1), PREFIX + "Range check error")
check("primary group beyond 32 bits", failure(setattr, item_user, "primary_group_id", 2 ** 31),
      PREFIX + "Range check error")
check("primary group kept", item_user.primary_group_id, 513)
check("constructor negative primary group", failure(pyldap.PyLdapUser, primary_group_id=-5),
      "Exception: Range check error")

USER_ERROR = "Exception: member_of and user_account_control must be a list. a_ldap_object must be a PyLdapObject "
for kwargs in [{"member_of": ("CN=g",)}, {"user_account_control": 8}, {"a_ldap_object": None},
               {"a_ldap_object": pyldap.PyLdapUser()}]:
    check("user list error %r" % (kwargs,), failure(pyldap.PyLdapUser, **kwargs), USER_ERROR)

part = pyldap.PyLdapObject(canonical_name="kavo.test/Users/u", name="u")
with_part = pyldap.PyLdapUser(a_ldap_object=part)
check("a_ldap_object copied", with_part.ldap_object.canonical_name, "kavo.test/Users/u")
assigned = pyldap.PyLdapUser()
assigned.ldap_object = part
check("ldap_object assigned", assigned.ldap_object.canonical_name, "kavo.test/Users/u")
copy = assigned.ldap_object
copy.name = "changed"
check("ldap_object hands out a copy", assigned.ldap_object.name, "u")
assigned.ldap_object = "not an object"
check("ldap_object of another kind changes nothing", assigned.ldap_object.name, "u")
check("user repr", repr(with_part), "{Primary_group_id : 0, member_of : , userPrincipalName : , displayName : , "
      "mail : , pwd_last_set : Never, last_logon : Never, userAccountControl : [], ldap_object : "
      + repr(part) + "}")

# --- PyLdapGroup ----------------------------------------------------------------
group = pyldap.PyLdapGroup(513, [6, 1], ["CN=a", "CN=b"], a_ldap_object=make_full())
check("group repr", repr(group), "{Primary_group_id : 513, member : CN=a, CN=b, group_type : "
      "[GROUP_TYPE_GLOBAL, GROUP_TYPE_SECURITY], ldap_object : " + OBJECT_TEXT + "}")
check("group str", str(group), repr(group))
check("group type read", group.group_type, [1, 6])
group.group_type = 3
check("group type not a list changes nothing", group.group_type, [1, 6])
group.group_type = [0, 7, 100]
check("group type outside the table ignored", group.group_type, [0])
check("group repr of none", "group_type : []" in repr(pyldap.PyLdapGroup()), True)
GROUP_ERROR = "Exception: group_type, member must be list. a_ldap_object must be a PyLdapObject"
for kwargs in [{"member": ("CN=a",)}, {"group_type": 1}, {"a_ldap_object": 5}]:
    check("group list error %r" % (kwargs,), failure(pyldap.PyLdapGroup, **kwargs), GROUP_ERROR)
check("group negative id", failure(pyldap.PyLdapGroup, -1), "Exception: Range check error")
check("group id not an int", failure(pyldap.PyLdapGroup, "x").startswith("TypeError: "), True)

# --- made by the type alone: a complete, empty record -----------------------------
for cls in [pyldap.PyLdapObject, pyldap.PyLdapUser, pyldap.PyLdapGroup]:
    bare = cls.__new__(cls)
    check(cls.__name__ + " without __init__", repr(bare).startswith("{") and str(bare) == repr(bare), True)
bare_user = pyldap.PyLdapUser.__new__(pyldap.PyLdapUser)
check("bare user", (bare_user.user_account_control, bare_user["mail"], bare_user.ldap_object.when_created),
      ([], "", ZERO))

# --- docs -----------------------------------------------------------------------
check("object doc lines", len(pyldap.PyLdapObject.__doc__.split("\n")), 16)
check("user doc lines", len(pyldap.PyLdapUser.__doc__.split("\n")), 16)
check("group doc lines", len(pyldap.PyLdapGroup.__doc__.split("\n")), 9)
check("user doc first line", pyldap.PyLdapUser.__doc__.split("\n")[0],
      " high-level information of a User in the LDAP database")
check("property docs", (pyldap.PyLdapObject.when_created.__doc__, pyldap.PyLdapUser.user_account_control.__doc__,
                        pyldap.PyLdapGroup.group_type.__doc__, pyldap.PyLdapGroup.member.__doc__),
      (" DateTime", " enum USER_ACCOUNT_CONTROL_*", " enum GROUP_TYPE_*", ""))

report()
