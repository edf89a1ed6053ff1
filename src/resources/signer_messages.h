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

}  // namespace kavo
