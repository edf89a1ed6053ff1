#pragma once
// Message texts of signed JSON documents, the signer and the signature
// checker. The "%" texts are filled with FormatUtf8.

#include <string_view>

namespace kavo {

// Canonical text and the detached RSA primitives.
inline constexpr std::string_view kMsgSerializeNotValidJson = "SerializeForSignature: data is not a valid json object";
inline constexpr std::string_view kMsgSerializeNotAnObject = "SerializeForSignature: data is not an object";
inline constexpr std::string_view kMsgCanonicalNotAnObject =
    "The canonical text of a signed document needs a JSON object, not %";
inline constexpr std::string_view kMsgRsaSignKeyPemEmpty = "RSASign: Key PEM is empty";
inline constexpr std::string_view kMsgUnableToLoadCertificate = "Unable to load certificate";
inline constexpr std::string_view kMsgUnableToGetPkey = "Unable to get pkey rom certificate";
inline constexpr std::string_view kMsgUnableToCreateMdctx = "Unable to create mdctx";

// Signer.
inline constexpr std::string_view kMsgSignerDescription = "% issued by %";
inline constexpr std::string_view kMsgSignerUnassigned = "Unassigned";
inline constexpr std::string_view kMsgSignerNoKey = "Unable to sign: the signer has no private key";
inline constexpr std::string_view kMsgSignerNoCertificate = "Unable to sign: the signer has no certificate";
inline constexpr std::string_view kMsgSignerSignFailed = "Unable to sign data with the private key of \"%\"";
inline constexpr std::string_view kMsgSignNotAnObject =
    "Unable to sign the document: a signed document must be a JSON object, not %";

// Signature checker.
inline constexpr std::string_view kMsgTrustedAuthority = "Trusted authority: % (%)";
inline constexpr std::string_view kMsgMissingSignedAttributes = "Missing signed_attributes information.";
inline constexpr std::string_view kMsgAttributeMustBeSigned = "Attribute % must be signed";
inline constexpr std::string_view kMsgSignatureInThePast = "Signature in the past %";
inline constexpr std::string_view kMsgSignatureTooOld = "Signature is too old: %. TTL is %s";
inline constexpr std::string_view kMsgSignerNotTrusted = "ERROR: Signer % (sha256 %) is not trusted. Reason: %.";
inline constexpr std::string_view kMsgSignatureCanNotBeChecked =
    "ERROR: Signature can not be checked with supplied trusted certificates. Reason: %";
inline constexpr std::string_view kMsgSignedProperly = "OK: Signed properly. Signed on:% (UTC) %";
// A signer the signer policy refuses (packaging/signer_policy.h): its
// common name, why.
inline constexpr std::string_view kMsgSignerUnfit = "The certificate \"%\" may not sign this: %";

// Signer policy: why a certificate may not sign, as a clause about it.
inline constexpr std::string_view kMsgSignerExpired = "it expired on %";
inline constexpr std::string_view kMsgSignerNotYetValid = "it is not valid before %";
inline constexpr std::string_view kMsgSignerNotValidOnSignatureDate =
    "it is not valid on %, the date of the signature (valid from % to %)";
inline constexpr std::string_view kMsgSignerNoDigitalSignature = "its key usage does not include digitalSignature";
inline constexpr std::string_view kMsgSignerKeyUnreadable = "its public key cannot be read";
inline constexpr std::string_view kMsgSignerWeakKey = "its key has % bits, fewer than %";
inline constexpr std::string_view kMsgSignerWeakEcKey = "its EC key has % bits, fewer than %";
inline constexpr std::string_view kMsgSignerSignatureUnreadable = "its signature algorithm cannot be read";
inline constexpr std::string_view kMsgSignerWeakDigest =
    "it is signed with %, a digest of % bits of security, fewer than %";
inline constexpr std::string_view kMsgSignerIsCA = "it is a CA certificate, not a signer's";
// Without a subject: the checks write "the certificate ... has no ...".
inline constexpr std::string_view kMsgSignerNotCodeSigning = "has no extended key usage codeSigning";
inline constexpr std::string_view kMsgSignerIssuerClause = "its issuer \"%\": %";
// A signer refused before it signs: its common name, the file it was read
// from, what it was to sign, why.
inline constexpr std::string_view kMsgSignerRefused = "Certificate \"%\" may not sign %: %";
inline constexpr std::string_view kMsgSignerRefusedWithFile = "Certificate \"%\" (%) may not sign %: %";
inline constexpr std::string_view kMsgJsonDataToSign = "JSON data";

}  // namespace kavo
