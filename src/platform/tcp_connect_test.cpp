/*
 * Runs the connector and the system resolver against loopback ports that listen, refuse or leave a
 * connection unanswered, and against numeric addresses, so the outcome does not hang on a name
 * server or the hosts file.
 */
#include "platform/tcp_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_socket.h"

namespace kavo {
namespace {

using ::kavo::testing::LoopbackPort;
using ::testing::HasSubstr;

TEST(TcpConnectTest, ConnectsAndNamesTheAddress) {
  LoopbackPort listening(LoopbackPort::Mode::kListening);
  std::optional<TcpConnection> connection = ConnectFirstReachable({"127.0.0.1"}, listening.port(), 2000);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->fd.valid());
  EXPECT_EQ(connection->address, "127.0.0.1");
}

TEST(TcpConnectTest, FailuresSayWhatHappenedAtEachAddress) {
  LoopbackPort refusing(LoopbackPort::Mode::kRefusing);
  LoopbackPort unanswered(LoopbackPort::Mode::kUnanswered);
  std::string error;
  EXPECT_FALSE(ConnectFirstReachable({"127.0.0.1", ""}, refusing.port(), 2000, &error));
  EXPECT_THAT(error, HasSubstr("127.0.0.1:" + std::to_string(refusing.port()) + ": "));
  EXPECT_THAT(error, HasSubstr("empty host name"));
  // The string still holds the previous call's text; each call clears it first, so the exact
  // comparisons from here on see one call's notes only.
  EXPECT_FALSE(ConnectFirstReachable({"127.0.0.1"}, unanswered.port(), 100, &error));
  EXPECT_EQ(error, "127.0.0.1:" + std::to_string(unanswered.port()) + ": no answer within 100 ms");
  EXPECT_FALSE(ConnectFirstReachable({"127.0.0.1"}, 65536, 100, &error));
  EXPECT_EQ(error, "invalid port 65536");
  // Without hosts there is no candidate and nothing pending, so the call gives up at once, with no
  // note to add.
  EXPECT_FALSE(ConnectFirstReachable({}, refusing.port(), 100, &error));
  EXPECT_EQ(error, "");
}

TEST(TcpConnectTest, NumericAddressesResolveToThemselves) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    std::string error;
    EXPECT_EQ(ResolveTcpAddresses(address, PeerDeadline(), error), std::vector<std::string>{address});
    EXPECT_EQ(error, "");
  }
}

}  // namespace
}  // namespace kavo
