/*
 * Checks the text forms of directory values against inputs built byte by byte, and checks that
 * damaged input gives nullopt. The builders nest: Sid output goes into Ace, Ace output into Acl,
 * and Sid and Acl output into Sd, each computing its sizes, counts and offsets from the parts it
 * receives. Tests of bad security descriptors start from such well-formed bytes and then cut them
 * or overwrite one field, so the byte positions they patch depend on the layout the builders
 * write. The SID constants are shared by the tests and never changed.
 */
#include "directory/ad_values.h"

#include <gtest/gtest.h>

#include "support/byte_builders.h"

#include <cstdint>
#include <initializer_list>


namespace kavo {
namespace {

using testing::Bytes;
using testing::Le16;
using testing::Le32;

// S-1-<authority>-<subs...> written field by field, as [MS-DTYP] 2.4.2.2
// lays a SID out.
std::string Sid(uint64_t authority, std::initializer_list<uint32_t> subs) {
  // The count byte comes from the list and is not limited here. The authority is written high byte
  // first, the sub-authorities low byte first, so a SID takes 8 + 4 * count bytes: 16 for kAdmins.
  std::string out = Bytes({1, static_cast<int>(subs.size())});
  for (int i = 5; i >= 0; --i) out += static_cast<char>((authority >> (8 * i)) & 0xFF);
  for (uint32_t s : subs) out += Le32(s);
  return out;
}

std::string Ace(uint8_t type, uint8_t flags, uint32_t mask, const std::string& sid, const std::string& object = {},
                const std::string& inherited = {}) {
  std::string body = Le32(mask);
  // Types 5 to 8 are the object ACEs, which have an extra flags word before the GUIDs: 1 says the
  // object GUID follows, 2 the inherited one. For other types both GUID arguments are ignored.
  if (type >= 5 && type <= 8) {
    body += Le32((object.empty() ? 0 : 1) | (inherited.empty() ? 0 : 2));
    body += object + inherited;
  }
  body += sid;
  // The size field counts the 4 header bytes too: a plain ACE for kSystem is 4 + 4 (mask) + 12
  // (SID) = 20 bytes.
  return Bytes({type, flags}) + Le16(static_cast<uint16_t>(4 + body.size())) + body;
}

std::string Acl(std::initializer_list<std::string> aces) {
  std::string body;
  for (const std::string& a : aces) body += a;
  // The size covers the 8-byte ACL header. An empty list still gives 8 bytes, which Sd treats as a
  // present ACL, unlike an empty string.
  return Bytes({2, 0}) + Le16(static_cast<uint16_t>(8 + body.size())) + Le16(static_cast<uint16_t>(aces.size())) +
         Le16(0) + body;
}

// A self-relative security descriptor: header, then owner, group, SACL
// and DACL in that order; an empty part is absent (offset 0).
std::string Sd(uint16_t control, const std::string& owner, const std::string& group, const std::string& sacl,
               const std::string& dacl) {
  // The fixed header takes 20 bytes: revision, padding, a 16-bit control word and four 32-bit
  // offsets. With kAdmins and kSystem as owner and group and no SACL, the offsets are 20, 36, 0
  // and 48.
  uint32_t at = 20;
  auto place = [&](const std::string& part) {
    const uint32_t offset = part.empty() ? 0 : at;
    at += static_cast<uint32_t>(part.size());
    return offset;
  };
  // Each call advances the running position, so the order here must match the order in which the
  // parts are appended below.
  const uint32_t o = place(owner), g = place(group), s = place(sacl), d = place(dacl);
  // 0x8000 marks the descriptor as self-relative; callers pass only the other control bits.
  return Bytes({1, 0}) + Le16(control | 0x8000) + Le32(o) + Le32(g) + Le32(s) + Le32(d) + owner + group + sacl + dacl;
}

const std::string kSystem = Sid(5, {18});
const std::string kAdmins = Sid(5, {32, 544});
const std::string kUsers = Sid(5, {32, 545});
const std::string kDomainAdmins = Sid(5, {21, 1004336348, 1177238915, 682003330, 512});
const std::string kEveryone = Sid(1, {0});
const std::string kSelf = Sid(5, {10});

TEST(AdValues, SidForms) {
  EXPECT_EQ(SidToText(kAdmins), "S-1-5-32-544");
  EXPECT_EQ(SidToText(kDomainAdmins), "S-1-5-21-1004336348-1177238915-682003330-512");
  // 0x100000000 is 2^32, the first authority that is written in hexadecimal.
  EXPECT_EQ(SidToText(Sid(0x100000000ULL, {7})), "S-1-0x000100000000-7");
  EXPECT_EQ(SidToText(Sid(5, {})), "S-1-5");
  EXPECT_EQ(SidFromText("S-1-5-32-544"), kAdmins);
  EXPECT_EQ(SidFromText("s-1-0x000100000000-7"), Sid(0x100000000ULL, {7}));
  // Counts and sizes are checked against the bytes.
  for (const std::string& bad : {std::string(), kAdmins.substr(0, kAdmins.size() - 1), kAdmins + "x",
                                 Bytes({2, 0, 0, 0, 0, 0, 0, 5}), Bytes({1, 16, 0, 0, 0, 0, 0, 5}) + std::string(64, 0)})
    EXPECT_EQ(SidToText(bad), std::nullopt);
  EXPECT_EQ(SidToText(Sid(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})),
            "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15");
  // 4294967296 is one more than a 32-bit sub-authority can hold, and the last text has 16
  // sub-authorities, one over the limit.
  for (const char* bad : {"S-1-", "S-1-5-", "S-2-5", "S-1-5-x", "S-1-5-4294967296", "S-1-5-+1",
                          "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"})
    EXPECT_EQ(SidFromText(bad), std::nullopt) << bad;
}

TEST(AdValues, GuidForms) {
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(i);
  // Bytes 0 to 15 make the order visible: the first three groups come out reversed, the last eight
  // bytes as they are stored.
  EXPECT_EQ(GuidToText(bytes), "03020100-0504-0706-0809-0a0b0c0d0e0f");
  EXPECT_EQ(GuidFromText("03020100-0504-0706-0809-0a0b0c0d0e0f"), bytes);
  EXPECT_EQ(GuidFromText("{03020100-0504-0706-0809-0A0B0C0D0E0F}"), bytes);
  EXPECT_EQ(GuidToText(bytes.substr(1)), std::nullopt);
  EXPECT_EQ(GuidFromText("03020100-0504-0706-0809-0a0b0c0d0e0g"), std::nullopt);
}

TEST(AdValues, Times) {
  EXPECT_EQ(FileTimeToText(0), "Never");
  EXPECT_EQ(FileTimeToText(INT64_MAX), "Never");
  EXPECT_EQ(FileTimeToText(116444736000000000LL), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FileTimeToText(133485408000000000LL), "2024-01-01T00:00:00Z");
  // One 100-nanosecond step is not zero, so it is a real time and not "Never"; the part of a
  // second is dropped.
  EXPECT_EQ(FileTimeToText(1), "1601-01-01T00:00:00Z");
  struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"20240102030405.0Z", "2024-01-02T03:04:05Z"},
      {"20240102030405Z", "2024-01-02T03:04:05Z"},
      {"2024010203Z", "2024-01-02T03:00:00Z"},
      {"20240102030405,123Z", "2024-01-02T03:04:05Z"},
      {"20240102030405+0200", "2024-01-02T01:04:05Z"},
      {"20240101003000-0100", "2024-01-01T01:30:00Z"},
      {"20240229120000Z", "2024-02-29T12:00:00Z"},
      {"20241302030405Z", std::nullopt},
      {"20240102030405", std::nullopt},
      {"20240102030405.Z", std::nullopt},
      {"2024-1-2", std::nullopt},
      {"", std::nullopt},
  };
  // An offset is subtracted to reach UTC: 03:04:05+0200 becomes 01:04:05, and 00:30-0100 becomes
  // 01:30. Missing minutes and seconds count as zero, but a missing zone or an empty fraction is
  // refused.
  for (const auto& c : cases) EXPECT_EQ(GeneralizedTimeToText(c.in), c.out) << c.in;
}

