#include "platform/json.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace kavo {
namespace {

TEST(Json, MissingMemberReadsAsNull) {
  Json doc = {{"a", 1}};
  EXPECT_TRUE(JsonMember(doc, "b").is_null());
  EXPECT_TRUE(JsonMember(Json::array({1}), "a").is_null());
  EXPECT_EQ(JsonMember(doc, "a"), 1);
  EXPECT_FALSE(doc.contains("b"));  // reading never inserts
}

TEST(Json, WritingKeepsOrderUtf8AndTheDoubleRule) {
  Json doc = Json::parse(R"({"z":1,"a":"é","d":1.0,"e":0.1,"big":9007199254740993})");
  EXPECT_EQ(JsonToText(doc), R"({"z":1,"a":"é","d":1.0,"e":0.1,"big":9007199254740993})");
  EXPECT_TRUE(doc["big"].is_number_integer());
  Json bad = std::string("\xff");
  EXPECT_EQ(JsonToText(bad), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(JsonToText(Json(std::nan(""))), "null");
}

TEST(Json, AsciiTextEscapesEverythingAboveAscii) {
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\xc3\xa9t\xc3\xa9", R"("\u00e9t\u00e9")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"a\"b\\c\n\t\x01", R"("a\"b\\c\n\t\u0001")"},
      {"a\xff", R"("a\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonToAsciiText(Json(c.text)), c.json);
    EXPECT_EQ(JsonParse(JsonToAsciiText(Json(c.text))), JsonParse(JsonToText(Json(c.text))));
  }
  EXPECT_EQ(JsonToAsciiText(Json::parse(R"({"k":["\u00e9",1]})")), R"({"k":["\u00e9",1]})");
}

TEST(Json, ParseErrorsNameTheSource) {
  EXPECT_FALSE(JsonTryParse("{").has_value());
  try {
    JsonParse("{", "kavo-get.json");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_NE(std::string(e.what()).find("kavo-get.json"), std::string::npos);
  }
}

TEST(Json, RepeatedMemberNames) {
  struct Case {
    std::string_view text;
    std::optional<std::string> repeated;
  };
  const Case cases[] = {
      {R"({"to":"a","n":1})", std::nullopt},
      // The same name in sibling or nested objects is no repetition.
      {R"([{"to":"a"},{"to":"b"}])", std::nullopt},
      {R"({"to":{"to":1},"x":{"to":2}})", std::nullopt},
      {R"({"to":"b","to":"a"})", "to"},
      // Names are compared as read, escapes undone.
      {R"({"to":"b","to":"a"})", "to"},
      {R"({"a":{"x":1,"y":{"z":[{"k":1,"k":2}]}}})", "k"},
      // After a nested object closes, its names no longer count; the outer
      // object's still do.
      {R"({"a":{"b":1},"b":2,"a":3})", "a"},
      {R"({"to":"a")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonRepeatedMemberName(c.text), c.repeated);
  }
}

// The parser takes a NUL for the end of its input: whatever follows would
// pass unread, so no text holding one parses.
TEST(Json, NulByteRefusesTheText) {
  for (const std::string& text : {std::string("{\"a\":1}\0garbage", 15), std::string("{\"a\":1}\0", 8),
                                  std::string("\0{}", 3), std::string("[1,\0 2]", 7)}) {
    SCOPED_TRACE(text.size());
    EXPECT_FALSE(JsonTryParse(text).has_value());
    EXPECT_THROW(JsonParse(text, "reply"), EConvertError);
  }
  // Escaped inside a text, it is an ordinary character.
  EXPECT_EQ(JsonParse(R"({"a":"x\u0000y"})")["a"], std::string("x\0y", 3));
}

// One text per number value: any other text of the value is reported.
TEST(Json, NumbersNotWrittenAsTheirValueReads) {
  struct Case {
    std::string text;
    std::optional<std::string> number;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":-42,"c":18446744073709551615,"d":1.0,"e":0.1,"f":1.5e-07,"g":1e+20,"h":-0.0})", std::nullopt},
      {R"(["1e0 in a text is no number","-1"])", std::nullopt},
      {R"({"a":1e0})", "1e0"},
      {R"({"a":1.00})", "1.00"},
      {R"({"a":1.0000000000000001})", "1.0000000000000001"},
      {R"({"a":-0})", "-0"},
      {R"({"a":1E+20})", "1E+20"},
      {R"({"a":100000000000000000000})", "100000000000000000000"},
      {R"({"a":18446744073709551616})", "18446744073709551616"},
      {R"({"a":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"s":"\"1e0\"","a":[2,2.50]})", "2.50"},
      {"not json 1e0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonNumberNotAsWritten(c.text), c.number);
  }
}

