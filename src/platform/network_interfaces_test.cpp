/*
 * Checks the interface reader in three ways. The fixture class builds a snapshot from a made-up
 * system folder and a fixed address list, which most tests then compare or search. The route
 * parser gets its table as plain text, and the cache test counts how often the address source is
 * asked. The last test uses the real kernel, so it needs the address source and system root that
 * the cache test puts back when it is done.
 */
#include "platform/network_interfaces.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "fixtures/system/system_fixture.h"
#include "platform/system_files.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::TempDir;

// Each test gets its own folder and snapshot, so a test may replace snapshot_ without touching the
// others.
class NetworkInterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_fixture::WriteNetwork(root_.path());
    snapshot_ = ReadNetworkSnapshotUnder(root_.str(), system_fixture::Addresses());
  }
  // The reference points into snapshot_ and goes stale when that is assigned anew. An unknown name
  // throws, which fails the test with the name in the message.
  const MacAddress& Named(const std::string& name) const {
    for (const MacAddress& interface : snapshot_.interfaces)
      if (interface.name == name) return interface;
    throw std::runtime_error("no interface " + name);
  }
  TempDir root_;
  NetworkSnapshot snapshot_;
};

TEST_F(NetworkInterfacesTest, InterfacesFromTheKernelFiles) {
  std::vector<std::string> names;
  for (const MacAddress& interface : snapshot_.interfaces) names.push_back(interface.name);
  // The order is that of the interface indexes, not of the names: eth0 comes fourth and has index
  // 4.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "br0", "wlan0", "eth0", "tun0", "eth1"}));

  struct Expected {
    std::string name;
    MacAddressKind kind;
    bool up;
    std::string adapter, friendly, address, ip, netmask, broadcast, gateway;
    int speed;
  };
  const Expected table[] = {
      {"lo", MacAddressKind::makSoftware, true, "", "lo", "00:00:00:00:00:00", "127.0.0.1", "255.0.0.0", "", "", 0},
      {"br0", MacAddressKind::makSoftware, true, "bridge", "br0", "02:42:ac:11:00:01", "172.17.0.1", "255.255.0.0",
       "172.17.255.255", "", 0},
      {"wlan0", MacAddressKind::makWifi, true, "iwlwifi", "Office Wi-Fi", "aa:bb:cc:00:11:22", "203.0.113.9",
       "255.255.255.0", "203.0.113.255", "10.0.1.254", 0},
      {"eth0", MacAddressKind::makEthernet, true, "e1000e", "eth0", "52:54:00:12:34:56", "192.168.0.10",
       "255.255.255.0", "192.168.0.255", "192.168.0.1", 1000},
      {"tun0", MacAddressKind::makTunnel, true, "", "tun0", "", "198.51.100.7", "255.255.255.255", "", "", 0},
      {"eth1", MacAddressKind::makEthernet, false, "e1000e", "eth1", "52:54:00:ab:cd:ef", "192.168.5.5",
       "255.255.255.0", "192.168.5.255", "", 0},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(e.name);
    const MacAddress& i = Named(e.name);
    EXPECT_EQ(i.kind, e.kind);
    EXPECT_EQ(i.up, e.up);
    EXPECT_EQ(i.adapter_name, e.adapter);
    EXPECT_EQ(i.friendly_name, e.friendly);
    EXPECT_EQ(i.address, e.address);
    EXPECT_EQ(i.ip, e.ip);
    EXPECT_EQ(i.netmask, e.netmask);
    EXPECT_EQ(i.broadcast, e.broadcast);
    EXPECT_EQ(i.gateway, e.gateway);
    EXPECT_EQ(i.speed, e.speed);
  }
  EXPECT_TRUE(Named("lo").loopback);
  EXPECT_EQ(Named("lo").mtu, 65536);
  EXPECT_TRUE(Named("lo").HasNoHardwareAddress());
  EXPECT_TRUE(Named("tun0").HasNoHardwareAddress());
  EXPECT_FALSE(Named("eth0").HasNoHardwareAddress());
}

TEST_F(NetworkInterfacesTest, AnInterfaceWithoutIPv4ShowsItsIPv6Address) {
  // Index 4 is eth0, and its IPv6 address is the only one handed in. br0 therefore has nothing to
  // join and keeps an empty `ip`.
  snapshot_ = ReadNetworkSnapshotUnder(root_.str(), {{4, AF_INET6, "2001:db8::1", 64, "", true}});
  EXPECT_EQ(Named("eth0").ip, "2001:db8::1");
  EXPECT_EQ(Named("eth0").netmask, "");
  EXPECT_EQ(Named("br0").ip, "");
}

