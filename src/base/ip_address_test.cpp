/*
 * Pins the IPv4 and IPv6 address values to fixed results: parsing, the text forms, mask and prefix
 * arithmetic, ordering, and the sorting of addresses into special-purpose blocks. Many tests run
 * one loop over a local table, and a trace or streamed text names the row that failed, so the
 * remaining rows still run. Operands mostly come from text through two short parsing helpers, so a
 * parser error shows up in many tests at once; the two parsing tables are the place to look first.
 * The tests share no state and can run in any order.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

// A rejected text gives the zero address without any error, so a typo in a table below shows up as
// a wrong result rather than as a parse failure.
IPv4 V4(std::string_view text) { return StrToIPv4(text); }
IPv6 V6(std::string_view text) { return StrToIPv6(text); }

TEST(IPv4Test, ParsingTable) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t value;
  };
  // Rejected rows must carry the value 0, because the loop compares the parsed value for them too.
  const Case cases[] = {
      {"192.168.1.2", true, 0xC0A80102},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"010.001.0.1", true, 0x0A010001},  // leading zeros read as decimal
      {"256.1.1.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..3.4", false, 0},
      {"1.2.3.", false, 0},
      {".1.2.3", false, 0},
      {"", false, 0},
      {"a.b.c.d", false, 0},
      {"-1.2.3.4", false, 0},
      {"+1.2.3.4", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"99999999999999999999.1.1.1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidIPv4(c.text), c.valid);
    EXPECT_EQ(StrToIPv4(c.text).value, c.value);
    // Starts from a nonzero value, so a rejected text has to overwrite the old address with 0;
    // leaving it untouched would fail here.
    IPv4 v(0x12345678);
    v.FromString(c.text);
    EXPECT_EQ(v.value, c.value);
  }
}

TEST(IPv4Test, Formatting) {
  const IPv4 a = V4("192.168.1.2");
  EXPECT_EQ(a.ToString(), "192.168.1.2");
  // Built from the number, so formatting is checked without the parser: 0A, 00, 00, 01 gives
  // 10.0.0.1.
  EXPECT_EQ(IPv4ToStr(IPv4(0x0A000001)), "10.0.0.1");
  EXPECT_EQ(a.ToHexString(), "C0.A8.01.02");
  EXPECT_EQ(a.ToBinaryString(), "11000000.10101000.00000001.00000010");
  EXPECT_EQ(a.Octet(0), 192);
  EXPECT_EQ(a.Octet(3), 2);
  EXPECT_EQ(a.Octet(4), 0);
  EXPECT_EQ(a.Octet(-1), 0);
  IPv4 b = a;
  b.Clear();
  EXPECT_EQ(b.value, 0u);
}

TEST(IPv4Test, MasksTable) {
  struct Case {
    const char* mask;
    bool valid_mask;
    int prefix;            // IPv4MaskToPrefix
    int64_t hosts;         // IPv4HostCount
    // Two to the power of 30 minus the prefix: a /24 gives 2^6 = 64, a /8 gives 2^22 = 4194304. A
    // non-contiguous mask has prefix 0 and so yields the full 2^30 = 1073741824.
    int64_t subnets30;     // IPv4Subnet30Count
  };
  const Case cases[] = {
      {"255.255.255.0", true, 24, 254, 64},
      {"255.255.255.255", true, 32, -1, 0},
      {"255.255.255.254", true, 31, -2, 0},
      {"255.255.255.252", true, 30, 2, 1},
      {"255.0.0.0", true, 8, 16777214, 4194304},
      {"0.0.0.0", true, 0, 4294967294LL, 1073741824},
      {"255.0.255.0", false, 0, 16711934, 1073741824},  // not contiguous: prefix 0
      {"0.255.255.255", false, 0, 4278190079LL, 1073741824},
      {"255.255.255.253", false, 0, 1, 1073741824},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(IsValidIPv4Mask(c.mask), c.valid_mask);
    EXPECT_EQ(IPv4MaskToPrefix(V4(c.mask)), c.prefix);
    EXPECT_EQ(IPv4HostCount(V4(c.mask)), c.hosts);
    EXPECT_EQ(IPv4Subnet30Count(V4(c.mask)), c.subnets30);
  }
  EXPECT_FALSE(IsValidIPv4Mask("255.255.256.0"));

  // Covers both ends on purpose: shifting a 32-bit value by 32 is undefined in C++, so length 0 or
  // 32 is where shift-based code tends to break.
  for (int length = 0; length <= 32; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(IPv4MaskToPrefix(IPv4PrefixToMask(length)), length);
  }
  EXPECT_EQ(IPv4PrefixToMask(0).value, 0u);
  EXPECT_EQ(IPv4PrefixToMask(32).value, 0xFFFFFFFFu);
  // 20 bits are two full octets and four bits of the third, 11110000 = 240.
  EXPECT_EQ(IPv4PrefixToMask(20).ToString(), "255.255.240.0");
  EXPECT_EQ(IPv4PrefixToMask(-3).value, 0u);
  EXPECT_EQ(IPv4PrefixToMask(40).value, 0xFFFFFFFFu);
}

// The mask ends in 192 = 11000000, a /26 with blocks of 64 addresses. 77 = 64 + 13 lies in the
// block 64 to 127, so the network is .64, the broadcast .127, and the hosts lie one inside each
// end.
TEST(IPv4Test, NetworkArithmetic) {
  const IPv4 address = V4("192.168.10.77");
  const IPv4 mask = V4("255.255.255.192");
  EXPECT_EQ(IPv4Network(address, mask).ToString(), "192.168.10.64");
  EXPECT_EQ(IPv4Broadcast(address, mask).ToString(), "192.168.10.127");
  EXPECT_EQ(IPv4FirstHost(address, mask).ToString(), "192.168.10.65");
  EXPECT_EQ(IPv4LastHost(address, mask).ToString(), "192.168.10.126");
  EXPECT_EQ(IPv4WildcardMask(mask).ToString(), "0.0.0.63");
  // The first three octets agree, which is 24 bits. 77 is 01001101 and 64 is 01000000, so four
  // more bits match before the first difference: 24 + 4 = 28.
  EXPECT_EQ(IPv4CommonPrefix(V4("192.168.10.77"), V4("192.168.10.64")), 28);
  EXPECT_EQ(IPv4CommonPrefix(address, address), 32);
  EXPECT_EQ(IPv4CommonPrefix(V4("0.0.0.0"), V4("128.0.0.0")), 0);
}

TEST(IPv4Test, ClassTable) {
  // The rows sit at or near the class borders, which follow the leading bits of the first octet: 0
  // for A (up to 127), 10 for B (from 128), 110 for C (from 192), 1110 for D (from 224) and 1111
  // for E (from 240).
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0", "A"},     {"10.1.1.1", "A"},    {"127.255.255.255", "A"},
      {"128.0.0.0", "B"},   {"191.1.1.1", "B"},   {"192.0.0.1", "C"},
      {"223.255.0.1", "C"}, {"224.0.0.1", "D"},   {"239.1.1.1", "D"},
      {"240.0.0.1", "E"},   {"255.255.255.255", "E"},
  };
  for (const auto& [address, letter] : cases) {
    EXPECT_EQ(IPv4Class(V4(address)), letter) << address;
  }
}

TEST(IPv4Test, BlockTypeTable) {
  using K = IPv4BlockKind;
  struct Case {
    const char* address;
    const char* mask;
    K type;
  };
  const Case cases[] = {
      {"10.1.2.3", "255.0.0.0", K::i4btPrivate},
      {"10.1.2.3", "0.0.0.0", K::i4btNormal},          // mask shorter than the block
      {"10.1.2.3", "255.255.255.255", K::i4btPrivate},
      {"192.168.1.1", "255.0.255.0", K::i4btNormal},   // invalid mask counts as /0
      {"172.16.0.1", "255.255.255.0", K::i4btPrivate},
      {"172.31.255.255", "255.255.255.0", K::i4btPrivate},
      {"172.32.0.1", "255.255.255.0", K::i4btNormal},
      {"172.15.255.255", "255.255.255.0", K::i4btNormal},
      {"192.168.200.1", "255.255.0.0", K::i4btPrivate},
      {"192.168.200.1", "255.254.0.0", K::i4btNormal},
      {"127.0.0.1", "255.0.0.0", K::i4btLoopback},
      {"224.0.0.251", "255.255.255.255", K::i4btMulticast},
      {"239.255.255.250", "240.0.0.0", K::i4btMulticast},
      {"169.254.3.4", "255.255.0.0", K::i4btLinkLocal},
      {"192.88.99.1", "255.255.255.0", K::i4bt6to4},
      {"192.88.98.1", "255.255.255.0", K::i4btNormal},
      {"100.64.0.1", "255.192.0.0", K::i4btSAS},
      {"100.127.255.254", "255.255.255.0", K::i4btSAS},
      {"100.128.0.1", "255.255.255.0", K::i4btNormal},
      {"8.8.8.8", "255.255.255.255", K::i4btNormal},
  };
  for (const Case& c : cases) {
    // The first operand must be a std::string; adding two plain character pointers would not
    // compile.
    SCOPED_TRACE(std::string(c.address) + "/" + c.mask);
    EXPECT_EQ(IPv4BlockType(V4(c.address), V4(c.mask)), c.type);
  }
}

// The names are compared as exact text, so rewording one means changing it here as well.
TEST(IPv4Test, BlockTypeNames) {
  using K = IPv4BlockKind;
  EXPECT_EQ(IPv4BlockTypeName(K::i4btNormal), "");
  EXPECT_EQ(IPv4BlockTypeName(K::i4btPrivate), "Private address");
  EXPECT_EQ(IPv4BlockTypeName(K::i4btLoopback), "Loopback");
  EXPECT_EQ(IPv4BlockTypeName(K::i4btLinkLocal), "Link Local");
  EXPECT_EQ(IPv4BlockTypeName(K::i4btMulticast), "Multicast");
  EXPECT_EQ(IPv4BlockTypeName(K::i4bt6to4), "IPv6 to IPv4 relay");
  EXPECT_EQ(IPv4BlockTypeName(K::i4btSAS), "Shared Address Space");
}

TEST(IPv4Test, OperatorsCompareUnsigned) {
  const IPv4 low = V4("1.0.0.0"), high = V4("200.0.0.0");
  EXPECT_TRUE(low < high);  // 200.x has the top bit set: unsigned order
  EXPECT_TRUE(high > low);
  EXPECT_TRUE(low <= low);
  EXPECT_TRUE(high >= low);
  EXPECT_TRUE(low != high);
  EXPECT_TRUE(low == V4("1.0.0.0"));
  EXPECT_EQ((V4("255.0.255.0") & V4("1.2.3.4")).ToString(), "1.0.3.0");
  EXPECT_EQ((V4("255.0.0.0") | V4("0.0.0.1")).ToString(), "255.0.0.1");
  EXPECT_EQ((V4("255.0.255.0") ^ V4("255.255.0.0")).ToString(), "0.255.255.0");
  EXPECT_EQ((~V4("255.255.255.0")).ToString(), "0.0.0.255");
  IPv4 a = V4("10.0.0.255");
  // The address counts as one 32-bit number, so the carry crosses the octet border: 0x0A0000FF + 1
  // = 0x0A000100.
  ++a;
  EXPECT_EQ(a.ToString(), "10.0.1.0");
  a--;
  EXPECT_EQ(a.ToString(), "10.0.0.255");
  IPv4 top = V4("255.255.255.255");
  ++top;
  EXPECT_EQ(top.value, 0u);
}

TEST(IPv6Test, ExpandTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"fe80::1", "fe80:0:0:0:0:0:0:1"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"fe80::", "fe80:0:0:0:0:0:0:0"},
      {"1:2:3:4::5:6:7", "1:2:3:4:0:5:6:7"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4::5:6:7:8", "1:2:3:4:5:6:7:8"},  // nothing missing: one colon dropped
      {"::ffff:1.2.3.4", "0:0:0:0:0:ffff:1.2.3.4"},
      {"::1.2.3.4", "0:0:0:0:0:0:1.2.3.4"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},   // no "::": unchanged
      {"", ""},
  };
  for (const auto& [text, expanded] : cases) {
    EXPECT_EQ(ExpandIPv6(text), expanded) << text;
  }
}

TEST(IPv6Test, ParsingTable) {
  struct Case {
    const char* text;
    // Needed beside the text column, because the valid "::" and a rejected text both read back as
    // all zeros.
    bool valid;
    const char* full;  // StrToIPv6 as IPv6ToStr
  };
  const char* kZero = "0000:0000:0000:0000:0000:0000:0000:0000";
  const Case cases[] = {
      {"::1", true, "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"::", true, kZero},
      {"fe80::1", true, "FE80:0000:0000:0000:0000:0000:0000:0001"},
      {"  fe80::1\t", true, "FE80:0000:0000:0000:0000:0000:0000:0001"},  // trimmed
      {"2001:DB8:0:0:8:800:200C:417A", true, "2001:0DB8:0000:0000:0008:0800:200C:417A"},
      {"2001:db8::8:800:200c:417a", true, "2001:0DB8:0000:0000:0008:0800:200C:417A"},
      {"::ffff:192.168.1.2", true, "0000:0000:0000:0000:0000:FFFF:C0A8:0102"},
      {"1:2:3:4:5:6:1.2.3.4", true, "0001:0002:0003:0004:0005:0006:0102:0304"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true,
       "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
      {"1::2::3", false, kZero},                 // two "::"
      {"12345::1", false, kZero},                // five hex digits
      {"1:2:3:4:5:6:7", false, kZero},           // seven groups
      {"1:2:3:4:5:6:7:8:9", false, kZero},       // nine groups
      {"1:2:3:4::5:6:7:8:9", false, kZero},
      {":1:2:3:4:5:6:7", false, kZero},
      {"1:2:3:4:5:6:7:", false, kZero},
      {"g::1", false, kZero},
      {"", false, kZero},
      {"   ", false, kZero},
      {":::", false, kZero},
      {"1:2:3:4:5:6:7:1.2.3.4", false, kZero},   // IPv4 tail after the seventh ":"
      {"::ffff:1.2.3", false, kZero},
      {"::ffff:256.1.1.1", false, kZero},
      {"::1.2.3.4:5", false, kZero},
      {"1.2.3.4", false, kZero},
      {"1:2:3:4:5:6:1.x:1.2.3.4", false, kZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidIPv6(c.text), c.valid);
    EXPECT_EQ(IPv6ToStr(StrToIPv6(c.text)), c.full);
    // Bytes at both ends are set beforehand, so old content that survives a parse would show.
    IPv6 v = V6("1::1");
    v.FromString(c.text);
    EXPECT_EQ(v.ToFullString(), c.full);
  }
}

TEST(IPv6Test, TextFormsTable) {
  struct Case {
    const char* text;
    const char* plain;       // ToString
    const char* compressed;  // ToCompressedString
  };
  // In "1:0:2:0:0:3:0:4" the zero runs have lengths 1, 2 and 1, so the middle one is shortened; in
  // "0:0:1:0:0:0:2:0" they are 2, 3 and 1, and the run of three wins over the earlier run of two.
  const Case cases[] = {
      {"fe80:0:0:0:0:0:0:1", "FE80:0:0:0:0:0:0:1", "FE80::1"},
      {"1:0:2:0:0:3:0:4", "1:0:2:0:0:3:0:4", "1:0:2::3:0:4"},
      {"::", "0:0:0:0:0:0:0:0", "::"},
      {"::1", "0:0:0:0:0:0:0:1", "::1"},
      {"1::", "1:0:0:0:0:0:0:0", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},  // a single zero group counts
      {"1:0:0:2:0:0:3:4", "1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},    // first of equal runs wins
      {"0:0:1:0:0:0:2:0", "0:0:1:0:0:0:2:0", "0:0:1::2:0"},
      {"abcd:ef01:2345:6789:0:0:0:0", "ABCD:EF01:2345:6789:0:0:0:0", "ABCD:EF01:2345:6789::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPv6 v = V6(c.text);
    EXPECT_EQ(v.ToString(), c.plain);
    EXPECT_EQ(v.ToCompressedString(), c.compressed);
    EXPECT_EQ(V6(c.compressed), v);  // the compressed form reads back
  }
  // Eight groups of four digits and seven colons: 32 + 7 = 39.
  EXPECT_EQ(V6("fe80::1").ToFullString().size(), 39u);
}

TEST(IPv6Test, GroupsBytesAndBits) {
  IPv6 v = V6("fe80::1:2");
  EXPECT_EQ(v.Group(0), 0xFE80);
  EXPECT_EQ(v.Group(6), 1);
  EXPECT_EQ(v.Group(7), 2);
  EXPECT_EQ(v.Group(8), 0);
  EXPECT_EQ(v.Group(-1), 0);
  EXPECT_EQ(v.Byte(0), 0xFE);
  EXPECT_EQ(v.Byte(1), 0x80);
  EXPECT_EQ(v.Byte(16), 0);
  EXPECT_TRUE(v.Bit(1));    // top bit of byte 0
  EXPECT_FALSE(v.Bit(8));
  EXPECT_TRUE(v.Bit(9));    // top bit of byte 1 (0x80)
  // 2 is binary 10, so the bit before the last is set and bit 128 is clear. Bits count from 1,
  // which is why 0 and 129 below are the first indexes out of range.
  EXPECT_TRUE(v.Bit(127));  // group 7 = 2
  EXPECT_FALSE(v.Bit(128));
  EXPECT_FALSE(v.Bit(0));
  EXPECT_FALSE(v.Bit(129));

  // Kept to prove that the writes to indexes outside the range leave all 16 bytes as they were.
  const IPv6 before = v;
  v.SetGroup(8, 0xFFFF);
  v.SetByte(16, 0xFF);
  v.SetByte(-1, 0xFF);
  v.SetBit(0, true);
  v.SetBit(129, true);
  EXPECT_EQ(v, before);

  v.SetGroup(1, 0xABCD);
  v.SetByte(15, 0x10);
  // Clearing the top bit turns the first byte from FE into 7E.
  v.SetBit(1, false);
  // Must follow the write to byte 15, which replaces the whole byte: 0x10 with the lowest bit set
  // gives 0x11. In the reverse order the last group would print as 10.
  v.SetBit(128, true);
  EXPECT_EQ(v.ToString(), "7E80:ABCD:0:0:0:0:1:11");
  v.Clear();
  EXPECT_EQ(v, IPv6());
}

TEST(IPv6Test, NetworkAndLastAddress) {
  const IPv6 v = V6("2001:db8:abcd:1234:5678:9abc:def0:1234");
  EXPECT_EQ(IPv6Network(v, 32).ToCompressedString(), "2001:DB8::");
  EXPECT_EQ(IPv6LastAddress(v, 32).ToCompressedString(), "2001:DB8:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF");
  // A prefix that ends inside a byte: the first byte 20 stays whole, and of the second byte 01
  // only the top two bits are kept, which are zero.
  EXPECT_EQ(IPv6Network(v, 10).ToCompressedString(), "2000::");
  EXPECT_EQ(IPv6Network(v, 128), v);
  EXPECT_EQ(IPv6Network(v, 0), IPv6());
  EXPECT_EQ(IPv6LastAddress(v, 0), ~IPv6());
  EXPECT_EQ(IPv6Network(v, 200), v);
}

TEST(IPv6Test, BlockTypeTable) {
  using K = IPv6BlockKind;
  struct Case {
    const char* address;
    // Must be at least as long as the block's own prefix for a match, so one address can change
    // kind between rows that differ only here.
    int prefix;
    K type;
  };
  // Blocks can overlap, so the order of the lookup matters: ::1 lies in the loopback /128 and also
  // in ::/96, and with prefix 128 the loopback must win. Several rows test borders: febf shares
  // its first ten bits with fe80 and is link-local, fec0 differs in the tenth; 2001:1f is the last
  // second group inside 2001:10::/28.
  const Case cases[] = {
      {"::1", 128, K::i6btLoopback},
      {"::1", 96, K::i6btIPv4Compatibe},   // prefix too short for the loopback block
      {"::1", 64, K::i6btNormal},
      {"::", 96, K::i6btIPv4Compatibe},
      {"::", 64, K::i6btNormal},
      {"fe80::1", 64, K::i6btLinkLocal},
      {"febf:ffff::1", 64, K::i6btLinkLocal},
      {"fec0::1", 64, K::i6btNormal},
      {"fd12:3456::1", 48, K::i6btULA},
      {"fc00::1", 7, K::i6btULA},
      {"fc00::1", 6, K::i6btNormal},
      {"::1.2.3.4", 128, K::i6btIPv4Compatibe},
      {"::ffff:1.2.3.4", 128, K::i6btIPv4Mapped},
      {"::ffff:0:1.2.3.4", 128, K::i6btSIIT},
      {"2002:c0a8:101::1", 48, K::i6bt6to4},
      {"2001:10::1", 28, K::i6btORCHID},
      {"2001:1f::1", 64, K::i6btORCHID},
      {"2001:2::1", 64, K::i6btBMWG},
      {"2001:2:1::1", 64, K::i6btNormal},       // outside 2001:2::/48, inside no /32 block
      {"2001:0:4136:e378::1", 64, K::i6btTeredo},
      {"2001:db8::1", 64, K::i6btDocumentation},
      {"ff02::1", 128, K::i6btMulticast},
      {"ff02::1", 7, K::i6btNormal},
      {"2a00:1450::1", 64, K::i6btNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
    EXPECT_EQ(IPv6BlockType(V6(c.address), c.prefix), c.type);
  }
}

TEST(IPv6Test, OperatorsAndCarry) {
  EXPECT_TRUE(V6("::1") < V6("::2"));
  EXPECT_TRUE(V6("ff00::") > V6("::ffff:1.2.3.4"));
  EXPECT_TRUE(V6("a::") >= V6("9::"));  // hex digits A-F order above 0-9
  EXPECT_TRUE(V6("::1") <= V6("::1"));
  EXPECT_TRUE(V6("::1") != V6("::2"));
  EXPECT_EQ((V6("ffff:ff00::") & V6("1234:5678::")).ToCompressedString(), "1234:5600::");
  EXPECT_EQ((V6("1::") | V6("::1")).ToCompressedString(), "1::1");
  // FFFF ^ F0F0 is 0F0F, printed without its leading zero.
  EXPECT_EQ((V6("ffff::") ^ V6("f0f0::")).ToCompressedString(), "F0F::");
  EXPECT_EQ((~V6("::")).ToCompressedString(), "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF");

  IPv6 v = V6("::ffff");
  // The two lowest bytes are FF and roll over to 00, and the carry lands in byte 13, the low byte
  // of group 6.
  ++v;
  EXPECT_EQ(v.ToCompressedString(), "::1:0");
  v--;
  EXPECT_EQ(v.ToCompressedString(), "::FFFF");
  IPv6 carry = V6("0:0:0:0:ffff:ffff:ffff:ffff");
  // The carry passes through eight full bytes into group 3. The result has zero runs of three and
  // four groups, so the later, longer one is shortened.
  carry++;
  EXPECT_EQ(carry.ToCompressedString(), "0:0:0:1::");
  --carry;
  EXPECT_EQ(carry.ToCompressedString(), "::FFFF:FFFF:FFFF:FFFF");
  IPv6 all = ~IPv6();
  ++all;
  EXPECT_EQ(all, IPv6());
  --all;
  EXPECT_EQ(all, ~IPv6());
}

TEST(IPv6Test, FromIPv4Table) {
  const IPv4 a = V4("192.168.1.2");
  // 192.168 becomes C0A8 and 1.2 becomes 0102, printed as 102.
  EXPECT_EQ(IPv6FromIPv4Compatible(a).ToCompressedString(), "::C0A8:102");
  EXPECT_EQ(IPv6FromIPv4Mapped(a).ToCompressedString(), "::FFFF:C0A8:102");
  EXPECT_EQ(IPv6FromIPv4Siit(a).ToCompressedString(), "::FFFF:0:C0A8:102");
  // Here the IPv4 address follows the 2002 group directly, in groups 1 and 2, whereas the other
  // forms built from it in this test hold it in the last two groups.
  EXPECT_EQ(IPv6From6to4(a).ToCompressedString(), "2002:C0A8:102::");
  EXPECT_EQ(IPv6FromIPv4LinkLocal(a).ToCompressedString(), "FE80::C0A8:102");
  EXPECT_EQ(IPv6FromTeredo(V4("192.0.2.45"), V4("65.54.227.120"), 40000).ToString(),
            "2001:0:4136:E378:8000:63BF:3FFF:FDD2");
  // The addresses built land in their own blocks.
  EXPECT_EQ(IPv6BlockType(IPv6FromIPv4Mapped(a), 128), IPv6BlockKind::i6btIPv4Mapped);
  EXPECT_EQ(IPv6BlockType(IPv6FromIPv4Siit(a), 128), IPv6BlockKind::i6btSIIT);
  // A prefix of 48 is enough, since the block 2002::/16 is shorter; the mapped and SIIT blocks
  // need at least 96.
  EXPECT_EQ(IPv6BlockType(IPv6From6to4(a), 48), IPv6BlockKind::i6bt6to4);
}

}  // namespace
}  // namespace kavo
