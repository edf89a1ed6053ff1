#pragma once
// The pyldap types over directory answers (directory/ldap_result.h):
//
// - PyLdapAttribute(name, values, attribute_type=0): name (str; a write
//   only prints "This setter does not exist." on sys.stdout), values (the
//   readable forms; writing a list appends its texts, all or none), type
//   (the known attribute type's ordinal, 0 to 56); repr "{cn : a, b}".
// - PyLdapResult(object_name, object_attributes): object_name (a write is
//   normalised: CN, then OU, then DC parts), object_attributes (read-only:
//   PyLdapAttribute copies); repr "{object_name : ..., attributes : ...}".
// - PyLdapResultList(items): search_time (microseconds; writes are
//   ignored), items (PyLdapResult objects that show the list's own
//   results; writing a list replaces them with copies of its
//   PyLdapResult items); repr "[...]".
//
// Property failures reach Python as Exception("Exception occured: " +
// message); the constructors' own failures carry the bare message.
//
// A PyLdapResult from a list's items keeps the list alive and raises once
// the list's results are replaced (a write of items, __init__ again). A
// PyLdapAttribute or PyLdapResultList made by the type alone holds nothing:
// its properties raise (the attribute's repr is "{}").

#include <cstdint>
#include <memory>

#include "directory/ldap_result.h"
#include "python/py_ref.h"
#include "python/pyldap/held_record.h"

namespace kavo {

struct PyLdapAttributeRecord {
  HeldRecord<LdapAttribute> attribute;
};

// Made with an empty result of its own.
struct PyLdapResultRecord {
  PyLdapResultRecord() { result.Own(std::make_unique<LdapResult>()); }
  HeldRecord<LdapResult> result;
};

struct PyLdapResultListRecord {
  std::unique_ptr<LdapResultList> list;
  // Counts the replacements of the results, which PyLdapResult objects
  // showing one of them compare with the count they were made at.
  uint64_t generation = 0;
};

PyTypeObject* BuildPyLdapAttributeType();
PyTypeObject* BuildPyLdapResultType();
PyTypeObject* BuildPyLdapResultListType();

}  // namespace kavo
