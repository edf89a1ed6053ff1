#include "cli/python_tier.h"

#include <sys/stat.h>

#include "base/files.h"

namespace kavo {

namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string FindPythonLibName(const std::string& python_home) {
  const std::string lib_dir = MakePath({python_home, "lib"});
  for (const char* name : kPythonLibNames) {
    if (IsFile(MakePath({lib_dir, name}))) return name;
  }
  return kDefaultPythonLibName;
}

std::string PythonLibPath(const std::string& python_home, const std::string& lib_name) {
  return MakePath({python_home, "lib", lib_name.empty() ? FindPythonLibName(python_home) : lib_name});
}

}  // namespace kavo
