/*
 * Starts a real tinyproxy on a loopback port and exposes its address and log. The constructor
 * hands StartOnFreePort a callback that writes the configuration for a given port and returns the
 * command line, then keeps the resulting process. Configuration, log and output share the object's
 * temporary folder.
 */
#include "support/tinyproxy_server.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace kavo::testing {
namespace {

constexpr const char* kTinyProxy = "/usr/bin/tinyproxy";

}  // namespace

TinyProxy::TinyProxy() {
  if (access(kTinyProxy, X_OK) != 0) throw std::runtime_error(std::string(kTinyProxy) + " is missing (Debian tinyproxy)");
  const std::string d = dir_.str();
  ServerOnPort server = StartOnFreePort([&](int port) {
    port_ = port;
    // No ConnectPort line: CONNECT is allowed to every port (the test
    // servers listen on free ports, not on 443).
    WriteFile(dir_ / "tinyproxy.conf", "Port " + std::to_string(port) +
                                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                           "LogLevel Info\nLogFile \"" +
                                           d + "/tinyproxy.log\"\nDisableViaHeader Yes\n");
    // Dropped so that Log() shows no lines from an earlier run of this callback.
    std::filesystem::remove(dir_ / "tinyproxy.log");
    return ChildOptions{.argv = {kTinyProxy, "-d", "-c", d + "/tinyproxy.conf"}, .log_file = d + "/tinyproxy.out"};
  });
  process_ = std::move(server.process);
}

// process_ is declared after dir_, so it is destroyed first, while the folder still exists.
TinyProxy::~TinyProxy() = default;

std::string TinyProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::Log() const {
  const std::string path = dir_ / "tinyproxy.log";
  return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

std::string TinyProxy::Executable() { return kTinyProxy; }

}  // namespace kavo::testing
