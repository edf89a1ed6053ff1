/*
 * Runs the layer through a real LdapConnection against a loopback server on its own thread.
 * BracketCodec stands in for a security context with a visible mark, so both ends can tell
 * protected bytes from plain ones. The server strips frames and brackets, splits the result into
 * LDAP messages and sends back whatever bytes the test's `reply` returns, well formed or not. Each
 * test declares the server before the connection, so the connection closes first and the server's
 * thread can be joined.
 */
#include "platform/ldap_sasl_layer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace kavo {
namespace {

// A codec that marks what it protects: "[" + message + "]".
class BracketCodec : public SaslSecurityCodec {
 public:
  explicit BracketCodec(size_t max_message) : max_message_(max_message) {}
  std::string Wrap(std::string_view message) override {
    std::string wrapped = "[";
    wrapped.append(message);
    return wrapped.append("]");
  }
  std::string Unwrap(std::string_view token) override {
    // The size check comes first, as front() and back() need a non-empty token and a lone "["
    // would otherwise reach the subtraction below.
    if (token.size() < 2 || token.front() != '[' || token.back() != ']') throw std::runtime_error("not protected");
    return std::string(token.substr(1, token.size() - 2));
  }
  size_t MaxMessageSize() const override { return max_message_; }

 private:
  size_t max_message_;
};

std::string Frame(std::string_view token) {
  const auto n = static_cast<uint32_t>(token.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         std::string(token);
}

bool ReadExactly(int fd, size_t count, std::string& out) {
  out.clear();
  while (out.size() < count) {
    char buffer[4096];
    // Asks for no more than is still missing, so bytes of the next frame stay in the socket for
    // the next call.
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) return false;
    out.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// A loopback server that reads protected frames, unwraps the LDAP message
// inside and answers with what `reply` makes of its message id (the
// frames it writes as they are).
class LayerServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // listens before the thread starts, so a client can connect as soon as the constructor returns.
  explicit LayerServer(std::function<std::string(int msgid)> reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LayerServer() {
    // Wakes a Serve still blocked in accept, for a test that never connected; without it the join
    // would not return.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  int frames() const { return frames_; }

 private:
  void Serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string header, token, messages;
    while (ReadExactly(fd, 4, header)) {
      const auto* b = reinterpret_cast<const unsigned char*>(header.data());
      const size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
      if (!ReadExactly(fd, length, token) || token.size() < 2 || token.front() != '[') break;
      // Counted before the reply is written, so a test that has its answer sees the frame in
      // frames().
      ++frames_;
      // One LDAP message may span several frames, so the unwrapped pieces gather here until a
      // message is whole.
      messages += token.substr(1, token.size() - 2);
      // Each whole LDAP message (30 <length> 02 01 <id> ...) gets its reply.
      while (messages.size() >= 2) {
        size_t at = 1;
        size_t body = static_cast<unsigned char>(messages[at++]);
        // The long form of a BER length: 81 80 has a count of 1 and a body of 128 bytes. Below
        // 0x80 the byte is itself the length.
        if (body & 0x80) {
          const size_t count = body & 0x7F;
          if (messages.size() < at + count) break;
          body = 0;
          for (size_t i = 0; i < count; ++i) body = body << 8 | static_cast<unsigned char>(messages[at++]);
        }
        if (messages.size() < at + body) break;
        // `at` is the start of the body, so this skips 02 01 and takes the id's single byte.
        const std::string reply = reply_(static_cast<unsigned char>(messages[at + 2]));
        messages.erase(0, at + body);
        if (!reply.empty() && write(fd, reply.data(), reply.size()) < 0) break;
      }
    }
    close(fd);
  }

  std::function<std::string(int)> reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> frames_{0};
};

// An ExtendedResponse with success and no value, for message `id`.
std::string ExtendedResponse(int id) {
  // The lengths add up: 0x0c is 12, three bytes of message id plus nine of response. The explicit
  // 4 and 9 are needed because the response contains zero bytes, at which a plain C string would
  // end.
  return std::string("\x30\x0c\x02\x01", 4) + static_cast<char>(id) + std::string("\x78\x07\x0a\x01\x00\x04\x00\x04\x00", 9);
}

std::unique_ptr<LdapConnection> Connect(uint16_t port, NetTlsContext& tls) {
  LdapConnectOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  // Bounds the waits, so a missing answer fails the test instead of hanging it.
  options.timeout_ms = 2000;
  return std::make_unique<LdapConnection>(options, tls);
}

TEST(LdapSaslLayer, MessagesTravelProtectedBothWays) {
  LayerServer server([](int id) {
    std::string wrapped = "[";
    return Frame(wrapped.append(ExtendedResponse(id)).append("]"));
  });
  NetTlsContext tls;
  auto connection = Connect(server.port(), tls);
  InstallSaslSecurityLayer(*connection, std::make_unique<BracketCodec>(1 << 20), 1 << 16, true);
  EXPECT_TRUE(connection->Encrypted());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(connection->Extended("1.3.6.1.4.1.4203.1.11.3", std::nullopt).Success());
  // Each request fits in one wrapped message, so three requests make exactly three frames.
  EXPECT_EQ(server.frames(), 3);
}

TEST(LdapSaslLayer, LongMessagesGoInSeveralBuffers) {
  LayerServer server([](int id) {
    std::string wrapped = "[";
    return Frame(wrapped.append(ExtendedResponse(id)).append("]"));
  });
  NetTlsContext tls;
  auto connection = Connect(server.port(), tls);
  // With 7 bytes to a frame, the 100-byte value alone needs at least 15 frames, well over the 10
  // checked below.
  InstallSaslSecurityLayer(*connection, std::make_unique<BracketCodec>(7), 1 << 16, false);
  EXPECT_FALSE(connection->Encrypted());  // signing alone encrypts nothing
  EXPECT_TRUE(connection->Extended("1.3.6.1.4.1.4203.1.11.3", std::string(100, 'x')).Success());
  EXPECT_GT(server.frames(), 10);
}

// The first length, 0x7fffffff, is far above the 65536 allowed here. The last case has a correct
// length, but its token starts with 0x30 instead of a bracket, so only Unwrap can refuse it. In
// each case the call must report failure and leave the connection closed.
TEST(LdapSaslLayer, HostileBuffersEndTheConnection) {
  const struct {
    const char* name;
    std::function<std::string(int)> reply;
  } cases[] = {
      {"length above the maximum", [](int) { return std::string("\x7f\xff\xff\xff[", 5); }},
      {"length zero", [](int) { return std::string(4, '\0'); }},
      {"token that does not unprotect", [](int id) { return Frame(ExtendedResponse(id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerServer server(c.reply);
    NetTlsContext tls;
    auto connection = Connect(server.port(), tls);
    InstallSaslSecurityLayer(*connection, std::make_unique<BracketCodec>(1 << 20), 1 << 16, true);
    const LdapOutcome outcome = connection->Extended("1.3.6.1.4.1.4203.1.11.3", std::nullopt);
    EXPECT_FALSE(outcome.Success());
    EXPECT_FALSE(connection->IsOpen());
  }
}

}  // namespace
}  // namespace kavo
