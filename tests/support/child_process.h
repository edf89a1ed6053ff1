#pragma once
// A program a test starts and must never outlive the test: servers
// (openssl s_server, nginx, the Python servers of tests/servers/) and any
// helper process. Whatever happens to the test binary - a failed
// assertion, an exception, a crash, a kill by the test runner - the child
// and everything it started are gone:
//  - the child runs in a process group of its own, and stopping it signals
//    the whole group (SIGTERM, SIGKILL after a grace time), so what the
//    child forked goes too;
//  - the child asks the kernel for SIGKILL when its parent dies
//    (PR_SET_PDEATHSIG), which covers a crash or SIGKILL of the test binary.
//    The kernel sends it when the THREAD that started the child ends: start
//    a child from a thread that lives at least as long as the child (the
//    main thread, as in SetUpTestSuite, or the test body).
//
//   ChildProcess server({.argv = {"openssl", "s_server", "-accept", ...}});
//   server.WaitForPort(port);                  // or:
//   std::string port = proxy.WaitForOutput("^(\\d+)\n");
//   ...
//   // the destructor stops it (or call Stop() to stop it earlier)
//
// Standard input is /dev/null; standard output and error go together to a
// log file (Output() reads it), which the error messages of this class
// quote so a server that did not start tells why.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kavo::testing {

// Raised by the waits of ChildProcess when the child exited before what was
// awaited happened (its output is in the message).
class ChildExited : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ChildOptions {
  // The program and its arguments; a program name without "/" is looked up
  // in PATH.
  std::vector<std::string> argv;
  // Changes to this process's environment for the child: a value sets the
  // variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Working folder of the child; empty: the test's own.
  std::string cwd;
  // File receiving standard output and error; empty: a file in a
  // temporary folder of the object's own.
  std::string log_file;
};

class ChildProcess {
 public:
  // Starts the program; throws std::runtime_error naming it when it cannot
  // be started (not found, not executable).
  explicit ChildProcess(ChildOptions options);
  // Stop().
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& log_file() const { return log_file_; }
  // What the child wrote so far to standard output and error.
  std::string Output() const;

  // True while the child has not exited.
  bool Running();
  // Once the child exited: its exit status, or 128 + the number of the
  // signal that ended it; nullopt while it runs.
  std::optional<int> ExitCode();

  // Waits until `host`:`port` accepts TCP connections. Throws ChildExited
  // when the child exits first, std::runtime_error when nothing accepts
  // within `timeout_ms`; both with the child's output, the child stopped.
  void WaitForPort(int port, int timeout_ms = 10000, const std::string& host = "127.0.0.1");
  // Waits until the output matches the regular expression `pattern` and
  // gives its first group (the whole match when it has none). Throws as
  // WaitForPort.
  std::string WaitForOutput(const std::string& pattern, int timeout_ms = 10000);

  // Sends SIGTERM to the child's process group, SIGKILL to the group after
  // `grace_ms` or as soon as the child itself exited (for what it left
  // behind), and reaps the child. Does nothing once stopped.
  void Stop(int grace_ms = 5000);

 private:
  // Stops the child and throws `what` with its output, as ChildExited when
  // the child had ended by itself.
  [[noreturn]] void Fail(const std::string& what);

  std::optional<TempDir> log_dir_;
  std::string program_;
  std::string log_file_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// A server that is told its port on the command line (or in a
// configuration file), started on a free loopback port and waited for. The
// port may be taken by another program between the pick and the server's
// bind (the server then exits): another one is tried then, up to
// `attempts` times, and the last failure is raised.
struct ServerOnPort {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};
ServerOnPort StartOnFreePort(const std::function<ChildOptions(int port)>& options_for_port, int attempts = 5);

// The same for a server listening on `count` ports (distinct ones), waited
// for on each.
struct ServerOnPorts {
  std::unique_ptr<ChildProcess> process;
  std::vector<int> ports;
};
ServerOnPorts StartOnFreePorts(size_t count,
                               const std::function<ChildOptions(const std::vector<int>& ports)>& options_for_ports,
                               int attempts = 5);

}  // namespace kavo::testing
