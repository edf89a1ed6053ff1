/*
 * Builds the pyldap module once and keeps it for the life of the interpreter. Creation makes the
 * module object, then adds the runtime, CLDAP and Kerberos functions, the types, and on request
 * the constants and version. The functions behind it convert their arguments, call the directory
 * or platform code and turn the answer into Python objects. They return null when a Python error
 * is already set and throw C++ exceptions for failures of their own.
 */
#include "python/pyldap/pyldap.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "directory/cldap.h"
#include "directory/ldap_dn.h"
#include "platform/gssapi_loader.h"
#include "platform/shared_library.h"
#include "python/kavolicences.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/pyldap/ldap_client_type.h"
#include "python/pyldap/pyldap_common.h"
#include "python/pyldap/object_types.h"
#include "python/pyldap/pyldap_constants.h"
#include "python/pyldap/result_types.h"
#include "python/pyldap/settings_types.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/cli_messages.h"
#include "resources/pyldap_messages.h"

namespace kavo {
namespace {

// The library the interpreter runs from, as it was opened: the folder, "/"
// and the file name.
PyObject* LibpythonPath(PyObject* /*args*/) {
  // Looks up the library by the address of one of the interpreter's own functions, so the answer
  // is the library in use and not one found by searching.
  const std::string path = LibraryPathOf(reinterpret_cast<const void*>(&Py_GetVersion));
  if (path.empty()) throw EPythonError(std::string(kRsPythonLibraryNotFound));
  return StringToPy(path).release();
}

PyObject* SysArgv(PyObject* /*args*/) { return ActivePythonEngine().EvalString("sys.argv").release(); }

PyObject* SysPath(PyObject* /*args*/) {
  PythonEngine& engine = ActivePythonEngine();
  // Imports sys first so that the expression evaluated next finds the name.
  engine.ExecString("import sys", "<string>");
  return engine.EvalString("sys.path").release();
}

// The values' escapes decode to bytes that need not be UTF-8: those become
// U+FFFD rather than failing the call.
PyObject* ParseDnFunction(PyObject* args) {
  // Points into the string held by args, so it is valid for the length of this call.
  const char* dn = nullptr;
  if (!PyArg_ParseTuple(args, "s:parse_dn(dn: str)->list[tuple[str,str]]", &dn)) return nullptr;
  PyRef list = Made(PyRef::Steal(PyList_New(0)));
  for (const auto& [type, value] : ParseDn(dn)) {
    // The tuple takes its own references to both strings, and the list its own to the pair, so the
    // temporaries here can be released on every pass.
    PyRef pair = Made(PyRef::Steal(PyTuple_Pack(2, NewPyStr(type).get(), NewPyStr(value).get())));
    if (PyList_Append(list.get(), pair.get()) < 0) ThrowPythonErrorQuietly();
  }
  return list.release();
}

// --- CLDAP discovery ------------------------------------------------------------
// The texts these give come from DNS and CLDAP answers: bytes that are not
// UTF-8 become U+FFFD (StringToPy) rather than failing the call.

CldapOptions DiscoveryOptions(const char* name_server, int timeout_ms) {
  // A name server left out or given as None arrives as null, which must not be assigned to a
  // std::string; it becomes the empty text.
  CldapOptions options;
  options.name_server = name_server != nullptr ? name_server : "";
  options.timeout_ms = timeout_ms;
  return options;
}

// The bar in the format makes the first two arguments required and the others optional; z lets
// name_server be None, which s would refuse.
PyObject* CldapGetBestLdapControllerFunction(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"ldap_servers", "domain_name", "name_server", "timeout_ms", nullptr};
  PyObject* ldap_servers = nullptr;
  const char* domain_name = nullptr;
  const char* name_server = nullptr;
  // Stays at 500 when the script gives no timeout, because the parser leaves omitted arguments
  // alone.
  int timeout_ms = 500;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "Os|zi:cldap_get_best_ldap_controller(ldap_servers, domain_name, name_server=None,timeout_ms=500)->str",
          KeywordList(keywords), &ldap_servers, &domain_name, &name_server, &timeout_ms)) {
    return nullptr;
  }
  // Converted before the lookup starts, so an unsuitable argument fails without any waiting on the
  // network.
  const StringArray servers = StringArrayFromPy(ldap_servers);
  return StringToPy(CldapGetBestLdapController(servers, domain_name, DiscoveryOptions(name_server, timeout_ms)))
      .release();
}

