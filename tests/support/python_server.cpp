/*
 * Starts a script as a child process and takes its port from the first line it prints.
 */
#include "support/python_server.h"

#include <stdexcept>

#include "support/test_support.h"

namespace kavo::testing {
namespace {

std::vector<std::string> Argv(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tests/servers/" + script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace

PythonTestServer::PythonTestServer(const std::string& script, const std::vector<std::string>& arguments)
    : child_({.argv = Argv(script, arguments)}), first_line_(child_.WaitForOutput("^([0-9 ]+)\n")) {
  // stoi stops at the first space, so "40001 40002" gives port 40001; the other ports are left to
  // readers of first_line().
  const int port = std::stoi(first_line_);
  if (port <= 0 || port > 65535) throw std::runtime_error(script + " gave the port " + std::to_string(port));
  port_ = static_cast<uint16_t>(port);
}

}  // namespace kavo::testing
