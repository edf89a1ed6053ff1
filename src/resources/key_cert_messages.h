#pragma once
// Messages of the key and certificate commands (create-keycert, show-cert,
// check-valid-codesigning-cert) and of the run's personal signer. "%"
// placeholders are filled by FormatUtf8, "%s" ones by FormatStr.

#include <string_view>

namespace kavo {

// --- the personal signer ----------------------------------------------------

// Raised when no key beside the personal certificate opens with the
// password (the certificate file).
inline constexpr std::string_view kRsNoMatchingPrivateKey =
    "ERROR No matching private key found with supplied password for : %s";

// --- create-keycert -----------------------------------------------------------

// Standard error, unless quiet: the console configuration file, the
// target folder.
inline constexpr std::string_view kRsUsingConfigFile = "Using config file %";
inline constexpr std::string_view kRsBaseDir = "BaseDir: %";
// Asked when no common name is given.
inline constexpr std::string_view kRsCommonNamePrompt = "Common name of certificate to create: ";
inline constexpr std::string_view kRsNoCommonName = "No common name for certificate";
// Raised when the files' base name could name another folder (the name).
inline constexpr std::string_view kRsBadCertificateBaseName = "Invalid file name for the certificate: %";
// Raised without -f / force (the file).
inline constexpr std::string_view kRsCertificateAlreadyExists = "Certificate %s already exists";
inline constexpr std::string_view kRsKeyAlreadyExists = "Key %s already exists";
// Console lines when a CA signs the new certificate (the CA key file, the
// CA certificate file).
inline constexpr std::string_view kRsCAKeyFilename = "CA Key filename: %";
inline constexpr std::string_view kRsSignedBy = "Signed by: %";
// Message lines: the files written, the password generated for the key.
inline constexpr std::string_view kRsPrivateKeyFilename = "Private Key Filename: %";
inline constexpr std::string_view kRsCertificateFilename = "Certificate Filename: %";
inline constexpr std::string_view kRsNewPrivateKeyPassword = "New private key password: %";
// Raised when the new certificate file is not there (the file).
inline constexpr std::string_view kRsCertificateDoesNotExist = "Certificate % does not exist";
// Raised when public_certs_dir cannot be created (the folder, the reason).
inline constexpr std::string_view kRsUnableToCreateFolder = "Unable to create folder %: %";
// The copy into public_certs_dir (the target file).
inline constexpr std::string_view kRsEnrolledIn = "Enrolled in: %";
inline constexpr std::string_view kRsUnableToCopyCertificate = "ERROR: Unable to copy certificate to %";
// The console configuration that now names the certificate.
inline constexpr std::string_view kRsPersonalCertificateConfigFilename = "Personal Certificate config filename: %";

// --- show-cert ----------------------------------------------------------------

inline constexpr std::string_view kRsShowCertUsage =
    "Usage: kavo-get show-cert <path to filename.crt> or <path to kavo package.kavo>";
// Light red: the message of the first error.
inline constexpr std::string_view kRsErrorLoadingCerts = "ERROR loading certs: %";
inline constexpr std::string_view kRsNoCertificateInFile = "No PEM certificate in %";
inline constexpr std::string_view kRsKeySizeNotSupported =
    "Warning: --key_size=% is none of 2048, 3072, 4096 and 7680: the key has % bits";

// --- check-valid-codesigning-cert ---------------------------------------------

inline constexpr std::string_view kRsCodeSigningCertOk =
    "OK cert is codeSigning and found a matching private key path: %";
// Raised by the check (the certificate file).
inline constexpr std::string_view kRsNotCodeSigningCertificate =
    "ERROR Personal Certificate is not a code signing certificate: %s";
// What the signer policy judges the personal certificate for
// (kMsgSignerRefused).
inline constexpr std::string_view kMsgPackagesWithScriptsToSign = "packages with scripts";
// Prefix of the message of a failed check.
inline constexpr std::string_view kRsCheckCodeSigningError = "ERROR CheckPersonalCertificateIsCodeSigning: %";

}  // namespace kavo
