#pragma once
// The one embedded interpreter of the process, on the plugin's side: its
// start, the accessor every binding goes through, and how a pending Python
// error becomes a native exception.

#include <exception>
#include <string_view>

#include "python/py_ref.h"
#include "python/python_runtime.h"

namespace kavo {

class PythonEngine {
 public:
  // Initialises the interpreter with isolated settings (no PYTHON*
  // variables, no user site folder, no .pyc files written), sys.argv and
  // the program name of `options`; then keeps in sys.path only the entries
  // that begin with the home (ignoring case, the entry read with a final
  // "/"), appends the extra folders not yet present (each without its
  // trailing "/"), and runs the start-up script in __main__ under
  // "<string>". A Python exception in the script fails the start (its
  // traceback printed first). Raises EPythonError when the interpreter
  // cannot be initialised or was already.
  void Start(const PythonStartOptions& options);
  // The interpreter mode (PythonRuntime::RunInterpreterMain): CPython's own
  // command line, with the program's isolation on top (no PYTHON*
  // variables, no user site folder, no .pyc files written) and the Python
  // home as prefix; the extra folders are appended to sys.path before the
  // program runs. Returns the exit status once the interpreter is
  // finalised. A start CPython ends (-h, -V, an unknown option) returns its
  // status; a start that fails ends the process as CPython's own main
  // does ("Fatal Python error", status 1).
  int RunMain(const PythonInterpreterOptions& options);
  // Started, and not yet at the end of its finalisation: objects released
  // while the interpreter shuts down still reach it.
  bool IsInitialized() const;

  // The module __main__ and its namespace (borrowed references).
  PyObject* MainModule() const;
  PyObject* MainDict() const;

  // Compiles `code` as a module under `file_name` and runs it with the
  // namespace of __main__ as globals and locals; then CheckPythonError.
  void ExecString(std::string_view code, std::string_view file_name);
  // Evaluates an expression (a dotted name, usually) in the namespace of
  // __main__ under "<string>"; then CheckPythonError with StopIteration
  // caught.
  PyRef EvalString(std::string_view expression);

 private:
  // A second start, or a start after the interpreter was started elsewhere,
  // raises EPythonError.
  void MarkStarted();

  bool started_ = false;
};

// The engine, once its start has begun. Raises "No Python engine was
// created" before that, "The Python engine is not properly initialized"
// when the interpreter does not run (its start failed).
PythonEngine& ActivePythonEngine();
// The engine object, created on first use (the start goes through it).
PythonEngine& PythonEngineInstance();

// When a Python error is pending, turns it into a native exception:
// - StopIteration, with `catch_stop_iteration`: cleared, EPyStopIteration;
// - a BaseException that is no Exception (KeyboardInterrupt, SystemExit,
//   GeneratorExit): the end of the program, not a failure of the native
//   function that called Python code back; cleared, not printed, and kept
//   by the native exception (EPyException::PythonError) for the way back
//   to Python: the class of python_errors.h matching it, EPySystemExit
//   (with the text and status below) for a SystemExit, whatever its code;
// - anything else: the traceback printed on sys.stderr (sys.last_* set),
//   then the class of python_errors.h matching the nearest built-in class
//   of the exception, with "<class name>: <str(value)>" (for a syntax
//   error "<class>: <msg> (line <n>, offset <n>): '<source line>'").
// The program's own code (ExecString, EvalString) ends as a program: there
// a SystemExit is cleared and gives nothing when the str() text of its
// code is "0", else EPySystemExit "Unhandled SystemExit exception. Code:
// <text>" carrying that text and Python's own exit status (a code that is
// neither None nor an int is written to sys.stderr first, as Python
// does); any other exception is printed and raised as above.
void CheckPythonError(bool catch_stop_iteration = false);
// Whether `error` keeps a Python exception to be raised again as itself.
bool CarriesPythonError(const std::exception& error);
// Sets the Python exception `error` keeps as the pending one; false, with
// nothing set, when it keeps none.
bool RestorePythonError(const std::exception& error);
// The same conversion without printing anything; a pending error is
// required.
[[noreturn]] void ThrowPythonErrorQuietly();
// `object` when a Python call made it; for the null a failed call returns,
// the pending Python error as an exception (CheckPythonError), or
// EPythonError when none is pending.
PyRef Made(PyRef object);

}  // namespace kavo
