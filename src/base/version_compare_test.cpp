#include "base/version_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "platform/errors.h"

namespace kavo {
namespace {

TEST(CompareVersion, Table) {
  struct Case {
    const char* v1;
    const char* v2;
    int members;
    bool build;
    int expected;
  };
  const Case cases[] = {
      {"1.10", "1.9", -1, true, 1},        // numeric members
      {"1.a", "1.b", -1, true, -1},        // text members
      {"1.2", "1.2.0", -1, true, 0},       // a missing member is "0"
      {"1.2.3", "1.2", -1, true, 1},
      {"1.2", "1.2.0.1", -1, true, -1},    // zeros in between do not end the walk
      {"1.2.3", "1.2.9", 2, true, 0},      // only two members
      {"1.2.3", "1.2.9", 3, true, -1},
      {"1.2.3", "1.2.9", 0, true, -1},     // 0: all members
      {"1.2", "1.2.5", 3, true, -1},
      {"1.0-5", "1.0-12", -1, true, -1},   // builds numeric
      {"1.0-5", "1.0-12", -1, false, 0},   // builds ignored
      {"1.0-rc1", "1.0-rc2", -1, true, 0}, // builds that are not numbers are equal
      {"1.0", "1.0-1", -1, true, -1},      // a missing build is 0
      {"1.0-0", "1.0", -1, true, 0},
      {"1.1-1", "1.0-9", -1, true, 1},     // the main part decides first
      {"1.0-1-2", "1.0-1", -1, true, 0},   // the build is everything after the first "-"
      {"", "", -1, true, 0},
      {"-5", "-7", -1, true, -1},          // empty main parts are equal, builds decide
      {"010", "10", -1, true, 0},          // numeric, leading zeros do not matter
      {"1x0", "1y0", -1, true, -1},        // bytes decide
      {"1.a", "1.10", -1, true, 1},        // mixed pair compares as text: "a" > "10"
      {"1.2", "1.2a", -1, true, -1},       // a prefix is smaller
      {"1.\xc3\xa9", "1.z", -1, true, 1},  // bytes compared unsigned
      {"9223372036854775808", "9", -1, true, 1},  // too big for int64: text "9..." vs "9"
      {"2", "10", -1, true, -1},
      {"1..2", "1", -1, true, 1},          // an empty member inside is "0", not the end
      {"+1", "1", -1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.v1) + " vs " + c.v2 + " members " + std::to_string(c.members));
    EXPECT_EQ(CompareVersion(c.v1, c.v2, c.members, c.build), c.expected);
    EXPECT_EQ(CompareVersion(c.v2, c.v1, c.members, c.build), -c.expected);
  }
}

TEST(CompareVersionOrder, Table) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"1.10", "1.9", 1},             // as CompareVersion wherever that is an order
      {"1.0-5", "1.0-12", -1},
      {"1.1-1", "1.0-9", 1},
      {"1.a", "1.10", 1},             // a number below a text starting with a letter, as there
      {"1.!", "1.0", -1},             // and above one starting below "+", as there
      {"1.(rc)", "1.2-7", -1},
      {"1.!", "1.a", -1},
      {"1.0-rc1", "1.1", -1},         // the main part decides first
      {"2p", "24", 1},                // a number below a text, whatever its digits
      {"2p", "4", 1},
      {"20000000000000000000", "9", 1},  // beyond 64 bits: a text
      {"20000000000000000000", "2p", -1},
      {"1.0-rc1", "1.0-1", -1},       // a build that is no number counts as none
      {"1.0-rc1", "1.0-0", 1},        // then the texts decide
      {"1.0", "1.0-rc1", -1},
      {"1.0-rc1", "1.0-rc2", -1},
      {"1.2", "1.2.0", -1},           // equal versions written apart
      {"010", "10", -1},
      {"1..2", "1.0.2", -1},
      {"1.0-1", "1.0-1", 0},          // only the same text is equal
      {"", "", 0},
  };
  for (const auto& [a, b, expected] : cases) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    EXPECT_EQ(CompareVersionOrder(a, b), expected);
    EXPECT_EQ(CompareVersionOrder(b, a), -expected);
  }
}

