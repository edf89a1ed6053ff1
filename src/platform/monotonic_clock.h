#pragma once
// Milliseconds of the monotonic clock: for time-outs, pacing and the
// start and end ticks of requests (never for dates).

#include <chrono>
#include <cstdint>

namespace kavo {

inline int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kavo
