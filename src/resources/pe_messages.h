#pragma once
// Message texts of the data stuffed into signed Windows executables
// (platform/pe_stuff.h). FormatUtf8 placeholders: the file first.

#include <string_view>

namespace kavo {

inline constexpr std::string_view kRsPeNotPeFile = "% is not a Windows executable";
// The file and one of the reasons below.
inline constexpr std::string_view kRsPeDamaged = "% is a damaged Windows executable: %";
inline constexpr std::string_view kRsPeTableOutsideFile = "its certificate table lies outside the file";
inline constexpr std::string_view kRsPeTableInHeaders = "its certificate table overlaps its headers";
inline constexpr std::string_view kRsPeTableMisaligned = "its certificate table is not aligned on 8 bytes";
// The most bytes read.
inline constexpr std::string_view kRsPeTableTooLarge = "its certificate table is larger than % bytes";
inline constexpr std::string_view kRsPeBadEntryLength = "an entry of its certificate table has a bad length";
inline constexpr std::string_view kRsPeBadSignature = "its signature is no PKCS#7 signed data";
inline constexpr std::string_view kRsPeBadStuff = "its stuffed data is damaged";

inline constexpr std::string_view kRsPeNotSigned =
    "% is not signed: data can only be stuffed into a signed executable";
inline constexpr std::string_view kRsPeDataAfterTable = "% has data after its certificate table";
inline constexpr std::string_view kRsPeAlreadyStuffed = "% carries stuffed data already";
inline constexpr std::string_view kRsPeEmptyStuff = "No data to stuff into %";
// The file, the escaped size, the most accepted.
inline constexpr std::string_view kRsPeStuffTooLarge = "Data too large to stuff into %: % bytes escaped, at most %";
// The target, the source.
inline constexpr std::string_view kRsPeTargetIsSource = "The stuffed copy % would replace its source %";

}  // namespace kavo
