/*
 * Checks the two date conversions against known day numbers, then against each other over a long
 * run of consecutive days.
 */
#include "platform/civil_date.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(CivilDateTest, KnownDaysBothWays) {
  const struct {
    int year, month, day;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},     {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
      {1899, 12, 30, -25569},  {1, 1, 1, -719162},     {9999, 12, 31, 2932896},
      {1900, 3, 1, -25508},    {2024, 12, 31, 20088},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
    const CivilDate date = CivilFromDays(c.days);
    EXPECT_EQ(date.year, c.year);
    EXPECT_EQ(date.month, c.month);
    EXPECT_EQ(date.day, c.day);
  }
}

TEST(CivilDateTest, EveryDayOfFourCenturiesRoundTrips) {
  // The range holds 1800, 1900 and 2100, which are not leap years, and 2000, which is.
  for (int64_t days = DaysFromCivil(1800, 1, 1); days < DaysFromCivil(2200, 1, 1); ++days) {
    const CivilDate date = CivilFromDays(days);
    ASSERT_EQ(DaysFromCivil(date.year, date.month, date.day), days);
    const CivilDate next = CivilFromDays(days + 1);
    // A round trip alone would accept two conversions that are wrong in the same way. The day must
    // therefore also rise by one, or restart at 1 after a day no earlier than the 28th.
    if (next.day == 1)
      ASSERT_GE(date.day, 28) << days;
    else
      ASSERT_EQ(next.day, date.day + 1) << days;
  }
}

}  // namespace
}  // namespace kavo
