/*
 * Checks what the template helpers return for fixed inputs, without calling the ones that use the
 * network. Tables of a template, a JSON context and the expected outcome are run through Render,
 * which goes the whole way from template text to output text. Call runs one helper directly and is
 * used where the JSON type of the answer matters, since text cannot show it. Errors that a helper
 * raises are expected to come out of Render as exceptions. The one-time code depends on the clock
 * and the local dates on the environment, so those tests bracket the clock or set the time zone
 * and locale first.
 */
#include "base/kavo_mustache.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/json_values.h"
#include "base/totp.h"
#include "platform/errors.h"
#include "support/kavo_mustache_calls.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using ::kavo::testing::ScopedEnv;

constexpr auto* Render = &testing::RenderWithKavoHelpers;
// Gives the helper's raw JSON answer. In rendered text null and "" both print nothing, so a test
// that must tell them apart has to use this and not Render.
constexpr auto* Call = &testing::CallKavoHelper;

// Pins both the names and their order. A helper that is added, renamed or moved fails here until
// the list and the count are changed with it.
TEST(KavoMustacheTest, HelperTableOrder) {
  const MustacheHelpers helpers = KavoMustache::GetMustacheHelpers();
  std::vector<std::string> names;
  for (const auto& entry : helpers.entries()) names.push_back(entry.first);
  const std::vector<std::string> expected = {
      "DateTimeToText", "DateToText", "DateFmt", "TimeLogToText", "JsonQuote", "JsonQuoteUri", "ToJson",
      "MarkdownToHtml", "SimpleToHtml", "WikiToHtml", "BlobToBase64", "EnumTrim", "EnumTrimRight", "PowerOfTwo",
      "Equals", "If", "NewGuid", "ExtractFileName", "HumanBytes", "Sub", "Values", "Keys", "Match", "MatchI",
      "Glob", "GlobI", "Lower", "Upper", "CamelCase", "UnCamelCase", "SnakeCase", "KebabCase", "DotCase",
      // the system's own, UNCAMELCASE having taken over UnCamelCase's entry
      "TOJSON2", "HTTPGET", "HTTPGETSAFE", "HTTPPOST", "HTTPPOSTSAFE", "JOIN", "JOINVALUES", "GET", "COUNT", "PAD",
      "PADLEFT", "LOCALDATETIME", "LOCALDATE", "LOCALTIME", "FIRST", "LAST", "SLICE", "B64ENCODE", "B64DECODE",
      "SHA256", "SHA1", "MD5", "CHR", "CSV", "ITEMS", "IIF", "UNSNAKECASE", "EVALUATE", "CALCTOTP"};
  EXPECT_EQ(names, expected);
  // 33 engine entries plus 29 new ones. UNCAMELCASE adds none because it reuses an engine entry.
  EXPECT_EQ(helpers.size(), 62u);
}

// The expected text is a std::string because one CHR case yields a single zero byte, which a C
// string would read as empty.
struct RenderCase {
  const char* tmpl;
  const char* context;
  std::string expected;
};

