#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"

namespace kavo {
namespace {

std::string Serialized(std::string_view text) {
  std::string out;
  JsonAppendText(Json(std::string(text)), out);
  return out;
}

// The pieces a text may hold: each must come out as the serializer writes
// it, alone, between plain bytes, and at every place of a long text (the
// writer looks at several bytes at a time).
TEST(JsonText, StringsAreWrittenAsTheSerializerWritesThem) {
  std::vector<std::string> pieces = {
      "",
      "plain text",
      "\"",
      "\\",
      "/",
      "\x7F",
      "caf\xC3\xA9",                       // 2 bytes
      "\xE6\x97\xA5\xE6\x9C\xAC",          // 3 bytes
      "\xF0\x9F\x98\x80",                  // 4 bytes
      "\xEF\xBF\xBD",                      // U+FFFD itself
      "\xFF\xFE",                          // no UTF-8
      "\xC3",                              // cut short
      "\xE6\x97",                          // cut short
      "\xC0\xAF",                          // overlong
      "\xED\xA0\x80",                      // a surrogate
      "\xF4\x90\x80\x80",                  // beyond U+10FFFF
      "\x80",                              // a continuation byte alone
      "a\xC3\xA9\xFF b",                   // good, then bad
  };
  for (int c = 0; c < 0x20; ++c) pieces.push_back(std::string(1, static_cast<char>(c)));
  for (const std::string& piece : pieces) {
    SCOPED_TRACE(::testing::PrintToString(piece));
    const std::vector<std::string> texts = {
        piece, "x" + piece + "y", std::string(13, 'a') + piece + std::string(5, 'b'),
        piece + piece + piece + std::string(17, 'c') + piece};
    for (const std::string& text : texts) {
      for (size_t at = 0; at <= 9; ++at) {
        const std::string shifted = std::string(at, 'p') + text;
        std::string written = "[";  // appended, not replaced
        JsonAppendString(shifted, written);
        EXPECT_EQ(written, "[" + Serialized(shifted));
      }
    }
  }
}

TEST(JsonText, IntegersAreWrittenAsTheSerializerWritesThem) {
  for (const int64_t value : {int64_t{0}, int64_t{-1}, int64_t{1234567890123}, INT64_MIN, INT64_MAX}) {
    std::string written;
    JsonAppendInteger(value, written);
    EXPECT_EQ(written, JsonToText(Json(value)));
  }
}

}  // namespace
}  // namespace kavo
