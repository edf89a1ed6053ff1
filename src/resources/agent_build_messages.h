#pragma once
// Message texts of the agent building commands and of the data stuffed
// into the agent installer (stuff-exe, get-stuff).

#include <string_view>

namespace kavo {

inline constexpr std::string_view kRsStuffExeUsage = "stuff-exe <exefilename> <jsondata-filename>";
inline constexpr std::string_view kRsExeNotFound = "Exe not found %";
inline constexpr std::string_view kRsJsonDataNotFound = "Json data not found %";
inline constexpr std::string_view kRsGetStuffUsage = "get-stuff <stuffed exefilename>";
// The hash expected, the hash of what was read back.
inline constexpr std::string_view kRsEmbeddedDataHashMismatch =
    "Unexpected embedded data hash mismatch: expected %, actual %";
// get-stuff: the file whose embedded data does not parse.
inline constexpr std::string_view kRsEmbeddedDataNotJson = "Embedded data of % is not JSON";

}  // namespace kavo