// A text read exactly and written back gives the same numbers: integers
// beyond 64 bits keep their digits; the first number not written as its
// value reads is named with its place.
TEST(Json, ExactReadingKeepsEveryNumber) {
  struct Case {
    std::string text;
    std::string written_back;
    std::string odd_number, odd_path;
    bool odd_is_integer = false;
  };
  const std::vector<Case> cases = {
      {R"({"n":18446744073709551616,"m":-9223372036854775809,"a":[123456789012345678901234567890,7]})",
       R"({"n":18446744073709551616,"m":-9223372036854775809,"a":[123456789012345678901234567890,7]})"},
      {R"({"u":18446744073709551615,"i":-42,"d":0.1,"z":-0.0,"t":"18446744073709551616"})",
       R"({"u":18446744073709551615,"i":-42,"d":0.1,"z":-0.0,"t":"18446744073709551616"})"},
      // A name given twice keeps its first place and its last value.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"o":{"p":[1,{"q":-0}]}})", R"({"o":{"p":[1,{"q":-0}]}})", "-0", "o.p[1].q", true},
      {R"([{"a":1},{"b":1.00}])", R"([{"a":1},{"b":1.0}])", "1.00", "[1].b", false},
      {R"({"e":1e0,"f":-0})", R"({"e":1.0,"f":-0})", "1e0", "e", false},
      {"-0", "-0", "-0", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<JsonExactReading> reading = JsonTryParseExact(c.text);
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(JsonToExactText(reading->value), c.written_back);
    EXPECT_EQ(reading->odd_number, c.odd_number);
    EXPECT_EQ(reading->odd_number_path, c.odd_path);
    EXPECT_EQ(reading->odd_number_is_integer, c.odd_is_integer);
  }
  // Each integer whose value would lose its sign, where it is.
  const JsonExactReading zeros = *JsonTryParseExact(R"([{"a":-0},{"b":1},{"c":[2,-0]},-0])");
  ASSERT_EQ(zeros.unkept_integers.size(), 3u);
  EXPECT_EQ(zeros.unkept_integers[0].path, "[0].a");
  EXPECT_EQ(zeros.unkept_integers[1].path, "[2].c[1]");
  EXPECT_EQ(zeros.unkept_integers[2].path, "[3]");
  EXPECT_EQ(zeros.unkept_integers[2].text, "-0");
  const Json big = JsonTryParseExact(R"({"n":18446744073709551616})")->value;
  EXPECT_EQ(JsonIntegerTextOf(big["n"]), "18446744073709551616");
  EXPECT_FALSE(JsonIntegerTextOf(Json(7)).has_value());
  // Read as a text (a signature date, a signer, a listed name) or named in
  // a message, it is the number it was written as, not the bytes that hold
  // it.
  EXPECT_EQ(JsonValueToText(big["n"]), "18446744073709551616");
  EXPECT_EQ(JsonGetString(big, "n"), "18446744073709551616");
  EXPECT_STREQ(JsonTypeName(big["n"]), "number");
  EXPECT_STREQ(JsonTypeName(Json::array()), "array");
  // What JsonTryParse refuses, this reading refuses too.
  for (const std::string& text : {std::string("{\"a\":1"), std::string("[1]x"), std::string("{\"a\":1}\0", 8),
                                  std::string("[1e400]"), std::string(600, '[') + std::string(600, ']')}) {
    EXPECT_FALSE(JsonTryParseExact(text).has_value()) << text.substr(0, 20);
  }
}

// Every writer recurses once per level: a hostile text must not reach
// them (found by fuzzing the signed-document checker).
TEST(Json, DeepNestingDoesNotParse) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
  };
  const std::string deepest = nested(kJsonMaxDepth, '[', ']');
  ASSERT_TRUE(JsonTryParse(deepest).has_value());
  EXPECT_EQ(JsonToText(*JsonTryParse(deepest)), deepest);
  for (const std::string& text : {nested(kJsonMaxDepth + 1, '[', ']'), nested(100000, '[', ']'),
                                  "{\"a\":" + nested(100000, '[', ']') + "}"}) {
    EXPECT_FALSE(JsonTryParse(text).has_value());
    try {
      JsonParse(text, "reply");
      FAIL() << "parsed";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid JSON in reply: arrays and objects nested deeper than 512 levels");
    }
  }
  // Brackets inside strings are text.
  EXPECT_TRUE(JsonTryParse("[\"" + nested(1000, '[', '{') + "\\\"\"]").has_value());
}

TEST(Json, TypedReads) {
  Json doc = Json::parse(R"({"s":"12","i":7,"b":"true","f":2.5,"n":null})");
  EXPECT_EQ(JsonGetInt(doc, "s"), 12);
  EXPECT_EQ(JsonGetString(doc, "i"), "7");
  EXPECT_TRUE(JsonGetBool(doc, "b"));
  EXPECT_EQ(JsonGetString(doc, "n", "def"), "def");
  EXPECT_EQ(JsonGetInt(doc, "missing", -1), -1);
  EXPECT_DOUBLE_EQ(JsonGetDouble(doc, "f"), 2.5);
}

