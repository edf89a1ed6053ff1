#pragma once
// Message texts of the package zip helpers.

#include <string_view>

namespace kavo {

// A zip operation stopped through the cancel flag of its progress step.
inline constexpr std::string_view kRsZipCanceledByUser = "Canceled by user";
// FormatUtf8: the file name.
inline constexpr std::string_view kRsHashingFile = "Hashing file %";

}  // namespace kavo
