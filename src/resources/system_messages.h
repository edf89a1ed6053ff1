#pragma once
// Messages of the system, hardware and network information functions of
// kavolicences, of its one-time code, QR code, certificate-authority and
// unzip helpers, and of the layers below them.

#include <string_view>

namespace kavo {

// get_dmi_infos, when the machine has no SMBIOS data.
inline constexpr std::string_view kRsBiosInfoUnavailable =
    "BIOS info unavailable. Perhaps needs have admin rights or no BIOS";

// get_djoin_infos.
inline constexpr std::string_view kRsDjoinFilenameOrBase64 = "You must submit either filename or base64 parameter.";
// Logged: the data did not load, the texts of the result are empty.
inline constexpr std::string_view kMsgDjoinFileNotLoaded =
    "get_djoin_infos: no domain-join data could be read from file \"%\": the result is empty";
inline constexpr std::string_view kMsgDjoinBase64NotLoaded =
    "get_djoin_infos: no domain-join data could be read from the base64 text of % characters: the result is empty";

// unzip.
inline constexpr std::string_view kRsZipFileDoesNotExist = "Zip file % does not exist.";
inline constexpr std::string_view kRsFailedToUnzip = "Failed to Unzip % to dir %. Error on file %";
inline constexpr std::string_view kMsgUnzipNoTarget = "Unable to unzip %: no target folder given";

// jwt_unsafe_parse.
inline constexpr std::string_view kRsInvalidJwt = "Invalid JWT";

// Negotiate and keytab helpers.
inline constexpr std::string_view kRsKeytabFileDoesNotExist = "keytab file % does not exist.";
inline constexpr std::string_view kRsUnableToReadKeytab = "Unable to read keytab file %";
inline constexpr std::string_view kRsUnableToLoadGssapi = "Unable to load gssapi module %, % or % .";
inline constexpr std::string_view kRsNoAuthUser = "Error computing kerberos server header. No AuthUser";
// Logged: why a Negotiate authorization gave no user.
inline constexpr std::string_view kMsgNegotiateRefused = "Negotiate authorization refused: %";

// QR codes (platform/qr_code.h).
inline constexpr std::string_view kMsgQrPixelSizeTooSmall = "Invalid QR code size %: it must be 1 or more";
inline constexpr std::string_view kMsgQrImageTooLarge =
    "Invalid QR code size %: the image would be % pixels wide, more than the % allowed";
inline constexpr std::string_view kMsgQrCannotEncode =
    "Unable to encode % bytes as a QR code: the data is empty or too long for any QR code version";

}  // namespace kavo
