#pragma once
// The trust store: every certificate the tool knows, keyed by SHA-256
// fingerprint in insertion order, a subset of which is trusted as anchors,
// and chain verification against the trusted ones with a verdict cache.
//
// Verdicts are cached for 600 seconds after they were stored or last
// returned. The cache key is the leaf's fingerprint, the time-check choice
// and the fingerprints of the whole chain given, so a cached verdict is
// always the one the same call would compute now: a verdict taken without
// the time check is never served to a call that asks for it, and a chain
// completed later with its missing intermediate is verified afresh. Every
// addition that changes the store drops the cache.
//
// All operations lock the store, so it may be shared between threads.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "packaging/cert_chain.h"
#include "packaging/x509.h"
#include "platform/openssl.h"

namespace kavo {

// The outcome of one chain verification.
struct CertVerifyResult {
  bool verified = false;
  std::string reason;
  // The certificate OpenSSL was looking at when it finished (none when it
  // reported none).
  X509CertificatePtr certificate;
  // The chain the verification built, leaf first, up to the trusted
  // certificate (empty when it failed).
  X509CertificatesChain chain;
};

class X509Store {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kVerifyCacheLifetime{600};
  // Longest chain GetCertificatesChainFromFingerprint walks.
  static constexpr size_t kMaxChainLength = 32;

  // `clock` times the verdict cache (tests pass a fake one); default: the
  // steady clock.
  explicit X509Store(Clock clock = {});
  ~X509Store();
  X509Store(const X509Store&) = delete;
  X509Store& operator=(const X509Store&) = delete;

  // The first certificate of every "*.crt" and "*.pem" file of the folder is
  // trusted, the others are known. A missing folder, or an empty name,
  // gives an empty store.
  static std::shared_ptr<X509Store> CreateFromDirectory(const std::string& folder, Clock clock = {});

  // {"trusted":["CN (1234abcd)",...],"certificates":[...]}, empty members
  // left out.
  std::string AsJson() const;
  std::vector<std::string> GetTrustedSubjects() const;
  // OpenSSL's store of the trusted certificates, built on first use and
  // owned by this object.
  X509_STORE* GetX509Store();
  // The certificate with that fingerprint followed by its issuers as far as
  // the store knows them (by authority key id -> subject key id), ending at
  // a self-signed certificate. The walk never visits a certificate twice
  // and stops after kMaxChainLength certificates; when it stops for either
  // reason and `stop_reason` is given, it says why (it is emptied
  // otherwise). Empty for an unknown fingerprint.
  X509CertificatesChain GetCertificatesChainFromFingerprint(const std::string& fingerprint,
                                                            std::string* stop_reason = nullptr) const;
  // OpenSSL verification of the chain (leaf first) against the trusted
  // certificates, with every known certificate available as intermediate,
  // partial chains allowed, policy checks on, depth 5, and the time check
  // unless `no_time_check`; no certificate of the chain built may have a key
  // WeakKeyReason refuses. An empty chain, or one whose issuer links loop
  // back into the chain, fails with a reason saying so.
  bool VerifyChain(const X509CertificatesChain& chain, std::string& reason, X509CertificatePtr& certificate,
                   bool no_time_check);
  CertVerifyResult VerifyChain(const X509CertificatesChain& chain, bool no_time_check);

  std::vector<std::string> GetTrustedFingerprints() const;
  std::vector<X509CertificatePtr> GetCertificates() const;
  std::vector<X509CertificatePtr> GetTrustedCertificates() const;
  X509CertificatePtr GetCertificateByFingerprint(const std::string& fingerprint) const;
  // Whether the certificate with that fingerprint is an anchor.
  bool IsTrusted(const std::string& fingerprint) const;
  // Among certificates sharing a subject key id, the first added that is
  // within its dates now wins; when none is, the last added.
  X509CertificatePtr GetCertificateBySubjectKeyId(const std::string& key_id) const;

  // Adds one certificate; true when the store changed (a new certificate,
  // or a known one becoming trusted).
  bool AddCertificate(X509CertificatePtr certificate, bool trusted);
  // Wraps the handle (taking ownership) and adds it.
  bool AddX509(X509Ptr x509, bool trusted);
  // One certificate of PEM text (its first block) or DER bytes.
  bool AddCertificateData(std::string_view data, bool trusted);
  // The adders of lists trust an element when `trust_all`, or when it is
  // the first and `trust_first`; they return how many changed the store.
  int AddX509Array(std::vector<X509Ptr> handles, bool trust_first, bool trust_all);
  int AddCertificates(const X509CertificatesChain& chain, bool trust_first, bool trust_all);
  int AddPem(std::string_view pem, bool trust_first, bool trust_all);
  int AddPemFromFile(const std::string& file_name, bool trust_first, bool trust_all);
  // `mask` is a folder and a file-name pattern ("/etc/certs/*.crt"); the
  // plain files of that folder matching it, in name order.
  int AddPemFromFiles(const std::string& mask, bool trust_first, bool trust_all);
  // "*.crt" then "*.pem" of the folder; none for an empty folder name.
  int AddPemFromDirectory(const std::string& folder, bool trust_first, bool trust_all);
  // Drops the OpenSSL store, the key-id index and the verdict cache.
  void ClearCache();

 private:
  struct CacheEntry {
    CertVerifyResult result;
    std::chrono::steady_clock::time_point expires;
  };

  X509CertificatePtr FindLocked(const std::string& fingerprint) const;
  X509CertificatePtr BySubjectKeyIdLocked(const std::string& key_id) const;
  X509_STORE* GetX509StoreLocked();
  void ClearCacheLocked();
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, X509CertificatePtr> certificates_;
  std::vector<std::string> trusted_order_;
  std::unordered_set<std::string> trusted_;
  X509StorePtr x509_store_;
  mutable bool key_id_index_built_ = false;
  mutable std::unordered_map<std::string, X509CertificatePtr> key_id_index_;
  std::unordered_map<std::string, CacheEntry> verify_cache_;
  std::chrono::steady_clock::time_point last_purge_{};
};

using X509StoreRef = std::shared_ptr<X509Store>;

}  // namespace kavo
