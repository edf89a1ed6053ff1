/*
 * Turns raw directory attribute values into readable text, and SIDs, GUIDs and passwords from text
 * into the bytes a directory stores. ReadableValue is the entry point for display: it picks a
 * converter by storage type and falls back to the raw text or to Base64 when a value does not fit.
 * The binary readers check sizes first and then use the unchecked little-endian helpers, so the
 * size checks have to stay in front. Security descriptors are taken apart in layers, from the
 * header through the ACLs and their entries down to SIDs and GUIDs. The tables are constant and
 * the functions keep no state between calls.
 */
#include "directory/ad_values.h"

#include <algorithm>
#include <cstring>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/civil_date.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "platform/unicode.h"

namespace kavo {
namespace {

// Does no bounds check: the caller must know that four bytes exist at this position. The cast to
// uint8_t comes first because char may be signed, and a byte such as 0xFF would otherwise spread
// ones over the upper bits.
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}
uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
// The inverse of Le32: 1601, which is 0x641, is appended as 41 06 00 00.
void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Bounds the binary form to 8 + 4 * 15 = 68 bytes, in SidSize when reading and in SidFromText when
// writing.
constexpr size_t kMaxSubAuthorities = 15;

// The size of the SID at the start of `b`, or 0 when it does not fit.
size_t SidSize(std::string_view b) {
  // A SID is a revision byte, a count byte, six authority bytes and four bytes per sub-authority;
  // a count of 5 gives 28 bytes. Further bytes behind the SID are accepted, which lets callers
  // pass the rest of a larger structure.
  if (b.size() < 8 || static_cast<uint8_t>(b[0]) != 1) return 0;
  const size_t count = static_cast<uint8_t>(b[1]);
  if (count > kMaxSubAuthorities || b.size() < 8 + 4 * count) return 0;
  return 8 + 4 * count;
}

std::string SidText(std::string_view b) {
  // Expects bytes that SidSize has accepted, since the count is trusted for the reads below.
  const size_t count = static_cast<uint8_t>(b[1]);
  uint64_t authority = 0;
  // The authority is stored high byte first, the opposite of the sub-authorities behind it.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | static_cast<uint8_t>(b[i]);
  std::string out = "S-1-";
  // Authorities below 2^32 are written in decimal, larger ones as 0x and twelve hex digits.
  // SidFromText reads both forms.
  out += authority < (uint64_t{1} << 32) ? std::to_string(authority) : FormatStr("0x%012X", authority);
  for (size_t i = 0; i < count; ++i) {
    out += '-';
    out += std::to_string(Le32(b, 8 + 4 * i));
  }
  return out;
}

std::string GuidText(std::string_view b) {
  // The first three groups are little-endian numbers and the last eight bytes stand in order: the
  // bytes ba 7a 96 bf at the start are printed as bf967aba. Needs 16 bytes.
  return FormatStr("%08x-%04x-%04x-", Le32(b, 0), Le16(b, 4), Le16(b, 6)) + HexLower(b.substr(8, 2)) + "-" +
         HexLower(b.substr(10, 6));
}

std::string IsoTime(int64_t seconds_since_1970) {
  int64_t days = seconds_since_1970 / 86400;
  int64_t rest = seconds_since_1970 % 86400;
  // Division rounds toward zero in C++, so times before 1970 leave a negative rest. For -1 the
  // rest becomes 86399 and the day -1, which gives 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const CivilDate d = CivilFromDays(days);
  return FormatStr("%04d-%02d-%02dT%02d:%02d:%02dZ", d.year, d.month, d.day, static_cast<int>(rest / 3600),
                   static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
}

// Gives the names of the bits set in a value, with the first `prefix` characters of each
// identifier cut off: "uacScript" with 3 becomes "Script". Identifiers in the table must be at
// least that long, because the cut is plain pointer arithmetic.
template <size_t N>
std::vector<std::string> FlagTexts(const FlagName (&table)[N], size_t prefix, uint32_t value) {
  std::vector<std::string> out;
  uint32_t left = value;
  // In bit order, whatever the order of the ordinals.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if (!(value & bit)) continue;
    for (const FlagName& f : table) {
      if (f.bit == bit) {
        out.emplace_back(f.identifier + prefix);
        left &= ~bit;
        break;
      }
    }
  }
  // Bits without a name are reported together as one hex number: 0x1204 in the account control
  // table gives "NormalAccount", "WorkstationTrusted" and "0x4".
  if (left) out.push_back(FormatStr("0x%X", left));
  return out;
}

// --- SDDL --------------------------------------------------------------------

struct SidAlias {
  const char* alias;
  const char* sid;
};
// Matched against the output of SidText as whole strings, so a SID must be entered in exactly that
// form. These aliases hold in every domain; those that depend on the domain are in
// kDomainRidAliases.
constexpr SidAlias kSidAliases[] = {
    {"WD", "S-1-1-0"},          {"CO", "S-1-3-0"},          {"CG", "S-1-3-1"},          {"OW", "S-1-3-4"},
    {"NU", "S-1-5-2"},          {"IU", "S-1-5-4"},          {"SU", "S-1-5-6"},          {"AN", "S-1-5-7"},
    {"ED", "S-1-5-9"},          {"PS", "S-1-5-10"},         {"AU", "S-1-5-11"},         {"RC", "S-1-5-12"},
    {"SY", "S-1-5-18"},         {"LS", "S-1-5-19"},         {"NS", "S-1-5-20"},         {"BA", "S-1-5-32-544"},
    {"BU", "S-1-5-32-545"},     {"BG", "S-1-5-32-546"},     {"PU", "S-1-5-32-547"},     {"AO", "S-1-5-32-548"},
    {"SO", "S-1-5-32-549"},     {"PO", "S-1-5-32-550"},     {"BO", "S-1-5-32-551"},     {"RE", "S-1-5-32-552"},
    {"RU", "S-1-5-32-554"},     {"RD", "S-1-5-32-555"},     {"NO", "S-1-5-32-556"},     {"MU", "S-1-5-32-558"},
    {"LU", "S-1-5-32-559"},     {"IS", "S-1-5-32-568"},     {"CY", "S-1-5-32-569"},     {"ER", "S-1-5-32-573"},
    {"CD", "S-1-5-32-574"},     {"RA", "S-1-5-32-575"},     {"ES", "S-1-5-32-576"},     {"MS", "S-1-5-32-577"},
    {"HA", "S-1-5-32-578"},     {"AA", "S-1-5-32-579"},     {"RM", "S-1-5-32-580"},     {"WR", "S-1-5-33"},
    {"AC", "S-1-15-2-1"},       {"LW", "S-1-16-4096"},      {"ME", "S-1-16-8192"},      {"MP", "S-1-16-8448"},
    {"HI", "S-1-16-12288"},     {"SI", "S-1-16-16384"},     {"AS", "S-1-18-1"},         {"SS", "S-1-18-2"},
};

struct RidAlias {
  const char* alias;
  uint32_t rid;
};
// Apply to the last part of a SID, and just when the part before it is the descriptor's own
// domain: the same number under another domain stays a written-out SID.
constexpr RidAlias kDomainRidAliases[] = {
    {"RO", 498}, {"LA", 500}, {"LG", 501}, {"DA", 512}, {"DU", 513}, {"DG", 514}, {"DC", 515},
    {"DD", 516}, {"CA", 517}, {"SA", 518}, {"EA", 519}, {"PA", 520}, {"CN", 522}, {"AP", 525},
    {"KA", 526}, {"EK", 527}, {"RS", 553},
};

struct RightAlias {
  const char* alias;
  uint32_t mask;
};
// Exact composites, tried first.
constexpr RightAlias kCompositeRights[] = {
    {"FA", 0x1F01FF}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200A0}, {"KA", 0xF003F},
    {"KR", 0x20019},  {"KW", 0x20006},
};
// Single rights, in the order SDDL writers use.
constexpr RightAlias kRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"RC", 0x20000},
    {"SD", 0x10000},    {"WD", 0x40000},    {"WO", 0x80000},    {"RP", 0x10},       {"WP", 0x20},
    {"CC", 0x1},        {"DC", 0x2},        {"LC", 0x4},        {"SW", 0x8},        {"LO", 0x80},
    {"DT", 0x40},       {"CR", 0x100},
};

