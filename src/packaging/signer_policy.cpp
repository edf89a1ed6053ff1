#include "packaging/signer_policy.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/conversions.h"
#include "base/files.h"
#include "base/settings.h"
#include "platform/format.h"
#include "resources/signer_messages.h"

namespace kavo {

namespace {

std::string DateText(CertTime when) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return FormatIsoDateTime(UnixMsToDateTime(ms));
}

// Why `certificate` is not valid at `when`, as a clause about it.
std::optional<std::string> DatesReason(const X509Certificate& certificate, CertTime when, bool is_signature_date) {
  const CertTime not_before = certificate.GetNotBefore();
  const CertTime not_after = certificate.GetNotAfter();
  if (X509Certificate::IsWithinDates(not_before, not_after, when)) return std::nullopt;
  if (is_signature_date)
    return FormatUtf8(kMsgSignerNotValidOnSignatureDate, DateText(when), DateText(not_before), DateText(not_after));
  if (not_after != CertTime{} && not_after <= when) return FormatUtf8(kMsgSignerExpired, DateText(not_after));
  return FormatUtf8(kMsgSignerNotYetValid, DateText(not_before));
}

// Why the signature on `certificate` (its issuer's) uses a digest too weak,
// by the measure OpenSSL's security level applies to a chain.
std::optional<std::string> WeakDigestReason(const X509Certificate& certificate) {
  int digest = NID_undef;
  int bits = 0;
  if (X509_get_signature_info(certificate.GetX509(), &digest, nullptr, &bits, nullptr) != 1)
    return std::string(kMsgSignerSignatureUnreadable);
  if (bits >= kMinSignatureSecurityBits) return std::nullopt;
  const char* name = digest == NID_undef ? nullptr : OBJ_nid2sn(digest);
  return FormatUtf8(kMsgSignerWeakDigest, name != nullptr ? name : "an unknown digest", bits,
                    kMinSignatureSecurityBits);
}

// Signed by its own key as OpenSSL sees it (subject and issuer names
// equal, key identifiers matching where present): a root, whose own
// signature proves nothing. The key identifiers alone do not tell, as
// certificates may carry none.
bool IsRoot(const X509Certificate& certificate) {
  return (X509_get_extension_flags(certificate.GetX509()) & EXFLAG_SS) != 0;
}

bool TrustedAsIs(const SignerJudgement& judgement, const X509Certificate& certificate) {
  return judgement.trusted_as_is && judgement.trusted_as_is(certificate);
}

// The rules every certificate of the chain is held to: dates now, key,
// and the digest of its issuer's signature (unless it is self-signed or
// an anchor).
std::optional<std::pair<SignerRule, std::string>> ChainRuleProblem(const X509Certificate& certificate,
                                                                  const SignerJudgement& judgement, bool trusted) {
  if (judgement.now)
    if (std::optional<std::string> why = DatesReason(certificate, *judgement.now, false))
      return std::pair(SignerRule::kDates, std::move(*why));
  if (std::optional<std::string> why = WeakKeyReason(certificate)) return std::pair(SignerRule::kKeySize, *why);
  if (!trusted && !IsRoot(certificate))
    if (std::optional<std::string> why = WeakDigestReason(certificate)) return std::pair(SignerRule::kDigest, *why);
  return std::nullopt;
}

// The certificate of `chain` that issued `subject`, other than those
// already walked; none when the chain holds none.
X509CertificatePtr IssuerIn(const X509CertificatesChain& chain, const X509Certificate& subject,
                            const std::vector<const X509Certificate*>& walked) {
  for (const X509CertificatePtr& candidate : chain) {
    if (std::find(walked.begin(), walked.end(), candidate.get()) != walked.end()) continue;
    if (X509_check_issued(candidate->GetX509(), subject.GetX509()) == X509_V_OK) return candidate;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> WeakKeyReason(const X509Certificate& certificate) {
  const EVP_PKEY* key = X509_get0_pubkey(certificate.GetX509());
  if (key == nullptr) return std::string(kMsgSignerKeyUnreadable);
  const int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_DSA:
      if (bits < kMinRsaKeyBits) return FormatUtf8(kMsgSignerWeakKey, bits, kMinRsaKeyBits);
      break;
    case EVP_PKEY_EC:
      if (bits < kMinEcKeyBits) return FormatUtf8(kMsgSignerWeakEcKey, bits, kMinEcKeyBits);
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> CodeSigningProblem(const X509Certificate& signer) {
  if (!signer.IsCodeSigning()) return std::string(kMsgSignerNotCodeSigning);
  return std::nullopt;
}

std::optional<SignerRefusal> JudgeSigner(const X509CertificatesChain& chain, const SignerJudgement& judgement) {
  if (chain.empty()) return std::nullopt;
  const X509CertificatePtr& signer = chain.front();
  const auto refuse = [](SignerRule rule, const X509CertificatePtr& certificate, std::string reason) {
    return SignerRefusal{rule, certificate, std::move(reason)};
  };
  // Now first: a certificate that expired is said to have expired, whatever
  // the date a signature carries.
  if (judgement.now)
    if (std::optional<std::string> why = DatesReason(*signer, *judgement.now, false))
      return refuse(SignerRule::kDates, signer, std::move(*why));
  if (judgement.signed_at)
    if (std::optional<std::string> why = DatesReason(*signer, *judgement.signed_at, true))
      return refuse(SignerRule::kDates, signer, std::move(*why));
  if (!signer->HasDigitalSignatureUsage())
    return refuse(SignerRule::kKeyUsage, signer, std::string(kMsgSignerNoDigitalSignature));
  const bool trusted = TrustedAsIs(judgement, *signer);
  if (auto problem = ChainRuleProblem(*signer, judgement, trusted))
    return refuse(problem->first, signer, std::move(problem->second));
  if (judgement.use == SignerUse::kPackage) {
    // A CA issues signers; a package signed with a CA's key has no signer
    // of its own, unless the machine placed that certificate among its
    // anchors. A root verifies only as an anchor of its own, so it is
    // judged as one: a signer that cannot know the checking machine's
    // anchors gives the verdict the check gives wherever it is trusted.
    if (signer->IsCA() && !trusted && !IsRoot(*signer))
      return refuse(SignerRule::kNotCA, signer, std::string(kMsgSignerIsCA));
    if (judgement.holds_scripts)
      if (std::optional<std::string> why = CodeSigningProblem(*signer))
        return refuse(SignerRule::kCodeSigning, signer, "it " + *why);
  }

  // The issuers the chain holds, up to an anchor or a root.
  std::vector<const X509Certificate*> walked = {signer.get()};
  const X509Certificate* current = signer.get();
  bool stop = trusted || IsRoot(*signer);
  while (!stop) {
    const X509CertificatePtr issuer = IssuerIn(chain, *current, walked);
    if (!issuer) break;
    const bool issuer_trusted = TrustedAsIs(judgement, *issuer);
    if (auto problem = ChainRuleProblem(*issuer, judgement, issuer_trusted)) {
      return refuse(problem->first, issuer, FormatUtf8(kMsgSignerIssuerClause, issuer->GetCN(), problem->second));
    }
    walked.push_back(issuer.get());
    current = issuer.get();
    stop = issuer_trusted || IsRoot(*issuer);
  }
  return std::nullopt;
}

std::string SignerRefusalMessage(const X509Certificate& signer, const SignerRefusal& refusal, std::string_view what) {
  const std::string& file = signer.GetFileName();
  if (file.empty()) return FormatUtf8(kMsgSignerRefused, signer.GetCN(), what, refusal.reason);
  return FormatUtf8(kMsgSignerRefusedWithFile, signer.GetCN(), file, what, refusal.reason);
}

X509StoreRef MachineAnchors() {
  const std::string& folder = KavoSettings::Instance().public_certs_dir;
  if (folder.empty() || !IsExistingFolder(folder)) return std::make_shared<X509Store>();
  return X509Store::CreateFromDirectory(folder);
}

}  // namespace kavo
