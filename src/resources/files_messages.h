#pragma once
// Message texts of the file helpers.

#include <string_view>

namespace kavo {

// Followed by the stored name of the member that failed.
inline constexpr std::string_view kRsErrorExtractingFileFromZip = "Error extracting file from zip ";

// Files read whole: the path, then the reason.
inline constexpr std::string_view kMsgUnableToOpenFile = "Unable to open file \"%\": %";
inline constexpr std::string_view kMsgUnableToReadFile = "Unable to read file \"%\": %";
// The path, then what it is ("a FIFO", "a character device", ...).
inline constexpr std::string_view kMsgNotARegularFile = "Unable to read file \"%\": it is %, not a regular file";
// The path, the bound ("16 MiB") and the kind of file ("a template").
inline constexpr std::string_view kMsgFileTooLargeForItsKind =
    "Unable to read file \"%\": it is larger than %, the most accepted for %";

}  // namespace kavo