// The text must be in lower case with dashes, the form GuidText produces, because GuidOrName
// compares it exactly.
struct GuidName {
  const char* guid;
  const char* name;
};
// Schema classes, property sets and extended rights that show up in the
// ACEs of ordinary directory objects.
constexpr GuidName kKnownGuids[] = {
    {"bf967aba-0de6-11d0-a285-00aa003049e2", "user"},
    {"bf967a86-0de6-11d0-a285-00aa003049e2", "computer"},
    {"bf967a9c-0de6-11d0-a285-00aa003049e2", "group"},
    {"bf967aa5-0de6-11d0-a285-00aa003049e2", "organizationalUnit"},
    {"5cb41ed0-0e4c-11d0-a286-00aa003049e2", "contact"},
    {"4828cc14-1437-45bc-9b07-ad6f015e5f28", "inetOrgPerson"},
    {"bf9679c0-0de6-11d0-a285-00aa003049e2", "member"},
    {"bf967a7f-0de6-11d0-a285-00aa003049e2", "userCertificate"},
    {"f30e3bbe-9ff0-11d1-b603-0000f80367c1", "gPLink"},
    {"f30e3bbf-9ff0-11d1-b603-0000f80367c1", "gPOptions"},
    {"5f202010-79a5-11d0-9020-00c04fc2d4cf", "logonInformation"},
    {"4c164200-20c0-11d0-a768-00aa006e0529", "userAccountRestrictions"},
    {"59ba2f42-79a2-11d0-9020-00c04fc2d3cf", "generalInformation"},
    {"bc0ac240-79a9-11d0-9020-00c04fc2d4cf", "membership"},
    {"e45795b2-9455-11d1-aebd-0000f80367c1", "emailInformation"},
    {"77b5b886-944a-11d1-aebd-0000f80367c1", "personalInformation"},
    {"e48d0154-bcf8-11d1-8702-00c04fb96050", "publicInformation"},
    {"00299570-246d-11d0-a768-00aa006e0529", "User-Force-Change-Password"},
    {"ab721a53-1e2f-11d0-9819-00aa0040529b", "User-Change-Password"},
    {"ab721a54-1e2f-11d0-9819-00aa0040529b", "Send-As"},
    {"ab721a56-1e2f-11d0-9819-00aa0040529b", "Receive-As"},
    {"1131f6aa-9c07-11d1-f79f-00c04fc2dcd2", "DS-Replication-Get-Changes"},
    {"1131f6ad-9c07-11d1-f79f-00c04fc2dcd2", "DS-Replication-Get-Changes-All"},
    {"1131f6ab-9c07-11d1-f79f-00c04fc2dcd2", "DS-Replication-Synchronize"},
    {"f3a64788-5306-11d1-a9c5-0000f80367c1", "Validated-SPN"},
    {"72e39547-7b18-11d1-adef-00c04fd8d5cd", "Validated-DNS-Host-Name"},
    {"bf967950-0de6-11d0-a285-00aa003049e2", "description"},
    {"3e0abfd0-126a-11d0-a060-00aa006c33ed", "sAMAccountName"},
};

