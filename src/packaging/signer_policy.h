#pragma once
// The one policy on the certificates that sign, applied by every word that
// checks a signature (index entries, package controls and manifests in
// search, show, download, check-package and the Python tier's checks;
// signed JSON documents in check-json) and by every word that signs
// (build-package, sign-package, build-upload, the Python tier's
// sign_package and sign_json_data, sign-json) and check-valid-codesigning-cert.
// Both sides call JudgeSigner: a certificate that a check would refuse
// never signs, and the refusal gives the check's reason.
//
// - The signer's certificate is valid at the signature's date and, with
//   every certificate of its chain, now (unless the check was asked to
//   ignore dates).
// - It has the digital-signature key usage.
// - Every certificate of its chain has an RSA or DSA key of at least 2048
//   bits, an EC key of at least 256, and is signed with a digest of at
//   least 112 bits of security (no MD5, no SHA-1) unless it is self-signed
//   or the machine trusts that very certificate (an anchor's own signature
//   proves nothing). These are the rules of OpenSSL's security level 2,
//   at which the checks verify chains (NewChainVerifyContext); the EC
//   bound is one step above it.
// - A package signer is no CA certificate, unless the machine trusts that
//   very certificate (a self-signed signer placed among the anchors; a
//   self-signed signer verifies as nothing else, so it is judged as one).
// - The signing certificate of a package with scripts ("setup.py",
//   "update_package.py") lists code signing in its extended key usage. Its
//   CAs need no code signing of their own: a CA made to issue signers
//   (create-keycert --CA=1 --code_signing=0) lists what it was made for,
//   not what it issues, and is judged by the rules above like any CA of a
//   chain. A package without scripts needs no code-signing certificate.
//
// A check verifies the signer's chain with OpenSSL against the machine's
// anchors, which applies the chain rules to the chain it builds; it hands
// JudgeSigner the signer's certificate alone. A signer hands it the chain
// it ships ("KAVO/certificate.crt", "signer_certificate"), leaf first.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "packaging/cert_chain.h"
#include "packaging/x509.h"
#include "packaging/x509_store.h"

namespace kavo {

inline constexpr int kSignerSecurityLevel = 2;
inline constexpr int kMinRsaKeyBits = 2048;
inline constexpr int kMinEcKeyBits = 256;
// Security bits of a certificate's signature digest at OpenSSL's level 2.
inline constexpr int kMinSignatureSecurityBits = 112;

// What a signature is made or checked for: any signed data, or a package
// (its control or its manifest).
enum class SignerUse { kAny, kPackage };

// The rule a signer breaks, in the order they are judged.
enum class SignerRule { kDates, kKeyUsage, kKeySize, kDigest, kNotCA, kCodeSigning };

struct SignerJudgement {
  SignerUse use = SignerUse::kAny;
  // kPackage: the package holds a script, whose signer needs code signing.
  bool holds_scripts = false;
  // The signer's certificate must be valid then (the signature's date);
  // none: not judged.
  std::optional<CertTime> signed_at;
  // Every certificate judged must be valid now; none: not judged.
  std::optional<CertTime> now;
  // Whether the machine trusts this very certificate as an anchor; unset:
  // it trusts none.
  std::function<bool(const X509Certificate&)> trusted_as_is;
};

struct SignerRefusal {
  SignerRule rule;
  // The certificate that breaks the rule: the signer's or an issuer's.
  X509CertificatePtr certificate;
  // "it expired on 2021-01-01T00:00:00", "its issuer "Acme CA" is signed
  // with SHA1, ...": a clause about the signer's certificate.
  std::string reason;
};

// The verdict on the signer whose certificate is `chain`'s first, its
// issuers found among the others (each certificate's issuer in turn, up to
// a self-signed or trusted one). Nullopt: it may sign. An empty chain is
// not judged.
std::optional<SignerRefusal> JudgeSigner(const X509CertificatesChain& chain, const SignerJudgement& judgement);

// "Certificate "<CN>" (<file>) may not sign <what>: <reason>", the file
// left out when the certificate was not read from one.
std::string SignerRefusalMessage(const X509Certificate& signer, const SignerRefusal& refusal, std::string_view what);

// Why the key of `certificate` is too weak to sign for the tool ("its key
// has 1024 bits, fewer than 2048"), or nullopt.
std::optional<std::string> WeakKeyReason(const X509Certificate& certificate);
// Why `signer`, the certificate that signed a package, may not sign one
// with scripts ("has no extended key usage codeSigning"), or nullopt. The
// one test of the code-signing rule, on either side.
std::optional<std::string> CodeSigningProblem(const X509Certificate& signer);

// The anchors of this machine (the first certificate of each file of
// public_certs_dir), read once per call; an empty store when the folder
// does not exist. What a signer asks whether its certificate is trusted as
// it is, as the machines that check its packages will.
X509StoreRef MachineAnchors();

}  // namespace kavo
