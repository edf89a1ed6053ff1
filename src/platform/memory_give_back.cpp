/*
 * Runs a thread that wakes once a second, adds up the bytes reported as freed and calls
 * malloc_trim when enough has gathered.
 */
#include "platform/memory_give_back.h"

#include <malloc.h>

#include <chrono>
#include <utility>

namespace kavo {

MemoryGiveBack::MemoryGiveBack(std::function<uint64_t()> also_freed)
    : also_freed_(std::move(also_freed)), thread_([this] { Run(); }) {}

MemoryGiveBack::~MemoryGiveBack() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MemoryGiveBack::Run() {
  uint64_t pending = 0;  // freed since the last trim
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    const uint64_t freed = freed_.exchange(0, std::memory_order_relaxed) + (also_freed_ ? also_freed_() : 0);
    pending += freed;
    // With 10 MiB freed in one second and nothing in the next, the second wake-up trims.
    if (pending >= kTrimAfter || (pending > 0 && freed == 0)) {
      ::malloc_trim(0);
      pending = 0;
    }
  }
}

}  // namespace kavo
