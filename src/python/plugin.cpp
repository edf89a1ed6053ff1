// The plugin's one entry point: the interpreter services the executable
// uses, behind the PythonRuntime interface.

#include <string_view>

#include "platform/log_file.h"
#include "python/kavolicences.h"
#include "python/kavomemcache.h"
#include "python/openidconnect.h"
#include "python/local_repo_index.h"
#include "python/pykavopackage.h"
#include "python/pyldap/pyldap.h"
#include "python/python_class.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "python/python_runtime.h"

namespace kavo {
namespace {

class PluginRuntime final : public PythonRuntime {
 public:
  void StartInterpreter(const PythonStartOptions& options) override { PythonEngineInstance().Start(options); }

  bool IsInitialized() const override { return PythonEngineInstance().IsInitialized(); }

  void RegisterPythonModules(const PythonModulesSetup& setup) override {
    KAVO_LOG_SCOPE("RegisterPythonModules");
    ActivePythonEngine();
    // Building a module raises on failure: the run stops here.
    if (GetKavoMemcacheModule(true) == nullptr) CheckPythonError();
    PyObject* openid_module = GetOpenIdConnectModule(true);
    if (openid_module == nullptr) CheckPythonError();
    WrapPyObject(openid_module, false)->SetString("__file__", setup.executable_path);
    WrapPyObject(CreatePyLdapModule(true), false)->SetString("__file__", setup.executable_path);
    PyObject* package_module = GetPyKavoPackageModule(true);
    if (package_module == nullptr) CheckPythonError();
    WrapPyObject(package_module, false)->SetString("__file__", setup.executable_path);
    PyObject* module = GetKavoLicencesModule(false);
    if (module == nullptr) CheckPythonError();
    AddPythonRuntimeFunctions(module);
    InitialiseModule(module, kKavoLicencesModuleName);
    PythonClassPtr handle = WrapPyObject(module, false);
    handle->SetString("__version__", setup.version_text);
    handle->SetString("__file__", setup.executable_path);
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

  std::string VersionText() override {
    ActivePythonEngine();
    return Py_GetVersion();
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

extern "C" __attribute__((visibility("default"))) kavo::PythonRuntime* kavo_python_runtime_v2() {
  static kavo::PluginRuntime* runtime = new kavo::PluginRuntime();
  return runtime;
}
