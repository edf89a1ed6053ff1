#pragma once
// 64-bit identifiers that grow with time, as scripts draw them with
// kavolicences.make_monotonic_id:
//
//   bits 0-14   a counter within the second
//   bits 15-30  the generator's 16-bit identifier
//   bits 31-63  the Unix time in seconds of the identifier
//
// Within one second the counter runs from 1 to 32767; one more identifier
// in that second is a collision: the time part moves one second ahead and
// the counter starts again from 0, so identifiers stay unique and growing.
// The generator is thread-safe.

#include <cstdint>
#include <functional>
#include <mutex>

namespace kavo {

class UniqueIdentifierGenerator {
 public:
  // The current Unix time in seconds; the system clock when empty.
  using Clock = std::function<uint32_t()>;

  explicit UniqueIdentifierGenerator(uint16_t identifier, Clock clock = {});

  int64_t ComputeNew();

  struct Stats {
    uint16_t identifier = 0;
    uint64_t computed_count = 0;
    uint32_t collisions = 0;
    uint32_t last_unix_create_time = 0;
  };
  Stats GetStats() const;
  uint16_t Identifier() const { return identifier_; }

 private:
  const uint16_t identifier_;
  const Clock clock_;
  mutable std::mutex mutex_;
  uint32_t last_unix_create_time_ = 0;
  uint32_t counter_ = 0;
  uint64_t computed_count_ = 0;
  uint32_t collisions_ = 0;
};

}  // namespace kavo
