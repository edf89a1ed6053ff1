"""Every property of every pyldap type, taken from the types' own
registrations: read, written with a value of the wrong kind, and deleted.
A refused write or deletion raises exactly Exception, with the guard's
prefix, and leaves the value as it was."""

import io
import sys
import types

import pyldap
from checks import check, failure, report

PREFIX = "Exception occured: "

# A valid instance of each type.
FACTORIES = {
    "PyLdapAttribute": lambda: pyldap.PyLdapAttribute("cn", ["alpha"]),
    "PyLdapResult": lambda: pyldap.PyLdapResult("CN=a,DC=test", [pyldap.PyLdapAttribute("cn", ["a"])]),
    "PyLdapResultList": lambda: pyldap.PyLdapResultList([pyldap.PyLdapResult("CN=a,DC=test", [])]),
    "PyLdapObject": lambda: pyldap.PyLdapObject("sam", custom_names=["a"]),
    "PyLdapUser": lambda: pyldap.PyLdapUser("u@kavo.test", member_of=["CN=g"], user_account_control=[8],
                                            primary_group_id=513),
    "PyLdapGroup": lambda: pyldap.PyLdapGroup(513, [1], ["CN=a"]),
    "PyNetTlsContext": lambda: pyldap.PyNetTlsContext(certificate_file="c.pem"),
    "PyLdapClientSettings": lambda: pyldap.PyLdapClientSettings("host"),
    "PyLdapClient": lambda: pyldap.PyLdapClient(),
}
# Getters and setters registered per type.
FAMILY = {"PyLdapAttribute": (3, 3), "PyLdapResult": (2, 1), "PyLdapResultList": (2, 2), "PyLdapObject": (12, 12),
          "PyLdapUser": (9, 9), "PyLdapGroup": (4, 4), "PyNetTlsContext": (17, 17), "PyLdapClientSettings": (0, 0),
          "PyLdapClient": (8, 7)}
READ_ONLY = {("PyLdapResult", "object_attributes"), ("PyLdapClient", "tls_context")}
# What a write of the wrong kind does instead of the guard's refusal.
ACCEPTS_ANYTHING = {("PyLdapAttribute", "name"), ("PyLdapResultList", "search_time"),
                    ("PyLdapResultList", "items"), ("PyLdapUser", "user_account_control"),
                    ("PyLdapUser", "ldap_object"), ("PyLdapGroup", "group_type"), ("PyLdapGroup", "ldap_object")}
OWN_ERROR = {("PyLdapAttribute", "values"): "Exception: values must be a list"}


def wrong_kind(value):
    """A value of another kind than `value`; None where every value is
    accepted (a flag takes the truth value of anything)."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return "text"
    if isinstance(value, str):
        return 5
    if isinstance(value, (list, tuple)):
        return 5
    if isinstance(value, pyldap.PyLdapObject):
        return 5
    raise AssertionError("no wrong kind for " + repr(value))


def raised(f, *args):
    """(exact class, text) of what the call raises; (None, "") when it
    returns."""
    try:
        f(*args)
    except BaseException as e:  # noqa: B902
        return type(e), str(e)
    return None, ""


def shown(obj, name):
    return repr(getattr(obj, name))


typenames = [n for n, v in vars(pyldap).items() if isinstance(v, type) and not n.startswith("__")]
check("every type has a factory", sorted(typenames), sorted(FACTORIES))
for typename in typenames:
    cls = getattr(pyldap, typename)
    properties = [n for n, d in vars(cls).items() if isinstance(d, types.GetSetDescriptorType)]
    getters, setters = FAMILY[typename]
    check(typename + " getters", len(properties), getters)
    check(typename + " setters", len([p for p in properties if (typename, p) not in READ_ONLY]), setters)
    for name in properties:
        label = typename + "." + name
        obj = FACTORIES[typename]()
        before = shown(obj, name)

        # Written with a value of the wrong kind.
        if (typename, name) in READ_ONLY:
            kind, _ = raised(setattr, obj, name, 5)
            check(label + " read-only", kind, AttributeError)
        elif (typename, name) in ACCEPTS_ANYTHING:
            saved, sys.stdout = sys.stdout, io.StringIO()  # the name setter prints a line
            try:
                check(label + " accepts anything", failure(setattr, obj, name, 5), "no failure")
            finally:
                sys.stdout = saved
        elif (typename, name) in OWN_ERROR:
            check(label + " own error", failure(setattr, obj, name, 5), OWN_ERROR[(typename, name)])
        elif wrong_kind(getattr(obj, name)) is not None:
            kind, text = raised(setattr, obj, name, wrong_kind(getattr(obj, name)))
            check(label + " wrong kind class", kind, Exception)
            check(label + " wrong kind prefix", text.startswith(PREFIX), True)
        check(label + " unchanged by the write", shown(obj, name), before)

        # Deleted: refused before the setter's body could run.
        kind, text = raised(delattr, obj, name)
        if (typename, name) in READ_ONLY:
            check(label + " delete", kind, AttributeError)
        else:
            check(label + " delete", (kind, text), (Exception, PREFIX + "This attribute cannot be deleted"))
        check(label + " unchanged by the delete", shown(obj, name), before)

# --- the guard ---------------------------------------------------------------------
bare = pyldap.PyLdapAttribute.__new__(pyldap.PyLdapAttribute)
kind, text = raised(lambda: bare.values)
check("getter failure", (kind, text),
      (Exception, PREFIX + "This PyLdapAttribute holds no data: it was made without __init__"))
kind, text = raised(setattr, bare, "type", 1)
check("setter failure", (kind, text),
      (Exception, PREFIX + "This PyLdapAttribute holds no data: it was made without __init__"))
a = pyldap.PyLdapAttribute("cn", ["x"])
kind, text = raised(setattr, a, "type", 2 ** 70)
check("a number beyond 64 bits", (kind, text.startswith(PREFIX + "OverflowError: ")), (Exception, True))
# An exception the body sets itself passes unchanged.
check("body's own exception", raised(setattr, a, "values", (1,)), (Exception, "values must be a list"))
# Constructors report their failures without the prefix.
check("constructor failure", raised(pyldap.PyLdapResult, "CN=a", [1]),
      (Exception, "ERROR while creating PyLdapResult. result item is not a PyLdapAttribute"))

report()
