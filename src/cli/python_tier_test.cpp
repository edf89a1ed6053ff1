#include "cli/python_tier.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(PythonTier, InterpreterNames) {
  struct Case {
    const char* path;
    bool interpreter;
  };
  const Case cases[] = {
      {"python3", true},
      {"python", true},
      {"/usr/local/bin/python3.11", true},  // the part from the last "." goes
      {"/x/python.exe", true},
      {"/x/Python3", false},  // letter case counts
      {"/opt/kavo/kavo-get", false},
      {"python3-config", false},
      {"/x/python3/kavo-get", false},  // the file's name, not its folder's
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInterpreterName(c.path), c.interpreter) << c.path;
  }
}

TEST(PythonTier, InvocationByArgv0OrByTheExecutedFile) {
  // This test program was executed under its own name: only argv[0] can
  // make it the interpreter.
  EXPECT_TRUE(IsInterpreterInvocation("/x/python3"));
  EXPECT_FALSE(IsInterpreterInvocation("kavo-get"));
}

}  // namespace
}  // namespace kavo