std::string SidOrAlias(std::string_view bytes, std::string_view domain, const SddlOptions& options) {
  // The bytes must have passed SidSize. Fixed aliases are tried before the domain's, and the plain
  // SID text remains when neither fits.
  const std::string text = SidText(bytes);
  for (const SidAlias& a : kSidAliases)
    if (text == a.sid) return a.alias;
  // The dash check makes the domain end at a part boundary: S-1-5-21-1-2-3 is a textual prefix of
  // S-1-5-21-1-2-33-512 but not its domain. The length test before it keeps the index inside the
  // text.
  if (options.domain_aliases && !domain.empty() && text.size() > domain.size() + 1 &&
      text.compare(0, domain.size(), domain) == 0 && text[domain.size()] == '-') {
    uint32_t rid = 0;
    if (ParseDecimal(std::string_view(text).substr(domain.size() + 1), rid))
      for (const RidAlias& a : kDomainRidAliases)
        if (a.rid == rid) return a.alias;
  }
  return text;
}

std::string RightsText(uint32_t mask) {
  // A composite must equal the whole mask. 0x1F01FF gives "FA", but with one bit more or less the
  // mask is spelled out from single rights.
  for (const RightAlias& r : kCompositeRights)
    if (mask == r.mask) return r.alias;
  std::string out;
  uint32_t left = mask;
  // The table decides the order of the letters, not the bit positions: 0x20094 gives "RCRPLCLO".
  for (const RightAlias& r : kRights) {
    if (mask & r.mask) {
      out += r.alias;
      left &= ~r.mask;
    }
  }
  // One bit without an alias turns the whole mask into hex instead of mixing both forms: 0x20294
  // gives "0x20294". A mask of 0 gives an empty field.
  if (left != 0 || mask == 0) return mask == 0 ? std::string() : FormatStr("0x%x", mask);
  return out;
}

std::string GuidOrName(std::string_view bytes, const SddlOptions& options) {
  const std::string text = GuidText(bytes);
  // Without known_uuids, or for a GUID missing from the table, the field shows the GUID itself.
  if (options.known_uuids)
    for (const GuidName& g : kKnownGuids)
      if (text == g.guid) return g.name;
  return text;
}

