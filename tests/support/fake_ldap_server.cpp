#include "support/fake_ldap_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_support.h"

namespace kavo::testing {

FakeLdapServer::FakeLdapServer(const std::string& mode) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  child_.Start({"/usr/bin/python3", SourceDir() + "/tests/servers/fake_ldap.py", mode}, out[1], 2);
  close(out[1]);
  // The first line of its output is the port it listens on.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  const int port = line.empty() ? 0 : std::stoi(line);
  if (port <= 0 || port > 65535) throw std::runtime_error("fake_ldap.py " + mode + " did not start");
  port_ = static_cast<uint16_t>(port);
}

}  // namespace kavo::testing
