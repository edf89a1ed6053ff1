#include "platform/json.h"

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

TEST(Json, ParseErrorsNameTheSource) {
  EXPECT_FALSE(JsonTryParse("{").has_value());
  try {
    JsonParse("{", "kavo-get.json");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_NE(std::string(e.what()).find("kavo-get.json"), std::string::npos);
  }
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

}  // namespace
}  // namespace kavo
