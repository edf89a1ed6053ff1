/*
 * Runs indexed work on threads that take the next index from one shared atomic counter, so a
 * thread held up by a slow item leaves the rest to the others. A round lives on the stack of the
 * calling For, which publishes a pointer to it under the pool's mutex, wakes the threads and
 * waits. They join in Serve and take items in Drain. Since the round dies with that call, For
 * returns only when no thread is counted in it and the pointer is cleared.
 */
#include "packaging/parallel_work.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kavo {

unsigned UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails where the kernel's mask is larger than cpu_set_t; hardware_concurrency may in
  // turn answer 0, hence the floor of 1.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                 const std::function<void()>& tick) {
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      work(i);
      if (tick) tick();
    }
    if (count == 0 && tick) tick();
    return;
  }
  WorkerPool pool(static_cast<unsigned>(std::min<size_t>(threads, count)));
  pool.For(count, work, tick);
}

struct WorkerPool::Round {
  size_t count;
  const std::function<void(size_t)>* work;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::exception_ptr failure;

  void Fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = std::move(error);
    stop = true;
  }
};

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  try {
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { Serve(); });
  } catch (...) {
    // Not every thread could start: the running ones do the work.
    if (threads_.empty()) throw;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex: otherwise a thread that has just tested the condition but does not
    // sleep yet would miss the wake-up, and join would hang.
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Drain(Round& round) {
  // Nothing may leave a thread: the first error goes to the caller.
  try {
    while (!round.stop) {
      // Each thread overshoots once when the items run out: 3 items and 4 threads can leave the
      // counter at 7, so the end test is >=.
      const size_t i = round.next.fetch_add(1);
      if (i >= round.count) break;
      (*round.work)(i);
    }
  } catch (...) {
    round.Fail(std::current_exception());
  }
}

void WorkerPool::Serve() {
  uint64_t joined = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The round number keeps a thread that has finished its share from joining the same round
    // again while round_ is still set.
    start_.wait(lock, [&] { return stop_ || (round_ != nullptr && rounds_ != joined); });
    if (stop_) return;
    joined = rounds_;
    Round& round = *round_;
    // Counted under the same lock that read round_, so For cannot see zero and destroy the round
    // in between.
    ++running_;
    lock.unlock();
    Drain(round);
    lock.lock();
    if (--running_ == 0) done_.notify_all();
  }
}

void WorkerPool::For(size_t count, const std::function<void(size_t)>& work, const std::function<void()>& tick) {
  if (count == 0) {
    if (tick) tick();
    return;
  }
  Round round;
  round.count = count;
  round.work = &work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    round_ = &round;
    ++rounds_;
  }
  start_.notify_all();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Done once every item is taken and no thread is in the round; a
    // thread that wakes later finds no round to join.
    const bool all_done = done_.wait_for(lock, std::chrono::milliseconds(200), [&] {
      return running_ == 0 && (round.stop || round.next.load() >= count);
    });
    if (all_done) round_ = nullptr;
    if (tick && !round.stop) {
      // The tick is the caller's code and may be slow; threads need this mutex to join and leave
      // the round.
      lock.unlock();
      try {
        tick();
      } catch (...) {
        round.Fail(std::current_exception());
      }
      lock.lock();
    }
    if (all_done) break;
  }
  lock.unlock();
  if (round.failure) std::rethrow_exception(round.failure);
}

}  // namespace kavo
