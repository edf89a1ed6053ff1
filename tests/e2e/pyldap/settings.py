"""PyLdapClientSettings and PyNetTlsContext: construction, attributes, items,
methods, reprs."""

import pyldap
from checks import check, failure, report

Settings = pyldap.PyLdapClientSettings
Tls = pyldap.PyNetTlsContext

NAMES = ["target_host", "target_port", "username", "password", "kerberos_dn", "kerberos_spn", "timeout", "tls",
         "allow_unsafe_password_bind"]
DEFAULTS = {"target_host": "", "target_port": "389", "username": "", "password": "", "kerberos_dn": "",
            "kerberos_spn": "", "timeout": 5000, "tls": False, "allow_unsafe_password_bind": False}

# --- settings: construction ---------------------------------------------------------
s = Settings()
check("defaults", {name: getattr(s, name) for name in NAMES}, DEFAULTS)
check("keys", s.keys(), NAMES)
check("__dict__ is a method", s.__dict__(), DEFAULTS)
check("__dict__ order", list(s.__dict__()), NAMES)
check("keys ignores positional arguments", s.keys(1, 2), NAMES)
check("keys refuses keywords", failure(s.keys, a=1).startswith("TypeError: "), True)
check("allow_unsafe_password_bin", Settings(allow_unsafe_password_bin=True).allow_unsafe_password_bind, True)
f = failure(Settings, allow_unsafe_password_bind=True)
check("allow_unsafe_password_bind is no keyword", f.startswith("TypeError: ") and "allow_unsafe_password_bind" in f,
      True)
s = Settings("dc1.test", "636", timeout=900, tls=1)
check("positional and keyword", (s.target_host, s.target_port, s.timeout, s.tls), ("dc1.test", "636", 900, True))
check("None for a text", failure(Settings, None).startswith("TypeError: TPyLdapClientSettings.__init__(self, "),
      True)
check("too many arguments", failure(Settings, *["x"] * 10).startswith("TypeError: "), True)

# --- settings: attributes and items ------------------------------------------------
VALUES = {"target_host": "h", "target_port": "3268", "username": "u@test", "password": "p", "kerberos_dn": "DC=test",
          "kerberos_spn": "LDAP/h", "timeout": 77, "tls": True, "allow_unsafe_password_bind": True}
by_attribute = Settings()
by_item = Settings()
for name, value in VALUES.items():
    setattr(by_attribute, name, value)
    by_item[name] = value
check("written by attribute", by_attribute.__dict__(), VALUES)
check("written by item", {name: by_item[name] for name in NAMES}, VALUES)
s = Settings()
s.target_host = None
check("None writes the empty text", s.target_host, "")
s.tls = "yes"
check("a flag takes the truth value", s.tls, True)
for key in ["TargetHost", "Mail", None]:
    check("item read of %r" % key, Settings()[key], None)
check("item key of another type", failure(lambda: Settings()[1]), "Exception: Invalid value for str argument")
check("item write outside the names", failure(Settings().__setitem__, "TargetHost", "x"), "KeyError: 'TargetHost'")
check("attribute TargetHost", failure(lambda: Settings().TargetHost).startswith("AttributeError: "), True)
check("unknown attribute write", failure(setattr, Settings(), "other", 1).startswith("AttributeError: "), True)
s = Settings("keep")
check("text given an int", failure(setattr, s, "target_host", 5), "Exception: Invalid value for str argument")
check("timeout given a text", failure(setattr, s, "timeout", "5").startswith("Exception: TypeError: "), True)
check("timeout beyond 32 bits", failure(setattr, s, "timeout", 2 ** 31), "Exception: Range check error")
check("attribute deleted", failure(delattr, s, "target_host"), "Exception: This attribute cannot be deleted")
check("item deleted", failure(s.__delitem__, "target_host"), "Exception: This attribute cannot be deleted")
check("values kept", (s.target_host, s.timeout), ("keep", 5000))
check("repr", repr(s).startswith("<PyLdapClientSettings at ") and repr(s).endswith(">"), True)
# A second __init__ writes every value again, the defaults included.
s = Settings("h", "1", "u", timeout=1)
s.__init__(password="x")
check("second __init__", s.__dict__(), dict(DEFAULTS, password="x"))

