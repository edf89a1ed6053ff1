#include "cli/service_mode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kavo {
namespace {

// Runs the test body in one time zone and restores the previous one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(NormalizeDateTimeParamTest, LocalTimeBecomesUtcIsoText) {
  ScopedTimeZone zone("Europe/Paris");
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
  for (const auto& c : cases) EXPECT_EQ(NormalizeDateTimeParam(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kavo
