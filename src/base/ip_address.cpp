/*
 * Converts IPv4 and IPv6 addresses between text and number, does subnet arithmetic on them and
 * sorts them into reserved blocks. An IPv4 is one 32-bit value with the first octet on top; an
 * IPv6 is 16 bytes, highest first, seen as eight 16-bit groups. IPv4 text goes through ParseIPv4.
 * IPv6 text is trimmed, then ExpandIPv6 writes out its "::", and only then can ParseExpandedIPv6
 * read it. Text that does not parse gives a default-constructed address, so the IsValid functions
 * are the way to tell failure from a real address. Nothing here keeps state between calls.
 */
#include "base/ip_address.h"

#include <algorithm>
#include <bit>

#include "platform/ascii.h"
#include "resources/ip_address_messages.h"

namespace kavo {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";


bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit, which lets the caller test validity and value
// in one step.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four octets of a dotted decimal text; false when the text is
// not exactly four decimal integers 0..255. Leading zeros are accepted
// ("010" is 10), signs and blanks are not.
bool ParseIPv4(std::string_view text, uint32_t& out) {
  // The result is built here and copied to the output only on success, so a failed parse leaves
  // the caller's variable as it was.
  uint32_t result = 0;
  int parts = 0;
  size_t pos = 0;
  while (true) {
    const size_t dot = text.find('.', pos);
    const std::string_view part =
        text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // An empty part covers an empty text, a leading or trailing dot and two dots in a row. A fifth
    // part is refused as soon as it begins.
    if (part.empty() || ++parts > 4) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!IsDecimalDigit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Testing after each digit keeps the value small, so a long run of digits cannot overflow.
      if (value > 255) return false;
    }
    result = (result << 8) | value;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts != 4) return false;
  out = result;
  return true;
}

// Drops leading zeros but keeps inner ones: 0x0A0B gives "A0B". The test for shift 0 makes a zero
// group print as "0" and not as nothing.
std::string HexGroup(uint16_t group) {
  std::string text;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const int digit = (group >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      text += kUpperHex[digit];
      started = true;
    }
  }
  return text;
}

// The base address is text that IPv4BlockType parses on each lookup, so a mistyped row still
// compiles.
struct IPv4Block {
  const char* block;
  int prefix_length;
  IPv4BlockKind type;
};

// Tested in this order; the first block holding the address decides.
constexpr IPv4Block kIPv4Blocks[] = {
    {"10.0.0.0", 8, IPv4BlockKind::i4btPrivate},
    {"172.16.0.0", 12, IPv4BlockKind::i4btPrivate},
    {"192.168.0.0", 16, IPv4BlockKind::i4btPrivate},
    {"127.0.0.0", 8, IPv4BlockKind::i4btLoopback},
    {"224.0.0.0", 4, IPv4BlockKind::i4btMulticast},
    {"169.254.0.0", 16, IPv4BlockKind::i4btLinkLocal},
    {"192.88.99.0", 24, IPv4BlockKind::i4bt6to4},
    {"100.64.0.0", 10, IPv4BlockKind::i4btSAS},
};

// The ::1 row in the table below has to stay ahead of ::/96, whose range also holds ::1. The other
// way round, ::1 with prefix 128 would be reported as IPv4-compatible.
struct IPv6Block {
  const char* block;
  int prefix_length;
  IPv6BlockKind type;
};

// Tested in this order; the first block holding the address decides.
constexpr IPv6Block kIPv6Blocks[] = {
    {"::1", 128, IPv6BlockKind::i6btLoopback},           // loopback
    {"fe80::", 10, IPv6BlockKind::i6btLinkLocal},        // link-local
    {"fc00::", 7, IPv6BlockKind::i6btULA},               // unique local addresses
    {"::", 96, IPv6BlockKind::i6btIPv4Compatibe},        // IPv4-compatible
    {"::ffff:0:0", 96, IPv6BlockKind::i6btIPv4Mapped},   // IPv4-mapped
    {"::ffff:0:0:0", 96, IPv6BlockKind::i6btSIIT},       // stateless IP/ICMP translation
    {"2002::", 16, IPv6BlockKind::i6bt6to4},             // 6to4
    {"2001:10::", 28, IPv6BlockKind::i6btORCHID},        // overlay routable crypto hash ids
    {"2001:2::", 48, IPv6BlockKind::i6btBMWG},           // benchmarking methodology
    {"2001::", 32, IPv6BlockKind::i6btTeredo},           // Teredo tunnelling
    {"2001:db8::", 32, IPv6BlockKind::i6btDocumentation},// documentation
    {"ff00::0", 8, IPv6BlockKind::i6btMulticast},        // multicast
};

