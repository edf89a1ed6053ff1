#include "cli/python_tier.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "base/cmd_params.h"
#include "base/files.h"
#include "base/host_info.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/kavo_get_app.h"
#include "packaging/crypto.h"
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
constexpr std::string_view kInteractLine = "import code;  code.interact(local=locals())";
constexpr std::string_view kShellInteractLine = "import code;  code.interact(local=locals());";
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
// buffered output): the tier never finalises the interpreter, so nothing else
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

// Where the engine's library and modules are: the Python home (`home`,
// else KAVO_PYTHONHOME, else the base folder), the library file
// (`lib_name`, else KAVO_PYTHONLIBNAME, else the newest one in the home's
// "lib" folder) and the module folders added to sys.path.
struct EngineLocation {
  std::string home;
  std::string lib_name;
  StringArray extra_paths;
};

EngineLocation PythonEngineLocation(const std::string& base_dir, std::string home, std::string lib_name) {
  if (home.empty()) home = EnvValue("KAVO_PYTHONHOME");
  if (home.empty()) home = base_dir;
  if (lib_name.empty()) lib_name = EnvValue("KAVO_PYTHONLIBNAME");
  if (lib_name.empty()) lib_name = FindPythonLibName(home);
  const PythonVersionNumbers version = PythonVersionFromLibName(lib_name);
  const std::string lib_dir = MakePath({base_dir, "lib"});
  const std::string python_dir = MakePath({lib_dir, FormatUtf8("python%.%", version.major, version.minor)});
  StringArray extra_paths = {
      base_dir,
      MakePath({lib_dir, FormatUtf8("python%%.zip", version.major, version.minor)}),
      python_dir,
      MakePath({python_dir, "lib-dynload"}),
      MakePath({python_dir, "site-packages"}),
  };
  return {std::move(home), std::move(lib_name), std::move(extra_paths)};
}

// The "home" of a virtual environment's pyvenv.cfg (beside `executable`'s
// folder or in it, as CPython looks for it), empty when there is none.
std::string VirtualEnvironmentHome(const std::filesystem::path& executable) {
  const std::filesystem::path bin = executable.parent_path();
  for (const std::filesystem::path& config : {bin.parent_path() / "pyvenv.cfg", bin / "pyvenv.cfg"}) {
    if (!IsExistingFile(config.string())) continue;
    for (const std::string& line : StrSplitLines(ReadWholeFile(config.string(), kConfigFile))) {
      const StringArray key_value = StrSplit(line, "=", /*trim=*/true, /*max_count=*/1);
      if (key_value.size() == 2 && AsciiLowerText(key_value[0]) == "home") return key_value[1];
    }
    return {};
  }
  return {};
}

// The installation's executable. A virtual environment made with copies
// (venv.create's default) runs a copy of it, away from the installation's
// plugin and Python library; its pyvenv.cfg names the folder of the
// interpreter that made it, where that interpreter (a link to the
// installation's executable, as a rule) is found as CPython finds a
// virtual environment's base executable: under the copy's own name, else
// as python3, else as python3.11. Anything else is the installation's
// executable itself.
std::string InstallationExecutable(const std::string& executable) {
  const std::filesystem::path path(executable);
  const std::string home = VirtualEnvironmentHome(path);
  if (home.empty()) return executable;
  for (const std::string& name : {path.filename().string(), std::string("python3"), std::string("python3.11")}) {
    std::error_code error;
    const std::filesystem::path found = std::filesystem::canonical(std::filesystem::path(home) / name, error);
    if (!error && found != path && IsExistingFile(PythonPluginPath(found.string()))) {
      return found.string();
    }
  }
  return executable;
}

PythonModulesSetup ProgramModulesSetup() { return {ExecutablePath(), std::string(kBuildVersion)}; }