std::string AceTypeText(uint8_t type) {
  // Types without letters here appear as a hex number. That includes 0x0C, 0x0F and 0x10, which
  // IsObjectAce knows, so such entries are still parsed with the object layout.
  switch (type) {
    case 0x00: return "A";
    case 0x01: return "D";
    case 0x02: return "AU";
    case 0x03: return "AL";
    case 0x05: return "OA";
    case 0x06: return "OD";
    case 0x07: return "OU";
    case 0x08: return "OL";
    case 0x09: return "XA";
    case 0x0A: return "XD";
    case 0x0B: return "ZA";
    case 0x0D: return "XU";
    case 0x11: return "ML";
    case 0x12: return "RA";
    case 0x13: return "SP";
    default: return FormatStr("0x%x", type);
  }
}

std::string AceFlagsText(uint8_t flags) {
  static constexpr std::pair<uint8_t, const char*> kFlags[] = {
      {0x01, "OI"}, {0x02, "CI"}, {0x04, "NP"}, {0x08, "IO"}, {0x10, "ID"}, {0x40, "SA"}, {0x80, "FA"}};
  std::string out;
  // Tracks what has not been named yet. 0x13 gives "OICIID"; 0x20 has no letters and is appended
  // as "0x20".
  uint8_t left = flags;
  for (const auto& [bit, text] : kFlags) {
    if (flags & bit) {
      out += text;
      left = static_cast<uint8_t>(left & ~bit);
    }
  }
  if (left) out += FormatStr("0x%x", left);
  return out;
}

// These types carry a flags word and up to two GUIDs between the mask and the SID. A type missing
// here would have its SID read from the wrong place.
bool IsObjectAce(uint8_t type) { return (type >= 0x05 && type <= 0x08) || type == 0x0B || type == 0x0C || type == 0x0F || type == 0x10; }

// One ACL at `offset`: "(ace)(ace)..."; nullopt when it does not fit.
std::optional<std::string> AclText(std::string_view sd, uint32_t offset, std::string_view domain,
                                   const SddlOptions& options) {
  // The offset is compared with the size first, since the unsigned subtraction after it would wrap
  // for an offset beyond the end. The 8 is the length of the ACL header.
  if (offset > sd.size() || sd.size() - offset < 8) return std::nullopt;
  const uint16_t acl_size = Le16(sd, offset + 2);
  const uint16_t ace_count = Le16(sd, offset + 4);
  if (acl_size < 8 || acl_size > sd.size() - offset) return std::nullopt;
  // From here on the limits come from the ACL's stated size, so an entry cannot reach into the
  // parts of the descriptor behind it.
  const std::string_view acl = sd.substr(offset, acl_size);
  std::string out;
  size_t at = 8;
  for (uint16_t i = 0; i < ace_count; ++i) {
    // The subtraction cannot wrap: `at` starts at 8, which acl_size has been checked to reach, and
    // grows by sizes checked against the rest.
    if (acl.size() - at < 4) return std::nullopt;
    const uint8_t type = static_cast<uint8_t>(acl[at]);
    const uint8_t flags = static_cast<uint8_t>(acl[at + 1]);
    const uint16_t size = Le16(acl, at + 2);
    // Eight bytes cover the entry header and the mask read below. The lower limit also keeps the
    // loop moving, as a size of 0 would read the same entry again.
    if (size < 8 || size > acl.size() - at) return std::nullopt;
    const std::string_view ace = acl.substr(at, size);
    const uint32_t mask = Le32(ace, 4);
    // Offset of what follows the mask. In an object entry it moves past the flags word and the
    // GUIDs present, and ends where the SID begins.
    size_t body = 8;
    std::string object_type, inherited_type;
    if (IsObjectAce(type)) {
      if (ace.size() < 12) return std::nullopt;
      const uint32_t object_flags = Le32(ace, 8);
      body = 12;
      // Bit 1 announces the object type and bit 2 the inherited type, in this order. With both the
      // SID starts at 12 + 32 = 44; with bit 2 alone the single GUID is the inherited type.
      if (object_flags & 1) {
        if (ace.size() - body < 16) return std::nullopt;
        object_type = GuidOrName(ace.substr(body, 16), options);
        body += 16;
      }
      if (object_flags & 2) {
        if (ace.size() - body < 16) return std::nullopt;
        inherited_type = GuidOrName(ace.substr(body, 16), options);
        body += 16;
      }
    }
    // A SID that does not fit in the entry makes the whole ACL unreadable: nullopt is returned
    // rather than the entries collected so far.
    const size_t sid_size = SidSize(ace.substr(body));
    if (sid_size == 0) return std::nullopt;
    out += '(';
    // Six fields with semicolons between them; absent GUIDs leave theirs empty. Type 0, flags 0x02
    // and mask 0x14 for S-1-5-11 give "(A;CI;RPLC;;;AU)".
    out += AceTypeText(type) + ";" + AceFlagsText(flags) + ";" + RightsText(mask) + ";" + object_type + ";" +
           inherited_type + ";" + SidOrAlias(ace.substr(body, sid_size), domain, options) + ")";
    // Moves on by the stated size, not by the bytes used, so padding behind a SID does not shift
    // the next entry.
    at += size;
  }
  return out;
}