// Brackets and bars in the templates make empty results visible and keep neighbouring results
// apart. Some less obvious rows: CHR 321 keeps the low 8 bits, 321 - 256 = 65, hence "A". GET on a
// member that exists but is null gives null, not the default. MD5 of a missing value hashes the
// four letters "null". JOIN with one list reads it as the argument list, so for [[1,null,"t"],[3]]
// only the first inner list is joined.
TEST(KavoMustacheTest, RenderCases) {
  const std::vector<RenderCase> cases = {
      // TOJSON2
      {R"({{TOJSON2 s}})", R"({"s":"a\"b"})", R"("a\"b")"},
      {R"({{TOJSON2 o}})", R"({"o":{"n":"é€","a":[1,2.5]}})", R"({"n":"\u00e9\u20ac","a":[1,2.5]})"},
      {R"({{TOJSON2 d}}|{{TOJSON2 b}}|[{{TOJSON2 missing}}])", R"({"d":2.0,"b":true})", "2|true|[]"},
      // JOIN
      {R"({{JOIN list,sep}})", R"({"list":["a","b","c"],"sep":" - "})", "a - b - c"},
      {R"({{JOIN obj,"/"}})", R"({"obj":{"x":1,"y":2}})", "x/y"},
      {R"({{JOIN list,""}}|{{JOIN list,5}})", R"({"list":["a","b","c"]})", "a,b,c|a,b,c"},
      {R"({{JOIN obj}})", R"({"obj":{"x":1,"y":2}})", "x,y"},
      {R"([{{JOIN list}}]|{{JOIN nested}})", R"({"list":["a","b"],"nested":[[1,null,"t"],[3]]})", "[]|1,null,t"},
      {R"([{{JOIN 12,"-"}}][{{JOIN 12}}])", "{}", "[][]"},
      // JOINVALUES
      {R"({{JOINVALUES pkgs,", ","package"}})",
       R"({"pkgs":[{"package":"a"},{"x":1},"text",{"package":2}]})", "a, 2"},
      {R"({{JOINVALUES obj,"|"}})", R"({"obj":{"x":1,"y":"t","z":null}})", "1|t|null"},
      {R"([{{JOINVALUES list,"|"}}][{{JOINVALUES obj,""}}])", R"({"list":[1,2],"obj":{"x":1}})", "[][]"},
      // GET
      {R"({{GET doc,"a.b.0","def"}}|{{GET doc,"a.b.-1","def"}}|{{GET doc,"a.x","def"}}|[{{GET doc,"a.n","def"}}])",
       R"({"doc":{"a":{"b":[10,20],"n":null}}})", "10|20|def|[]"},
      {R"({{GET doc,"a.b.2","def"}}|{{GET doc,"a.b.-3","def"}}|{{GET doc,"a.b.x","def"}}|[{{GET list,"0","def"}}])",
       R"({"doc":{"a":{"b":[10,20]}},"list":[1]})", "def|def|def|[]"},
      // COUNT
      {R"({{COUNT list}}|{{COUNT obj}}|[{{COUNT s}}])", R"({"list":[1,2,3],"obj":{"a":1,"b":2},"s":"abc"})",
       "3|2|[]"},
      // PAD, PADLEFT
      {R"([{{PAD s,5}}][{{PADLEFT s,5,"0"}}][{{PAD s,"5"}}][{{PAD s,5,""}}])", R"({"s":"abc"})",
       "[abc  ][00abc][abc  ][abc  ]"},
      {R"([{{PAD s,5}}][{{PADLEFT s,5}}][{{PAD s,0}}][{{PAD s,-3}}][{{PAD "",0}}])", R"({"s":"abcdefg"})",
       "[abcd*][abcd*][*][*][]"},
      {R"([{{PAD "é",3,"-"}}][{{PAD "ééééé",3}}])", "{}", "[é--][éé*]"},
      // A fill character of several bytes is repeated whole.
      {R"([{{PAD "ab",4,"·x"}}][{{PADLEFT "ab",4,"€"}}][{{PADLEFT "abcdef",4,"€"}}])", "{}", "[ab··][€€ab][abc*]"},
      {R"([{{PAD "x\r\ny\nz\r",8}}][{{PADLEFT "x\r\ny\nz\r",8}}])", "{}", "[x y z\r  ][  x y\nz ]"},
      {R"([{{PAD s}}][{{PAD s,1,2,3}}])", R"({"s":"abc"})", "[][]"},
      // The smallest integer as width once overflowed.
      {R"([{{PADLEFT s,-9223372036854775808}}][{{PAD s,"-999999999999999999"}}])", R"({"s":"abc"})", "[*][*]"},
      // FIRST, LAST, SLICE
      {R"({{FIRST l,2}}|{{FIRST l,0}}|{{FIRST l,-1}}|{{FIRST l,10}}|[{{FIRST l,"2"}}][{{FIRST o,1}}])",
       R"({"l":[1,2,3,4,5],"o":{"a":1}})", "[1,2]|[]|[]|[1,2,3,4,5]|[][]"},
      {R"({{LAST l,2}}|{{LAST l,0}}|{{LAST l,-1}}|{{LAST l,5}})", R"({"l":[1,2,3,4,5]})", "[4,5]|[]|[]|[1,2,3,4,5]"},
      {R"({{SLICE l,-2,0}}|{{SLICE l,0,99}}|{{SLICE l,-2,99}}|{{SLICE l,1,3}}|{{SLICE l,3,1}}|{{SLICE l,1,-1}})",
       R"({"l":[1,2,3,4,5]})", "[4,5]|[1,2,3,4,5]|[1,2,3,4,5]|[2,3]|[]|[2,3,4]"},
      {R"({{SLICE l,-9,2}}|{{SLICE l,9,9}}|{{SLICE e,1,0}}|{{SLICE e,-3,-1}}|[{{SLICE l,1}}])",
       R"({"l":[1,2,3,4,5],"e":[]})", "[1,2]|[5]|[]|[]|[]"},
      // B64ENCODE, B64DECODE
      {R"({{B64ENCODE s}}|{{B64ENCODE missing}}|{{B64ENCODE n}}|[{{B64ENCODE ""}}])", R"({"s":"hello","n":12})",
       "aGVsbG8=|bnVsbA==|MTI=|[]"},
      {R"({{B64DECODE "aGVsbG8="}}|{{B64DECODE "aGVsbA=="}}|[{{B64DECODE "aGVsbG8"}}][{{B64DECODE "aGV$bG8="}}][{{B64DECODE "a=bc"}}])",
       "{}", "hello|hell|[][][]"},
      // SHA256, SHA1, MD5
      {R"({{SHA256 s}})", R"({"s":"abc"})", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {R"({{SHA1 s}}|{{MD5 s}})", R"({"s":"abc"})", "a9993e364706816aba3e25717850c26c9cd0d89d|900150983cd24fb0d6963f7d28e17f72"},
      {R"({{MD5 missing}})", "{}", "37a6259cc0c1dae299a7866489dff0bd"},  // of "null"
      // CHR
      {R"({{CHR 65}}{{CHR [72,105]}}{{CHR 321}})", "{}", "AHiA"},
      {R"({{CHR "A"}})", "{}", std::string(1, '\0')},
      // CSV
      {R"({{CSV rows,";"}})", R"({"rows":[{"a":1,"b":"x"},{"a":2}]})", "a;b\r\n1;\"x\"\r\n2;\"null\"\r\n"},
      {R"({{CSV rows,",","b","p.q","a"}})",
       R"({"rows":[{"a":1.5,"b":"say \"hi\"","p":{"q":5}},"skipped",{"a":5000000000,"b":true}]})",
       "b,p.q,a\r\n\"say \"\"hi\"\"\",\"5\",1.5\r\n\"true\",\"null\",\"5000000000\"\r\n"},
      {R"([{{CSV rows}}][{{CSV rows,1}}][{{CSV "x",","}}])", R"({"rows":[{"a":1}]})", "[][][]"},
      // ITEMS
      {R"({{#ITEMS obj}}{{key}}={{value}};{{/ITEMS}}[{{ITEMS list}}])", R"({"obj":{"x":1,"y":"t"},"list":[1]})",
       "x=1;y=t;[]"},
      // IIF
      {R"({{IIF c0,"then","else"}}|{{IIF c1,"then","else"}}|{{IIF f,"then","else"}}|{{IIF s,"then","else"}})",
       R"({"c0":0,"c1":5,"f":2.5,"s":"false"})", "else|then|else|then"},
      {R"({{IIF e,"then","else"}}|{{IIF l,"then","else"}}|{{IIF o,"then","else"}}|{{IIF missing,"then","else"}}|{{IIF t,l,"else"}})",
       R"({"e":"","l":[1],"o":{},"t":true})", "else|then|else|else|[1]"},
      {R"([{{IIF true,"then"}}])", "{}", "[]"},
      // UNCAMELCASE, UNSNAKECASE
      {R"({{UNCAMELCASE "OnMyLINE"}}|{{uncamelcase "OnLine"}}|{{UnCamelCase "Max_Size__Total"}}|{{UNCAMELCASE n}})",
       R"({"n":42})", "On my LINE|On line|Max - size: total|42"},
      {R"({{UNSNAKECASE "my_var_name"}}|{{UNSNAKECASE "_private_value"}}|{{UNSNAKECASE "http-server"}})", "{}",
       "my var name|Private value|http server"},
      // EVALUATE
      {R"({{EVALUATE "1+2"}}|{{EVALUATE expr,vars,"fb"}}|{{EVALUATE "1/4"}}|{{EVALUATE "a > 1",vars}})",
       R"({"expr":"a*2","vars":{"a":21}})", "3|42|0.25|true"},
      // Integers keep their 64 bits (a cut to 32 bits would give -1294967295).
      {R"({{EVALUATE "big+1",vars}}|{{EVALUATE "neg-1",vars}})",
       R"({"vars":{"big":3000000000,"neg":-5000000000}})", "3000000001|-5000000001"},
      {R"~({{EVALUATE "s+'!'",vars}}|{{EVALUATE "flag and (x > 1.5)",vars}}|{{EVALUATE "n+'?'",vars}})~",
       R"({"vars":{"s":"hi","flag":true,"x":2.5,"n":null}})", "hi!|true|null?"},
      {R"({{EVALUATE "1+",vars,"fallback"}}|{{EVALUATE "nosuchvar",vars,fb}})", R"({"vars":{},"fb":{"x":1}})",
       R"(fallback|{"x":1})"},
  };
  for (const RenderCase& c : cases) {
    // The checks do not stop at the first mismatch, so the template is added to each failure
    // message to show which row it belongs to.
    SCOPED_TRACE(c.tmpl);
    // The context is parsed anew for each row. An exception from a render is not caught here and
    // would end the test before the later rows run.
    EXPECT_EQ(Render(c.tmpl, JsonParse(c.context)), c.expected);
  }
}

