#include "python/module_function.h"

#include "platform/log_file.h"

namespace kavo {

void SetPythonExceptionFromNative(const std::exception& error) {
  KAVO_LOG(kDebug, "Python call failed: %", error.what());
  PyRef message = NewPyStr(error.what());
  if (message) {
    PyErr_SetObject(PyExc_Exception, message.get());
  } else {
    PyErr_SetString(PyExc_Exception, "native error with an unreadable message");
  }
}

void SetPythonExceptionFromUnknown() { PyErr_SetString(PyExc_Exception, "Unknown native error"); }

PyObject* EnsureErrorForNull(PyObject* result) {
  if (result == nullptr && PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "native function returned no result and no error");
  }
  return result;
}

}  // namespace kavo
