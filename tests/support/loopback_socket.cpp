/*
 * Provides the loopback TCP sockets that tests use as servers, dead ends and hand-driven clients.
 * LoopbackPort binds a port and holds it in the wanted state, while RawConnection sends and
 * receives raw bytes, with poll bounding its reads. Both build their addresses with AddressOf,
 * which takes numeric addresses and does no name lookup. Local descriptors sit in Fd until the
 * work has succeeded, so an exception on the way closes them.
 */
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kavo::testing {

namespace {

// Reads errno, so call it right after the failing call. The message is complete before unwinding
// closes any Fd, which could change errno.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A socket address for a numeric IPv4 or IPv6 address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// v4 and v6 are two views of the same storage. "::1" fails the first parse and passes the second;
// "localhost" fails both and throws. The length has to match the family, as bind and connect are
// given it.
SocketAddress AddressOf(const std::string& address, uint16_t port) {
  SocketAddress result;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    result.length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    result.length = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("not a numeric address: " + address);
  }
  return result;
}

uint16_t PortOf(const SocketAddress& address) {
  return ntohs(address.family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port
                                           : reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
}

// Owns one descriptor and closes it at the end of the scope unless release() has handed it on; a
// negative value means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The lowest port the kernel hands out to outgoing connections (and to a
// bind to port 0).
uint16_t FirstOutgoingPort() {
  FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  unsigned low = 32768;
  if (range != nullptr) {
    // The file holds two numbers and the first is the low end: "32768 60999" gives 32768, which is
    // also the value used when the file can't be read.
    if (std::fscanf(range, "%u", &low) != 1) low = 32768;
    std::fclose(range);
  }
  return static_cast<uint16_t>(std::min(low, 65535u));
}

// Binds `fd` to a free port of `address` picked below the range of
// outgoing connections: a port the kernel picks comes from that range, so
// that another test's connections (a flood holds thousands) or another
// test's pick could take it between this pick, once the socket is closed,
// and a server's bind, which then fails or, worse, finds another's server
// on it. Falls back to the kernel's pick.
bool BindAPort(int fd, const std::string& address) {
  // Seeded per process so that test programs running side by side try different ports, and static
  // so that later calls continue the sequence.
  static std::mt19937 picker(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const uint16_t low = FirstOutgoingPort();
  // With low at 32768 the picks run from 10000 to 32767. At 11000 or below, too few ports would be
  // left and the kernel picks instead.
  if (low > 11000) {
    std::uniform_int_distribution<int> ports(10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      SocketAddress bound = AddressOf(address, static_cast<uint16_t>(ports(picker)));
      // A bind refused because the port is taken leaves the socket unbound, so the same descriptor
      // serves the next attempt.
      if (::bind(fd, bound.get(), bound.length) == 0) return true;
    }
  }
  SocketAddress any = AddressOf(address, 0);
  return ::bind(fd, any.get(), any.length) == 0;
}

}  // namespace

// The destructor does not run when a constructor throws, so the descriptors stay in Fd objects and
// move to the members only once nothing more can fail.
LoopbackPort::LoopbackPort(Mode mode, const std::string& address, uint16_t port) {
  SocketAddress bound = AddressOf(address, port);
  Fd fd(::socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) Fail("socket for " + address);
  const bool made = port == 0 ? BindAPort(fd.get(), address) : ::bind(fd.get(), bound.get(), bound.length) == 0;
  if (!made) Fail("bind " + address + ":" + std::to_string(port));
  // A backlog of 0 still takes one connection: the filler below.
  if (mode != Mode::kRefusing && ::listen(fd.get(), mode == Mode::kUnanswered ? 0 : 16) != 0) Fail("listen");
  socklen_t length = sizeof bound.storage;
  // Replaces the requested address with the real one: for port 0 this is where the chosen port
  // becomes known, and the filler below connects to it.
  if (::getsockname(fd.get(), bound.get(), &length) != 0) Fail("getsockname");
  port_ = PortOf(bound);
  // The kernel completes the filler's handshake without an accept. Linux calls the queue full when
  // its length exceeds the backlog, so with a backlog of 0 this one connection fills it.
  if (mode == Mode::kUnanswered) {
    Fd filler(::socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (filler.get() < 0 || ::connect(filler.get(), bound.get(), bound.length) != 0)
      Fail("filling the queue of " + address);
    filler_fd_ = filler.release();
  }
  fd_ = fd.release();
}

LoopbackPort::~LoopbackPort() {
  if (filler_fd_ >= 0) ::close(filler_fd_);
  if (fd_ >= 0) ::close(fd_);
}

// Binds without listening. An address that isn't numeric throws rather than giving false.
bool LoopbackAddressUsable(const std::string& address) {
  SocketAddress bound = AddressOf(address, 0);
  Fd fd(::socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.get() >= 0 && ::bind(fd.get(), bound.get(), bound.length) == 0;
}

// The temporary object is destroyed before the function returns, so the port is already free again
// when the caller gets it.
int FreeLoopbackPort() { return LoopbackPort(LoopbackPort::Mode::kRefusing).port(); }

// The whole text is searched after each read, so an empty line split between two reads is still
// found. The result may also hold the first bytes of a body, or a partial head if the peer closes
// early.
std::string ReadRequestHead(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

// The probe is a real connection, closed again on return, so the server sees a client that sends
// nothing.
bool AcceptsConnections(int port, const std::string& address) {
  SocketAddress target = AddressOf(address, static_cast<uint16_t>(port));
  Fd fd(::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.get() >= 0 && ::connect(fd.get(), target.get(), target.length) == 0;
}

int StartNonBlockingConnect(uint16_t port) {
  SocketAddress target = AddressOf("127.0.0.1", port);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) Fail("socket");
  // EINPROGRESS is the normal outcome here; an immediate success is accepted too.
  if (::connect(fd.get(), target.get(), target.length) != 0 && errno != EINPROGRESS) Fail("connect");
  return fd.release();
}

// Sizes are hexadecimal, so 26 bytes are announced as "1a". "hello" with piece 2 gives chunks of
// 2, 2 and 1 bytes, and an empty value gives just the closing "0" line and empty line. piece must
// be above 0, or the loop would not advance.
std::string ChunkedBody(std::string_view value, size_t piece) {
  std::string body;
  for (size_t sent = 0; sent < value.size(); sent += piece) {
    const size_t n = std::min(piece, value.size() - sent);
    char size[32];
    const auto end = std::to_chars(size, size + sizeof size, n, 16).ptr;
    body.append(size, end).append("\r\n").append(value.substr(sent, n)).append("\r\n");
  }
  return body.append("0\r\n\r\n");
}

RawConnection::RawConnection(uint16_t port, const std::string& from) {
  SocketAddress source = AddressOf(from.empty() ? "0.0.0.0" : from, 0);
  SocketAddress address = AddressOf("127.0.0.1", port);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  if ((!from.empty() && ::bind(fd_, source.get(), source.length) != 0) ||
      ::connect(fd_, address.get(), address.length) != 0) {
    // close may overwrite errno, so the value that Fail reports is kept across it.
    const int error = errno;
    ::close(fd_);
    errno = error;
    Fail("connect to 127.0.0.1:" + std::to_string(port));
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

// send may take just part of the bytes, so the loop drops what was taken and goes on. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that would end the test.
bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// False can mean a timeout, an interruption or the end of the connection; callers look at ended_
// to tell them apart.
bool RawConnection::ReadSome(int timeout_ms, std::string& out) {
  if (ended_) return false;
  pollfd entry{fd_, POLLIN, 0};
  const int ready = ::poll(&entry, 1, timeout_ms);
  if (ready <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    // An interrupted recv leaves the connection usable. An orderly close (0) or another error ends
    // it, and ECONNRESET alone counts as a reset.
    ended_ = !(n < 0 && errno == EINTR);
    reset_ = n < 0 && errno == ECONNRESET;
    return false;
  }
  out.append(buffer, static_cast<size_t>(n));
  return true;
}

// Returns everything received, including bytes after the marker; those are not kept for the next
// call.
std::string RawConnection::ReadUntil(std::string_view marker, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string received;
  while (received.find(marker) == std::string::npos) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms rather than 0, which would end the
    // loop before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || (!ReadSome(static_cast<int>(left), received) && ended_)) break;
  }
  return received;
}

// Keeps reading because a close shows up only after the data sent before it has been taken. A
// connection already known to have ended gives true at once, even with a timeout of 0.
bool RawConnection::ClosedWithin(int timeout_ms, std::string* received) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string ignored;
  while (!ended_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    ReadSome(static_cast<int>(left), received != nullptr ? *received : ignored);
  }
  return true;
}

}  // namespace kavo::testing
