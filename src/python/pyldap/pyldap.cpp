#include "python/pyldap/pyldap.h"

#include <string>
#include <vector>

#include "directory/ldap_dn.h"
#include "platform/shared_library.h"
#include "python/kavolicences.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/pyldap/pyldap_common.h"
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
  const std::string path = LibraryPathOf(reinterpret_cast<const void*>(&Py_GetVersion));
  if (path.empty()) throw EPythonError(std::string(kRsPythonLibraryNotFound));
  return StringToPy(path).release();
}

PyObject* SysArgv(PyObject* /*args*/) { return ActivePythonEngine().EvalString("sys.argv").release(); }

PyObject* SysPath(PyObject* /*args*/) {
  PythonEngine& engine = ActivePythonEngine();
  engine.ExecString("import sys", "<string>");
  return engine.EvalString("sys.path").release();
}

// The values' escapes decode to bytes that need not be UTF-8: those become
// U+FFFD rather than failing the call.
PyObject* ParseDnFunction(PyObject* args) {
  const char* dn = nullptr;
  if (!PyArg_ParseTuple(args, "s:parse_dn(dn: str)->list[tuple[str,str]]", &dn)) return nullptr;
  PyRef list = Made(PyRef::Steal(PyList_New(0)));
  for (const auto& [type, value] : ParseDn(dn)) {
    PyRef pair = Made(PyRef::Steal(PyTuple_Pack(2, NewPyStr(type).get(), NewPyStr(value).get())));
    if (PyList_Append(list.get(), pair.get()) < 0) ThrowPythonErrorQuietly();
  }
  return list.release();
}

void AddType(PyObject* module, PyTypeObject* type) {
  if (PyModule_AddType(module, type) < 0) CheckPythonError();
}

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

PyObject* CreatePyLdapModule(bool initialise) {
  if (g_module != nullptr) return g_module;
  ActivePythonEngine();
  g_module = Made(NewNativeModule(kPyLdapModuleName, kRsPyLdapModuleDoc.data(), {})).release();
  AddPythonRuntimeFunctions(g_module);
  AddType(g_module, BuildPyLdapAttributeType());
  AddType(g_module, BuildPyLdapResultType());
  AddType(g_module, BuildPyLdapResultListType());
  AddType(g_module, BuildPyNetTlsContextType());
  AddType(g_module, BuildPyLdapClientSettingsType());
  AddNativeModuleFunctions(g_module, {Positional<ParseDnFunction>("parse_dn", "parse_dn(dn: str)->list([str,str])")});
  if (initialise) {
    InitialiseModule(g_module, kPyLdapModuleName);
    AddPyLdapConstants(g_module);
    PyRef version = StringToPy(kBuildVersion);
    if (PyModule_AddObjectRef(g_module, "__version__", version.get()) < 0) CheckPythonError();
  }
  return g_module;
}

void ReleasePyLdapModule() {
  if (g_module != nullptr && Py_IsInitialized() != 0) Py_DECREF(g_module);
  g_module = nullptr;
}

}  // namespace kavo
