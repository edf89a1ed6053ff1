#pragma once
// The thin RAII layer over the CPython C API used by every binding of the
// plugin: a reference-owning handle, the interpreter-lock guards and the
// str/bytes helpers every conversion needs.
//
// Include this header instead of <Python.h>: PY_SSIZE_T_CLEAN must come
// first.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/peer_wait.h"

namespace kavo {

// Whether this thread has lost the interpreter for good: the interpreter
// is finalising and does not let the thread hold its lock. CPython ends
// such a thread when it asks for the lock back (a daemon thread inside a
// download or a callback when the program ends): it unwinds the thread
// (pthread_exit) from wherever it asked. Native frames met on the way
// must then leave every Python object alone, as a C extension's frames
// do: what they hold goes with the process, which is ending.
inline bool InterpreterLeftThisThread() { return _Py_IsFinalizing() != 0 && PyGILState_Check() == 0; }

// Whether this thread runs where the interpreter finalises it (the
// process's main thread): any other thread will not get its lock again.
bool OnInterpreterMainThread();
// Whether the interpreter is finalising and will not let this thread take
// its lock again: the program has ended.
inline bool InterpreterShutThisThreadOut() { return _Py_IsFinalizing() != 0 && !OnInterpreterMainThread(); }
// Lets a thread shut out by the interpreter wait for the process to end
// without going on: what it would do next (finish a transfer, unwind its
// frames, report an error) races with the process's own end, which
// destroys what it would touch. It holds no lock of the program's here.
[[noreturn]] void WaitForTheProcessEnd();

// Owns one reference of a Python object (or nothing).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (the result of most C-API calls); nullptr
  // gives an empty handle.
  static PyRef Steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef Borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  ~PyRef() {
    if (object_ != nullptr && !InterpreterLeftThisThread()) Py_DECREF(object_);
  }
  PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
  PyRef& operator=(const PyRef& other) {
    PyRef copy(other);
    std::swap(object_, copy.object_);
    return *this;
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef moved(std::move(other));
    std::swap(object_, moved.object_);
    return *this;
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (a function result).
  PyObject* release() { return std::exchange(object_, nullptr); }
  void reset() { PyRef().swap(*this); }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Holds the interpreter lock for a thread that may not have it (a callback
// called from a native worker thread).
// The interpreter may end the thread as it asks for the lock (see
// InterpreterLeftThisThread).
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() {
    if (!InterpreterLeftThisThread()) PyGILState_Release(state_);
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Lets go of the interpreter lock (PyEval_SaveThread), and takes it back
// with what that returned: a thread that the interpreter shut out
// meanwhile (the program has ended) waits for the process to end instead
// (WaitForTheProcessEnd).
void* LetGoOfInterpreterLock();
void TakeBackInterpreterLock(void* state);

// Runs `work` with the interpreter lock released, so that other Python
// threads run while this one waits on native work (a download, a server
// request); no Python object may be touched meanwhile. The lock is taken
// back before what `work` returns or raises goes on (RunLettingGo: still
// the interpreter may end the thread as it takes the lock back, when the
// program ends while it waits for it, see InterpreterLeftThisThread).
template <typename Work>
auto WithoutGil(Work&& work) -> std::invoke_result_t<Work&> {
  return RunLettingGo(LetGoOfInterpreterLock, TakeBackInterpreterLock, work);
}

// Keeps the cyclic garbage collector out while many containers that cannot
// form cycles are made (the dicts and lists of a large result): their
// allocations start pass after pass, and the older passes walk every
// object made so far, for nothing to free. Restores the collector as it
// found it.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_ && !InterpreterLeftThisThread()) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// A buffer obtained by an "s*" or "z*" argument, released on every path.
class PyBufferHolder {
 public:
  PyBufferHolder() = default;
  ~PyBufferHolder() {
    if (buffer_.obj != nullptr && !InterpreterLeftThisThread()) PyBuffer_Release(&buffer_);
  }
  PyBufferHolder(const PyBufferHolder&) = delete;
  PyBufferHolder& operator=(const PyBufferHolder&) = delete;
  // For the argument parser to fill.
  Py_buffer* get() { return &buffer_; }
  const Py_buffer& buffer() const { return buffer_; }
  // The bytes, valid while the holder lives; empty when nothing was obtained.
  std::string_view view() const {
    return buffer_.buf != nullptr && buffer_.len > 0
               ? std::string_view(static_cast<const char*>(buffer_.buf), static_cast<size_t>(buffer_.len))
               : std::string_view();
  }
  // Whether the parser filled it (an optional argument that was given).
  bool obtained() const { return buffer_.obj != nullptr; }

 private:
  Py_buffer buffer_{};
};

// A new str of UTF-8 text. Bytes that are not UTF-8 become U+FFFD rather
// than failing: a text the tool read from elsewhere never stops a script.
PyRef NewPyStr(std::string_view text);
// A new bytes object holding exactly `data`.
PyRef NewPyBytes(std::string_view data);
// None, True and False with a reference added.
PyRef PyNoneRef();
PyRef PyBoolRef(bool value);

// The UTF-8 text of a str (subclasses included) into `text`; false, with
// nothing pending, when `object` is no str or holds lone surrogates.
bool PyStrText(PyObject* object, std::string& text);
// str(object) as UTF-8, or "" when str() itself fails (the failure is
// cleared: this serves messages and fallbacks, never a decision).
std::string PyStrOf(PyObject* object);
// repr(object) as UTF-8, "" for nullptr or when repr() fails (cleared).
std::string PyReprOf(PyObject* object);

// Parts of a datetime.date or datetime.datetime (subclasses included).
struct PyDateFields {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  bool has_time = false;  // a datetime, not a date alone
};
// False for anything that is no date.
bool PyDateFieldsOf(PyObject* object, PyDateFields& fields);
// The ISO 8601 text of a datetime.date or datetime.datetime (subclasses
// included) as the base class's isoformat() writes it: microseconds and
// the offset of an aware datetime kept ("2024-05-17T13:45:30.001234+02:00").
// Empty, with nothing pending, for anything else; empty with the Python
// error pending when the text cannot be made (a tzinfo that raises).
PyRef PyDateIsoText(PyObject* object);
// A datetime.datetime of exactly that type (no subclass, no date alone).
bool PyIsExactDateTime(PyObject* object);

}  // namespace kavo
