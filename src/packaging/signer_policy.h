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
// - The signing certificate of a package with scripts ("setup.py",
//   "update_package.py") lists code signing in its extended key usage. Its
//   CAs need no code signing of their own: a CA made to issue signers
//   (create-keycert --CA=1 --code_signing=0) lists what it was made for,
//   not what it issues, and is judged by the rules above like any CA of a
//   chain. A package without scripts needs no code-signing certificate.

#include <optional>
#include <string>

namespace kavo {

class X509Certificate;

inline constexpr int kSignerSecurityLevel = 2;
inline constexpr int kMinRsaKeyBits = 2048;
inline constexpr int kMinEcKeyBits = 256;

// What a signature is checked for: any signed data, or a package (its
// control or its manifest).
enum class SignerUse { kAny, kPackage };

// Why the key of `certificate` is too weak to sign for the tool, or
// nullopt.
std::optional<std::string> WeakKeyReason(const X509Certificate& certificate);
// Why `signer` may not sign packages, or nullopt. `trusted_as_is`: the
// machine trusts this very certificate as an anchor.
std::optional<std::string> PackageSignerProblem(const X509Certificate& signer, bool trusted_as_is);
// Why `signer`, the certificate that signed a package, may not sign one
// with scripts ("has no extended key usage codeSigning"), or nullopt. The
// one test of check-package, download-package and
// check-valid-codesigning-cert.
std::optional<std::string> CodeSigningProblem(const X509Certificate& signer);

}  // namespace kavo
