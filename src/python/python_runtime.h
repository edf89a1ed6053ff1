#pragma once
// The boundary between the executable and the plugin kavo-python.so.
//
// The executable never links libpython: the Python tier opens the library
// at run time (python_loader.h), then the plugin, and from then on talks to
// the interpreter only through this interface, which the plugin implements
// and hands out through its one exported entry point. Only virtual calls
// cross the boundary, so the executable needs none of the plugin's symbols;
// the plugin, for its part, takes every core function (settings, paths,
// templates...) from the executable, so process-wide state exists once.
//
// Every operation runs on the main thread, which holds the interpreter lock
// from the start of the interpreter on. Python failures arrive as the
// exceptions of python_errors.h.

#include <string>
#include <string_view>

#include "base/string_array.h"

namespace kavo {

struct PythonModulesSetup {
  // __file__ of the program's modules.
  std::string executable_path;
  // kavolicences.__version__.
  std::string version_text;
};

struct PythonStartOptions {
  // sys.path keeps only the entries that begin with this folder (ignoring
  // case) once the interpreter runs.
  std::string home;
  // Folders appended to sys.path afterwards, in order, each at most once.
  StringArray extra_paths;
  // Run in the namespace of __main__ when not empty; a Python exception in
  // it fails the start.
  std::string startup_script;
  // The interpreter's program name (sys.executable is derived from it).
  std::string program_name;
  // sys.argv as it is to be seen by scripts.
  StringArray argv;
  // The program's modules, registered as built-in modules of the
  // interpreter before it starts.
  PythonModulesSetup modules;
};

// The interpreter mode: CPython's own command line, run to its end.
struct PythonInterpreterOptions {
  // The Python home: the prefix CPython computes its standard library
  // folders from.
  std::string home;
  // Folders appended to sys.path once the interpreter runs, each at most
  // once.
  StringArray extra_paths;
  // The process's command line, argv[0] included, as CPython parses it.
  StringArray argv;
  PythonModulesSetup modules;
};

class PythonRuntime {
 public:
  virtual ~PythonRuntime() = default;

  // Initialises the interpreter of the process (libpython being loaded
  // already), cleans sys.path and runs the start-up script. Once only.
  virtual void StartInterpreter(const PythonStartOptions& options) = 0;
  virtual bool IsInitialized() const = 0;

  // Imports the program's modules, in their fixed order: each is built
  // once per process, with its __file__ and __version__.
  virtual void RegisterPythonModules() = 0;
  // Drops the references the front end holds on the modules at the end of
  // the run; the interpreter itself stays.
  virtual void ReleaseModules() = 0;

  // Sets a str variable of the module __main__.
  virtual void SetMainVariable(std::string_view name, std::string_view value) = 0;
  // Runs a program text in the namespace of __main__ under `file_name`.
  virtual void ExecString(std::string_view code, std::string_view file_name) = 0;
  // Runs lines as one program (joined by line ends).
  virtual void ExecLines(const StringArray& lines, std::string_view file_name) = 0;
  // What a Python process does at its end, short of finalising the
  // interpreter (which is never done): waits for the script's non-daemon
  // threads, runs its atexit handlers, and flushes sys.stdout and
  // sys.stderr. Without it buffered output, files a handler closes and
  // work a thread still does would be lost at exit. False when sys.stdout
  // could not be flushed (a full device, a closed pipe): its error is then
  // printed on sys.stderr, as Python prints it.
  virtual bool EndRun() noexcept = 0;
  // Rebuilds the index of the local repository `folder` through the
  // installation's kavopackage.KavoLocalRepo (python/local_repo_index.h).
  virtual void UpdateLocalRepoIndex(const std::string& folder) = 0;

  // The interpreter mode, instead of StartInterpreter: CPython parses the
  // command line (options, -c, -m, a script, a folder, a zip application,
  // standard input, the console), runs it, finalises the interpreter and
  // returns the process's exit status, all as python3.11 does. The
  // program's isolation comes on top: environment variables ignored, no
  // user site folder, no .pyc written. Nothing may touch Python after it.
  virtual int RunInterpreterMain(const PythonInterpreterOptions& options) = 0;
};

// The plugin's exported entry point: extern "C" PythonRuntime* <name>().
// Its number changes with the interface, so that a plugin of another
// build is refused when it is loaded instead of crashing on a call.
inline constexpr const char* kPythonRuntimeEntryName = "kavo_python_runtime_v3";
using PythonRuntimeEntry = PythonRuntime* (*)();

}  // namespace kavo
