#pragma once
// The pyldap type PyLdapClient: a directory client (LdapCheckMember of
// directory/ad_queries.h) for scripts.
//
//   c = pyldap.PyLdapClient(ldap_server_name="ldaps://dc1.corp.test", username="jdoe@corp.test", password="...")
//   if c.bind() and c.search(c.default_dn(), False, "(cn=jdoe)", ["mail"]):
//       print(c.search_result()[0].object_name)
//
// Construction never connects: binds connect on demand (CLDAP discovery,
// 500 ms), searches over the connection there is. Failures of properties
// and methods reach Python as Exception("Exception occured: " + message);
// construction failures carry the bare message. A failed connection, bind
// or search is an answer (False, None), with result_code() and
// result_string() telling why.
//
// Lifetimes: search_result() hands out copies. search_first(),
// search_object_from_attributes() and search_object() hand out objects
// showing an entry of the client's results; they keep the client alive and
// raise once a later call of the client replaced those results. The views
// from tls_context and settings() keep the client alive and stay valid.

#include <cstdint>
#include <memory>

#include "directory/ad_queries.h"
#include "python/py_ref.h"
#include "python/py_type.h"

namespace kavo {

// Frees a client after wiping the password its settings hold: the
// password a script handed over must not linger in freed memory.
struct WipingClientDeleter {
  void operator()(LdapCheckMember* client) const noexcept;
};
using OwnedLdapClient = std::unique_ptr<LdapCheckMember, WipingClientDeleter>;

struct PyLdapClientRecord {
  // Made by __init__; none before (or when __init__ failed early).
  OwnedLdapClient client;
  // Counts the calls that may replace the client's search results; the
  // objects showing one of its entries compare it with the count they were
  // made at.
  uint64_t generation = 0;
  // Its calls wait on the server without the interpreter lock.
  RecordUse use;
  RecordUse::Held Hold() { return use.Hold(); }
};

// The hold of the PyLdapClient `owner` (RecordUse); none when it is no
// client.
RecordUse::Held HoldOwningClient(PyObject* owner);

PyTypeObject* BuildPyLdapClientType();

}  // namespace kavo
