#pragma once
// The entry points of native functions offered to Python.
//
// Each function of a module is written as an ordinary C++ function that
// may throw; the entry wrapper catches every native exception and turns it
// into the Python exception Exception carrying the message, so no C++
// exception ever crosses into the interpreter:
//
//   PyObject* Snakecase(PyObject* args);
//   ... {"snakecase", PositionalEntry<Snakecase>, ...}
//
// A function that fails to parse its arguments returns nullptr with the
// interpreter's own argument error set, which the wrapper leaves alone.
//
// A thread the interpreter ends while it is inside a function (a daemon
// thread when the program ends, see InterpreterLeftThisThread) unwinds
// through the wrapper as it came: that unwind is no native failure.

#include <cxxabi.h>

#include <exception>
#include <vector>

#include "python/peer_waits.h"
#include "python/py_ref.h"

namespace kavo {

using PositionalFunction = PyObject* (*)(PyObject* args);
using KeywordsFunction = PyObject* (*)(PyObject* args, PyObject* kwargs);

// Sets Exception(message) after a native failure (ValueError or TypeError
// for a value the conversions refuse, EPyConversionLimit and
// EPyNotConvertible).
void SetPythonExceptionFromNative(const std::exception& error);
void SetPythonExceptionFromUnknown();
// A function must not return nullptr without a Python error set.
PyObject* EnsureErrorForNull(PyObject* result);
// What a call from Python answers: `result`, or nullptr (`result`
// released) when a signal handler raised while the call waited.
PyObject* EndOfCall(PyObject* result);

// Runs `call` as one call of a module function: its result, or nullptr
// with the Python error set. A wait of the call that a signal handler
// interrupted ends it with what the handler raised (peer_waits.h).
template <class Call>
PyObject* ModuleFunctionCall(Call&& call) {
  const PythonCallScope scope;
  PyObject* result = nullptr;
  try {
    result = EnsureErrorForNull(call());
  } catch (const std::exception& error) {
    SetPythonExceptionFromNative(error);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    SetPythonExceptionFromUnknown();
  }
  return EndOfCall(result);
}

template <PositionalFunction Function>
PyObject* PositionalEntry(PyObject* /*self*/, PyObject* args) {
  return ModuleFunctionCall([&] { return Function(args); });
}

template <KeywordsFunction Function>
PyObject* KeywordsEntry(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  return ModuleFunctionCall([&] { return Function(args, kwargs); });
}

// One row of a module's function table.
struct ModuleFunction {
  const char* name;
  PyCFunction entry;
  int flags;  // METH_VARARGS, or METH_VARARGS | METH_KEYWORDS
  const char* doc;
};

template <PositionalFunction Function>
constexpr ModuleFunction Positional(const char* name, const char* doc) {
  return {name, &PositionalEntry<Function>, METH_VARARGS, doc};
}

template <KeywordsFunction Function>
ModuleFunction Keywords(const char* name, const char* doc) {
  // CPython stores every entry as a PyCFunction and calls it with the
  // keyword dict when METH_KEYWORDS says so.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&KeywordsEntry<Function>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

// A new module object named `name` with `functions`, in their order. Its
// definition is kept for the process: CPython points into it.
PyRef NewNativeModule(const char* name, const char* doc, const std::vector<ModuleFunction>& functions);
// Adds `functions` to an existing module (after the functions it has), the
// same way; raises the Python error when the interpreter refuses them.
void AddNativeModuleFunctions(PyObject* module, const std::vector<ModuleFunction>& functions);

// A keyword list as PyArg_ParseTupleAndKeywords wants it (it does not
// write to it; the parameter is only declared without const).
template <size_t N>
char** KeywordList(const char* (&names)[N]) {
  return const_cast<char**>(names);
}

}  // namespace kavo