// One version written two ways: the order ranks them by their texts alone.
TEST(IsSameVersion, OnlyTheTextsTellThemApart) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"1.2.0-1", "1.2-1", true}, {"010", "10", true},      {"1.0-rc1", "1.0-rc2", true},
      {"1.0-1", "1.0-1", true},   {"1.0-1", "1.0-rc1", false}, {"1.2.1-1", "1.2-1", false},
      {"1.2-2", "1.2-1", false},  {"2p", "24", false},
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(IsSameVersion(a, b), same) << a << " vs " << b;
    EXPECT_EQ(IsSameVersion(b, a), same) << b << " vs " << a;
  }
}

// Whether CompareVersion orders `v` among all versions alike: every member
// a number, or a text it puts above every number (starting above "9") or
// below (starting below "+"); the build a number or none.
bool OrderedByParts(const std::string& v) {
  const size_t dash = v.find('-');
  if (dash != std::string::npos && !IsValidVersion("0" + v.substr(dash), true)) return false;
  for (const std::string& member : StrSplitAtEvery(v.substr(0, dash), '.')) {
    if (!member.empty() && !IsValidVersion(member, false) && member[0] >= '+' && member[0] <= '9') return false;
  }
  return true;
}

// Versions of every kind, those CompareVersion sends round among them
// ("4" < "24" < "2p" < "4"; "1.0-rc1" equal to 1.0-5 and to 1.0-7): the
// order is total, and where CompareVersion orders versions it gives the
// same verdict.
TEST(CompareVersionOrder, IsATotalOrderAgreeingWithCompareVersion) {
  const std::vector<std::string> versions = {
      "",     "4",       "24",      "2p",      "1.0",  "1.0.0", "1.2.3.4", "1.0-5",  "1.0-7",  "1.0-rc1",
      "1.0-2.1", "010.2-0", "9223372036854775807", "20000000000000000000", "1.2.3.4.5", "1..2", "-5",
      "1.0-", "v1.0", "1.0\n", "1.a", "1.10", "1.b", "+3", "3", "1.!", "1.(b)", "1. 2", "1.~"};
  for (const std::string& a : versions) {
    for (const std::string& b : versions) {
      SCOPED_TRACE(a + " vs " + b);
      const int ab = CompareVersionOrder(a, b);
      EXPECT_EQ(ab, -CompareVersionOrder(b, a));
      EXPECT_EQ(ab == 0, a == b);
      const int by_parts = CompareVersion(a, b);
      if (by_parts != 0 && OrderedByParts(a) && OrderedByParts(b)) {
        EXPECT_EQ(ab, by_parts);
      }
      for (const std::string& c : versions) {
        if (ab < 0 && CompareVersionOrder(b, c) < 0) {
          EXPECT_LT(CompareVersionOrder(a, c), 0) << c;
        }
      }
    }
  }
}

TEST(IsValidVersion, Table) {
  struct Case {
    const char* v;
    bool allow_build;
    int members;
    bool expected;
  };
  const Case cases[] = {
      {"1.2.3", false, -1, true},   {"1.2.3-4", true, -1, true},
      {"1.2.3-4", false, -1, false}, {"1.2.3--4", true, -1, false},
      {"1.2.3-x", true, -1, false},  {"1.2.x", false, -1, false},
      {"1..2", false, -1, false},    {".1", false, -1, false},
      {"", false, -1, false},        {"-1", true, -1, false},
      {"1.2.3", false, 2, false},    {"1.2", false, 2, true},
      {"7", false, 1, true},         {"1.2 ", false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(IsValidVersion(c.v, c.allow_build, c.members), c.expected);
  }
}

TEST(VersionSortKey, PadsNumericPieces) {
  EXPECT_EQ(VersionSortKey("1.2.10"), "000100020010");
  EXPECT_EQ(VersionSortKey(""), "");
  EXPECT_EQ(VersionSortKey("12345.beta.3"), "12345beta0003");
  EXPECT_LT(VersionSortKey("1.2.9"), VersionSortKey("1.2.10"));
  EXPECT_THROW(VersionSortKey("1.2-3"), EConvertError);
}

}  // namespace
}  // namespace kavo
