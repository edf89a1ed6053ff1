#include "cli/python_tier.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "base/cmd_params.h"
#include "base/files.h"
#include "base/host_info.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/kavo_get_app.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "python/python_errors.h"
#include "python/python_loader.h"
#include "python/python_paths.h"
#include "resources/cli_messages.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// Comment lines only: the engine runs it, and it does nothing.
constexpr std::string_view kStartupScript =
    "# kavo-get embedded interpreter\n"
    "# sys.path holds only the installation's folders\n"
    "# the program's modules are registered after this script\n"
    "# nothing else runs at start\n";
constexpr std::string_view kFileName = "<string>";
constexpr std::string_view kStdinFileName = "<stdin>";
// A program piped to the interpreter is read whole; no script is this big.
constexpr size_t kMaxStdinProgramBytes = size_t{64} << 20;
constexpr std::string_view kInteractLine = "import code;  code.interact(local=locals())";
constexpr std::string_view kShellInteractLine = "import code;  code.interact(local=locals());";
constexpr std::string_view kBannerInteractLine = "import code;  code.interact(banner=%,local=locals())";
constexpr std::string_view kLoggingSetup =
    "import sys,logging\r\n"
    "logger = logging.getLogger()\r\n"
    "hdlr = logging.StreamHandler(sys.stderr)\r\n"
    "hdlr.setFormatter(logging.Formatter(\"%(asctime)s %(levelname)s %(message)s\"))\r\n"
    "logger.addHandler(hdlr);\r\n"
    "logger.setLevel({\"debug\":logging.DEBUG,\"warning\":logging.WARNING,\"info\":logging.INFO,"
    "\"error\":logging.ERROR,\"critical\":logging.CRITICAL}[_loglevel])";
constexpr std::string_view kAgentLibrarySetup =
    "from common import *\r\n"
    "from setuphelpers import *\r\n"
    "import kavoutils\r\n"
    "KAVO = Kavo(_config_filename,dbpath=_kavodbpath)";
// A leading "~" of each argument becomes the home folder, handed to re.sub
// through a function: as a replacement text, re.escape of the folder would
// keep a backslash before each "-" or "." ("/home/jean\-pierre").
constexpr std::string_view kScriptArgvSetup =
    R"py(import sys; del sys.argv[0:%]; import os,re; sys.argv = [re.sub(r"^~(?=/|\\\\|$)",lambda m:os.environ.get("HOME",os.environ.get("USERPROFILE","~")),s,1) for s in sys.argv])py";
// What a Python process does before its program, as CPython 3.11 does it
// and scripts written for it expect: sys.argv starts at "-c", the script
// or the module, and the folder to import the program's own modules from
// comes first on sys.path: "" (the current folder, looked up at each
// import) for -c, a piped program and the console; the current folder for
// -m; the script's folder, links resolved, for a script; the folder itself
// for a folder with __main__.py (the only one -I and -P keep). The
// statements leave no name behind in __main__.
constexpr std::string_view kCommandArgvSetup = "__import__('sys').argv[0:%] = ['-c']";
constexpr std::string_view kNoProgramArgvSetup = "__import__('sys').argv[:] = ['']";
constexpr std::string_view kCurrentFolderFirst = "__import__('sys').path.insert(0, '')";
constexpr std::string_view kWorkingFolderFirst = "__import__('sys').path.insert(0, __import__('os').getcwd())";
constexpr std::string_view kScriptFolderFirst =
    "__import__('sys').path.insert(0, __import__('os').path.dirname(__import__('os').path.realpath(__file__)))";
constexpr std::string_view kMainFolderFirst =
    "__import__('sys').path.insert(0, __import__('os').path.dirname(__file__))";