void PutIPv4(IPv6& address, int first_group, IPv4 ipv4) {
  address.SetGroup(first_group, static_cast<uint16_t>(ipv4.value >> 16));
  address.SetGroup(first_group + 1, static_cast<uint16_t>(ipv4.value & 0xFFFF));
}

}  // namespace

// ---------------------------------------------------------------------------
// IPv4

void IPv4::FromString(std::string_view text) { *this = StrToIPv4(text); }

std::string IPv4::ToString() const { return IPv4ToStr(*this); }

std::string IPv4::ToHexString() const {
  std::string text;
  for (int n = 0; n < 4; ++n) {
    if (n) text += '.';
    text += kUpperHex[Octet(n) >> 4];
    text += kUpperHex[Octet(n) & 0xF];
  }
  return text;
}

std::string IPv4::ToBinaryString() const {
  std::string text;
  for (int n = 0; n < 4; ++n) {
    if (n) text += '.';
    for (int bit = 7; bit >= 0; --bit) text += ((Octet(n) >> bit) & 1) ? '1' : '0';
  }
  return text;
}

// Octet 0 is the leftmost one, so it needs the largest shift, 24 bits. An index outside 0..3 reads
// as 0.
uint8_t IPv4::Octet(int n) const {
  if (n < 0 || n > 3) return 0;
  return static_cast<uint8_t>(value >> (8 * (3 - n)));
}

bool IsValidIPv4(std::string_view text) {
  uint32_t unused;
  return ParseIPv4(text, unused);
}

IPv4 StrToIPv4(std::string_view text) {
  uint32_t value = 0;
  if (!ParseIPv4(text, value)) return IPv4();
  return IPv4(value);
}

std::string IPv4ToStr(IPv4 address) {
  std::string text;
  for (int n = 0; n < 4; ++n) {
    if (n) text += '.';
    text += std::to_string(address.Octet(n));
  }
  return text;
}

// Lengths outside 0..32 are clamped. Length 0 is answered separately because shifting a 32-bit
// value by 32 is undefined. For 24 the shift is 8, which gives 255.255.255.0.
IPv4 IPv4PrefixToMask(int length) {
  length = std::clamp(length, 0, 32);
  if (length == 0) return IPv4();
  return IPv4(~uint32_t{0} << (32 - length));
}

int IPv4MaskToPrefix(IPv4 mask) {
  const int ones = std::countl_one(mask.value);
  // Contiguous when nothing is set below the leading ones.
  if (IPv4PrefixToMask(ones) != mask) return 0;
  return ones;
}

bool IsValidIPv4Mask(std::string_view text) {
  uint32_t value;
  if (!ParseIPv4(text, value)) return false;
  return IPv4PrefixToMask(std::countl_one(value)).value == value;
}

IPv4 IPv4Network(IPv4 address, IPv4 mask) { return address & mask; }
IPv4 IPv4Broadcast(IPv4 address, IPv4 mask) { return address | ~mask; }
IPv4 IPv4FirstHost(IPv4 address, IPv4 mask) { return IPv4(IPv4Network(address, mask).value + 1); }
IPv4 IPv4LastHost(IPv4 address, IPv4 mask) { return IPv4(IPv4Broadcast(address, mask).value - 1); }
IPv4 IPv4WildcardMask(IPv4 mask) { return ~mask; }

// The inverted mask is the highest host number: 255 for a /24, less one for the broadcast address,
// gives 254. The result is 64 bits wide because a /0 gives 4294967294, too large for a signed
// 32-bit integer.
int64_t IPv4HostCount(IPv4 mask) {
  const uint32_t hosts = ~mask.value;
  // A /32 and a /31 have no room for a network and a broadcast address;
  // callers tell the two apart by these sentinels.
  if (hosts == 0) return -1;
  if (hosts == 1) return -2;
  return static_cast<int64_t>(hosts) - 1;
}

// Counts how many /30 networks fit into the mask's network: a /24 holds 2^6 = 64, a /30 just one,
// and anything smaller none.
int64_t IPv4Subnet30Count(IPv4 mask) {
  const int prefix = IPv4MaskToPrefix(mask);
  if (prefix > 30) return 0;
  return int64_t{1} << (30 - prefix);
}

