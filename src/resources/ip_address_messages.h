/*
 * Supplies only the display text for each kind of block; no address range or test is defined here,
 * so the address must be classified beforehand.
 */
#pragma once
// Names of the special-purpose IPv4 address blocks.

#include <string_view>

namespace kavo {

inline constexpr std::string_view kRsIp4BtPrivateAddress = "Private address";
inline constexpr std::string_view kRsIp4BtLoopback = "Loopback";
inline constexpr std::string_view kRsIp4BtLinkLocal = "Link Local";
inline constexpr std::string_view kRsIp4BtMulticast = "Multicast";
inline constexpr std::string_view kRsIp4Bt6To4 = "IPv6 to IPv4 relay";
inline constexpr std::string_view kRsIp4BtSas = "Shared Address Space";

}  // namespace kavo