TEST(Json, Int32SettingsAreReadWholeOrRefused) {
  const struct {
    Json value;
    std::optional<int32_t> read;  // nullopt: not a number, the setting stays
  } readable[] = {
      {Json(60), 60},
      {Json(-2147483648LL), -2147483647 - 1},
      {Json(2147483647U), 2147483647},
      {Json("120"), 120},
      {Json("+7"), 7},
      {Json(" 7"), std::nullopt},
      {Json("7s"), std::nullopt},
      {Json(""), std::nullopt},
      {Json(1.5), std::nullopt},
      {Json(true), std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& c : readable) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(JsonInt32Setting(c.value, "timeout"), c.read);
  }
  // Wrapped into range these would be 5, -2147483648, 0, -1 and -1.
  const struct {
    Json value;
    const char* shown;
  } out_of_range[] = {
      {Json(4294967301LL), "4294967301"},
      {Json(2147483648LL), "2147483648"},
      {Json(uint64_t{1} << 63), "9223372036854775808"},
      {Json(UINT64_MAX), "18446744073709551615"},
      {Json(-2147483649LL), "-2147483649"},
      {Json("99999999999999999999999"), "99999999999999999999999"},
  };
  for (const auto& c : out_of_range) {
    SCOPED_TRACE(c.value.dump());
    try {
      JsonInt32Setting(c.value, "timeout");
      ADD_FAILURE() << "no error";
    } catch (const ERangeError& e) {
      EXPECT_EQ(e.Message(), std::string("timeout: ") + c.shown + " is out of range (-2147483648 to 2147483647)");
    }
  }
}

TEST(Json, FindPathWalksMembersAndItems) {
  const Json doc = Json::parse(R"({"a":{"b":[10,{"c":"x"}],"n":null},"a.b":1,"7":"seven"})");
  struct Case {
    const char* path;
    std::optional<Json> expected;  // nullopt: not found
  };
  const Case cases[] = {
      {"a.b[0]", Json(10)},
      {"a.b.1.c", Json("x")},  // a ".n" step on an array is a position
      {"a.b[1].c", Json("x")},
      {"a.n", Json(nullptr)},  // present, holding null
      {"a.missing", std::nullopt},
      {"a.b[2]", std::nullopt},
      {"a.b[x]", std::nullopt},
      {"a..b", std::nullopt},
      {"a.", std::nullopt},
      {"a.b[0", std::nullopt},
      {"a.b.c", std::nullopt},  // a name on an array
      {"7", Json("seven")},     // digits on an object are a member name
      {"a.b", Json::parse("[10,{\"c\":\"x\"}]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Json* found = JsonFindPath(doc, c.path);
    ASSERT_EQ(found != nullptr, c.expected.has_value());
    if (found) {
      EXPECT_EQ(*found, *c.expected);
    }
  }
  EXPECT_EQ(JsonFindPath(doc, ""), &doc);
  EXPECT_EQ(*JsonFindPath(Json::parse("[[1,2]]"), "[0][1]"), 2);
}

TEST(Json, SetPathCreatesReplacesAndAppends) {
  Json doc;
  JsonSetPath(doc, "a.b", 1);
  JsonSetPath(doc, "a.list[0]", "x");
  JsonSetPath(doc, "a.list[1]", "y");
  JsonSetPath(doc, "a.list[0]", "z");
  JsonSetPath(doc, "a.b", Json::array());
  EXPECT_EQ(JsonToText(doc), R"({"a":{"b":[],"list":["z","y"]}})");
  JsonSetPath(doc, "", 5);
  EXPECT_EQ(doc, 5);
}

TEST(Json, TextAroundAMemberReadsAsTheWholeText) {
  // Hostile texts elsewhere in the document (one that looks like the
  // member) change nothing: the parts come from the document's structure.
  const Json doc = Json::parse(R"({"first":"\"objects\":1","result":{"a":[1,{"objects":2}],"objects":{"k":"\u00e9"},)"
                               R"("last":null},"tail":"x\ud83d\ude00"})");
  struct Case {
    const char* path;
    const char* member;  // its text; nullptr when the path names none
  } cases[] = {
      {"result.objects", R"({"k":"é"})"},
      {"first", R"("\"objects\":1")"},
      {"tail", R"("x😀")"},
      {"result", R"({"a":[1,{"objects":2}],"objects":{"k":"é"},"last":null})"},
      {"result.last", "null"},
      {"result.missing", nullptr},
      {"result.a.objects", nullptr},  // through an array
      {"first.x", nullptr},           // through a text
      {"result.a[1]", nullptr},       // an item is no member
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string before = "left over", after = "left over";
    const bool found = JsonTextAround(doc, c.path, before, after);
    ASSERT_EQ(found, c.member != nullptr);
    if (found) {
      EXPECT_EQ(before + c.member + after, JsonToText(doc));
    }
  }
  // Appended text is the text.
  std::string out = "[";
  JsonAppendText(doc, out);
  EXPECT_EQ(out, "[" + JsonToText(doc));
}

TEST(Json, SetPathRefusesWhatItCannotBuild) {
  Json doc = Json::parse(R"({"s":"text","l":[1]})");
  const Json before = doc;
  for (const char* path : {"s.x", "l[3]", "l.x", "a..b", "a[", "[0]", "new[1]", "new.list[0][2]"}) {
    SCOPED_TRACE(path);
    try {
      JsonSetPath(doc, path, 1);
      FAIL() << "no error";
    } catch (const EArgumentException& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(doc, before);
}

}  // namespace
}  // namespace kavo