TEST(AdValues, FlagTexts) {
  using V = std::vector<std::string>;
  // 66048 is 0x10200, that is 0x200 and 0x10000.
  EXPECT_EQ(UserAccountControlTexts(66048), (V{"NormalAccount", "PasswordDoNotExpire"}));
  // The unnamed bit 0x4 comes last although it is lower than other named bits could be.
  EXPECT_EQ(UserAccountControlTexts(0x4 | 0x2), (V{"AccountDisable", "0x4"}));
  EXPECT_EQ(UserAccountControlTexts(0x80000000), (V{"UserUseAesKeys"}));
  EXPECT_EQ(UserAccountControlTexts(0x8000000), (V{"0x8000000"}));
  // As an unsigned value this is 0x80000002: bit 0x2 gives Global and the top bit Security.
  EXPECT_EQ(GroupTypeTexts(static_cast<uint32_t>(-2147483646)), (V{"Global", "Security"}));
  EXPECT_EQ(SystemFlagsTexts(0x8C000000), (V{"DomainDisallowMove", "DomainDisallowRename", "ConfigDisallowDelete"}));
  EXPECT_EQ(EncryptionTypesTexts(24), (V{"Aes128CtsHmacSha196", "Aes256CtsHmacSha196"}));
  EXPECT_EQ(SamAccountTypeText(805306368), "UserAccount");
  // One more than the value above and a different name, since the number is compared whole and not
  // bit by bit.
  EXPECT_EQ(SamAccountTypeText(805306369), "MachineAccount");
  EXPECT_EQ(SamAccountTypeText(7), "Unknown");
}

