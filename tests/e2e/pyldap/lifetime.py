"""Objects used when what they show is gone or was never made: an item of a
result list after the list was dropped or refilled, objects made by the type
without __init__ or whose __init__ failed. Each gives a valid value or a
Python exception."""

import gc

import pyldap
from checks import check, failure, report

REPLACED = "Exception: Exception occured: This PyLdapResult showed data that its owner has replaced since: read it again from the owner"

# An item keeps its list alive.
lst = pyldap.PyLdapResultList([pyldap.PyLdapResult("CN=a,DC=test", [pyldap.PyLdapAttribute("cn", ["a"])])])
item = lst.items[0]
del lst
gc.collect()
check("item after the list was deleted", (item.object_name, repr(item)),
      ("CN=a,DC=test", "{object_name : CN=a,DC=test, attributes : {cn : a}}"))
item.object_name = "CN=b,DC=test"
check("item written after the list was deleted", item.object_name, "CN=b,DC=test")

# Once the list's results are replaced, its earlier items refuse.
lst = pyldap.PyLdapResultList([pyldap.PyLdapResult("CN=a,DC=test", [])])
item = lst.items[0]
lst.items = [pyldap.PyLdapResult("CN=c,DC=test", [])]
check("item after items were replaced", failure(lambda: item.object_name), REPLACED)
check("item repr after items were replaced", failure(repr, item), REPLACED)
check("item write after items were replaced", failure(setattr, item, "object_name", "CN=x"), REPLACED)
item = lst.items[0]
lst.__init__([])
check("item after a second __init__", failure(lambda: item.object_attributes), REPLACED)
check("the list itself", (lst.items, repr(lst)), ([], "[]"))
lst.items = 5
item = None
check("a refused items write replaces nothing", lst.items, [])

# Made by the type alone.
NO_DATA = "Exception: Exception occured: This %s holds no data: it was made without __init__"
for cls, readable in [(pyldap.PyLdapAttribute, ["name", "values", "type"]),
                      (pyldap.PyLdapResultList, ["search_time", "items"]),
                      (pyldap.PyNetTlsContext, ["enabled", "cipher_name"])]:
    bare = cls.__new__(cls)
    for name in readable:
        check("bare %s.%s" % (cls.__name__, name), failure(getattr, bare, name), NO_DATA % cls.__name__)
check("bare attribute repr", repr(pyldap.PyLdapAttribute.__new__(pyldap.PyLdapAttribute)), "{}")
check("bare list repr", failure(repr, pyldap.PyLdapResultList.__new__(pyldap.PyLdapResultList)),
      NO_DATA % "PyLdapResultList")
# A result made by the type holds an empty result of its own.
bare = pyldap.PyLdapResult.__new__(pyldap.PyLdapResult)
check("bare result", (bare.object_name, bare.object_attributes, repr(bare)),
      ("", [], "{object_name : , attributes : }"))
# An attribute made without __init__ in a result's attributes.
check("bare attribute as an item", failure(pyldap.PyLdapResult, "CN=a", [pyldap.PyLdapAttribute.__new__(pyldap.PyLdapAttribute)]),
      "Exception: This PyLdapAttribute holds no data: it was made without __init__")

# __init__ that failed.
a = pyldap.PyLdapAttribute.__new__(pyldap.PyLdapAttribute)
check("failed __init__", failure(a.__init__, "cn", ()), "Exception: values must be a list")
check("after a failed __init__", failure(lambda: a.values), NO_DATA % "PyLdapAttribute")
a.__init__("cn", ["x"])
check("after a second, good __init__", a.values, ["x"])

# Users, groups and objects made by the type alone hold an empty record; a
# failed __init__ leaves the one they hold as it was.
for cls in [pyldap.PyLdapObject, pyldap.PyLdapUser, pyldap.PyLdapGroup]:
    bare = cls.__new__(cls)
    check("bare %s" % cls.__name__, failure(lambda: [getattr(bare, n) for n in dir(cls) if not n.startswith("_")]),
          "no failure")
user = pyldap.PyLdapUser(mail="u@kavo.test", user_account_control=[8])
check("user failed __init__", failure(user.__init__, mail="x", user_account_control=["8"]),
      "Exception: Invalid value for LdapClientEntry argument")
check("user after a failed __init__", (user.mail, user.user_account_control), ("u@kavo.test", [8]))
obj = pyldap.PyLdapObject("sam")
check("object failed __init__", failure(obj.__init__, "other", when_changed=5), "Exception: Value is not a datetime")
check("object after a failed __init__", obj.sAMAccountName, "sam")

report()
