#pragma once
// Messages of the central server's package, file and host operations.

#include <string_view>

namespace kavo {

// TriggerHostAction.
inline constexpr std::string_view kRsNoSignerForActions = "Error: Unable to get private key to sign the actions";
inline constexpr std::string_view kRsTriggerNoResult = "Unknown error. Trigger action returned no result.";
// An answer {"success": false} without "msg": the reason put into the
// caller's error format.
inline constexpr std::string_view kRsServerRefusedAction = "the server refused the action";

// Uploads: progress captions and refusals.
inline constexpr std::string_view kRsUploading = "Uploading %";
inline constexpr std::string_view kRsUploadingFiles = "Uploading % files";
inline constexpr std::string_view kRsCalculatingHash = "Calculating hash of % file...";
inline constexpr std::string_view kRsUploadErrorFor = "Upload error for ";
inline constexpr std::string_view kRsUploadErrorPrefix = "Upload error";

// Stripped packages and deletion.
inline constexpr std::string_view kRsErrorDeletingPackages = "Error deleting packages: %s";
inline constexpr std::string_view kRsHostPackagePath = "kavo-host/%.kavo";
inline constexpr std::string_view kRsNoPackageEntryInstance = "No PackageEntry instance for ProcessRemotePackageControl";
// The name the stripped copy of a server package is downloaded under.
inline constexpr std::string_view kStrippedFileName = "stripped.kavo";

// Downloads of server files.
inline constexpr std::string_view kRsTryingTargetFileName = "Trying to get target filename and size";
inline constexpr std::string_view kRsStartDownload = "Start download";
inline constexpr std::string_view kRsWgetNoTargetFileName = "Unable to get target filename and size for URL %: http status %.";
inline constexpr std::string_view kRsWgetUnsafeTargetName = "Unsafe target filename in request header for kavoserver.wget";
inline constexpr std::string_view kRsWgetNoTargetName = "No target filename for kavoserver.wget";

}  // namespace kavo
