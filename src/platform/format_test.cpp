/*
 * Compares the output of both formatters and of DoubleToText with literal expected strings. The
 * case tables call the formatters while they are being built, so the loops after them only
 * compare.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

// The largest uint64_t shows that unsigned values keep a kind of their own; as int64_t it would
// print as -1.
TEST(FormatUtf8, PlaceholdersTakeArgumentsInTurn) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {FormatUtf8("Unknown action %", "foo"), "Unknown action foo"},
      {FormatUtf8("% : %", 1018, "ecUnknownAction"), "1018 : ecUnknownAction"},
      {FormatUtf8("% %", true, false), "1 0"},
      {FormatUtf8("%/%", 1.5, -3), "1.5/-3"},
      {FormatUtf8("a%b%c%d", "X"), "aXbc%d"},  // out of arguments: drop the "%" met, copy the rest
      {FormatUtf8("100%"), "100"},
      {FormatUtf8("no placeholder", 1, 2), "no placeholder"},
      {FormatUtf8("%", std::string("text")), "text"},
      {FormatUtf8("%", uint64_t(18446744073709551615ull)), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Covers the interplay of flags, width and precision, such as zeros placed after a minus sign, and
// the lenient paths: a missing argument, text given to %d, and a lone "%" at the end.
TEST(FormatStr, PrintfLikeDirectives) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {FormatStr("%-18s: %s", "package", "demo"), "package           : demo"},
      {FormatStr("Unable to load OpenSSL from %s", "/opt/kavo/lib"), "Unable to load OpenSSL from /opt/kavo/lib"},
      {FormatStr("%d%%", 42), "42%"},
      {FormatStr("%5d|%-5d|%05d", 7, 7, -7), "    7|7    |-0007"},
      {FormatStr("%x %X %08x", 255, 255, 255), "ff FF 000000ff"},
      {FormatStr("%.2f", 3.14159), "3.14"},
      {FormatStr("0x%.8x|%.3d|%.3d|%.1x", 0x13FDu, 7, -7, 255), "0x000013fd|007|-007|ff"},
      {FormatStr("%.3s", "abcdef"), "abc"},
      {FormatStr("%s and %s", "one"), "one and "},
      {FormatStr("%d", "12"), "12"},
      {FormatStr("trailing %"), "trailing %"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A third needs 16 digits to read back exactly; the others need one.
TEST(DoubleToText, ShortestExactText) {
  EXPECT_EQ(DoubleToText(0.1), "0.1");
  EXPECT_EQ(DoubleToText(1.0), "1");
  EXPECT_EQ(DoubleToText(1e20), "1e+20");
  EXPECT_EQ(DoubleToText(1.0 / 3), "0.3333333333333333");
}

}  // namespace
}  // namespace kavo
