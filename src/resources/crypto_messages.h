#pragma once
// Message texts of the certificate, key, chain and trust-store code. The
// "%" texts are filled with FormatUtf8, the "%s" texts with FormatStr.

#include <string_view>

namespace kavo {

inline constexpr std::string_view kRsCertificateIsNotCa =
    "The certificate % is not flagged for Certificate Authority usage.";
inline constexpr std::string_view kRsEmptyPemData = "Unable to read certificate/key data. PEM data is empty";
inline constexpr std::string_view kRsNotPemData =
    "Unable to read certificate/key data. This is not a PEM encoded data";
inline constexpr std::string_view kRsBadKeyDataOrBadKeyPassword =
    "Unable to read key data. Either supplied password is wrong or not proper key data (must be PKCS#8 or "
    "PKCS#12)";
inline constexpr std::string_view kRsCertificateFileAlreadyExists = "The certificate file % already exists";

// Keys and certificates.
inline constexpr std::string_view kMsgCantDecryptPrivateKey = "Can't decrypt private key with given password";
inline constexpr std::string_view kMsgVerifyError = "Error %";
inline constexpr std::string_view kMsgMissingSubject = "Missing Subject/CommonName";
inline constexpr std::string_view kMsgGenerateError = "Generate: % error";
inline constexpr std::string_view kMsgPkcs12KeyMismatch = "NewPkcs12: PrivKey does not match Cert";
inline constexpr std::string_view kMsgEmptyCertificateObject = "The certificate object holds no certificate";

// PKCS#12 data asking for more key derivation than is accepted: the limit
// of one derivation; the work of the file and the limit of a file.
inline constexpr std::string_view kMsgPkcs12DerivationOverLimit =
    "PKCS#12 data refused: one of its key derivations asks for more than % iterations";
inline constexpr std::string_view kMsgPkcs12WorkOverLimit =
    "PKCS#12 data refused: its key derivations ask for % iterations in all, more than the % accepted";
// The file, then the reason.
inline constexpr std::string_view kMsgUnableToLoadFile = "Unable to load \"%\": %";

// Chains and PEM files.
inline constexpr std::string_view kMsgNotPemCertificates =
    "Unable to load certificates from supplied data. Not PEM data.";
inline constexpr std::string_view kMsgFileTooLarge = "File too large";
inline constexpr std::string_view kMsgErrorLoadingPemFile = "Error loading PEM file: %s: %s";

// Key and certificate creation.
inline constexpr std::string_view kMsgCaCertificateDoesNotExist = "CA Certificate %s does not exist";
inline constexpr std::string_view kMsgCaPrivateKeyDoesNotExist = "CA private key %s does not exist";
inline constexpr std::string_view kMsgMissingCaPrivateKey = "Missing CA private key for certificate %s";
// The CA key file given does not open with the password given (the file),
// or opens and belongs to another certificate (the key file, the CA
// certificate).
inline constexpr std::string_view kRsCaKeyDoesNotOpen =
    "Unable to read the CA private key %: wrong password (--ca_key_password) or no RSA private key";
inline constexpr std::string_view kRsCaKeyOfAnotherCertificate =
    "The CA private key % is not the key of the CA certificate %";

// OpenSSL loading.
inline constexpr std::string_view kMsgUnableToLoadOpenSsl = "Unable to load OpenSSL from %s";

// Trust store.
inline constexpr std::string_view kMsgTrustedCert = "Trusted cert: ";
inline constexpr std::string_view kMsgTrusted = "Trusted";
inline constexpr std::string_view kMsgNotTrustedCertificate = " is not a trusted certificate.";
inline constexpr std::string_view kMsgEmptyChain = "Empty certificate chain: there is no certificate to verify";
inline constexpr std::string_view kMsgChainLoop =
    "Certificate chain loops: the issuer of \"%\" (sha256 %) is \"%\" (sha256 %), which is already in the chain";
inline constexpr std::string_view kMsgChainTooLong = "Certificate chain of \"%\" is longer than % certificates";

// AES framings (platform/aes.h). The first "%" is the cipher's name.
inline constexpr std::string_view kAesCipherName = "TAesCbc";
inline constexpr std::string_view kRsAesKeySize = "%.Create(aKeySizeBits=%): 128/192/256 required";
inline constexpr std::string_view kRsAesEncryptCtsCount = "%.EncryptCts with Count=%";
inline constexpr std::string_view kRsAesDecryptCtsCount = "%.DecryptCts with Count=%";
inline constexpr std::string_view kRsAesDecryptPkcs7InvalidInput = "%.DecryptPkcs7: Invalid Input";
// AES-256-GCM data whose tag does not match its key and bytes.
inline constexpr std::string_view kRsAesGcmAuthFailed = "AES-GCM: data cannot be authenticated with this key";
// An AES-256-GCM key that is not 32 bytes long (its length).
inline constexpr std::string_view kRsAesGcmKeySize = "AES-GCM: the key must be 32 bytes, not %";
inline constexpr std::string_view kRsAesIvTooShort =
    "%: the initialisation vector has % bytes, 16 are required";

// Server certificate chains.
inline constexpr std::string_view kMsgNoCertificateReturned = "No certificate returned from  GetPeerCertChainFromServer";

}  // namespace kavo
