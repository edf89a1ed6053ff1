#include "support/forked_children.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <vector>

namespace kavo::testing {

namespace {

// The children reaped however the caller's assertions end it.
class Children {
 public:
  ~Children() {
    for (const pid_t pid : pids_) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  void Add(pid_t pid) { pids_.push_back(pid); }
  // Waits for each child and checks that it exited with 0.
  void WaitAll() {
    std::vector<pid_t> pids;
    pids.swap(pids_);
    for (const pid_t pid : pids) ASSERT_NO_FATAL_FAILURE(ExpectExitedWithZero(pid));
  }

 private:
  std::vector<pid_t> pids_;
};

// Closes the pipe's ends still open, which releases the children.
struct StartSignal {
  int fds[2] = {-1, -1};
  ~StartSignal() { Release(); }
  void Release() {
    for (int& fd : fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
};

}  // namespace

void RunForkedTogether(int count, const std::function<int(int index)>& body) {
  Children children;
  StartSignal go;
  ASSERT_EQ(pipe(go.fds), 0);
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go.fds[1]);
      char c;
      (void)!read(go.fds[0], &c, 1);  // all start together
      int code = 0;
      try {
        code = body(i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
        code = 1;
      }
      _exit(code);
    }
    children.Add(pid);
  }
  go.Release();
  children.WaitAll();
}

void ExpectExitedWithZero(pid_t child) {
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace kavo::testing
