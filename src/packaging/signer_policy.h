#pragma once
// The one policy that every signature check of the tool applies to the
// certificates that sign: index entries, package controls and manifests
// (search, show, download, check-package, the Python tier's checks) and
// signed JSON documents (check-json).
//
// - Every certificate of the signer's chain: an RSA or DSA key of at least
//   2048 bits, an EC key of at least 256, and a signature made with neither
//   MD5 nor SHA-1. Chain verification runs at OpenSSL's security level 2
//   (NewChainVerifyContext), which refuses the weak keys and digests; the
//   EC bound is one step above it (WeakKeyReason).
// - The signer's own certificate has the digital-signature key usage
//   (X509Certificate::Verify).
// - A package signer is no CA certificate, unless the machine trusts that
//   very certificate (a self-signed signer placed among the anchors).
// - The signer of a package with scripts ("setup.py", "update_package.py")
//   has the code-signing purpose: its extended key usage lists code
//   signing, and every CA of its chain that restricts its extended key
//   usage allows code signing (or any extended key usage). A package
//   without scripts needs no code-signing certificate.

#include <optional>
#include <string>

namespace kavo {

class X509Certificate;
class X509CertificatesChain;

inline constexpr int kSignerSecurityLevel = 2;
inline constexpr int kMinRsaKeyBits = 2048;
inline constexpr int kMinEcKeyBits = 256;

// What a signature is checked for: any signed data, a package (its
// control or its manifest), or a package with scripts, whose signer needs
// the code-signing purpose.
enum class SignerUse { kAny, kPackage, kPackageWithScripts };

// Why the key of `certificate` is too weak to sign for the tool, or
// nullopt.
std::optional<std::string> WeakKeyReason(const X509Certificate& certificate);
// Why `signer` may not sign packages, or nullopt. `trusted_as_is`: the
// machine trusts this very certificate as an anchor.
std::optional<std::string> PackageSignerProblem(const X509Certificate& signer, bool trusted_as_is);
// Why the signer of `chain` (as verification built it: leaf first, up to
// the trusted certificate) may not sign packages with scripts, or nullopt.
std::optional<std::string> CodeSigningProblem(const X509CertificatesChain& chain);

}  // namespace kavo
