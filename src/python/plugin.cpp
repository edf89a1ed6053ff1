// The plugin's one entry point: the interpreter services the executable
// uses, behind the PythonRuntime interface.

#include <exception>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "python/kavolicences.h"
#include "python/kavomemcache.h"
#include "python/openidconnect.h"
#include "python/peer_waits.h"
#include "python/py_converter.h"
#include "python/local_repo_index.h"
#include "python/pykavopackage.h"
#include "python/pyldap/pyldap.h"
#include "python/pyldap/pyldap_common.h"
#include "python/python_class.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "python/python_runtime.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// __file__ and __version__ of the program's modules, known before the
// interpreter starts.
PythonModulesSetup g_modules_setup;

void SetFile(PyObject* module) {
  WrapPyObject(module, false)->SetString("__file__", g_modules_setup.executable_path);
}

// A program module as its creator builds it (with initialisation), with
// the executable's path as __file__ when `kWithFile`.
template <PyObject* (*Create)(bool), bool kWithFile>
PyObject* BuildModule() {
  PyObject* module = Create(true);
  if (module == nullptr) CheckPythonError();
  if (kWithFile) SetFile(module);
  return module;
}

PyObject* BuildKavoLicences() {
  PyObject* module = GetKavoLicencesModule(false);
  if (module == nullptr) CheckPythonError();
  AddPythonRuntimeFunctions(module);
  InitialiseModule(module, kKavoLicencesModuleName);
  PythonClassPtr handle = WrapPyObject(module, false);
  handle->SetString("__version__", g_modules_setup.version_text);
  SetFile(module);
  return module;
}

// The init function CPython's import calls for a built-in module: a new
// reference, or null with the Python error set. A native failure never
// crosses into the interpreter.
//
// The modules keep one state for the process (their types, the download
// audit callable, the peer cache, the conversions' cached classes), made
// of the main interpreter's objects: a subinterpreter is refused,
// whichever interpreter imports first.
template <PyObject* (*Build)(), const char* const* kName>
PyObject* InitProgramModule() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetObject(PyExc_ImportError, NewPyStr(FormatUtf8(kRsModuleRefusesSubinterpreter, *kName)).get());
    return nullptr;
  }
  try {
    PrepareConversions();
    PyObject* module = Build();
    Py_INCREF(module);
    return module;
  } catch (const std::exception& error) {
    KAVO_LOG(kError, "Cannot build a program module: %", error.what());
    if (PyErr_Occurred() == nullptr) {
      PyRef message = NewPyStr(error.what());
      PyErr_SetObject(PyExc_ImportError, message.get());
    }
    return nullptr;
  }
}

struct ProgramModule {
  const char* name;
  PyObject* (*init)();
};

// The names as template arguments of their init functions.
const char* const kMemcacheName = kKavoMemcacheModuleName;
const char* const kOpenIdConnectName = kOpenIdConnectModuleName;
const char* const kPyLdapName = kPyLdapModuleName;
const char* const kPyKavoPackageName = kPyKavoPackageModuleName;
const char* const kKavoLicencesName = kKavoLicencesModuleName;

// In the order the front end builds them.
const ProgramModule kProgramModules[] = {
    {kKavoMemcacheModuleName, InitProgramModule<BuildModule<GetKavoMemcacheModule, false>, &kMemcacheName>},
    {kOpenIdConnectModuleName, InitProgramModule<BuildModule<GetOpenIdConnectModule, true>, &kOpenIdConnectName>},
    {kPyLdapModuleName, InitProgramModule<BuildModule<CreatePyLdapModule, true>, &kPyLdapName>},
    {kPyKavoPackageModuleName, InitProgramModule<BuildModule<GetPyKavoPackageModule, true>, &kPyKavoPackageName>},
    {kKavoLicencesModuleName, InitProgramModule<BuildKavoLicences, &kKavoLicencesName>},
};

// The program's modules become built-in modules of the interpreter, as
// CPython's own are: imported through its BuiltinImporter, each gets its
// __spec__, __loader__ and __package__ from the import system, is listed in
// sys.builtin_module_names and is found by importlib.util.find_spec. Only
// before the interpreter starts.
void AppendProgramModules(const PythonModulesSetup& setup) {
  g_modules_setup = setup;
  InstallPeerWaitHooks();
  // Before any script can start a thread or fork: a fork child never
  // fetches an algorithm under OpenSSL's locks (platform/openssl.h).
  FetchCryptoAlgorithms();
  for (const ProgramModule& module : kProgramModules) {
    if (PyImport_AppendInittab(module.name, module.init) < 0) {
      throw EPythonError(std::string("Cannot register the module ") + module.name);
    }
  }
}

