#pragma once
// IPv4 and IPv6 address values: parsing and validation of their text forms,
// formatting, mask and prefix arithmetic, comparison and the classification
// into the well-known special-purpose blocks.
//
// Invalid input never raises: a text that does not parse gives the zero
// address, an invalid mask counts as prefix length 0.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavo {

// ---------------------------------------------------------------------------
// IPv4

// An IPv4 address (or mask): the first octet is the most significant byte,
// so 192.168.1.2 is 0xC0A80102.
struct IPv4 {
  uint32_t value = 0;

  constexpr IPv4() = default;
  constexpr explicit IPv4(uint32_t v) : value(v) {}

  // Parses dotted decimal; 0 when `IsValidIPv4` rejects the text.
  void FromString(std::string_view text);
  // "192.168.1.2"
  std::string ToString() const;
  // "C0.A8.01.02"
  std::string ToHexString() const;
  // "11000000.10101000.00000001.00000010"
  std::string ToBinaryString() const;
  // Octet 0 (most significant) to 3; 0 for any other index.
  uint8_t Octet(int n) const;
  void Clear() { value = 0; }

  friend constexpr bool operator==(IPv4 a, IPv4 b) { return a.value == b.value; }
  friend constexpr auto operator<=>(IPv4 a, IPv4 b) { return a.value <=> b.value; }
  friend constexpr IPv4 operator&(IPv4 a, IPv4 b) { return IPv4(a.value & b.value); }
  friend constexpr IPv4 operator|(IPv4 a, IPv4 b) { return IPv4(a.value | b.value); }
  friend constexpr IPv4 operator^(IPv4 a, IPv4 b) { return IPv4(a.value ^ b.value); }
  friend constexpr IPv4 operator~(IPv4 a) { return IPv4(~a.value); }
  // Increment and decrement wrap around at the ends of the address space.
  IPv4& operator++() { ++value; return *this; }
  IPv4& operator--() { --value; return *this; }
  IPv4 operator++(int) { IPv4 old = *this; ++value; return old; }
  IPv4 operator--(int) { IPv4 old = *this; --value; return old; }
};

// The special-purpose IPv4 blocks, in the order of their ordinal values.
enum class IPv4BlockKind : uint8_t {
  i4btNormal,
  i4btPrivate,
  i4btLoopback,
  i4btLinkLocal,
  i4btMulticast,
  i4bt6to4,
  i4btSAS,
};

// Exactly four "."-separated parts, each a decimal integer 0..255.
bool IsValidIPv4(std::string_view text);
IPv4 StrToIPv4(std::string_view text);
std::string IPv4ToStr(IPv4 address);

// The mask with `length` leading one bits (clamped to 0..32).
IPv4 IPv4PrefixToMask(int length);
// A valid address whose one bits are contiguous from the top (0.0.0.0 too).
bool IsValidIPv4Mask(std::string_view text);
// Number of one bits of a contiguous mask; 0 for a non-contiguous one.
int IPv4MaskToPrefix(IPv4 mask);

IPv4 IPv4Network(IPv4 address, IPv4 mask);
IPv4 IPv4Broadcast(IPv4 address, IPv4 mask);
IPv4 IPv4FirstHost(IPv4 address, IPv4 mask);
IPv4 IPv4LastHost(IPv4 address, IPv4 mask);
IPv4 IPv4WildcardMask(IPv4 mask);
// Usable hosts of a network: NOT mask - 1; -1 for a /32 and -2 for a /31.
int64_t IPv4HostCount(IPv4 mask);
// Number of /30 subnets in a network of that mask; 0 above /30.
int64_t IPv4Subnet30Count(IPv4 mask);
// The classful letter: "A" to "E".
std::string IPv4Class(IPv4 address);
// Number of leading bits (0..32) the two addresses share.
int IPv4CommonPrefix(IPv4 a, IPv4 b);
// The first special-purpose block holding the address; see the .cpp table.
IPv4BlockKind IPv4BlockType(IPv4 address, IPv4 mask);
// "Private address", "Loopback", ...; empty for i4btNormal.
std::string_view IPv4BlockTypeName(IPv4BlockKind type);