PythonRuntime& GetPythonEngine(const PythonTierRun& run) {
  if (g_runtime != nullptr) return *g_runtime;
  // A start that failed is not tried again in the same run.
  if (PythonEngineCreated()) return ActivePythonRuntime();
  KAVO_LOG_SCOPE("PKavoGet.GetPythonEngine");
  try {
    const EngineLocation location =
        PythonEngineLocation(run.base_dir, run.option_value("kavo_pythonhome"), run.option_value("kavo_pythonlibname"));
    g_runtime = &InitPythonEngine(location.home, std::string(kStartupScript), location.extra_paths, location.lib_name,
                                  ProgramModulesSetup());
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
    python.RegisterPythonModules();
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

}  // namespace

std::string ScriptFileProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoText(errno);
  if (S_ISDIR(st.st_mode)) return std::string(kRsScriptIsAFolder);
  if (::access(path.c_str(), R_OK) != 0) return ErrnoText(errno);
  return {};
}

int RunPythonAction(const PythonTierRun& run) {
  KAVO_LOG_SCOPE("PKavoGet.RunPythonAction %", run.action);
  // A script that cannot be read runs nothing: not even the engine starts.
  if (IsScriptWord(run.action)) {
    if (const std::string why = ScriptFileProblem(run.action); !why.empty())
      throw EInOutError(FormatUtf8(kRsScriptCannotRun, run.action, why));
  }
  RunEnder run_ender;
  int status = 0;
  try {
    PythonRuntime& python = RegisterPythonModules(run);
    if (IsScriptWord(run.action)) {
      RunScriptAction(python, run);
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

bool IsInterpreterName(std::string_view path) {
  const std::string name = FileNameWithoutExtension(path);
  return name == "python" || name == "python3";
}

bool IsInterpreterInvocation(std::string_view argv0) {
  if (IsInterpreterName(argv0)) return true;
  const auto* executed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return executed != nullptr && IsInterpreterName(executed);
}

int PythonInterpreterMain(int argc, const char* const* argv) {
  try {
    const std::string executable = ExecutablePath();
    const std::string installed = InstallationExecutable(executable);
    // A copy in a virtual environment finds its base folder where the
    // installation is, unless KAVOBASEDIR says where.
    if (installed != executable && EnvValue("KAVOBASEDIR").empty()) SetKavoBaseDir(BaseDirOfExecutable(installed));
    const std::string base_dir = KavoBaseDir();
    CheckOpenSSL(base_dir);
    const EngineLocation location = PythonEngineLocation(base_dir, {}, {});
    SetPythonCryptographyEnv(base_dir);
    PythonInterpreterOptions options;
    options.home = location.home;
    options.extra_paths = location.extra_paths;
    options.argv.assign(argv, argv + argc);
    options.modules = ProgramModulesSetup();
    return RunPythonInterpreter(location.lib_name, installed, options);
  } catch (const std::exception& error) {
    // Nothing ran: OpenSSL, the library or the plugin could not serve.
    // Reported on standard error, as an interpreter reports, so that
    // standard output carries only what a program prints.
    ErrorWriteLine(std::string(kRsUnhandledException));
    ErrorWriteLine(ConsoleFormat("%: %", ExceptionClassName(error), error.what()));
    return ProcessExitStatus(kExitPythonEngineError);
  }
}

void EndInterpreterProcess(int status) {
  CleanupTempFiles();
  MainLog().ShutDown();
  std::fflush(nullptr);
  std::_Exit(status);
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
  // After a script, its options are its own: only those before it are read.
  run.has_option = [&app](std::string_view name) { return app.options().HasOption(name); };
  run.option_value = [&app](std::string_view name) { return app.options().GetOptionValue(name); };
  run.set_exception_exit_code = [&app](int code) { app.SetExceptionExitCode(code); };
  return run;
}

class EmbeddedPythonTier final : public PythonTier {
 public:
  ~EmbeddedPythonTier() override { ReleasePythonModules(); }

  void RunPythonAction(KavoGetApp& app) override { app.SetExitCodeValue(kavo::RunPythonAction(RunOf(app))); }

  void UpdateLocalRepoIndex(KavoGetApp& app, const std::string& folder) override {
    kavo::UpdateLocalRepoIndex(RunOf(app), folder);
  }
};

}  // namespace

std::unique_ptr<PythonTier> NewPythonTier() { return std::make_unique<EmbeddedPythonTier>(); }

}  // namespace kavo
