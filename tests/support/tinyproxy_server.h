#pragma once
// A real HTTP proxy (Debian's tinyproxy) on a free loopback port, for tests
// of clients that go through a proxy: plain requests in absolute form and
// CONNECT tunnels to any port. Started by the test through ChildProcess,
// stopped by the destructor; nothing outside the object's temporary folder
// is touched.
//
//   TinyProxy proxy;
//   options.proxy = proxy.Url();   // "http://127.0.0.1:<port>"
//   ...
//   proxy.Log();                   // what it did, e.g. "CONNECT" lines

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/test_support.h"

namespace kavo::testing {

class TinyProxy {
 public:
  // Throws std::runtime_error with tinyproxy's output when it does not
  // start.
  TinyProxy();
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string Url() const;
  std::string Log() const;

  static std::string Executable();

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kavo::testing
