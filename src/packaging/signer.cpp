#include "packaging/signer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/errors.h"
#include "base/string_array.h"
#include "base/strings.h"
#include "packaging/package.h"
#include "packaging/signed_json.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "resources/signer_messages.h"

namespace kavo {

namespace {

// Up to 60 seconds ahead of now counts as now: the signer's and the
// checker's clocks may differ a little.
constexpr DateTime kClockSkewTolerance = 1.0 / 1440;

DateTime SystemUtcNow() { return NowUtc(); }

}  // namespace

CertTime SignatureDateAsCertTime(DateTime value) {
  if (value == 0) return CertTime{};
  return CertTimeFromUnixMs(DateTimeToUnixMs(value));
}

// ---- KavoSigner --------------------------------------------------------------

KavoSigner::KavoSigner(PrivateKeyPtr key, X509CertificatesChain chain, UtcClock clock)
    : key_(std::move(key)), chain_(std::move(chain)), clock_(clock ? std::move(clock) : UtcClock(SystemUtcNow)) {}

std::string KavoSigner::GetDescription() const {
  if (chain_.empty()) return std::string(kMsgSignerUnassigned);
  return FormatUtf8(kMsgSignerDescription, chain_.front()->GetCN(), chain_.front()->GetIssuer());
}

bool KavoSigner::IsCodeSigning() const { return !chain_.empty() && chain_.front()->IsCodeSigning(); }

std::string KavoSigner::GetCertificatesPem() const { return CertificatesChainAsPem(chain_); }

std::optional<SignerRefusal> KavoSigner::Refusal(SignerUse use, bool holds_scripts, DateTime signature_date) const {
  if (chain_.empty()) return std::nullopt;
  SignerJudgement judgement;
  judgement.use = use;
  judgement.holds_scripts = holds_scripts;
  // "Now" is the time the checks verify chains at; the signature's date is
  // the one this signer stamps.
  judgement.now = std::chrono::system_clock::now();
  judgement.signed_at = SignatureDateAsCertTime(signature_date > 0 ? signature_date : clock_());
  X509StoreRef anchors;
  judgement.trusted_as_is = [&anchors](const X509Certificate& certificate) {
    if (!anchors) {
      try {
        anchors = MachineAnchors();
      } catch (const std::exception& e) {
        // Anchors that cannot be read are none: the certificate is judged
        // as one this machine does not trust.
        KAVO_LOG(kWarning, "The certificates of public_certs_dir cannot be read: %", e.what());
        anchors = std::make_shared<X509Store>();
      }
    }
    return anchors->IsTrusted(certificate.GetFingerprint());
  };
  return JudgeSigner(chain_, judgement);
}

void KavoSigner::RequireFit(SignerUse use, bool holds_scripts, DateTime signature_date, std::string_view what) const {
  if (const std::optional<SignerRefusal> refusal = Refusal(use, holds_scripts, signature_date))
    throw EKavoBadCertificate(SignerRefusalMessage(*chain_.front(), *refusal, what));
}

std::string KavoSigner::Sign(std::string_view data) {
  if (!key_) throw EKavoException(std::string(kMsgSignerNoKey));
  std::string signature;
  if (!key_->Sign(data, signature)) {
    const std::string who = chain_.empty() ? key_->GetFileName() : chain_.front()->GetCN();
    throw EKavoException(FormatUtf8(kMsgSignerSignFailed, who));
  }
  return signature;
}

void KavoSigner::SignDocument(Json& doc, const std::vector<std::string>& attributes, bool with_certificate,
                              bool attributes_as_text, DateTime signature_date) {
  if (!doc.is_object()) throw EKavoException(FormatUtf8(kMsgSignNotAnObject, JsonTypeName(doc)));
  if (!key_) throw EKavoException(std::string(kMsgSignerNoKey));
  if (chain_.empty()) throw EKavoException(std::string(kMsgSignerNoCertificate));
  const X509Certificate& leaf = *chain_.front();

  Json signed_doc = doc;
  if (signature_date <= 0) signature_date = clock_();
  signed_doc["signature_date"] = FormatIsoDateTime(signature_date, {.microseconds = true});

  std::vector<std::string> list;
  auto add = [&list](std::string_view name) {
    if (name != "signature" && !Contains(list, name)) list.emplace_back(name);
  };
  if (!attributes.empty()) {
    for (const std::string& name : attributes) add(name);
  } else {
    for (const auto& [name, value] : doc.items()) add(name);
  }

  signed_doc["signer"] = leaf.GetCN();
  // A fingerprint left from an earlier signer would send the checker to
  // the wrong certificate, so an existing member is refreshed even when it
  // is not signed.
  if (Contains(list, "signer_fingerprint") || doc.contains("signer_fingerprint"))
    signed_doc["signer_fingerprint"] = leaf.GetFingerprint();
  if (with_certificate || Contains(list, "signer_certificate")) {
    signed_doc["signer_certificate"] = GetCertificatesPem();
    add("signer_certificate");
  } else if (signed_doc.contains("signer_certificate")) {
    signed_doc["signer_certificate"] = nullptr;
  }
  for (std::string_view name : kAlwaysSignedAttributes) add(name);
  if (attributes_as_text) {
    signed_doc["signed_attributes"] = StrJoin(",", list);
  } else {
    signed_doc["signed_attributes"] = list;
  }

  const std::string text = SignedDataCanonicalText(signed_doc, list);
  signed_doc["signature"] = EncodeSignatureBase64(Sign(text));
  doc = std::move(signed_doc);
}

// ---- KavoSignatureChecker -------------------------------------------------------

KavoSignatureChecker::KavoSignatureChecker(std::string_view pem, UtcClock clock)
    : store_(std::make_shared<X509Store>()), clock_(std::move(clock)) {
  store_->AddPem(pem, true, false);
}

KavoSignatureChecker::KavoSignatureChecker(X509StoreRef store, UtcClock clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

std::shared_ptr<KavoSignatureChecker> KavoSignatureChecker::CreateWithStore(X509StoreRef store, UtcClock clock) {
  return std::make_shared<KavoSignatureChecker>(std::move(store), std::move(clock));
}

X509Store& KavoSignatureChecker::Store() {
  if (!store_) store_ = std::make_shared<X509Store>();
  return *store_;
}

DateTime KavoSignatureChecker::Now() const { return clock_ ? clock_() : NowUtc(); }

bool KavoSignatureChecker::VerifySignature(std::string_view data, const X509CertificatePtr& certificate,
                                           std::string_view signature, std::string& reason, bool no_time_check,
                                           DateTime signature_date, const X509CertificatesChain* chain,
                                           SignerUse use) {
  reason.clear();
  const CertTime valid_at = SignatureDateAsCertTime(signature_date);
  // The signer policy, as every signer applies it before it signs: the
  // same rules, the same reasons. The chain's own certificates are judged
  // by the chain verification below.
  SignerJudgement judgement;
  judgement.use = use;
  if (!no_time_check) {
    // Now as the chain verification takes it: the system's time.
    const CertTime now = std::chrono::system_clock::now();
    judgement.now = now;
    judgement.signed_at = signature_date == 0 ? now : valid_at;
  }
  judgement.trusted_as_is = [this](const X509Certificate& c) { return Store().IsTrusted(c.GetFingerprint()); };
  const auto unfit = [&](const X509CertificatePtr& signer) {
    const std::optional<SignerRefusal> refusal = JudgeSigner(X509CertificatesChain{signer}, judgement);
    if (refusal) reason = FormatUtf8(kMsgSignerUnfit, signer->GetCN(), refusal->reason);
    return refusal.has_value();
  };
  if (certificate) {
    if (unfit(certificate)) return false;
    if (!certificate->VerifySignature(data, signature, reason, true, no_time_check, valid_at)) return false;
    reason.clear();
    // The chain is verified as the caller asked, with the same time-check
    // choice: a signer whose certificate expired after signing still
    // verifies when the caller turned the time check off.
    const bool full_chain =
        chain && !chain->empty() && chain->front()->GetFingerprint() == certificate->GetFingerprint();
    const CertVerifyResult verdict =
        Store().VerifyChain(full_chain ? *chain : X509CertificatesChain{certificate}, no_time_check);
    reason = verdict.reason;
    return verdict.verified;
  }
  std::string errors;
  for (const X509CertificatePtr& trusted : Store().GetTrustedCertificates()) {
    std::string error;
    if (trusted->VerifySignature(data, signature, error, true, no_time_check, valid_at)) {
      if (unfit(trusted)) return false;
      reason = FormatUtf8(kMsgTrustedAuthority, trusted->GetCN(), trusted->GetFingerprint());
      return true;
    }
    errors += trusted->GetCN() + ": " + error + "\r\n";
  }
  reason = std::move(errors);
  return false;
}

bool KavoSignatureChecker::CheckSignedDocument(const Json& doc, std::string& reason, int ttl_days,
                                               const std::vector<std::string>& required_attributes,
                                               bool no_time_check, const X509CertificatesChain* helpers,
                                               SignerUse use) {
  reason.clear();
  const std::vector<std::string> list = SignedAttributesOf(doc);
  if (list.empty()) {
    reason = std::string(kMsgMissingSignedAttributes);
    return false;
  }
  std::vector<std::string_view> must_be_signed(kMustBeSignedAttributes.begin(), kMustBeSignedAttributes.end());
  for (const std::string& name : required_attributes)
    if (name != "signature") must_be_signed.push_back(name);
  for (std::string_view name : must_be_signed) {
    if (!Contains(list, name)) {
      reason = FormatUtf8(kMsgAttributeMustBeSigned, name);
      return false;
    }
  }

  const DateTime signed_on =
      Iso8601ToDateTimeDef(JsonValueToText(JsonMember(doc, "signature_date")), {.raise_on_error = true}, 0);
  if (ttl_days >= 1) {
    const DateTime now = Now();
    if (signed_on - now > kClockSkewTolerance) {
      reason = FormatUtf8(kMsgSignatureInThePast, signed_on);
      return false;
    }
    if (now - signed_on > ttl_days) {
      reason = FormatUtf8(kMsgSignatureTooOld, signed_on, ttl_days);
      return false;
    }
  }

  const std::string signer_key = JsonValueToText(
      doc.contains("signer_fingerprint") ? JsonMember(doc, "signer_fingerprint") : JsonMember(doc, "signer"));
  X509CertificatesChain chain = Store().GetCertificatesChainFromFingerprint(signer_key);
  if (chain.empty() && helpers) {
    for (const X509CertificatePtr& helper : *helpers)
      if (helper->GetFingerprint() == signer_key) chain.Add(helper);
  }
  const Json& embedded = JsonMember(doc, "signer_certificate");
  if (chain.empty() && !embedded.is_null()) chain = LoadCertificatesFromPem(JsonValueToText(embedded));
  // The helpers go after the chain as untrusted issuers it may need; the
  // store's anchors alone decide whether it verifies.
  if (!chain.empty() && helpers) {
    const std::vector<std::string> in_chain = chain.Fingerprints();
    for (const X509CertificatePtr& helper : *helpers)
      if (!Contains(in_chain, helper->GetFingerprint())) chain.Add(helper);
  }

  std::string chain_reason;
  if (!chain.empty()) {
    const CertVerifyResult verdict = Store().VerifyChain(chain, no_time_check);
    if (!verdict.verified) {
      reason =
          FormatUtf8(kMsgSignerNotTrusted, chain.front()->GetCN(), chain.front()->GetFingerprint(), verdict.reason);
      return false;
    }
    chain_reason = verdict.reason;
  }

  const X509CertificatePtr signer = chain.empty() ? nullptr : chain.front();
  const std::string text = SignedDataCanonicalText(doc, list);
  const std::string signature = DecodeSignatureBase64(JsonValueToText(JsonMember(doc, "signature")));
  std::string verify_reason;
  if (!VerifySignature(text, signer, signature, verify_reason, no_time_check, signed_on, &chain, use)) {
    reason = FormatUtf8(kMsgSignatureCanNotBeChecked, verify_reason);
    return false;
  }
  reason = FormatUtf8(kMsgSignedProperly, FormatIsoDateTime(signed_on == 0 ? Now() : signed_on), chain_reason);
  return true;
}

}  // namespace kavo
