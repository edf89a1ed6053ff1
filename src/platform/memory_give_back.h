#pragma once
// glibc keeps the memory a process frees in its arenas, in the middle of
// their heaps, until malloc_trim gives the free pages back: after a flood of
// connections a server held some 100 MB it no longer used. A
// MemoryGiveBack is told what its owner frees (from any thread) and, on a
// thread of its own, trims once a second when 32 MiB were freed since the
// last trim, or when anything was and the last second freed nothing: once
// an attack or a burst ends, what it held goes back within a few seconds.
// A steady load is trimmed no more than once a second: a trim walks every
// arena under its lock, and the pages it returns are faulted in again by
// the next allocations.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kavo {

class MemoryGiveBack {
 public:
  static constexpr uint64_t kTrimAfter = uint64_t{32} << 20;

  // `also_freed`, when set, is asked each second for the bytes freed
  // elsewhere since it was last asked (a store that counts its own).
  explicit MemoryGiveBack(std::function<uint64_t()> also_freed = {});
  // Stops the thread.
  ~MemoryGiveBack();
  MemoryGiveBack(const MemoryGiveBack&) = delete;
  MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;

  void Freed(uint64_t bytes) { freed_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  void Run();

  const std::function<uint64_t()> also_freed_;
  std::atomic<uint64_t> freed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace kavo
