#pragma once
// Loopback TCP ports for tests of connection probes and clients: one that
// accepts connections, one that refuses them and one that never answers.
// Each is taken on a loopback address (127.0.0.1 unless asked otherwise,
// "::1" for IPv6) and a port the system picks, and released when the object
// goes.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavo::testing {

class LoopbackPort {
 public:
  enum class Mode {
    kListening,
    // Bound without listening, so no other program can take the port while
    // the test runs and every connection gets a reset.
    kRefusing,
    // Listening with a full queue: further connection requests are dropped
    // unanswered, as by a host that is down behind a firewall, and a
    // connect stays under way until the client gives up.
    kUnanswered,
  };
  // `port` 0: one the system picks.
  explicit LoopbackPort(Mode mode, const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int filler_fd_ = -1;  // kUnanswered: the connection that fills the queue
  uint16_t port_ = 0;
};

// True when the kernel accepts sockets on `address` ("::1" fails on a
// machine whose loopback has no IPv6).
bool LoopbackAddressUsable(const std::string& address);

// A port on 127.0.0.1 nobody listens on right now (connections are
// refused); a server started on it may still find it taken, and should
// retry with another one.
int FreeLoopbackPort();

// What arrives on the connection `fd` up to the end of a request's head
// (the empty line), or until the peer closes: for a test's server that
// answers whatever is asked.
std::string ReadRequestHead(int fd);

// True when something accepts a TCP connection on `address` (numeric IPv4
// or IPv6) and `port` right now.
bool AcceptsConnections(int port, const std::string& address = "127.0.0.1");

// A TCP socket connecting to 127.0.0.1:`port` in non-blocking mode, the
// connection (or its refusal) still under way; throws std::runtime_error
// when connect fails at once. The caller closes it.
int StartNonBlockingConnect(uint16_t port);

// A plain TCP connection to 127.0.0.1:`port`, for tests that send what no
// HTTP client would: half a request, a body past a limit, nothing at all.
// Throws std::runtime_error when it cannot connect.
// `value` as an HTTP chunked body: chunks of `piece` bytes (the last one
// shorter), then the last-chunk line and the empty trailer.
std::string ChunkedBody(std::string_view value, size_t piece);

class RawConnection {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.2...);
  // empty: the one the system picks.
  explicit RawConnection(uint16_t port, const std::string& from = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the peer takes no more bytes (it closed or reset).
  bool Send(std::string_view bytes);
  // What arrives until `marker` is among it, the peer closes or `timeout_ms`
  // passes, whichever comes first.
  std::string ReadUntil(std::string_view marker, int timeout_ms);
  // True when the peer closes (or resets) the connection within
  // `timeout_ms`; what it sends meanwhile is appended to `received` when
  // given.
  bool ClosedWithin(int timeout_ms, std::string* received = nullptr);
  // True when the connection ended by a reset rather than an orderly close.
  bool WasReset() const { return reset_; }

 private:
  // False at the end of the connection or when `timeout_ms` passes.
  bool ReadSome(int timeout_ms, std::string& out);
  int fd_ = -1;
  bool ended_ = false;
  bool reset_ = false;
};

}  // namespace kavo::testing
