#include "python/module_function.h"

#include "python/py_type.h"
#include "python/python_engine.h"

namespace kavo {

void SetPythonExceptionFromNative(const std::exception& error) { SetGuardedFailure({}, error); }

void SetPythonExceptionFromUnknown() { SetGuardedUnknownFailure({}); }

PyObject* EnsureErrorForNull(PyObject* result) {
  if (result == nullptr && PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "native function returned no result and no error");
  }
  return result;
}

PyObject* EndOfCall(PyObject* result) {
  if (!RaiseWaitInterruption()) return result;
  Py_XDECREF(result);
  return nullptr;
}

namespace {

// The method table CPython points into, kept for the process.
PyMethodDef* KeptMethodTable(const std::vector<ModuleFunction>& functions) {
  auto* methods = new std::vector<PyMethodDef>();
  for (const ModuleFunction& row : functions) methods->push_back({row.name, row.entry, row.flags, row.doc});
  methods->push_back({nullptr, nullptr, 0, nullptr});
  return methods->data();
}

}  // namespace

void AddNativeModuleFunctions(PyObject* module, const std::vector<ModuleFunction>& functions) {
  if (PyModule_AddFunctions(module, KeptMethodTable(functions)) < 0) CheckPythonError();
}

PyRef NewNativeModule(const char* name, const char* doc, const std::vector<ModuleFunction>& functions) {
  PyMethodDef* methods = KeptMethodTable(functions);
  // A size of 0, not -1: an import in another interpreter then asks the
  // module's init function again (which refuses a subinterpreter), where
  // -1 would copy this interpreter's module into it.
  auto* definition = new PyModuleDef{
      PyModuleDef_HEAD_INIT, name, doc, 0, methods, nullptr, nullptr, nullptr, nullptr};
  return PyRef::Steal(PyModule_Create(definition));
}

}  // namespace kavo
