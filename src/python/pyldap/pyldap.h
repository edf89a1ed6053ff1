#pragma once
// The Python module pyldap: directory access for the installation's
// scripts. Its functions (libpython_path, sys_argv, sys_path; the CLDAP
// discovery cldap_get_best_ldap_controller, cldap_get_ldap_controller and
// cldap_get_domain_info over directory/cldap.h; set_gsslib, the Kerberos
// library opened on first use; parse_dn), its types (pyldap/result_types.h,
// pyldap/object_types.h, pyldap/settings_types.h) and one int constant per
// identifier of the directory layer's enumerations
// (pyldap/pyldap_constants.h); the client type is pyldap/ldap_client_type.h.
//
// Module functions report a native failure as Exception with the bare
// message; arguments that do not match their format give the
// interpreter's own TypeError.

#include "python/py_ref.h"

namespace kavo {

// The module, built with its functions and types on the first call and
// kept for the process; later calls return it unchanged. With `initialise`
// the first call also makes it importable and adds the constants and
// __version__. A failure while building propagates (the module, as far as
// it was built, stays kept). The reference is the module variable's own.
PyObject* CreatePyLdapModule(bool initialise);
// Drops the module variable's reference at the end of the run.
void ReleasePyLdapModule();

// Adds libpython_path(), sys_argv() and sys_path() to `module`: the
// library the interpreter was loaded from, and sys.argv and sys.path as
// __main__ sees them (sys_argv evaluates sys.argv there without importing
// anything, so it fails where the script never imported sys).
void AddPythonRuntimeFunctions(PyObject* module);

}  // namespace kavo
