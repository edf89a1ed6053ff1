/*
 * Holds the fixed texts for NDR decoding, domain-join records, policy files and the dumps of a
 * join object. Two placeholder styles are mixed: typed ones such as %d, %s and 0x%x, and a bare
 * "%". Each text must go to the formatter of its own style, with its arguments in the order
 * written.
 */
#pragma once
// Messages of the NDR codec, the offline domain-join records and their
// reader and writer, and the Registry.pol parser.

#include <string_view>

namespace kavo {

// NDR serialisation.
inline constexpr std::string_view kRsNdrOutOfBounds = "NDR context out of bounds";
// The position is printed in hexadecimal, so 32 shows as 0x20, while counts in the texts below are
// decimal.
inline constexpr std::string_view kRsNdrInvalidHeader = "Invalid Custom NDR Header at 0x%x";
inline constexpr std::string_view kRsNdrInvalidSid = "Invalid NDR SID at 0x%x: %d sub-authorities for %d";
// Four values: the position, then the offset, the count and the number the count is set against,
// as in "at 0x20: offset 0, count 5 of 4".
inline constexpr std::string_view kRsNdrInvalidString = "Invalid NDR string at 0x%x: offset %d, count %d of %d";
inline constexpr std::string_view kRsNdrShortArray = "NDR array at 0x%x holds %d elements for a count of %d";

// Offline domain-join records.
inline constexpr std::string_view kRsOdjBlobSizeDiffers = "Expected blob size and actual size differs: %d - %d";
inline constexpr std::string_view kRsOdjGpoSizeDiffers = "Expected GPO data size and actual size differs: %d - %d";
inline constexpr std::string_view kRsOdjFlagHeader = "Flag: 0x%x";
// The first column is left-aligned and padded to 32 characters, the value has eight hexadecimal
// digits (1 shows as 0x00000001) and the third column is padded to five, so successive lines
// align.
inline constexpr std::string_view kRsOdjFlagLine = "%-32s  0x%.8x : %-5s # %s";

// Registry.pol files and group policy import.
inline constexpr std::string_view kRsPolExpectedOpening = "Expected opening [ at ";
// Like the opening text, it has no placeholder and ends in a blank, so whatever follows "at" has
// to be appended.
inline constexpr std::string_view kRsPolExpectedClosing = "Expected closing ] at ";
// The leading tab indents the line; the GPO comes first, the GPT second.
inline constexpr std::string_view kRsGpoAdd = "\tAdd GPO \"%\" from GPT \"%\"";
inline constexpr std::string_view kRsGpoCannotAccess = "Cannot access registry file \"%\", GPO skipped";

// Preparing a domain-join object from the directory.
inline constexpr std::string_view kRsPrepareComputerFailed =
    "Unable to prepare computer entry in the ldap server\r\nStatus code: %\r\nErrMsg:\r\n%";
inline constexpr std::string_view kRsNoComputerSid = "Unable to retrieve computer SID";
inline constexpr std::string_view kRsNoDomainControllerObject = "Unable to retreive Domain Controller object";
inline constexpr std::string_view kRsNoDomainObject = "Unable to retreive Domain object";

// Dumps of a domain-join object.
inline constexpr std::string_view kRsDumpMachineInformation = "Machine Information:";
inline constexpr std::string_view kRsDumpDomainPolicyInformation = "Domain Policy Information:";
inline constexpr std::string_view kRsDumpDomainControllerInformation = "Domain Controller Information:";
inline constexpr std::string_view kRsDumpEmbeddedGroupPolicies = "Embedded Group Policies:";

}  // namespace kavo