// The class follows from the leading bits of the first octet: 1111 is E, 1110 is D, 110 is C, 10
// is B and a leading 0 is A. So 192 (11000000) is C, and 127 counts as A.
std::string IPv4Class(IPv4 address) {
  const uint8_t top = address.Octet(0);
  if ((top & 0xF0) == 0xF0) return "E";
  if ((top & 0xF0) == 0xE0) return "D";
  if ((top & 0xE0) == 0xC0) return "C";
  if ((top & 0xC0) == 0x80) return "B";
  return "A";
}

int IPv4CommonPrefix(IPv4 a, IPv4 b) { return std::countl_zero(a.value ^ b.value); }

IPv4BlockKind IPv4BlockType(IPv4 address, IPv4 mask) {
  const int prefix = IPv4MaskToPrefix(mask);
  for (const IPv4Block& block : kIPv4Blocks) {
    const IPv4 base = StrToIPv4(block.block);
    const IPv4 block_mask = IPv4PrefixToMask(block.prefix_length);
    if ((base & block_mask) <= address && address <= (base | ~block_mask) &&
        prefix >= block.prefix_length) {
      return block.type;
    }
  }
  return IPv4BlockKind::i4btNormal;
}

std::string_view IPv4BlockTypeName(IPv4BlockKind type) {
  switch (type) {
    case IPv4BlockKind::i4btNormal: return {};
    case IPv4BlockKind::i4btPrivate: return kRsIp4BtPrivateAddress;
    case IPv4BlockKind::i4btLoopback: return kRsIp4BtLoopback;
    case IPv4BlockKind::i4btLinkLocal: return kRsIp4BtLinkLocal;
    case IPv4BlockKind::i4btMulticast: return kRsIp4BtMulticast;
    case IPv4BlockKind::i4bt6to4: return kRsIp4Bt6To4;
    case IPv4BlockKind::i4btSAS: return kRsIp4BtSas;
  }
  // Reached only by a value that is none of the listed enumerators; it then has no name, like a
  // normal address.
  return {};
}

// ---------------------------------------------------------------------------
// IPv6

void IPv6::FromString(std::string_view text) { *this = StrToIPv6(text); }

std::string IPv6::ToFullString() const { return IPv6ToStr(*this); }

// Writes all eight groups without leading zeros, so ::1 becomes 0:0:0:0:0:0:0:1.
std::string IPv6::ToString() const {
  std::string text;
  for (int n = 0; n < 8; ++n) {
    if (n) text += ':';
    text += HexGroup(Group(n));
  }
  return text;
}

// Replaces the longest run of zero groups with "::". The strict comparison lets the first of equal
// runs win: 2001:db8:0:0:1:0:0:1 becomes 2001:DB8::1:0:0:1. A run of one group is shortened too,
// and an all-zero address leaves both loops empty and gives "::".
std::string IPv6::ToCompressedString() const {
  int best_start = -1, best_length = 0;
  for (int n = 0; n < 8;) {
    if (Group(n) != 0) {
      ++n;
      continue;
    }
    int end = n;
    while (end < 8 && Group(end) == 0) ++end;
    if (end - n > best_length) {
      best_start = n;
      best_length = end - n;
    }
    n = end;
  }
  if (best_start < 0) return ToString();
  std::string text;
  for (int n = 0; n < best_start; ++n) {
    if (n) text += ':';
    text += HexGroup(Group(n));
  }
  text += "::";
  for (int n = best_start + best_length; n < 8; ++n) {
    if (n > best_start + best_length) text += ':';
    text += HexGroup(Group(n));
  }
  return text;
}

// The even byte is the high half whatever the machine's byte order. Indexes outside 0..7 read as 0
// here and are ignored by SetGroup.
uint16_t IPv6::Group(int n) const {
  if (n < 0 || n > 7) return 0;
  return static_cast<uint16_t>((bytes[2 * n] << 8) | bytes[2 * n + 1]);
}

void IPv6::SetGroup(int n, uint16_t value) {
  if (n < 0 || n > 7) return;
  bytes[2 * n] = static_cast<uint8_t>(value >> 8);
  bytes[2 * n + 1] = static_cast<uint8_t>(value & 0xFF);
}

uint8_t IPv6::Byte(int n) const { return (n < 0 || n > 15) ? 0 : bytes[n]; }

void IPv6::SetByte(int n, uint8_t value) {
  if (n >= 0 && n <= 15) bytes[n] = value;
}

// Bits are numbered from 1, the highest bit of the first byte, to 128. Bit n is therefore the
// first one after a prefix of length n - 1, which the network functions rely on.
bool IPv6::Bit(int n) const {
  if (n < 1 || n > 128) return false;
  return (bytes[(n - 1) / 8] & (0x80 >> ((n - 1) % 8))) != 0;
}

