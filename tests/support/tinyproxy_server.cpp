#include "support/tinyproxy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/nginx_server.h"

extern char** environ;

namespace kavo::testing {
namespace {

constexpr const char* kTinyProxy = "/usr/bin/tinyproxy";

bool Answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

TinyProxy::TinyProxy() {
  if (access(kTinyProxy, X_OK) != 0) throw std::runtime_error(std::string(kTinyProxy) + " is missing (Debian tinyproxy)");
  // The free port may be taken before tinyproxy binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    if (Start()) return;
  }
  throw std::runtime_error("tinyproxy found no free loopback port; its log says:\n" + Log());
}

TinyProxy::~TinyProxy() { Stop(); }

std::string TinyProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::Log() const {
  const std::string path = dir_ / "tinyproxy.log";
  return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

std::string TinyProxy::Executable() { return kTinyProxy; }

bool TinyProxy::Start() {
  const std::string d = dir_.str();
  // No ConnectPort line: CONNECT is allowed to every port (the test
  // servers listen on free ports, not on 443).
  WriteFile(dir_ / "tinyproxy.conf", "Port " + std::to_string(port_) +
                                         "\nListen 127.0.0.1\nBindSame no\nTimeout 30\nMaxClients 20\n"
                                         "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" +
                                         d + "/tinyproxy.log\"\nDisableViaHeader Yes\n");
  std::filesystem::remove(dir_ / "tinyproxy.log");
  const std::string conf = dir_ / "tinyproxy.conf";
  std::vector<std::string> argv = {kTinyProxy, "-d", "-c", conf};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir_ / "tinyproxy.out";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, kTinyProxy, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start ") + kTinyProxy + ": " + strerror(rc));
  }
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 20) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string log = Log() + ReadFile(out);
      if (log.find("Address already in use") != std::string::npos || log.find("Could not create") != std::string::npos)
        return false;
      throw std::runtime_error("tinyproxy exited at start (status " + std::to_string(status) + "):\n" + log);
    }
    if (Answers(port_)) return true;
    usleep(20 * 1000);
  }
  Stop();
  throw std::runtime_error("tinyproxy does not answer on port " + std::to_string(port_) + ":\n" + Log());
}

void TinyProxy::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int waited_ms = 0; waited_ms < 5000; waited_ms += 10) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    usleep(10 * 1000);
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace kavo::testing
