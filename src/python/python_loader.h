#pragma once
// Loading and starting the embedded interpreter, on the executable's side.
//
// InitPythonEngine opens the installation's CPython library with its
// symbols made global, then the plugin kavo-python.so that sits beside the
// executable (it resolves CPython from that library and our own functions
// from the executable), and asks the plugin to start the interpreter. The
// libraries stay loaded until the process ends: an interpreter cannot be
// unloaded. The Python tier never finalises it; the interpreter mode ends
// with CPython's own finalisation, after which the process only exits.

#include <string>

#include "base/string_array.h"
#include "python/python_runtime.h"

namespace kavo {

// Starts the process's interpreter:
// 1. `lib_name` empty: FindPythonLibName of `home`.
// 2. The library file <home>/lib/<lib_name> missing: EPythonError "Unable
//    to find Python DLL <that path>"; nothing is loaded.
// 3. The library not loadable: the two lines "Error: Could not open Dll
//    "<lib_name>"" and "Python could not be properly initialized. We must
//    quit." on standard error, then EDLLLoadError with the loader's reason.
//    A library of another CPython version than the plugin was compiled
//    for, or one without Py_GetVersion, is refused the same way
//    (EDLLLoadError, EDLLImportError).
// 4. The plugin not loadable or without its entry: EDLLLoadError or
//    EDLLImportError; a C-API function the library lacks gives
//    EDLLImportError "Error: could not find symbol "<name>"".
// 5. PythonRuntime::StartInterpreter with `home`, `extra_paths`,
//    `startup_script`, sys.argv made of "" and every command-line
//    argument, `modules`, and as program name (sys.executable) the
//    installation's interpreter link (PythonInterpreterLink) when there is
//    one, else the process's argv[0]: a script's children started through
//    sys.executable (multiprocessing, subprocess) then run Python.
// Called once per process; a second call raises EPythonError.
PythonRuntime& InitPythonEngine(const std::string& home, const std::string& startup_script,
                                const StringArray& extra_paths, const std::string& lib_name,
                                const PythonModulesSetup& modules);
// The interpreter mode: steps 1 to 4 as InitPythonEngine (with
// `options.home`, the plugin beside the installation's `executable`), then
// PythonRuntime::RunInterpreterMain. Returns the process's exit status once
// the interpreter is finalised; from then on nothing in the process may
// touch Python. Instead of InitPythonEngine, once per process.
int RunPythonInterpreter(const std::string& lib_name, const std::string& executable,
                         const PythonInterpreterOptions& options);

// The started engine (the executable's side; the plugin's own accessor is
// ActivePythonEngine). Raises "No Python engine was created" before
// InitPythonEngine was called, "The Python engine is not properly
// initialized" when its start failed.
PythonRuntime& ActivePythonRuntime();
// Whether InitPythonEngine was called (successfully or not).
bool PythonEngineCreated();

// <folder of `executable`>/kavo-python.so.
std::string PythonPluginPath(const std::string& executable);
// <base folder of `executable`>/bin/python3 (BaseDirOfExecutable) when
// that file is `executable` (a link to it, as the installation ships): the
// name under which it is the interpreter, kept out of the executable's own
// folder, which may be on PATH. Empty otherwise.
std::string PythonInterpreterLink(const std::string& executable);

}  // namespace kavo
