#pragma once
// For the unit tests of the plugin's code: one interpreter per test
// process, started as the front end starts it, over a Python home in the
// build tree whose lib folder links the system's standard library.
// Production code never includes this.

#include <string>

#include <gtest/gtest.h>

#include "python/py_ref.h"
#include "python/python_engine.h"
#include "python/python_errors.h"

namespace kavo::testing {

// The home the test interpreter was started with.
inline const std::string& TestPythonHome() {
  static const std::string home = KAVO_TEST_PYTHON_HOME;
  return home;
}

// Starts the interpreter once per process: argv "", "a1"; extra folders
// as the front end builds them.
inline void StartTestInterpreter() {
  static bool started = false;
  if (started) return;
  started = true;
  const std::string& home = TestPythonHome();
  PythonStartOptions options;
  options.home = home;
  options.extra_paths = {home, home + "/lib/python311.zip", home + "/lib/python3.11",
                         home + "/lib/python3.11/lib-dynload", home + "/lib/python3.11/site-packages",
                         home + "/"};
  options.startup_script = "# start-up\n# only comments\n";
  options.argv = {"", "a1"};
  PythonEngineInstance().Start(options);
}

// Runs statements in __main__.
inline void RunPython(const std::string& code) { ActivePythonEngine().ExecString(code, "<test>"); }

// Evaluates an expression in __main__ (a new reference).
inline PyRef EvalPython(const std::string& expression) {
  PyRef result = ActivePythonEngine().EvalString(expression);
  if (!result) throw std::runtime_error("no result for " + expression);
  return result;
}

// Defines failure(f, *args, **kwargs) in __main__: "<class>: <text>" of the
// exception the call raises, "no failure" when it returns.
inline void DefineFailureHelper() {
  RunPython(
      "def failure(f, *args, **kwargs):\n"
      "    try:\n        f(*args, **kwargs)\n"
      "    except Exception as e:\n        return type(e).__name__ + ': ' + str(e)\n"
      "    return 'no failure'\n");
}

class PythonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartTestInterpreter(); }
  void TearDown() override { EXPECT_EQ(PyErr_Occurred(), nullptr) << "a Python error was left pending"; PyErr_Clear(); }
};

}  // namespace kavo::testing
