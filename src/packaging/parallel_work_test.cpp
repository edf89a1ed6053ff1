#include "packaging/parallel_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavo {
namespace {

// Each item once, whatever the number of threads or items; the first
// error stops the items not yet started and reaches the caller.
TEST(WorkerPool, EveryItemOnceAndErrorsReachTheCaller) {
  struct Case {
    unsigned threads;
    size_t count;
  };
  for (const Case c : {Case{1, 0}, Case{1, 5}, Case{4, 1}, Case{4, 3}, Case{8, 10000}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items");
    WorkerPool pool(c.threads);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::atomic<int>> seen(c.count);
      int ticks = 0;
      pool.For(c.count, [&](size_t i) { seen[i].fetch_add(1); }, [&] { ++ticks; });
      for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
      EXPECT_GE(ticks, 1);  // at least once, at the end
    }
  }
}

TEST(WorkerPool, AFailedRoundLeavesThePoolUsable) {
  WorkerPool pool(4);
  // Without the stop this round would never end.
  EXPECT_THROW(pool.For(SIZE_MAX / 2,
                        [&](size_t i) {
                          if (i == 10) throw std::runtime_error("item 10");
                        }),
               std::runtime_error);
  EXPECT_THROW(pool.For(5, [](size_t) {}, [] { throw std::runtime_error("cancelled"); }), std::runtime_error);
  std::atomic<size_t> after{0};
  pool.For(1000, [&](size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 1000u);
}

// The point of the pool: every round runs on the same threads, so what a
// thread keeps for itself is made once.
TEST(WorkerPool, RoundsRunOnTheSameThreads) {
  WorkerPool pool(3);
  std::mutex mutex;
  std::set<std::thread::id> ids;
  for (int round = 0; round < 20; ++round) {
    pool.For(300, [&](size_t) {
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
  }
  EXPECT_LE(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace kavo
