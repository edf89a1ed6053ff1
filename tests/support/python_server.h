#pragma once
// A test server of ours, tests/servers/<script> run by /usr/bin/python3,
// that prints the port it listens on (a free loopback port) as its first
// line of output; a server on several ports prints them all on that line.
// A ChildProcess (support/child_process.h): it never outlives the test.

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace kavo::testing {

class PythonTestServer {
 public:
  // Throws std::runtime_error, with the server's output, when it does not
  // print its port within ten seconds.
  PythonTestServer(const std::string& script, const std::vector<std::string>& arguments);
  PythonTestServer(const PythonTestServer&) = delete;
  PythonTestServer& operator=(const PythonTestServer&) = delete;

  uint16_t port() const { return port_; }
  // All of the first line.
  const std::string& first_line() const { return first_line_; }

 private:
  ChildProcess child_;
  std::string first_line_;
  uint16_t port_ = 0;
};

}  // namespace kavo::testing
