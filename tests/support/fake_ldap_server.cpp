#include "support/fake_ldap_server.h"

#include <stdexcept>

#include "support/test_support.h"

namespace kavo::testing {

FakeLdapServer::FakeLdapServer(const std::string& mode)
    : child_({.argv = {"/usr/bin/python3", SourceDir() + "/tests/servers/fake_ldap.py", mode}}) {
  // The first line of its output is the port it listens on.
  const int port = std::stoi(child_.WaitForOutput("^(\\d+)\n"));
  if (port <= 0 || port > 65535)
    throw std::runtime_error("fake_ldap.py " + mode + " gave the port " + std::to_string(port));
  port_ = static_cast<uint16_t>(port);
}

}  // namespace kavo::testing