std::string ControlText(uint16_t control, bool dacl) {
  std::string out;
  // DACL and SACL have separate bits for the same three letters. For the DACL, control 0x9404
  // gives "PAI"; the bits 0x8000 and 0x0004 are tested by the caller.
  if (control & (dacl ? 0x1000 : 0x2000)) out += "P";
  if (control & (dacl ? 0x0100 : 0x0200)) out += "AR";
  if (control & (dacl ? 0x0400 : 0x0800)) out += "AI";
  return out;
}

}  // namespace

bool IsPrintableText(std::string_view text) {
  // A tab is the one control character below 0x20 that passes; a line break does not. The cast
  // matters where char is signed, because the bytes of non-ASCII letters would count as below
  // 0x20.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
  return IsValidUtf8(text);
}

// UserAccountControlTexts cuts three characters off these identifiers, so new ones need a prefix
// of that length. The order is free, as FlagTexts goes by bits.
const FlagName kUserAccountControlFlags[24] = {
    {"uacScript", 0x1},
    {"uacAccountDisable", 0x2},
    {"uacHomeDirRequired", 0x8},
    {"uacLockedOut", 0x10},
    {"uacPasswordNotRequired", 0x20},
    {"uacPasswordCannotChange", 0x40},
    {"uacPasswordUnencrypted", 0x80},
    {"uacTempDuplicateAccount", 0x100},
    {"uacNormalAccount", 0x200},
    {"uacInterDomainTrusted", 0x800},
    {"uacWorkstationTrusted", 0x1000},
    {"uacServerTrusted", 0x2000},
    {"uacPasswordDoNotExpire", 0x10000},
    {"uacLogonAccount", 0x20000},
    {"uacSmartcardRequired", 0x40000},
    {"uacKerberosTrustedForDelegation", 0x80000},
    {"uacKerberosNotDelegated", 0x100000},
    {"uacKerberosDesOnly", 0x200000},
    {"uacKerberosRequirePreAuth", 0x400000},
    {"uacPasswordExpired", 0x800000},
    {"uacKerberosTrustedToDelegate", 0x1000000},
    {"uacKerberosNoPac", 0x2000000},
    {"uacPartialSecretsRodc", 0x4000000},
    {"uacUserUseAesKeys", 0x80000000},
};

const FlagName kGroupTypeFlags[7] = {
    {"gtBuiltIn", 0x1},  {"gtGlobal", 0x2},   {"gtDomainLocal", 0x4},    {"gtUniversal", 0x8},
    {"gtAppBasic", 0x10}, {"gtAppQuery", 0x20}, {"gtSecurity", 0x80000000},
};

const FlagName kSystemFlags[12] = {
    {"sfAttrNotReplicated", 0x1},           {"sfAttrReqPartialSetMember", 0x2}, {"sfAttrIsConstructed", 0x4},
    {"sfAttrIsOperational", 0x8},           {"sfSchemaBaseObject", 0x10},       {"sfAttrIsRdn", 0x20},
    {"sfDomainDisallowMove", 0x4000000},    {"sfDomainDisallowRename", 0x8000000},
    {"sfConfigAllowLimitedMove", 0x10000000}, {"sfConfigAllowMove", 0x20000000},
    {"sfConfigAllowRename", 0x40000000},    {"sfConfigDisallowDelete", 0x80000000},
};

const FlagName kEncryptionTypeFlags[9] = {
    {"etDesCbcCrc", 0x1},
    {"etDesCbcMd5", 0x2},
    {"etRc4Hmac", 0x4},
    {"etAes128CtsHmacSha196", 0x8},
    {"etAes256CtsHmacSha196", 0x10},
    {"etFastSupported", 0x10000},
    {"etCompoundIdentitySupported", 0x20000},
    {"etClaimsSupported", 0x40000},
    {"etResourceSidCompressionDisabled", 0x80000},
};

