#pragma once
// Message texts of the file helpers.

#include <string_view>

namespace kavo {

// Followed by the stored name of the member that failed.
inline constexpr std::string_view kRsErrorExtractingFileFromZip = "Error extracting file from zip ";

}  // namespace kavo
