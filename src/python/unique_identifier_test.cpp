/*
 * Checks the bit layout, the growth and the counter overflow of the identifiers, with a clock the
 * test supplies so that each second is exact.
 */
#include "python/unique_identifier.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(UniqueIdentifierTest, LayoutAndGrowth) {
  uint32_t now = 1'700'000'000;
  // The lambda captures by reference, so changing now later moves the generator's clock.
  UniqueIdentifierGenerator generator(100, [&] { return now; });
  const int64_t first = generator.ComputeNew();
  EXPECT_EQ(first & 0x7FFF, 1);
  EXPECT_EQ((first >> 15) & 0xFFFF, 100);
  EXPECT_EQ(first >> 31, now);
  // The counter holds the lowest bits, so a second draw in the same second differs by exactly one.
  EXPECT_EQ(generator.ComputeNew(), first + 1);
  now += 5;
  const int64_t later = generator.ComputeNew();
  EXPECT_EQ(later >> 31, now);
  EXPECT_EQ(later & 0x7FFF, 1);
  EXPECT_EQ(generator.GetStats().computed_count, 3u);
  EXPECT_EQ(generator.GetStats().last_unix_create_time, now);
}

TEST(UniqueIdentifierTest, ACollisionMovesTheTimeAhead) {
  const uint32_t now = 1'700'000'000;
  UniqueIdentifierGenerator generator(7, [&] { return now; });
  int64_t previous = 0;
  // The first draw gives counter 1, so 32767 draws end on 0x7FFF without a collision.
  for (int i = 0; i < 32767; ++i) {
    const int64_t id = generator.ComputeNew();
    ASSERT_GT(id, previous);
    previous = id;
  }
  EXPECT_EQ(previous & 0x7FFF, 0x7FFF);
  EXPECT_EQ(generator.GetStats().collisions, 0u);
  // Draw 32768 finds the counter full: the time part becomes now + 1 and the counter 0, though the
  // clock stands still.
  const int64_t next = generator.ComputeNew();
  EXPECT_GT(next, previous);
  EXPECT_EQ(next >> 31, now + 1);
  EXPECT_EQ(next & 0x7FFF, 0);
  EXPECT_EQ(generator.GetStats().collisions, 1u);
  // The real clock catching up with the time taken ahead does not reset.
  EXPECT_EQ(generator.ComputeNew(), next + 1);
}

}  // namespace
}  // namespace kavo
