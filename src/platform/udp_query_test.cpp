/*
 * Checks the host and port splitting against a table of accepted and refused texts, and checks
 * that a query to an unused loopback port returns no answers.
 */
#include "platform/udp_query.h"

#include <gtest/gtest.h>

#include "support/nginx_server.h"

namespace kavo {
namespace {

TEST(UdpQuery, SplitsHostAndPort) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"dc1.kavo.test", true, "dc1.kavo.test", 389},
      {"dc1.kavo.test:3268", true, "dc1.kavo.test", 3268},
      {" 127.0.0.1:53 ", true, "127.0.0.1", 53},
      {"[::1]:5353", true, "::1", 5353},
      {"[::1]", true, "::1", 389},
      {"::1", true, "::1", 389},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:+5", false, "", 0},
      {"host:x", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
      {"", false, "", 0},
      {":389", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(SplitHostPort(c.text, 389, host, port), c.ok);
    // Host and port are compared only on success, since a refused text may leave a host behind.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(UdpQuery, NoAnswerWhereNobodyListens) {
  // A port nobody listens on answers with ICMP: the wait ends early.
  const auto port = static_cast<uint16_t>(testing::FreeLoopbackPort());
  // With no `accept` function, whatever that port sent back would count as an answer and fail the
  // test.
  const auto answers = UdpQueryMany({{"127.0.0.1", port, "ping", nullptr}}, 2000);
  EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace kavo
