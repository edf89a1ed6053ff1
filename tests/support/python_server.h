#pragma once
// A test server of ours, tests/servers/<script> run by /usr/bin/python3,
// that prints the port it listens on (a free loopback port) as its first
// line of output. The child dies with the test process
// (PR_SET_PDEATHSIG) and is killed by the destructor.

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_child.h"

namespace kavo::testing {

class PythonTestServer {
 public:
  // Throws std::runtime_error when the server does not print its port
  // within ten seconds.
  PythonTestServer(const std::string& script, const std::vector<std::string>& arguments);
  PythonTestServer(const PythonTestServer&) = delete;
  PythonTestServer& operator=(const PythonTestServer&) = delete;

  uint16_t port() const { return port_; }
  // All of the first line (servers on several ports print them all).
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return child_.pid(); }

 private:
  TestChild child_;
  uint16_t port_ = 0;
  std::string first_line_;
};

}  // namespace kavo::testing
