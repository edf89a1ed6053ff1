#pragma once
// A server process started by a test: it dies with the test process
// whatever ends that one (PR_SET_PDEATHSIG), and Stop() (or the
// destructor) ends it with SIGTERM, then SIGKILL after a grace time.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavo::testing {

class TestChild {
 public:
  TestChild() = default;
  ~TestChild() { Stop(); }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  // Runs argv[0] (a path) with standard input from /dev/null, standard
  // output to `stdout_fd` (or /dev/null when -1) and standard error to
  // `stderr_fd` (or wherever standard output goes when -1). Throws
  // std::runtime_error when it cannot be started.
  void Start(const std::vector<std::string>& argv, int stdout_fd = -1, int stderr_fd = -1);
  // True (and the child reaped) once it has ended.
  bool Exited();
  void Stop(int grace_ms = 5000);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kavo::testing
