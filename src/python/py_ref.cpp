/*
 * Carries values between C++ and Python objects and lets threads give up and regain the
 * interpreter lock. Everything except the lock and thread functions needs that lock held. The text
 * readers clear Python errors and answer false or "", while the makers of new objects leave the
 * error pending beside an empty handle. The date functions share one lazily imported C API table.
 */
#include "python/py_ref.h"

#include <datetime.h>
#include <unistd.h>

namespace kavo {

// On Linux the main thread's id equals the process id; this also holds in a fork child, whose one
// thread becomes its main thread.
bool OnInterpreterMainThread() { return ::gettid() == ::getpid(); }

void WaitForTheProcessEnd() {
  for (;;) ::pause();
}

void* LetGoOfInterpreterLock() { return PyEval_SaveThread(); }

void TakeBackInterpreterLock(void* state) {
  // Must come before the restore, which during finalisation could end this thread and unwind its
  // native frames.
  if (InterpreterShutThisThreadOut()) WaitForTheProcessEnd();
  PyEval_RestoreThread(static_cast<PyThreadState*>(state));
}

PyRef NewPyStr(std::string_view text) {
  return PyRef::Steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef NewPyBytes(std::string_view data) {
  return PyRef::Steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

PyRef PyNoneRef() { return PyRef::Borrow(Py_None); }

PyRef PyBoolRef(bool value) { return PyRef::Borrow(value ? Py_True : Py_False); }

bool PyStrText(PyObject* object, std::string& text) {
  if (object == nullptr || !PyUnicode_Check(object)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  text.assign(data, static_cast<size_t>(size));
  return true;
}

std::string PyStrOf(PyObject* object) {
  if (object == nullptr) return {};
  PyRef str = PyRef::Steal(PyObject_Str(object));
  std::string text;
  // Covers a failed str(), whose error is still pending; `text` is then still empty.
  if (!str || !PyStrText(str.get(), text)) PyErr_Clear();
  return text;
}

std::string PyReprOf(PyObject* object) {
  if (object == nullptr) return {};
  PyRef repr = PyRef::Steal(PyObject_Repr(object));
  std::string text;
  if (!repr || !PyStrText(repr.get(), text)) PyErr_Clear();
  return text;
}

namespace {

// The datetime C API, imported on first use (it is a module of its own).
bool DateTimeApiReady() {
  if (PyDateTimeAPI == nullptr) {
    // Fills the static pointer that the PyDate macros read, so callers test this function before
    // using them. A failed import leaves it null, and the next call tries again.
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) PyErr_Clear();
  }
  return PyDateTimeAPI != nullptr;
}

}  // namespace

bool PyDateFieldsOf(PyObject* object, PyDateFields& fields) {
  if (object == nullptr || !DateTimeApiReady() || !PyDate_Check(object)) return false;
  fields = PyDateFields();
  fields.year = PyDateTime_GET_YEAR(object);
  fields.month = PyDateTime_GET_MONTH(object);
  fields.day = PyDateTime_GET_DAY(object);
  // datetime is a subclass of date, so both get here; a plain date keeps the zeroed time fields.
  if (PyDateTime_Check(object)) {
    fields.has_time = true;
    fields.hour = PyDateTime_DATE_GET_HOUR(object);
    fields.minute = PyDateTime_DATE_GET_MINUTE(object);
    fields.second = PyDateTime_DATE_GET_SECOND(object);
    fields.microsecond = PyDateTime_DATE_GET_MICROSECOND(object);
  }
  return true;
}

PyRef PyDateIsoText(PyObject* object) {
  if (object == nullptr || !DateTimeApiReady() || !PyDate_Check(object)) return {};
  // The base class's own method: a subclass's isoformat() may write
  // anything.
  auto* base = reinterpret_cast<PyObject*>(PyDateTime_Check(object) ? PyDateTimeAPI->DateTimeType
                                                                     : PyDateTimeAPI->DateType);
  // Called on the type, so `object` is passed explicitly as the method's self.
  return PyRef::Steal(PyObject_CallMethod(base, "isoformat", "O", object));
}

bool PyIsExactDateTime(PyObject* object) {
  return object != nullptr && DateTimeApiReady() && PyDateTime_CheckExact(object);
}

}  // namespace kavo
