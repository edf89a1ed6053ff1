/*
 * Exercises the JSON value helpers by feeding them small literal documents and comparing the
 * results with expected ones. Inputs are mostly parsed from text by J, and MessageOf turns a
 * thrown exception into its text so that it can be compared like any other result. Functions with
 * many edge cases are driven from tables of rows, where a trace names the failing row. The tests
 * share no state, so they can run in any order. Inside a test, some steps continue on the value
 * left by the step before, such as the append chain and the repeated sorts, and those must keep
 * their order.
 */
#include "base/json_values.h"

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"

namespace kavo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

Json J(const char* text) { return Json::parse(text); }

// Runs f and returns the text of the exception it throws. The marker text comes back when f
// returns normally, so a missing throw fails the comparison instead of passing unnoticed. An
// exception not derived from std::exception goes through to the test framework.
template <typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// ---- Splitting and lists --------------------------------------------------

TEST(JsonValues, SplitToSOArray) {
  struct Case {
    const char* text;
    const char* separator;
    const char* expected;
  };
  // The rows pin the edges of splitting: a separator at the start gives an empty first part, one
  // at the end gives no part, and an empty separator leaves the text whole.
  const Case cases[] = {
      {"a,,b", ",", R"(["a","","b"])"},
      {"a,", ",", R"(["a"])"},
      {",a", ",", R"(["","a"])"},
      {"", ",", "[]"},
      {"a::b::", "::", R"(["a","b"])"},
      {"a,b", "", R"(["a,b"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitToSOArray(c.text, c.separator), J(c.expected));
    EXPECT_EQ(SplitToDocVariant(c.text, c.separator), J(c.expected));
  }
  // CR LF has to count as one break, otherwise an empty item would appear between a and b. The two
  // LF after c do give one empty item, and the final LF gives none.
  EXPECT_EQ(SplitLinesToSOArray("a\r\nb\rc\n\nd\n"), J(R"(["a","b","c","","d"])"));
}

TEST(JsonValues, OptionsGivenAsArrayOrCommaText) {
  // One input with the results of three readers, so each row shows where they differ: an array
  // that keeps item kinds, texts with empty parts, and texts without them.
  struct Case {
    Json value;
    const char* as_array;
    Strings as_strings;
    Strings without_empty;
  };
  // In the array row the 1 stays a number for SOToArray but becomes "1" in both text lists. The
  // bare number 12 is no array, so it goes through its text and ends up as the string "12" in all
  // three results.
  const Case cases[] = {
      {J(R"("a,,b")"), R"(["a","","b"])", {"a", "", "b"}, {"a", "b"}},
      {J(R"("a, b")"), R"(["a"," b"])", {"a", " b"}, {"a", " b"}},
      {J(R"(["x","",1])"), R"(["x","",1])", {"x", "", "1"}, {"x", "1"}},
      {Json(), "[]", {}, {}},
      {Json(""), "[]", {}, {}},
      {Json(12), R"(["12"])", {"12"}, {"12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(JsonToText(c.value));
    EXPECT_EQ(SOToArray(c.value), J(c.as_array));
    EXPECT_EQ(SOToStringArray(c.value), c.as_strings);
    EXPECT_EQ(VariantToStringArray(c.value), c.without_empty);
  }
}

TEST(JsonValues, TextListsAndSearch) {
  // Holds the text "1" and the number 1 side by side, so that text-based search and kind-based
  // search can be told apart.
  const Json mixed = J(R"(["1",1,"b",null,true,{"a":1}])");
  EXPECT_THAT(SOArrayToStringArray(mixed), ElementsAre("1", "1", "b", "", "true", R"({"a":1})"));
  EXPECT_THAT(SOArrayToStringArray(J(R"({"a":1})")), IsEmpty());

  EXPECT_FALSE(StrInSOArray("1", J("[1]")));  // a number is not the text "1"
  EXPECT_TRUE(StrInSOArray("1", J(R"(["1"])")));
  EXPECT_FALSE(StrInSOArray("a", J(R"({"x":"a"})")));
  EXPECT_FALSE(StrInSOArray("A", J(R"(["a"])")));

  // Items 0 and 1 both have the text "1", so this also checks that the first one wins.
  EXPECT_EQ(StrIndexInSOArray("1", mixed), 0);
  EXPECT_EQ(StrIndexInSOArray("true", mixed), 4);
  EXPECT_EQ(StrIndexInSOArray("zz", mixed), -1);
  EXPECT_EQ(StrIndexInSOArray("a", Json("a")), -1);

  EXPECT_TRUE(StrInArray("b", {"a", "b"}));
  EXPECT_FALSE(StrInArray("B", {"a", "b"}));
  // Matches multiply: each of the two "a" on the left is emitted once for each of the two on the
  // right, 2 x 2 = 4. "b" and "c" have no partner and give nothing.
  EXPECT_THAT(StrArrayCommon({"a", "b", "a"}, {"a", "c", "a"}), ElementsAre("a", "a", "a", "a"));
  EXPECT_EQ(StringArrayToSOArray({}), Json::array());
  EXPECT_EQ(StringArrayToDocVariant({"x", "y"}), J(R"(["x","y"])"));
}

TEST(JsonValues, Joining) {
  // The null item adds no text but still gets its separator, because "a,1" is already there; hence
  // the two commas before b.
  EXPECT_EQ(SOJoin(",", J(R"(["a",1,null,"b"])")), "a,1,,b");
  EXPECT_EQ(SOJoin(",", J(R"(["","a"])")), "a");  // no separator before any text
  EXPECT_EQ(SOJoin(",", Json("plain")), "plain");
  EXPECT_EQ(SOJoin(",", Json()), "");
  // Only the values are joined; the member names x and y do not appear.
  EXPECT_EQ(DocVariantJoin(J(R"({"x":"a","y":2})"), "; "), "a; 2");
  EXPECT_EQ(DocVariantJoin(Json("scalar"), ","), "");
  EXPECT_EQ(VariantArrayJoin({Json("a,b"), Json(2)}, ",", true), "a\\,b,2");
  EXPECT_EQ(VariantArrayJoin({Json("a,b"), Json(2)}, ",", false), "a,b,2");
  // A separator of several characters gets one backslash before each occurrence, including the one
  // at the very end of the item.
  EXPECT_EQ(VariantArrayJoin({Json("a::b::")}, "::", true), "a\\::b\\::");
}

// ---- Members of items -----------------------------------------------------

TEST(JsonValues, ExtractFieldFromSOArray) {
  // A missing member and an unsuitable item differ: {"x":2} yields null, while 5 yields nothing,
  // so three items give two results and positions no longer line up with the source.
  EXPECT_EQ(ExtractFieldFromSOArray(J(R"([{"id":1},{"x":2},5])"), "id"), J("[1,null]"));
  EXPECT_EQ(ExtractFieldFromSOArray(J(R"([{"a":{"b":3}}])"), "a.b"), J("[3]"));  // by path
  // For array items the name is read as a position, counted from 0. [9] has no position 1, so it
  // gives null.
  EXPECT_EQ(ExtractFieldFromSOArray(J("[[7,8],[9]]"), "1"), J("[8,null]"));
  EXPECT_EQ(ExtractFieldFromSOArray(J(R"({"id":1})"), "id"), Json::array());
  EXPECT_EQ(ExtractFieldFromSOArray(J(R"({"id":1})"), "id", true), std::nullopt);
  EXPECT_EQ(ExtractFieldFromSOArray(Json(), "id", true), std::nullopt);
  EXPECT_EQ(MessageOf([] { ExtractFieldFromSOArray(J("[[7,8]]"), "id"); }),
            R"("id" is an invalid integer)");
  EXPECT_THROW(ExtractFieldFromSOArray(J("[[7,8]]"), "id"), EConvertError);

  // The same input as above gives three texts here, because this variant keeps one result per
  // item, with "" for the 5 as well.
  EXPECT_THAT(ExtractFieldFromSOArrayAsStrings(J(R"([{"id":1},{"x":2},5])"), "id"),
              ElementsAre("1", "", ""));
  EXPECT_THROW(ExtractFieldFromSOArrayAsStrings(J(R"([[4,"z"]])"), "id"), EConvertError);
  EXPECT_THAT(ExtractFieldFromSOArrayAsStrings(J(R"([[4,"z"],[1]])"), "1"), ElementsAre("z", ""));
  EXPECT_THAT(ExtractFieldFromSOArrayAsStrings(Json("x"), "1"), IsEmpty());
}

TEST(JsonValues, SOArrayFindFirst) {
  // Three items share id 7 and differ only in s, so the expected address shows which rule picked
  // the item.
  Json tasks = J(R"([{"id":5,"s":"done"},{"id":7,"s":"running"},{"id":7,"s":"queued"},
                     {"id":7}])");
  Json* found = SOArrayFindFirst(J(R"({"id":7})"), tasks, {"id"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &tasks[1]);  // the item itself, so the caller can update it
  // Without keys only an item equal as a whole matches.
  EXPECT_EQ(SOArrayFindFirst(J(R"({"id":7})"), tasks), &tasks[3]);
  // Both keys must match on the same item, so the search passes over tasks[1], whose id fits but
  // whose s is "running".
  EXPECT_EQ(SOArrayFindFirst(J(R"({"id":7,"s":"queued"})"), tasks, {"id", "s"}), &tasks[2]);
  // A member missing in both counts as equal; null against missing does not.
  EXPECT_EQ(SOArrayFindFirst(J(R"({"id":7})"), tasks, {"id", "nope"}), &tasks[1]);
  EXPECT_EQ(SOArrayFindFirst(J(R"({"id":7,"s":null})"), tasks, {"id", "s"}), nullptr);
  EXPECT_EQ(SOArrayFindFirst(nullptr, tasks, {"id"}), nullptr);
  // The list here is a single object, not an array, so nothing is found even though it equals the
  // filter.
  EXPECT_EQ(SOArrayFindFirst(J(R"({"id":7})"), J(R"({"id":7})"), {"id"}), nullptr);
  // By path.
  const Json nested = J(R"([{"t":{"id":1}},{"t":{"id":2}}])");
  EXPECT_EQ(SOArrayFindFirst(J(R"({"t":{"id":2}})"), nested, {"t.id"}), &nested[1]);
}

TEST(JsonValues, SelectAndDropKeys) {
  const Json so = J(R"({"a":1,"b":{"c":2},"d.e":3})");
  // The path b.c is rebuilt as a nested object in the result, and the unknown zz is stored as null
  // instead of being left out.
  EXPECT_EQ(SOSelectKeys(so, {"a", "b.c", "zz"}), J(R"({"a":1,"b":{"c":2},"zz":null})"));
  EXPECT_EQ(SOSelectKeys(so, {}), so);
  // A member whose name holds a dot is copied as the one member it is.
  EXPECT_EQ(SOWithoutKeys(so, {"a"}), J(R"({"b":{"c":2},"d.e":3})"));
  EXPECT_EQ(SOWithoutKeys(so, {}), so);

  const Json rows = J(R"([{"a":1,"b":2},{"b":3}])");
  EXPECT_EQ(SOArraySelectKeys(rows, {"b"}), J(R"([{"b":2},{"b":3}])"));
  EXPECT_EQ(SOArraySelectKeys(&rows, {"b"}), J(R"([{"b":2},{"b":3}])"));
  EXPECT_EQ(SOArraySelectKeys(nullptr, {"b"}), std::nullopt);
  // A null value is present but not an array, so it raises the exception, whereas the absent
  // pointer above quietly gives nullopt.
  EXPECT_EQ(MessageOf([&] { SOArraySelectKeys(Json(), {"b"}); }), "Need a TSuperObject Array");
  EXPECT_EQ(MessageOf([&] { SOArraySelectKeys(so, {"b"}); }), "Need a TSuperObject Array");
}

TEST(JsonValues, SOMatchesValuesAndDeleteMatching) {
  const Json item = J(R"({"id":"5","n":7,"on":true,"f":1.5,"s":"x","o":{"k":[1]}})");
  struct Case {
    Strings keys;
    std::vector<Json> values;
    bool expected;
  };
  // The kind of the constant decides how the member is read, which is why the integer 5 matches
  // the text "5" and the text "7" matches the number 7. The last three rows never match: a missing
  // member is not null, a key lacks its value, and the constant is above INT64_MAX.
  const Case cases[] = {
      {{}, {}, true},
      {{"n"}, {Json(7)}, true},
      {{"id"}, {Json(5)}, true},  // an integer constant reads the member as an integer
      {{"n"}, {Json(7.0)}, true},  // a double constant reads it as a double
      {{"n"}, {Json("7")}, true},  // a text constant compares with the member's text
      {{"on"}, {Json(true)}, true},
      {{"f"}, {Json(1.5)}, true},
      {{"o"}, {J(R"({"k":[1]})")}, true},
      {{"o"}, {J(R"({"k":[2]})")}, false},
      {{"s", "n"}, {Json("x"), Json(8)}, false},
      {{"missing"}, {Json()}, false},
      {{"n"}, {}, false},
      {{"n"}, {Json(std::numeric_limits<uint64_t>::max())}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    EXPECT_EQ(SOMatchesValues(item, c.keys, c.values), c.expected);
  }
  // Without keys there is nothing to compare, but the value must still be an object.
  EXPECT_FALSE(SOMatchesValues(J("[1]"), {}, {}));

  // Two of the four items have k equal to 1, one of them with an extra member. Both must go, so
  // the extra member does not prevent a match and deletion does not stop at the first hit.
  Json list = J(R"([{"k":1},{"k":2},{"k":1,"x":0},{"k":3}])");
  EXPECT_TRUE(SOArrayDeleteMatching(list, {"k"}, {Json(1)}));
  EXPECT_EQ(list, J(R"([{"k":2},{"k":3}])"));
  EXPECT_FALSE(SOArrayDeleteMatching(list, {"k"}, {Json(9)}));
}

// ---- Comparison -----------------------------------------------------------

TEST(JsonValues, SOEquals) {
  struct Case {
    const char* a;
    const char* b;
    bool expected;
  };
  // The largest unsigned 64-bit number and -1 have the same bit pattern, so their row fails if
  // either side is merely cast to the other's type.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {"1", "1.0", false},  // integer against double
      {"-1", "-1", true},
      {"1", "1", true},
      {"18446744073709551615", "-1", false},
      {"1.5", "1.5", true},
      {R"("1")", "1", false},
      {"null", "null", true},
      {R"({"a":null})", R"({"b":null})", false},  // null is not a missing member
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"[[1,{}]]", "[[1,{}]]", true},
      {"true", "1", false},
      {R"("A")", R"("a")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SOEquals(J(c.a), J(c.b)), c.expected);
    // Repeated with the sides swapped, since a check that walks only the members of a would miss
    // the extra b in the {"a":1} row.
    EXPECT_EQ(SOEquals(J(c.b), J(c.a)), c.expected);
  }
  // A default-constructed Json holds null, so this pointer stands for a present null, which is not
  // the same as an absent value.
  const Json null_value;
  EXPECT_TRUE(SOEquals(nullptr, nullptr));
  EXPECT_FALSE(SOEquals(nullptr, &null_value));
}

TEST(JsonValues, SuperCompareAndDefaultOrder) {
  using R = SuperCompareResult;
  // SuperCompare and SOCompareDefault are checked on the same pair, because the second must give a
  // usable order even where the first reports cpError.
  struct Case {
    const char* a;
    const char* b;
    R compare;
    int order;  // SOCompareDefault
  };
  // Where a text takes part, bytes decide: "10" is less than 9 because '1' comes before '9'. In
  // the cpError rows order still has a value: [1] against [1,2] differs at the third character,
  // and ']' has the higher code than ','.
  const Case cases[] = {
      {"1", "2", R::cpLess, -1},
      {"2", "1.5", R::cpGreat, 1},
      {"1", "1.0", R::cpEqu, 0},
      {"true", "1", R::cpEqu, 0},
      {"-1", "18446744073709551615", R::cpLess, -1},  // no overflow
      {"-9223372036854775808", "9223372036854775807", R::cpLess, -1},
      {R"("10")", "9", R::cpLess, -1},  // a text on either side: texts compared
      {R"("b")", R"("a")", R::cpGreat, 1},
      {R"("true")", "true", R::cpEqu, 0},
      {"null", "null", R::cpError, 0},
      {"null", R"("a")", R::cpError, -1},    // "" before "a"
      {R"({"a":1})", "[1]", R::cpError, 1},  // '{' after '['
      {"[1]", "[1,2]", R::cpError, 1},  // ']' after ','
      {"[1]", "[1]", R::cpError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SuperCompare(J(c.a), J(c.b)), c.compare);
    EXPECT_EQ(SOCompareDefault(J(c.a), J(c.b)), c.order);
  }
  // Subtracting these two would overflow int64_t, so the result has to come from comparisons, not
  // from a difference.
  EXPECT_EQ(CompareInt(INT64_MIN, INT64_MAX), -1);
  EXPECT_EQ(CompareInt(3, 3), 0);
  EXPECT_EQ(IntToCompareResult(-5), R::cpLess);
  EXPECT_EQ(IntToCompareResult(0), R::cpEqu);
  EXPECT_EQ(IntToCompareResult(INT64_MAX), R::cpGreat);
}

TEST(JsonValues, SOCompareByPropertyNames) {
  using R = SuperCompareResult;
  const Json a = J(R"({"n":1,"s":"x","z":null,"p":{"q":2}})");
  const Json b = J(R"({"n":1,"s":"y","p":{"q":1}})");
  EXPECT_EQ(SOCompareByPropertyNames(&a, &b, {"n"}), R::cpEqu);
  EXPECT_EQ(SOCompareByPropertyNames(&a, &b, {"n", "s"}), R::cpLess);
  // n is equal, then s decides with "x" before "y". The walk stops there; reaching p would give
  // cpError, since both sides hold objects.
  EXPECT_EQ(SOCompareByPropertyNames(&a, &b, {}), R::cpLess);  // common names: n, s, p
  EXPECT_EQ(SOCompareByPropertyNames(&a, &b, {"", "n"}), R::cpEqu);
  EXPECT_EQ(SOCompareByPropertyNames(&a, &b, {"z", "missing"}), R::cpEqu);  // null vs missing
  // The first key is missing on both sides and counts as equal, so p.q decides: b holds 1 and a
  // holds 2.
  EXPECT_EQ(SOCompareByPropertyNames(&b, &a, {"missing", "p.q"}), R::cpLess);
  EXPECT_EQ(SOCompareByPropertyNames(&a, &b, {"p.q"}), R::cpGreat);            // by path
  EXPECT_EQ(SOCompareByPropertyNames(&a, &b, {"p.q"}, {}, true), R::cpEqu);    // by name: both missing
  EXPECT_EQ(SOCompareByPropertyNames(&a, &b, {"p"}), R::cpError);              // objects
  const Json c = J(R"({"s":"x"})");
  // c has no member n, and a missing member sorts before a present one, whichever side it is on.
  EXPECT_EQ(SOCompareByPropertyNames(&b, &c, {"n"}), R::cpGreat);
  EXPECT_EQ(SOCompareByPropertyNames(&c, &b, {"n"}), R::cpLess);
  // A comparator of one's own.
  auto reverse = [](std::string_view, const Json& x, const Json& y) { return SuperCompare(y, x); };
  EXPECT_EQ(SOCompareByPropertyNames(&a, &b, {"s"}, reverse), R::cpGreat);
  // Absent and unsuitable values.
  EXPECT_EQ(SOCompareByPropertyNames(nullptr, &b, {"n"}), R::cpLess);
  EXPECT_EQ(SOCompareByPropertyNames(&a, nullptr, {"n"}), R::cpGreat);
  EXPECT_EQ(SOCompareByPropertyNames(nullptr, nullptr, {"n"}), R::cpError);
  const Json arr = J("[1]");
  EXPECT_EQ(SOCompareByPropertyNames(&a, &arr, {"n"}), R::cpError);
  const Json d = J(R"({"other":1})");
  // With no keys given the shared names are used. Here there are none, so nothing was compared and
  // the result is cpError, not cpEqu.
  EXPECT_EQ(SOCompareByPropertyNames(&a, &d, {}), R::cpError);  // no common names
}

// ---- Sorting --------------------------------------------------------------

TEST(JsonValues, SortSOArray) {
  Json numbers = J("[1,3,2]");
  SortSOArray(numbers, {}, true);
  EXPECT_EQ(numbers, J("[3,2,1]"));
  SortSOArray(numbers);
  EXPECT_EQ(numbers, J("[1,2,3]"));

  // Compared as text, so a change in the member order inside the single item would show as well.
  Json one = J(R"([{"b":1,"a":2}])");
  SortSOArray(one);
  EXPECT_EQ(JsonToText(one), R"([{"b":1,"a":2}])");
  Json not_array = J(R"({"b":2,"a":1})");
  SortSOArray(not_array);
  EXPECT_EQ(JsonToText(not_array), R"({"b":2,"a":1})");

  // Mixed kinds: numbers by value, the rest by text.
  Json mixed = J(R"([10,"b",2,null,"a",1.5])");
  // 2 comes before 10 because two numbers compare by value, though as texts "10" would come first.
  // null has the text "" and therefore leads, and the digits sort before the letters.
  SortSOArray(mixed);
  EXPECT_EQ(mixed, J(R"([null,1.5,2,10,"a","b"])"));

  // Entries newest first by one member, as the repository does.
  Json entries = J(R"([{"v":"1.0","d":"2023"},{"v":"1.2","d":"2025"},{"v":"1.1","d":"2024"}])");
  // The default order works on the members picked out by the lambda, and the final true reverses
  // it, so the greatest d comes first.
  SortSOArray(
      entries, [](const Json& a, const Json& b) { return SOCompareDefault(JsonMember(a, "d"), JsonMember(b, "d")); }, true);
  EXPECT_EQ(ExtractFieldFromSOArray(entries, "v"), J(R"(["1.2","1.1","1.0"])"));
}

TEST(JsonValues, SortSOArrayOrdersLargeInputsAndSurvivesBadComparators) {
  // A fixed seed makes every run sort the same numbers, so a failure can be repeated.
  std::mt19937 rng(42);
  Json items = Json::array();
  // 500 items drawn from only 50 values guarantee many duplicates, which is why the checks below
  // allow equal neighbours.
  for (int i = 0; i < 500; ++i) items.push_back(static_cast<int>(rng() % 50));
  Json sorted = items;
  SortSOArray(sorted);
  ASSERT_EQ(sorted.size(), items.size());
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LE(sorted[i - 1], sorted[i]);
  SortSOArray(sorted, {}, true);
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_GE(sorted[i - 1], sorted[i]);

  // A comparator that contradicts itself must not take the sort off the array.
  Json chaos = items;
  // The answer is a random -1, 0 or 1 on each call, so the same pair may compare differently
  // twice. No order can be expected afterwards; only the item count is checked.
  SortSOArray(chaos, [&](const Json&, const Json&) { return static_cast<int>(rng() % 3) - 1; });
  EXPECT_EQ(chaos.size(), items.size());
}

TEST(JsonValues, SortSOArrayByKeys) {
  Json rows = J(R"([{"g":"b","n":1},{"g":"a","n":2},{"g":"b","n":0},{"g":"a","n":1}])");
  SortSOArrayByKeys(rows, {"g", "n"});
  EXPECT_EQ(rows, J(R"([{"g":"a","n":1},{"g":"a","n":2},{"g":"b","n":0},{"g":"b","n":1}])"));
  // Descending reverses the whole comparison, so n also runs downwards within each g. No two rows
  // agree on both keys, so the unstable sort cannot change the outcome.
  SortSOArrayByKeys(rows, {"g", "n"}, true);
  EXPECT_EQ(rows, J(R"([{"g":"b","n":1},{"g":"b","n":0},{"g":"a","n":2},{"g":"a","n":1}])"));
  Json nested = J(R"([{"p":{"v":3}},{"p":{"v":1}},{"p":{"v":2}}])");
  SortSOArrayByKeys(nested, {"p.v"});
  EXPECT_EQ(ExtractFieldFromSOArray(nested, "p.v"), J("[1,2,3]"));
}

// ---- Further array helpers -------------------------------------------------

TEST(JsonValues, ArrayHelpers) {
  // Items are told apart by text alone, so "1" is dropped as a repeat of the number 1.
  EXPECT_EQ(SOArrayDistinct(J(R"([1,"1",2,1,{"a":1},{"a":1}])")), J(R"([1,2,{"a":1}])"));
  // The row "x" is not an array but still produces an object, with null under every key, just as
  // the short row [4] gets null for its missing second column.
  EXPECT_EQ(SOArrayRowsToObjects(J(R"([[1,2,3],[4],"x"])"), {"a", "b.c"}),
            J(R"([{"a":1,"b":{"c":2}},{"a":4,"b":{"c":null}},{"a":null,"b":{"c":null}}])"));
  EXPECT_EQ(SOArrayWrapItems(J(R"([1,{"x":2}])"), "v"), J(R"([{"v":1},{"v":{"x":2}}])"));
  // Order follows the first list and the count follows the second: 2 occurs twice on the right and
  // is emitted twice, while 1 has no partner.
  EXPECT_EQ(SOArrayIntersect(J(R"([1,2,{"a":1}])"), J(R"([{"a":1},2,2])")), J(R"([2,2,{"a":1}])"));
  EXPECT_EQ(SOArrayIntersect(Json(), J("[1]")), Json::array());
  // Objects never compare equal with SuperCompare, so they are always added.
  EXPECT_EQ(SOArrayUnion(J(R"([1,{"a":1}])"), J(R"([1.0,"x","x",{"a":1}])")),
            J(R"([1,{"a":1},"x",{"a":1}])"));
  // The third item has no v, yet it still adds a null to its group, so group sizes match the
  // number of items per key.
  EXPECT_EQ(SOArrayGroupBy(J(R"([{"k":"a","v":1},{"k":"b","v":2},{"k":"a"}])"), "k", "v"),
            J(R"({"a":[1,null],"b":[2]})"));
  EXPECT_EQ(SOArrayGroupBy(J(R"([{"k":1,"v":1}])"), "k"), J(R"({"1":[{"k":1,"v":1}]})"));

  const Json list = J(R"([1,"b",{"a":1}])");
  EXPECT_EQ(SOArrayIndexOf(J("1.0"), list), 0);
  EXPECT_EQ(SOArrayIndexOf(J(R"("b")"), list), 1);
  // The address is what matches here, since two objects give cpError in SuperCompare; the equal
  // copy in the next check is therefore not found.
  EXPECT_EQ(SOArrayIndexOf(list[2], list), 2);           // the item itself
  EXPECT_EQ(SOArrayIndexOf(J(R"({"a":1})"), list), -1);  // an equal copy of an object is not
  EXPECT_EQ(SOArrayIndexOf(J("1"), J(R"({"a":1})")), -1);

  Json target = J("[1]");
  SOArrayAppend(target, J(R"([2,3])"));
  SOArrayAppend(target, J(R"({"x":4})"));
  // A plain number has neither items nor members, so this call adds nothing and raises no error.
  SOArrayAppend(target, Json(5));
  EXPECT_EQ(target, J("[1,2,3,4]"));
  // Source and target are the same array. Only the four items present at the start may be
  // appended; reading the source while it grows would never reach an end.
  SOArrayAppend(target, target);
  EXPECT_EQ(target, J("[1,2,3,4,1,2,3,4]"));
  Json fresh;
  SOArrayAppend(fresh, J("[1]"));
  EXPECT_EQ(fresh, J("[1]"));
  Json text("t");
  EXPECT_THROW(SOArrayAppend(text, J("[1]")), EArgumentException);
}

TEST(JsonValues, CsvToSOArray) {
  // The third field of the first row has no column and is dropped. The short row leaves y out
  // completely instead of storing an empty text.
  EXPECT_EQ(CsvToSOArray("x;y\n1;2;3\n4\n"), J(R"([{"x":"1","y":"2"},{"x":"4"}])"));
  // The header contains both a tab and a semicolon. The tab wins, so the semicolons stay inside
  // the name and the value.
  EXPECT_EQ(CsvToSOArray("a\tb;c\r\n1\t2;3"), J(R"([{"a":"1","b;c":"2;3"}])"));
  EXPECT_EQ(CsvToSOArray("a,b\n1,2"), J(R"([{"a":"1","b":"2"}])"));
  EXPECT_EQ(CsvToSOArray("a|b\n1|2", '|'), J(R"([{"a":"1","b":"2"}])"));
  EXPECT_EQ(CsvToSOArray("a,b"), J(R"([{"a":"","b":""}])"));  // header only
  EXPECT_EQ(CsvToSOArray(""), Json::array());
}

// ---- Conversions between documents and values -----------------------------

TEST(JsonConversions, DocVariantToSuperObjectCopiesAndFilters) {
  Json target = Json::object();
  // The filter works at both levels: b is dropped from the outer object and again from the object
  // under a.
  DocVariantToSuperObject(J(R"({"a":{"a":1,"b":2},"b":3})"), target, {"a"});
  EXPECT_EQ(target, J(R"({"a":{"a":1}})"));

  // The filter reaches objects inside arrays too; array items are kept.
  Json arr = Json::array();
  DocVariantToSuperObject(J(R"([{"a":1,"b":2},[{"b":3,"a":4}],5])"), arr, {"a"});
  EXPECT_EQ(arr, J(R"([{"a":1},[{"a":4}],5])"));

  // Without keys the value comes across whole, kinds included: doubles stay
  // numbers (also as array items), integers stay integers.
  Json all = Json::array();
  const Json source = J(R"([1.5,2,"t",true,null,{"x":1.5,"y":[0.25]}])");
  DocVariantToSuperObject(source, all);
  // The texts are compared so that the written form of each number and the order of members count
  // too, not only the values.
  EXPECT_EQ(JsonToText(all), JsonToText(source));

  // A member name with a dot stays one member (a signed document copied
  // back keeps its members as they were).
  Json dotted = Json::object();
  DocVariantToSuperObject(J(R"({"a.b":1,"c[0]":2})"), dotted);
  EXPECT_EQ(JsonToText(dotted), R"({"a.b":1,"c[0]":2})");

  // Existing members are replaced in place, others kept.
  Json existing = J(R"({"k":0,"a":"old"})");
  DocVariantToSuperObject(J(R"({"a":"new","z":1})"), existing);
  EXPECT_EQ(JsonToText(existing), R"({"k":0,"a":"new","z":1})");

  // Filling a value from itself.
  Json self = J("[1,2]");
  // With one value as both source and target, the original two items are appended once.
  DocVariantToSuperObject(self, self);
  EXPECT_EQ(self, J("[1,2,1,2]"));
}

TEST(JsonConversions, DocVariantToSuperObjectChecksTheTarget) {
  struct Case {
    Json source;
    Json target;
    const char* message;
  };
  // A null source is treated as an array, so it asks for an array target. A null target is
  // rejected here and is not turned into an object.
  const Case cases[] = {
      {J(R"({"a":1})"), Json::array(), "Bad Superobject target type. stObject expected"},
      {J(R"({"a":1})"), Json(), "Bad Superobject target type. stObject expected"},
      {Json(), Json::object(), "Bad Superobject target type. stArray expected"},
      {J("[1]"), Json::object(), "Bad Superobject target type. stArray expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Json target = c.target;
    EXPECT_EQ(MessageOf([&] { DocVariantToSuperObject(c.source, target); }), c.message);
    // The target must come out unchanged, which means its kind is checked before anything is
    // written.
    EXPECT_EQ(target, c.target);
  }
  Json target = Json::array();
  DocVariantToSuperObject(Json(), target);  // a void document into an array: nothing
  EXPECT_EQ(target, Json::array());
}

TEST(JsonConversions, NewSuperObjectFromDocVariant) {
  // An empty object gives nullopt, not an empty object, so a caller cannot tell an empty source
  // from an unsuitable one.
  EXPECT_EQ(NewSuperObjectFromDocVariant(Json::object()), std::nullopt);
  EXPECT_EQ(NewSuperObjectFromDocVariant(Json::array()), std::nullopt);
  EXPECT_EQ(NewSuperObjectFromDocVariant(Json()), std::nullopt);
  EXPECT_EQ(NewSuperObjectFromDocVariant(Json("text")), std::nullopt);
  EXPECT_EQ(NewSuperObjectFromDocVariant(J(R"({"a":1,"b":2})"), {"b"}), J(R"({"b":2})"));
  EXPECT_EQ(NewSuperObjectFromDocVariant(J("[1]")), J("[1]"));
}

TEST(JsonConversions, SuperObjectToDocVariant) {
  Json items = Json::array();
  SuperObjectToDocVariant(J(R"([1,2.5,"a",true,null])"), items);
  // Stops the test on a wrong size, because the lines below index into the array.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[0].is_number_integer());
  EXPECT_TRUE(items[1].is_number_float());
  EXPECT_EQ(items, J(R"([1,2.5,"a",true,null])"));

  // The filter applies to the top-level object only.
  Json doc = Json::object();
  // The b inside a survives here, whereas DocVariantToSuperObject removes it for the same input
  // and keys.
  SuperObjectToDocVariant(J(R"({"a":{"a":1,"b":2},"b":3})"), doc, {"a"});
  EXPECT_EQ(doc, J(R"({"a":{"a":1,"b":2}})"));

  // For an array source, to the objects among its items, at any depth of
  // arrays, and not below them.
  Json rows = Json::array();
  SuperObjectToDocVariant(J(R"([{"a":{"a":1,"b":2},"b":3},[{"a":1,"b":2}],7])"), rows, {"a"});
  EXPECT_EQ(rows, J(R"([{"a":{"a":1,"b":2}},[{"a":1}],7])"));

  // Members are added to what the target holds, same names replaced.
  Json target = J(R"({"keep":1,"a":0})");
  SuperObjectToDocVariant(J(R"({"a":2,"n":3})"), target);
  EXPECT_EQ(JsonToText(target), R"({"keep":1,"a":2,"n":3})");

  // A null target becomes the kind of the source.
  Json void_doc;
  SuperObjectToDocVariant(J(R"({"x":1})"), void_doc);
  EXPECT_EQ(void_doc, J(R"({"x":1})"));

  // Absent: nothing happens.
  Json untouched = J(R"({"u":1})");
  SuperObjectToDocVariant(nullptr, untouched);
  EXPECT_EQ(untouched, J(R"({"u":1})"));

  Json self = J(R"({"s":[1]})");
  // Every member is replaced by itself, so nothing changes, unlike an array filled from itself,
  // which doubles.
  SuperObjectToDocVariant(self, self);
  EXPECT_EQ(self, J(R"({"s":[1]})"));
}

TEST(JsonConversions, SuperObjectToDocVariantErrors) {
  struct Case {
    Json source;
    Json target;
    const char* message;
    // Set for the rows where the kinds of source and target clash; these must raise EDocVariant
    // specifically, so that callers can catch it apart from the unsupported source.
    bool doc_error;
  };
  const Case cases[] = {
      {Json("text"), Json::object(),
       "Unsupported source Superobject type. stObject or stArray expected", false},
      {Json(), Json::object(), "Unsupported source Superobject type. stObject or stArray expected",
       false},
      {Json(1), Json::array(), "Unsupported source Superobject type. stObject or stArray expected",
       false},
      {J(R"({"a":1})"), J("[1]"), "Cannot add object members to a JSON array document", true},
      {J("[1]"), J(R"({"a":1})"), "Cannot add array items to a JSON object document", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Json target = c.target;
    EXPECT_EQ(MessageOf([&] { SuperObjectToDocVariant(c.source, target); }), c.message);
    if (c.doc_error) {
      // Calls again on the same target. That is a fair repeat only because the failed first call
      // left it unchanged, and the check below covers both calls.
      EXPECT_THROW(SuperObjectToDocVariant(c.source, target), EDocVariant);
    }
    EXPECT_EQ(target, c.target);
  }
}

TEST(JsonConversions, CsvToDocVariant) {
  EXPECT_EQ(CsvToDocVariant("x;y\n1;2;3"), J(R"([{"x":"1","y":"2"}])"));
  // Quotes protect the semicolon in the column name, the blank line is skipped, and "1;" loses the
  // separator at its end. The doubled quotes around hi become single ones, and the last line fills
  // only the first column.
  EXPECT_EQ(CsvToDocVariant("\"a;b\";c\n\n\"1;\";\"say \"\"hi\"\"\"\r\n3\n"),
            J(R"([{"a;b":"1","c":"say \"hi\""},{"a;b":"3"}])"));
  EXPECT_EQ(CsvToDocVariant("a\tb\n1\t"), J(R"([{"a":"1"}])"));
  EXPECT_EQ(CsvToDocVariant("a|b\n1|2", '|'), J(R"([{"a":"1","b":"2"}])"));
  // A header without rows gives an empty array here, while CsvToSOArray returns one object with
  // empty texts.
  EXPECT_EQ(CsvToDocVariant("a,b"), Json::array());
  EXPECT_EQ(CsvToDocVariant(""), Json::array());
}

TEST(JsonConversions, DocumentHelpers) {
  const Json rows = J(R"([{"id":"a","n":1},{"id":"b"},{"n":2},[10,20,30],5])");
  // The name n is no position, yet the array item is simply passed over; ExtractFieldFromSOArray
  // raises EConvertError in that case.
  EXPECT_THAT(DocVariantFieldValues(rows, "n"), ElementsAre("1", "2"));
  EXPECT_THAT(DocVariantFieldValues(rows, "-1"), ElementsAre("30"));
  EXPECT_THAT(DocVariantFieldValues(rows, "0"), ElementsAre("10"));
  EXPECT_THAT(DocVariantFieldValues(rows, "9"), IsEmpty());

  EXPECT_TRUE(DocVariantContainsValue(J(R"([1,"x"])"), Json(1.0)));
  EXPECT_TRUE(DocVariantContainsValue(J(R"({"k":"x"})"), Json("x")));
  EXPECT_FALSE(DocVariantContainsValue(J(R"([1,"x"])"), Json("X")));
  EXPECT_FALSE(DocVariantContainsValue(Json("x"), Json("x")));

  // Both items with the key a land on one member, and the later one, with v equal to 2, remains.
  EXPECT_EQ(DocVariantIndexBy(J(R"([{"k":"a","v":1},{"k":"b"},{"k":"a","v":2}])"), "k"),
            J(R"({"a":{"k":"a","v":2},"b":{"k":"b"}})"));
  // The bare 5 is left out of the grouping, but the object without v counts and adds null to its
  // group.
  EXPECT_EQ(DocVariantGroupBy(J(R"([{"k":"a","v":1},5,{"k":"a","v":2},{"k":"b"}])"), "k", "v"),
            J(R"({"a":[1,2],"b":[null]})"));
  EXPECT_EQ(DocVariantGroupBy(J(R"([{"k":1}])"), "k"), J(R"({"1":[{"k":1}]})"));

  // A target of another kind is discarded, so this text must not appear in the result.
  Json reduced = Json("not an array");
  // The members follow the order of the field list, so Size comes before Name, but they keep the
  // spelling of the source. The bare 3 is dropped.
  DocVariantReduceItems(J(R"([{"Name":"x","Size":1,"o":0},[{"name":"y","o":1}],3])"), reduced,
                        {"size", "NAME"});
  EXPECT_EQ(JsonToText(reduced), R"([{"Size":1,"Name":"x"},[{"name":"y"}]])");
  // Continues with the array from the call above: two items were there and one is appended, which
  // makes three.
  DocVariantReduceItems(J(R"([{"size":2}])"), reduced, {"size"});
  EXPECT_EQ(reduced.size(), 3u);

  EXPECT_TRUE(DocVariantHasKey("a", J(R"({"a":null})")));
  EXPECT_FALSE(DocVariantHasKey("A", J(R"({"a":null})")));
  // A position in an array does not count as a member name.
  EXPECT_FALSE(DocVariantHasKey("0", J("[1]")));
}

}  // namespace
}  // namespace kavo