constexpr std::string_view kUsage =
    "usage: python.exe [option] ... [-c cmd | -m mod | file | -] [arg] ...\n"
    "Options (a subset of the Python interpreter's):\n"
    "-c cmd : program passed in as string (terminates option list)\n"
    "-h     : print this help message and exit (also --help)\n"
    "-m mod : run library module as a script (terminates option list)\n"
    "-q     : don't print version and copyright messages on interactive startup\n"
    "-V     : print the Python version number and exit (also --version)\n"
    "         when given twice, print more information about the build\n"
    "-x     : skip first line of source, allowing use of non-Unix forms of #!cmd\n"
    "file   : program read from script file (a folder runs its __main__.py)\n"
    "arg ...: arguments passed to program in sys.argv[1:]\n";

PythonRuntime* g_runtime = nullptr;
bool g_modules_registered = false;

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// Ends the Python run as a Python process ends (threads, atexit handlers,
// buffered output): the interpreter is never finalised, so nothing else
// would at exit. An error leaving the run ends it on the way out.
class RunEnder {
 public:
  ~RunEnder() { End(); }
  // False when standard output could not take what the program printed.
  bool End() {
    if (!ended_ && g_runtime != nullptr) stdout_written_ = g_runtime->EndRun();
    ended_ = true;
    return stdout_written_;
  }

 private:
  bool ended_ = false;
  bool stdout_written_ = true;
};

// Output lost on a full or closed standard output is a failure, as in a
// Python process: status 1 whatever the program's own status was.
int EndedRunStatus(RunEnder& ender, int status) { return ender.End() ? status : 1; }

PythonRuntime& GetPythonEngine(const PythonTierRun& run) {
  if (g_runtime != nullptr) return *g_runtime;
  // A start that failed is not tried again in the same run.
  if (PythonEngineCreated()) return ActivePythonRuntime();
  KAVO_LOG_SCOPE("PKavoGet.GetPythonEngine");
  try {
    std::string home = run.option_value("kavo_pythonhome");
    if (home.empty()) home = EnvValue("KAVO_PYTHONHOME");
    if (home.empty()) home = run.base_dir;
    std::string lib_name = run.option_value("kavo_pythonlibname");
    if (lib_name.empty()) lib_name = EnvValue("KAVO_PYTHONLIBNAME");
    if (lib_name.empty()) lib_name = FindPythonLibName(home);
    const PythonVersionNumbers version = PythonVersionFromLibName(lib_name);
    const std::string lib_dir = MakePath({run.base_dir, "lib"});
    const std::string python_dir = MakePath({lib_dir, FormatUtf8("python%.%", version.major, version.minor)});
    const StringArray extra_paths = {
        run.base_dir,
        MakePath({lib_dir, FormatUtf8("python%%.zip", version.major, version.minor)}),
        python_dir,
        MakePath({python_dir, "lib-dynload"}),
        MakePath({python_dir, "site-packages"}),
    };
    g_runtime = &InitPythonEngine(home, std::string(kStartupScript), extra_paths, lib_name);
  } catch (const std::exception& error) {
    KAVO_LOG(kError, "Python engine start failed: %", error.what());
    run.set_exception_exit_code(kExitPythonEngineInitFailed);
    throw;
  }
  return *g_runtime;
}

PythonRuntime& RegisterPythonModules(const PythonTierRun& run) {
  SetPythonCryptographyEnv(run.base_dir);
  PythonRuntime& python = GetPythonEngine(run);
  if (!g_modules_registered) {
    python.RegisterPythonModules({ExecutablePath(), run.version_text});
    g_modules_registered = true;
  }
  return python;
}

void RunShellOrRun(PythonRuntime& python, const PythonTierRun& run) {
  python.SetMainVariable("_loglevel", run.log_level);
  python.SetMainVariable("_config_filename", run.config_filename);
  StringArray lines;
  if (!GetCmdParamEx("loglevel", "l").empty()) lines.emplace_back(kLoggingSetup);
  if (GetCmdParam("initkavo", run.action == "shell" ? "1" : "0") == "1") {
    python.SetMainVariable("_kavodbpath", KavoDBPath());
    lines.emplace_back(kAgentLibrarySetup);
  }
  for (const std::string& argument : run.arguments) lines.push_back(argument);
  if (run.has_option("shell") || run.has_option("C") || run.action == "shell") {
    lines.emplace_back(kShellInteractLine);
  }
  python.ExecLines(lines, kFileName);
}

