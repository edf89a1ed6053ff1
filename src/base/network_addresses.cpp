/*
 * Picks addresses and a main interface out of a network snapshot that the caller has already
 * taken; no system call is made here. GetIPAddresses joins each address to its interface and lets
 * Listed decide by kind, while GetMainMacAddress first drops the interfaces that do not qualify
 * and then ranks the rest. Both take the snapshot as const and return copies.
 */
#include "base/network_addresses.h"

#include <sys/socket.h>

#include <algorithm>
#include <tuple>

#include "base/ip_address.h"

namespace kavo {
namespace {

// The 32-bit mask makes the block a single address.
IPv4BlockKind BlockOf(const std::string& ipv4) {
  return IPv4BlockType(StrToIPv4(ipv4), IPv4PrefixToMask(32));
}

bool Listed(const InterfaceAddress& address, IPAddress kind) {
  if (address.family == AF_INET6) {
    return (kind == IPAddress::tiaAny || kind == IPAddress::tiaIPv6) &&
           IPv6BlockType(StrToIPv6(address.ip), 128) != IPv6BlockKind::i6btLoopback;
  }
  // Loopback is dropped before the kind is looked at, so even tiaAny leaves it out. Link-local is
  // neither public nor private and appears only under the kinds that ask for neither.
  const IPv4BlockKind block = BlockOf(address.ip);
  if (block == IPv4BlockKind::i4btLoopback) return false;
  const bool is_public = block == IPv4BlockKind::i4btNormal;
  const bool is_private = block == IPv4BlockKind::i4btPrivate;
  const bool leased = !address.permanent;
  switch (kind) {
    case IPAddress::tiaAny:
    case IPAddress::tiaIPv4: return true;
    case IPAddress::tiaIPv6: return false;
    case IPAddress::tiaIPv4Public: return is_public;
    case IPAddress::tiaIPv4Private: return is_private;
    case IPAddress::tiaIPv4Dhcp: return leased;
    case IPAddress::tiaIPv4DhcpPublic: return leased && is_public;
    case IPAddress::tiaIPv4DhcpPrivate: return leased && is_private;
  }
  // Reached only by a number outside the enum, which lists nothing.
  return false;
}

bool IsLocalIPv4(const std::string& ip) {
  if (!IsValidIPv4(ip)) return false;
  const IPv4BlockKind block = BlockOf(ip);
  return block == IPv4BlockKind::i4btPrivate || block == IPv4BlockKind::i4btLinkLocal;
}

int KindRank(MacAddressKind kind) {
  switch (kind) {
    case MacAddressKind::makEthernet: return 0;
    case MacAddressKind::makWifi: return 1;
    default: return 2;
  }
}

}  // namespace

StringArray GetIPAddresses(const NetworkSnapshot& snapshot, IPAddress kind) {
  StringArray found;
  for (const InterfaceAddress& address : snapshot.addresses) {
    const auto interface = std::find_if(snapshot.interfaces.begin(), snapshot.interfaces.end(),
                                        [&](const MacAddress& i) { return i.ifindex == address.ifindex; });
    // An address whose interface is not in the snapshot is left out as well.
    if (interface == snapshot.interfaces.end() || !interface->up || interface->loopback) continue;
    if (Listed(address, kind)) found.push_back(address.ip);
  }
  return found;
}

std::optional<MacAddress> GetMainMacAddress(const NetworkSnapshot& snapshot, MacAddressFilter filter) {
  const MacAddress* best = nullptr;
  auto rank = [filter](const MacAddress& i) {
    // Tuples compare from left to right and the smallest wins. An "ignore" bit makes its place 0
    // for all, so the next place decides. The speed is negated to put faster links first: -1000
    // comes before -100. The index settles what is still equal.
    return std::make_tuple((filter & mafIgnoreGateway) != 0 || !i.gateway.empty() ? 0 : 1,
                           (filter & mafIgnoreKind) != 0 ? 0 : KindRank(i.kind),
                           (filter & mafIgnoreSpeed) != 0 ? 0 : -i.speed, i.ifindex);
  };
  for (const MacAddress& interface : snapshot.interfaces) {
    if (!interface.up || interface.loopback || interface.HasNoHardwareAddress()) continue;
    if ((filter & mafEthernetOnly) != 0 && interface.kind != MacAddressKind::makEthernet) continue;
    if ((filter & mafLocalOnly) != 0 && !IsLocalIPv4(interface.ip)) continue;
    if ((filter & mafRequireBroadcast) != 0 && interface.broadcast.empty()) continue;
    // `best` points into the snapshot, so nothing is copied until the return.
    if (best == nullptr || rank(interface) < rank(*best)) best = &interface;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace kavo