# Made by the type alone: no settings behind it.
bare = Settings.__new__(Settings)
NO_SETTINGS = "Exception: This PyLdapClientSettings holds no data: it was made without __init__"
check("bare attribute", failure(lambda: bare.username), NO_SETTINGS)
check("bare item", failure(lambda: bare["username"]), NO_SETTINGS)
check("bare write", failure(setattr, bare, "username", "x"), NO_SETTINGS)
check("bare __dict__", failure(bare.__dict__), NO_SETTINGS)
check("bare keys", bare.keys(), NAMES)
check("bare repr", repr(bare).startswith("<PyLdapClientSettings at "), True)

# --- TLS context ------------------------------------------------------------------
FLAGS = ["enabled", "ignore_certificate_errors", "with_peer_info", "allow_deprecated_tls",
         "client_certificate_authentification", "client_verify_one"]
TEXTS = ["certificate_file", "private_key_file", "private_password", "ca_certificates_file", "cipher_list",
         "host_names_csv", "cipher_name", "peer_issuer", "peer_subject", "peer_info", "last_error"]
t = Tls()
check("TLS defaults", [getattr(t, n) for n in FLAGS + TEXTS], [False] * 6 + [""] * 11)
check("TLS enabled keyword", Tls(enabled=True).enabled, True)
check("TLS positional flags", Tls(True, False, True).with_peer_info, True)
check("TLS every keyword", [getattr(Tls(**{n: True}), n) for n in FLAGS], [True] * 6)
check("TLS text keywords", [getattr(Tls(**{n: n}), n) for n in TEXTS], TEXTS)
check("TLS None for a text", failure(Tls, certificate_file=None).startswith(
    "TypeError: TPyNetTlsContext.__init__(self, with_peer_info : bool = False,"), True)
t.certificate_file = "c.pem"
t.certificate_file = None
check("None writes the empty text", t.certificate_file, "")
t.with_peer_info = "x"
check("a flag takes the truth value", t.with_peer_info, True)
t.last_error = "handshake failed"
check("last_error written", (t.last_error, t.peer_info), ("handshake failed", ""))
EMPTY_REPR = ("{enabled: 0, ignore_certificate_errors: 0, with_peer_info: 0, allow_deprecated_tls: 0, "
              "client_certificate_authentification: 0, client_verify_one: 0, certificate_file: , "
              "private_key_file: , private_password: , ca_certificates_file: , cipher_list: , host_name_csv: , "
              "cipher_name: , peer_issuer: , peer_subject: , peer_info: , last_error: }")
check("TLS repr", repr(Tls()), EMPTY_REPR)
check("TLS repr enabled", repr(Tls(enabled=True)).startswith("{enabled: -1, "), True)
# The key's password never appears in the text.
masked = repr(Tls(private_password="s3cret", host_names_csv="a,b"))
check("TLS repr masks the password", ("s3cret" in masked, "private_password: ***, " in masked,
                                      "host_name_csv: a,b, " in masked), (False, True, True))
t = Tls(enabled=True, cipher_list="HIGH", private_password="p")
t.__init__(cipher_name="x")
check("second __init__ resets the rest", ([getattr(t, n) for n in FLAGS], t.cipher_list, t.private_password,
                                          t.cipher_name), ([False] * 6, "", "", "x"))
check("TLS doc lines", len(Tls.__doc__.split("\n")), 39)
check("TLS property doc", (Tls.enabled.__doc__, Tls.last_error.__doc__),
      (" set by TCrtSocket.OpenBind() method once TLS is established (output)\n",
       " low-level details about the last error at TLS level (output)"))
bare = Tls.__new__(Tls)
NO_CONTEXT = "Exception: Exception occured: This PyNetTlsContext holds no data: it was made without __init__"
check("bare TLS read", failure(lambda: bare.enabled), NO_CONTEXT)
check("bare TLS repr", failure(repr, bare), NO_CONTEXT)

report()
