#pragma once
// Message texts of the package object: its attributes, its control text and
// the access to its archive. "%s" texts are filled with FormatStr, "%" texts
// with FormatUtf8.

#include <string_view>

namespace kavo {

// Attributes.
inline constexpr std::string_view kMsgOddSetAttributesFromArray =
    "Odd number of arguments sent to SetAttributesFromArray";
// FormatUtf8: the attribute value's JSON text.
inline constexpr std::string_view kMsgEmptyAttributeName = "A package attribute needs a name (value %)";

// Control text.
inline constexpr std::string_view kMsgNoControlLocation =
    "Needs a kavo package directory root or KavoPackage filename to save control to";
// FormatStr: the package file or sources folder.
inline constexpr std::string_view kMsgControlAlreadyExists = "control file already exist in KAVO file %s";
// FormatUtf8: the folder, the reason.
inline constexpr std::string_view kMsgCannotCreateControlDir = "Unable to create the folder \"%\": %";

// Archive access.
inline constexpr std::string_view kMsgAsZipWritingInMemory =
    "TKavoPackage.asZip for writing is not supported for in-memory package content";
// Progress steps of the zip readers and writers opened on a package.
inline constexpr std::string_view kMsgZipReadingStep = "Zip reading";
inline constexpr std::string_view kMsgZipWriteStep = "Zip write";

// ---- Building, naming, signing and checking packages ---------------------------
// "%s" texts: FormatStr; "%" texts: FormatUtf8.

// File and folder names.
inline constexpr std::string_view kMsgRequirement = "%s(=%s)";
inline constexpr std::string_view kMsgNotEnoughInfoForFilename =
    "Not enough information to build the package filename for %s";
inline constexpr std::string_view kMsgNotEnoughInfoForDirectory =
    "Not enough information to build the package directory for %s";

// Building.
inline constexpr std::string_view kMsgBuildNoSourcesPath = "Error building package %s: There is no sources path";
inline constexpr std::string_view kMsgBuildNoKavoDirectory =
    "Error building package %s: There is no KAVO directory in %s";
inline constexpr std::string_view kMsgBuildNoControlFile =
    "Error building package %s: There is no control file in KAVO directory %s";
inline constexpr std::string_view kMsgArchitectureShouldBeOneOf = "Architecture should be one of (%s)";
inline constexpr std::string_view kMsgBadBuildDirectory = "Bad directory %s for package %s build";
inline constexpr std::string_view kMsgBuildingPackageStep = "Building package %";
// FormatUtf8: the member being compressed.
inline constexpr std::string_view kMsgCompressingFile = "Compressing %";
inline constexpr std::string_view kMsgManagementPackageHasSources =
    "Package %s must not have local sources, can't build management package";
inline constexpr std::string_view kMsgManagementPackageArchitecture =
    "Package % (%): Architecture should be one of (%)";
inline constexpr std::string_view kMsgBadTargetDirectory = "Bad target directory %s for package build";

// Signing.
inline constexpr std::string_view kMsgCantSignPackage =
    "Can't sign package %s, no valid localpath or sourcespath given";
inline constexpr std::string_view kMsgNoPathToBuildManifest =
    "Package %s: no localpath or sourcespath to build manifest";
inline constexpr std::string_view kMsgLocalPathIsNotAPackage = "Package %s: localpath %s is not a Kavo package";
inline constexpr std::string_view kMsgSourcesPathIsNotAPackage =
    "Package %s: sourcespath %s is not a Kavo package source directory";
inline constexpr std::string_view kMsgFileNotAllowedInManifest = "File %s is not allowed in manifest of %s";
// What a signer the signer policy refuses was to sign (kMsgSignerRefused).
inline constexpr std::string_view kMsgPackageToSign = "package %";
inline constexpr std::string_view kMsgPackageWithScriptsToSign = "package %, which holds scripts";
inline constexpr std::string_view kMsgSigningPackageStep = "Signing package %";
inline constexpr std::string_view kMsgNotUnzippedSourcesPackage =
    "Package entry %s is not an unzipped sources package directory.";
inline constexpr std::string_view kMsgNotAValidPackageDirectoryFor = "%s is not a valid package directory for package %s.";
inline constexpr std::string_view kMsgNoManifestWithFilesFingerprints =
    "The package %s in %s does not contain the %s manifest file with files fingerprints";
inline constexpr std::string_view kMsgManifestFileInvalid = "Manifest file in %s is invalid.";
inline constexpr std::string_view kMsgCertificateNotCodeSigning =
    "The certificate is not code signing, %s is not allowed.";
// FormatStr: the "KAVO" folder, the path, why it is refused.
inline constexpr std::string_view kMsgManifestUnsafePath =
    "Manifest file in %s is invalid: the path \"%s\" is refused, %s.";
// FormatStr: the member, the package requirement, why it is refused.
inline constexpr std::string_view kMsgUnsafeMemberToSign = "File %s of package %s can not be signed: %s";
// FormatStr: the package file, the package, why its signed form would be
// refused.
inline constexpr std::string_view kMsgPackageFileNotSignable = "Package file %s of package %s can not be signed: %s";
// FormatStr: the signed file, the name it should get.
inline constexpr std::string_view kMsgSignedPackageNotRenamed =
    "Package %s is signed but could not be renamed to %s: %s";
inline constexpr std::string_view kMsgCannotWriteTempFile = "Unable to write temporary file %s: %s";

// Checking.
inline constexpr std::string_view kRsCheckPackageSignatureFailed = "CheckPackageSignature failed for %s. Signer %s\r\n%s";
inline constexpr std::string_view kRsSignatureCannotBeCheckedWithBundle =
    "Signature can not be checked with any of certificates:\r\n%";
inline constexpr std::string_view kRsNoCertificateFoundInPackage =
    "No certificate found in the package. Is the package signed with Kavo version prior to 1.5 ?";
inline constexpr std::string_view kRsPackageWithScriptButNotCodeSigningCertificate =
    "Package has package script but certificate is not a code signing";
// FormatUtf8: the text above, the signing certificate's CN and SHA-256
// fingerprint, what it lacks.
inline constexpr std::string_view kMsgPackageWithScriptSignedBy = "%: the certificate \"%\" (sha256 %) %";
inline constexpr std::string_view kRsPackageFilesCorrupted =
    "Error in package %s in %s, files corrupted, SHA not matching for %s.";
inline constexpr std::string_view kMsgControlNotSigned = "Package control % on repo % is not signed";
inline constexpr std::string_view kMsgNoTrustedVerifier = "No trusted verifier to check control signature";
inline constexpr std::string_view kMsgControlSignatureFailed = "SSL signature verification failed for control % : %";
inline constexpr std::string_view kMsgNotAValidPackageDirectory = "%s is not a valid package directory.";
inline constexpr std::string_view kMsgNoManifestWithContentFingerprints =
    "The package %s in %s does not contain the %s file with content fingerprints.";
inline constexpr std::string_view kMsgNoSignatureInPackage = "The package %s in %s does not contain a signature.";
inline constexpr std::string_view kMsgPackageFileMissing = "The package file %s of %s does not exist";
inline constexpr std::string_view kMsgInvalidBase64Signature = "The package %s in %s has an invalid base64 signature";
inline constexpr std::string_view kMsgNotUnzippedForCorruptionCheck =
    "Package %s (path %s) is not unzipped, checking corrupted files is not supported.";
inline constexpr std::string_view kMsgNoManifestInDirectory = "No manifest file in %s directory.";
// A package file fetched for an index entry that is not that entry
// (FormatUtf8). The member as the archive names it, why it is refused.
inline constexpr std::string_view kMsgEntryFileRefusedMember = "its member \"%\" is refused: %";
// Why the zip structure of a package file has no single reading, and how
// to make one that has (kMsgPackageReadAlikeRemedy).
inline constexpr std::string_view kMsgPackageZipStructureRefused = "its zip structure is refused: %; %";
// A member of a package file refused for its name or kind: the member,
// why, and how to make a package every reader reads alike.
inline constexpr std::string_view kMsgRefusedMemberRemedy = "its member \"%\" is refused: %; %";
// What makes a package file every reader reads alike.
inline constexpr std::string_view kMsgPackageReadAlikeRemedy =
    "build it again from its files with build-package, which writes members every reader reads alike";
// FormatStr: the package file, why (one of the texts above).
inline constexpr std::string_view kMsgPackageFileRefused = "The package file %s is refused: %s";
// FormatUtf8: the package file, the bytes its files take, the bytes free
// where they would go.
inline constexpr std::string_view kMsgUnzipNoRoom =
    "Unable to unpack the package file \"%\": its files take % bytes, the file system of \"%\" has % free";
// How many members name the control.
inline constexpr std::string_view kMsgEntryFileControlCount = "it holds % members named KAVO/control, not one";
// The attribute, its value in the file's control, its value in the entry.
inline constexpr std::string_view kMsgEntryFileOtherControl =
    "its KAVO/control is not the index entry: \"%\" is % in the file and % in the entry";
// The file's signer, the entry's.
inline constexpr std::string_view kMsgEntryFileOtherSigner =
    "it is signed by the certificate % while its index entry names %";
// The members whose content is not the one the signed manifest gives, those
// it lists that are missing, those it does not list (each list joined
// with ",").
inline constexpr std::string_view kMsgEntryFileMembersDiffer =
    "its members do not match its signed manifest: changed [%], missing [%], not listed [%]";
// FormatStr: the folder, why it could not be made.
inline constexpr std::string_view kMsgCannotCreateListedFolder = "Unable to create the folder %s listed in the manifest: %s";

// Scripts, dependencies and target OS.
inline constexpr std::string_view kMsgUnableToDetermineScriptStart = "Unable to determine if this package has the ";
inline constexpr std::string_view kMsgUnableToDetermineScriptEnd =
    " file. No sources, no local package and no script attribute";
inline constexpr std::string_view kMsgInvalidTargetOs = "Invalid target OS for %s with target : %s";
inline constexpr std::string_view kMsgInvalidFilename = "filename %s is invalid for package %s";

}  // namespace kavo
