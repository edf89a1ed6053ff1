#pragma once
// Loopback TCP ports for tests of connection probes: one that accepts
// connections and one that refuses them. Both are taken on a free port the
// system picks, on 127.0.0.1, and released when the object goes.

#include <cstdint>

namespace kavo::testing {

class LoopbackPort {
 public:
  enum class Mode { kListening, kRefusing };
  // kRefusing keeps the port bound without listening, so no other program
  // can take it while the test runs and every connection gets a reset.
  explicit LoopbackPort(Mode mode);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A TCP socket connecting to 127.0.0.1:`port` in non-blocking mode, the
// connection (or its refusal) still under way; throws std::runtime_error
// when connect fails at once. The caller closes it.
int StartNonBlockingConnect(uint16_t port);

}  // namespace kavo::testing
