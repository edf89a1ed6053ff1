#include "directory/member_sets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kavo {
namespace {

// Each insertion answers as a std::set does, while the table grows many
// times over: texts that are prefixes of one another, the empty text, the
// same text again long after it came.
TEST(MemberSets, TextsAreKeptExactlyOnce) {
  TextSet set;
  std::set<std::string> expected;
  std::vector<std::string> texts = {"", "a", "ab", "a", "", "User 1", "user 1", "User 1 (2)", "User 1"};
  for (int i = 0; i < 5000; ++i) texts.push_back("User " + std::to_string(i % 3000));
  for (const std::string& text : texts) {
    EXPECT_EQ(set.Insert(text), expected.insert(text).second) << text;
    EXPECT_TRUE(set.Contains(text)) << text;
  }
  EXPECT_EQ(set.size(), expected.size());
  EXPECT_FALSE(set.Contains("User 3000"));
  EXPECT_FALSE(set.Contains("b"));
  EXPECT_FALSE(TextSet().Contains(""));
}

TEST(MemberSets, HashValuesAreKeptOnce) {
  HashValueSet set;
  std::set<uint32_t> expected;
  // 0 and values that fall into the same slots.
  std::vector<uint32_t> values = {0, 0, 64, 128, 64, UINT32_MAX, 1};
  for (uint32_t i = 0; i < 5000; ++i) values.push_back((i % 3000) * 0x9E3779B9u);
  for (const uint32_t value : values) EXPECT_EQ(set.Insert(value), expected.insert(value).second) << value;
  EXPECT_EQ(set.size(), expected.size());
  set.Clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(set.Insert(0));
  EXPECT_TRUE(set.Insert(64));
}

}  // namespace
}  // namespace kavo
