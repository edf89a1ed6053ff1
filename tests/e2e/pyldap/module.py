"""The module pyldap as the front end builds it: constants, functions, types,
parse_dn, and the three runtime functions it also gives kavolicences."""

import sys

import kavolicences
import pyldap
from checks import check, failure, report

# --- constants -----------------------------------------------------------------
ints = {name: value for name, value in vars(pyldap).items() if type(value) is int}
check("int constants", len(ints), 269)
for name, value in [("lssWholeSubtree", 2), ("leSuccess", 1), ("atUnicodePwd", 54), ("roAllValuesAsArray", 10),
                    ("lccTlsFirst", 3), ("lkoComputers", 0), ("uacNormalAccount", 8), ("gtSecurity", 6),
                    ("atsUnicodePwd", 13), ("lmoReplace", 2), ("lsaAlways", 3), ("leNoOperation", 74),
                    ("satUserAccount", 5), ("sfAttrIsRdn", 5), ("aoKeepExisting", 3), ("ofUsers", 2),
                    ("lsfDaclSecurityInformation", 2)]:
    check("constant " + name, ints.get(name), value)
check("no DIGEST_ALGO_MD5_SESS", hasattr(pyldap, "DIGEST_ALGO_MD5_SESS"), False)

# --- functions and types, in registration order ---------------------------------
TYPES = ["PyLdapAttribute", "PyLdapResult", "PyLdapResultList", "PyLdapObject", "PyLdapUser", "PyLdapGroup",
         "PyNetTlsContext", "PyLdapClientSettings", "PyLdapClient"]
# __loader__ is the import system's (a built-in module's BuiltinImporter).
check("registration order", [n for n, v in vars(pyldap).items() if callable(v) and not n.startswith("__")],
      ["libpython_path", "sys_argv", "sys_path", "cldap_get_best_ldap_controller", "cldap_get_ldap_controller",
       "cldap_get_domain_info", "set_gsslib"] + TYPES + ["parse_dn"])
check("module doc", pyldap.__doc__, "Module to represent ldap client from mormot2 as a python class")
for function, doc in [(pyldap.libpython_path, "Path to Python runtime Dll/Module loaded by python module"),
                      (pyldap.sys_argv, "sys.argv arguments as seen by python module"),
                      (pyldap.sys_path, "sys.path in module"),
                      (pyldap.cldap_get_best_ldap_controller,
                       'cldap_get_best_ldap_controller(ldap_servers, domain_name="",name_server="",timeout_ms=500)->dict'),
                      (pyldap.cldap_get_ldap_controller,
                       'cldap_get_ldap_controller(domain_name="",name_server="",timeout_ms=500)->dict'),
                      (pyldap.cldap_get_domain_info,
                       'cldap_get_domain_info(domain_name, ldap_server_address, ldap_server_port="389", '
                       'timeout_ms=500) -> dict'),
                      (pyldap.set_gsslib,
                       "set_gsslib(gsslib_path: str) -> None\r\nSet GSS Lib api path (not available under windows)"),
                      (pyldap.parse_dn, "parse_dn(dn: str)->list([str,str])")]:
    check("doc of " + function.__name__, function.__doc__, doc)
for name in TYPES:
    check("module of " + name, getattr(pyldap, name).__module__, "pyldap")

# str() is repr() for every type.
instances = [pyldap.PyLdapAttribute("cn", ["a"]), pyldap.PyLdapResult("CN=a,DC=test", []),
             pyldap.PyLdapResultList([]), pyldap.PyLdapObject(), pyldap.PyLdapUser(), pyldap.PyLdapGroup(),
             pyldap.PyNetTlsContext(), pyldap.PyLdapClientSettings()]
for instance in instances:
    check("str is repr for " + type(instance).__name__, str(instance), repr(instance))

# --- runtime functions -----------------------------------------------------------
check("sys_path", pyldap.sys_path(), sys.path)
check("sys_argv", pyldap.sys_argv(), sys.argv)
check("extra positional arguments are ignored", pyldap.libpython_path(1, 2), pyldap.libpython_path())
check("keywords are refused", failure(pyldap.sys_path, a=1), "TypeError: sys_path() takes no keyword arguments")

# kavolicences ends with the same three functions, positional ones.
functions = [n for n, v in vars(kavolicences).items() if callable(v)]
check("kavolicences rows 89-91", functions[-3:], ["libpython_path", "sys_argv", "sys_path"])
check("kavolicences libpython_path", kavolicences.libpython_path(), pyldap.libpython_path())
check("kavolicences sys_path doc", kavolicences.sys_path.__doc__, "sys.path in module")
check("kavolicences keyword refused", failure(kavolicences.sys_argv, a=1),
      "TypeError: sys_argv() takes no keyword arguments")

# --- parse_dn --------------------------------------------------------------------
for dn, pairs in [
    ("CN=Doe\\2C John,OU=Staff,DC=kavo,DC=test",
     [("CN", "Doe, John"), ("OU", "Staff"), ("DC", "kavo"), ("DC", "test")]),
    ("  CN = Doe , OU=  Staff  ,DC=kavo", [("CN", "Doe"), ("OU", "Staff"), ("DC", "kavo")]),
    ("CN=a\\,b\\=c,DC=x", [("CN", "a,b=c"), ("DC", "x")]),
    ("CN=caf\\C3\\A9", [("CN", "café")]),
    ("CN=\\FF\\FE", [("CN", "\ufffd\ufffd")]),
    ("CN=end\\", [("CN", "end")]),
    ("", []),
    ("CN=a,DC=test,noequal", []),
]:
    check("parse_dn " + repr(dn), pyldap.parse_dn(dn), pairs)
check("parse_dn keyword", failure(pyldap.parse_dn, dn="CN=a").startswith("TypeError: "), True)
check("parse_dn int", failure(pyldap.parse_dn, 1).startswith("TypeError: parse_dn(dn: str)->list[tuple[str,str]]"),
      True)

# --- set_gsslib --------------------------------------------------------------------
check("set_gsslib empty path", pyldap.set_gsslib(""), None)
check("set_gsslib missing file", failure(pyldap.set_gsslib, "/nonexistent/libgssapi_krb5.so"),
      "Exception: No lib file found at gsslib_path")
check("set_gsslib int", failure(pyldap.set_gsslib, 5), "Exception: Bad arguments")

report(file=pyldap.__file__, libpython_path=pyldap.libpython_path(), version=pyldap.__version__,
       kavolicences_version=kavolicences.__version__)