void IPv6::SetBit(int n, bool on) {
  if (n < 1 || n > 128) return;
  const uint8_t mask = static_cast<uint8_t>(0x80 >> ((n - 1) % 8));
  uint8_t& byte = bytes[(n - 1) / 8];
  byte = on ? (byte | mask) : (byte & ~mask);
}

IPv6 operator&(const IPv6& a, const IPv6& b) {
  IPv6 r;
  for (int n = 0; n < 16; ++n) r.bytes[n] = a.bytes[n] & b.bytes[n];
  return r;
}

IPv6 operator|(const IPv6& a, const IPv6& b) {
  IPv6 r;
  for (int n = 0; n < 16; ++n) r.bytes[n] = a.bytes[n] | b.bytes[n];
  return r;
}

IPv6 operator^(const IPv6& a, const IPv6& b) {
  IPv6 r;
  for (int n = 0; n < 16; ++n) r.bytes[n] = a.bytes[n] ^ b.bytes[n];
  return r;
}

IPv6 operator~(const IPv6& a) {
  IPv6 r;
  for (int n = 0; n < 16; ++n) r.bytes[n] = static_cast<uint8_t>(~a.bytes[n]);
  return r;
}

// Adds one from the last byte upward; a byte that turns to 0 carries on into the one before it.
// The all-ones address wraps to all zeros.
IPv6& IPv6::operator++() {
  for (int n = 15; n >= 0; --n) {
    if (++bytes[n] != 0) break;  // no carry into the next byte
  }
  return *this;
}

IPv6& IPv6::operator--() {
  for (int n = 15; n >= 0; --n) {
    // The test sees the value before the decrement: a byte that was 0 becomes 0xFF and has to
    // borrow from the byte before it.
    if (bytes[n]-- != 0) break;  // no borrow from the next byte
  }
  return *this;
}

// Writes out the first "::" so that the parser sees eight plain groups; it validates nothing. For
// "fe80::1" the halves are "fe80:" and ":1" with two colons, so 7 - 2 + 1 = 6 zero groups go
// between them. A second "::" stays in the text, and ParseExpandedIPv6 refuses it.
std::string ExpandIPv6(std::string_view text) {
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) return std::string(text);
  // Each half keeps one of the two colons, so the fill needs none at its ends.
  std::string left(text.substr(0, gap + 1));
  std::string right(text.substr(gap + 1));
  // A gap at the very start or end has no group beside it, so a 0 is put there. "::" becomes "0:"
  // and ":0" with six zeros between them, eight groups in all.
  if (left == ":") left = "0:";
  if (right == ":") right += '0';
  // Eight groups need seven ":"; six groups before an IPv4 tail need six.
  const long wanted_colons = text.find('.') != std::string_view::npos ? 6 : 7;
  const long colons = std::count(left.begin(), left.end(), ':') + std::count(right.begin(), right.end(), ':');
  const long missing_groups = wanted_colons - colons + 1;
  // The gap stands for no group at all, as in "1:2:3:4:5:6:7::8"; one of the two colons is dropped
  // and the text has its eight groups.
  if (missing_groups <= 0) return left + right.substr(1);
  std::string fill = "0";
  for (long n = 1; n < missing_groups; ++n) fill += ":0";
  return left + fill + right;
}

namespace {

// Validates an already trimmed and expanded text and, when `out` is given,
// stores the address it denotes.
bool ParseExpandedIPv6(std::string_view text, IPv6* out) {
  // With no colon at either end and no "::" left, every group has at least one digit, so the loop
  // needs no test for empty groups.
  if (text.empty() || text.front() == ':' || text.back() == ':') return false;
  if (text.find("::") != std::string_view::npos) return false;
  IPv6 address;
  int colons = 0, digits = 0;
  size_t last_colon = 0;
  uint32_t group = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      // Group 7, the last, is stored after the loop, so an eighth colon would mean a ninth group.
      if (colons >= 7) return false;
      address.SetGroup(colons, static_cast<uint16_t>(group));
      ++colons;
      last_colon = i;
      group = 0;
      digits = 0;
      continue;
    }
    if (c == '.') {
      // An IPv4 tail stands for the last two groups: after the sixth ":".
      if (colons != 6) return false;
      uint32_t ipv4 = 0;
      // The digits before the dot were already taken as hex. They are dropped, and the tail is
      // read again as decimal from just after the last colon; it has to fill the rest of the text.
      if (!ParseIPv4(text.substr(last_colon + 1), ipv4)) return false;
      PutIPv4(address, 6, IPv4(ipv4));
      if (out) *out = address;
      return true;
    }
    const int value = HexDigitValue(c);
    // More than four digits would overflow the 16-bit group, so leading zeros beyond four are
    // refused too.
    if (value < 0 || ++digits > 4) return false;
    group = (group << 4) | static_cast<uint32_t>(value);
  }
  if (colons != 7) return false;
  address.SetGroup(7, static_cast<uint16_t>(group));
  if (out) *out = address;
  return true;
}

}  // namespace

