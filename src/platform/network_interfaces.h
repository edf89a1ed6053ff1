#pragma once
// The machine's network interfaces and their addresses: the one reader of
// them in the tool, with a process-wide cache that the Python functions,
// the host summary and the peer download cache share.
//
// An interface is described by the kernel's files below the system root
// (platform/system_files.h):
//   /sys/class/net/<name>/  address, ifindex, mtu, flags, operstate, type,
//                           speed, ifalias, uevent, tun_flags, wireless/,
//                           phy80211, device/ (device/driver names the
//                           driver)
//   /proc/net/route         the IPv4 routes: each interface's default
//                           gateway
// and its addresses by the kernel's routing socket (netlink RTM_GETADDR),
// which also tells the addresses the kernel holds for a limited lifetime
// (given by a DHCP client) from the permanent ones. Tests replace the
// address source and the root.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace kavo {

// What an interface is, from the kernel's view of its device.
enum class MacAddressKind : int {
  makUndefined = 0,
  makEthernet = 1,
  makWifi = 2,
  makTunnel = 3,  // tun/tap, WireGuard, IP-in-IP, GRE, SIT
  makPpp = 4,
  makCellular = 5,  // WWAN modems
  makSoftware = 6,  // loopback, bridges, veth pairs, VLANs, bonds: no device of their own
};

// One address of an interface.
struct InterfaceAddress {
  int ifindex = 0;
  int family = 0;  // AF_INET or AF_INET6
  std::string ip;  // numeric text, an IPv6 address without zone
  int prefix_length = 0;
  std::string broadcast;  // IPv4 only; empty when none
  // The kernel keeps it for good (configured), not for a lease's lifetime.
  bool permanent = true;
};

// One network interface.
struct MacAddress {
  std::string name;           // the kernel's name ("eth0")
  std::string friendly_name;  // its alias when one is set, else the name
  std::string adapter_name;   // the driver ("e1000e"), else the device type ("bridge"), else ""
  std::string address;        // hardware address, lower-case "aa:bb:cc:dd:ee:ff"; "" when none
  // The first IPv4 address with its mask and broadcast address; an
  // interface without IPv4 shows its first IPv6 address (no mask, no
  // broadcast); "" when it has no address.
  std::string ip;
  std::string netmask;
  std::string broadcast;
  std::string gateway;  // the IPv4 default gateway through it; "" when none
  int ifindex = 0;
  int mtu = 0;
  int speed = 0;  // link speed in Mbit/s; 0 when unknown
  MacAddressKind kind = MacAddressKind::makUndefined;
  bool up = false;        // administratively up and not reported down
  bool loopback = false;  // IFF_LOOPBACK

  // The hardware address is missing or all zero (loopback, tunnels).
  bool HasNoHardwareAddress() const;
};

// The interfaces (by interface index) and every address of the machine, as
// read at one moment.
struct NetworkSnapshot {
  std::vector<MacAddress> interfaces;
  std::vector<InterfaceAddress> addresses;

  // The addresses of one interface, in the kernel's order.
  std::vector<const InterfaceAddress*> AddressesOf(int ifindex) const;
};

// Reads the interfaces below `root` and joins them with `addresses`.
NetworkSnapshot ReadNetworkSnapshotUnder(const std::string& root, std::vector<InterfaceAddress> addresses);
// This machine now: below SystemRoot(), addresses from the routing socket
// (or the source a test installed). Never throws: what cannot be read is
// missing from the result (and logged).
NetworkSnapshot ReadNetworkSnapshot();

// The process-wide snapshot, read on first use after a flush and shared by
// every caller until the next flush. Thread-safe.
std::shared_ptr<const NetworkSnapshot> CachedNetworkSnapshot();
void FlushNetworkInterfacesCache();

// Every address of the machine from the routing socket; throws Exception
// when the socket cannot be used.
std::vector<InterfaceAddress> ReadInterfaceAddresses();
// Replaces the routing socket for tests (an empty function restores it).
void SetInterfaceAddressSourceForTests(std::function<std::vector<InterfaceAddress>()> source);

// The interfaces of a snapshot that are up, or all of them.
std::vector<MacAddress> ListMacAddresses(const NetworkSnapshot& snapshot, bool up_and_down);

// The interface named `text` (kernel name or alias), of that hardware
// address (case and ":"/"-" separators ignored), or holding that IP
// address; among up interfaces only unless `up_and_down`.
std::optional<MacAddress> FindMacAddress(const NetworkSnapshot& snapshot, std::string_view text, bool up_and_down);

// The twelve members "adapter_name", "address", "broadcast",
// "friendly_name", "gateway", "ifindex", "ip", "kind", "mtu", "name",
// "netmask", "speed", in that order.
Json MacAddressToJson(const MacAddress& interface);

// The IPv4 gateway of each interface's default route (lowest metric first)
// from the text of /proc/net/route: pairs of interface name and gateway.
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(std::string_view route_table);

// The local address this machine uses to reach `host` (a name or an
// address): the source address the kernel picks for a UDP socket
// connected to it; nothing is sent. "" when the host does not resolve or
// no route leads to it.
std::string LocalAddressToReach(const std::string& host);

}  // namespace kavo
