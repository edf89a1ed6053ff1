#include "python/python_loader.h"

#include <errno.h>  // program_invocation_name
#include <sys/stat.h>

#include <cstdio>

#include "base/cmd_params.h"
#include "base/paths.h"
#include "platform/format.h"
#include "platform/log_file.h"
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

bool IsExistingFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string PythonPluginPath() { return FolderOf(ExecutablePath()) + "/kavo-python.so"; }

PythonRuntime& InitPythonEngine(const std::string& home, const std::string& startup_script,
                                const StringArray& extra_paths, const std::string& lib_name) {
  KAVO_LOG_SCOPE("InitPythonEngine");
  if (g_engine != nullptr) throw EPythonError("The Python engine was already started");
  g_engine = new LoadedEngine();

  const std::string name = lib_name.empty() ? FindPythonLibName(home) : lib_name;
  const std::string lib_dir = PythonLibDir(home);
  const std::string lib_path = lib_dir + "/" + name;
  if (!IsExistingFile(lib_path)) {
    throw EPythonError(FormatStr(kRsUnableToFindPythonDll, lib_path));
  }
  KAVO_LOG(kDebug, "Loading Python library %", lib_path);
  try {
    g_engine->libpython = SharedLibrary(lib_path, SharedLibrary::kNow | SharedLibrary::kGlobal);
  } catch (const ESharedLibraryError& e) {
    std::fprintf(stderr, "%s\"%s\"\n%s\n", std::string(kRsCouldNotOpenDll).c_str(), name.c_str(),
                 std::string(kRsPythonNotInitializedQuit).c_str());
    std::fflush(stderr);
    throw EDLLLoadError(e.Message());
  }
  const std::string plugin_path = PythonPluginPath();
  try {
    g_engine->plugin = SharedLibrary(plugin_path, SharedLibrary::kNow);
  } catch (const ESharedLibraryError& e) {
    throw EDLLLoadError(e.Message());
  }
  void* entry = g_engine->plugin.FindSymbol(kPythonRuntimeEntryName);
  if (entry == nullptr) {
    throw EDLLImportError(std::string(kRsCouldNotFindSymbol) + "\"" + kPythonRuntimeEntryName +
                          "\" in " + plugin_path);
  }
  g_engine->runtime = reinterpret_cast<PythonRuntimeEntry>(entry)();

  PythonStartOptions options;
  options.home = home;
  options.extra_paths = extra_paths;
  options.startup_script = startup_script;
  options.program_name = program_invocation_name != nullptr ? program_invocation_name : "";
  options.argv.push_back("");
  for (const std::string& argument : CmdArguments()) options.argv.push_back(argument);
  g_engine->runtime->StartInterpreter(options);
  g_engine->started = true;
  return *g_engine->runtime;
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