void RunScriptAction(PythonRuntime& python, const PythonTierRun& run) {
  python.ExecString("import sys; del sys.argv[0]", kFileName);
  python.ExecString("import os; sys.path.insert(0,os.path.dirname(sys.argv[0]))", kFileName);
  python.SetMainVariable("__file__", AbsolutePath(run.action));
  StringArray lines = {ReadWholeFile(run.action, kScriptFile)};
  if (run.has_option("i")) lines.emplace_back(kInteractLine);
  python.ExecLines(lines, kFileName);
}

void RunKavoGetPy(PythonRuntime& python, const PythonTierRun& run) {
  const std::string script = MakePath({run.base_dir, "kavo-get.py"});
  const std::string text = ReadWholeFile(script, kScriptFile);
  python.SetMainVariable("__file__", script);
  python.ExecString(text, kFileName);
}

// The part of a script that runs: with -x its first line is skipped.
std::string ScriptText(const std::string& path, bool skip_first_line) {
  std::string text = ReadWholeFile(path, kScriptFile);
  if (!skip_first_line) return text;
  const size_t line_end = text.find('\n');
  return line_end == std::string::npos ? std::string() : text.substr(line_end + 1);
}

std::string PythonQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

int CantOpenFile(const std::string& path) {
  std::fprintf(stdout, "%s%s\n", std::string(kRsCantOpenFile).c_str(), ConsoleSafeText(path).c_str());
  std::fflush(stdout);
  return 2;
}

// What the parameters of the interpreter mode ask for.
struct InterpreterCommandLine {
  int version_count = 0;
  bool help = false;
  std::string module;
  std::string command;
  // "-c" came with its command, which may be empty ("-c ''" runs nothing).
  bool has_command = false;
  // Position (from 1) of "-c".
  size_t command_param = 0;
  // -I or -P: no program folder first on sys.path.
  bool safe_path = false;
  std::string script;
  // "-": the program comes from standard input.
  bool stdin_program = false;
  // Position (from 1) of the parameter after "-m", of the script, of "-".
  size_t module_param = 0;
  size_t script_param = 0;
  size_t stdin_param = 0;
};

// -I (isolated) and -P (safe path), alone or among other option letters
// that take no value ("-IB").
bool SetsSafePath(std::string_view param) {
  if (param.size() < 2 || param[0] != '-' || param[1] == '-') return false;
  const std::string_view letters = param.substr(1);
  return letters.find_first_not_of("bBdEhiIOPqRsSuvVx") == std::string_view::npos &&
         letters.find_first_of("IP") != std::string_view::npos;
}

InterpreterCommandLine ScanInterpreterParams(const StringArray& params) {
  InterpreterCommandLine line;
  bool takes_value = false;
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& param = params[i];
    if (param == "-m") {
      if (i + 1 < params.size()) line.module = params[i + 1];
      line.module_param = i + 1;
      break;
    }
    if (param == "-c") {
      if (i + 1 < params.size()) {
        line.command = params[i + 1];
        line.has_command = true;
      }
      line.command_param = i + 1;
      break;
    }
    if (param == "-V" || param == "--version") {
      line.version_count += 1;
    } else if (param == "-VV") {
      line.version_count += 2;
    } else if (param == "-h" || param == "--help") {
      line.help = true;
      break;
    } else if (!takes_value && SetsSafePath(param)) {
      line.safe_path = true;
    } else if (!takes_value && param == "-") {
      line.stdin_program = true;
      line.stdin_param = i + 1;
      break;
    } else if (!takes_value && !param.starts_with("-")) {
      const std::string home = IncludeTrailingSlash(EnvValue("HOME"));
      line.script = param;
      for (size_t at = line.script.find('~'); at != std::string::npos;
           at = line.script.find('~', at + home.size())) {
        line.script.replace(at, 1, home);
      }
      line.script_param = i + 1;
      break;
    }
    takes_value = param == "--check-hash-based-pycs" || param == "-m" || param == "-c" || param == "-l" ||
                  param == "-X" || param == "-W";
  }
  return line;
}