// Covers two kinds of failure, an incomplete expression and an unknown variable. Only the prefix
// is pinned; the wording after it may change.
TEST(KavoMustacheTest, EvaluateErrorWithoutFallbackIsAMessage) {
  const std::string out = Render(R"({{EVALUATE "1+"}}|{{EVALUATE "x",vars}})", Json{{"vars", Json::object()}});
  // Splits at the first bar, so this relies on the first error message containing no "|" of its
  // own.
  const size_t bar = out.find('|');
  // Must stop the test: with npos, bar + 1 wraps round to 0 and both parts would be the whole
  // output.
  ASSERT_NE(bar, std::string::npos);
  for (const std::string& part : {out.substr(0, bar), out.substr(bar + 1)}) {
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // "starts with" test.
    EXPECT_EQ(part.rfind("Error evaluating: ", 0), 0u) << part;
    EXPECT_GT(part.size(), std::string("Error evaluating: ").size()) << part;
  }
}

// 1.5*2 is a whole number but must stay a double, a difference that the printed value would not
// show.
TEST(KavoMustacheTest, ResultTypes) {
  EXPECT_TRUE(Call("EVALUATE", "1+2").is_number_integer());
  EXPECT_TRUE(Call("EVALUATE", "1=1").is_boolean());
  EXPECT_TRUE(Call("EVALUATE", "1.5*2").is_number_float());
  EXPECT_TRUE(Call("COUNT", Json::array({1})).is_number_integer());
  // The array is the argument list here: 1 stands where the document belongs and 2 where the
  // separator belongs, so the answer is null.
  EXPECT_TRUE(Call("JOINVALUES", Json::array({1, 2})).is_null());
  EXPECT_EQ(Call("PAD", Json::array({1})), "");  // wrong count: empty text, not null
  // IIF and GET hand back copies of documents, not their text.
  EXPECT_EQ(Call("IIF", Json::array({1, Json{{"a", 1}}, 2})), (Json{{"a", 1}}));
  // The parentheses around the expected value are needed: braces do not shield commas from the
  // macro, which would otherwise see extra arguments.
  EXPECT_EQ(Call("GET", Json::array({Json{{"a", Json{{"b", 1}}}}, "a", 0})), (Json{{"b", 1}}));
}

