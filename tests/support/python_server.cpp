#include "support/python_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_support.h"

namespace kavo::testing {

PythonTestServer::PythonTestServer(const std::string& script, const std::vector<std::string>& arguments) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tests/servers/" + script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  child_.Start(argv, out[1], 2);
  close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int port = 0;
  try {
    port = line.empty() ? 0 : std::stoi(line);
  } catch (const std::exception&) {
  }
  if (port <= 0 || port > 65535) throw std::runtime_error(script + " did not start");
  port_ = static_cast<uint16_t>(port);
  first_line_ = line.substr(0, line.find('\n'));
}

}  // namespace kavo::testing
