#pragma once
// The integer constants of the module pyldap: one per identifier of the
// directory layer's enumerations (and of the element types of its three
// set types), named exactly as the identifier is spelt, lower-case prefix
// included, and worth its ordinal (for a set, the element number: the bit
// position, never the mask).

#include <span>

#include "python/py_ref.h"

namespace kavo {

// One enumeration: its identifiers in ordinal order.
struct PyLdapConstantGroup {
  const char* type_name;
  int count;
  const char* (*identifier)(int ordinal);
};

// The sixteen groups, in the order the module adds them (269 constants).
std::span<const PyLdapConstantGroup> PyLdapConstantGroups();

// Sets one int attribute per identifier on `module`.
void AddPyLdapConstants(PyObject* module);

}  // namespace kavo
