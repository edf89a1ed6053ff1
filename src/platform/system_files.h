#pragma once
// The machine's own description files (/proc, /sys, /etc/os-release) as the
// information functions read them.
//
// Every such file is read below one root folder: "/" on a real machine;
// tests point it at a fixture tree holding the same paths, so the readers
// run the same code as on a machine. The kernel's files are small, but they
// are outside input like any other: a read stops at a bound, a FIFO or a
// device in their place is never opened for reading, and a file that is
// missing or unreadable is an ordinary outcome (many machines lack some of
// them), not an error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavo {

// The root the machine's files are read under; "/" unless a test set
// another one.
std::string SystemRoot();
// Points every reader at `root` ("" gives "/" back). For tests only.
void SetSystemRootForTests(std::string root);

// `absolute` ("/proc/cpuinfo") below `root`.
std::string SystemPathUnder(std::string_view root, std::string_view absolute);
// `absolute` below SystemRoot().
std::string SystemPath(std::string_view absolute);

// Files of /proc and /sys are read whole up to this size by default.
inline constexpr size_t kMaxSystemFileSize = size_t{1} << 20;

// The content of the regular file `path` (links followed), or nullopt when
// it is missing, unreadable, not a regular file or larger than `max_size`.
// The kernel's files report no size, so the bound is checked while reading.
std::optional<std::string> ReadSystemFile(const std::string& path, size_t max_size = kMaxSystemFileSize);

// The first line of a one-value file (a /sys attribute), without its line
// end and trailing blanks; nullopt as ReadSystemFile.
std::optional<std::string> ReadSystemValue(const std::string& path);

}  // namespace kavo
