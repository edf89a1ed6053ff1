#pragma once
// Message texts of the repository client and of the per-user protection of
// the secrets it keeps. "%" texts are filled by FormatUtf8, "%s" texts by
// FormatStr.

#include <string_view>

namespace kavo {

inline constexpr std::string_view kRsRepoNameNotSafe =
    "Default Repo name %s is not safe enough to create a local cache root path with it";
inline constexpr std::string_view kRsRepoRootPathEmpty = "Repository root path empty";
inline constexpr std::string_view kRsRepoSignersCallback =
    "Programming error. TKavorepo %: Can not set SignersCABundlePath=% as there is Callback to get SignerCA";
inline constexpr std::string_view kRsRepoSaveNoSection = "Unable to save Repo settings, Section parameter is empty";

// Index update.
inline constexpr std::string_view kRsRepoNoUrl = "No repo_url. Can't update";
// Raised by the commands that take package files or package requests when
// an argument is no file or folder and no repository is configured: the
// argument, the configuration file in use.
inline constexpr std::string_view kRsNoFileNorRepository =
    "\"%\" is no package file or folder here, and no repository is configured to look it up in "
    "(set repo_url in the section [global] of %, or give --repo_url=<url>)";
// Raised by search-package when no repository is configured: the
// configuration file in use.
inline constexpr std::string_view kRsNoRepositoryConfigured =
    "No repository is configured: set repo_url in the section [global] of %, or give --repo_url=<url>";
inline constexpr std::string_view kRsRepoCheckDateFailed = "Unable to check Packages date on repo %: %";
inline constexpr std::string_view kRsRepoLockFailed =
    "Unable to lock repo dir to unzip Packages when updating repository % : Update in progress in another "
    "process or thread";
inline constexpr std::string_view kRsRepoRenameFailed = "Unable to rename cached index directory % to %";
inline constexpr std::string_view kRsRepoNoNeedToUpdate = "No need to update";
inline constexpr std::string_view kRsRepoUpdateFailedLog = "Unable to UpdatePackageIndex: %";
inline constexpr std::string_view kRsRepoGetIndexFailed = "Unable to get Packages index for repo %: %";
inline constexpr std::string_view kRsRepoParsingIndex = "Parsing Packages index";
inline constexpr std::string_view kRsRepoFilteringIndex = "Filtering Packages index";
inline constexpr std::string_view kRsRepoLoadingPrivateIndex = "Loading private repo packages index";

// Package requests on the command line.
// A download request that selects no entry (the request text, the
// repository URL).
inline constexpr std::string_view kRsRepoNoPackageMatching = "No package matching % in repository %";

// Downloads.
inline constexpr std::string_view kRsRepoBadUrl = "Unable to download file from %s: bad URL";
inline constexpr std::string_view kRsRepoDownloadFailed = "Unable to download file from %s into %s";
inline constexpr std::string_view kRsRepoPackageDownloadFailed = "Unable to download %s";
// A host name that would name a file outside the cache folder (the name).
inline constexpr std::string_view kRsRepoBadHostName = "Invalid host name for a host package: \"%\"";
// A downloaded package that is not the entry whose signature was verified
// (the entry's requirement, the file, the repository URL, the reason); the
// file is deleted.
inline constexpr std::string_view kRsRepoPackageNotTrusted =
    "Package % (file %) from repository % refused and deleted: %";
// A fault of this machine while the file was checked or put in place.
inline constexpr std::string_view kRsRepoPackageNotChecked =
    "Package % (file %) from repository % could not be checked or kept: %";
// The unzipped index text differs from what its record says was unzipped
// (the text, the repository URL, its size and CRC-32, those recorded).
inline constexpr std::string_view kRsRepoIndexTextDamaged =
    "The index text % of repository % is damaged: % bytes of CRC-32 %, where % bytes of CRC-32 % were unzipped";
// An unzipped certificate of the index differs from what its record says
// was unzipped (the file, the repository URL, how).
inline constexpr std::string_view kRsRepoIndexCertificateDamaged =
    "The index certificate % of repository % is damaged: %";
// A package file that is not what the index now says of it (the bytes the
// file has, those the index gives).
inline constexpr std::string_view kRsRepoFileOtherSize = "it has % bytes, not the % the index gives";
// A package whose transfer would not fit in the cache folder's file
// system (the entry's requirement, the repository URL, the bytes it may
// take, the folder, the bytes free there).
inline constexpr std::string_view kRsRepoNoRoomForPackage =
    "Package % from repository % not downloaded: its % bytes would not fit in % (% bytes free)";
// An entry that cannot be fetched at all (the entry's requirement, the
// repository URL, the reason).
inline constexpr std::string_view kRsRepoPackageRefused = "Package % from repository % refused: %";
// An index file name that would not name a package file of the cache
// folder (the name, why).
inline constexpr std::string_view kRsRepoBadFileName = "its file name \"%\" %";
// A repository command while the machine trusts no signer certificate (the
// folder set, the repository URL).
inline constexpr std::string_view kRsRepoNoTrustAnchor =
    "No trusted certificate in public_certs_dir \"%\": no package of repository % can be trusted. Set "
    "public_certs_dir to the folder holding the certificates of your trusted signers or their CA.";
// A new index offers a package only in an older version than an index
// read before it did, however many indexes ago (the repository URL, the
// package, the newest version now, the newest version offered before).
inline constexpr std::string_view kRsRepoOlderVersionOffered =
    "Warning: the index of repository % offers % only up to version %, an earlier index offered %: an "
    "older index may have been served (the index carries no signed date)";

// Per-user protection of stored secrets.
// The key file is not a private regular file of the user (path, reason).
inline constexpr std::string_view kRsUserKeyUnusable = "Unable to use the protection key file \"%\": %";
// A stored secret that this user's key does not open (the reason).
inline constexpr std::string_view kRsUserSecretUnreadable =
    "A stored password cannot be read back with this user's protection key: %";

}  // namespace kavo
