/*
 * Checks the string, character, escape and whole-file helpers against literal results. Many checks
 * are table rows: CheckAll compares rows that share one result type, while tests with several
 * inputs loop over a local Row array. The other tests are scripts in which a helper moves a
 * position, shortens a view or edits a text, and the next line relies on what it left, so their
 * order matters. Text positions count bytes from 1 with 0 for "not found", whereas indexes into
 * lists count from 0 with -1 for "none". The file tests work in a temporary folder of their own.
 */
#include "base/strings.h"

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kavo {
namespace {

using testing::TempDir;

// Each row holds an expression's result and what it must be.
template <typename T>
struct Case {
  // Printed when the row fails; without it a failure would show two values and not say which
  // expression gave them.
  const char* what;
  // Computed while the list is built, so the calls of a table have run before the first
  // comparison. A call that throws ends the test with no row compared.
  T got;
  // For T = std::string a plain literal ends at its first zero byte, so rows that expect one build
  // the string with an explicit length.
  T want;
};

// T can't be deduced from nested braces, so callers name it, as in CheckAll<size_t>. EXPECT_EQ
// doesn't stop the loop, so one run reports every failing row.
template <typename T>
void CheckAll(std::initializer_list<Case<T>> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// "WORLD" is found after the six bytes "Hello ", hence position 7. An empty search text and a
// start past the end both give 0 rather than an error, so callers need no check of their own
// beforehand.
TEST(Strings, Positions) {
  // StrFind ignores ASCII case and StrSearch doesn't: from position 2, StrFind sees "ab" in "abAB"
  // at 3. Hits may overlap, so "aa" occurs in "aaaa" at 1, 2 and 3: the second hit is at 2 and the
  // count is 3. The argument order differs as well: StrFind and StrLastPos take the search text
  // first, StrNPos, CharPos and the counting functions the text.
  CheckAll<size_t>({
      {"StrIPos empty sub", StrIPos("", "abc"), 0},
      {"StrIPos folded", StrIPos("WORLD", "Hello world"), 7},
      {"StrIPos absent", StrIPos("xyz", "Hello"), 0},
      {"StrIPos sub longer", StrIPos("Hello!", "Hello"), 0},
      {"StrIPos non-ASCII not folded", StrIPos("\xC3\xA9", "\xC3\x89"), 0},
      {"StrFind from start", StrFind("ab", "abAB", 2), 3},
      {"StrFind start past end", StrFind("a", "aaa", 4), 0},
      {"StrSearch exact", StrSearch("AB", "abAB"), 3},
      {"StrSearch start past end", StrSearch("a", "abc", 4), 0},
      {"StrSearch empty sub", StrSearch("", "abc"), 0},
      {"StrNPos second overlapping", StrNPos("aaaa", "aa", 2), 2},
      {"StrNPos too few hits", StrNPos("abab", "ab", 3), 0},
      {"StrNPos n zero", StrNPos("abab", "ab", 0), 0},
      {"StrNIPos", StrNIPos("aBxAb", "ab", 2), 4},
      {"StrLastPos", StrLastPos("ab", "abcab"), 4},
      {"StrLastPos empty sub", StrLastPos("", "abc"), 0},
      {"StrILastPos", StrILastPos("AB", "abcab"), 4},
      {"StrILastPos at start", StrILastPos("ABC", "abc"), 1},
      {"CharPos", CharPos("a.b.c", '.', 3), 4},
      {"CharPos start past end", CharPos("abc", 'c', 9), 0},
      {"CharIPos", CharIPos("xyzA", 'a'), 4},
      {"CharLastPos", CharLastPos("a.b.c", '.'), 4},
      {"CharLastPos below start", CharLastPos("a.bc", '.', 3), 0},
      {"StrCharCount", StrCharCount("a,b,,c", ','), 3},
      {"StrCharsCount list", StrCharsCount("a1b2c3", "123"), 3},
      {"StrCharsCount validator", StrCharsCount("a1b2c3", CharIsAlpha), 3},
      {"StrStrCount overlapping", StrStrCount("aaaa", "aa"), 3},
      {"StrStrCount one byte", StrStrCount("a-b-c", "-"), 2},
      {"StrStrCount sub longer", StrStrCount("ab", "abc"), 0},
      {"StrStrCount empty", StrStrCount("ab", ""), 0},
      {"StrMatch wildcards match one byte", StrMatch("b*d", "abcde"), 2},
      {"StrMatch from start", StrMatch("a?", "abab", 2), 3},
      {"StrMatch empty pattern", StrMatch("", "abc"), 0},
      {"StrMatch no fit", StrMatch("abcd", "abc"), 0},
  });
}

// StrCompare looks at the lengths before the bytes: "zz" against "abc" gives 2 - 3 = -1 although
// 'z' sorts after 'a'. With equal lengths the result is the difference of the first unequal bytes,
// 'd' - 'b' = 2. The order is therefore not alphabetical and doesn't suit a sorted list for
// display.
TEST(Strings, CompareAndMembership) {
  // StrCompareRange takes a position from 1 and a count used for both texts: 2 and 3 pick "abc"
  // out of "xabcx" and "yabcy". A count of 10 against the three bytes of "abc" is cut to 3, so the
  // longer first text still compares equal. A first text that ends too early gives a negative
  // result.
  CheckAll<int>({
      {"equal", StrCompare("abc", "abc", true), 0},
      {"length decides first", StrCompare("zz", "abc", true), -1},
      {"byte difference", StrCompare("abd", "abb", true), 2},
      {"folded equal", StrCompare("ABC", "abc", false), 0},
      {"case-sensitive differs", StrCompare("A", "a", true), 'A' - 'a'},
      {"high bytes compare unsigned", StrCompare("\xE9", "a", true), 0xE9 - 'a'},
      {"StrIndex folded", StrIndex("PROD", {"dev", "prod"}, false), 1},
      {"StrIndex exact misses", StrIndex("PROD", {"dev", "prod"}, true), -1},
      {"StrCompareRange equal range", StrCompareRange("xabcx", "yabcy", 2, 3, true), 0},
      {"StrCompareRange folded", StrCompareRange("xABc", "yabc", 2, 3, false), 0},
      {"StrCompareRange difference", StrCompareRange("xabd", "xabb", 1, 4, true), 2},
      {"StrCompareRange count cut to B", StrCompareRange("abcdef", "abc", 1, 10, true), 0},
      {"StrCompareRange empty text", StrCompareRange("", "abc", 1, 1, true), -1},
      {"StrCompareRange beyond A", StrCompareRange("ab", "abcd", 2, 3, true), -2},
  });
  EXPECT_TRUE(StrIsOneOf("PROD", {"prod", "test"}, false));
  EXPECT_FALSE(StrIsOneOf("PROD", {"prod", "test"}, true));
  // A StringArray variable is accepted as well as a braced list. An empty text gets no special
  // treatment: it is a member just when the list holds an empty entry.
  const StringArray list = {"a", "b"};
  EXPECT_TRUE(StrIsOneOf("b", list, true));
  EXPECT_FALSE(StrIsOneOf("", list, false));
}

// The index functions give the place of the matching entry, counted from 0: "pack" is the second
// entry, hence 1. An empty entry fits whatever text it is tried on, so one stray empty string in a
// list turns a miss into a match.
TEST(Strings, PrefixesAndSuffixes) {
  CheckAll<int>({
      {"prefix", StrPrefixIndex("package.kavo", {"x", "pack"}), 1},
      {"prefix exact case", StrPrefixIndex("Package", {"pack"}), -1},
      {"iprefix", StrIPrefixIndex("Package", {"pack"}), 0},
      {"suffix", StrSuffixIndex("a.kavo", {".zip", ".kavo"}), 1},
      {"suffix longer than text", StrSuffixIndex("o", {"kavo"}), -1},
      {"isuffix", StrISuffixIndex("A.KAVO", {".kavo"}), 0},
      {"empty entry matches", StrSuffixIndex("abc", {"x", ""}), 1},
  });
  // The Has forms answer yes or no. An index used as a condition would be wrong both ways, since a
  // match on entry 0 reads as false and -1 as true.
  EXPECT_TRUE(StrHasSuffix("", {""}));
  EXPECT_TRUE(StrHasSuffix("10MB", {"KB", "MB"}));
  EXPECT_FALSE(StrHasSuffix("10mb", {"KB", "MB"}));
  EXPECT_TRUE(StrIHasSuffix("10mb", {"KB", "MB"}));
  EXPECT_TRUE(StrHasPrefix("--x", {"--"}));
  EXPECT_TRUE(StrIHasPrefix("HTTP://a", {"http://"}));
}

// Counts are cut to what the text holds and negative ones act as zero, so these calls need no
// length check. StrMid takes a position from 1 and a count: 2 and 3 give bytes 2 to 4, "bcd".
TEST(Strings, Pieces) {
  // A missing separator gives "" from StrAfter but the whole text from StrBefore, so neither
  // result alone tells whether it was there. StrBetween looks for the stop after the start, which
  // is why ")a(" gives "". IncludeTrailingSlash leaves an empty path empty, because adding a slash
  // would turn it into the root folder.
  CheckAll<std::string>({
      {"StrLeft", StrLeft("abcdef", 2), "ab"},
      {"StrLeft more than length", StrLeft("ab", 5), "ab"},
      {"StrLeft negative", StrLeft("ab", -1), ""},
      {"StrRight", StrRight("abcdef", 2), "ef"},
      {"StrRight more than length", StrRight("ab", 5), "ab"},
      {"StrMid", StrMid("abcdef", 2, 3), "bcd"},
      {"StrMid past end", StrMid("abc", 4, 1), ""},
      {"StrRestOf", StrRestOf("abcdef", 4), "def"},
      {"StrChopRight", StrChopRight("abcdef", 2), "abcd"},
      {"StrChopRight whole length", StrChopRight("abc", 3), ""},
      {"StrChopRight more", StrChopRight("abc", 9), ""},
      {"StrChopRight zero", StrChopRight("abc", 0), "abc"},
      {"StrAfter folded", StrAfter("=", "key=va=lue"), "va=lue"},
      {"StrAfter absent", StrAfter("X", "abc"), ""},
      {"StrAfter folded letters", StrAfter("KEY", "a key b"), " b"},
      {"StrBefore", StrBefore("=", "key=value"), "key"},
      {"StrBefore absent", StrBefore("=", "keyvalue"), "keyvalue"},
      {"StrBetween", StrBetween("a(b)c)", '(', ')'), "b"},
      {"StrBetween no stop", StrBetween("a(b", '(', ')'), ""},
      {"StrBetween stop before start", StrBetween(")a(", '(', ')'), ""},
      {"StrRemovePrefix", StrRemovePrefix("--", "--x"), "x"},
      {"StrRemovePrefix absent", StrRemovePrefix("--", "-x"), "-x"},
      {"StrRemoveSuffix", StrRemoveSuffix(".kavo", "a.kavo"), "a"},
      {"StrEnsurePrefix", StrEnsurePrefix("/", "a"), "/a"},
      {"StrEnsurePrefix present", StrEnsurePrefix("/", "/a"), "/a"},
      {"StrEnsureSuffix", StrEnsureSuffix(".ini", "x"), "x.ini"},
      {"StrEnsureSuffix present", StrEnsureSuffix(".ini", "x.ini"), "x.ini"},
      {"IncludeTrailingSlash", IncludeTrailingSlash("/opt/kavo"), "/opt/kavo/"},
      {"IncludeTrailingSlash has one", IncludeTrailingSlash("/opt/"), "/opt/"},
      {"IncludeTrailingSlash backslash", IncludeTrailingSlash("c:\\x\\"), "c:\\x\\"},
      {"IncludeTrailingSlash empty", IncludeTrailingSlash(""), ""},
  });
}

TEST(Strings, SplitFirstAndToken) {
  std::string left, right;
  // The cut is made at the first separator and later ones stay in the right part.
  EXPECT_TRUE(StrSplitFirst("::", "a::b::c", left, right));
  EXPECT_EQ(left, "a");
  EXPECT_EQ(right, "b::c");
  EXPECT_TRUE(StrSplitFirst("X", "axb", left, right));  // the separator is found folded
  EXPECT_EQ(left, "a");
  EXPECT_EQ(right, "b");
  // Without a separator both outputs are cleared. They hold neither the whole text nor the "a" and
  // "b" of the call before, so the returned flag has to be checked before they are used.
  EXPECT_FALSE(StrSplitFirst("=", "ab", left, right));
  EXPECT_EQ(left, "");
  EXPECT_EQ(right, "");

  // StrToken returns the first piece and removes it, together with its separator, from the
  // variable passed in.
  std::string text = "a,b,c";
  EXPECT_EQ(StrToken(text, ","), "a");
  EXPECT_EQ(text, "b,c");
  // A leading separator gives an empty token while text remains. A loop must therefore test the
  // text for empty, not the token, or it would stop too early.
  text = ",a";
  EXPECT_EQ(StrToken(text, ","), "");
  EXPECT_EQ(text, "a");
  text = "abc";
  EXPECT_EQ(StrToken(text, ","), "abc");
  EXPECT_EQ(text, "");
  // An empty separator is found nowhere, so the whole text comes back as one token and the
  // variable is emptied. A loop over tokens still ends.
  text = "a,b";
  EXPECT_EQ(StrToken(text, ""), "a,b");
  EXPECT_EQ(text, "");
  text = "aXb";
  EXPECT_EQ(StrToken(text, "x"), "aXb");  // exact, unlike StrSplitFirst

  // StrTokenAt does the same on a view: it moves the start of the view forward and leaves the
  // characters alone. The last token has no separator after it and leaves the view empty.
  std::string_view rest = "1.2.3";
  EXPECT_EQ(StrTokenAt(rest, "."), "1");
  EXPECT_EQ(rest, "2.3");
  EXPECT_EQ(StrTokenAt(rest, "."), "2");
  EXPECT_EQ(StrTokenAt(rest, "."), "3");
  EXPECT_TRUE(rest.empty());

  // StrTokens keeps empty pieces, also a leading one, where StrSplit drops them. Use it when the
  // place of a field matters. An empty text gives no token at all, not one empty token.
  EXPECT_EQ(StrTokens(",a,,b", ","), (StringArray{"", "a", "", "b"}));
  EXPECT_EQ(StrTokens("", ","), StringArray{});
}

// StrSplit drops empty pieces but judges that before trimming: in "a,  ,b" the middle piece holds
// two blanks, so it is kept and becomes "" once trimmed.
TEST(Strings, Split) {
  struct Row {
    const char* text;
    // Matched as a whole, so "::" is one separator and not two colons. An empty one leaves the
    // text in one piece.
    const char* sep;
    bool trim;
    // How many pieces are cut off before the rest is kept whole; 0 sets no limit. With 1, "a,b,c"
    // gives "a" and "b,c", that is max + 1 entries.
    int max;
    StringArray want;
  };
  // The rest after the last cut keeps its separators, even at its front: "a,,b,c" with max 1 ends
  // in ",b,c". Trimming works on the ends of a piece, so the tab inside "a\tb" stays.
  const Row rows[] = {
      {",a,,b,", ",", false, 0, {"a", "b"}},
      {"a, b ,c", ",", true, 0, {"a", "b", "c"}},
      {"a,  ,b", ",", true, 0, {"a", "", "b"}},
      {"a,  ,b", ",", false, 0, {"a", "  ", "b"}},
      {"a,b,c", ",", false, 1, {"a", "b,c"}},
      {"a, b, c", ",", true, 1, {"a", "b, c"}},
      {"a,b,c", ",", false, 3, {"a", "b", "c"}},
      {"a,,b,c", ",", false, 1, {"a", ",b,c"}},
      {"a::b", "::", false, 0, {"a", "b"}},
      {"", ",", false, 0, {}},
      {"abc", "", false, 0, {"abc"}},
      {"a\tb", ",", true, 0, {"a\tb"}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(StrSplit(r.text, r.sep, r.trim, r.max), r.want) << r.text << " max " << r.max;
}

TEST(Strings, SplitLinesAndJoin) {
  // CR LF, a lone CR and a lone LF each end a line, and CR LF counts once.
  EXPECT_EQ(StrSplitLines("a\r\nb\rc\nd"), (StringArray{"a", "b", "c", "d"}));
  // Empty lines are dropped, so an index in the result is no line number of the source. Blanks
  // around a line are kept.
  EXPECT_EQ(StrSplitLines("\n\na\r\n\r\n b \n"), (StringArray{"a", " b "}));
  EXPECT_EQ(StrSplitLines(""), StringArray{});

  EXPECT_EQ(StrJoin(",", StringArray{}), "");
  EXPECT_EQ(StrJoin(",", {"a"}), "a");
  // An empty element still gets its separators: three elements make two of them, whatever the
  // elements hold.
  EXPECT_EQ(StrJoin(", ", {"a", "", "c"}), "a, , c");
}

// Covers which matches are taken, how flags combine and what an empty search does. Without
// kReplaceAll the first match alone is replaced. An empty search is accepted when the text is
// empty too, and then the result is the replacement.
TEST(Strings, Replace) {
  using F = ReplaceFlags;
  struct Row {
    const char* text;
    const char* search;
    const char* replacement;
    ReplaceFlags flags;
    const char* want;
  };
  const Row rows[] = {
      {"a.b.c", ".", "\\.", F::kReplaceAll, "a\\.b\\.c"},
      {"a.b.c", ".", "-", F::kNone, "a-b.c"},
      {"aaa", "aa", "b", F::kReplaceAll, "ba"},  // no overlapping matches
      {"aaa", "a", "aa", F::kReplaceAll, "aaaaaa"},  // replaced text is not re-scanned
      {"Hello HELLO", "hello", "x", F::kReplaceAll | F::kIgnoreCase, "x x"},
      {"Hello HELLO", "hello", "x", F::kReplaceAll, "Hello HELLO"},
      {"Hello HELLO", "hello", "x", F::kIgnoreCase, "x HELLO"},
      {"abc", "abc", "", F::kReplaceAll, ""},
      {"abc", "x", "y", F::kReplaceAll, "abc"},
      {"", "x", "y", F::kReplaceAll, ""},
      {"", "", "y", F::kNone, "y"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", "e", F::kReplaceAll, "ete"},
  };
  for (const Row& r : rows) {
    // StrReplace edits its argument, so each row works on a fresh string and r.text stays usable
    // for the failure message.
    std::string text = r.text;
    StrReplace(text, r.search, r.replacement, r.flags);
    EXPECT_EQ(text, r.want) << r.text << " / " << r.search;
  }

  std::string text = "abc";
  try {
    StrReplace(text, "", "x", F::kReplaceAll);
    // FAIL records the failure and leaves the test function, so a call that doesn't throw can't
    // pass unnoticed.
    FAIL() << "an empty search on a text must raise";
  } catch (const EJclStringError& e) {
    EXPECT_STREQ(e.what(), "Search string cannot be blank");
    EXPECT_STREQ(e.ClassName(), "EJclStringError");
  }
  // The exception must come before any edit: the caller's text is as it was.
  EXPECT_EQ(text, "abc");

  // Search and replacement may be views of the text itself.
  text = "ab-ab";
  // The search is the first "ab" and the replacement the "-" at offset 2, so "ab-ab" becomes three
  // dashes. Writing into the text while these views are still being read would change the search
  // and the replacement halfway through.
  StrReplace(text, std::string_view(text).substr(0, 2), std::string_view(text).substr(2, 1), F::kReplaceAll);
  EXPECT_EQ(text, "---");

  // A long text with many matches keeps every byte.
  std::string big;
  // Four bytes a round make 40000. Turning each ";" into two bytes adds 10000, hence 10000 * 5
  // below.
  for (int i = 0; i < 10000; ++i) big += "k=v;";
  StrReplace(big, ";", "\r\n", F::kReplaceAll);
  EXPECT_EQ(big.size(), 10000u * 5);
  EXPECT_EQ(StrStrCount(big, "\r\n"), 10000u);
}

// These functions return the edited text, while CharReplace and StrReverseInPlace further down
// change the variable itself. Many take either a list of characters or a check such as
// CharIsDigit.
TEST(Strings, CharacterEdits) {
  // StrQuote adds a quote just at the end that lacks one and leaves an empty text empty, whereas
  // StrSingleQuote makes "''" of it. StrTrimQuotes needs the same quote at both ends and at least
  // two characters. StrCenter puts the odd fill character on the right: 7 - 2 = 5 splits into 2
  // and 3. StrStripNonNumberChars drops the "e", so its result need not read as the same number.
  CheckAll<std::string>({
      {"StrReplaceChar", StrReplaceChar("a+b+c", '+', '/'), "a/b/c"},
      {"StrRemoveChars list", StrRemoveChars("1d 2h", " dh"), "12"},
      {"StrRemoveChars validator", StrRemoveChars("a1b2", CharIsDigit), "ab"},
      {"StrKeepChars list", StrKeepChars("a1b2", "12"), "12"},
      {"StrKeepChars validator", StrKeepChars("a1b2", CharIsAlpha), "ab"},
      {"StrReplaceChars", StrReplaceChars("a b\tc", CharIsBlank, '_'), "a_b_c"},
      {"StrReplaceButChars", StrReplaceButChars("a-b.c", "abc", '?'), "a?b?c"},
      {"StrStripNonNumberChars", StrStripNonNumberChars("v-1.5e+3 x"), "-1.5+3"},
      {"StrTrimCharLeft", StrTrimCharLeft("00100", '0'), "100"},
      {"StrTrimCharRight", StrTrimCharRight("00100", '0'), "001"},
      {"StrTrimCharsLeft", StrTrimCharsLeft(" \t x ", " \t"), "x "},
      {"StrTrimCharsRight", StrTrimCharsRight("x\r\n", CharIsReturn), "x"},
      {"StrRemoveLeadingChars all", StrRemoveLeadingChars("   ", " "), ""},
      {"StrRemoveEndChars", StrRemoveEndChars("a//", "/"), "a"},
      {"StrFillChar", StrFillChar('=', 3), "==="},
      {"StrFillChar negative", StrFillChar('=', -2), ""},
      {"StrRepeat", StrRepeat("ab", 3), "ababab"},
      {"StrRepeat zero", StrRepeat("ab", 0), ""},
      {"StrReverse", StrReverse("abc"), "cba"},
      {"StrUpperFirst", StrUpperFirst("hello"), "Hello"},
      {"StrProper", StrProper("hELLO wORLD"), "Hello world"},
      {"StrUpperCharAt", StrUpperCharAt("abc", 2), "aBc"},
      {"StrUpperCharAt outside", StrUpperCharAt("abc", 4), "abc"},
      {"StrLowerCharAt", StrLowerCharAt("ABC", 3), "ABc"},
      {"StrSmartCase", StrSmartCase("hello big-world  x", " -"), "Hello Big-World  X"},
      {"StrQuote", StrQuote("a", '\''), "'a'"},
      {"StrQuote half quoted", StrQuote("'a", '\''), "'a'"},
      {"StrQuote empty", StrQuote("", '"'), ""},
      {"StrDoubleQuote", StrDoubleQuote("a"), "\"a\""},
      {"StrSingleQuote", StrSingleQuote(""), "''"},
      {"StrTrimQuotes double", StrTrimQuotes("\"a b\""), "a b"},
      {"StrTrimQuotes single", StrTrimQuotes("'a'"), "a"},
      {"StrTrimQuotes mixed", StrTrimQuotes("'a\""), "'a\""},
      {"StrTrimQuotes lone quote", StrTrimQuotes("\""), "\""},
      {"StrCenter", StrCenter("ab", 7, '*'), "**ab***"},
      {"StrCenter wider", StrCenter("abc", 2, '*'), "abc"},
  });
  std::string text = "a.b.c";
  EXPECT_EQ(CharReplace(text, '.', '/'), 2u);
  EXPECT_EQ(text, "a/b/c");
  // Replacing a character by itself counts as no change, so the result can serve as a "was
  // modified" test.
  EXPECT_EQ(CharReplace(text, '/', '/'), 0u);
  StrReverseInPlace(text);
  EXPECT_EQ(text, "c/b/a");
}

// The width counts characters, not bytes: the two-byte \xC3\xA9 is one character, so width 3 adds
// two dots and the result has four bytes. Malformed input still gets a defined count: two stray
// continuation bytes count two, a cut-off sequence counts one.
TEST(Strings, PadCountsUtf8Characters) {
  CheckAll<std::string>({
      {"two-byte character to width 3", StrPadLeft("\xC3\xA9", 3, '.'), "..\xC3\xA9"},
      {"three-byte character", StrPadRight("\xE2\x82\xAC", 2, '.'), "\xE2\x82\xAC."},
      {"wider is not cut", StrPadLeft("abcd", 2, ' '), "abcd"},
      {"exact width", StrPadRight("ab", 2, ' '), "ab"},
      {"lone continuation bytes count one each", StrPadLeft("\x80\x80", 3, '.'), ".\x80\x80"},
      {"truncated sequence counts one", StrPadLeft("\xE2\x82", 3, '.'), "..\xE2\x82"},
      {"zero width", StrPadLeft("a", 0, '.'), "a"},
  });
}

// A boundary falls before a capital that starts a word, so "XMLReader" splits before the "R" and
// the run "XML" stays together. A change between letter and digit is a boundary too, in both
// directions.
TEST(Strings, SnakeCase) {
  // The mapping loses information: "a_b" and "a__b" give the same name, so results used as keys
  // can collide. Dropped bytes can leave an underscore, even in front as with "--host", but a text
  // with nothing accepted gives "".
  CheckAll<std::string>({
      {"camel", StrToSnakeCase("CamelCase"), "camel_case"},
      {"acronym", StrToSnakeCase("XMLReader"), "xml_reader"},
      {"trailing digit", StrToSnakeCase("version2"), "version_2"},
      {"leading digit", StrToSnakeCase("2fa"), "2_fa"},
      {"underscore kept", StrToSnakeCase("a_b"), "a_b"},
      {"double underscore", StrToSnakeCase("a__b"), "a_b"},
      {"blanks", StrToSnakeCase("a b c"), "a_bc"},
      {"leading dropped bytes", StrToSnakeCase("--host"), "_host"},
      // After a boundary made by a gap, the next gap's boundary is held too.
      {"gap after gap", StrToSnakeCase("Intel(R) Core"), "intel_rcore"},
      {"empty", StrToSnakeCase(""), ""},
      {"nothing accepted", StrToSnakeCase("- ."), ""},
      {"non-ASCII dropped", StrToSnakeCase("caf\xC3\xA9 Bar"), "caf_bar"},
  });
}

// Unlike StrMatch, the pattern must cover the text from start to its end, and "*" stands for a run
// of any length, also none. The row "*ab" on "aab" needs a matcher that returns to the star: its
// first try pairs "a" with the first "a" and then fails on "b".
TEST(Strings, WildcardMatches) {
  struct Row {
    const char* pattern;
    const char* text;
    // Where matching begins, counted from 1: "b*" fits "abc" from 2. An empty text accepts 1.
    size_t start;
    bool want;
  };
  const Row rows[] = {
      {"*", "", 1, true},          {"*", "anything", 1, true},   {"a*", "", 1, false},
      {"*.kavo", "x.kavo", 1, true}, {"*.kavo", "x.kavo.zip", 1, false},
      {"a?c", "abc", 1, true},     {"a?c", "ac", 1, false},      {"a*b*c", "aXXbYYc", 1, true},
      {"a*b*c", "aXXbYY", 1, false}, {"*ab", "aab", 1, true},    {"b*", "abc", 2, true},
      {"a*", "a", 1, true},        {"abc", "ABC", 1, false},     {"a**", "abc", 1, true},
  };
  for (const Row& r : rows) EXPECT_EQ(StrMatches(r.pattern, r.text, r.start), r.want) << r.pattern << " ~ " << r.text;

  // An empty pattern raises here, while StrMatch answers 0 for it.
  EXPECT_THROW(StrMatches("", "abc"), EJclStringError);
  try {
    // "abc" ends at 3, so 4 is refused with an exception and not reported as "no match". Zero is
    // refused below as well.
    StrMatches("a", "abc", 4);
    FAIL();
  } catch (const EJclStringError& e) {
    EXPECT_STREQ(e.what(), "Argument out of range");
  }
  EXPECT_THROW(StrMatches("a", "abc", 0), EJclStringError);
}

TEST(Strings, Escapes) {
  // The zero byte is added as its own string, because a literal converted to std::string would end
  // there.
  const std::string raw = std::string("a\"b\\c\t\n\r\a\b\v\f") + std::string(1, '\0') + "\x1f\x7f\xC3\xA9";
  const std::string escaped = StrStringToEscaped(raw);
  // Control bytes without a letter form become \x and two digits, while \x7f and the bytes from
  // 128 up pass through unchanged. Two digits suffice for the way back, since reading stops after
  // the second and a digit that follows stays text.
  EXPECT_EQ(escaped, "a\\\"b\\\\c\\t\\n\\r\\a\\b\\v\\f\\x00\\x1f\x7f\xC3\xA9");
  EXPECT_EQ(StrEscapedToString(escaped), raw);

  // Octal 101 is 65, "A"; in "\\1011" the fourth digit is already plain text. An incomplete or
  // unknown escape is kept with its backslash and raises nothing, so such input comes through
  // unaltered.
  CheckAll<std::string>({
      {"octal", StrEscapedToString("\\101\\0x"), std::string("A\0x", 3)},
      {"octal stops after three digits", StrEscapedToString("\\1011"), "A1"},
      {"hex either case", StrEscapedToString("\\x4a\\x4B"), "JK"},
      {"hex stops after two digits", StrEscapedToString("\\x414"), "A4"},
      {"x without hex digit", StrEscapedToString("\\xg"), "\\xg"},
      {"x last", StrEscapedToString("a\\x"), "a\\x"},
      {"backslash last", StrEscapedToString("a\\"), "a\\"},
      {"quotes and question mark", StrEscapedToString("\\'\\?\\\""), "'?\""},
      {"unknown escape kept", StrEscapedToString("\\q\\8"), "\\q\\8"},
  });

  try {
    // Octal 400 is 256, one more than a byte holds. The reported position 4 is that of the first
    // digit, counted from 1: "a", "b", the backslash, then "4".
    StrEscapedToString("ab\\400");
    FAIL() << "an octal value above 255 must raise";
  } catch (const EJclStringError& e) {
    EXPECT_STREQ(e.what(), "Numeric constant too large (256) at position 4.");
  }
}

// An odd number of digits is read as if a zero stood in front: "abc" gives the bytes 0a and bc.
// One invalid digit voids the whole result, which then looks the same as the result for empty
// input.
TEST(Strings, HexToBytes) {
  CheckAll<std::string>({
      {"pairs", StrHexToBytes("4a4B"), "JK"},
      {"odd length", StrHexToBytes("abc"), "\x0a\xbc"},
      {"invalid", StrHexToBytes("4g"), ""},
      {"empty", StrHexToBytes(""), ""},
      {"high byte", StrHexToBytes("ff00"), std::string("\xff\0", 2)},
  });
}

TEST(Strings, CharacterClassesOnSingleBytes) {
  // A byte of 128 or more on its own is no letter, digit, blank, space or
  // control character, and case maps leave it alone (char is unsigned on ARM,
  // signed on x86: both must agree).
  for (int b = 128; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_FALSE(CharIsAlpha(c) || CharIsDigit(c) || CharIsAlphaNum(c) || CharIsBlank(c) || CharIsSpace(c) ||
                 CharIsControl(c) || CharIsPunctuation(c) || CharIsHexDigit(c))
        << b;
    EXPECT_EQ(CharLower(c), c);
    EXPECT_EQ(CharUpper(c), c);
    // 255 means "no hex digit". It lies outside 0 to 15, so callers have to compare before they
    // use the value.
    EXPECT_EQ(CharHex(c), 255);
  }
  EXPECT_TRUE(CharIsControl('\x7f'));
  EXPECT_TRUE(CharIsPunctuation('_'));
  // C's ispunct counts "+" and "$" as punctuation, so it can't stand in for this check.
  EXPECT_FALSE(CharIsPunctuation('+'));
  EXPECT_FALSE(CharIsPunctuation('$'));
  EXPECT_TRUE(CharIsWhiteSpace('\v'));
  EXPECT_FALSE(CharIsBlank('\n'));
  EXPECT_EQ(CharToggleCase('a'), 'A');
  EXPECT_EQ(CharToggleCase('Z'), 'z');
  EXPECT_TRUE(CharEqualNoCase('q', 'Q'));
  // "[" and "{" differ by 0x20, just as a capital and its small letter do. Folding by that bit
  // without checking for a letter would make them equal.
  EXPECT_FALSE(CharEqualNoCase('[', '{'));
  EXPECT_EQ(CharHex('f'), 15);

  int index = 0;
  // The index is that of the last match and counts from 0: "a/b/" has slashes at 1 and 3. Without
  // a match it is set to -1, so no older value remains.
  EXPECT_TRUE(ArrayContainsChar("a/b/", '/', index));
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(ArrayContainsChar("ab", '/', index));
  EXPECT_EQ(index, -1);
}

TEST(Strings, Move) {
  std::string dest = "abcdef";
  // Arguments are the target position, the source position and the count. The bytes are
  // overwritten in place, so the length of dest stays the same.
  EXPECT_TRUE(StrMove(dest, "XY", 3, 1, 2));
  EXPECT_EQ(dest, "abXYef");
  EXPECT_FALSE(StrMove(dest, "XY", 6, 1, 2));  // would run past the destination
  EXPECT_FALSE(StrMove(dest, "XY", 1, 2, 2));  // would run past the source
  // Positions so large that position + count wraps around are outside too.
  EXPECT_FALSE(StrMove(dest, "XY", SIZE_MAX, 1, 2));
  EXPECT_FALSE(StrMove(dest, "XY", 1, SIZE_MAX, 2));
  EXPECT_FALSE(StrMove(dest, "XY", 8, 1, 1));
  EXPECT_EQ(dest, "abXYef");
  // Bytes 1 to 4, "abXY", go to 2 to 5. A plain forward copy would read bytes it had just written
  // and fill the range with "a".
  EXPECT_TRUE(StrMove(dest, dest, 2, 1, 4));  // overlapping ranges of one text
  EXPECT_EQ(dest, "aabXYf");
}

// The result tells whether the end of the text was reached, not whether a word was found. The word
// comes back in the last argument and the position stops on the character after it.
TEST(Strings, WordsAndIdentifiers) {
  std::string word;
  size_t pos = 1;
  EXPECT_FALSE(StrWord("ab cd", pos, word));
  EXPECT_EQ(word, "ab");
  EXPECT_EQ(pos, 3u);
  // The position form doesn't step over blanks. The caller has to, as the next lines do by setting
  // 4, or a loop would get the same empty word again and again.
  EXPECT_FALSE(StrWord("ab cd", pos, word));  // at the blank: an empty word
  EXPECT_EQ(word, "");
  pos = 4;
  EXPECT_TRUE(StrWord("ab cd", pos, word));
  EXPECT_EQ(word, "cd");

  // The view form does skip blanks and line ends before a word, so repeated calls move through the
  // text without help.
  std::string_view rest = "  one\ttwo\r\nthree";
  EXPECT_FALSE(StrWord(rest, word));
  EXPECT_EQ(word, "one\ttwo");  // a tab does not end a word
  EXPECT_TRUE(StrWord(rest, word));
  EXPECT_EQ(word, "three");

  pos = 2;
  EXPECT_FALSE(StrIdent("(abc_1)", pos, word));
  EXPECT_EQ(word, "abc_1");
  EXPECT_EQ(pos, 7u);
  // StrIdent on a view passes over characters that can't belong to an identifier, here blanks, "+"
  // and "=".
  rest = " += x1";
  EXPECT_TRUE(StrIdent(rest, word));
  EXPECT_EQ(word, "x1");

  pos = 1;
  StrSkipChars("  x", pos, " ");
  EXPECT_EQ(pos, 3u);
  rest = "123abc";
  StrSkipChars(rest, CharIsDigit);
  EXPECT_EQ(rest, "abc");
}

TEST(Strings, FileToStringAndBack) {
  TempDir dir;
  const std::string path = dir / "control";
  // The explicit length 6 keeps the zero byte and what follows it. The file must give back exactly
  // these bytes, with CR LF untouched.
  const std::string binary("a\0b\xff\r\n", 6);
  StringToFile(path, binary);
  EXPECT_EQ(FileToString(path, kConfigFile), binary);

  StringToFile(path, "new");  // replaces
  EXPECT_EQ(FileToString(path, kConfigFile), "new");
  // The third argument appends; without it the old content is replaced.
  StringToFile(path, "+more", true);
  EXPECT_EQ(FileToString(path, kConfigFile), "new+more");

  const std::string fresh = dir / "fresh.txt";
  StringToFile(fresh, "x", true);  // append creates a missing file
  EXPECT_EQ(FileToString(fresh, kConfigFile), "x");

  const std::string missing = dir / "missing.txt";
  try {
    FileToString(missing, kConfigFile);
    FAIL();
  } catch (const EFOpenError& e) {
    // The message has to name the file, so that whoever reads it knows which one was missing.
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
  }
}

TEST(Strings, FailedReplaceKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir / "sub";
  // A folder with a file in it stands at the target path, so the write has to fail at that point
  // and the content must survive.
  std::filesystem::create_directory(path);
  testing::WriteFile(dir / "sub/keep", "kept");
  try {
    StringToFile(path, "content");  // a folder cannot be replaced by a file
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
  EXPECT_EQ(testing::ReadFile(dir / "sub/keep"), "kept");
  int entries = 0;
  // Counts the direct entries of the test folder. The folder "sub" is the one expected, so a
  // leftover file beside it would make two.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file may be left behind";

  // Missing parent folders are not created, neither when replacing nor when appending.
  EXPECT_THROW(StringToFile(dir / "no/such/folder/f", "x"), EFCreateError);
  EXPECT_THROW(StringToFile(dir / "no/such/folder/f", "x", true), EFCreateError);
}

}  // namespace
}  // namespace kavo
