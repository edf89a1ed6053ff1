#pragma once
// Readable forms of the binary and coded values of Active Directory.
//
// Every decoder takes bytes from a server and checks each count and size
// against them: a value that does not decode gives nullopt, never a read
// outside the bytes.
//
// The forms:
// - SID: "S-1-5-21-1004336348-1177238915-682003330-512": revision,
//   identifier authority (decimal below 2^32, else "0x" and 12 upper-case
//   hexadecimal digits), then each sub-authority in decimal. Binary: one
//   revision byte (1), the sub-authority count (at most 15), the authority
//   in 6 big-endian bytes, the sub-authorities as 32-bit little-endian.
// - GUID: "bf967aba-0de6-11d0-a285-00aa003049e2": lower-case 8-4-4-4-12
//   digits of the 16 bytes, the first three groups little-endian.
// - FileTime (100-nanosecond intervals since 1601-01-01 UTC, as decimal
//   text in the directory): "2024-01-02T03:04:05Z" (ISO 8601, UTC, whole
//   seconds); 0 and 9223372036854775807 mean "never" in Active Directory
//   and are written "Never".
// - GeneralizedTime ("20240102030405.0Z"): "2024-01-02T03:04:05Z"; the
//   fraction is dropped; a time with an offset ("+0200") is moved to UTC.
// - Flag sets (userAccountControl, systemFlags, groupType,
//   msDS-SupportedEncryptionTypes): the names of the bits that are set, in
//   bit order, each the identifier of the flag without its lower-case
//   prefix ("AccountDisable", "NormalAccount"); bits without a name are
//   added last as one "0x" hexadecimal number. sAMAccountType is one value:
//   its name ("UserAccount"), or "Unknown".
// - Security descriptor (self-relative, as nTSecurityDescriptor holds it):
//   SDDL as [MS-DTYP] 2.5.1 writes it, "O:owner G:group D:flags(ace)...
//   S:flags(ace)..." without blanks. SIDs with an SDDL alias are written
//   by it ("BA", "SY", "WD" ...); with `domain_aliases`, so are the
//   domain-relative ones ("DA" for RID 512, "DU", "DC" ...) of the domain
//   whose SID the owner or group shows (S-1-5-21-x-y-z). Rights: the exact
//   composites FA, FR, FW, FX, KA, KR, KW, GA, GR, GW, GX first, else the
//   two-letter rights in the order of [MS-DTYP], else the whole mask as
//   "0x" hexadecimal. Object ACEs write their GUIDs in the form above, or,
//   with `known_uuids`, the name of a well-known schema object or right
//   ("user", "User-Force-Change-Password" ...). The application data of
//   callback ACEs is not shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/ldap_result.h"

namespace kavo {

std::optional<std::string> SidToText(std::string_view bytes);
// The binary form of "S-1-..."; nullopt when the text is not a SID.
std::optional<std::string> SidFromText(std::string_view text);
std::optional<std::string> GuidToText(std::string_view bytes);
std::optional<std::string> GuidFromText(std::string_view text);
// How a time the directory never set (FileTime 0 or the largest value) is
// shown.
inline constexpr std::string_view kNeverTimeText = "Never";
std::string FileTimeToText(int64_t filetime);
std::optional<std::string> GeneralizedTimeToText(std::string_view text);

// The flag identifiers, indexed by ordinal, as scripts see them
// ("uacScript" ...), and the bit each stands for.
struct FlagName {
  const char* identifier;
  uint32_t bit;
};
extern const FlagName kUserAccountControlFlags[24];
extern const FlagName kGroupTypeFlags[7];
extern const FlagName kSystemFlags[12];
extern const FlagName kEncryptionTypeFlags[9];
// sAMAccountType values by ordinal (satUnknown has none).
extern const FlagName kSamAccountTypes[10];

std::vector<std::string> UserAccountControlTexts(uint32_t value);
std::vector<std::string> SystemFlagsTexts(uint32_t value);
std::vector<std::string> GroupTypeTexts(uint32_t value);
std::vector<std::string> EncryptionTypesTexts(uint32_t value);
std::string SamAccountTypeText(uint32_t value);

struct SddlOptions {
  bool domain_aliases = true;
  bool known_uuids = false;
};
std::optional<std::string> SecurityDescriptorToSddl(std::string_view bytes, const SddlOptions& options = {});

// The value Active Directory takes for unicodePwd: the password between
// double quotes, in UTF-16LE, without terminator. The intermediate quoted
// text is wiped.
std::string UnicodePwdValue(std::string_view password);

// UTF-8 without control characters other than tab: a value that can be
// shown as it is.
bool IsPrintableText(std::string_view text);

// The readable form of one raw value of the given storage kind: the value
// itself for text and integer kinds, the forms above for the others (the
// password of a unicodePwd value without its quotes); a value that does
// not decode, and any value of atsAny that is not printable text, as
// Base64.
std::string ReadableValue(LdapAttributeTypeStorage storage, std::string_view raw);

}  // namespace kavo
