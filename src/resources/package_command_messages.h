#pragma once
// Messages of the package development commands (check-package, edit,
// get-stripped-package, sign-package, build-package, build-upload) and of
// the signed JSON commands (check-json, sign-json). "%" placeholders are
// filled by FormatUtf8, "%s" ones by FormatStr.

#include <string_view>

namespace kavo {

// --- the run's trusted certificates ---------------------------------------------

// Raised when public_certs_dir names no folder: the folder.
inline constexpr std::string_view kRsPublicCertsDirDoesNotExist = "Public certs dir % does not exist";
// Message line when the trusted certificates are first loaded: the folder.
inline constexpr std::string_view kRsUsingPublicCertsDir = "Using public_certs_dir: %";

// --- check lines of check-package and edit (console, not message lines) ----------

// Light grey, no line end: the path.
inline constexpr std::string_view kRsCheckingPackage = "Checking %";
// Light grey, ends the line: the size in words, the signer, the local date.
inline constexpr std::string_view kRsCheckSignedBy = " (size: %) signed by % on %...";
// Green: the fingerprint of the trusted signer.
inline constexpr std::string_view kRsCheckControlOk = "OK    Control: Trusted certificate: %";
// Light red: the error message.
inline constexpr std::string_view kRsCheckControlError = "ERROR Control: %";
// Green: the fingerprint of the trusted signer.
inline constexpr std::string_view kRsCheckFilesOk = "OK    Files  : Trusted certificate: %";
// Light red: the error message.
inline constexpr std::string_view kRsCheckFilesError = "ERROR   Files  : %";

// Raised by the checks for a path that is neither a file nor a folder.
inline constexpr std::string_view kRsFileOrDirectoryDoesNotExist = "File or directory % does not exists";

// --- check-package, edit-package, edit ---------------------------------------------

inline constexpr std::string_view kRsMissingPackageFilenames = "Missing package filenames";
inline constexpr std::string_view kRsMissingPackageFilenameOrName = "Missing package filename or package name";
// download-package: the file name of the entry taken.
inline constexpr std::string_view kRsRepoDownloadingPackage = "Downloading %";
// The option this: system name, release, version and host name of uname.
inline constexpr std::string_view kRsHostUnameLine = "% % % % ";
// Message line when the package's sources folder exists already: it is
// opened as it is, never unzipped over (the developer's working copy).
inline constexpr std::string_view kRsSourceFolderAlreadyExists = "Source folder % already exists, not overwritten";
// Message line for an argument that gave no sources folder.
inline constexpr std::string_view kRsPackageNotFoundOrNotValid = "Package not found or not a valid package: %";
// Message line of edit-package when no editor is started (no terminal, or
// not-interactive): the sources folder.
inline constexpr std::string_view kRsSourcesToEdit = "Package sources to edit: %";

// --- get-stripped-package ----------------------------------------------------------

inline constexpr std::string_view kRsOnePackageFilenameRequired = "One package filename argument is required";
// Raised for a missing package file (two blanks after "File").
inline constexpr std::string_view kRsStripFileDoesNotExist = "File  % does not exists";

// --- sign-package, build-package, build-upload ----------------------------------

// FormatStr: the setting personal_certificate_path (its name when it is
// empty), the configuration file. One of the two texts below follows it.
inline constexpr std::string_view kRsPersonalCertificateNotFound =
    "ERROR Personal Certificate %s not defined or not found in %s";
// After it, for a run without --config (FormatUtf8: the console
// configuration file).
inline constexpr std::string_view kRsPersonalCertificateConsoleConfig =
    ": create-keycert --set_as_default_personal_cert writes it into the console configuration %, which only a "
    "run with --config reads; or give --personal_certificate_path=<file>";
// After it, for a run with --config.
inline constexpr std::string_view kRsPersonalCertificateSetItThere =
    ": set personal_certificate_path there (create-keycert --set_as_default_personal_cert does), or give "
    "--personal_certificate_path=<file>";
// The same when the command line gave the path (FormatUtf8: the path).
inline constexpr std::string_view kRsPersonalCertificateOptionNotFound =
    "ERROR Personal Certificate % given by --personal_certificate_path not found: give an existing certificate file";
inline constexpr std::string_view kRsSignPackageUsage =
    "Usage: sign-package <path-to-package-source-dir> [-i, --maturity=newmaturity, --new_prefix=newprefix]";
inline constexpr std::string_view kRsPackageDirectoryDoesNotExist = "Package directory % does not exist";
// The command word.
inline constexpr std::string_view kRsBuildUsage = "Usage: % [-i] <path-to-source>";
inline constexpr std::string_view kRsErrorBuildingPackage = "ERROR building package.";
inline constexpr std::string_view kRsDoneBuilding = "...done building. Package filename %";
// The upload's message.
inline constexpr std::string_view kRsUploadOk = "OK %";
inline constexpr std::string_view kRsUploadError = "ERROR uploading %";
// upload-package and the per-file upload.
inline constexpr std::string_view kRsUploadPackageUsage = "Usage: upload-package <path-to-apackage.kavo>";
inline constexpr std::string_view kRsPackageDoesNotExist = "Package % does not exists";
inline constexpr std::string_view kRsFileIsNotAPackage = "File % is not a package.";
inline constexpr std::string_view kRsUploadFileError = "ERROR %: %";
// The multipart upload of an agent upgrade package.
inline constexpr std::string_view kRsUploadingToServer = "Uploading % to kavoserver %";
inline constexpr std::string_view kRsUploadOkColon = "OK : %";
inline constexpr std::string_view kRsErrorUploadingFile = "ERROR uploading %: %";

// --- check-json, sign-json (console lines, also when quiet) -------------------------

inline constexpr std::string_view kRsMissingJsonFilenames = "Missing json filenames";
// Raised for a missing JSON file.
inline constexpr std::string_view kRsJsonFileDoesNotExist = "File % does not exists";
// The path.
inline constexpr std::string_view kRsCheckingJson = "Checking %";
// The path and the setting personal_certificate_path.
inline constexpr std::string_view kRsSigningJson = "Signing % with certificate % and key";
inline constexpr std::string_view kRsNotAProperJsonFile = "ERROR: % is not a proper json file";
// A signed JSON text that names one member twice in one object (the file,
// the name): readers would disagree on what was signed.
inline constexpr std::string_view kRsJsonRepeatedMember =
    "ERROR: % holds the member name \"%\" twice in one object: its signature is not checked";
// A signed JSON text that writes a number otherwise than its value is
// written (the file, the number as it is written there).
inline constexpr std::string_view kRsJsonNumberNotAsWritten =
    "ERROR: % writes the number % otherwise than its value reads: its signature is not checked";
// A JSON file to sign that holds a number whose value signing would
// change (the file, the member's path, the number as written there, the
// number as it would be signed): the file is left as it is.
inline constexpr std::string_view kRsJsonNumberNotKept =
    "ERROR: % is left unsigned: the member % holds the number %, which signing would write as %";
// After "Item n: ERROR: " for an element of an array left unsigned (the
// member's path, the number as written there, the number as it would be
// signed).
inline constexpr std::string_view kRsJsonItemNumberNotKept =
    "the member % holds the number %, which signing would write as %: the element is left unsigned";
// Green: the element's position and the verdict's message.
inline constexpr std::string_view kRsJsonItemOk = "Item %: OK: %";
// Light red: the element's position and the verdict's message.
inline constexpr std::string_view kRsJsonItemError = "Item %: ERROR: %";
// An object's failed verdict: the message.
inline constexpr std::string_view kRsJsonError = "ERROR: %";
// Light red: an error that ends the work on a file.
inline constexpr std::string_view kRsJsonFileError = "ERROR : %";
// The message of a signed document: its new signer and signature date.
inline constexpr std::string_view kRsJsonSignedBy = "Signed by:% on:%";

}  // namespace kavo