TEST(AdValues, SecurityDescriptorsAsSddl) {
  const std::string force_change_password =
      *GuidFromText("00299570-246d-11d0-a768-00aa006e0529");
  const std::string user_class = *GuidFromText("bf967aba-0de6-11d0-a285-00aa003049e2");
  struct Case {
    const char* name;
    std::string sd;
    SddlOptions options;
    std::string sddl;
  } cases[] = {
      {"file rights", Sd(0x0004, kAdmins, kSystem, "", Acl({Ace(0, 0, 0x1F01FF, kSystem), Ace(0, 3, 0x1200A9, kUsers)})),
       {}, "O:BAG:SYD:(A;;FA;;;SY)(A;OICI;0x1200a9;;;BU)"},
      {"directory rights", Sd(0x0004 | 0x1000 | 0x0400, kDomainAdmins, kDomainAdmins, "",
                              Acl({Ace(0, 0, 0x10000000 | 0x20000 | 0x40000 | 0x80000 | 0x3F, kEveryone)})),
       {}, "O:DAG:DAD:PAI(A;;GARCWDWORPWPCCDCLCSW;;;WD)"},
      {"no domain aliases", Sd(0x0004, kDomainAdmins, {}, "", Acl({})), {false, false},
       "O:S-1-5-21-1004336348-1177238915-682003330-512D:"},
      {"object ACE", Sd(0x0004, {}, {}, "", Acl({Ace(5, 2, 0x100, kSelf, force_change_password, user_class)})), {},
       "D:(OA;CI;CR;00299570-246d-11d0-a768-00aa006e0529;bf967aba-0de6-11d0-a285-00aa003049e2;PS)"},
      {"object ACE named", Sd(0x0004, {}, {}, "", Acl({Ace(5, 2, 0x100, kSelf, force_change_password, user_class)})),
       {true, true}, "D:(OA;CI;CR;User-Force-Change-Password;user;PS)"},
      {"object ACE inherited type only", Sd(0x0004, {}, {}, "", Acl({Ace(6, 0x12, 0x20, kUsers, {}, user_class)})), {},
       "D:(OD;CIID;WP;;bf967aba-0de6-11d0-a285-00aa003049e2;BU)"},
      {"audit", Sd(0x0010 | 0x0800, {}, {}, Acl({Ace(2, 0xC0, 0x20, kEveryone)}), ""), {}, "S:AI(AU;SAFA;WP;;;WD)"},
      {"no access control", Sd(0x0004, kSystem, {}, "", ""), {}, "O:SYD:NO_ACCESS_CONTROL"},
      {"nothing present", Sd(0, {}, {}, "", ""), {}, ""},
  };
  // Control bit 0x0004 announces a DACL: with an empty ACL the text is a bare "D:", with offset 0
  // it is "D:NO_ACCESS_CONTROL". Mask 0x1200A9 matches no single composite and has bit 0x100000,
  // which has no two-letter right, so the whole mask is written in hexadecimal.
  for (const Case& c : cases) EXPECT_EQ(SecurityDescriptorToSddl(c.sd, c.options), c.sddl) << c.name;
}

