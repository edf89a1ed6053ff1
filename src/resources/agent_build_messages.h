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

// build-kavoagent.
inline constexpr std::string_view kRsEmbeddedConfigHeader = "--- Embedded json configuration ----";
inline constexpr std::string_view kRsEmbeddedConfigFooter = "------------------------------------";
inline constexpr std::string_view kRsConfigDataNotJsonObject = "Config data is not valid json data object.";
// The configuration name, the server's "msg".
inline constexpr std::string_view kRsErrorSavingConfig = "Error saving % config to server: %";
// The installer's version, this program's.
inline constexpr std::string_view kRsSetupExeVersionLower = "Setup exe version % is lower than current kavo-get version %";
// Version of kavodeploy.exe, version of the installer.
inline constexpr std::string_view kRsKavodeployVersionMismatch = "kavodeploy.exe version % is not matching kavosetup.exe %";
// The folder that should hold the package template.
inline constexpr std::string_view kRsKavoupgradeTemplateMissing = "Template folder % does not exist";
// A configuration name that would lead the installer's file name out of its folder.
inline constexpr std::string_view kRsBadConfigName = "Invalid configuration name %";
inline constexpr std::string_view kRsLocalRepoDoesNotExist = "Local repository %s does not exist";
// The copy's path (kRsFailsToCopyKavoupgrade too).
inline constexpr std::string_view kRsKavoagentCopiedTo = "kavoagent copied to: %";
inline constexpr std::string_view kRsFailsToCopyKavoagent = "Fails to copy kavoagent to repository location";
inline constexpr std::string_view kRsFailsToCopyKavoupgrade = "Fails to copy kavoagent to repository location %";
inline constexpr std::string_view kRsKavoupgradeCopied = "kavoupgrade package copied to repository: %";
// What could not be copied, where to.
inline constexpr std::string_view kRsUnableToCopyFile = "Unable to copy % to %";
inline constexpr std::string_view kRsLocalRepoScanOk = "local repository packages scan: OK";
inline constexpr std::string_view kRsBuildingKavoupgrade = "Building kavoupgrade package";
inline constexpr std::string_view kRsUploadingKavoagent = "Uploading customized kavoagent.exe installer";

}  // namespace kavo
