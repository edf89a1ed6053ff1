#include "python/kavolicences.h"

#include <vector>

#include "platform/log_file.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/python_engine.h"

namespace kavo {
namespace {

using namespace kavolicences;  // NOLINT: the table names every function

// In the module's order. Functions join as they are implemented.
std::vector<ModuleFunction> RegistrationTable() {
  return {
      Positional<KavoJsonLoads>("kavojsonloads", "kavojsonloads(json: str)->[dict,list]"),
      Positional<KavoJsonDumps>("kavojsondumps", "kavojsondumps(data:[dict,list])->str"),
      Positional<SnakeCase>("snakecase", "snakecase(s:str)->str"),
      Positional<MakeValidPackageName>("make_valid_package_name", "make_valid_package_name(s:str)->str"),
      Positional<RemoveAccents>("remove_accents", "remove_accents(s:str)->str"),
      Keywords<GetTemplateFilenames>(
          "get_template_filenames",
          "get_template_filenames(base_template_names:List[str], application_name:str=None, subdir: str=None, "
          "only_existing:bool=False) -> List[str]"),
      Keywords<RenderMustache>(
          "render_mustache",
          "render_mustache(template:str, data:dict, escape_for_html:bool=True, application_name:str=None)->str"),
      Keywords<Evaluate>("evaluate", "evaluate(expression:str, vars:dict=None)->Any[None,int,str,bool,float]"),
      Keywords<ReFind>("re_find", "re_find(pattern:str, astring:str)->List[str]"),
      Keywords<ReMatch>("re_match", "re_match(pattern:str, astring:str)->bool"),
  };
}

PyObject* g_module = nullptr;

}  // namespace

void InitialiseModule(PyObject* module, const char* name) {
  PyObject* modules = PyImport_GetModuleDict();
  if (modules == nullptr || PyDict_SetItemString(modules, name, module) < 0) CheckPythonError();
}

PyObject* GetKavoLicencesModule(bool initialise) {
  if (g_module != nullptr) return g_module;
  try {
    ActivePythonEngine();
    g_module = NewNativeModule(kKavoLicencesModuleName, "Native services of kavo-get for the agent's Python scripts",
                               RegistrationTable())
                   .release();
    if (g_module == nullptr) CheckPythonError();
    if (initialise) InitialiseModule(g_module, kKavoLicencesModuleName);
  } catch (const std::exception& error) {
    KAVO_LOG(kError, "Cannot build the module kavolicences: %", error.what());
    PyRef message = NewPyStr(error.what());
    PyErr_SetObject(PyExc_ImportError, message.get());
  }
  return g_module;
}

void ReleaseKavoLicencesModule() {
  if (g_module != nullptr && Py_IsInitialized() != 0) Py_DECREF(g_module);
  g_module = nullptr;
}

}  // namespace kavo
