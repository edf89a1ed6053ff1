#pragma once
// tests/servers/fake_ldap.py on a free loopback port: the answers that only
// Active Directory or a hostile server gives (ranged values, a security
// descriptor, a repeating paging cookie, an endless range, a huge length, a
// truncated message, silence). One mode per server, run as a ChildProcess
// (support/child_process.h): stopped by the destructor, and gone with the
// test process whatever ends that one.

#include <cstdint>
#include <string>

#include "support/python_server.h"

namespace kavo::testing {

class FakeLdapServer {
 public:
  // Throws std::runtime_error when the server does not start. `options`:
  // the JSON some modes read (see fake_ldap.py).
  explicit FakeLdapServer(const std::string& mode, const std::string& options = "{}");
  FakeLdapServer(const FakeLdapServer&) = delete;
  FakeLdapServer& operator=(const FakeLdapServer&) = delete;

  uint16_t port() const { return server_.port(); }
  std::string Uri() const { return "ldap://127.0.0.1:" + std::to_string(port()); }

 private:
  PythonTestServer server_;
};

}  // namespace kavo::testing
