#pragma once
// Spreading independent pieces of work (file digests, deflate chunks) over
// the processors this process may run on. The work never depends on the
// number of threads: results land in per-item slots, so the outcome is the
// same on one core and on many.

#include <cstddef>
#include <functional>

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

}  // namespace kavo
