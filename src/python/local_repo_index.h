#pragma once
// The index of a local repository (the folder a local agent service
// serves packages from) is rebuilt by the installation's Python library:
// kavopackage.KavoLocalRepo knows its layout. The front end asks for it
// through the Python tier after it has copied packages there.

#include <string>

namespace kavo {

// Imports kavopackage, creates kavopackage.KavoLocalRepo(folder) and calls
// its update_packages_index(). Python failures (no module kavopackage, an
// error of the update) raise as the exceptions of python_errors.h. The
// interpreter must run.
void UpdateLocalRepoIndex(const std::string& folder);

}  // namespace kavo