// Both widths lie far above the cap, the second being the largest 64-bit integer, so an unchecked
// width would show up here as a huge allocation or an overflow.
TEST(KavoMustacheTest, PadWidthIsCapped) {
  const std::string out = Render(R"([{{PAD s,1000000000}}][{{PADLEFT s,9223372036854775807,"x"}}])",
                                 Json{{"s", "abc"}});
  // With a cap of 4096 this is "abc" and 4093 fill characters, so the cap limits the total length
  // and not the amount of filling.
  const std::string padded = "abc" + std::string(kMustacheMaxPadWidth - 3, ' ');
  const std::string padded_left = std::string(kMustacheMaxPadWidth - 3, 'x') + "abc";
  EXPECT_EQ(out, "[" + padded + "][" + padded_left + "]");
  // A text longer than the cap but shorter than the width asked is not cut.
  const std::string long_text(kMustacheMaxPadWidth + 10, 'y');
  // The text has 4106 characters. Cutting by the capped width would leave 4095 and "*"; the cut
  // has to compare with the requested 100000.
  EXPECT_EQ(Call("PAD", Json::array({long_text, 100000})), long_text);
}

// The code changes with time, so a reference is taken before and after the two helper calls. If
// the step changes in between, each answer may match either reference, and the two answers may
// even differ from each other.
TEST(KavoMustacheTest, CalcTotpGivesAnInteger) {
  const std::string secret = "JBFHX9CSUMMI2IFV";
  const int32_t before = TotpCalculate(secret);
  const Json code = Call("CALCTOTP", secret);
  const std::string rendered = Render("{{CALCTOTP s}}", Json{{"s", secret}});
  const int32_t after = TotpCalculate(secret);
  ASSERT_TRUE(code.is_number_integer());
  EXPECT_TRUE(code == before || code == after);
  // An integer: a code such as 004711 prints as 4711.
  EXPECT_TRUE(rendered == std::to_string(before) || rendered == std::to_string(after)) << rendered;
}

