#pragma once
// Spreading independent pieces of work (file digests, deflate chunks) over
// the processors this process may run on. The work never depends on the
// number of threads: results land in per-item slots, so the outcome is the
// same on one core and on many.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavo {

// Processors this process may run on (its affinity mask, so "taskset -c 0"
// gives 1), at least 1.
unsigned UsableCpuCount();

// Runs `work(i)` for every i in [0, count) on up to `threads` threads. With
// one thread, or one item, everything runs on the caller's thread. The
// caller's thread otherwise waits and calls `tick()` (when given) about
// every 200 milliseconds and once at the end; `tick` may throw to stop the
// work (a cancel). The first exception thrown by `work` or `tick` stops the
// items not yet started, waits for the running ones and is thrown again
// here.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                 const std::function<void()>& tick = {});

// Threads kept for many rounds of such work: a job that spreads each of
// its pieces over the processors starts its threads once, not once per
// piece, and what a thread keeps for itself (thread_local) serves every
// piece. For runs a round as ParallelFor does; one round at a time, from
// one thread. The destructor stops the threads.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void For(size_t count, const std::function<void(size_t)>& work, const std::function<void()>& tick = {});
  size_t threads() const { return threads_.size(); }

 private:
  struct Round;
  void Serve();
  static void Drain(Round& round);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  Round* round_ = nullptr;  // the round being run, null between rounds
  uint64_t rounds_ = 0;     // started so far: a thread joins each once
  size_t running_ = 0;      // threads in the current round
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kavo
