#pragma once
// The pyldap types PyLdapClientSettings and PyNetTlsContext: Python views
// of a directory client's connection settings and of its TLS context.
//
// PyLdapClientSettings(target_host="", target_port="389", username="",
// password="", kerberos_dn="", kerberos_spn="", timeout=5000, tls=False,
// allow_unsafe_password_bin=False) -- the last keyword without its final
// "d", as scripts have always written it -- shows nine settings as
// attributes and as items: target_host, target_port, username, password,
// kerberos_dn, kerberos_spn (str; None writes ""), timeout (int,
// milliseconds), tls and allow_unsafe_password_bind (bool; a write takes
// the truth value). An item key outside the nine reads None and is refused
// for a write (KeyError); keys() lists the nine names, __dict__() maps
// them to their values. Failures reach Python as Exception with the bare
// message; attributes and items cannot be deleted.
//
// PyNetTlsContext(enabled=False, ...) has seventeen properties over the
// fields of NetTlsContext (platform/tls_context.h), six flags and eleven
// texts, reached through the guarded entry points ("Exception occured: "
// before a failure's message). Its repr prints every field, flags as -1
// and 0, and "***" for a private key password that is set: the text ends
// up in logs.
//
// Both hold their record as their own (made from Python by __init__), or
// borrow one that a PyLdapClient holds, keeping a reference to that client
// (HeldRecord::Borrow on an instance made with NewNativeInstance). An
// instance made by the type alone holds nothing: reading any of its
// values raises.

#include "directory/ldap_client.h"
#include "platform/tls_context.h"
#include "python/py_ref.h"
#include "python/pyldap/held_record.h"
#include "python/pyldap/ldap_client_type.h"

namespace kavo {

// A view of a client's settings or TLS context is used as the client is,
// one call at a time (RecordUse).
struct PyLdapClientSettingsRecord {
  HeldRecord<LdapClientSettings> settings;
  RecordUse::Held Hold() { return HoldOwningClient(settings.owner()); }
};

struct PyNetTlsContextRecord {
  HeldRecord<NetTlsContext> context;
  RecordUse::Held Hold() { return HoldOwningClient(context.owner()); }
};

PyTypeObject* BuildPyLdapClientSettingsType();
PyTypeObject* BuildPyNetTlsContextType();

}  // namespace kavo
