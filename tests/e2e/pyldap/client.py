"""PyLdapClient without a server: construction, the server-name rules,
properties, views and the calls refused before anything is sent."""

import gc

import pyldap
from checks import check, failure, report

OCCURED = "Exception: Exception occured: "

# The defaults; nothing connects.
c = pyldap.PyLdapClient()
s = c.settings()
check("defaults", (c.connected(), c.bound(), c.seq(), c.version, c.search_scope, c.search_aliases,
                   c.search_size_limit, c.search_time_limit, c.search_page_size, c.search_cookie,
                   c.tls_context.ignore_certificate_errors, c.transmission(), c.result_code()),
      (False, False, 0, 3, 2, 3, 0, 0, 0, "", False, 0, 0))
check("default settings", (s.target_host, s.target_port, s.timeout, s.tls, s.username, s.kerberos_spn),
      ("", "389", 5000, False, "", ""))
check("repr and str", (repr(c), str(c)), ("Ldap Client from mormot2 by Kavo",) * 2)
check("results and referrals", (c.search_result(), c.referals()), ([], []))

# The settings argument: a PyLdapClientSettings, copied.
REFUSED = "Exception: Argument for PyLdapClient must be LdapClientSettings"
for label, value in [("None", None), ("a str", "ldap://x"), ("a dict", {}),
                     ("made without __init__", pyldap.PyLdapClientSettings.__new__(pyldap.PyLdapClientSettings))]:
    check("settings " + label, failure(pyldap.PyLdapClient, value), REFUSED)
given = pyldap.PyLdapClientSettings(target_host="dc", target_port="636", tls=True, username="u", timeout=900)
c = pyldap.PyLdapClient(given)
given.target_host = "other"
s = c.settings()
check("settings copied", (s.target_host, s.target_port, s.tls, s.username, s.timeout), ("dc", "636", True, "u", 900))

# Server names: (name, host, port, tls, kerberos_dn).
for name, expected in [
        ("ldaps://dc1.kavo.test", ("dc1.kavo.test", "636", True, "")),
        ("dc1.kavo.test:636", ("dc1.kavo.test", "636", True, "")),
        ("dc1.kavo.test:3268", ("dc1.kavo.test", "3268", False, "")),
        ("dc1.kavo.test", ("dc1.kavo.test", "389", False, "")),
        ("LDAP://dc1.kavo.test:1389/DC=kavo,DC=test", ("dc1.kavo.test", "1389", False, "DC=kavo,DC=test")),
        ("http://dc1.kavo.test", ("", "389", False, "")),
        ("", ("", "389", False, ""))]:
    s = pyldap.PyLdapClient(ldap_server_name=name).settings()
    check("server name " + name, (s.target_host, s.target_port, s.tls, s.kerberos_dn), expected)
for name in ["ldap://", "//", "dc1:0", "dc1:port"]:
    check("bad server name " + name, failure(pyldap.PyLdapClient, ldap_server_name=name),
          "Exception: Bad LDAP server name " + name)

# Domain and server together: no discovery, the SPN from both.
c = pyldap.PyLdapClient(domain_name="kavo.test", ldap_server_name="ldaps://dc1.kavo.test", username="jdoe",
                        password="pw", ca_certificates_file="/tmp/ca.pem", ignore_certificate_errors=True)
s = c.settings()
check("spn, user and password", (s.kerberos_spn, s.username, s.password), ("LDAP/dc1.kavo.test@KAVO.TEST", "jdoe", "pw"))
check("tls options", (c.tls_context.ca_certificates_file, c.tls_context.ignore_certificate_errors),
      ("/tmp/ca.pem", True))
check("spn of an empty server name",
      pyldap.PyLdapClient(domain_name="kavo.test", ldap_server_name="").settings().kerberos_spn, "LDAP/@KAVO.TEST")
check("no spn without a domain", pyldap.PyLdapClient(ldap_server_name="dc1").settings().kerberos_spn, "")
check("argument errors", failure(pyldap.PyLdapClient, domain_name=5)[:47],
      "TypeError: PyLdapClient.__init__(self, settings")

# Properties.
c = pyldap.PyLdapClient()
c.search_scope = 258
c.search_aliases = 0x101
c.search_cookie = None
c.search_size_limit = 7
check("low bytes", (c.search_scope, c.search_aliases, c.search_cookie, c.search_size_limit), (2, 1, "", 7))
check("page size beyond 32 bits", failure(setattr, c, "search_page_size", 2 ** 31)[:len(OCCURED)], OCCURED)
check("cookie of another type", failure(setattr, c, "search_cookie", 5), OCCURED + "Invalid value for str argument")
check("tls_context read-only", failure(setattr, c, "tls_context", None)[:14], "AttributeError")

# tls_context views share the client's context and outlive `del client`.
c = pyldap.PyLdapClient()
a, b = c.tls_context, c.tls_context
a.cipher_list = "HIGH"
check("two views, one context", (a is b, b.cipher_list), (False, "HIGH"))
settings_view = c.settings()
c.new_tls_context(True, "cert.pem", "key.pem", "secret", "ca.pem")
check("new_tls_context", (a.cipher_list, a.certificate_file, a.private_key_file, a.private_password,
                          a.ca_certificates_file, a.ignore_certificate_errors),
      ("", "cert.pem", "key.pem", "secret", "ca.pem", False))
check("new_tls_context() clears", (c.new_tls_context(), a.certificate_file, a.ignore_certificate_errors),
      (None, "", False))
del c
gc.collect()
settings_view.target_host = "kept"
check("views after del client", (a.cipher_list, settings_view.target_host), ("", "kept"))

# Calls refused before anything is sent.
c = pyldap.PyLdapClient()
check("well_known_object out of range", (c.well_known_object(12), c.well_known_object(-1)), (None, None))
check("digest 9", failure(c.bind_sasl_digest, 9), OCCURED + "Unknown digest algorithm 9: the algorithms are 0 to 8")
check("digest -1", failure(c.bind_sasl_digest, -1)[:len(OCCURED)], OCCURED)
check("connect [3]", failure(c.connect, [3]), OCCURED + "Unknown discover mode 3: the modes are 0 to 2")
check("connect a tuple", failure(c.connect, (0,)), OCCURED + "Invalid value for LdapClientEntry argument")
check("connected takes no argument", failure(c.connected, True)[:9], "TypeError")
check("__del__ keeps the client", (c.__del__(), c.connected()), (None, False))
check("nothing sent", c.seq(), 0)

# An object without a client: every call raises.
NO_CLIENT = OCCURED + "This PyLdapClient holds no client: it was made without __init__ or its __init__ failed"
bare = pyldap.PyLdapClient.__new__(pyldap.PyLdapClient)
failed = pyldap.PyLdapClient()
check("failed second __init__", failure(failed.__init__, ldap_server_name="//"), "Exception: Bad LDAP server name //")
for label, obj in [("bare", bare), ("failed __init__", failed)]:
    for call in [lambda: obj.connected(), lambda: obj.search_scope, lambda: obj.tls_context, lambda: obj.bind(),
                 lambda: obj.settings(), lambda: setattr(obj, "version", 2)]:
        check("no client: " + label, failure(call), NO_CLIENT)
    check("no client repr: " + label, repr(obj), "Ldap Client from mormot2 by Kavo")

report()
