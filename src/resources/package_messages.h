#pragma once
// Message texts of the package object: its attributes, its control text and
// the access to its archive. "%s" texts are filled with FormatStr, "%" texts
// with FormatUtf8.

#include <string_view>

namespace kavo {

// Attributes.
inline constexpr std::string_view kMsgOddSetAttributesFromArray =
    "Odd number of arguments sent to SetAttributesFromArray";
// FormatUtf8: the attribute value's JSON text.
inline constexpr std::string_view kMsgEmptyAttributeName = "A package attribute needs a name (value %)";

// Control text.
inline constexpr std::string_view kMsgNoControlLocation =
    "Needs a kavo package directory root or KavoPackage filename to save control to";
// FormatStr: the package file or sources folder.
inline constexpr std::string_view kMsgControlAlreadyExists = "control file already exist in KAVO file %s";
// FormatUtf8: the folder, the reason.
inline constexpr std::string_view kMsgCannotCreateControlDir = "Unable to create the folder \"%\": %";

// Archive access.
inline constexpr std::string_view kMsgAsZipWritingInMemory =
    "TKavoPackage.asZip for writing is not supported for in-memory package content";
// Progress steps of the zip readers and writers opened on a package.
inline constexpr std::string_view kMsgZipReadingStep = "Zip reading";
inline constexpr std::string_view kMsgZipWriteStep = "Zip write";

}  // namespace kavo
