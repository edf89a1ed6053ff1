/*
 * Checks how addresses are listed by kind and how one main interface is picked. Both are asked of
 * a snapshot built from network files written under a temporary root plus a fixed address list, so
 * the expected values depend on that fixture data.
 */
#include "base/network_addresses.h"

#include <gtest/gtest.h>

#include "fixtures/system/system_fixture.h"
#include "support/test_support.h"

namespace kavo {
namespace {

// Googletest builds a new object for each test, so no test sees another's root or snapshot.
class NetworkAddressesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files must exist before the next line reads the snapshot from the same root.
    system_fixture::WriteNetwork(root_.path());
    snapshot_ = ReadNetworkSnapshotUnder(root_.str(), system_fixture::Addresses());
  }
  testing::TempDir root_;
  NetworkSnapshot snapshot_;
};

// Loopback addresses and those of the interface that is down never show.
TEST_F(NetworkAddressesTest, AddressesByKind) {
  // The public and private rows split the IPv4 row, 2 + 3 = 5 addresses, and each keeps its order;
  // the DHCP rows split the same way, 1 + 1 = 2.
  const std::pair<IPAddress, StringArray> table[] = {
      {IPAddress::tiaAny,
       {"172.17.0.1", "203.0.113.9", "10.0.1.23", "192.168.0.10", "198.51.100.7", "fe80::5054:ff:fe12:3456"}},
      {IPAddress::tiaIPv4, {"172.17.0.1", "203.0.113.9", "10.0.1.23", "192.168.0.10", "198.51.100.7"}},
      {IPAddress::tiaIPv6, {"fe80::5054:ff:fe12:3456"}},
      {IPAddress::tiaIPv4Public, {"203.0.113.9", "198.51.100.7"}},
      {IPAddress::tiaIPv4Private, {"172.17.0.1", "10.0.1.23", "192.168.0.10"}},
      {IPAddress::tiaIPv4Dhcp, {"203.0.113.9", "10.0.1.23"}},
      {IPAddress::tiaIPv4DhcpPublic, {"203.0.113.9"}},
      {IPAddress::tiaIPv4DhcpPrivate, {"10.0.1.23"}},
  };
  for (const auto& [kind, expected] : table) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(GetIPAddresses(snapshot_, kind), expected);
  }
}

TEST_F(NetworkAddressesTest, MainInterfaceUnderTheFilterBits) {
  // Each ignore bit drops one criterion and the next one decides: without kind and speed, index
  // picks wlan0 among the gateway interfaces, and without the gateway too it picks br0.
  const std::pair<MacAddressFilter, std::string> table[] = {
      {0, "eth0"},                                                       // gateway, then Ethernet
      {mafIgnoreKind, "eth0"},                                           // gateway, then speed
      {mafIgnoreKind | mafIgnoreSpeed, "wlan0"},                         // gateway, then index
      {mafIgnoreGateway | mafIgnoreKind | mafIgnoreSpeed, "br0"},        // index alone
      {mafIgnoreGateway, "eth0"},                                        // Ethernet first
      {mafIgnoreGateway | mafIgnoreKind, "eth0"},                        // the fastest
      {mafLocalOnly | mafIgnoreKind | mafIgnoreSpeed, "eth0"},           // wlan0's address is public
      {mafEthernetOnly | mafIgnoreGateway | mafIgnoreKind | mafIgnoreSpeed, "eth0"},
      {mafRequireBroadcast | mafIgnoreGateway | mafIgnoreKind | mafIgnoreSpeed, "br0"},
  };
  for (const auto& [filter, expected] : table) {
    SCOPED_TRACE(static_cast<int>(filter));
    const std::optional<MacAddress> main = GetMainMacAddress(snapshot_, filter);
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->name, expected);
  }
  // No interface without a hardware address, no loopback, none that is down.
  NetworkSnapshot bare = snapshot_;
  // Keeps just these three; filter 0 sets no bit, so their exclusion does not depend on the
  // filter.
  std::erase_if(bare.interfaces, [](const MacAddress& i) { return i.name != "lo" && i.name != "tun0" && i.name != "eth1"; });
  EXPECT_FALSE(GetMainMacAddress(bare, 0).has_value());
  NetworkSnapshot wifi_only = snapshot_;
  std::erase_if(wifi_only.interfaces, [](const MacAddress& i) { return i.name != "wlan0"; });
  // Ethernet-only and local-only exclude rather than rank: with wlan0 alone there is no fallback.
  EXPECT_FALSE(GetMainMacAddress(wifi_only, mafEthernetOnly).has_value());
  EXPECT_FALSE(GetMainMacAddress(wifi_only, mafLocalOnly).has_value());
  EXPECT_EQ(GetMainMacAddress(wifi_only, mafRequireBroadcast)->name, "wlan0");
}

}  // namespace
}  // namespace kavo
