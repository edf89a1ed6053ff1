#include "platform/synchronize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/errors.h"

namespace kavo {
namespace {

// Runs the queue until `done` or about 10 seconds went by.
template <typename Done>
void PumpUntil(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) CheckSynchronize(10);
}

TEST(SynchronizeTest, CallsRunOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  std::vector<int> seen;
  std::atomic<bool> ran_on_main{true};
  WorkerThread worker;
  worker.Start([&](WorkerThread& self) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(self.Synchronize([&, i] {
        if (!IsMainThread()) ran_on_main = false;
        seen.push_back(i);
      }));
    }
  });
  PumpUntil([&] { return worker.Finished(); });
  worker.Join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(ran_on_main);
  EXPECT_FALSE(worker.Error());
  // Nothing queued: waits the time-out and reports that nothing ran.
  EXPECT_FALSE(CheckSynchronize(1));
}

TEST(SynchronizeTest, AWakeEndsTheWaitWithNothingRun) {
  // Woken before or during the wait, the main thread looks again at once;
  // missed, it would wait the whole time-out (far beyond the test's).
  constexpr int64_t kLongerThanAnyTestMS = int64_t{24} * 3600 * 1000;
  std::atomic<bool> changed{false};
  WorkerThread worker;
  worker.Start([&](WorkerThread&) {
    changed = true;
    WakeMainThread();
  });
  EXPECT_FALSE(CheckSynchronize(kLongerThanAnyTestMS));
  EXPECT_TRUE(changed);
  worker.Join();
  // The wake was taken: the next check waits its time-out again.
  EXPECT_FALSE(CheckSynchronize(1));
}

TEST(SynchronizeTest, ErrorsTravelBackToTheWorker) {
  WorkerThread worker;
  std::string caught;
  worker.Start([&](WorkerThread& self) {
    try {
      self.Synchronize([] { throw EConvertError("bad value"); });
    } catch (const EConvertError& e) {
      caught = e.what();
    }
    throw EInOutError("left the body");
  });
  PumpUntil([&] { return worker.Finished(); });
  worker.Join();
  EXPECT_EQ(caught, "bad value");
  ASSERT_TRUE(worker.Error());
  EXPECT_THROW(std::rethrow_exception(worker.Error()), EInOutError);
}

TEST(SynchronizeTest, AbortReleasesAWorkerWaitingForTheMainThread) {
  WorkerThread worker;
  std::atomic<bool> posting{false};
  bool result = true, ran = false;
  int aborts = 0;
  worker.Start(
      [&](WorkerThread& self) {
        posting = true;
        result = self.Synchronize([&] { ran = true; });
        EXPECT_TRUE(self.Terminated());
        // Once terminated, posting again returns at once.
        EXPECT_FALSE(self.Synchronize([&] { ran = true; }));
      },
      [&] { ++aborts; });
  while (!posting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The main thread never pumps: without the abort dropping the call, the
  // join would wait forever.
  worker.Abort();
  worker.Join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran);
  EXPECT_EQ(aborts, 1);
  EXPECT_FALSE(CheckSynchronize(0));
}

// Many workers posting while the owner aborts and joins them at random
// moments, with and without pumping: nothing may hang or run a call of a
// thread after its Abort returned... or crash (also run under
// ThreadSanitizer, KAVO_TSAN).
TEST(SynchronizeTest, AbortWhilePostingNeverHangs) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ran{0};
    std::vector<std::unique_ptr<WorkerThread>> workers;
    for (int w = 0; w < 4; ++w) {
      workers.push_back(std::make_unique<WorkerThread>());
      workers.back()->Start([&](WorkerThread& self) {
        while (!self.Terminated()) self.Synchronize([&] { ran.fetch_add(1); });
      });
    }
    if (round % 2) CheckSynchronize(round % 7);
    for (auto& worker : workers) {
      worker->Abort();
      if (round % 3 == 0) CheckSynchronize(0);
      worker->Join();
      EXPECT_TRUE(worker->Finished());
    }
    const int after_join = ran.load();
    EXPECT_FALSE(CheckSynchronize(0));
    EXPECT_EQ(ran.load(), after_join);
  }
}

TEST(SynchronizeTest, DestructorAbortsAndJoins) {
  std::atomic<bool> ended{false};
  {
    WorkerThread worker;
    worker.Start([&](WorkerThread& self) {
      while (self.Synchronize([] {})) {
      }
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

TEST(SynchronizeTest, ThreadMayEndItsOwnObject) {
  struct Owner {
    WorkerThread thread;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> done{false};
  std::weak_ptr<Owner> watch = owner;
  owner->thread.Start([keep = owner, &done](WorkerThread&) mutable {
    keep.reset();  // the last reference after the creator let go
    done = true;
  });
  owner.reset();
  for (int i = 0; i < 1000 && !(done && watch.expired()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(done);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kavo