TEST(AdValues, MalformedSecurityDescriptorsDoNotDecode) {
  // The DACL lies last and every byte belongs to a part, so each shorter prefix below loses data
  // that is needed.
  const std::string good = Sd(0x0004, kAdmins, kSystem, "", Acl({Ace(0, 0, 0x1F01FF, kSystem)}));
  ASSERT_TRUE(SecurityDescriptorToSddl(good));
  // Cut anywhere inside the owner, group or ACL.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_EQ(SecurityDescriptorToSddl(good.substr(0, cut)), std::nullopt) << cut;
  std::string absolute = good;
  // Byte 3 is the high half of the little-endian control word; clearing it removes 0x8000 and
  // keeps the DACL bit in byte 2.
  absolute[3] = 0;  // not self-relative
  EXPECT_EQ(SecurityDescriptorToSddl(absolute), std::nullopt);
  std::string far_owner = good;
  // Bytes 4 to 7 hold the owner offset. Adding the 16 bytes of the owner SID to 0xFFFFFFF0 would
  // wrap to 0 in 32 bits, so a bounds check must not rely on that sum.
  far_owner.replace(4, 4, Le32(0xFFFFFFF0));
  EXPECT_EQ(SecurityDescriptorToSddl(far_owner), std::nullopt);
  // An ACE count larger than the ACL holds, and an ACE size beyond it.
  const std::string acl = Acl({Ace(0, 0, 1, kSystem)});
  std::string more_aces = acl;
  more_aces.replace(4, 2, Le16(2));
  EXPECT_EQ(SecurityDescriptorToSddl(Sd(0x0004, {}, {}, "", more_aces)), std::nullopt);
  std::string long_ace = acl;
  // The first ACE starts at byte 8 of the ACL, with its size two bytes in; the true size is 20.
  long_ace.replace(10, 2, Le16(200));
  EXPECT_EQ(SecurityDescriptorToSddl(Sd(0x0004, {}, {}, "", long_ace)), std::nullopt);
}

TEST(AdValues, UnicodePwdAndReadableValues) {
  EXPECT_EQ(UnicodePwdValue("ab"), Bytes({'"', 0, 'a', 0, 'b', 0, '"', 0}));
  // Outside the Basic Multilingual Plane: a surrogate pair.
  EXPECT_EQ(UnicodePwdValue("\xF0\x9F\x94\x91"), Bytes({'"', 0, 0x3D, 0xD8, 0x11, 0xDD, '"', 0}));
  using S = LdapAttributeTypeStorage;
  EXPECT_EQ(ReadableValue(S::atsUnicodePwd, UnicodePwdValue("p\xC3\xA4ss")), "p\xC3\xA4ss");
  EXPECT_EQ(ReadableValue(S::atsSid, kAdmins), "S-1-5-32-544");
  EXPECT_EQ(ReadableValue(S::atsSid, "xx"), "eHg=");  // does not decode: Base64
  EXPECT_EQ(ReadableValue(S::atsIntegerUserAccountControl, "512"), "512");
  EXPECT_EQ(ReadableValue(S::atsFileTime, "0"), "Never");
  // A time that does not parse but is readable text comes back unchanged, unlike the SID above,
  // which turns into Base64.
  EXPECT_EQ(ReadableValue(S::atsTextTime, "not a time"), "not a time");
  EXPECT_EQ(ReadableValue(S::atsAny, "caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(ReadableValue(S::atsAny, "\xFF\x01"), "/wE=");
}

}  // namespace
}  // namespace kavo
