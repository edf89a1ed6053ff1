#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kavo {
namespace {

TEST(AsciiTest, CaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLowerText("AbZ-\xC3\x89t\xC3\xA9@["), "abz-\xC3\x89t\xC3\xA9@[");
  EXPECT_EQ(AsciiUpperText("aBz-\xC3\xA9`{"), "ABZ-\xC3\xA9`{");
  EXPECT_TRUE(EqualsNoCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
  EXPECT_FALSE(EqualsNoCase("\xC3\xA9", "\xC3\x89"));
}

TEST(AsciiTest, TrimsBlanksAndControlsOnly) {
  EXPECT_EQ(TrimBlanksAndControls(" \t\r\n\x01x y\x1f "), "x y");
  EXPECT_EQ(TrimBlanksAndControls("\x7fx\x7f"), "\x7fx\x7f");
  EXPECT_EQ(TrimBlanksAndControls("  "), "");
}

TEST(AsciiTest, ControlCharactersAreShownAsQuestionMarks) {
  // What a message shows and what a one-line text (a name) shows.
  const struct {
    const char* text;
    const char* message;
    const char* line;
  } cases[] = {
      {"plain caf\xc3\xa9 \xe2\x82\xac", "plain caf\xc3\xa9 \xe2\x82\xac", "plain caf\xc3\xa9 \xe2\x82\xac"},
      {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?", "?[2J?]0;title?"},
      // Line breaks and tabs stay in a message; CR LF becomes LF, a lone
      // CR (which would overwrite the line) does not stay.
      {"Signer CN\r\nSignature bad\r\n", "Signer CN\nSignature bad\n", "Signer CN??Signature bad??"},
      {"a\rb\nc\td\x7f", "a?b\nc\td?", "a?b?c?d?"},
      {"\r\r\n\n\r", "?\n\n?", "?????"},
      // C1 controls in UTF-8: U+0080, U+009B (CSI), U+009F; U+00A0 stays.
      {"\xc2\x80|\xc2\x9b" "31m|\xc2\x9f|\xc2\xa0", "?|?31m|?|\xc2\xa0", "?|?31m|?|\xc2\xa0"},
      // A lone lead byte at the end is left as it is.
      {"x\xc2", "x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleSafeText(c.text), c.message) << c.text;
    EXPECT_EQ(ConsoleSafeLine(c.text), c.line) << c.text;
  }
  EXPECT_EQ(ConsoleSafeText(std::string_view("a\0b", 3)), "a?b");
}

TEST(AsciiTest, ParseDecimalIsStrict) {
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"+12", true, 12},
      {"-12", true, -12},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"+-1", false, 0},
      {"++1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1x", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = 0;
    EXPECT_EQ(ParseDecimal(c.text, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  int8_t small = 0;
  EXPECT_FALSE(ParseDecimal("128", small));
  EXPECT_TRUE(ParseDecimal("-128", small));
}

}  // namespace
}  // namespace kavo
