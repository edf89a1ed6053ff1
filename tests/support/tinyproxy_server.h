#pragma once
// A real HTTP proxy (Debian's tinyproxy) on a free loopback port, for tests
// of clients that go through a proxy: plain requests in absolute form and
// CONNECT tunnels to any port. Started by the test, stopped (and reaped) by
// the destructor; nothing outside the object's temporary folder is
// touched.
//
//   TinyProxy proxy;
//   options.proxy = proxy.Url();   // "http://127.0.0.1:<port>"
//   ...
//   proxy.Log();                   // what it did, e.g. "CONNECT" lines

#include <sys/types.h>

#include <string>

#include "support/test_support.h"

namespace kavo::testing {

class TinyProxy {
 public:
  // Throws std::runtime_error with tinyproxy's log when it does not start.
  TinyProxy();
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string Url() const;
  std::string Log() const;

  static std::string Executable();

 private:
  bool Start();
  void Stop();

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kavo::testing