class PluginRuntime final : public PythonRuntime {
 public:
  void StartInterpreter(const PythonStartOptions& options) override {
    AppendProgramModules(options.modules);
    PythonEngineInstance().Start(options);
  }

  bool IsInitialized() const override { return PythonEngineInstance().IsInitialized(); }

  void RegisterPythonModules() override {
    KAVO_LOG_SCOPE("RegisterPythonModules");
    ActivePythonEngine();
    // Importing a module builds it; a failure stops the run here.
    for (const ProgramModule& module : kProgramModules) {
      PyRef imported = PyRef::Steal(PyImport_ImportModule(module.name));
      if (!imported) CheckPythonError();
    }
  }

  int RunInterpreterMain(const PythonInterpreterOptions& options) override {
    AppendProgramModules(options.modules);
    return PythonEngineInstance().RunMain(options);
  }

  void ReleaseModules() override {
    ReleaseKavoLicencesModule();
    ReleasePyLdapModule();
  }

  void SetMainVariable(std::string_view name, std::string_view value) override {
    WrapPyObject(ActivePythonEngine().MainModule(), false)->SetString(name, value);
  }

  void ExecString(std::string_view code, std::string_view file_name) override {
    ActivePythonEngine().ExecString(code, file_name);
  }

  void ExecLines(const StringArray& lines, std::string_view file_name) override {
    std::string program;
    for (const std::string& line : lines) {
      program += line;
      program += '\n';
    }
    ActivePythonEngine().ExecString(program, file_name);
  }

  bool EndRun() noexcept override {
    if (Py_IsInitialized() == 0) return true;
    // The same two steps, in the same order, as CPython's own shutdown.
    // Their failures are printed by Python itself and change nothing here.
    // Like CPython, threads are waited for only when the script imported
    // threading (no thread of its making exists otherwise): importing it
    // here would cost every run a dozen modules.
    for (const auto& [module, function] : {std::pair{"threading", "_shutdown"}, std::pair{"atexit", "_run_exitfuncs"}}) {
      const bool only_if_loaded = std::string_view(module) == "threading";
      PyRef name = PyRef::Steal(PyUnicode_FromString(module));
      PyRef loaded = !name                ? PyRef()
                     : only_if_loaded     ? PyRef::Steal(PyImport_GetModule(name.get()))
                                          : PyRef::Steal(PyImport_Import(name.get()));
      PyRef result = loaded ? PyRef::Steal(PyObject_CallMethod(loaded.get(), function, nullptr)) : PyRef();
      if (!result) {
        if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_SystemExit) == 0) PyErr_Print();
        PyErr_Clear();
      }
    }
    bool stdout_written = true;
    for (const std::string_view name : {"stdout", "stderr"}) {
      PyObject* stream = PySys_GetObject(name.data());
      if (stream == nullptr || stream == Py_None) continue;
      PyRef result = PyRef::Steal(PyObject_CallMethod(stream, "flush", nullptr));
      if (result) continue;
      // A stream closed by the script has nothing left to write; output
      // that could not be written is lost, and the run has failed.
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      const bool lost = name == "stdout" && !StreamClosed(stream);
      PyErr_Restore(type, value, traceback);
      if (lost) {
        stdout_written = false;
        if (PyErr_ExceptionMatches(PyExc_SystemExit) == 0) PyErr_Print();
      }
      PyErr_Clear();
    }
    return stdout_written;
  }

  void UpdateLocalRepoIndex(const std::string& folder) override { kavo::UpdateLocalRepoIndex(folder); }

 private:
  static bool StreamClosed(PyObject* stream) {
    PyRef closed = PyRef::Steal(PyObject_GetAttrString(stream, "closed"));
    if (!closed) {
      PyErr_Clear();
      return false;
    }
    return PyObject_IsTrue(closed.get()) == 1;
  }
};

}  // namespace
}  // namespace kavo

extern "C" __attribute__((visibility("default"))) kavo::PythonRuntime* kavo_python_runtime_v3() {
  static kavo::PluginRuntime* runtime = new kavo::PluginRuntime();
  return runtime;
}
