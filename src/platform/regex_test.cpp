/*
 * Checks the regex wrapper from the caller's side: which groups report a match and where, what the
 * options change, how misses differ from errors, and that results and compiled patterns hold up
 * across lifetimes and threads.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavo {
namespace {

// In "12-rc" the optional groups 2 and 3 are skipped while the later groups 4 and 5 match, so
// unset groups lie below the highest one set. Group 5 covers bytes 3 to 5, the end being
// exclusive.
TEST(Regex, GroupsThatTookNoPartAreTold) {
  const Regex re("^([0-9]+)(\\.([0-9]+))?(-([a-z]+))?$");
  EXPECT_EQ(re.GroupCount(), 5u);

  std::optional<RegexMatch> m = re.Match("12-rc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GroupCount(), 5u);
  EXPECT_EQ(m->Group(0), "12-rc");
  EXPECT_EQ(m->Group(1), "12");
  EXPECT_FALSE(m->Matched(2));
  EXPECT_FALSE(m->Matched(3));
  EXPECT_EQ(m->Group(3), "");
  EXPECT_EQ(m->Start(3), std::string::npos);
  EXPECT_EQ(m->Group(5), "rc");
  EXPECT_EQ(m->Start(5), 3u);
  EXPECT_EQ(m->End(5), 5u);
  EXPECT_FALSE(m->Matched(6));  // past the last group

  EXPECT_FALSE(re.Match("x12"));
  EXPECT_FALSE(re.Matches(""));
}

TEST(Regex, MatchOutlivesItsSubject) {
  const Regex re("b+");
  std::optional<RegexMatch> m;
  {
    std::string subject = "aabbbcc";
    m = re.Match(subject);
    // Overwrites the buffer before it goes, so a result that merely pointed into the subject would
    // no longer read "bbb".
    subject.assign(100, 'z');
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Group(0), "bbb");
}

TEST(Regex, Options) {
  struct Case {
    const char* pattern;
    uint32_t options;
    const char* subject;
    bool matches;
  };
  // The last two rows use one character of two bytes: without kRegexUtf "." takes a single byte
  // and "^.$" fails, with it "." takes both.
  const Case cases[] = {
      {"^abc$", kRegexNone, "ABC", false},
      {"^abc$", kRegexCaseless, "ABC", true},
      {"^b$", kRegexNone, "a\nb", false},
      {"^b$", kRegexMultiline, "a\nb", true},
      {"a.b", kRegexNone, "a\nb", false},
      {"a.b", kRegexDotAll, "a\nb", true},
      {"^1\\.2$", kRegexNone, "1.2\n", true},  // "$" before a final line end
      {"^1\\.2$", kRegexDollarEndOnly, "1.2\n", false},
      {"^.$", kRegexNone, "\xc3\xa9", false},
      {"^.$", kRegexUtf, "\xc3\xa9", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Regex(c.pattern, c.options).Matches(c.subject), c.matches) << c.pattern << " on " << c.subject;
  // A NUL inside the subject is part of it.
  EXPECT_TRUE(Regex("a\\x00b").Matches(std::string_view("xa\0b", 4)));
}

TEST(Regex, StartOffsetAndErrors) {
  const Regex re("[0-9]+");
  // The search begins at "b", past the "1" at byte 1, and the reported offset still counts from
  // the start of the subject.
  std::optional<RegexMatch> m = re.Match("a1b22c", 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Group(0), "22");
  EXPECT_EQ(m->Start(0), 3u);
  // Offset 3 lies beyond the two bytes of "a1", which is a miss and not an error.
  EXPECT_FALSE(re.Match("a1", 3));

  try {
    Regex bad("(unclosed");
    FAIL() << "compiled";
  } catch (const ERegexError& e) {
    EXPECT_NE(std::string(e.what()).find("(unclosed"), std::string::npos) << e.what();
  }
  // Invalid UTF-8 in the subject of a UTF pattern is an error, not a miss.
  EXPECT_THROW(Regex("x", kRegexUtf).Match("\xff"), ERegexError);
  // Unless asked to skip it: the valid text around it still matches.
  const Regex lenient("x", kRegexUtf | kRegexMatchInvalidUtf);
  EXPECT_FALSE(lenient.Matches("\xff"));
  // The "x" after the bad byte is valid text of its own, so it is found.
  EXPECT_TRUE(lenient.Matches("\xffx"));
}

TEST(Regex, OneCompiledPatternServesSeveralThreads) {
  const Regex re("^([a-z]+)-([0-9]+)$");
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The number i * 4 + t differs for each thread and round, so match data shared between
        // threads would show up as a wrong group 2.
        const std::string text = "name-" + std::to_string(i * 4 + t);
        std::optional<RegexMatch> m = re.Match(text);
        // Each thread counts in its own element, so no lock is needed; the totals are read after
        // the joins.
        if (m && m->Group(2) == std::to_string(i * 4 + t)) ++ok[t];
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (int count : ok) EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace kavo
