#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

using namespace std::string_literals;

TEST(Unicode, Utf8AndUtf16BothWays) {
  struct Row {
    std::string utf8;
    std::u16string utf16;
  };
  const Row rows[] = {
      {"", u""},
      {"AB\0"s, u"AB\0"s},                         // NUL is an ordinary character
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},     // two-byte sequences
      {"\xE2\x82\xAC", u"\u20AC"},                 // three bytes
      {"\xF0\x9F\x98\x80", u"\U0001F600"},         // four bytes: a surrogate pair
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Utf8ToUtf16(r.utf8), r.utf16);
    EXPECT_EQ(Utf16ToUtf8(r.utf16), r.utf8);
  }
}

TEST(Unicode, InvalidInputBecomesReplacementCharacters) {
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD");       // overlong NUL
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");        // cut sequence
  EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");        // lone high surrogate
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");          // lone low surrogate
  EXPECT_TRUE(IsValidUtf8("\xEF\xBF\xBD\xC3\xA9"));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xE2\x82"));
}

TEST(Unicode, Utf8PrefixSizeCutsOnACharacterBoundary) {
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC";  // "ab", e acute, euro sign
  const size_t expected[] = {0, 1, 2, 2, 4, 4, 4, 7, 7};
  for (size_t max = 0; max < std::size(expected); ++max) EXPECT_EQ(Utf8PrefixSize(text, max), expected[max]) << max;
}

TEST(Unicode, LittleEndianBytes) {
  EXPECT_EQ(Utf16ToLittleEndian(u"A\u20AC"), "A\0\xAC\x20"s);
  EXPECT_EQ(Utf16FromLittleEndian("A\0\xAC\x20"s), u"A\u20AC");
  EXPECT_EQ(Utf16FromLittleEndian("A\0B"s), u"A");  // odd last byte dropped
}

}  // namespace
}  // namespace kavo
