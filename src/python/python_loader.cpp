#include "python/python_loader.h"

#include <errno.h>  // program_invocation_name

#include <cstdio>
#include <filesystem>

#include "base/cmd_params.h"
#include "base/files.h"
#include "base/paths.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"
#include "platform/shared_library.h"
#include "python/python_errors.h"
#include "python/python_paths.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

struct LoadedEngine {
  SharedLibrary libpython;
  SharedLibrary plugin;
  PythonRuntime* runtime = nullptr;
  bool started = false;
};

// Never destroyed: closing libpython under a live interpreter (and the
// threads and module objects it still has) would crash at exit.
LoadedEngine* g_engine = nullptr;

// The lines written before a start fails on a library that is there but
// cannot serve.
void WriteCouldNotOpen(const std::string& lib_name) {
  std::fprintf(stderr, "%s\"%s\"\n%s\n", std::string(kRsCouldNotOpenDll).c_str(), ConsoleSafeLine(lib_name).c_str(),
               std::string(kRsPythonNotInitializedQuit).c_str());
  std::fflush(stderr);
}

// The plugin's C-API calls and structure layouts are those of the CPython
// it was compiled for: a library of another version would load and then
// corrupt memory, so it is refused before the plugin is opened.
void CheckLibraryVersion(const SharedLibrary& libpython, const std::string& lib_name) {
  using VersionFunction = const char* (*)();
  auto* version_of = reinterpret_cast<VersionFunction>(libpython.FindSymbol("Py_GetVersion"));
  if (version_of == nullptr) {
    WriteCouldNotOpen(lib_name);
    throw EDLLImportError(std::string(kRsCouldNotFindSymbol) + "\"Py_GetVersion\"");
  }
  const std::string version = version_of();
  const std::string wanted = std::string(KAVO_PYTHON_BUILD_VERSION) + ".";
  if (version.compare(0, wanted.size(), wanted) != 0) {
    WriteCouldNotOpen(lib_name);
    throw EDLLLoadError(FormatUtf8("% is CPython %, this program runs CPython %", libpython.Path(),
                                   version.substr(0, version.find(' ')), KAVO_PYTHON_BUILD_VERSION));
  }
}

// The symbol a loader message reports missing ("... undefined symbol:
// PyConfig_Read"), or empty.
std::string UndefinedSymbolOf(const std::string& message) {
  constexpr std::string_view kMarker = "undefined symbol: ";
  const size_t at = message.find(kMarker);
  if (at == std::string::npos) return {};
  const size_t start = at + kMarker.size();
  const size_t end = message.find_first_of(" ,\n", start);
  return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string PythonPluginPath(const std::string& executable) {
  return MakePath({FolderOf(executable), "kavo-python.so"});
}

std::string PythonInterpreterLink(const std::string& executable) {
  const std::string link = MakePath({BaseDirOfExecutable(executable), "bin", "python3"});
  std::error_code error;
  return std::filesystem::equivalent(link, executable, error) && !error ? link : std::string();
}

namespace {

// Opens the library and the plugin (steps 1 to 4 of InitPythonEngine) into
// the process's one LoadedEngine; the interpreter is not started.
PythonRuntime& LoadPythonRuntime(const std::string& home, const std::string& lib_name, const std::string& plugin_path) {
  if (g_engine != nullptr) throw EPythonError("The Python engine was already started");
  g_engine = new LoadedEngine();

  const std::string name = lib_name.empty() ? FindPythonLibName(home) : lib_name;
  const std::string lib_path = PythonLibPath(home, name);
  if (!IsExistingFile(lib_path)) {
    throw EPythonError(FormatStr(kRsUnableToFindPythonDll, lib_path));
  }
  KAVO_LOG(kDebug, "Loading Python library %", lib_path);
  try {
    g_engine->libpython = SharedLibrary(lib_path, SharedLibrary::kNow | SharedLibrary::kGlobal);
  } catch (const ESharedLibraryError& e) {
    WriteCouldNotOpen(name);
    throw EDLLLoadError(e.Message());
  }
  CheckLibraryVersion(g_engine->libpython, name);
  try {
    g_engine->plugin = SharedLibrary(plugin_path, SharedLibrary::kNow);
  } catch (const ESharedLibraryError& e) {
    // A C-API function the library lacks (a build without it).
    if (const std::string symbol = UndefinedSymbolOf(e.Message()); !symbol.empty()) {
      throw EDLLImportError(std::string(kRsCouldNotFindSymbol) + "\"" + symbol + "\"");
    }
    throw EDLLLoadError(e.Message());
  }
  void* entry = g_engine->plugin.FindSymbol(kPythonRuntimeEntryName);
  if (entry == nullptr) {
    throw EDLLImportError(std::string(kRsCouldNotFindSymbol) + "\"" + kPythonRuntimeEntryName +
                          "\" in " + plugin_path);
  }
  g_engine->runtime = reinterpret_cast<PythonRuntimeEntry>(entry)();
  return *g_engine->runtime;
}

}  // namespace

PythonRuntime& InitPythonEngine(const std::string& home, const std::string& startup_script,
                                const StringArray& extra_paths, const std::string& lib_name,
                                const PythonModulesSetup& modules) {
  KAVO_LOG_SCOPE("InitPythonEngine");
  PythonRuntime& runtime = LoadPythonRuntime(home, lib_name, PythonPluginPath(ExecutablePath()));
  PythonStartOptions options;
  options.home = home;
  options.extra_paths = extra_paths;
  options.startup_script = startup_script;
  options.program_name = PythonInterpreterLink(ExecutablePath());
  if (options.program_name.empty() && program_invocation_name != nullptr) {
    options.program_name = program_invocation_name;
  }
  options.argv.push_back("");
  for (const std::string& argument : CmdArguments()) options.argv.push_back(argument);
  options.modules = modules;
  runtime.StartInterpreter(options);
  g_engine->started = true;
  return runtime;
}

int RunPythonInterpreter(const std::string& lib_name, const std::string& executable,
                         const PythonInterpreterOptions& options) {
  PythonRuntime& runtime = LoadPythonRuntime(options.home, lib_name, PythonPluginPath(executable));
  g_engine->started = true;
  return runtime.RunInterpreterMain(options);
}

PythonRuntime& ActivePythonRuntime() {
  if (g_engine == nullptr) throw Exception(std::string(kRsNoPythonEngine));
  if (!g_engine->started || g_engine->runtime == nullptr || !g_engine->runtime->IsInitialized()) {
    throw Exception(std::string(kRsPythonEngineNotInitialized));
  }
  return *g_engine->runtime;
}

bool PythonEngineCreated() { return g_engine != nullptr; }

}  // namespace kavo
