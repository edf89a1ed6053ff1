#pragma once
// Where an installation keeps its CPython library. Nothing here loads
// Python: the dispatch and the version report ask these questions on every
// run, and native commands must stay free of the interpreter.

#include <string>
#include <string_view>

namespace kavo {

// The library file chosen when none of the known names exists.
inline constexpr std::string_view kDefaultPythonLibName = "libpython3.11.so";

// The library folder of a Python home: the home, a "/" unless it already
// ends with one, then "lib".
std::string PythonLibDir(std::string_view home);
// The newest known CPython library (libpython3.13.so down to
// libpython3.5m.so) present as a file (links followed) in the library
// folder of `home`; kDefaultPythonLibName when none is.
std::string FindPythonLibName(std::string_view home);
// The library folder, "/", then `lib_name`, or FindPythonLibName's answer
// when `lib_name` is empty. Does not check that the file exists.
std::string PythonLibPath(std::string_view home, std::string_view lib_name = {});
// Major and minor version carried by a library file name after "python"
// ("libpython3.11.so" gives 3 and 11); 3 and 4 when it carries none.
struct PythonVersionNumbers {
  int major = 3;
  int minor = 4;
};
PythonVersionNumbers PythonVersionFromLibName(std::string_view lib_name);

}  // namespace kavo
