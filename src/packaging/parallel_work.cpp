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
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                 const std::function<void()>& tick) {
  if (count == 0) {
    if (tick) tick();
    return;
  }
  if (threads <= 1 || count == 1) {
    for (size_t i = 0; i < count; ++i) {
      work(i);
      if (tick) tick();
    }
    return;
  }

  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable done_cv;
  size_t finished_workers = 0;
  std::exception_ptr failure;

  auto record_failure = [&](std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = std::move(error);
    stop = true;
  };

  const size_t worker_count = std::min<size_t>(threads, count);
  std::vector<std::thread> workers;
  workers.reserve(worker_count);
  auto worker = [&] {
    // Nothing may leave a thread: the first error goes to the caller.
    try {
      while (!stop) {
        const size_t i = next.fetch_add(1);
        if (i >= count) break;
        work(i);
      }
    } catch (...) {
      record_failure(std::current_exception());
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++finished_workers;
    done_cv.notify_all();
  };
  try {
    for (size_t t = 0; t < worker_count; ++t) workers.emplace_back(worker);
  } catch (...) {
    // Not every thread could start: the running ones finish the work.
    if (workers.empty()) throw;
  }

  const size_t started = workers.size();
  for (;;) {
    bool all_done = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      all_done = done_cv.wait_for(lock, std::chrono::milliseconds(200),
                                  [&] { return finished_workers == started; });
    }
    if (tick && !stop) {
      try {
        tick();
      } catch (...) {
        record_failure(std::current_exception());
      }
    }
    if (all_done) break;
  }
  for (std::thread& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kavo
