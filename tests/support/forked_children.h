#pragma once
// Processes of a test that race for the same files (a cache, a lock): the
// children are forked first and held on a pipe, then released together, so
// they really meet; the test waits for all of them.

#include <sys/types.h>

#include <functional>

namespace kavo::testing {

// Forks `count` children that each run `body(index)` once all are forked
// and exit with what it returns (1, its text on standard error, when it
// throws). Fails the calling test, as an assertion, when a child cannot be
// forked or waited for, and for each child that does not exit with 0.
// Call it within ASSERT_NO_FATAL_FAILURE to stop the test there.
void RunForkedTogether(int count, const std::function<int(int index)>& body);

// Waits for `child`, forked by the test, and checks that it exited with 0.
// Fails the calling test, as an assertion, when it cannot be waited for.
void ExpectExitedWithZero(pid_t child);

}  // namespace kavo::testing