// The class name must match exactly, while the message only has to contain the given part.
struct ErrorCase {
  const char* tmpl;
  const char* context;
  const char* class_name;
  const char* message_part;
};

// JOIN of an object with an empty separator takes the path that joins a list, so it raises,
// although JOIN of the object alone gives its member names. In the second row the outer list is
// again the argument list, and its first item is an object. For the pads the message quotes the
// width's text form, which is why a missing width is reported as "null".
TEST(KavoMustacheTest, HelperErrorsReachTheCaller) {
  const std::vector<ErrorCase> cases = {
      {R"({{JOIN obj,""}})", R"({"obj":{"a":1}})", "EDocVariant", "ToRawUtf8DynArray expects a dvArray"},
      {R"({{JOIN [{"a":1}]}})", "{}", "EDocVariant", "ToRawUtf8DynArray expects a dvArray"},
      {R"({{PAD s,w}})", R"({"s":"abc","w":"wide"})", "EConvertError", "\"wide\" is an invalid integer"},
      {R"({{PADLEFT s,w}})", R"({"s":"abc","w":2.5})", "EConvertError", "\"2.5\" is an invalid integer"},
      {R"({{PAD s,missing}})", R"({"s":"abc"})", "EConvertError", "\"null\" is an invalid integer"},
      {R"({{CALCTOTP s}})", R"({"s":"not base32!"})", "EConvertError", "not valid Base32"},
      {R"({{CALCTOTP missing}})", "{}", "EConvertError", "not valid Base32"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.tmpl);
    try {
      // The leading text gives the render something to output ahead of the failing helper; the
      // error must still come out instead of a partial text.
      Render(std::string("text before ") + c.tmpl, JsonParse(c.context));
      ADD_FAILURE() << "no error raised";
    } catch (const Exception& e) {
      // Catching the base class lets a wrong error class show up as a failed comparison that names
      // the class received.
      EXPECT_STREQ(e.ClassName(), c.class_name);
      EXPECT_NE(e.Message().find(c.message_part), std::string::npos) << e.Message();
    }
  }
}

