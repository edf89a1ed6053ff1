/*
 * Checks NormalizeDateTimeParam against a table of local times and of texts that must give the
 * empty string.
 */
#include "cli/service_mode.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kavo {
namespace {

TEST(NormalizeDateTimeParamTest, LocalTimeBecomesUtcIsoText) {
  // Inputs are read as local time, so the expected hours hold only while this zone is set.
  testing::ScopedTimeZone zone(testing::kParisTimeZone);
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2024-05-01 10:00:00", "2024-05-01T08:00:00"},  // summer time, +2
      {"2024-12-01 10:00:00", "2024-12-01T09:00:00"},  // winter time, +1
      {"2024-01-01 00:30:00", "2023-12-31T23:30:00"},  // across the year
      {"2024-02-30 10:00:00", ""},                     // no such day
      {"tomorrow", ""},
      {"", ""},
  };
  // A mismatch does not end the loop; the streamed input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(NormalizeDateTimeParam(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kavo
