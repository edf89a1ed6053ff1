#include "python/module_function.h"

#include "python/py_type.h"

namespace kavo {

void SetPythonExceptionFromNative(const std::exception& error) { SetGuardedFailure({}, error); }

void SetPythonExceptionFromUnknown() { SetGuardedUnknownFailure({}); }

PyObject* EnsureErrorForNull(PyObject* result) {
  if (result == nullptr && PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "native function returned no result and no error");
  }
  return result;
}

PyRef NewNativeModule(const char* name, const char* doc, const std::vector<ModuleFunction>& functions) {
  auto* methods = new std::vector<PyMethodDef>();
  for (const ModuleFunction& row : functions) methods->push_back({row.name, row.entry, row.flags, row.doc});
  methods->push_back({nullptr, nullptr, 0, nullptr});
  auto* definition = new PyModuleDef{
      PyModuleDef_HEAD_INIT, name, doc, -1, methods->data(), nullptr, nullptr, nullptr, nullptr};
  return PyRef::Steal(PyModule_Create(definition));
}

}  // namespace kavo