// Here the `bit` field holds a whole value, not a bit: 0x30000001 is a type of its own and not
// 0x30000000 with a flag. The table is searched for equality and must not go through FlagTexts.
const FlagName kSamAccountTypes[10] = {
    {"satUnknown", 0},
    {"satGroup", 0x10000000},
    {"satNonSecurityGroup", 0x10000001},
    {"satAlias", 0x20000000},
    {"satNonSecurityAlias", 0x20000001},
    {"satUserAccount", 0x30000000},
    {"satMachineAccount", 0x30000001},
    {"satTrustAccount", 0x30000002},
    {"satAppBasicGroup", 0x40000000},
    {"satAppQueryGroup", 0x40000001},
};

std::optional<std::string> SidToText(std::string_view bytes) {
  const size_t size = SidSize(bytes);
  // Unlike SidSize, this refuses bytes behind the SID: the value must be one SID and nothing else.
  if (size == 0 || size != bytes.size()) return std::nullopt;
  return SidText(bytes);
}

std::optional<std::string> SidFromText(std::string_view text) {
  if (text.size() < 4 || !EqualsNoCase(text.substr(0, 4), "S-1-")) return std::nullopt;
  std::vector<std::string_view> parts;
  // The first part is the authority and the parts after it are sub-authorities. Two dashes in a
  // row give an empty part, which the digit check below refuses.
  std::string_view rest = text.substr(4);
  while (true) {
    const size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.empty() || parts.size() - 1 > kMaxSubAuthorities) return std::nullopt;
  uint64_t authority = 0;
  if (parts[0].size() > 2 && (parts[0].substr(0, 2) == "0x" || parts[0].substr(0, 2) == "0X")) {
    for (char c : parts[0].substr(2)) {
      const int digit = IsAsciiDigit(c) ? c - '0' : (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f') ? AsciiLower(c) - 'a' + 10 : -1;
      // The test before each shift keeps the authority within 48 bits: twelve F digits pass, and a
      // thirteenth digit is refused.
      if (digit < 0 || authority >> 44) return std::nullopt;
      authority = (authority << 4) | static_cast<uint64_t>(digit);
    }
  } else if (!ParseDecimal(parts[0], authority) || parts[0].front() == '+' || parts[0].front() == '-' ||
             authority >= (uint64_t{1} << 32)) {
    return std::nullopt;
  }
  std::string out;
  out += '\x01';
  out += static_cast<char>(parts.size() - 1);
  // High byte first for the authority, then little-endian sub-authorities: S-1-5-32-544 becomes 01
  // 02, 00 00 00 00 00 05, 20 00 00 00, 20 02 00 00.
  for (int i = 5; i >= 0; --i) out += static_cast<char>((authority >> (8 * i)) & 0xFF);
  for (size_t i = 1; i < parts.size(); ++i) {
    uint32_t sub = 0;
    // Requiring a digit in front keeps out signs that a number parser might accept.
    if (parts[i].empty() || !IsAsciiDigit(parts[i].front()) || !ParseDecimal(parts[i], sub)) return std::nullopt;
    PutLe32(out, sub);
  }
  return out;
}

std::optional<std::string> GuidToText(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  return GuidText(bytes);
}

std::optional<std::string> GuidFromText(std::string_view text) {
  // 38 characters are the 36 of the plain form and the two braces; a brace on one side alone fails
  // the length check after this.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  // The dashes at the four fixed places are checked already, so 32 characters must remain; a
  // further dash elsewhere leaves fewer.
  if (hex.size() != 32) return std::nullopt;
  std::string raw;
  for (size_t i = 0; i < 32; i += 2) {
    int v = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = AsciiLower(hex[i + j]);
      const int d = IsAsciiDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    raw += static_cast<char>(v);
  }
  // The first three groups are little-endian in the binary form.
  std::reverse(raw.begin(), raw.begin() + 4);
  std::reverse(raw.begin() + 4, raw.begin() + 6);
  std::reverse(raw.begin() + 6, raw.begin() + 8);
  return raw;
}

std::string FileTimeToText(int64_t filetime) {
  // Zero, negative values and the largest 64-bit number count as "no time" and give the fixed
  // text. Other values are in units of 100 nanoseconds, and the fraction of a second is dropped.
  if (filetime <= 0 || filetime == INT64_MAX) return std::string(kNeverTimeText);
  // 11644473600 seconds from 1601-01-01 to 1970-01-01.
  return IsoTime(filetime / 10000000 - 11644473600LL);
}

std::optional<std::string> GeneralizedTimeToText(std::string_view text) {
  // YYYYMMDDHH[MM[SS]][(.|,)fraction](Z|+hhmm|-hhmm)
  int parts[6] = {0, 1, 1, 0, 0, 0};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    // Minutes and seconds are optional, recognised by a digit at their place; when absent they
    // stay 0. The four fields before them are required.
    if (i >= 4 && (at >= text.size() || !IsAsciiDigit(text[at]))) break;
    if (text.size() - at < static_cast<size_t>(widths[i])) return std::nullopt;
    // The digit test refuses a field that starts with a sign, such as "-1" for a month.
    if (!ParseDecimal(text.substr(at, widths[i]), parts[i]) || !IsAsciiDigit(text[at])) return std::nullopt;
    at += widths[i];
  }
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    // The digits of a fraction must be there after the point or comma, but their value is not
    // used.
    const size_t start = at;
    while (at < text.size() && IsAsciiDigit(text[at])) ++at;
    if (at == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '+' ? 1 : -1;
    int hh = 0, mm = 0;
    if (text.size() - at < 3 || !IsAsciiDigit(text[at + 1]) || !ParseDecimal(text.substr(at + 1, 2), hh))
      return std::nullopt;
    at += 3;
    // The minutes of the zone may be left out, so "+02" and "+0200" mean the same.
    if (text.size() - at >= 2 && IsAsciiDigit(text[at]) && ParseDecimal(text.substr(at, 2), mm)) at += 2;
    if (hh > 23 || mm > 59) return std::nullopt;
    // Local time minus offset is UTC: 20240101120000+0200 has an offset of 7200 and becomes
    // 2024-01-01T10:00:00Z.
    offset = sign * (hh * 3600 + mm * 60);
  } else {
    // A time without a zone is refused rather than taken for UTC.
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > kMonthDays[parts[1] - 1] || parts[3] > 23 ||
      parts[4] > 59 || parts[5] > 60)
    return std::nullopt;
  // A leap second, 60, passes the range check and is counted as 59, so the result stays within its
  // minute.
  const int64_t seconds = DaysFromCivil(parts[0], parts[1], parts[2]) * 86400 + parts[3] * 3600 + parts[4] * 60 +
                          std::min(parts[5], 59) - offset;
  return IsoTime(seconds);
}

