#include "platform/load_once.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/forked_children.h"

namespace kavo {
namespace {

struct Loaded {
  int value;
};

TEST(LoadOnce, OneLoadForAllThreadsAndAnotherAfterAFailure) {
  std::atomic<const Loaded*> slot{nullptr};
  EXPECT_THROW(LoadOnce(slot, []() -> Loaded { throw std::runtime_error("not there yet"); }), std::runtime_error);
  std::atomic<int> loads{0};
  std::vector<const Loaded*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &LoadOnce(slot, [&] {
        ++loads;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Loaded{42};
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(loads, 1);
  for (const Loaded* loaded : seen) EXPECT_EQ(loaded, slot.load());
  EXPECT_EQ(slot.load()->value, 42);
}

// A thread is loading when another forks: the fork waits for the load, so
// the child finds it done rather than a lock held by a thread it has not.
TEST(LoadOnce, AForkWaitsForTheLoadUnderWay) {
  std::atomic<const Loaded*> slot{nullptr};
  std::atomic<bool> loading{false};
  std::thread loader([&] {
    LoadOnce(slot, [&] {
      loading = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return Loaded{42};
    });
  });
  while (!loading) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);  // a child left waiting ends as failed
    const bool found_done = slot.load() != nullptr;
    const Loaded& loaded = LoadOnce(slot, [] { return Loaded{7}; });
    _exit(found_done && loaded.value == 42 ? 0 : 3);
  }
  loader.join();
  ASSERT_GT(child, 0);
  testing::ExpectExitedWithZero(child);
}

// A thread is in the middle of a two-step change under the lock when
// another forks. Held briefly, the fork waits for the change: the child
// finds it whole and the lock free. Held across waits, the fork does not
// wait (the holder, here, waits for the fork to return): the child finds
// the lock free, the holder having no thread there.
TEST(ForkSafeMutex, AForkChildFindsTheLockFree) {
  struct Case {
    ForkSafeMutex::Held held;
    bool child_sees_the_change;
  };
  for (const Case c : {Case{ForkSafeMutex::Held::kBriefly, true}, Case{ForkSafeMutex::Held::kAcrossWaits, false}}) {
    SCOPED_TRACE(static_cast<int>(c.held));
    ForkSafeMutex mutex(c.held);
    int first = 0;
    int second = 0;
    std::atomic<bool> holding{false};
    std::atomic<bool> forked{false};
    std::thread holder([&] {
      const std::lock_guard<ForkSafeMutex> lock(mutex);
      first = 1;
      holding = true;
      if (c.held == ForkSafeMutex::Held::kBriefly) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      } else {
        while (!forked) std::this_thread::yield();
      }
      second = 1;
    });
    while (!holding) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);  // a child left waiting ends as failed
      const bool whole = first == 1 && second == 1;
      mutex.lock();
      mutex.unlock();
      _exit(whole == c.child_sees_the_change ? 0 : 3);
    }
    forked = true;
    holder.join();
    ASSERT_GT(child, 0);
    testing::ExpectExitedWithZero(child);
  }
}

// An object's lock that a thread of the parent holds (across a wait on a
// peer) when another forks: the child takes it, again and again (the
// recursive one within itself too), and another thread of the child
// waits its turn as usual. The parent's holder lets go as if nothing
// happened. The object is the parent's, and MadeInProcess says so.
template <class M>
void ExpectAForkChildFindsTheObjectsLockFree() {
  ProcessLocalLock<M> lock;
  MadeInProcess made;
  std::atomic<bool> holding{false};
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    const std::lock_guard guard(lock);
    holding = true;
    while (!forked) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);  // a child left waiting ends as failed
    if (made.Here()) _exit(3);
    lock.lock();
    if constexpr (std::is_same_v<M, std::recursive_mutex>) {
      lock.lock();
      lock.unlock();
    }
    std::atomic<bool> taken{false};
    std::thread other([&] {
      const std::lock_guard guard(lock);
      taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool waited = !taken;
    lock.unlock();
    other.join();
    made.Claim();
    _exit(waited && taken && made.Here() ? 0 : 4);
  }
  forked = true;
  holder.join();
  ASSERT_GT(child, 0);
  testing::ExpectExitedWithZero(child);
  EXPECT_TRUE(made.Here());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(ProcessLocalLock, AForkChildFindsTheObjectsLockFree) {
  ExpectAForkChildFindsTheObjectsLockFree<std::mutex>();
  ExpectAForkChildFindsTheObjectsLockFree<std::recursive_mutex>();
}

}  // namespace
}  // namespace kavo
