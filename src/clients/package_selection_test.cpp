#include "clients/package_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "packaging/zip_utils.h"

namespace kavo {
namespace {

Json Entry(std::initializer_list<std::pair<const char*, const char*>> members) {
  Json entry = Json::object();
  for (const auto& [key, value] : members) entry[key] = value;
  return entry;
}

TEST(PackageSelection, EntryOrderTable) {
  struct Case {
    Json a, b;
    int expected;
  };
  const Case cases[] = {
      // Versions with builds within one build key.
      {Entry({{"package", "tool"}, {"version", "2.0"}}), Entry({{"package", "tool"}, {"version", "1.5"}}), 1},
      {Entry({{"package", "tool"}, {"version", "1.0-2"}}), Entry({{"package", "tool"}, {"version", "1.0-10"}}), -1},
      {Entry({{"package", "tool"}, {"version", "1.0"}}), Entry({{"package", "tool"}, {"version", "1.0.0"}}), 0},
      // The package name decides first.
      {Entry({{"package", "b"}, {"version", "1"}}), Entry({{"package", "a"}, {"version", "9"}}), 1},
      // "windows" is above the default "all" whatever the version.
      {Entry({{"package", "t"}, {"target_os", "windows"}, {"version", "1"}}),
       Entry({{"package", "t"}, {"version", "9"}}), 1},
      // Architectures by rank: "all" above "x64", unknown below "armhf".
      {Entry({{"package", "t"}, {"architecture", "x64"}}), Entry({{"package", "t"}, {"architecture", "all"}}), -1},
      {Entry({{"package", "t"}}), Entry({{"package", "t"}, {"architecture", "all"}}), 0},
      {Entry({{"package", "t"}, {"architecture", "sparc"}}), Entry({{"package", "t"}, {"architecture", "armhf"}}),
       -1},
      // An empty maturity is "PROD", above "DEV".
      {Entry({{"package", "t"}}), Entry({{"package", "t"}, {"maturity", "DEV"}}), 1},
      {Entry({{"package", "t"}}), Entry({{"package", "t"}, {"maturity", "PROD"}}), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareEntries(c.a, c.b), c.expected) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(CompareEntries(c.b, c.a), -c.expected) << c.b.dump() << " vs " << c.a.dump();
  }
  // Skipping the package or the maturity.
  EXPECT_EQ(CompareEntries(Entry({{"package", "b"}}), Entry({{"package", "a"}}), true, false), 0);
  EXPECT_EQ(CompareEntries(Entry({{"maturity", "DEV"}}), Entry({}), false, true), 0);
}

TEST(PackageSelection, KeysAndKeyValues) {
  const Json a = Entry({{"package", "t"}, {"version", "1"}, {"architecture", "all"}});
  const Json b = Entry({{"package", "t"}, {"version", "2"}});
  EXPECT_EQ(ComparePackageKeys(a, b), 0);
  // Architectures compare as texts here.
  EXPECT_EQ(ComparePackageKeys(Entry({{"architecture", "x64"}}), Entry({{"architecture", "arm64"}})), 1);
  EXPECT_EQ(PackageKeyValues(Entry({{"package", "t"}, {"min_os_version", "10"}})),
            (StringArray{"t", "all", "10", "", "all", "all", "PROD"}));
}

TEST(PackageSelection, FallbackUuidAndVersionKeys) {
  const Json entry = Entry({{"package", "kavo-tool"}, {"version", "1.0-1"}, {"architecture", "x64"},
                            {"target_os", "debian"}, {"locale", "fr"}});
  EXPECT_EQ(FallbackPackageUUID(entry), "fb-" + Sha256Hex("kavo-tool-1.0-1-x64-fr-"));
  EXPECT_EQ(PackageVersionKey(entry, false), "kavo-tool+debian+++x64+fr");
  EXPECT_EQ(PackageVersionKey(entry, true), "tool+debian+++x64+fr");
  EXPECT_EQ(PackageVersionKeyWithoutPrefix(entry, "kavo"), "tool+debian+++x64+fr");
  EXPECT_EQ(PackageVersionKeyWithoutPrefix(entry, "other"), "kavo-tool+debian+++x64+fr");
}

TEST(PackageSelection, PrefixTable) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* without;
    const char* replaced;
  };
  const Case cases[] = {
      {"kavo-tool", "", "tool", "tool"},
      {"kavo-tool", "kavo", "tool", "kavo-tool"},
      {"kavo-tool", "corp", "kavo-tool", "corp-tool"},
      {"tool", "corp", "tool", "tool"},
      {"tool", "", "tool", "tool"},
      {"a-b-c", "", "b-c", "b-c"},
      {"kavotool-x", "kavo", "kavotool-x", "kavo-x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackageNameWithoutPrefix(c.name, c.prefix), c.without) << c.name << " / " << c.prefix;
    EXPECT_EQ(ReplacePackagePrefix(c.name, c.prefix), c.replaced) << c.name << " / " << c.prefix;
  }
}

TEST(PackageSelection, RegexMetachars) {
  for (const char* text : {"a.b", "x*", "(", "a|b", "^s", "e$", "[x]", "\\d", "{2}", "?", "+"}) {
    EXPECT_TRUE(HasRegexMetachars(text)) << text;
  }
  for (const char* text : {"", "tool-name_1", "a b", "#!/"}) EXPECT_FALSE(HasRegexMetachars(text)) << text;
}

// The versions an index may keep are those the entry order can sort: the
// versions build-package makes, numbers throughout. Among them the
// comparison is an order (no cycle, equality passes on); the others are
// refused with the reason.
TEST(PackageSelection, OnlyOrderedVersionsAreKept) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},  // ranks as "0"
      {"4", true},
      {"24", true},
      {"1.0", true},
      {"1.0.0", true},
      {"1.2.3.4", true},
      {"1.0-5", true},
      {"1.0-7", true},
      {"010.2-0", true},
      {"9223372036854775807", true},
      {"2p", false},                    // "4" < "24" < "2p" < "4"
      {"1.0-rc1", false},               // equal to 1.0-5 and to 1.0-7
      {"1.0-2.1", false},               // a packaging part that is no number
      {"20000000000000000000", false},  // beyond 64 bits: compared as text
      {"1.2.3.4.5", false},
      {"1..2", false},
      {"-5", false},
      {"1.0-", false},
      {"v1.0", false},
      {"1.0\n", false},
  };
  std::vector<std::string> kept;
  for (const auto& [version, ordered] : cases) {
    SCOPED_TRACE(version);
    const std::optional<std::string> why = EntryVersionProblem(version);
    EXPECT_EQ(!why.has_value(), ordered) << why.value_or("");
    if (ordered) kept.push_back(version);
  }
  const auto less = [](const std::string& a, const std::string& b) { return CompareVersion(a, b) < 0; };
  const auto same = [](const std::string& a, const std::string& b) { return CompareVersion(a, b) == 0; };
  for (const std::string& a : kept) {
    for (const std::string& b : kept) {
      EXPECT_EQ(CompareVersion(a, b), -CompareVersion(b, a)) << a << " " << b;
      for (const std::string& c : kept) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a << " < " << b << " < " << c;
        }
        if (same(a, b) && same(b, c)) {
          EXPECT_TRUE(same(a, c)) << a << " = " << b << " = " << c;
        }
      }
    }
  }
  EXPECT_EQ(EntryVersionProblem("2p"), "2p is not a valid version string");
}

}  // namespace
}  // namespace kavo
