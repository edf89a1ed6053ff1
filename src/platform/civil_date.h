#pragma once
// Calendar arithmetic of the proleptic Gregorian calendar, shared by every
// date conversion of the tool (the days-from-civil algorithm and its
// inverse).

#include <cstdint>

namespace kavo {

struct CivilDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// Days from 1970-01-01 to the given date (negative before it). `month` and
// `day` must be in range; the year may be any int.
int64_t DaysFromCivil(int64_t year, int month, int day);
// The date `days` after 1970-01-01.
CivilDate CivilFromDays(int64_t days);

}  // namespace kavo
