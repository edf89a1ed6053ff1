/*
 * Checks what a running interpreter shows to native code: its sys.path and sys.argv, the native
 * exceptions that Python errors turn into, and the handling of SystemExit, StopIteration and
 * unusual program text. The tests pass source text to RunPython or EvalPython, then compare values
 * read back through the C API or from the caught exception. A variable set by one call can be read
 * by the next, and the C API's error indicator is shared too, so several tests also check that no
 * error stays pending.
 */
#include "python/python_engine.h"

#include <gtest/gtest.h>

#include "python/testing_interpreter.h"

namespace kavo {
namespace {

using kavo::testing::EvalPython;
using kavo::testing::PythonTest;
using kavo::testing::RunPython;
using kavo::testing::TestPythonHome;

std::vector<std::string> SysPath() {
  // PySys_GetObject and PyList_GetItem both return borrowed references, so nothing is released
  // here; a Py_DECREF would take a reference that sys still owns.
  PyObject* path = PySys_GetObject("path");
  std::vector<std::string> entries;
  for (Py_ssize_t i = 0; i < PyList_Size(path); ++i) entries.push_back(PyStrOf(PyList_GetItem(path, i)));
  return entries;
}

class PythonEngineTest : public PythonTest {};

TEST_F(PythonEngineTest, SysPathHoldsOnlyTheHomeAndTheExtraFoldersOnce) {
  const std::string& home = TestPythonHome();
  // The interpreter's own entries (under /usr) are gone; the extra folders
  // follow in order, the home given twice ("home" and "home/") once.
  const std::vector<std::string> expected = {home, home + "/lib/python311.zip", home + "/lib/python3.11",
                                             home + "/lib/python3.11/lib-dynload",
                                             home + "/lib/python3.11/site-packages"};
  // Comparing whole vectors checks order and count as well, so a doubled home or a leftover entry
  // fails.
  EXPECT_EQ(SysPath(), expected);
  // ...and the standard library still imports through the home's links.
  RunPython("import json, datetime\n");
}

TEST_F(PythonEngineTest, ArgvAndIsolation) {
  EXPECT_EQ(PyReprOf(EvalPython("__import__('sys').argv").get()), "['', 'a1']");
  // flags.isolated is an int and dont_write_bytecode a bool, hence "1" beside "True" in the repr.
  EXPECT_EQ(PyReprOf(EvalPython("(__import__('sys').flags.isolated, __import__('sys').dont_write_bytecode)").get()),
            "(1, True)");
  EXPECT_TRUE(ActivePythonEngine().IsInitialized());
}

TEST_F(PythonEngineTest, PythonErrorsBecomeTheirNativeClasses) {
  struct Case {
    const char* code;
    const char* class_name;
    const char* message;
  };
  // Messages are the class name, a colon, a space and the str() text, so an exception without
  // arguments ends in "Plain: " with the space kept. Offset 5 in the syntax error counts from 1:
  // the bracket is the fifth character of "x = (".
  const Case cases[] = {
      {"raise ValueError('bad value')", "EPyValueError", "ValueError: bad value"},
      {"{}['k']", "EPyKeyError", "KeyError: 'k'"},
      {"1/0", "EPyZeroDivisionError", "ZeroDivisionError: division by zero"},
      {"undefined_name", "EPyNameError", "NameError: name 'undefined_name' is not defined"},
      {"import no_such_module_here", "EPyModuleNotFoundError",
       "ModuleNotFoundError: No module named 'no_such_module_here'"},
      // A script's own subclass arrives as its nearest built-in ancestor.
      {"class MyError(LookupError): pass\nraise MyError('mine')", "EPyLookupError", "MyError: mine"},
      {"class Plain(Exception): pass\nraise Plain()", "EPyException", "Plain: "},
      {"x = (", "EPySyntaxError", "SyntaxError: '(' was never closed (line 1, offset 5): 'x = ('"},
  };
  for (const Case& c : cases) {
    try {
      RunPython(c.code);
      ADD_FAILURE() << c.code << " raised nothing";
    } catch (const EPythonError& e) {
      // Caught through the base class, so the virtual ClassName() is what tells which class was
      // really thrown.
      EXPECT_STREQ(e.ClassName(), c.class_name) << c.code;
      EXPECT_EQ(e.Message(), c.message) << c.code;
    }
    // An error left pending here would leak into the next row.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
  // The interpreter's own error printing ran: sys.last_value is set.
  EXPECT_EQ(PyStrOf(EvalPython("type(__import__('sys').last_value).__name__").get()), "SyntaxError");
}

TEST_F(PythonEngineTest, SystemExitCarriesPythonsOwnStatus) {
  struct Case {
    const char* code;
    const char* value_text;
    int status;
  };
  // The large values tell a refusal from a cut: 2**32 + 1018 cut to 32 bits would give 1018, and
  // 2**40 or 2**64 would give 0, which reads as success.
  const Case cases[] = {
      {"import sys; sys.exit(3)", "3", 3},
      {"import sys; sys.exit()", "None", 0},
      {"import sys; sys.exit(None)", "None", 0},
      {"import sys; sys.exit(False)", "False", 0},
      {"import sys; sys.exit('stopped by script')", "stopped by script", 1},
      {"raise SystemExit(256)", "256", 256},
      {"raise SystemExit(-1)", "-1", -1},
      {"raise SystemExit(2**31 - 1)", "2147483647", 2147483647},
      // Beyond what the exit code holds: 1, never the value cut to 32 bits.
      {"raise SystemExit(2**31)", "2147483648", 1},
      {"raise SystemExit(-2**31 - 1)", "-2147483649", 1},
      {"raise SystemExit(2**32 + 1018)", "4294968314", 1},
      {"raise SystemExit(2**40)", "1099511627776", 1},
      {"raise SystemExit(2**64)", "18446744073709551616", 1},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    try {
      RunPython(c.code);
      ADD_FAILURE() << c.code << " raised nothing";
    } catch (const EPySystemExit& e) {
      EXPECT_EQ(e.ValueText(), c.value_text) << c.code;
      EXPECT_EQ(e.ExitStatus(), c.status) << c.code;
      EXPECT_EQ(e.Message(), std::string("Unhandled SystemExit exception. Code: ") + c.value_text);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only a code that is no integer is written, as Python itself does.
    const bool written = c.status == 1 && std::string_view(c.code).find('\'') != std::string_view::npos;
    // The quote in the code marks a string exit code. The oversized integers also have status 1
    // but must leave standard error empty.
    EXPECT_EQ(err, written ? std::string(c.value_text) + "\n" : "") << c.code;
  }
}

TEST_F(PythonEngineTest, ExitWithZeroIsNoError) {
  RunPython("import sys\nsys.exit(0)\n");
  // The string '0' ends the run as quietly as the integer 0, whereas None and False, also of
  // status 0, still throw EPySystemExit in the test above.
  RunPython("raise SystemExit('0')");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(PythonEngineTest, StopIterationIsCaughtOnlyWhenAsked) {
  PyErr_SetNone(PyExc_StopIteration);
  EXPECT_THROW(CheckPythonError(true), EPyStopIteration);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  ::testing::internal::CaptureStderr();
  // The first check cleared the indicator, so the error has to be set again. With false the same
  // class is thrown, but the error text also appears on standard error.
  PyErr_SetNone(PyExc_StopIteration);
  try {
    CheckPythonError(false);
    ADD_FAILURE() << "no exception";
  } catch (const EPyStopIteration& e) {
    EXPECT_EQ(e.Message(), "StopIteration: ");
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("StopIteration"), std::string::npos);
}

TEST_F(PythonEngineTest, LinesJoinedWithCrLfRun) {
  RunPython("a = 1\r\nb = a + 1\r\n");
  EXPECT_EQ(PyLong_AsLong(EvalPython("b").get()), 2);
  // The explicit length 11 (5 + 1 + 5) keeps the NUL inside the string; without it the text would
  // end at "a = 1" and run without an error.
  EXPECT_THROW(RunPython(std::string("a = 1\0b = 2", 11)), EPyValueError);
}

}  // namespace
}  // namespace kavo
