#include "platform/utf16.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(Utf16, RoundTripsAndReplacesIllFormedInput) {
  for (const std::string& text : {std::string("plain"), std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91"),
                                  std::string()})
    EXPECT_EQ(Utf16LeToUtf8(Utf8ToUtf16Le(text)), text);
  EXPECT_EQ(Utf8ToUtf16Le("\xFF"), Bytes({0xFD, 0xFF}));
  EXPECT_EQ(Utf16LeToUtf8(Bytes({0x3D, 0xD8, 'a', 0})), "\xEF\xBF\xBD" "a");  // a lone high surrogate
  EXPECT_EQ(Utf16LeToUtf8(Bytes({'a', 0, 'b'})), "a");
  EXPECT_TRUE(IsValidUtf8("\xEF\xBF\xBD\xC3\xA9"));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));
}

}  // namespace
}  // namespace kavo
