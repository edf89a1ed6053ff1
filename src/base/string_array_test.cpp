/*
 * Pins down the contract of the string-list operations: exact byte comparison, kept order, the
 * answers for empty arrays and missing texts, and changes made in place. The tests run on small
 * literal lists, and those for mutating operations also check the array left behind. Some cases
 * pass the array itself, or one of its items, to the call that changes it, because the parameters
 * are views into the caller's storage.
 */
#include "base/string_array.h"

#include <array>

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(StringArray, AddWithUniquenessAndExclusions) {
  StringArray items = {"a"};
  EXPECT_FALSE(Add(items, "a", true));
  EXPECT_EQ(items, StringArray{"a"});
  EXPECT_TRUE(Add(items, "a", false));
  EXPECT_EQ(items, (StringArray{"a", "a"}));
  // Exclusions apply even with `unique` off and though "x" is not in the array yet.
  EXPECT_FALSE(Add(items, "x", false, {"x", "y"}));
  EXPECT_TRUE(Add(items, "z", true, {"x", "y"}));
  EXPECT_EQ(items, (StringArray{"a", "a", "z"}));
  const StringArray exclusions = {"q"};
  EXPECT_FALSE(Add(items, "q", false, exclusions));
}

TEST(StringArray, LookupIsExact) {
  const StringArray items = {"x", "", "y", "x"};
  EXPECT_TRUE(Contains(items, "x"));
  EXPECT_FALSE(Contains(items, "X"));
  EXPECT_FALSE(Contains(items, "x "));
  EXPECT_TRUE(Contains(items, ""));
  EXPECT_EQ(IndexOf(items, "x"), 0);
  EXPECT_EQ(IndexOf(items, "y"), 2);
  EXPECT_EQ(IndexOf(items, "Y"), -1);
  EXPECT_EQ(First(items), "x");
  EXPECT_EQ(Last(StringArray{"a", "b"}), "b");
  EXPECT_EQ(First(StringArray{}), "");
  EXPECT_EQ(Last(StringArray{}), "");
  EXPECT_EQ(Count(items), 4);
  EXPECT_TRUE(StrIsOneOfExact("y", items));
  EXPECT_FALSE(StrIsOneOfExact("Y", {"x", "y"}));
  // A constexpr table reaches TextList through its string_view range constructor, while the braced
  // list above uses the initializer_list one.
  static constexpr std::array<std::string_view, 2> kTable = {"KAVO/control", "KAVO/manifest.sha256"};
  EXPECT_TRUE(StrIsOneOfExact("KAVO/control", kTable));
}

TEST(StringArray, Remove) {
  struct Row {
    const char* what;
    StringArray items;
    const char* text;
    bool all;
    bool changed;
    StringArray after;
  };
  const Row rows[] = {
      {"first only", {"a", "b", "a"}, "a", false, true, {"b", "a"}},
      {"all", {"a", "b", "a", "a"}, "a", true, true, {"b"}},
      {"absent", {"a", "b"}, "c", true, false, {"a", "b"}},
      {"absent first only", {"a"}, "A", false, false, {"a"}},
      {"empty array", {}, "a", true, false, {}},
  };
  // Remove works in place and the rows are const, so each row runs on its own copy.
  for (const Row& r : rows) {
    StringArray items = r.items;
    EXPECT_EQ(Remove(items, r.text, r.all), r.changed) << r.what;
    EXPECT_EQ(items, r.after) << r.what;
  }
  // The text to remove may be one of the items themselves.
  StringArray items = {"a", "b", "a"};
  EXPECT_TRUE(Remove(items, items[0], true));
  EXPECT_EQ(items, StringArray{"b"});
}

TEST(StringArray, ExcludeAndRemoveValues) {
  StringArray items = {"", "a", ""};
  EXPECT_EQ(Exclude(items, {}), StringArray{"a"});
  EXPECT_EQ(items, StringArray{"a"});

  items = {"a", "b", "a", "c"};
  EXPECT_EQ(Exclude(items, {"a"}), (StringArray{"b", "c"}));
  items = {"a", "b", "a", "c"};
  EXPECT_EQ(RemoveValues(items, {"c", "a"}), StringArray{"b"});
  items = {"a", "b"};
  // Here the values are a view of the very array being emptied.
  EXPECT_EQ(Exclude(items, items), StringArray{});
}

TEST(StringArray, JoinExtendUnion) {
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  // An empty item still gets its separators, hence the two commas in a row.
  EXPECT_EQ(Join({"a", "", "c"}, ","), "a,,c");

  StringArray items = {"a"};
  Extend(items, {"b", "b"});
  EXPECT_EQ(items, (StringArray{"a", "b", "b"}));
  items = {"a"};
  // The second "b" is refused because the first one has been appended by then.
  Union(items, {"a", "b", "b", "c"});
  EXPECT_EQ(items, (StringArray{"a", "b", "c"}));
  // A list extended by itself doubles.
  items = {"x", "y"};
  // Appending may move the array's storage while the argument still views it.
  Extend(items, items);
  EXPECT_EQ(items, (StringArray{"x", "y", "x", "y"}));
}

TEST(StringArray, IntersectEqualsCompare) {
  EXPECT_EQ(Intersect({}, {"a"}), StringArray{});
  EXPECT_EQ(Intersect({"c", "a", "b"}, {"a", "b", "c", "d"}), (StringArray{"c", "a", "b"}));
  EXPECT_EQ(Intersect({"a", "b"}, {"b"}), StringArray{"b"});

  // "x" equals two items of the second list and so appears twice, "y" once; the order comes from
  // the first list.
  EXPECT_EQ(StrArrayIntersect({"x", "y"}, {"y", "x", "x"}), (StringArray{"x", "x", "y"}));

  EXPECT_TRUE(Equals({}, {}));
  EXPECT_TRUE(Equals({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(Equals({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(Equals({"a"}, {"a", ""}));

  struct Row {
    StringArray a;
    StringArray b;
    int want;
  };
  const Row rows[] = {
      {{}, {"a"}, -1},
      {{"a"}, {}, 1},
      {{}, {}, 0},
      {{"a", "b"}, {"a", "c"}, -1},
      {{"a", "c"}, {"a", "b"}, 1},
      {{"ab"}, {"a"}, 1},
      {{"\xE9"}, {"a"}, 1},  // bytes compare unsigned
      {{"a", "b"}, {"a", "b"}, 0},
  };
  // Join makes a failing row readable in the test output.
  for (const Row& r : rows) EXPECT_EQ(StrArrayCompare(r.a, r.b), r.want) << Join(r.a, ",") << " vs " << Join(r.b, ",");
}

}  // namespace
}  // namespace kavo
