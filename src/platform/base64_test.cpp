/*
 * Checks both Base64 alphabets with fixed pairs in both directions, then with inputs that must
 * give nullopt. The pairs cover tails of one, two and three bytes, and bytes that produce the two
 * characters in which the alphabets differ.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
  // All byte values pass through the codec once; 256 is 85 groups of three and one byte over, so
  // the text ends in two padding characters.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(Base64Test, RefusesWhatIsNotBase64) {
  // Covers a wrong length, a foreign byte, padding in the wrong place and blanks, which are
  // refused by default.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Zg==Zg==", "=Zg=", "a=bc", "Zg=A", "Zm9v\n", "Zm 9v", "===="})
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
}

TEST(Base64Test, SkipsBlanksOnlyWhenAsked) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n", Base64Blanks::kSkip), "foob");
  EXPECT_EQ(Base64Decode(" Zm 9v\t", Base64Blanks::kSkip), "foo");
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n"), std::nullopt);
  // Only blanks are skipped: dropping the line feed leaves five characters, not a multiple of 4.
  EXPECT_EQ(Base64Decode("Zm9\nv!", Base64Blanks::kSkip), std::nullopt);
}

TEST(Base64Test, UrlAlphabetWithoutPadding) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(Base64UrlDecode(c.text), c.bytes);
  }
  EXPECT_EQ(Base64UrlDecode("Zg=="), "f");
  // A lone "Z" holds only 6 bits, and "+/+/" belongs to the standard alphabet.
  for (const char* bad : {"Z", "+/+/", "Zg=A", "Zm9v!", "Zm 9v"}) EXPECT_EQ(Base64UrlDecode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kavo
