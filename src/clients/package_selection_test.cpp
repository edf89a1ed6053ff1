/*
 * Checks the entry order, the build keys, the uuid and version keys, the prefix functions and the
 * metacharacter test on small JSON entries built in place. The order and prefix tests run tables
 * of cases through one loop, and their failure messages print the inputs to show which row broke.
 * The cases share no state, so they may run in any order.
 */
#include "clients/package_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packaging/zip_utils.h"

namespace kavo {
namespace {

// Members not listed are absent rather than empty strings, which is how the tests reach the
// defaults. Starting from an object keeps Entry({}) an object and not null.
Json Entry(std::initializer_list<std::pair<const char*, const char*>> members) {
  Json entry = Json::object();
  for (const auto& [key, value] : members) entry[key] = value;
  return entry;
}

TEST(PackageSelection, EntryOrderTable) {
  // `expected` is the exact result for (a, b), not just its sign, so it must be -1, 0 or 1.
  struct Case {
    Json a, b;
    int expected;
  };
  const Case cases[] = {
      // Versions with builds within one build key.
      {Entry({{"package", "tool"}, {"version", "2.0"}}), Entry({{"package", "tool"}, {"version", "1.5"}}), 1},
      {Entry({{"package", "tool"}, {"version", "1.0-2"}}), Entry({{"package", "tool"}, {"version", "1.0-10"}}), -1},
      // Versions equal as versions are ranked by their texts, and a build
      // that is no number counts as none: one order, whatever the records'.
      {Entry({{"package", "tool"}, {"version", "1.0"}}), Entry({{"package", "tool"}, {"version", "1.0.0"}}), -1},
      {Entry({{"package", "tool"}, {"version", "1.0-rc1"}}), Entry({{"package", "tool"}, {"version", "1.0-1"}}), -1},
      {Entry({{"package", "tool"}, {"version", "1.0-1"}}), Entry({{"package", "tool"}, {"version", "1.0-1"}}), 0},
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
    // The swapped call must give the exact opposite. A sort by this order, as for the ranks of the
    // binary index, relies on that.
    EXPECT_EQ(CompareEntries(c.b, c.a), -c.expected) << c.b.dump() << " vs " << c.a.dump();
  }
  // Skipping the package or the maturity.
  EXPECT_EQ(CompareEntries(Entry({{"package", "b"}}), Entry({{"package", "a"}}), true, false), 0);
  // Without the skip "DEV" would rank below the default "PROD" and give -1. With it, all other
  // members and the versions are equally empty.
  EXPECT_EQ(CompareEntries(Entry({{"maturity", "DEV"}}), Entry({}), false, true), 0);
}

TEST(PackageSelection, KeysAndKeyValues) {
  const Json a = Entry({{"package", "t"}, {"version", "1"}, {"architecture", "all"}});
  const Json b = Entry({{"package", "t"}, {"version", "2"}});
  // The versions differ but take no part, and the architecture missing from b defaults to the
  // "all" that a spells out.
  EXPECT_EQ(ComparePackageKeys(a, b), 0);
  // Architectures compare as texts here.
  EXPECT_EQ(ComparePackageKeys(Entry({{"architecture", "x64"}}), Entry({{"architecture", "arm64"}})), 1);
  // Seven values come back even for two members given: the missing max_os_version holds its place
  // as an empty text, because it has no default.
  EXPECT_EQ(PackageKeyValues(Entry({{"package", "t"}, {"min_os_version", "10"}})),
            (StringArray{"t", "all", "10", "", "all", "all", "PROD"}));
}

TEST(PackageSelection, FallbackUuidAndVersionKeys) {
  const Json entry = Entry({{"package", "kavo-tool"}, {"version", "1.0-1"}, {"architecture", "x64"},
                            {"target_os", "debian"}, {"locale", "fr"}});
  // The final "-" comes from the missing maturity, which is not turned into "PROD" here. The
  // target OS does not enter the hash.
  EXPECT_EQ(FallbackPackageUUID(entry), "fb-" + Sha256Hex("kavo-tool-1.0-1-x64-fr-"));
  // The three "+" in a row enclose the two empty OS versions between "debian" and "x64".
  EXPECT_EQ(PackageVersionKey(entry, false), "kavo-tool+debian+++x64+fr");
  EXPECT_EQ(PackageVersionKey(entry, true), "tool+debian+++x64+fr");
  EXPECT_EQ(PackageVersionKeyWithoutPrefix(entry, "kavo"), "tool+debian+++x64+fr");
  // A prefix the name does not carry removes nothing, unlike an empty one, which would cut at the
  // first dash.
  EXPECT_EQ(PackageVersionKeyWithoutPrefix(entry, "other"), "kavo-tool+debian+++x64+fr");
}

TEST(PackageSelection, PrefixTable) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* without;
    const char* replaced;
  };
  // Each row's prefix serves both functions: the one to remove, then the one to put in place. In
  // the last row "kavo" is not followed by a dash, so nothing is removed, yet the replacement
  // swaps all of "kavotool" and gives "kavo-x".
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
  // Dashes, underscores, blanks, "#", "!" and "/" count as plain text, and so does an empty
  // string.
  for (const char* text : {"", "tool-name_1", "a b", "#!/"}) EXPECT_FALSE(HasRegexMetachars(text)) << text;
}

}  // namespace
}  // namespace kavo
