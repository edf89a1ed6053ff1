#pragma once
// The Python tier of the front end: every action word that neither the
// native commands nor the local agent service take runs in the embedded
// interpreter; and the interpreter mode, in which the executable named
// python or python3 is a Python interpreter with CPython's own command
// line.
//
// Native commands never touch Python: the front end only tests whether the
// library file exists under the base folder (PythonLibPath), and the tier
// opens the library and the plugin when a word needs them.
//
// The engine is started on first use, once per process: Python home from
// the option kavo_pythonhome, else KAVO_PYTHONHOME, else the base folder;
// library from kavo_pythonlibname, else KAVO_PYTHONLIBNAME, else the newest
// one found in the home's "lib" folder; module search path reduced to the
// base folder and its lib/python<M><m>.zip, lib/python<M>.<m>,
// lib/python<M>.<m>/lib-dynload and lib/python<M>.<m>/site-packages.
//
// Exit statuses of a script's SystemExit follow Python's own rule: None
// gives 0, an integer gives that status, any other value is written to
// standard error and gives 1.
//
// The interpreter mode hands the whole command line to CPython: options,
// -c, -m, scripts, folders, zip applications, standard input and the
// console, sys.argv, sys.path[0], sys.flags, exit statuses and the
// interpreter's finalisation are python3.11's. What the program adds is
// its isolation (environment variables ignored, no user site folder, no
// .pyc written), its module folders on sys.path and its modules.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/cmd_params.h"
#include "base/string_array.h"
#include "python/python_paths.h"

namespace kavo {

class KavoGetApp;

// What the dispatch and the start-up ask of the Python tier. A build
// without one refuses the words meant for it as if the library were
// missing.
class PythonTier {
 public:
  virtual ~PythonTier() = default;
  // Runs the action word of the run in the embedded interpreter.
  virtual void RunPythonAction(KavoGetApp& app) = 0;
  // Rebuilds the index of the local repository `folder` with the
  // installation's Python library (kavopackage.KavoLocalRepo), starting
  // the engine when the run has not started it yet.
  virtual void UpdateLocalRepoIndex(KavoGetApp& app, const std::string& folder) = 0;
};

// The tier of this build, over the embedded interpreter. Its destruction
// (the application's) drops the module objects of the run; the
// interpreter itself is never finalised (the interpreter mode, which is no
// part of a run of the tool, finalises it as CPython does).
std::unique_ptr<PythonTier> NewPythonTier();

// --- the tier's work, on what it needs of the run ---------------------------

// Outcome codes the tier sets as the application's exception exit code
// before it raises an error again.
inline constexpr int kExitPythonEngineInitFailed = 1011;
inline constexpr int kExitPythonEngineError = 1015;

// Why the script file `path` cannot be run ("No such file or directory",
// "it is a folder", ...); empty when it is a file that can be read.
std::string ScriptFileProblem(const std::string& path);

struct PythonTierRun {
  std::string action;
  StringArray arguments;
  std::string base_dir;
  // The run's log-level text (Python sees it as _loglevel).
  std::string log_level;
  // The configuration file in use (Python sees it as _config_filename).
  std::string config_filename;
  // Whether an option is present ("i", "shell", "C").
  std::function<bool(std::string_view name)> has_option;
  // The value of an option, empty when absent.
  std::function<std::string(std::string_view name)> option_value;
  // Sets the application's exception exit code (1011, 1015).
  std::function<void(int code)> set_exception_exit_code;
};

// Runs the action word in the embedded interpreter:
// - "<file>.py": that file, with sys.argv starting at the file and its
//   folder first on sys.path; a file that cannot be run raises EInOutError
//   "Unable to run the script <file>: <why>" before anything runs;
// - "shell" and "run": the arguments as program lines, after the logging
//   set-up (option loglevel) and, with initkavo=1 (the default of shell),
//   the agent's library; shell (or the option shell / C) ends in the
//   interactive console;
// - any other word: the base folder's "kavo-get.py", which reads the word
//   and its arguments from sys.argv.
// Returns the exit code the run ends with (a SystemExit's status, else 0).
// A failing engine start sets 1011, any other error 1015, before the error
// is raised again.
int RunPythonAction(const PythonTierRun& run);

// Whether `path` names the interpreter: without folder and without the
// part from its last "." ("python3.11" gives "python3"), it is python or
// python3, letter case included.
bool IsInterpreterName(std::string_view path);
// Whether this process is the interpreter mode: argv[0] (`argv0`) or the
// file the kernel executed names the interpreter. The second answers for
// a link named python3 started under another argv[0], as
// subprocess.Popen([name, ...], executable=sys.executable) starts it.
bool IsInterpreterInvocation(std::string_view argv0);

// The interpreter mode, for the whole process (none of the tool's options
// is read: the command line is CPython's). Loads the installation's
// CPython library (home: KAVO_PYTHONHOME, else the base folder; library:
// KAVO_PYTHONLIBNAME, else the newest one in the home's "lib" folder) and
// runs CPython's command line on it with the program's isolation, module
// folders and modules. Returns the process exit status: the program's, as
// python3.11 gives it. When the library or the plugin cannot be used,
// nothing runs: the error is reported on standard error and the status is
// that of ecPythonEngineError.
int PythonInterpreterMain(int argc, const char* const* argv);
// Ends the process of the interpreter mode with `status`, the interpreter
// finalised, as CPython's own main ends it: nothing of the program is
// destroyed under the daemon threads that may still run its native code
// (a transfer they left the interpreter's lock for). What an exit does for
// the tool is done first: its temporary files removed, its log written, its
// output flushed. A fork child of a script's run ends the same way.
[[noreturn]] void EndInterpreterProcess(int status);

// kavopackage.KavoLocalRepo(folder).update_packages_index() in the engine,
// started (and the program's modules registered) when the run has not
// done it yet. A failing engine start sets 1011 before the error is raised
// again. The Python run is ended before this returns (its threads waited
// for, its atexit handlers run, its output flushed): it is the command's
// last use of Python, and what the library printed comes before the
// command's next lines.
void UpdateLocalRepoIndex(const PythonTierRun& run, const std::string& folder);

// Drops the module objects the run holds.
void ReleasePythonModules();

}  // namespace kavo
