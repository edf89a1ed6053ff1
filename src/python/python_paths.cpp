/*
 * Works out the path of the CPython library under a Python home and reads version numbers from a
 * library's file name. An empty library name sends PythonLibPath to FindPythonLibName, which
 * probes the folder given by PythonLibDir. The version is parsed from the name alone, without
 * touching the disk.
 */
#include "python/python_paths.h"

#include <array>
#include <charconv>

#include "base/files.h"

namespace kavo {
namespace {

// Oldest first; the search walks it from the end.
constexpr std::array<std::string_view, 9> kKnownPythonLibs = {
    "libpython3.5m.so", "libpython3.6m.so", "libpython3.7m.so",
    "libpython3.8.so",  "libpython3.9.so",  "libpython3.10.so",
    "libpython3.11.so", "libpython3.12.so", "libpython3.13.so",
};

// Reads the decimal number at `pos`; false when there is none.
bool ReadNumber(std::string_view text, size_t& pos, int& value) {
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // Also false for a number too large for int; `pos` then stays where it was.
  if (ec != std::errc() || end == first) return false;
  pos += static_cast<size_t>(end - first);
  return true;
}

}  // namespace

std::string PythonLibDir(std::string_view home) {
  std::string dir(home);
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += "lib";
  return dir;
}

std::string FindPythonLibName(std::string_view home) {
  const std::string dir = PythonLibDir(home);
  // Table order decides, not text order, which would rank 3.9 above 3.11.
  for (auto it = kKnownPythonLibs.rbegin(); it != kKnownPythonLibs.rend(); ++it) {
    if (IsExistingFile(dir + "/" + std::string(*it))) return std::string(*it);
  }
  return std::string(kDefaultPythonLibName);
}

std::string PythonLibPath(std::string_view home, std::string_view lib_name) {
  const std::string name = lib_name.empty() ? FindPythonLibName(home) : std::string(lib_name);
  return PythonLibDir(home) + "/" + name;
}

PythonVersionNumbers PythonVersionFromLibName(std::string_view lib_name) {
  PythonVersionNumbers result;
  const size_t at = lib_name.find("python");
  if (at == std::string_view::npos) return result;
  // Skips the six letters of "python".
  size_t pos = at + 6;
  int major = 0;
  int minor = 0;
  if (!ReadNumber(lib_name, pos, major)) return result;
  if (pos >= lib_name.size() || lib_name[pos] != '.') return result;
  ++pos;
  if (!ReadNumber(lib_name, pos, minor)) return result;
  // Stored only once both numbers are read, so "libpython2.so" gives the default 3 and 4, not a
  // mix of 2 and 4. Whatever follows the minor number, such as "m.so", is ignored.
  result.major = major;
  result.minor = minor;
  return result;
}

}  // namespace kavo
