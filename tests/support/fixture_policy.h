#pragma once
// What a unit test does when something it needs cannot start here (a tool
// that is missing, a namespace that cannot be made, not running as root):
// on a developer's machine it is skipped, saying why; with
// KAVO_REQUIRE_FIXTURES=1 (as .ci/run sets it) it fails instead, so that a
// CI run proves the real peers ran.
//
//   if (!CanMakeNetworkNamespace()) KAVO_FIXTURE_UNAVAILABLE("no network namespace can be made here");
//
// Skips for another reason (a test of what a machine without firmware
// tables sees, run on one that has them) stay GTEST_SKIP.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace kavo::testing {

inline bool FixturesRequired() {
  const char* value = std::getenv("KAVO_REQUIRE_FIXTURES");
  return value != nullptr && std::string_view(value) == "1";
}

// Records the skip, or the failure, at `file`:`line`; the test returns
// right after (KAVO_FIXTURE_UNAVAILABLE).
inline void ReportFixtureUnavailable(const char* file, int line, const ::testing::Message& reason) {
  const bool required = FixturesRequired();
  std::string text = reason.GetString();
  if (required) text += " (KAVO_REQUIRE_FIXTURES=1: what cannot start fails the run)";
  ::testing::internal::AssertHelper(required ? ::testing::TestPartResult::kFatalFailure
                                             : ::testing::TestPartResult::kSkip,
                                    file, line, text.c_str()) = ::testing::Message();
}

}  // namespace kavo::testing

// Ends the test, skipped (or failed when fixtures are required); `reason`
// is anything a gtest message takes.
#define KAVO_FIXTURE_UNAVAILABLE(reason) \
  return ::kavo::testing::ReportFixtureUnavailable(__FILE__, __LINE__, ::testing::Message() << reason)
