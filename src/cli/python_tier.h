#pragma once
// The boundary of the Python tier: where the embedded interpreter's library
// is looked for, and what the front end asks of the tier.
//
// Native commands never touch Python: the front end only tests whether the
// library file exists, and the tier itself (engine start, modules, scripts)
// is loaded when a word needs it.

#include <memory>
#include <string>

namespace kavo {

class KavoGetApp;

// The CPython library names looked for, newest first.
inline constexpr const char* kPythonLibNames[] = {
    "libpython3.13.so", "libpython3.12.so", "libpython3.11.so", "libpython3.10.so",
    "libpython3.9.so",  "libpython3.8.so",  "libpython3.7.so",  "libpython3.7m.so",
    "libpython3.6.so",  "libpython3.6m.so", "libpython3.5.so",  "libpython3.5m.so",
};
inline constexpr const char* kDefaultPythonLibName = "libpython3.11.so";

// The first of kPythonLibNames that exists under <python_home>/lib;
// kDefaultPythonLibName when none does.
std::string FindPythonLibName(const std::string& python_home);
// <python_home>/lib/ followed by `lib_name`, or by FindPythonLibName when
// `lib_name` is empty.
std::string PythonLibPath(const std::string& python_home, const std::string& lib_name = {});

// What the dispatch and the start-up ask of the Python tier. A build
// without one refuses the words meant for it as if the library were
// missing.
class PythonTier {
 public:
  virtual ~PythonTier() = default;
  // The interpreter mode (the executable named python or python3); returns
  // the run's exit code.
  virtual int PythonExeMain(KavoGetApp& app) = 0;
  // Runs the action word of the run in the embedded interpreter.
  virtual void RunPythonAction(KavoGetApp& app) = 0;
};

}  // namespace kavo
