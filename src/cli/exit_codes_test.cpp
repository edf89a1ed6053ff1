/*
 * Checks the exit code helpers against literal values, so a renumbered or renamed outcome fails
 * here before it reaches scripts that match on it. Chosen codes are compared with their exact
 * number, name, line and status. Loops over the whole range of ordinals then catch what a sample
 * could miss: a gap, a duplicate name, a zero status.
 */
#include "cli/exit_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace kavo {
namespace {

TEST(ExitCodesTest, NamesAndOrdinals) {
  struct Case {
    KavoGetExitCode code;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {KavoGetExitCode::ecNotUsed, 1000, "ecNotUsed"},
      {KavoGetExitCode::ecParamUnkown, 1001, "ecParamUnkown"},
      {KavoGetExitCode::ecMissingJSonFilename, 1006, "ecMissingJSonFilename"},
      {KavoGetExitCode::ecMissingJsonHash, 1008, "ecMissingJsonHash"},
      {KavoGetExitCode::ecPythonEngineInitFailed, 1011, "ecPythonEngineInitFailed"},
      {KavoGetExitCode::ecPythonEngineError, 1015, "ecPythonEngineError"},
      {KavoGetExitCode::ecUnknownAction, 1018, "ecUnknownAction"},
      {KavoGetExitCode::ecBadCommandLine, 1024, "ecBadCommandLine"},
      {KavoGetExitCode::ecUnexpectedError, 1025, "ecUnexpectedError"},
      {KavoGetExitCode::ecCheckFileHashFailed, 1031, "ecCheckFileHashFailed"},
      {KavoGetExitCode::ecErrorCheckingExecutableSignature, 1033, "ecErrorCheckingExecutableSignature"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitCodeValue(c.code), c.value) << c.name;
    EXPECT_EQ(ExitCodeName(c.value - kExitCodeBase), c.name);
  }
  // Every position but 7 has a name, and names are unique.
  for (int ordinal = 0; ordinal < kExitCodeCount; ++ordinal) {
    EXPECT_EQ(ExitCodeName(ordinal).empty(), ordinal == 7) << ordinal;
    // Comparing with the earlier ordinals covers each pair once; 7 is skipped as the outer value,
    // and as the inner one its empty name differs from any real name.
    for (int other = 0; other < ordinal && ordinal != 7; ++other) {
      EXPECT_NE(ExitCodeName(ordinal), ExitCodeName(other));
    }
  }
  EXPECT_EQ(ExitCodeName(-1), "");
  EXPECT_EQ(ExitCodeName(34), "");
}

TEST(ExitCodesTest, OutcomeLine) {
  EXPECT_EQ(OutcomeLine(1018), "1018 : ecUnknownAction");
  // A code from 1000 up gives a line even without a name: 1007 is the gap, 1050 lies past the
  // table.
  EXPECT_EQ(OutcomeLine(1007), "1007 : ");
  EXPECT_EQ(OutcomeLine(1050), "1050 : ");
  EXPECT_EQ(OutcomeLine(0), "");
  EXPECT_EQ(OutcomeLine(999), "");
  EXPECT_EQ(OutcomeLine(3), "");
}

// A failing outcome never reaches the calling script as status 0.
TEST(ExitCodesTest, ProcessStatusIsNeverZeroForAFailure) {
  const std::pair<int, int> cases[] = {
      {0, 0},     {3, 3},       {1018, 250}, {1025, 1}, {1015, 247}, {1024, 1},
      {1000, 232}, {256, 1},    {512, 1},    {255, 255}, {-1, 255},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(ProcessExitStatus(code), status) << code;
  // Of 1000 to 1033 only 1024 is a multiple of 256, the case where the low byte is replaced by 1.
  for (int ordinal = 0; ordinal < kExitCodeCount; ++ordinal)
    EXPECT_NE(ProcessExitStatus(kExitCodeBase + ordinal), 0) << ordinal;
}

}  // namespace
}  // namespace kavo