std::vector<std::string> UserAccountControlTexts(uint32_t value) {
  return FlagTexts(kUserAccountControlFlags, 3, value);
}
std::vector<std::string> SystemFlagsTexts(uint32_t value) { return FlagTexts(kSystemFlags, 2, value); }
std::vector<std::string> GroupTypeTexts(uint32_t value) { return FlagTexts(kGroupTypeFlags, 2, value); }
std::vector<std::string> EncryptionTypesTexts(uint32_t value) { return FlagTexts(kEncryptionTypeFlags, 2, value); }
std::string SamAccountTypeText(uint32_t value) {
  // Starts at 1 because entry 0 is the unknown type: value 0 and values missing from the table
  // both end in "Unknown".
  for (size_t i = 1; i < std::size(kSamAccountTypes); ++i)
    if (kSamAccountTypes[i].bit == value) return kSamAccountTypes[i].identifier + 3;
  return "Unknown";
}

std::optional<std::string> SecurityDescriptorToSddl(std::string_view sd, const SddlOptions& options) {
  // 20 bytes are the fixed header: the revision, the control word at 2 and the four offsets from 4
  // on, counted from the start of the descriptor.
  if (sd.size() < 20 || static_cast<uint8_t>(sd[0]) != 1) return std::nullopt;
  const uint16_t control = Le16(sd, 2);
  // Only the self-relative form has offsets in place of pointers.
  if (!(control & 0x8000)) return std::nullopt;
  const uint32_t offsets[4] = {Le32(sd, 4), Le32(sd, 8), Le32(sd, 12), Le32(sd, 16)};  // owner group sacl dacl
  std::string_view sids[2];
  for (int i = 0; i < 2; ++i) {
    // Offset 0 means that the owner or group is absent; its view stays empty and its part is left
    // out of the text.
    if (offsets[i] == 0) continue;
    if (offsets[i] >= sd.size()) return std::nullopt;
    const size_t size = SidSize(sd.substr(offsets[i]));
    if (size == 0) return std::nullopt;
    sids[i] = sd.substr(offsets[i], size);
  }
  // The domain of domain-relative aliases: S-1-5-21-x-y-z of the owner or
  // group.
  std::string domain;
  // The owner is looked at first and the group just when the owner gave no domain.
  // S-1-5-21-x-y-z-rid has seven dashes; cutting at the last one leaves the domain.
  for (const std::string_view sid : sids) {
    if (sid.empty() || !domain.empty()) continue;
    const std::string text = SidText(sid);
    if (text.rfind("S-1-5-21-", 0) == 0 && std::count(text.begin(), text.end(), '-') == 7)
      domain = text.substr(0, text.rfind('-'));
  }
  std::string out;
  if (!sids[0].empty()) out += "O:" + SidOrAlias(sids[0], domain, options);
  if (!sids[1].empty()) out += "G:" + SidOrAlias(sids[1], domain, options);
  if (control & 0x0004) {  // DACL present
    out += "D:" + ControlText(control, true);
    // A DACL marked as present but without an offset is a null DACL, which grants full access. It
    // gets its own word, since an ACL with no entries, which grants nothing, is written as "D:"
    // alone.
    if (offsets[3] == 0) {
      out += "NO_ACCESS_CONTROL";
    } else {
      const std::optional<std::string> aces = AclText(sd, offsets[3], domain, options);
      if (!aces) return std::nullopt;
      out += *aces;
    }
  }
  // The SACL is written last although its offset comes before the DACL's in the header. Without an
  // offset it is left out, with no counterpart to the null DACL.
  if ((control & 0x0010) && offsets[2] != 0) {  // SACL present
    const std::optional<std::string> aces = AclText(sd, offsets[2], domain, options);
    if (!aces) return std::nullopt;
    out += "S:" + ControlText(control, false) + *aces;
  }
  return out;
}

