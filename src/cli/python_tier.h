#pragma once
// The Python tier of the front end: every action word that neither the
// native commands nor the local agent service take runs in the embedded
// interpreter, and the executable named python or python3 is a minimal
// Python interpreter.
//
// The engine is started on first use, once per process: Python home from
// the option kavo_pythonhome, else KAVO_PYTHONHOME, else the base folder;
// library from kavo_pythonlibname, else KAVO_PYTHONLIBNAME, else the newest
// one found in the home's "lib" folder; module search path reduced to the
// base folder and its lib/python<M><m>.zip, lib/python<M>.<m>,
// lib/python<M>.<m>/lib-dynload and lib/python<M>.<m>/site-packages.
// Native commands never come here, so they never load Python.
//
// Exit statuses of a script's SystemExit follow Python's own rule: None
// gives 0, an integer gives that status, any other value is written to
// standard error and gives 1.

#include <functional>
#include <string>
#include <string_view>

#include "base/string_array.h"

namespace kavo {

// Outcome codes the tier sets as the application's exception exit code
// before it raises an error again.
inline constexpr int kExitPythonEngineInitFailed = 1011;
inline constexpr int kExitPythonEngineError = 1015;

// What the tier needs of the run; the front end fills it.
struct PythonTierRun {
  std::string action;
  StringArray arguments;
  std::string base_dir;
  // The run's log-level text (Python sees it as _loglevel).
  std::string log_level;
  // The configuration file in use (Python sees it as _config_filename).
  std::string config_filename;
  // The version text kavolicences.__version__ reports.
  std::string version_text;
  // Whether an option is present (long or short name: "i", "shell", "C",
  // "q", "x").
  std::function<bool(std::string_view name)> has_option;
  // The value of a long option, empty when absent.
  std::function<std::string(std::string_view name)> option_value;
  // Sets the application's exception exit code (1011, 1015).
  std::function<void(int code)> set_exception_exit_code;
};

// Whether the base folder holds a CPython library (the dispatch's test
// before it hands a word to the Python tier). Loads nothing.
bool PythonLibraryAvailable(const std::string& base_dir);

// Runs the action word in the embedded interpreter:
// - "<file>.py" naming an existing file: that file, with sys.argv starting
//   at the file and its folder first on sys.path (nothing for a missing
//   file);
// - "shell" and "run": the arguments as program lines, after the logging
//   set-up (option loglevel) and, with initkavo=1 (the default of shell),
//   the agent's library; shell (or the option shell / C) ends in the
//   interactive console;
// - any other word: the base folder's "kavo-get.py", which reads the word
//   and its arguments from sys.argv.
// Returns the exit code the run ends with (a SystemExit's status, else 0).
// A failing engine start sets 1011, any other Python error 1015, before the
// error is raised again.
int RunPythonAction(const PythonTierRun& run);

// The interpreter mode (-c, -m, -V, -VV, -h, -i, -q, -x, a script file or
// folder, or the interactive console). Returns the process exit code.
int PythonExeMain(const PythonTierRun& run);

// Drops the module objects the run holds (the application's destruction).
// The interpreter itself is never finalised.
void ReleasePythonModules();

}  // namespace kavo
