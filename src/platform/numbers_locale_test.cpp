// Numbers are written and read with a decimal point whatever the process's
// locale: a script of the Python tier may set one whose decimal point is a
// comma (locale.setlocale), and the C library's own conversions follow it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/expression.h"
#include "platform/format.h"
#include "platform/json.h"
#include "support/fixture_policy.h"
#include "support/test_support.h"

namespace kavo {
namespace {

TEST(NumbersAndLocale, RoundTripsUnderACommaDecimalPoint) {
  testing::ScopedCommaDecimalLocale locale;
  if (!locale.why_not().empty()) KAVO_FIXTURE_UNAVAILABLE(locale.why_not());
  // The locale is in force: the C library writes its comma.
  char written[16];
  std::snprintf(written, sizeof written, "%.1f", 1.5);
  ASSERT_STREQ(written, "1,5");

  struct Case {
    std::string got, want;
  } texts[] = {
      {DoubleToText(0.5), "0.5"},
      {DoubleToText(2.25), "2.25"},
      {DoubleToText(1e-7), "1e-07"},
      {FormatUtf8("%", 1.5), "1.5"},
      {FormatStr("%.2f|%g|%e|%.0f", 2.5, 0.25, 1.5, 2.0), "2.50|0.25|1.500000e+00|2"},
      {JsonToText(Json(2.5)), "2.5"},
      {std::get<std::string>(EvaluateExpression("floattostr(0.5)")), "0.5"},
  };
  for (const Case& c : texts) EXPECT_EQ(c.got, c.want);

  struct Read {
    const char* what;
    double got, want;
  } numbers[] = {
      {"a literal", std::get<double>(EvaluateExpression("1.5 + 1")), 2.5},
      {"strtofloat", std::get<double>(EvaluateExpression("strtofloat('2.5')")), 2.5},
      {"strtofloatdef", std::get<double>(EvaluateExpression("strtofloatdef('0.25', 1)")), 0.25},
      {"a number as JSON text", JsonGetDouble(Json::parse(R"({"v": "2.5"})"), "v", 0), 2.5},
      {"a JSON number", JsonParse("[0.75]")[0].get<double>(), 0.75},
      {"the text written back", std::get<double>(EvaluateExpression("strtofloat(floattostr(0.1))")), 0.1},
  };
  for (const Read& r : numbers) EXPECT_EQ(r.got, r.want) << r.what;
  // The comma of the locale is no decimal point.
  EXPECT_EQ(JsonGetDouble(Json::parse(R"({"v": "2,5"})"), "v", -1), -1);
}

}  // namespace
}  // namespace kavo
