/*
 * Checks the parts of the directory helpers that need no LDAP server: password generation, subnet
 * arithmetic, the rules for NetBIOS names and the conversion of a host to an IPv4 number. The
 * calls share no state, and tables of inputs with expected answers cover the limits.
 */
#include "directory/ad_utils.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(AdUtils, NewMachinePassword) {
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ0123456789!#$%()*+,./:;?[]_@";
  const std::string first = NewMachinePassword();
  EXPECT_EQ(first.size(), 120u);
  EXPECT_EQ(first.find_first_not_of(alphabet), std::string::npos) << first;
  EXPECT_NE(first.find_first_of("ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos);
  EXPECT_NE(first.find_first_of("!#$%()*+,./:;?[]_@"), std::string::npos);
  EXPECT_NE(NewMachinePassword(), first);
}

TEST(AdUtils, HostInSubnet) {
  struct Row {
    const char* host;
    const char* subnet;
    bool in;
  };
  const Row rows[] = {
      {"10.1.2.3", "10.1.0.0/16", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.0.0/20", true},
      {"10.1.16.5", "10.1.0.0/20", false},
      {"192.168.1.1", "10.0.0.0/0", true},  // a prefix of 0 holds every host
      {"10.1.2.3", "10.1.2.3/32", true},
      {"10.1.2.4", "10.1.2.3/32", false},
      {"localhost", "127.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.3", false},      // no "/"
      {"10.1.2.3", "10.1.2.3/33", false},   // no shift beyond 32 bits
      {"10.1.2.3", "10.1.2.3/-1", false},
      {"10.1", "10.0.0.0/8", false},        // no IPv4 address
      {"", "0.0.0.0/0", false},
      {"10.1.2.3", "/8", false},
  };
  for (const Row& r : rows) EXPECT_EQ(HostInSubnet(r.host, r.subnet), r.in) << r.host << " in " << r.subnet;
  // A prefix that is no number raises an error, unlike the numbers 33 and -1 above, which just
  // give false.
  EXPECT_THROW(HostInSubnet("10.1.2.3", "10.0.0.0/x"), EConvertError);
  EXPECT_THROW(HostInSubnet("10.1.2.3", "10.0.0.0/"), EConvertError);
}

TEST(AdUtils, IsNetbiosComputerName) {
  for (const char* name : {"pc01", "a", "fifteen-chars-x", "pc+lab", "PC 01", "p\xC3\xA9-01", "x;y=z#"})
    EXPECT_TRUE(IsNetbiosComputerName(name)) << name;
  for (const char* name : {"", "sixteen-chars-xx", "pc,OU=x", "a\\b", "a/b", "a:b", "a*", "a?", "a\"b", "a<b",
                           "a>b", "a|b", "a\nb", "a\x7F", "\xFF\xFE"})
    EXPECT_FALSE(IsNetbiosComputerName(name)) << name;
  // Fifteen characters, not bytes.
  EXPECT_TRUE(IsNetbiosComputerName("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
}

TEST(AdUtils, HostToIPv4) {
  EXPECT_EQ(HostToIPv4("10.1.2.3"), 0x0A010203u);
  EXPECT_EQ(HostToIPv4("localhost"), 0x7F000001u);
  EXPECT_EQ(HostToIPv4("127.0.0.1"), 0x7F000001u);
  // 0 stands for "no address", so callers must test for it before comparing.
  EXPECT_EQ(HostToIPv4(""), 0u);
  EXPECT_EQ(HostToIPv4("1.2.3"), 0u);
  EXPECT_EQ(HostToIPv4("256.1.1.1"), 0u);
}

}  // namespace
}  // namespace kavo
