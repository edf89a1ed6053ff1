#pragma once
// Choices over the machine's network interfaces (platform/
// network_interfaces.h): the machine's addresses of one kind, and the
// interface that stands for the machine on the network. Public and private
// addresses are told apart by the special-purpose blocks of
// base/ip_address.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/string_array.h"
#include "platform/network_interfaces.h"

namespace kavo {

// The kinds of address get_ip_addresses lists.
enum class IPAddress : uint8_t {
  tiaAny = 0,
  tiaIPv4 = 1,
  tiaIPv6 = 2,
  tiaIPv4Public = 3,   // IPv4 outside every special-purpose block
  tiaIPv4Private = 4,  // 10/8, 172.16/12, 192.168/16
  tiaIPv4Dhcp = 5,     // IPv4 the kernel holds for a lease's lifetime only
  tiaIPv4DhcpPublic = 6,
  tiaIPv4DhcpPrivate = 7,
};

// The bits of the main-interface choice.
using MacAddressFilter = uint8_t;
inline constexpr MacAddressFilter mafEthernetOnly = 1;  // wired Ethernet interfaces only
inline constexpr MacAddressFilter mafLocalOnly = 2;     // interfaces whose IPv4 address is private or link-local
inline constexpr MacAddressFilter mafRequireBroadcast = 4;  // interfaces with an IPv4 broadcast address
inline constexpr MacAddressFilter mafIgnoreGateway = 8;     // a default gateway does not make an interface better
inline constexpr MacAddressFilter mafIgnoreKind = 16;       // Ethernet is not preferred to Wi-Fi, nor those to the rest
inline constexpr MacAddressFilter mafIgnoreSpeed = 32;      // a faster link does not make an interface better

// The addresses of that kind on the interfaces that are up, in the
// kernel's order. Loopback addresses are never listed: they do not reach
// the machine from elsewhere.
StringArray GetIPAddresses(const NetworkSnapshot& snapshot, IPAddress kind);

// The interface that stands for the machine: among the interfaces that are
// up, have a hardware address and are no loopback, those the "only" and
// "require" bits of `filter` keep; the best of them is the one with a
// default gateway, then Ethernet before Wi-Fi before the other kinds, then
// the fastest link, then the lowest interface index (each criterion unless
// its "ignore" bit is set). None when no interface qualifies.
std::optional<MacAddress> GetMainMacAddress(const NetworkSnapshot& snapshot, MacAddressFilter filter);

}  // namespace kavo
