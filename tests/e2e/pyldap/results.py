"""PyLdapAttribute, PyLdapResult and PyLdapResultList: construction,
properties, reprs and the results a list's items show."""

import pyldap
from checks import check, failure, report

Attribute = pyldap.PyLdapAttribute
Result = pyldap.PyLdapResult
ResultList = pyldap.PyLdapResultList

# --- PyLdapAttribute ------------------------------------------------------------
a = Attribute("cn", ["alpha", "beta"])
check("attribute repr", repr(a), "{cn : alpha, beta}")
check("attribute values and type", (a.values, a.type, a.name), (["alpha", "beta"], 0, "cn"))
check("attribute without values", repr(Attribute("cn", [])), "{cn : }")
check("attribute keywords", Attribute(values=["x"], name="sn", attribute_type=pyldap.atSurName).type, 7)
check("values must be a list", failure(Attribute, "cn", ("a",)), "Exception: values must be a list")
check("a value of another type", failure(Attribute, "cn", ["a", 1]), "Exception: Invalid value for str argument")
check("None values are empty texts", Attribute("cn", [None]).values, [""])
check("missing values", failure(Attribute, "cn").startswith("TypeError: TPyLdapAttribute.__init__(self, "), True)
check("unknown type", failure(Attribute, "cn", [], 57), "Exception: Unknown attribute type 57: the known types are 0 to 56")
a = Attribute("cn", ["alpha"])
a.values = ["gamma"]
check("values appended", a.values, ["alpha", "gamma"])
a.values = ["gamma"]
check("values appended again", a.values, ["alpha", "gamma", "gamma"])
check("values given a tuple", failure(setattr, a, "values", ("x",)), "Exception: values must be a list")
check("values given a bad item", failure(setattr, a, "values", ["ok", 2]),
      "Exception: Exception occured: Invalid value for str argument")
check("a refused list adds nothing", a.values, ["alpha", "gamma", "gamma"])
a.type = pyldap.atObjectSid
check("type written", a.type, 36)
check("type out of range", failure(setattr, a, "type", -1),
      "Exception: Exception occured: Unknown attribute type -1: the known types are 0 to 56")
check("name written", failure(setattr, a, "name", "other"), "no failure")
check("name unchanged", a.name, "cn")
check("docs", (Attribute.name.__doc__, Attribute.values.__doc__, Attribute.type.__doc__),
      (" The attribute name\n", " The attribute values", " The attribute values"))
check("attribute doc", Attribute.__doc__, "Represent an Ldap Attribute\n\n        Attributes:\n"
      "            name (str): The attribute name\n\n            values (List[str]): The attribute values")

# --- PyLdapResult -----------------------------------------------------------------
for name, expected in [("cn=alpha,dc=test", "CN=alpha,DC=test"), ("dc=test,cn=alpha", "CN=alpha,DC=test"),
                       ("o=test", ""), ("dc=test,ou=x,cn=a", "CN=a,OU=x,DC=test")]:
    check("object_name of " + name, Result(name, []).object_name, expected)
r = Result("CN=alpha,DC=test", [Attribute("cn", ["alpha"])])
check("result repr", repr(r), "{object_name : CN=alpha,DC=test, attributes : {cn : alpha}}")
check("result repr without attributes", repr(Result("CN=alpha,DC=test", [])),
      "{object_name : CN=alpha,DC=test, attributes : }")
r = Result("CN=a,DC=t", [Attribute("cn", ["a"]), Attribute("cn", ["b"]), Attribute("sn", [])])
check("same names merge, no values add nothing", [(x.name, x.values) for x in r.object_attributes],
      [("cn", ["a", "b"])])
check("items must be attributes", failure(Result, "CN=a", [1]),
      "Exception: ERROR while creating PyLdapResult. result item is not a PyLdapAttribute")
check("object_attributes must be a list", failure(Result, "CN=a", ()), "Exception: object_attributes must be a list")
check("an empty name is refused", failure(Result, "CN=a", [Attribute("", ["x"])]).startswith("Exception: "), True)
copies = r.object_attributes
copies[0].values = ["c"]
check("object_attributes are copies", r.object_attributes[0].values, ["a", "b"])
check("copies keep the type", Result("CN=a", [Attribute("sn", ["x"])]).object_attributes[0].type, pyldap.atSurName)
check("object_attributes is read-only", failure(setattr, r, "object_attributes", []).startswith("AttributeError: "),
      True)
r.object_name = "dc=x,cn=y"
check("object_name normalised", r.object_name, "CN=y,DC=x")
r.object_name = None
check("object_name None", r.object_name, "")
check("object_name given an int", failure(setattr, r, "object_name", 1),
      "Exception: Exception occured: Invalid value for str argument")

# --- PyLdapResultList ---------------------------------------------------------------
first = Result("CN=one,DC=test", [Attribute("cn", ["one"])])
second = Result("CN=two,DC=test", [])
lst = ResultList([first, 1, second])
check("list holds copies", [x.object_name for x in lst.items], ["CN=one,DC=test", "CN=two,DC=test"])
check("search_time", lst.search_time, 0)
lst.search_time = 5
check("search_time write ignored", lst.search_time, 0)
check("list repr", repr(lst), "[" + repr(first) + ", " + repr(second) + "]")
check("empty list repr", repr(ResultList([])), "[]")
check("items must be a list", failure(ResultList, (first,)), "Exception: items must be a list")
first.object_name = "CN=changed"
check("copies do not follow the originals", lst.items[0].object_name, "CN=one,DC=test")
lst.items[0].object_name = "CN=renamed,DC=test"
check("items show the list's own results", lst.items[0].object_name, "CN=renamed,DC=test")
lst.items = [second]
check("items replaced", [x.object_name for x in lst.items], ["CN=two,DC=test"])
lst.items = 5
check("items given an int", [x.object_name for x in lst.items], ["CN=two,DC=test"])
lst.items = lst.items + lst.items
check("items given its own items", [x.object_name for x in lst.items], ["CN=two,DC=test"] * 2)

report()