TEST(KavoMustacheTest, PadCutsByTheWidthsTextForm) {
  // A width that is no integer fails the render even when nothing needs
  // cutting; a whole double pads nothing (it is no integer) but its text
  // form "5" is a valid width for the cut.
  for (const char* tmpl : {R"({{PAD "",w}})", R"({{PADLEFT "",w}})", R"({{PAD "",2.5}})", R"({{PAD "ab",true}})"}) {
    // Only the first two templates read w from the context; the others carry their width inline,
    // 2.5 and true, whose text forms are no integers either.
    SCOPED_TRACE(tmpl);
    EXPECT_THROW(Render(tmpl, Json{{"w", "wide"}}), EConvertError);
  }
  // "ab" stays unpadded at 5.0, "abcdefg" is cut to 5 - 1 = 4 characters and "*", and "abc" at 2.0
  // to one character and "*".
  EXPECT_EQ(Render(R"([{{PAD "ab",5.0}}][{{PADLEFT "abcdefg",5.0}}][{{PAD "abc",w}}])", Json{{"w", 2.0}}),
            "[ab][abcd*][a*]");
}

// Local dates in the C locale ("%m/%d/%y", "%H:%M:%S") and a time zone with
// summer time (Central European: +1 in winter, +2 in summer).
class LocalDateTest : public ::testing::Test {
 protected:
  // Members are initialised before the constructor body runs, so tzset() already reads the new TZ
  // value. In this notation the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs
  // from the last Sunday of March to the last Sunday of October.
  LocalDateTest() : tz_("TZ", "CET-1CEST,M3.5.0,M10.5.0/3"), lc_all_("LC_ALL", "C") { tzset(); }
  ~LocalDateTest() override { tzset(); }
  ScopedEnv tz_;
  ScopedEnv lc_all_;
};

TEST_F(LocalDateTest, LocalDateAndTime) {
  const Json context = JsonParse(R"({
    "summer": "2024-07-01T10:00:00", "winter": "2024-01-15T10:00:00Z",
    "midnight": "2024-01-14T23:00:00", "late": "2024-07-01T23:30:00",
    "days": 45474.5, "int": 45474, "bad": "yesterday", "empty": ""})");
  // Summer adds two hours, 10:00 to 12:00, and winter one, 10:00 to 11:00; the trailing Z makes no
  // difference. 23:00 UTC on 14 January becomes 00:00 on the 15th, so the date moves on and the
  // time is left out.
  EXPECT_EQ(Render("{{LOCALDATETIME summer}}|{{LOCALDATETIME winter}}|{{LOCALDATETIME midnight}}", context),
            "07/01/24 12:00:00|01/15/24 11:00:00|01/15/24");
  // 23:30 UTC on 1 July is 01:30 on 2 July, so LOCALDATE has to convert before it drops the time.
  // LOCALTIME, unlike LOCALDATETIME, does print midnight. The half in 45474.5 is noon UTC, hence
  // 14:00.
  EXPECT_EQ(Render("{{LOCALDATE late}}|{{LOCALTIME late}}|{{LOCALTIME midnight}}|{{LOCALDATETIME days}}", context),
            "07/02/24|01:30:00|00:00:00|07/01/24 14:00:00");
  // The integer 45474 is refused although the double 45474.5 is accepted as a day count; "missing"
  // is not in the context.
  for (const char* name : {"int", "bad", "empty", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Call("LOCALDATETIME", JsonMember(context, name)).is_null());
    EXPECT_TRUE(Call("LOCALDATE", JsonMember(context, name)).is_null());
    EXPECT_TRUE(Call("LOCALTIME", JsonMember(context, name)).is_null());
  }
}

}  // namespace
}  // namespace kavo
