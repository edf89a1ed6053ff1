#pragma once
// Message texts of the zip layer and the package zip helpers.

#include <string_view>

namespace kavo {

// A zip operation stopped through the cancel flag of its progress step.
inline constexpr std::string_view kRsZipCanceledByUser = "Canceled by user";
// FormatUtf8: the file name.
inline constexpr std::string_view kRsHashingFile = "Hashing file %";

// A failed unzip whose folder could not be put back as it was: the error
// that failed the unzip, the folder, then what stays wrong.
inline constexpr std::string_view kMsgUnzipRollbackFailed = "%. The folder \"%\" could not be put back as it was: %";

}  // namespace kavo