// The program piped to the interpreter, read whole as a program file is.
std::string ReadStandardInput() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EInOutError(FormatUtf8(kRsCannotReadStdinProgram, ErrnoText(errno)));
    }
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > kMaxStdinProgramBytes) {
      throw EInOutError(FormatUtf8(kRsStdinProgramTooLarge, kMaxStdinProgramBytes));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Runs what the command line asks for; returns the exit status (a
// SystemExit leaves as EPySystemExit).
int RunInterpreterProgram(PythonRuntime& python, const PythonTierRun& run, const InterpreterCommandLine& line) {
  auto put_first_on_path = [&](std::string_view statement) {
    if (!line.safe_path) python.ExecString(statement, kFileName);
  };
  const std::string banner = run.has_option("q") ? "''" : "None";
  const std::string interact = FormatUtf8(kBannerInteractLine, banner);
  if (line.version_count > 0) {
    std::string text = python.VersionText();
    if (line.version_count == 1) text = text.substr(0, text.find(' '));
    std::fprintf(stdout, "Python %s\n", text.c_str());
    std::fflush(stdout);
    return 0;
  }
  if (!line.module.empty()) {
    python.ExecString(FormatUtf8("import sys; del sys.argv[0:%]", line.module_param + 1), kFileName);
    put_first_on_path(kWorkingFolderFirst);
    python.ExecString("import runpy; runpy._run_module_as_main(" + PythonQuoted(line.module) + ")", kFileName);
  } else if (line.has_command) {
    // "-c" and what follows the command: multiprocessing's children, run as
    // "python3 -I -c <code> --multiprocessing-fork", look for their marker
    // in sys.argv[1].
    python.ExecString(FormatUtf8(kCommandArgvSetup, line.command_param + 2), kFileName);
    put_first_on_path(kCurrentFolderFirst);
    StringArray lines = {line.command};
    if (run.has_option("i")) lines.push_back(interact);
    python.ExecLines(lines, kFileName);
  } else if (!line.script.empty()) {
    python.ExecString(FormatUtf8(kScriptArgvSetup, line.script_param), kFileName);
    std::string file;
    if (IsExistingFile(line.script)) {
      file = AbsolutePath(line.script);
    } else if (IsExistingFolder(line.script)) {
      file = MakePath({AbsolutePath(line.script), "__main__.py"});
      if (!IsExistingFile(file)) return CantOpenFile(file);
    } else {
      return CantOpenFile(line.script);
    }
    python.SetMainVariable("__file__", file);
    // A folder (a zip too, for CPython) is where __main__ is imported from,
    // with -I as well.
    if (IsExistingFolder(line.script)) {
      python.ExecString(kMainFolderFirst, kFileName);
    } else {
      put_first_on_path(kScriptFolderFirst);
    }
    StringArray lines = {ScriptText(file, run.has_option("x"))};
    if (run.has_option("i")) lines.push_back(interact);
    python.ExecLines(lines, file);
  } else if (!run.has_option("i") && ::isatty(STDIN_FILENO) != 1) {
    // "python3 - <<EOF", "echo ... | python3": tools that take this for an
    // interpreter hand it a program, not a session; the console (and its
    // prompts on standard output) is for a terminal.
    python.ExecString(line.stdin_program ? FormatUtf8("del __import__('sys').argv[0:%]", line.stdin_param)
                                         : std::string(kNoProgramArgvSetup),
                      kFileName);
    put_first_on_path(kCurrentFolderFirst);
    python.ExecString(ReadStandardInput(), kStdinFileName);
  } else {
    python.ExecString(kNoProgramArgvSetup, kFileName);
    put_first_on_path(kCurrentFolderFirst);
    python.ExecString(interact, kFileName);
  }
  return 0;
}

}  // namespace

int RunPythonAction(const PythonTierRun& run) {
  KAVO_LOG_SCOPE("PKavoGet.RunPythonAction %", run.action);
  RunEnder run_ender;
  int status = 0;
  try {
    PythonRuntime& python = RegisterPythonModules(run);
    if (run.action.size() >= 3 && run.action.ends_with(".py")) {
      if (IsExistingFile(run.action)) RunScriptAction(python, run);
    } else if (run.action == "shell" || run.action == "run") {
      RunShellOrRun(python, run);
    } else {
      RunKavoGetPy(python, run);
    }
  } catch (const EPySystemExit& exit) {
    KAVO_LOG(kDebug, "Python ended with SystemExit %", exit.ValueText());
    status = exit.ExitStatus();
  } catch (const std::exception& error) {
    run.set_exception_exit_code(kExitPythonEngineError);
    throw;
  }
  return EndedRunStatus(run_ender, status);
}

int PythonExeMain(const PythonTierRun& run) {
  KAVO_LOG_SCOPE("PKavoGet.PythonExeMain");
  const InterpreterCommandLine line = ScanInterpreterParams(CmdArguments());
  if (line.help) {
    std::fputs(std::string(kUsage).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  RunEnder run_ender;
  int status = 0;
  try {
    status = RunInterpreterProgram(RegisterPythonModules(run), run, line);
  } catch (const EPySystemExit& exit) {
    status = exit.ExitStatus();
  } catch (const std::exception& error) {
    run.set_exception_exit_code(kExitPythonEngineError);
    throw;
  }
  return EndedRunStatus(run_ender, status);
}

void UpdateLocalRepoIndex(const PythonTierRun& run, const std::string& folder) {
  KAVO_LOG_SCOPE("PKavoGet.UpdateLocalRepoIndex %", folder);
  RunEnder run_ender;
  RegisterPythonModules(run).UpdateLocalRepoIndex(folder);
}

void ReleasePythonModules() {
  if (g_runtime != nullptr && g_modules_registered) g_runtime->ReleaseModules();
  g_modules_registered = false;
}

namespace {

// The front end's run, as the tier's work needs it.
PythonTierRun RunOf(KavoGetApp& app) {
  PythonTierRun run;
  run.action = app.action();
  run.arguments = app.arguments();
  run.base_dir = app.base_dir();
  run.log_level = app.log_level();
  run.config_filename = KavoIniFilename();
  run.version_text = std::string(kBuildVersion);
  run.has_option = [&app](std::string_view name) { return app.options().HasOption(name); };
  run.option_value = [&app](std::string_view name) { return app.options().GetOptionValue(name); };
  run.set_exception_exit_code = [&app](int code) { app.SetExceptionExitCode(code); };
  return run;
}

class EmbeddedPythonTier final : public PythonTier {
 public:
  ~EmbeddedPythonTier() override { ReleasePythonModules(); }

  int PythonExeMain(KavoGetApp& app) override { return kavo::PythonExeMain(RunOf(app)); }

  void RunPythonAction(KavoGetApp& app) override { app.SetExitCodeValue(kavo::RunPythonAction(RunOf(app))); }

  void UpdateLocalRepoIndex(KavoGetApp& app, const std::string& folder) override {
    kavo::UpdateLocalRepoIndex(RunOf(app), folder);
  }
};

}  // namespace

std::unique_ptr<PythonTier> NewPythonTier() { return std::make_unique<EmbeddedPythonTier>(); }

}  // namespace kavo
