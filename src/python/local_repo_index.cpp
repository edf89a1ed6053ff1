#include "python/local_repo_index.h"

#include "python/python_class.h"
#include "python/python_engine.h"

namespace kavo {

void UpdateLocalRepoIndex(const std::string& folder) {
  // The class is named by a dotted expression evaluated in __main__,
  // which knows only what was imported there.
  ActivePythonEngine().ExecString("import kavopackage", "<string>");
  NewPythonObject("kavopackage.KavoLocalRepo", {folder})->CallMethodNoArgs("update_packages_index");
}

}  // namespace kavo