bool IsValidIPv6(std::string_view text) {
  return ParseExpandedIPv6(ExpandIPv6(TrimBlanksAndControls(text)), nullptr);
}

IPv6 StrToIPv6(std::string_view text) {
  IPv6 address;
  if (!ParseExpandedIPv6(ExpandIPv6(TrimBlanksAndControls(text)), &address)) return IPv6();
  return address;
}

// Writes each byte as two digits, so groups keep their leading zeros and the text is 39 characters
// long for any address.
std::string IPv6ToStr(const IPv6& address) {
  std::string text;
  for (int n = 0; n < 16; ++n) {
    text += kUpperHex[address.bytes[n] >> 4];
    text += kUpperHex[address.bytes[n] & 0xF];
    if (n % 2 == 1 && n != 15) text += ':';
  }
  return text;
}

// Clears the bits after the prefix. The length is clamped to 0..128; at 128 the loop does not run
// and the address comes back unchanged.
IPv6 IPv6Network(const IPv6& address, int prefix_length) {
  prefix_length = std::clamp(prefix_length, 0, 128);
  IPv6 result = address;
  for (int bit = prefix_length + 1; bit <= 128; ++bit) result.SetBit(bit, false);
  return result;
}

// The counterpart of IPv6Network: it sets the bits after the prefix, which gives the upper end of
// the range that IPv6BlockType tests.
IPv6 IPv6LastAddress(const IPv6& address, int prefix_length) {
  prefix_length = std::clamp(prefix_length, 0, 128);
  IPv6 result = address;
  for (int bit = prefix_length + 1; bit <= 128; ++bit) result.SetBit(bit, true);
  return result;
}

IPv6BlockKind IPv6BlockType(const IPv6& address, int prefix_length) {
  for (const IPv6Block& block : kIPv6Blocks) {
    const IPv6 base = StrToIPv6(block.block);
    // As for IPv4, the network must fit within the block: fe80::1 with prefix 64 is link-local,
    // with prefix 9 it is normal.
    if (IPv6Network(base, block.prefix_length) <= address &&
        address <= IPv6LastAddress(base, block.prefix_length) &&
        prefix_length >= block.prefix_length) {
      return block.type;
    }
  }
  return IPv6BlockKind::i6btNormal;
}

// This and the builders below set only some of the groups and rely on a default-constructed IPv6
// being all zeros.
IPv6 IPv6FromIPv4Compatible(IPv4 address) {
  IPv6 r;
  PutIPv4(r, 6, address);
  return r;
}

IPv6 IPv6FromIPv4Mapped(IPv4 address) {
  IPv6 r;
  // Mapped addresses carry FFFF in group 5, right before the IPv4 part; the SIIT form below has it
  // one group earlier. This matches the two /96 rows of the block table.
  r.SetGroup(5, 0xFFFF);
  PutIPv4(r, 6, address);
  return r;
}

IPv6 IPv6FromIPv4Siit(IPv4 address) {
  IPv6 r;
  r.SetGroup(4, 0xFFFF);
  PutIPv4(r, 6, address);
  return r;
}

IPv6 IPv6From6to4(IPv4 address) {
  IPv6 r;
  r.SetGroup(0, 0x2002);
  PutIPv4(r, 1, address);
  return r;
}

IPv6 IPv6FromIPv4LinkLocal(IPv4 address) {
  IPv6 r;
  r.SetGroup(0, 0xFE80);
  PutIPv4(r, 6, address);
  return r;
}

// Group 1 stays zero, which puts the result in 2001::/32. The server address is stored as it is,
// but the Teredo format wants the client's port and address with every bit inverted: port 40000
// (0x9C40) is stored as 0x63BF.
IPv6 IPv6FromTeredo(IPv4 client, IPv4 server, uint16_t client_port) {
  IPv6 r;
  r.SetGroup(0, 0x2001);
  PutIPv4(r, 2, server);
  r.SetGroup(4, 0x8000);
  // The inversion is done in int, so the cast is needed to cut the result back to 16 bits.
  r.SetGroup(5, static_cast<uint16_t>(~client_port));
  PutIPv4(r, 6, ~client);
  return r;
}

}  // namespace kavo
