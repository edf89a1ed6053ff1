#pragma once
// The Python module kavolicences: the agent's native services for the
// installation's Python scripts. One module object per process, built on
// first request; its functions are those of the registration table in
// kavolicences.cpp, in the table's order.
//
// Every function follows the same convention at the boundary: it parses
// its arguments first (a parse failure leaves the interpreter's own
// TypeError or OverflowError); any native failure while it works becomes
// the Python exception Exception with the failure's message (some
// functions put a fixed prefix before it); it returns a new reference and
// never NULL without an exception set; "z" arguments given None arrive as
// empty texts.

#include "python/py_ref.h"

namespace kavo {

inline constexpr const char* kKavoLicencesModuleName = "kavolicences";

// The module, built on the first call; every later call returns the same
// object. With `initialise` it is also made importable. When building
// fails, ImportError is set and the module variable (possibly empty) is
// returned. The reference is the module variable's own (borrowed by the
// caller).
PyObject* GetKavoLicencesModule(bool initialise);
// Drops the module variable's reference; a later request builds a new
// module.
void ReleaseKavoLicencesModule();
// Makes `module` importable under `name` (sys.modules).
void InitialiseModule(PyObject* module, const char* name);
// A module holding one type, `type` under `type_name` (the small modules
// built around one client type); with `initialise` also importable and
// given `__version__`, the file version. Raises on failure; the new
// reference is the caller's.
PyObject* NewSingleTypeModule(const char* name, const char* doc, const char* type_name, PyTypeObject* type,
                              bool initialise);

}  // namespace kavo
