/*
 * Runs one child process and ends it on request. Start first stops a child still held, then forks
 * and replaces the new process with the program. pid_ is the shared state: positive while a child
 * is unreaped, set back to -1 once waitpid has collected it.
 */
#include "support/test_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace kavo::testing {

void TestChild::Start(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd) {
  Stop();
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ > 0) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the test process went before the call
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(1);
  dup2(null, 0);
  dup2(stdout_fd >= 0 ? stdout_fd : null, 1);
  // Descriptor 1 is already redirected, so standard error follows it when no descriptor was given.
  dup2(stderr_fd >= 0 ? stderr_fd : 1, 2);
  execv(args[0], args.data());
  _exit(127);
}

bool TestChild::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

void TestChild::Stop(int grace_ms) {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int waited_ms = 0; waited_ms < grace_ms; waited_ms += 10) {
    if (Exited()) return;
    usleep(10 * 1000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace kavo::testing
