#include "platform/tls_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/child_process.h"
#include "support/loopback_socket.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using ::kavo::testing::LoopbackPort;
using Failure = TlsProbeResult::Failure;

int StartProxy(std::unique_ptr<testing::ChildProcess>& proxy, const std::string& mode) {
  proxy = std::make_unique<testing::ChildProcess>(testing::ChildOptions{
      .argv = {"/usr/bin/python3", testing::SourceDir() + "/tests/servers/connect_proxy.py", "0", mode}});
  return std::stoi(proxy->WaitForOutput("^(\\d+)\n"));
}

// Peers that take the connection and then hold it, each a byte at a time
// or not at all: the probe ends by its deadline, saying where it stopped.
TEST(TlsProbeTest, APeerThatHoldsTheExchangeEndsItByTheDeadline) {
  LoopbackPort silent(LoopbackPort::Mode::kListening);
  LoopbackPort refusing(LoopbackPort::Mode::kRefusing);
  LoopbackPort unanswered(LoopbackPort::Mode::kUnanswered);
  std::unique_ptr<testing::ChildProcess> dripping, tunnelling;
  const int dripping_port = StartProxy(dripping, "drip");
  const int tunnelling_port = StartProxy(tunnelling, "tunnel");
  struct Case {
    const char* what;
    TlsProbe probe;
    Failure failure;
    std::string error;  // a prefix of it
    int proxy_status;
  };
  // Peers that answer get a deadline they cannot miss, those that hold
  // the exchange a short one.
  const auto probe = [](std::string host, int port, std::string proxy_host = {}, int proxy_port = 0,
                        int64_t timeout_ms = 10000) {
    TlsProbe p;
    p.host = std::move(host);
    p.port = port;
    p.proxy_host = std::move(proxy_host);
    p.proxy_port = proxy_port;
    p.timeout_ms = timeout_ms;
    return p;
  };
  const Case cases[] = {
      {"a TLS server that never answers", probe("127.0.0.1", silent.port(), {}, 0, 500), Failure::kTls,
       "no answer within 500 ms", 0},
      {"a proxy that never answers", probe("127.0.0.1", 443, "127.0.0.1", silent.port(), 500), Failure::kProxy,
       "no answer within 500 ms", 0},
      {"a proxy that answers a byte at a time", probe("127.0.0.1", 443, "127.0.0.1", dripping_port, 500),
       Failure::kProxy, "no answer within 500 ms", 0},
      {"a host that never takes the connection", probe("127.0.0.1", unanswered.port(), {}, 0, 500),
       Failure::kConnect, "no answer within 500 ms", 0},
      {"a proxy that refuses the target", probe("not-loopback.invalid", 443, "127.0.0.1", tunnelling_port),
       Failure::kProxy, "", 403},
      {"nobody at the port", probe("127.0.0.1", refusing.port()), Failure::kConnect, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const TlsProbeResult result = ProbeTlsServer(c.probe);
    EXPECT_EQ(result.failure, c.failure) << result.error;
    EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
    EXPECT_EQ(result.proxy_status, c.proxy_status);
    EXPECT_TRUE(result.chain.empty());
    // Not the hours a byte now and then could hold a reader that waits
    // for each byte on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

}  // namespace
}  // namespace kavo
