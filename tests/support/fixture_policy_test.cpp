#include "support/fixture_policy.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace kavo::testing {
namespace {

void NeedsAPeerThatIsMissing() {
  KAVO_FIXTURE_UNAVAILABLE("the peer cannot start here");
  ADD_FAILURE() << "the test went on";
}

TEST(FixturePolicy, AFixtureThatCannotStartSkipsOrFails) {
  struct Case {
    std::optional<std::string> variable;
    ::testing::TestPartResult::Type outcome;
  };
  const Case cases[] = {{std::nullopt, ::testing::TestPartResult::kSkip},
                        {"0", ::testing::TestPartResult::kSkip},
                        {"1", ::testing::TestPartResult::kFatalFailure}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    ScopedEnv required("KAVO_REQUIRE_FIXTURES", c.variable);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      NeedsAPeerThatIsMissing();
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.outcome);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("the peer cannot start here"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace kavo::testing
