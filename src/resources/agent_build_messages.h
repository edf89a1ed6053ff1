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

// The local repository folder whose index the Python library would
// update.
inline constexpr std::string_view kRsLocalRepoIndexNeedsPython =
    "Python engine not available: unable to update the index of the local repository %";

// The server's list of installer hashes (packaging/installer_hashes.h).
// What was asked of the server ("for api/v3/get_hash_json_content").
inline constexpr std::string_view kRsKavoserverAccessError = "Kavoserver access error %";
// Why the list failed its check.
inline constexpr std::string_view kRsInstallerHashesCheckFailed =
    "Checking hashes of executables on server (kavobinaries.sha256) against Ostrelan certificate has failed: %.";
inline constexpr std::string_view kRsInstallerHashesNotAnObject = "the list is not a JSON object";
// The file whose hash the list holds.
inline constexpr std::string_view kRsInstallerHashNotSha256 = "the hash of % is no SHA-256 hash";

}  // namespace kavo
