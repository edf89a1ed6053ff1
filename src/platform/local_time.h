#pragma once
// The machine's local time of a moment.
//
// glibc converts under a lock of its own, which fork() does not take: a
// thread converting when another forks (a download's thread writing a line
// of the log, without the interpreter's lock) leaves the child's own
// conversions waiting for good. Conversions of code that may run so go
// through here, under a ForkSafeMutex, which fork() waits for.

#include <ctime>

namespace kavo {

// localtime_r of `seconds`; false when the conversion fails.
bool LocalTimeOf(std::time_t seconds, std::tm& out);

}  // namespace kavo
