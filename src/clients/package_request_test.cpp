/*
 * Exercises package requests from parsing to matching, mostly as tables of inputs with expected
 * results. A request is built from a text, host OS versions and lists, then tested against index
 * entries written as JSON. The matching tests hand the same JSON to the loose entry test, the
 * document entry test and the package object test, and state where the three agree and where they
 * part. RequestBuilder and Matches carry that work: the first turns a table row into a request,
 * the second picks the form. Requests built this way are not normalized, so the rows show what the
 * entry test does on its own.
 */
#include "clients/package_request.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/packages_index.h"
#include "packaging/package.h"

namespace kavo {
namespace {

// What a caller sets on a request; Build applies it in the command line's
// order (text, then OS, then the lists), without Normalize.
struct RequestBuilder {
  // Goes through SetFromText, so it may carry a constraint such as "tool(>=1.2)". Left empty it
  // gives a request without a name, which admits any package.
  std::string text;
  // Pairs of OS name and version. An empty version still adds a condition whose two bounds are one
  // empty member; it does not mean "no version given".
  std::vector<std::pair<std::string, std::string>> os;
  StringArray architectures, maturities, locales, sections;
  std::string package_uuid, version;

  // SetFromText clears the request before it reads the text, so it has to run first; run later, it
  // would wipe the OS conditions and lists already set. Skipping Normalize lets a row keep a list
  // such as {"all", "x64"}, which Normalize would empty.
  PackageRequest Build() const {
    PackageRequest request;
    request.SetFromText(text);
    for (const auto& [name, version] : os) request.AddTargetOs(name, version);
    request.architectures = architectures;
    request.maturities = maturities;
    request.locales = locales;
    request.sections = sections;
    request.package_uuid = package_uuid;
    // The exact version is a separate filter from the constraint in the text. A row that sets both
    // needs an entry that passes both.
    request.version = this->version;
    return request;
  }
};

// ---- Request text and version constraint -------------------------------------------

TEST(PackageRequestText, Table) {
  struct Case {
    std::string text;
    std::string package, op, version, op2, version2;
    // Describes the first version only: its dots plus one, or 0 when the text was taken whole as a
    // name and no constraint was parsed.
    int members;
    bool has_build;
  };
  // Two rows without a version differ in `members`. "tool" does not end with ")", so it is taken
  // as a name, the condition stays at its defaults and the count is 0. "tool(>=1.0 ,<2.0)" does
  // reach the parser, which finds a name and an empty version, and an empty version counts as 1.
  // In "1.2-3" the build adds no dot, so the count is 2 and has_build is set.
  const std::vector<Case> cases = {
      {"tool", "tool", "", "", "", "", 0, false},
      {"", "", "", "", "", "", 0, false},
      {"tool(>=1.2)", "tool", ">=", "1.2", "", "", 2, false},
      {"tool(>=1.0,<2.0)", "tool", ">=", "1.0", "<", "2.0", 2, false},
      {"tool( >= 1.0, < 2.0 )", "tool", ">=", "1.0", "<", "2.0", 2, false},
      {"tool(1.0)", "tool", "", "1.0", "", "", 2, false},
      {"tool(=1.2-3)", "tool", "=", "1.2-3", "", "", 2, true},
      {"tool(>=100)", "tool", ">=", "100", "", "", 1, false},
      // The blank before "(" belongs to the name.
      {"tool (>=2)", "tool ", ">=", "2", "", "", 1, false},
      // Taken whole as names: a leading "(", a missing ")".
      {"(>=1.0)", "(>=1.0)", "", "", "", "", 0, false},
      {"tool(>=1.0", "tool(>=1.0", "", "", "", "", 0, false},
      // No name at all: the whole text is the name, never the empty name
      // that would select every package.
      {")()", ")()", "", "", "", "", 0, false},
      // The first name the expression finds is taken.
      {")x(>=1)", "x", ">=", "1", "", "", 1, false},
      // Operators are any run of <, = and >.
      {"tool(=>1)", "tool", "=>", "1", "", "", 1, false},
      {"tool(>=1.0,2.0)", "tool", ">=", "1.0", "", "2.0", 2, false},
      // A blank before the comma is not part of the grammar: the version
      // group does not match and only the name is taken.
      {"tool(>=1.0 ,<2.0)", "tool", "", "", "", "", 1, false},
  };
  for (const Case& c : cases) {
    PackageRequest request;
    // Goes through the request and not straight to ParsePackageRequest, because taking a text
    // whole as a name is a rule of SetFromText; the parser alone returns an empty condition for
    // ")()".
    request.SetFromText(c.text);
    const PackageVersionCond& cond = request.version_cond;
    EXPECT_EQ(request.package, c.package) << c.text;
    EXPECT_EQ(cond.op, c.op) << c.text;
    EXPECT_EQ(cond.version, c.version) << c.text;
    EXPECT_EQ(cond.op2, c.op2) << c.text;
    EXPECT_EQ(cond.version2, c.version2) << c.text;
    EXPECT_EQ(cond.members, c.members) << c.text;
    EXPECT_EQ(cond.has_build, c.has_build) << c.text;
  }
  EXPECT_EQ(ParsePackageRequest("tool(>=1.2)").AsText(), "tool(>=1.2)");
  // Operators and version backtrack over each other; past the matcher's
  // limit the text is a name, not an error.
  const std::string long_text = "tool(" + std::string(5000, '<') + "1.0,)";
  // The run of "<" can be split between operator and version at thousands of places, as the
  // version pattern accepts "<" too. The ending ",)" makes these splits fail: the second version
  // needs at least one character and takes the ")", which leaves none to close the constraint. The
  // limit is reached before the expression can settle for the name alone.
  EXPECT_EQ(ParsePackageRequest(long_text).package, "");
  PackageRequest long_request;
  long_request.SetFromText(long_text);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of more than 5000
  // characters, as EXPECT_EQ would.
  EXPECT_TRUE(long_request.package == long_text);
  // The count is dots plus one, so an empty text gives 1 and not 0. In the next check "1.2.3-4"
  // has two dots and gives 3, the build adding nothing.
  EXPECT_EQ(VersionMemberCount(""), 1);
  EXPECT_EQ(VersionMemberCount("1.2.3-4"), 3);
}

TEST(PackageVersionCond, MatchesTable) {
  struct Case {
    std::string request;
    std::string name, version;
    bool expected;
  };
  // The two bounds of a range carry their own member counts and build flags. In "(>=1.0,<=2.0-3)"
  // the lower bound ignores builds while the upper one compares them, so 2.0-3 passes and 2.0-4
  // does not. "=>" is accepted by the parser as a run of operator characters, yet no comparison
  // passes with it, so even the version 1 fails "(=>1)".
  const std::vector<Case> cases = {
      // Only as many members as the constraint has take part; builds only
      // when it has one.
      {"tool(=1.2)", "tool", "1.2", true},
      {"tool(=1.2)", "tool", "1.2.7", true},
      {"tool(=1.2)", "tool", "1.2.9", true},
      {"tool(=1.2)", "tool", "1.2-5", true},
      {"tool(=1.2)", "tool", "1.3", false},
      {"tool(=1.2)", "other", "1.2", false},
      {"tool(=1.2-3)", "tool", "1.2-3", true},
      {"tool(=1.2-3)", "tool", "1.2-4", false},
      {"tool(>=100)", "tool", "100.5", true},
      {"tool(>=100)", "tool", "99.9", false},
      {"tool(>1.0)", "tool", "1.0.5", false},
      {"tool(>1.0)", "tool", "1.1", true},
      {"tool(<=2)", "tool", "2.9", true},
      {"tool(<2)", "tool", "2.0", false},
      {"tool(<2)", "tool", "1.99", true},
      {"tool(=>1)", "tool", "1", false},
      // Both constraints of a range hold.
      {"tool(>=1.0,<2.0)", "tool", "1.5", true},
      {"tool(>=1.0,<2.0)", "tool", "0.9", false},
      {"tool(>=1.0,<2.0)", "tool", "2.0", false},
      {"tool(>=1.0,<2.0)", "tool", "2.5", false},
      {"tool(>=1.0,<=2.0-3)", "tool", "2.0-3", true},
      {"tool(>=1.0,<=2.0-3)", "tool", "2.0-4", false},
      // A second version without operator sets no second constraint.
      {"tool(>=1.0,2.0)", "tool", "2.5", true},
  };
  for (const Case& c : cases) {
    // Parses and matches without a PackageRequest in between, so a wrong name has to be refused by
    // the condition itself, as in the row that offers "other" to "tool(=1.2)".
    EXPECT_EQ(ParsePackageRequest(c.request).Matches(c.name, c.version), c.expected)
        << c.request << " " << c.name << " " << c.version;
  }
}

// ---- OS conditions -------------------------------------------------------------------

TEST(OsCondition, FromTextTable) {
  struct Case {
    std::string text;
    std::string name;
    StringArray min;
    // Checked even where there is no bound. The empty text keeps the default true, while any other
    // text starts at false and turns true only through a "=" inside that bound.
    bool min_inclusive;
    StringArray max;
    bool max_inclusive;
    // The normal form puts the lower bound first and drops whatever the scan ignored:
    // "ubuntu(<=24.04 >20)" comes back as "ubuntu(>20 <=24.04)", and "ubuntu(20.04)" as plain
    // "ubuntu".
    std::string as_text;
  };
  // Follow "ubuntu(>= 20)": ">" opens the lower bound, "=" makes it inclusive, the blank closes a
  // member that is still empty, and "20" then stands between bounds and is skipped. The bound is
  // one empty member. In "ubuntu(>=20,<24)" neither the comma nor the "<" closes a member, so the
  // whole "20,<24" becomes one. In "ubuntu(>=20.)" the "." closes "20" and the ")" closes an empty
  // second member.
  const std::vector<Case> cases = {
      {"", "", {}, true, {}, true, ""},
      {"ubuntu", "ubuntu", {}, false, {}, false, "ubuntu"},
      {"  ubuntu\t", "ubuntu", {}, false, {}, false, "ubuntu"},
      {"ubuntu(>=20.04 <24)", "ubuntu", {"20", "04"}, true, {"24"}, false, "ubuntu(>=20.04 <24)"},
      {"ubuntu(<=24.04 >20)", "ubuntu", {"20"}, false, {"24", "04"}, true, "ubuntu(>20 <=24.04)"},
      {" ubuntu (>20)", "ubuntu", {"20"}, false, {}, false, "ubuntu(>20)"},
      // Between bounds anything but "<", ">" and ")" is ignored.
      {"ubuntu(20.04)", "ubuntu", {}, false, {}, false, "ubuntu"},
      {"ubuntu(=20.04)", "ubuntu", {}, false, {}, false, "ubuntu"},
      {"ubuntu(>=20.04)later", "ubuntu", {"20", "04"}, true, {}, false, "ubuntu(>=20.04)"},
      // A blank after the operator closes an empty member; a comma is no
      // separator.
      {"ubuntu(>= 20)", "ubuntu", {""}, true, {}, false, "ubuntu(>=)"},
      {"ubuntu(>=20,<24)", "ubuntu", {"20,<24"}, true, {}, false, "ubuntu(>=20,<24)"},
      {"ubuntu(>=20.)", "ubuntu", {"20", ""}, true, {}, false, "ubuntu(>=20.)"},
      {"(>=1)", "", {"1"}, true, {}, false, "(>=1)"},
      {"windows()", "windows", {}, false, {}, false, "windows"},
  };
  for (const Case& c : cases) {
    const OsCondition cond = OsCondition::FromText(c.text);
    EXPECT_EQ(cond.name, c.name) << c.text;
    EXPECT_EQ(cond.min_version, c.min) << c.text;
    EXPECT_EQ(cond.min_inclusive, c.min_inclusive) << c.text;
    EXPECT_EQ(cond.max_version, c.max) << c.text;
    EXPECT_EQ(cond.max_inclusive, c.max_inclusive) << c.text;
    EXPECT_EQ(cond.AsText(), c.as_text) << c.text;
    // A condition that prints as an empty text is left out of the round trip. Reading an empty
    // text gives both flags as true, whereas a non-empty text starts them at false, so the two
    // need not be equal.
    if (!c.as_text.empty()) {
      // What the scan dropped or reordered may change the text but not the condition: printing and
      // parsing again has to give an equal one.
      EXPECT_TRUE(OsCondition::Equals(OsCondition::FromText(cond.AsText()), cond)) << c.text;
    }
  }
}

TEST(OsCondition, UnclosedParenthesisRaises) {
  // The list holds character pointers. Declaring the loop variable as std::string is what lets the
  // expected message below be built with "+".
  for (const std::string text : {"ubuntu(>=20.04", "ubuntu(", "ubuntu(>=20.04 <24"}) {
    try {
      OsCondition::FromText(text);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and goes on, so the
      // remaining texts are still tried.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EKavoException& e) {
      // The message ends with the text as it was passed in, so a caller can find the offending
      // condition in its own data.
      EXPECT_EQ(std::string(e.what()), "Badly formed OS condition string: " + text);
    }
  }
}

// Duplicates are judged on the parsed condition after the default version is applied, not on the
// text.
TEST(OsCondition, ParseOsConditionsAppliesDefaultAndDropsDuplicates) {
  OsConditions conditions;
  // Both "ubuntu" texts become the point 22.04 and the second is dropped. "ubuntu(<24)" already
  // has a bound, so it takes no default, differs from the first and stays, although the name is
  // the same.
  ParseOsConditions(conditions, {"ubuntu", "debian(>=11)", "ubuntu", "ubuntu(<24)"}, "22.04");
  EXPECT_EQ(OsConditionsAsText(conditions),
            (StringArray{"ubuntu(>=22.04 <=22.04)", "debian(>=11)", "ubuntu(<24)"}));
  // A second call appends to the same list and compares with what the first call left, so
  // "debian(>=11)" is not added again. Without a default version "centos" keeps no bounds.
  ParseOsConditions(conditions, {"debian(>=11)", "centos"});
  EXPECT_EQ(OsConditionsAsText(conditions),
            (StringArray{"ubuntu(>=22.04 <=22.04)", "debian(>=11)", "ubuntu(<24)", "centos"}));
  EXPECT_FALSE(OsConditionsEqual(conditions, {}));
  EXPECT_TRUE(OsConditionsEqual(conditions, conditions));
}

TEST(OsCondition, CompareDottedVersionsTable) {
  struct Case {
    StringArray a, b;
    int max_members;
    int expected;
  };
  // "10" against "9a" shows the switch from numbers to text: "9a" is no integer, so the pair is
  // compared byte by byte, and "1" sorts before "9". An empty member is text as well and sorts
  // before "20". Two empty lists give 1, not 0, so a caller that may hold no version at all has to
  // test for that before it reads the result as an order.
  const std::vector<Case> cases = {
      {{"10"}, {"9"}, 4, 1},             // numbers by value
      {{"22", "04"}, {"22", "4"}, 4, 0},  // "04" reads as 4
      {{"a"}, {"b"}, 4, -1},             // texts byte by byte
      {{"10"}, {"9a"}, 4, -1},
      {{""}, {"20"}, 4, -1},  // an empty member is text
      {{"1"}, {"1", "0"}, 4, 0},  // the default member stands in
      {{"1"}, {"1", "1"}, 4, -1},
      {{"1", "5"}, {"1", "9"}, 1, 0},
      {{"1", "2", "3", "4", "5"}, {"1", "2", "3", "4", "6"}, 4, 0},
      {{"1", "2", "3", "4", "5"}, {"1", "2", "3", "4", "6"}, 0, -1},
      {{}, {}, 4, 1},  // nothing compared leaves the starting value
  };
  for (const Case& c : cases) {
    // The missing members are read as "0" in each row: {"1"} equals {"1", "0"} but is below {"1",
    // "1"}.
    EXPECT_EQ(CompareDottedVersions(c.a, c.b, c.max_members, "0"), c.expected)
        << ::testing::PrintToString(c.a) << " " << ::testing::PrintToString(c.b);
  }
}

TEST(OsCondition, MatchOsConditionTable) {
  struct Case {
    std::string condition, os_name, os_version;
    bool expected;
  };
  // An exclusive upper bound of 24 refuses both 24 and 24.04: the first is equal, and the second
  // is compared with 24.0 and is greater. "linux(<5)" still admits ubuntu 4 through the family,
  // then tests 4 against 5. For an empty version the single member "" sorts before any digits as
  // text, so it fails ">=20.04" and passes "<24".
  const std::vector<Case> cases = {
      {"linux", "ubuntu", "22.04", true},
      {"linux", "macos", "14", false},
      {"unix", "macos", "14", true},
      {"unix", "windows", "10", false},
      // A lower bound forbids family matching; an upper bound does not.
      {"linux(>=5)", "ubuntu", "22.04", false},
      {"linux(<5)", "ubuntu", "4", true},
      {"ubuntu(>=20.04 <24)", "ubuntu", "22.04", true},
      {"ubuntu(>=20.04 <24)", "ubuntu", "24.04", false},
      {"ubuntu(>=20.04 <24)", "ubuntu", "24", false},
      {"ubuntu(>=20.04 <24)", "ubuntu", "20.04", true},
      {"ubuntu(>20.04)", "ubuntu", "20.04", false},
      {"ubuntu(<=24.04)", "ubuntu", "24.04", true},
      // The request's version is a point read from its lower bound.
      {"ubuntu(>=20.04)", "ubuntu", "", false},
      {"ubuntu(<24)", "ubuntu", "", true},
      {"ubuntu", "Ubuntu", "22.04", false},
  };
  for (const Case& c : cases) {
    PackageRequest request;
    // Splits the version the way real requests do. For an empty version this yields a list with
    // one empty member, and the bounds are still tested; an empty list would skip them, as the
    // last check of this test shows.
    request.AddTargetOs(c.os_name, c.os_version);
    EXPECT_EQ(MatchOsCondition(OsCondition::FromText(c.condition), c.os_name, request.target_os[0].min_version),
              c.expected)
        << c.condition << " " << c.os_name << " " << c.os_version;
  }
  // An empty list skips the bounds altogether.
  EXPECT_TRUE(MatchOsCondition(OsCondition::FromText("ubuntu(>=20.04)"), "ubuntu", {}));
}

TEST(PackageRequest, AddTargetOsIsAPoint) {
  PackageRequest request;
  request.AddTargetOs("ubuntu", "22.04");
  request.AddTargetOs("debian", "");
  // "debian(>= <=)" is how a bound of one empty member prints. The bounds exist, so HasLowerBound
  // and HasUpperBound hold for it.
  EXPECT_EQ(OsConditionsAsText(request.target_os), (StringArray{"ubuntu(>=22.04 <=22.04)", "debian(>= <=)"}));
  EXPECT_EQ(request.target_os[1].min_version, StringArray{""});
  EXPECT_EQ(request.target_os[1].max_version, StringArray{""});
}

// The entry's "min_os_version" and "max_os_version" act as bounds for an OS text that has none of
// its own.
TEST(PackageRequest, MatchesTargetOsFoldsTheEntryVersions) {
  PackageRequest request;
  request.AddTargetOs("windows", "8");
  // "windows" has no bounds, so 10 becomes its lower bound and host version 8 is below it. In the
  // next check 10 is the upper bound and 8 passes.
  EXPECT_FALSE(request.MatchesTargetOs({"windows"}, "10", ""));
  EXPECT_TRUE(request.MatchesTargetOs({"windows"}, "", "10"));
  // The bounds of the text win over the entry's versions.
  EXPECT_TRUE(request.MatchesTargetOs({"windows(>=7)"}, "10", ""));
  // One fitting text is enough: "linux" does not admit a windows host, the second text does.
  EXPECT_TRUE(request.MatchesTargetOs({"linux", "windows"}, "", ""));
  // Without any OS text the entry is for any OS, and the lower bound of 10 is not applied even
  // though the host is at 8.
  EXPECT_TRUE(request.MatchesTargetOs({}, "10", ""));
  EXPECT_TRUE(request.MatchesTargetOs({"", "linux"}, "", ""));
  // Called directly, a request without an OS gives false. MatchesEntryView asks about the OS only
  // when the request has one, so there such a request passes instead.
  EXPECT_FALSE(PackageRequest().MatchesTargetOs({"windows"}, "", ""));
  EXPECT_THROW(request.MatchesTargetOs({"windows(>=10"}, "", ""), EKavoException);
}

// ---- Normal form, JSON forms and requests made from other texts ---------------------------

TEST(PackageRequest, NormalizeTable) {
  struct Case {
    StringArray architectures, maturities, locales;
    StringArray architectures_after, maturities_after, locales_after;
  };
  // Order matters in these lists, since they are compared item by item. The missing one of "PROD"
  // and "" is appended at the end, so {"PROD"} and {""} end up in opposite orders, and a list that
  // holds both stays as it is. One "" among the architectures empties the whole list: {"x64", ""}
  // becomes any, not just x64.
  const std::vector<Case> cases = {
      {{"all"}, {"PROD"}, {"all"}, {}, {"PROD", ""}, {}},
      {{"x64", ""}, {""}, {"fr", ""}, {}, {"", "PROD"}, {}},
      {{"x64", "x86"}, {"BETA", "PROD", ""}, {"fr"}, {"x64", "x86"}, {"BETA", "PROD", ""}, {"fr"}},
      {{}, {"DEV"}, {}, {}, {"DEV"}, {}},
      {{"ALL"}, {"prod"}, {"All"}, {"ALL"}, {"prod"}, {"All"}},  // exact texts only
  };
  for (const Case& c : cases) {
    PackageRequest request;
    request.architectures = c.architectures;
    request.maturities = c.maturities;
    request.locales = c.locales;
    request.Normalize();
    EXPECT_EQ(request.architectures, c.architectures_after);
    EXPECT_EQ(request.maturities, c.maturities_after);
    EXPECT_EQ(request.locales, c.locales_after);
  }
}

TEST(PackageRequest, AsDocVariantOrderAndRoundTrip) {
  // The maturities already hold both "PROD" and "". Reading the document back ends in Normalize,
  // which would append "" to a lone "PROD" and make the result unequal to this request, which was
  // built without it.
  PackageRequest request = RequestBuilder{.text = "tool(>=1.2)", .os = {{"ubuntu", "22.04"}, {"debian", "12"}},
                                       .architectures = {"x64"}, .maturities = {"PROD", ""}, .locales = {"fr"},
                                       .sections = {"base"}, .package_uuid = "u-1"}
                               .Build();
  const Json doc = request.AsDocVariant();
  // Compared as text so that the order of the members is checked along with their values.
  EXPECT_EQ(JsonToText(doc),
            R"j({"package":"tool","package_uuid":"u-1","target_os":["ubuntu(>=22.04 <=22.04)","debian(>=12 <=12)"],)j"
            R"j("architectures":["x64"],"maturities":["PROD",""],"locales":["fr"],"sections":["base"]})j");
  // The version condition is not part of the document.
  EXPECT_TRUE(PackageRequest::Equals(PackageRequest::FromJson(doc), request));
  EXPECT_TRUE(PackageRequest::Equals(PackageRequest::FromDocVariant(doc), request));
  // The constraint ">=1.2" is lost on the way. The equality checks above pass all the same,
  // because Equals does not look at version_cond.
  EXPECT_TRUE(PackageRequest::FromJson(doc).version_cond.op.empty());
  // An empty request still writes its seven members, with empty texts and arrays, so a reader
  // finds the same shape whatever was set.
  EXPECT_EQ(JsonToText(PackageRequest().AsDocVariant()),
            R"({"package":"","package_uuid":"","target_os":[],"architectures":[],"maturities":[],"locales":[],)"
            R"("sections":[]})");
}

TEST(PackageRequest, FromJsonAndFromDocVariantDiffer) {
  // One document for both readers, with lists given as texts and as arrays and an OS named twice,
  // which are the points where the two readers differ.
  const Json doc = {{"package", "tool"},       {"version", "1.0"},
                    {"architectures", "x64,x86"}, {"maturities", {"PROD"}},
                    {"locales", "fr"},          {"target_os", {"linux", "linux", "windows(>=10)"}}};
  const PackageRequest json = PackageRequest::FromJson(doc);
  EXPECT_EQ(json.version, "1.0");
  EXPECT_EQ(json.architectures, (StringArray{"x64", "x86"}));  // a text is split at ","
  EXPECT_EQ(json.maturities, (StringArray{"PROD", ""}));
  EXPECT_EQ(json.locales, StringArray{"fr"});
  EXPECT_EQ(OsConditionsAsText(json.target_os), (StringArray{"linux", "windows(>=10)"}));  // deduplicated
  const PackageRequest document = PackageRequest::FromDocVariant(doc);
  // "x64,x86" is a text, so the document form takes nothing from it. The empty list then means any
  // architecture, which makes the request wider than the one read by FromJson.
  EXPECT_TRUE(document.architectures.empty());  // only arrays are lists
  EXPECT_TRUE(document.locales.empty());
  EXPECT_EQ(OsConditionsAsText(document.target_os), (StringArray{"linux", "linux", "windows(>=10)"}));
  // A null, an empty array and a plain text have no members to read. Both readers return the
  // default request for them and do not throw.
  for (const Json& nothing : {Json(), Json::array(), Json("tool")}) {
    EXPECT_TRUE(PackageRequest::Equals(PackageRequest::FromJson(nothing), PackageRequest()));
    EXPECT_TRUE(PackageRequest::Equals(PackageRequest::FromDocVariant(nothing), PackageRequest()));
  }
  EXPECT_THROW(PackageRequest::FromJson({{"target_os", {"linux("}}}), EKavoException);
}

// The version in the second field is also the default for the OS names in the fourth, which
// explains most of the expected OS lists.
TEST(PackageRequest, FromCapabilitiesTable) {
  struct Case {
    std::string text;
    bool with_maturities;
    StringArray target_os, architectures, locales, maturities;
  };
  // In the row with "debian_based|linux(<7)|ubuntu" the first OS is ubuntu at 22.04.
  // "debian_based" takes 22.04 as both bounds, "linux(<7)" keeps its own, and the last "ubuntu"
  // becomes equal to the first and is dropped. The architecture "all" is read and then emptied by
  // Normalize, which also appends "" after "PROD" and "BETA". With maturities switched off the
  // list stays empty, meaning any.
  const std::vector<Case> cases = {
      {"", true, {}, {}, {}, {}},
      {"ubuntu", true, {"ubuntu"}, {}, {}, {}},
      {"ubuntu~22.04", true, {"ubuntu(>=22.04 <=22.04)"}, {}, {}, {}},
      {"ubuntu~~x64", true, {"ubuntu"}, {"x64"}, {}, {}},
      {"ubuntu~22.04~x64~debian_based|linux(<7)|ubuntu", false,
       {"ubuntu(>=22.04 <=22.04)", "debian_based(>=22.04 <=22.04)", "linux(<7)"}, {"x64"}, {}, {}},
      {"ubuntu~22.04~all~~fr|en~PROD|BETA", true, {"ubuntu(>=22.04 <=22.04)"}, {}, {"fr", "en"},
       {"PROD", "BETA", ""}},
      {"ubuntu~22.04~all~~fr|en~PROD|BETA", false, {"ubuntu(>=22.04 <=22.04)"}, {}, {"fr", "en"}, {}},
      {"~~x64", true, {}, {"x64"}, {}, {}},
  };
  for (const Case& c : cases) {
    const PackageRequest request = PackageRequest::FromCapabilities(c.text, c.with_maturities);
    EXPECT_EQ(OsConditionsAsText(request.target_os), c.target_os) << c.text;
    EXPECT_EQ(request.architectures, c.architectures) << c.text;
    EXPECT_EQ(request.locales, c.locales) << c.text;
    EXPECT_EQ(request.maturities, c.maturities) << c.text;
    // The text has no field for a name or for sections, so both stay empty and leave those steps
    // of the entry test open.
    EXPECT_TRUE(request.package.empty() && request.sections.empty()) << c.text;
  }
  EXPECT_THROW(PackageRequest::FromCapabilities("ubuntu(>=20", false), EKavoException);
}

TEST(PackageRequest, FromEntryForms) {
  // The double commas in "architecture" and "target_os" bring out the difference: FromEntry keeps
  // an empty part, FromEntryDV and FromPackage drop it.
  const Json entry = {{"package_uuid", "u-1"},          {"package", "tool"},  {"version", "1.2-3"},
                      {"section", "base,extra"},        {"architecture", "x64,,x86"},
                      {"maturity", "PROD"},             {"target_os", "windows,,ubuntu(>=20)"},
                      {"locale", "fr,en"}};
  const PackageRequest json = PackageRequest::FromEntry(entry);
  EXPECT_EQ(json.package_uuid, "u-1");
  EXPECT_EQ(json.package, "tool");
  EXPECT_EQ(json.version, "1.2-3");
  EXPECT_EQ(json.sections, (StringArray{"base", "extra"}));
  EXPECT_TRUE(json.architectures.empty());  // the empty part means any
  EXPECT_EQ(json.maturities, (StringArray{"PROD", ""}));
  // The empty part is kept as a condition with an empty name, since Normalize changes the
  // architectures, locales and maturities but not the OS conditions.
  EXPECT_EQ(OsConditionsAsText(json.target_os), (StringArray{"windows", "", "ubuntu(>=20)"}));
  EXPECT_EQ(json.locales, (StringArray{"fr", "en"}));

  const PackageRequest document = PackageRequest::FromEntryDV(entry);
  // The document form takes the section as one value, so the comma stays in it; only the JSON form
  // splits it.
  EXPECT_EQ(document.sections, StringArray{"base,extra"});
  // With the empty part dropped before Normalize there is no "" left to turn the list into any, so
  // the same entry gives a narrower request here than through FromEntry.
  EXPECT_EQ(document.architectures, (StringArray{"x64", "x86"}));
  EXPECT_EQ(OsConditionsAsText(document.target_os), (StringArray{"windows", "ubuntu(>=20)"}));
  EXPECT_EQ(document.locales, (StringArray{"fr", "en"}));

  const KavoPackagePtr package = KavoPackage::CreateFromDocument(entry);
  const PackageRequest from_package = PackageRequest::FromPackage(*package);
  EXPECT_EQ(from_package.sections, StringArray{"base,extra"});
  EXPECT_EQ(from_package.architectures, (StringArray{"x64", "x86"}));
  EXPECT_EQ(from_package.maturities, (StringArray{"PROD", ""}));
  EXPECT_EQ(OsConditionsAsText(from_package.target_os), (StringArray{"windows", "ubuntu(>=20)"}));

  // A package without maturity and target OS reads PROD and all.
  const PackageRequest blank = PackageRequest::FromPackage(*KavoPackage::Create("tool", "1.0"));
  EXPECT_EQ(blank.maturities, (StringArray{"PROD", ""}));
  // "all" stays as a condition of that name. Normalize empties such a value only for architectures
  // and locales.
  EXPECT_EQ(OsConditionsAsText(blank.target_os), StringArray{"all"});
  EXPECT_TRUE(blank.architectures.empty());

  // The names are those of the entry's members, so "locale" and not the request's field name
  // "locales".
  const PackageRequest excluded = PackageRequest::FromEntry(entry, {"version", "target_os", "locale"});
  EXPECT_TRUE(excluded.version.empty());
  EXPECT_TRUE(excluded.target_os.empty());
  EXPECT_TRUE(excluded.locales.empty());
  EXPECT_EQ(excluded.package, "tool");

  // Here 0 members means no limit, unlike in a parsed constraint, where the count comes from the
  // version text.
  const PackageVersionCond cond = PackageVersionCond::FromEntry(entry);
  EXPECT_EQ(cond.AsText(), "tool(=1.2-3)");
  EXPECT_EQ(cond.members, 0);
  EXPECT_TRUE(cond.Matches("tool", "1.2-3"));
  // The text of the condition shows the build, but builds are not compared: 1.2 against 1.2.0 is
  // equal, the missing member reading as 0, while 1.2.1 is greater and fails below.
  EXPECT_TRUE(cond.Matches("tool", "1.2.0"));
  EXPECT_FALSE(cond.Matches("tool", "1.2.1"));
  EXPECT_EQ(PackageVersionCond::FromEntry(*package).AsText(), "tool(=1.2-3)");
}

TEST(PackageRequest, RequestFromAnEntrySelectsIt) {
  // One entry with only a name and a version, and one that sets most of the members the test
  // reads, so both the steps that pass by default and those that compare values are run.
  const std::vector<Json> entries = {
      {{"package", "tool"}, {"version", "1.0"}},
      {{"package_uuid", "u-2"}, {"package", "tool"}, {"version", "2.0-1"}, {"section", "base"},
       {"architecture", "x64"}, {"maturity", "BETA"}, {"locale", "fr"}, {"target_os", "ubuntu(>=20.04 <24)"},
       {"min_os_version", "20"}},
  };
  for (const Json& entry : entries) {
    // The request names the entry's OS as the host's OS.
    PackageRequest json = PackageRequest::FromEntry(entry, {"target_os"});
    // The entry's own OS is left out because a request has to carry a host at one version, while
    // an entry carries a range. The host added below, ubuntu 22.04, lies inside the second entry's
    // ">=20.04 <24", and the first entry has no OS text and takes any.
    PackageRequest document = PackageRequest::FromEntryDV(entry, {"target_os"});
    PackageRequest package = PackageRequest::FromPackage(*KavoPackage::CreateFromDocument(entry), {"target_os"});
    json.AddTargetOs("ubuntu", "22.04");
    document.AddTargetOs("ubuntu", "22.04");
    package.AddTargetOs("ubuntu", "22.04");
    // Each request is tested with the form it was made from, since the forms split lists
    // differently.
    EXPECT_TRUE(json.MatchesEntry(entry)) << entry;
    EXPECT_TRUE(document.MatchesEntryDV(entry)) << entry;
    EXPECT_TRUE(package.MatchesPackage(*KavoPackage::CreateFromDocument(entry))) << entry;
  }
}

TEST(PackageRequest, EqualsTable) {
  const PackageRequest base =
      RequestBuilder{.text = "tool", .os = {{"ubuntu", "22.04"}}, .architectures = {"x64"}}.Build();
  // Two requests that select different entries can be equal here: any_prefix and the constraint's
  // operator are changed and Equals still returns true. Code that uses Equals to detect a change
  // has to compare those two itself.
  PackageRequest same = base;
  same.any_prefix = true;
  same.version_cond.op = ">=";
  EXPECT_TRUE(PackageRequest::Equals(base, same));
  PackageRequest other = base;
  other.AddTargetOs("debian", "12");
  EXPECT_FALSE(PackageRequest::Equals(base, other));
  // Starting again from `base` leaves exactly one difference for each check, so a failure names
  // the field that was missed.
  other = base;
  other.architectures = {"x64", "x86"};
  EXPECT_FALSE(PackageRequest::Equals(base, other));
  other = base;
  // The pointer itself is compared, so a null and_request differs from one that is set.
  other.and_request = &base;
  EXPECT_FALSE(PackageRequest::Equals(base, other));
  other = base;
  other.version = "1.0";
  EXPECT_FALSE(PackageRequest::Equals(base, other));
}

TEST(PackageRequest, BlankDefaultAttributeTable) {
  // The default belongs to the attribute, not to the value: "all" is blanked for "locale" but kept
  // for "maturity" and "section", and "PROD" is kept for "locale". Letter case counts, so "All"
  // stays.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"locale", "all", ""},        {"architecture", "all", ""}, {"target_os", "all", ""},
      {"maturity", "PROD", ""},     {"maturity", "all", "all"},  {"locale", "PROD", "PROD"},
      {"architecture", "x64", "x64"}, {"section", "all", "all"}, {"target_os", "All", "All"},
  };
  for (const auto& [name, value, expected] : cases) {
    EXPECT_EQ(BlankDefaultAttribute(name, value), expected) << name << " " << value;
  }
}

// ---- The entry test over the three representations --------------------------------------

enum class Form { kJsonEntry, kDocumentEntry, kPackageObject };
// Looping over this list runs a row through each form. A new Form has to be added here as well as
// to the two switches below.
constexpr Form kForms[] = {Form::kJsonEntry, Form::kDocumentEntry, Form::kPackageObject};
const char* FormName(Form form) {
  switch (form) {
    case Form::kJsonEntry:
      return "JSON entry";
    case Form::kDocumentEntry:
      return "document entry";
    case Form::kPackageObject:
      return "package object";
  }
  // Needed after the switch because an enum variable can hold a value without a case. Leaving out
  // a default label lets compilers that check switches report a new enumerator that is not
  // handled.
  return "";
}

// Takes the entry as JSON for each form, so one table row serves all three. A badly formed OS text
// throws through this function to the caller.
bool Matches(const PackageRequest& request, const Json& entry, Form form) {
  switch (form) {
    case Form::kJsonEntry:
      return request.MatchesEntry(entry);
    case Form::kDocumentEntry:
      return request.MatchesEntryDV(entry);
    case Form::kPackageObject:
      // Builds a new package for each call; the temporary lives until MatchesPackage has returned.
      return request.MatchesPackage(*KavoPackage::CreateFromDocument(entry));
  }
  return false;
}

// Gives the rows a common entry, tool 1.2.7-3, on which only the members that matter are set. A
// member not named is absent, which is different from being present with an empty text.
Json Entry(std::initializer_list<std::pair<const char*, const char*>> members) {
  Json entry = {{"package", "tool"}, {"version", "1.2.7-3"}};
  // Assigning by name replaces a default, so {"version", "2.5"} overrides 1.2.7-3 and does not add
  // a second version.
  for (const auto& [name, value] : members) entry[name] = value;
  return entry;
}

TEST(PackageRequestEntryTest, AllRepresentationsAgree) {
  struct Case {
    const char* what;
    Json entry;
    RequestBuilder request;
    bool expected;
  };
  // Worth tracing: "tool(9.0)" has a version but no operator, so the constraint step is skipped
  // and 1.2.7-3 passes. "tool (>=1.0)" fails on the name, which is "tool " with its blank. "x86,
  // x64" has the part " x64", which is not "x64". With min_os_version 10, the host 10.0.19045 is
  // compared with 10.0.0 and passes, and 8.1 fails at the first member.
  const std::vector<Case> cases = {
      {"empty request", Entry({}), {}, true},
      {"name", Entry({}), {.text = "tool"}, true},
      {"other name", Entry({}), {.text = "tool2"}, false},
      {"name is exact", Entry({}), {.text = "Tool"}, false},
      {"uuid", Entry({{"package_uuid", "u-1"}}), {.package_uuid = "u-1"}, true},
      {"other uuid", Entry({{"package_uuid", "u-1"}}), {.package_uuid = "u-2"}, false},
      {"exact version", Entry({}), {.text = "tool", .version = "1.2.7-3"}, true},
      {"other exact version", Entry({}), {.text = "tool", .version = "1.2.7"}, false},
      {"=1.2 takes 1.2.7", Entry({}), {.text = "tool(=1.2)"}, true},
      {"=1.3", Entry({}), {.text = "tool(=1.3)"}, false},
      {"range", Entry({}), {.text = "tool(>=1.0,<2.0)"}, true},
      {"range above", Entry({{"version", "2.5"}}), {.text = "tool(>=1.0,<2.0)"}, false},
      {"no operator: no test", Entry({}), {.text = "tool(9.0)"}, true},
      {"name with blank", Entry({}), {.text = "tool (>=1.0)"}, false},
      {"section", Entry({{"section", "base"}}), {.sections = {"host", "base"}}, true},
      {"other section", Entry({{"section", "base"}}), {.sections = {"host"}}, false},
      {"architecture", Entry({{"architecture", "x64"}}), {.architectures = {"x64"}}, true},
      {"other architecture", Entry({{"architecture", "x86"}}), {.architectures = {"x64"}}, false},
      {"architecture all", Entry({{"architecture", "all"}}), {.architectures = {"x64"}}, true},
      {"no architecture", Entry({}), {.architectures = {"x64"}}, true},
      {"architecture list", Entry({{"architecture", "x86,x64"}}), {.architectures = {"x64"}}, true},
      {"architecture parts not trimmed", Entry({{"architecture", "x86, x64"}}), {.architectures = {"x64"}}, false},
      {"BETA,PROD for PROD", Entry({{"maturity", "BETA,PROD"}}), {.maturities = {"PROD"}}, true},
      {"no maturity for PROD", Entry({}), {.maturities = {"PROD"}}, true},
      {"no maturity for DEV", Entry({}), {.maturities = {"DEV"}}, false},
      {"ALL for DEV", Entry({{"maturity", "ALL"}}), {.maturities = {"DEV"}}, true},
      {"BETA for PROD", Entry({{"maturity", "BETA"}}), {.maturities = {"PROD", ""}}, false},
      {"locale", Entry({{"locale", "fr"}}), {.locales = {"en", "fr"}}, true},
      {"other locale", Entry({{"locale", "fr"}}), {.locales = {"en"}}, false},
      {"no locale", Entry({}), {.locales = {"en"}}, true},
      {"linux for ubuntu", Entry({{"target_os", "linux"}}), {.os = {{"ubuntu", "22.04"}}}, true},
      {"linux(>=5) for ubuntu", Entry({{"target_os", "linux(>=5)"}}), {.os = {{"ubuntu", "22.04"}}}, false},
      {"ubuntu range, 22.04", Entry({{"target_os", "ubuntu(>=20.04 <24)"}}), {.os = {{"ubuntu", "22.04"}}}, true},
      {"ubuntu range, 24.04", Entry({{"target_os", "ubuntu(>=20.04 <24)"}}), {.os = {{"ubuntu", "24.04"}}}, false},
      {"one of several OS", Entry({{"target_os", "windows,debian(>=11)"}}),
       {.os = {{"ubuntu", "22.04"}, {"debian", "12"}}}, true},
      {"min_os_version 10, windows 10", Entry({{"target_os", "windows"}, {"min_os_version", "10"}}),
       {.os = {{"windows", "10.0.19045"}}}, true},
      {"min_os_version 10, windows 8", Entry({{"target_os", "windows"}, {"min_os_version", "10"}}),
       {.os = {{"windows", "8.1"}}}, false},
      {"max_os_version 10, windows 11", Entry({{"target_os", "windows"}, {"max_os_version", "10"}}),
       {.os = {{"windows", "11"}}}, false},
      {"empty OS version, lower bound", Entry({{"target_os", "ubuntu(>=20.04)"}}), {.os = {{"ubuntu", ""}}}, false},
      {"empty OS version, upper bound", Entry({{"target_os", "ubuntu(<24)"}}), {.os = {{"ubuntu", ""}}}, true},
      {"no OS in the request", Entry({{"target_os", "windows"}}), {.text = "tool"}, true},
      {"entry for every OS", Entry({{"target_os", "all"}}), {.os = {{"ubuntu", "22.04"}}}, true},
      {"entry without OS", Entry({}), {.os = {{"ubuntu", "22.04"}}}, true},
      {"other OS", Entry({{"target_os", "windows"}}), {.os = {{"ubuntu", "22.04"}}}, false},
      {"all filters", Entry({{"architecture", "x64"}, {"maturity", "PROD"}, {"locale", "fr"}, {"target_os", "linux"}}),
       {.text = "tool(>=1.2)", .os = {{"debian", "12"}}, .architectures = {"x64"}, .maturities = {"PROD"},
        .locales = {"fr"}, .sections = {}},
       true},
  };
  for (const Case& c : cases) {
    // Since Build does not normalize, the row "no maturity for PROD" passes with the list {"PROD"}
    // alone: the entry test itself reads the empty maturity as PROD and needs no "" in the
    // request.
    const PackageRequest request = c.request.Build();
    for (Form form : kForms) EXPECT_EQ(Matches(request, c.entry, form), c.expected) << c.what << ", " << FormName(form);
  }
}

TEST(PackageRequestEntryTest, WhereRepresentationsDiffer) {
  struct Case {
    const char* what;
    Json entry;
    RequestBuilder request;
    // The expected result for each form, in the order of kForms.
    bool json, document, package;
  };
  // Several differences depend on the request not being normalized. Normalize would empty {"all",
  // "x64"} and {"", "fr"}, and an empty list passes in each form; it would also add "PROD" to the
  // maturities {""}, which the package form then finds. The rows about the entry's own values and
  // about the request OS "all" would stay as they are.
  const std::vector<Case> cases = {
      // Only the JSON form reads "all" or "" first in a request list as any.
      {"request architectures all,x64", Entry({{"architecture", "x86"}}), {.architectures = {"all", "x64"}},
       true, false, false},
      {"request locales ,fr", Entry({{"locale", "en"}}), {.locales = {"", "fr"}}, true, false, false},
      // Only the package form reads "all" anywhere in the entry's list.
      {"entry architecture x86,all", Entry({{"architecture", "x86,all"}}), {.architectures = {"x64"}},
       false, false, true},
      // The document form drops empty OS parts; the others read a first
      // empty part as any OS.
      {"entry target_os ,windows", Entry({{"target_os", ",windows"}}), {.os = {{"ubuntu", "22.04"}}},
       true, false, true},
      // Only the JSON form skips the OS test for a request OS named all.
      {"request OS all", Entry({{"target_os", "windows"}}), {.os = {{"all", ""}}}, true, false, false},
      // The package's maturity getter reads an empty maturity as PROD.
      {"request maturity empty item only", Entry({}), {.maturities = {""}}, true, true, false},
  };
  for (const Case& c : cases) {
    const PackageRequest request = c.request.Build();
    EXPECT_EQ(Matches(request, c.entry, Form::kJsonEntry), c.json) << c.what;
    EXPECT_EQ(Matches(request, c.entry, Form::kDocumentEntry), c.document) << c.what;
    EXPECT_EQ(Matches(request, c.entry, Form::kPackageObject), c.package) << c.what;
  }
}

TEST(PackageRequestEntryTest, JsonArraysAreLists) {
  // The list test L looks at the first item for "all" or "".
  const Json arm = {{"package", "tool"}, {"architecture", {"x86", "x64"}}, {"target_os", {"", "windows"}}};
  // The entry's array is ["x86", "x64"]. The JSON form tests its items; the document form reads
  // the array as "x86,x64" and splits that again, so both find x64.
  PackageRequest request = RequestBuilder{.architectures = {"x64"}}.Build();
  EXPECT_TRUE(request.MatchesEntry(arm));
  EXPECT_TRUE(request.MatchesEntryDV(arm));
  request.architectures = {"arm64"};
  EXPECT_FALSE(request.MatchesEntry(arm));
  // "all" as the first item passes any request list, so arm64 is admitted although no item names
  // it. The empty array in the next check counts as an empty value and passes too.
  EXPECT_TRUE(request.MatchesEntry({{"package", "tool"}, {"architecture", {"all", "x86"}}}));
  EXPECT_TRUE(request.MatchesEntry({{"package", "tool"}, {"architecture", Json::array()}}));
  // A first empty OS item means any OS for the JSON form; the document form
  // drops it and tests "windows".
  request = RequestBuilder{.os = {{"ubuntu", "22.04"}}}.Build();
  EXPECT_TRUE(request.MatchesEntry(arm));
  // The array reads as ",windows"; once the empty part is dropped only "windows" is left, and that
  // does not admit ubuntu.
  EXPECT_FALSE(request.MatchesEntryDV(arm));
  // Members that are not texts read as their JSON text.
  EXPECT_TRUE(RequestBuilder{.text = "tool(>=2)"}.Build().MatchesEntry({{"package", "tool"}, {"version", 3}}));
}

TEST(PackageRequestEntryTest, BadlyFormedTargetOsRaises) {
  const PackageRequest request = RequestBuilder{.os = {{"ubuntu", "22.04"}}}.Build();
  // The first part, "linux", would already admit the ubuntu host. The exception is still expected,
  // so a badly formed later part is not hidden by an earlier one that fits.
  const Json entry = Entry({{"target_os", "linux,ubuntu(>=20.04"}});
  for (Form form : kForms) EXPECT_THROW(Matches(request, entry, form), EKavoException) << FormName(form);
  // Without OS conditions the text is never parsed.
  for (Form form : kForms) EXPECT_TRUE(Matches(RequestBuilder{}.Build(), entry, form)) << FormName(form);
}

TEST(PackageRequestEntryTest, AndRequestAndAnyPrefix) {
  // The request below keeps only a pointer to this one, so it has to outlive each match made
  // through that pointer.
  PackageRequest x64 = RequestBuilder{.architectures = {"x64"}}.Build();
  PackageRequest request = RequestBuilder{.text = "tool"}.Build();
  request.and_request = &x64;
  for (Form form : kForms) {
    EXPECT_TRUE(Matches(request, Entry({{"architecture", "x64"}}), form)) << FormName(form);
    // The name passes in the outer request and the architecture fails in the inner one. Both are
    // tested by the rules of the same form.
    EXPECT_FALSE(Matches(request, Entry({{"architecture", "x86"}}), form)) << FormName(form);
  }

  // Replaces the whole request, which also sets and_request back to null; otherwise the
  // architecture filter would stay in force.
  request = RequestBuilder{.text = "tool"}.Build();
  request.any_prefix = true;
  // The prefix is optional: with any_prefix set, the bare name still matches.
  EXPECT_TRUE(request.MatchesName("tool"));
  EXPECT_TRUE(request.MatchesName("kavo-tool"));
  // The name is cut at the first "-", which leaves "my-tool" to compare with "tool".
  EXPECT_FALSE(request.MatchesName("kavo-my-tool"));  // after the first "-"
  EXPECT_FALSE(request.MatchesName("kavotool"));
  request.any_prefix = false;
  EXPECT_FALSE(request.MatchesName("kavo-tool"));
}

// Records as the index generator of bench/packages_index writes them (the
// members the test does not read left out), through both index parsers.
constexpr std::string_view kGeneratedIndex =
    "package           : kavo-update-server-0\n"
    "version           : 24.2.66-34\n"
    "architecture      : all\n"
    "section           : base\n"
    "maturity          : PROD\n"
    "locale            : fr\n"
    "target_os         : windows\n"
    "package_uuid      : 5ccbacff-33fd-07b6-77de-5657857cdd23\n"
    "filename          : kavo-update-server-0_24.2.66-34_all_PROD.kavo\n"
    "size              : 764055085\n"
    "\n"
    "package           : kavo-service-server-1\n"
    "version           : 3.3.88-33\n"
    "architecture      : arm64\n"
    "section           : base\n"
    "maturity          : PROD\n"
    "target_os         : redhat\n"
    "package_uuid      : ddb5b0cd-7d25-abee-b224-5a7c17ba1d47\n"
    "filename          : kavo-service-server-1_3.3.88-33_arm64_PROD.kavo\n"
    "size              : 370087371\n"
    "\n"
    "package           : kavo-scanner-java-4\n"
    "version           : 3.15.19-31\n"
    "architecture      : x86\n"
    "section           : host\n"
    "maturity          : PROD\n"
    "target_os         : debian(>=11)\n"
    "package_uuid      : 4279d49a-40c4-df6d-95a8-bf7cc4ec6b15\n"
    "filename          : kavo-scanner-java-4_3.15.19-31_x86_PROD.kavo\n"
    "size              : 256509881\n"
    "\n"
    "package           : kavo-chat-tools-5\n"
    "version           : 9.8.10-25\n"
    "architecture      : all\n"
    "section           : base\n"
    "maturity          : BETA\n"
    "target_os         : all\n"
    "package_uuid      : 5488c175-842c-1fed-4cd1-dbc83ce31f2e\n"
    "filename          : kavo-chat-tools-5_9.8.10-25_all_BETA.kavo\n"
    "size              : 375417377\n"
    "\n"
    "package           : kavo-firefox-driver-11\n"
    "version           : 19.6.98-9\n"
    "architecture      : x64\n"
    "section           : host\n"
    "maturity          : BETA\n"
    "target_os         : debian(>=11)\n"
    "package_uuid      : ba01eafe-3ca5-fcc3-4ef4-8ae9cab6442a\n"
    "filename          : kavo-firefox-driver-11_19.6.98-9_x64_BETA.kavo\n"
    "size              : 789648892\n";

TEST(PackageRequestEntryTest, GeneratedIndexRecords) {
  struct Case {
    RequestBuilder request;
    // Package names in the order of the records in the index, since the loops below collect them
    // in that order.
    StringArray expected;
  };
  // For debian 10 the two records with "debian(>=11)" fall out, as do those for windows and
  // redhat, which leaves the chat tools with their OS "all". For windows 10 with locale "en" the
  // windows record is refused because its locale is "fr", while the chat tools have no locale and
  // pass. "(>=9.8,<10)" compares two members with the lower bound and one with the upper: 9.8 is
  // equal to 9.8, and 9 is below 10.
  const std::vector<Case> cases = {
      {{.text = "kavo-chat-tools-5"}, {"kavo-chat-tools-5"}},
      {{.text = "kavo-chat-tools-5(>=9.8,<10)"}, {"kavo-chat-tools-5"}},
      {{.text = "kavo-chat-tools-5(>=9.9)"}, {}},
      {{.package_uuid = "4279d49a-40c4-df6d-95a8-bf7cc4ec6b15"}, {"kavo-scanner-java-4"}},
      {{.os = {{"debian", "12"}}, .architectures = {"x86"}, .maturities = {"PROD", ""}}, {"kavo-scanner-java-4"}},
      {{.os = {{"debian", "12"}}, .architectures = {"x64"}, .maturities = {"BETA"}},
       {"kavo-chat-tools-5", "kavo-firefox-driver-11"}},
      {{.os = {{"debian", "10"}}, .maturities = {"PROD", "BETA"}}, {"kavo-chat-tools-5"}},
      {{.os = {{"windows", "10"}}, .locales = {"en"}}, {"kavo-chat-tools-5"}},
      {{.sections = {"host"}}, {"kavo-scanner-java-4", "kavo-firefox-driver-11"}},
  };
  // Both parsers read the same text, so a difference in the results comes from the parsers or from
  // the rules of the two forms, not from the data.
  const Json loose = ParsePackagesIndex(kGeneratedIndex, "main", "https://repo.example.org/kavo");
  const Json documents = ParsePackagesIndexDV(kGeneratedIndex, "main", "https://repo.example.org/kavo");
  // ASSERT stops the test when a record is lost or split; otherwise the rows below would fail one
  // after another for that single cause.
  ASSERT_EQ(loose.size(), 5u);
  ASSERT_EQ(documents.size(), 5u);
  for (const Case& c : cases) {
    const PackageRequest request = c.request.Build();
    StringArray by_json;
    StringArray by_document;
    for (const Json& entry : loose) {
      if (request.MatchesEntry(entry)) by_json.push_back(entry["package"]);
    }
    for (const Json& entry : documents) {
      if (request.MatchesEntryDV(entry)) by_document.push_back(entry["package"]);
    }
    // The text printed on failure lacks the version constraint, so the rows for "(>=9.8,<10)" and
    // "(>=9.9)" print alike; the expected list tells them apart.
    EXPECT_EQ(by_json, c.expected) << JsonToText(request.AsDocVariant());
    EXPECT_EQ(by_document, c.expected) << JsonToText(request.AsDocVariant());
  }
}

}  // namespace
}  // namespace kavo
