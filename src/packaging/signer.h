#pragma once
// The signer (a private key and its certificate chain) and the signature
// checker (a trust store) of data and signed JSON documents. The members of
// a signed document and its canonical text are described in
// packaging/signed_json.h.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/conversions.h"
#include "packaging/cert_chain.h"
#include "packaging/signer_policy.h"
#include "packaging/x509.h"
#include "packaging/x509_store.h"
#include "platform/json.h"

namespace kavo {

// The current UTC time (days since 1899-12-30). Signers and checkers ask it
// for "now"; tests pass a fixed one.
using UtcClock = std::function<DateTime()>;

// A signature date as the signer certificate's own check takes it; 0 (no
// date) is the epoch, which that check reads as "now".
CertTime SignatureDateAsCertTime(DateTime value);

class KavoSigner {
 public:
  // Signed in every document, after the document's own members.
  static constexpr std::array<std::string_view, 3> kAlwaysSignedAttributes = {"signer", "signature_date",
                                                                              "signed_attributes"};

  // `chain` is the signer's certificate first, then its issuers. `clock`
  // defaults to the system's UTC time.
  KavoSigner(PrivateKeyPtr key, X509CertificatesChain chain, UtcClock clock = {});

  const PrivateKeyPtr& GetKey() const { return key_; }
  const X509CertificatesChain& GetChain() const { return chain_; }
  // "<CN> issued by <issuer>", "Unassigned" without a certificate.
  std::string GetDescription() const;
  bool IsCodeSigning() const;
  // The chain as PEM, leaf first.
  std::string GetCertificatesPem() const;
  // Why this signer may not make a signature for `use` dated
  // `signature_date` (0: now), by the signer policy every check applies
  // (JudgeSigner of packaging/signer_policy.h, over the chain it ships);
  // nullopt when it may, or when it has no certificate to judge. The
  // machine's anchors (MachineAnchors) say which certificates are trusted
  // as they are; they are read only when a rule asks.
  std::optional<SignerRefusal> Refusal(SignerUse use, bool holds_scripts, DateTime signature_date = 0) const;
  // Raises EKavoBadCertificate, naming the certificate (its common name and
  // file), `what` it was to sign and the reason, when Refusal gives one.
  void RequireFit(SignerUse use, bool holds_scripts, DateTime signature_date, std::string_view what) const;

  // The raw RSASSA-PKCS1-v1_5 SHA-256 signature of `data`. Raises
  // EKavoException without a key or when the key cannot sign; a key that
  // does not load raises as PrivateKey does.
  std::string Sign(std::string_view data);

  // Signs `doc` in place. The signed list L is `attributes` (in order,
  // "signature" and repeats left out), or, when that is empty, the
  // document's own members in their order. Then:
  // - "signature_date" := `signature_date` (now when it is 0 or less) as
  //   2024-05-01T10:20:30.000000;
  // - "signer" := the CN of the signer's certificate;
  // - "signer_fingerprint" := its SHA-256 fingerprint when L lists it; a
  //   fingerprint the document already holds is refreshed too, so a
  //   re-signed document never names the previous signer;
  // - "signer_certificate" := the chain as PEM (and listed) when
  //   `with_certificate` or L lists it; otherwise a member already there
  //   becomes null;
  // - "signer", "signature_date" and "signed_attributes" are appended to L
  //   when absent, and "signed_attributes" := L (a JSON array, or one text
  //   joined with "," when `attributes_as_text`);
  // - "signature" := Base64 of Sign(the first-form canonical text).
  // Members the document has are overwritten in place, new ones appended in
  // that order. Raises EKavoException, leaving `doc` unchanged, when it is
  // not a JSON object or the signer has no key or no certificate.
  void SignDocument(Json& doc, const std::vector<std::string>& attributes = {}, bool with_certificate = false,
                    bool attributes_as_text = false, DateTime signature_date = 0);

 private:
  PrivateKeyPtr key_;
  X509CertificatesChain chain_;
  UtcClock clock_;
};

using KavoSignerPtr = std::shared_ptr<KavoSigner>;

class KavoSignatureChecker {
 public:
  // Must be listed in "signed_attributes" of every document checked.
  static constexpr std::array<std::string_view, 3> kMustBeSignedAttributes = {"signer", "signed_attributes",
                                                                              "signature_date"};

  // A new store holding the certificates of `pem`: the first trusted, the
  // others known as intermediates. Text that is not PEM raises EPEMFile.
  explicit KavoSignatureChecker(std::string_view pem, UtcClock clock = {});
  // Checks against `store`, which the checker never changes; a null store
  // is created empty on first use.
  explicit KavoSignatureChecker(X509StoreRef store, UtcClock clock = {});
  static std::shared_ptr<KavoSignatureChecker> CreateWithStore(X509StoreRef store, UtcClock clock = {});

  X509Store& Store();

  // With a certificate: its own check of `signature` over `data` (self-signed
  // allowed; its dates at `signature_date`, now when that is 0, unless
  // `no_time_check`), then the store's verification of the signer's chain
  // with the same `no_time_check`. `chain` is the signer's full chain when
  // the caller has it (it must start with `certificate`; otherwise the
  // certificate alone is verified). `reason` is the chain verdict's reason,
  // or the certificate's "Error <verdict>" when the signature fails.
  // Without a certificate: every trusted certificate in turn; the first that
  // verifies gives true with "Trusted authority: <CN> (<sha256>)"; else
  // false with one "<CN>: <error>" CR LF line per trusted certificate (""
  // for a store that trusts nothing).
  // Before any of this, the signer's certificate is judged by the signer
  // policy for `use` (JudgeSigner, packaging/signer_policy.h: its dates at
  // `signature_date` and now unless `no_time_check`); a refusal gives false
  // with "The certificate "<CN>" may not sign this: <why>".
  bool VerifySignature(std::string_view data, const X509CertificatePtr& certificate, std::string_view signature,
                       std::string& reason, bool no_time_check, DateTime signature_date = 0,
                       const X509CertificatesChain* chain = nullptr, SignerUse use = SignerUse::kAny);

  // Checks a signed document; `reason` says why (the texts of
  // resources/signer_messages.h). In order: the signed list must exist and
  // name "signer", "signed_attributes", "signature_date" and each of
  // `required_attributes`; with `ttl_days` >= 1 the signature date may be
  // at most 60 seconds ahead of now and at most `ttl_days` days old; the
  // signer's chain (found in the store by "signer_fingerprint", else by
  // "signer", else read from "signer_certificate") must verify; the
  // signature must verify with the chain's leaf, or, without a chain, with
  // one of the trusted certificates. A "signature_date" that is no date
  // raises EConvertError and a "signer_certificate" that is no PEM raises
  // EPEMFile.
  // `helpers` are certificates that came with the document (a package's own
  // "KAVO/certificate.crt"): never trusted, they only serve to find the
  // signer by fingerprint when the store does not know it, and to complete
  // its chain up to a certificate the store trusts.
  // `use`: as VerifySignature.
  bool CheckSignedDocument(const Json& doc, std::string& reason, int ttl_days,
                           const std::vector<std::string>& required_attributes = {}, bool no_time_check = false,
                           const X509CertificatesChain* helpers = nullptr, SignerUse use = SignerUse::kAny);

 private:
  DateTime Now() const;

  X509StoreRef store_;
  UtcClock clock_;
};

using KavoSignatureCheckerPtr = std::shared_ptr<KavoSignatureChecker>;

}  // namespace kavo
