#pragma once
// Message texts of unzipping, stripping and merging packages, and of the
// package templates and source editing. "%s" texts are filled with
// FormatStr, "%" texts with FormatUtf8.

#include <string_view>

namespace kavo {

// ---- Unzip, strip and merge ------------------------------------------------

// FormatStr: the requirement, the member name, the package file.
inline constexpr std::string_view kRsErrorUnsafeFilenameInPackageFile =
    "Unzip Package %s: Unsafe filename %s in zip file %s.";

// FormatStr: the requirement.
inline constexpr std::string_view kMsgUnzipNotDownloaded = "UnzipPackage: Package %s is not downloaded";
// FormatStr: the requirement, the package file.
inline constexpr std::string_view kMsgUnzipFileMissing = "UnzipPackage: Package %s zipped file %s does not exists";
// FormatStr for the three "%s" (the requirement, the package file, the
// target folder); the final "%" takes the member's name.
inline constexpr std::string_view kMsgUnzipFailedMember =
    "Unzip Package %s: Failed to Unzip all files from zip %s to dir %s. Error on file %";
// Follows the roll-back errors: the folder that keeps the files that could
// not be put back.
inline constexpr std::string_view kMsgUnzipFilesKeptAside = ". The files it replaced are kept in \"%\"";

// FormatStr: the requirement.
inline constexpr std::string_view kMsgStripNotDownloaded = "GetStrippedPackage: Package %s is not downloaded";
// FormatStr: the requirement, the package file.
inline constexpr std::string_view kMsgStripFileMissing =
    "GetStrippedPackage: Package %s zipped file %s does not exists";

// FormatStr: the errors joined with ",".
inline constexpr std::string_view kMsgMergeErrors = "Errors in files when merging back stripped package: %s";
// FormatUtf8: the manifest's location, the entry's path, why it is refused.
inline constexpr std::string_view kMsgMergeUnsafeManifestEntry =
    "Refused to merge the stripped package: the manifest % lists \"%\", which %";

// ---- Package templates and source editing ------------------------------------

// A folder at the place of a package's sources that may hold what another
// account put there is not taken as the developer's working copy: the
// folder, then why (one of the reasons below, each naming the owner).
inline constexpr std::string_view kRsSourcesFolderRefused =
    "The sources folder % is not used: %. Remove it, or set default_sources_root to a folder of your own";
inline constexpr std::string_view kRsSourcesFolderIsALink = "it is a symbolic link (owner %)";
inline constexpr std::string_view kRsSourcesFolderIsNoFolder = "it is no folder (owner %)";
inline constexpr std::string_view kRsSourcesFolderOfAnotherAccount = "it belongs to %, not to %";
inline constexpr std::string_view kRsSourcesFolderWritableByOthers =
    "other accounts may write into it (owner %, mode %)";
inline constexpr std::string_view kRsSourcesFolderHoldsNoControl = "it holds no KAVO/control, so no package's sources";

inline constexpr std::string_view kMsgTemplateNeedsInstallerOrName =
    "You must provide at least InstallerPath or PackageName to be able to prepare a package template";
// FormatUtf8: the folder.
inline constexpr std::string_view kMsgProjectFolderIsLink =
    "Unable to write the editor project files: \"%\" is a symbolic link, not a folder";
// FormatUtf8: the template name, the reason.
inline constexpr std::string_view kMsgBadSettingsTemplate = "The template \"%\" is not a JSON object: %";
// FormatUtf8: the executable.
inline constexpr std::string_view kMsgNoExeVersionInfo = "No version information in \"%\"";

}  // namespace kavo