// ---------------------------------------------------------------------------
// IPv6

// An IPv6 address: 16 bytes in network order. Group n (0..7) is the
// big-endian value of bytes 2n and 2n+1; bit 1 is the most significant bit
// of byte 0 and bit 128 the least significant bit of byte 15.
struct IPv6 {
  std::array<uint8_t, 16> bytes{};

  // Parses any valid text form ("::1", "fe80::1", "::ffff:1.2.3.4");
  // all zero when `IsValidIPv6` rejects the text.
  void FromString(std::string_view text);
  // "FE80:0000:0000:0000:0000:0000:0000:0001" (39 characters).
  std::string ToFullString() const;
  // "FE80:0:0:0:0:0:0:1"
  std::string ToString() const;
  // "FE80::1": the longest run of zero groups (the first of equal runs,
  // a single zero group included) written as "::".
  std::string ToCompressedString() const;

  // Out-of-range indexes read 0 (false) and write nothing.
  uint16_t Group(int n) const;
  void SetGroup(int n, uint16_t value);
  uint8_t Byte(int n) const;
  void SetByte(int n, uint8_t value);
  bool Bit(int n) const;
  void SetBit(int n, bool on);
  void Clear() { bytes.fill(0); }

  friend constexpr bool operator==(const IPv6& a, const IPv6& b) = default;
  // Numeric order: byte by byte from the most significant one.
  friend constexpr auto operator<=>(const IPv6& a, const IPv6& b) { return a.bytes <=> b.bytes; }
  friend IPv6 operator&(const IPv6& a, const IPv6& b);
  friend IPv6 operator|(const IPv6& a, const IPv6& b);
  friend IPv6 operator^(const IPv6& a, const IPv6& b);
  friend IPv6 operator~(const IPv6& a);
  // The carry or borrow runs from byte 15 towards byte 0; the all-ones
  // address increments to all zero and back.
  IPv6& operator++();
  IPv6& operator--();
  IPv6 operator++(int) { IPv6 old = *this; ++*this; return old; }
  IPv6 operator--(int) { IPv6 old = *this; --*this; return old; }
};

enum class IPv6BlockKind : uint8_t {
  i6btNormal,
  i6btLoopback,
  i6btLinkLocal,
  i6btULA,
  i6btIPv4Compatibe,
  i6btIPv4Mapped,
  i6btSIIT,
  i6bt6to4,
  i6btTeredo,
  i6btORCHID,
  i6btBMWG,
  i6btDocumentation,
  i6btMulticast,
};

// Replaces the first "::" of the text by the missing zero groups
// ("fe80::1" -> "fe80:0:0:0:0:0:0:1"); a text without "::" is unchanged.
std::string ExpandIPv6(std::string_view text);
// Eight groups of one to four hex digits, or six groups and an IPv4 tail,
// after trimming and expansion. The empty text is invalid.
bool IsValidIPv6(std::string_view text);
IPv6 StrToIPv6(std::string_view text);
std::string IPv6ToStr(const IPv6& address);

// The address with every bit after the prefix cleared (set); the prefix
// length is clamped to 0..128.
IPv6 IPv6Network(const IPv6& address, int prefix_length);
IPv6 IPv6LastAddress(const IPv6& address, int prefix_length);
// The first special-purpose block holding the address; see the .cpp table.
IPv6BlockKind IPv6BlockType(const IPv6& address, int prefix_length);

IPv6 IPv6FromIPv4Compatible(IPv4 address);
IPv6 IPv6FromIPv4Mapped(IPv4 address);
IPv6 IPv6FromIPv4Siit(IPv4 address);
IPv6 IPv6From6to4(IPv4 address);
IPv6 IPv6FromIPv4LinkLocal(IPv4 address);
// 2001:0:<server>:8000:<NOT port>:<NOT client>
IPv6 IPv6FromTeredo(IPv4 client, IPv4 server, uint16_t client_port);

}  // namespace kavo
