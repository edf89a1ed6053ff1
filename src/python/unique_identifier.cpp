/*
 * Packs a time, the generator's identifier and a counter into one integer under a mutex, so the
 * values keep growing even when the clock stalls or steps back.
 */
#include "python/unique_identifier.h"

#include <chrono>

namespace kavo {
namespace {

constexpr uint32_t kCounterMask = 0x7FFF;

uint32_t SystemUnixSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

UniqueIdentifierGenerator::UniqueIdentifierGenerator(uint16_t identifier, Clock clock)
    : identifier_(identifier), clock_(clock ? std::move(clock) : Clock(&SystemUnixSeconds)) {}

int64_t UniqueIdentifierGenerator::ComputeNew() {
  // Read before the lock, so several threads may run the clock at once; a reading that arrives
  // late fails the test below and the count goes on in the stored second.
  const uint32_t now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (now > last_unix_create_time_) {
    last_unix_create_time_ = now;
    counter_ = 0;
  }
  // With 32767 reached in second T, the next value is T+1 with counter 0, still larger because the
  // time sits in higher bits.
  if (counter_ == kCounterMask) {
    ++last_unix_create_time_;
    ++collisions_;
    counter_ = 0;
  } else {
    ++counter_;
  }
  ++computed_count_;
  // Both casts widen before shifting, or high bits would be lost; a 32-bit time ends at bit 62, so
  // the result is never negative.
  return static_cast<int64_t>(counter_ | (static_cast<uint64_t>(identifier_) << 15) |
                              (static_cast<uint64_t>(last_unix_create_time_) << 31));
}

UniqueIdentifierGenerator::Stats UniqueIdentifierGenerator::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {identifier_, computed_count_, collisions_, last_unix_create_time_};
}

}  // namespace kavo