// Takes a domain name in place of a list of servers; the options are made the same way as above.
PyObject* CldapGetLdapControllerFunction(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"domain_name", "name_server", "timeout_ms", nullptr};
  const char* domain_name = nullptr;
  const char* name_server = nullptr;
  int timeout_ms = 500;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "s|zi:cldap_get_ldap_controller(domain_name,name_server=None,timeout_ms=500)->str",
                                   KeywordList(keywords), &domain_name, &name_server, &timeout_ms)) {
    return nullptr;
  }
  return StringToPy(CldapGetLdapController(domain_name, DiscoveryOptions(name_server, timeout_ms))).release();
}

// The 14 members in their order; None when no controller answers.
PyObject* CldapGetDomainInfoFunction(PyObject* args, PyObject* kwargs) {
  // All four arguments are optional, and the three texts may also be None.
  static const char* keywords[] = {"domain_name", "ldap_server_address", "ldap_server_port", "timeout_ms", nullptr};
  const char* domain_name = nullptr;
  const char* server_address = nullptr;
  const char* server_port = nullptr;
  int timeout_ms = 500;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "|zzzi:cldap_get_domain_info(domain_name, ldap_server_address, "
                                   "ldap_server_port=\"389\", timeout_ms=500) -> dict",
                                   KeywordList(keywords), &domain_name, &server_address, &server_port,
                                   &timeout_ms)) {
    return nullptr;
  }
  std::string domain = domain_name != nullptr ? domain_name : "";
  // The port falls back to "389" both when omitted and when None, while an empty string is passed
  // on as it is.
  const std::optional<CldapDomainInfo> info =
      CldapLookupDomainInfo(domain, server_address != nullptr ? server_address : "",
                            server_port != nullptr ? server_port : "389", timeout_ms);
  if (!info) Py_RETURN_NONE;
  PyRef dict = Made(PyRef::Steal(PyDict_New()));
  // Going through the JSON form means that the dictionary's keys and their order are decided there
  // and not repeated here.
  const Json members = CldapDomainInfoToJson(*info);
  for (const auto& [key, value] : members.items()) {
    // Whatever is not an integer is read as a string, so a member of another kind, such as a
    // boolean, would need a branch of its own.
    PyRef item =
        value.is_number_integer() ? IntegerToPy(value.get<int32_t>()) : StringToPy(value.get_ref<const std::string&>());
    // The dictionary takes its own reference, and item drops its own at the end of the pass.
    if (PyDict_SetItemString(dict.get(), key.c_str(), item.get()) < 0) ThrowPythonErrorQuietly();
  }
  return dict.release();
}

// --- the Kerberos library ------------------------------------------------------

// Any argument that does not parse is "Bad arguments", as scripts have
// always been told. The path counts from the next first use of Kerberos:
// once the library was opened, it stays.
PyObject* SetGssLibFunction(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"gsslib_path", nullptr};
  const char* path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:set_gsslib(gsslib_path: str)", KeywordList(keywords), &path)) {
    PyErr_Clear();
    PyErr_SetObject(PyExc_Exception, NewPyStr(kRsBadArguments).get());
    return nullptr;
  }
  std::error_code error;
  // An empty path skips the file test and is handed on as it is. The error_code form keeps the
  // test from throwing: a path that cannot be examined counts as no file and gets the same
  // message. Links are followed, so a link to a library passes.
  if (*path != '\0' && !std::filesystem::is_regular_file(path, error)) {
    throw EInvalidArgument(std::string(kRsNoGssLibFound));
  }
  SetGssapiLibraryPath(path);
  Py_RETURN_NONE;
}