std::string UnicodePwdValue(std::string_view password) {
  std::string quoted;
  // Reserving the final length keeps the string from growing while the password is copied in; a
  // reallocation would leave a copy behind that WipeSecret does not reach.
  quoted.reserve(password.size() + 2);
  quoted += '"';
  quoted += password;
  quoted += '"';
  std::u16string units = Utf8ToUtf16(quoted);
  // The directory expects the password in double quotes as UTF-16, low byte first: ab becomes 22
  // 00 61 00 62 00 22 00. The caller gets this text with the password in it and has to look after
  // it.
  std::string out = Utf16ToLittleEndian(units);
  WipeSecret(quoted);
  std::fill(units.begin(), units.end(), u'\0');
  return out;
}

std::string ReadableValue(LdapAttributeTypeStorage storage, std::string_view raw) {
  // Stays empty when a converter refuses the value, and the Base64 at the end is then the result.
  // The numeric and time types return their raw text instead.
  std::optional<std::string> text;
  switch (storage) {
    case LdapAttributeTypeStorage::atsAny:
      if (IsPrintableText(raw)) return std::string(raw);
      break;
    case LdapAttributeTypeStorage::atsRawUtf8:
    case LdapAttributeTypeStorage::atsInteger:
    case LdapAttributeTypeStorage::atsIntegerUserAccountControl:
    case LdapAttributeTypeStorage::atsIntegerSystemFlags:
    case LdapAttributeTypeStorage::atsIntegerGroupType:
    case LdapAttributeTypeStorage::atsIntegerAccountType:
    case LdapAttributeTypeStorage::atsIntegerMsdsSupportedEncryptionTypes:
      return std::string(raw);
    case LdapAttributeTypeStorage::atsFileTime: {
      int64_t value = 0;
      // Text that is no number is shown as it is, so an odd value stays visible.
      if (ParseDecimal(raw, value)) return FileTimeToText(value);
      return std::string(raw);
    }
    case LdapAttributeTypeStorage::atsTextTime:
      text = GeneralizedTimeToText(raw);
      if (!text) return std::string(raw);
      break;
    case LdapAttributeTypeStorage::atsSid:
      text = SidToText(raw);
      break;
    case LdapAttributeTypeStorage::atsGuid:
      text = GuidToText(raw);
      break;
    case LdapAttributeTypeStorage::atsSecurityDescriptor:
      text = SecurityDescriptorToSddl(raw);
      break;
    case LdapAttributeTypeStorage::atsUnicodePwd: {
      std::string plain = Utf16ToUtf8(Utf16FromLittleEndian(raw));
      // At least two characters are needed, as a lone quote would otherwise count as both the
      // opening and the closing one. Values of odd length or without quotes go to Base64.
      if (raw.size() % 2 == 0 && plain.size() >= 2 && plain.front() == '"' && plain.back() == '"')
        return plain.substr(1, plain.size() - 2);
      break;
    }
  }
  if (text) return *text;
  return Base64Encode(raw);
}

}  // namespace kavo
