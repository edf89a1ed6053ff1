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

// Two names a case-blind file system takes for one have one key: case and
// canonical equivalence do not count, compatibility forms and the full
// folding's expansions (NTFS keeps "\u00df" and "ss" apart) do.
TEST(Unicode, CaselessNameKey) {
  struct Row {
    std::string a, b;
    bool same;
  };
  const Row rows[] = {
      {"Setup.PY", "setup.py", true},
      {"d\u00e9.txt", "de\u0301.txt", true},            // composed and decomposed
      {"D\u00c9.TXT", "de\u0301.txt", true},            // and in capitals
      {"\u017fetup.py", "setup.py", true},               // long s
      {"\u212a", "k", true},                             // Kelvin sign
      {"\u1e9e", "\u00df", true},                       // capital sharp s
      {"\u00df", "ss", false},                           // no full folding
      {"\u0130", "i", false},                            // nor Turkish i
      {"\ufb01", "fi", false},                           // nor compatibility forms
      {"\ud55c", "\u1112\u1161\u11ab", true},         // a Hangul syllable and its letters
      {"a\u0301\u0316", "a\u0316\u0301", true},       // marks in canonical order
      {"a\u0301\u0300", "a\u0300\u0301", false},      // marks of one class keep theirs
      {"\u1f88", "\u1f00\u0345", true},                // a capital whose folding decomposes
      {"\u03a3\u03c2", "\u03c3\u03c3", true},         // sigma, final or not
      {"a\xff", "A\xff", true},                         // bytes that are no UTF-8 are kept
      {"a\xff", "a\xfe", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(CaselessNameKey(r.a) == CaselessNameKey(r.b), r.same) << r.a << " / " << r.b;
  EXPECT_EQ(CaselessNameKey("KAVO/Control"), "kavo/control");
}

}  // namespace
}  // namespace kavo