TEST_F(NetworkInterfacesTest, ListAndFind) {
  // Five of the six interfaces are up; eth1 is the one that is down.
  EXPECT_EQ(ListMacAddresses(snapshot_, false).size(), 5u);
  EXPECT_EQ(ListMacAddresses(snapshot_, true).size(), 6u);

  struct Lookup {
    std::string text;
    bool up_and_down;
    std::string found;  // "" for none
  };
  const Lookup lookups[] = {
      {"eth0", false, "eth0"},
      {"Office Wi-Fi", false, "wlan0"},
      {"AA-BB-CC-00-11-22", false, "wlan0"},
      {"52:54:00:12:34:56", false, "eth0"},
      {"10.0.1.23", false, "wlan0"},
      {"fe80::5054:ff:fe12:3456", false, "eth0"},
      {"eth1", false, ""},
      {"eth1", true, "eth1"},
      {"192.168.5.5", true, "eth1"},
      {"00:00:00:00:00:00", true, ""},  // no hardware address matches the empty ones
      {"ETH0", false, ""},
      {"", true, ""},
      {"nothing", true, ""},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.text);
    const std::optional<MacAddress> found = FindMacAddress(snapshot_, l.text, l.up_and_down);
    EXPECT_EQ(found ? found->name : "", l.found);
  }
}

TEST_F(NetworkInterfacesTest, JsonHasTheTwelveMembersInOrder) {
  const Json doc = MacAddressToJson(Named("eth0"));
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"adapter_name", "address", "broadcast", "friendly_name", "gateway",
                                            "ifindex", "ip", "kind", "mtu", "name", "netmask", "speed"}));
  // `kind` is stored as the enum's number, here makEthernet.
  EXPECT_EQ(doc["kind"], 1);
  EXPECT_EQ(doc["ifindex"], 4);
  EXPECT_EQ(doc["gateway"], "192.168.0.1");
}

TEST(ParseDefaultGateways, LowestMetricOfEachInterface) {
  // eth0 has two default routes, and metric 100 beats the 200 listed before it. The word 0200A8C0
  // lies in memory as C0 A8 00 02 on a little-endian machine, which reads 192.168.0.2. The last
  // row has no line break at its end and must still be read.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0200A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth1\t00000000\t0100000A\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"      // no gateway flag
      "eth2\t0000000A\t0101000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"      // not the default route
      "eth3\t00000000\t01XX000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"      // garbage
      "wg0\t00000000\t0101A8C0\t0003\t0\t0\t50\n"                        // cut short
      "ppp0\t00000000\t0101010A\t0003\t0\t0\t10\t00000000\t0\t0\t0";
  // ppp0 comes first because its metric, 10, is below eth0's 100, although its row is the last.
  EXPECT_EQ(ParseDefaultGateways(table), (std::vector<std::pair<std::string, std::string>>{
                                             {"ppp0", "10.1.1.1"}, {"eth0", "192.168.0.2"}}));
  EXPECT_TRUE(ParseDefaultGateways("").empty());
}

TEST(NetworkInterfaceCache, SharedUntilFlushed) {
  TempDir root;
  system_fixture::WriteNetwork(root.path());
  SetSystemRootForTests(root.str());
  int reads = 0;
  // Installing the source also drops any snapshot an earlier caller left in the cache, so the
  // first read below starts afresh from the new root.
  SetInterfaceAddressSourceForTests([&reads] {
    ++reads;
    return system_fixture::Addresses();
  });
  const auto first = CachedNetworkSnapshot();
  EXPECT_EQ(first->interfaces.size(), 6u);
  // Compares pointers: the second call must return the very same object, not an equal copy.
  EXPECT_EQ(CachedNetworkSnapshot(), first);
  EXPECT_EQ(reads, 1);
  FlushNetworkInterfacesCache();
  const auto second = CachedNetworkSnapshot();
  // `first` is still held here, so the new snapshot cannot happen to lie at the same address.
  EXPECT_NE(second, first);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(first->interfaces.size(), 6u);  // a holder keeps its snapshot
  // The source and the root are process-wide and would reach later tests. The flush comes last, so
  // that no snapshot of the temporary folder outlives it.
  SetInterfaceAddressSourceForTests(nullptr);
  SetSystemRootForTests("");
  FlushNetworkInterfacesCache();
}

// This machine: the kernel lists the loopback interface and its address.
TEST(NetworkInterfacesLive, LoopbackAndLocalAddress) {
  const std::vector<InterfaceAddress> addresses = ReadInterfaceAddresses();
  EXPECT_NE(std::find_if(addresses.begin(), addresses.end(),
                         [](const InterfaceAddress& a) { return a.ip == "127.0.0.1" && a.permanent; }),
            addresses.end());
  const NetworkSnapshot snapshot = ReadNetworkSnapshot();
  // Searches the down interfaces too, so that the checks below do not depend on the loopback's
  // state.
  const std::optional<MacAddress> lo = FindMacAddress(snapshot, "lo", true);
  ASSERT_TRUE(lo.has_value());
  EXPECT_TRUE(lo->loopback);
  EXPECT_EQ(lo->ip, "127.0.0.1");
  // For a loopback target the kernel picks the same address as the source. The empty host returns
  // before any lookup.
  EXPECT_EQ(LocalAddressToReach("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(LocalAddressToReach(""), "");
}

}  // namespace
}  // namespace kavo