// PyModule_AddType readies the type and takes the attribute name from the part of the type's name
// after the last dot.
void AddType(PyObject* module, PyTypeObject* type) {
  if (PyModule_AddType(module, type) < 0) CheckPythonError();
}

// Owns one reference from CreatePyLdapModule until ReleasePyLdapModule; callers get the pointer
// without a reference of their own.
PyObject* g_module = nullptr;

}  // namespace

void AddPythonRuntimeFunctions(PyObject* module) {
  AddNativeModuleFunctions(
      module, {
                  Positional<LibpythonPath>("libpython_path",
                                            "Path to Python runtime Dll/Module loaded by python module"),
                  Positional<SysArgv>("sys_argv", "sys.argv arguments as seen by python module"),
                  Positional<SysPath>("sys_path", "sys.path in module"),
              });
}

// Once the module exists, later calls return it at once and initialise has no effect, so the first
// call decides whether the constants and __version__ are added.
PyObject* CreatePyLdapModule(bool initialise) {
  if (g_module != nullptr) return g_module;
  // Called for its effect alone, before the first Python object is made.
  ActivePythonEngine();
  g_module = Made(NewNativeModule(kPyLdapModuleName, kRsPyLdapModuleDoc.data(), {})).release();
  AddPythonRuntimeFunctions(g_module);
  AddNativeModuleFunctions(
      g_module,
      {
          Keywords<CldapGetBestLdapControllerFunction>(
              "cldap_get_best_ldap_controller",
              "cldap_get_best_ldap_controller(ldap_servers, domain_name=\"\",name_server=\"\",timeout_ms=500)->dict"),
          Keywords<CldapGetLdapControllerFunction>(
              "cldap_get_ldap_controller", "cldap_get_ldap_controller(domain_name=\"\",name_server=\"\",timeout_ms=500)->dict"),
          Keywords<CldapGetDomainInfoFunction>("cldap_get_domain_info",
                                               "cldap_get_domain_info(domain_name, ldap_server_address, "
                                               "ldap_server_port=\"389\", timeout_ms=500) -> dict"),
          Keywords<SetGssLibFunction>("set_gsslib",
                                      "set_gsslib(gsslib_path: str) -> None\r\n"
                                      "Set GSS Lib api path (not available under windows)"),
      });
  // All types are registered before the module is handed out, because the client's answers are
  // instances of the others and those need their types built.
  AddType(g_module, BuildPyLdapAttributeType());
  AddType(g_module, BuildPyLdapResultType());
  AddType(g_module, BuildPyLdapResultListType());
  AddType(g_module, BuildPyLdapObjectType());
  AddType(g_module, BuildPyLdapUserType());
  AddType(g_module, BuildPyLdapGroupType());
  AddType(g_module, BuildPyNetTlsContextType());
  AddType(g_module, BuildPyLdapClientSettingsType());
  AddType(g_module, BuildPyLdapClientType());
  AddNativeModuleFunctions(g_module, {Positional<ParseDnFunction>("parse_dn", "parse_dn(dn: str)->list([str,str])")});
  if (initialise) {
    InitialiseModule(g_module, kPyLdapModuleName);
    AddPyLdapConstants(g_module);
    PyRef version = StringToPy(kBuildVersion);
    // PyModule_AddObjectRef does not take over the reference, so version still releases its own at
    // the end of the block.
    if (PyModule_AddObjectRef(g_module, "__version__", version.get()) < 0) CheckPythonError();
  }
  return g_module;
}

// After the interpreter has shut down the object must not be touched, so the reference is dropped
// only while Python is running. The pointer is cleared either way, and a later CreatePyLdapModule
// builds a new module.
void ReleasePyLdapModule() {
  if (g_module != nullptr && Py_IsInitialized() != 0) Py_DECREF(g_module);
  g_module = nullptr;
}

}  // namespace kavo
