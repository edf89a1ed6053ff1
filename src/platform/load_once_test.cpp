#include "platform/load_once.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kavo
