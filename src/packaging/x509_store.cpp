/*
 * Keeps certificates by fingerprint, marks some as trust anchors and judges chains against those
 * anchors with OpenSSL. The adders funnel into one method that updates the maps and order lists
 * under the mutex and, on a change, drops what was derived from them: the OpenSSL store, the
 * key-id index and the cached verdicts. Those are rebuilt when next needed. Verification first
 * rejects empty and looping chains, then looks for a cached verdict, and only then runs OpenSSL
 * and the key-strength policy. Public methods take the mutex themselves, while helpers ending in
 * Locked expect it to be held already.
 */
#include "packaging/x509_store.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "packaging/signer_policy.h"
#include "packaging/x509.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "resources/crypto_messages.h"

namespace kavo {

namespace {

std::string ShortName(const X509Certificate& cert) {
  return cert.GetCN() + " (" + cert.GetFingerprint().substr(0, 8) + ")";
}

// A loop of issuer links inside the chain itself: following each
// certificate's authority key id to the certificate of the chain that has
// it as subject key id comes back to a certificate already passed.
std::string ChainLoopReason(const X509CertificatesChain& chain) {
  // Parallel to the chain: skis[i] and akis[i] belong to chain[i], so an index found in one is
  // valid in the others.
  std::vector<std::string> skis, akis;
  for (const auto& c : chain) {
    skis.push_back(c->GetSubjectKeyIdentifier());
    akis.push_back(c->GetAuthorityKeyIdentifier());
  }
  // The walk starts at index 0 without a check, so the chain must not be empty; VerifyChain turns
  // an empty one away before calling here.
  std::vector<bool> visited(chain.size(), false);
  size_t current = 0;
  // Each round marks a certificate not passed before, so the walk ends within chain.size() rounds.
  // With A (key 1, issuer 2) and B (key 2, issuer 1), round one moves from A to B, and round two
  // finds A already visited and reports B and A.
  for (size_t steps = 0; steps <= chain.size(); ++steps) {
    visited[current] = true;
    const std::string& aki = akis[current];
    if (aki.empty() || aki == skis[current]) return {};  // a top: self-signed or issuer unnamed
    // When several certificates of the chain share a subject key id, the link goes to the first of
    // them.
    auto it = std::find(skis.begin(), skis.end(), aki);
    if (it == skis.end()) return {};  // the issuer lies outside the chain
    size_t issuer = static_cast<size_t>(it - skis.begin());
    if (visited[issuer]) {
      const X509Certificate& c = *chain[current];
      const X509Certificate& i = *chain[issuer];
      return FormatUtf8(kMsgChainLoop, c.GetCN(), c.GetFingerprint(), i.GetCN(), i.GetFingerprint());
    }
    current = issuer;
  }
  return {};
}

// Joins the time-check choice and the fingerprints in chain order, as in "notime|f1|f2" for a
// chain of two. The same certificates in another order give another key, which matters because the
// first one is the certificate being verified.
std::string CacheKey(const X509CertificatesChain& chain, bool no_time_check) {
  std::string key = no_time_check ? "notime" : "time";
  for (const auto& c : chain) key += "|" + c->GetFingerprint();
  return key;
}

}  // namespace

X509Store::X509Store(Clock clock) : clock_(std::move(clock)) {}

X509Store::~X509Store() = default;

// An empty std::function tests false, so a store built without a clock reads the steady clock.
std::chrono::steady_clock::time_point X509Store::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::shared_ptr<X509Store> X509Store::CreateFromDirectory(const std::string& folder, Clock clock) {
  auto store = std::make_shared<X509Store>(std::move(clock));
  store->AddPemFromDirectory(folder, true, false);
  return store;
}

std::string X509Store::AsJson() const {
  std::lock_guard lock(mutex_);
  Json doc = Json::object();
  Json trusted = Json::array();
  // The at() lookup relies on an invariant kept by AddCertificate: a fingerprint in order_ or
  // trusted_order_ has its entry in certificates_.
  for (const auto& fp : trusted_order_) trusted.push_back(ShortName(*certificates_.at(fp)));
  Json all = Json::array();
  for (const auto& fp : order_) all.push_back(ShortName(*certificates_.at(fp)));
  if (!trusted.empty()) doc["trusted"] = std::move(trusted);
  if (!all.empty()) doc["certificates"] = std::move(all);
  return JsonToText(doc);
}

std::vector<std::string> X509Store::GetTrustedSubjects() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& fp : trusted_order_) out.push_back(certificates_.at(fp)->GetSubjectDN());
  return out;
}

// The caller gets a borrowed pointer. The next addition that changes the store, or ClearCache,
// releases this object's handle, so ask again rather than keep the pointer.
X509_STORE* X509Store::GetX509Store() {
  std::lock_guard lock(mutex_);
  return GetX509StoreLocked();
}

// Needs mutex_ held. VerifyChain calls this form because it already holds the lock, and std::mutex
// cannot be locked twice by one thread.
X509_STORE* X509Store::GetX509StoreLocked() {
  if (x509_store_) return x509_store_.get();
  // Filled through a local handle and moved into the member only when complete. If an addition
  // throws, x509_store_ stays null and the next call starts over instead of using a store that
  // lacks some anchors.
  X509StorePtr store(X509_STORE_new());
  if (!store) ThrowOpenSslError("X509_STORE_new");
  for (const auto& fp : trusted_order_)
    if (X509_STORE_add_cert(store.get(), certificates_.at(fp)->GetX509()) != 1)
      ThrowOpenSslError("Unable to add certificate " + fp + " to the trust store");
  x509_store_ = std::move(store);
  return x509_store_.get();
}

X509CertificatesChain X509Store::GetCertificatesChainFromFingerprint(const std::string& fingerprint,
                                                                     std::string* stop_reason) const {
  KAVO_LOG_SCOPE("GetCertificatesChainFromFingerprint %", fingerprint);
  std::lock_guard lock(mutex_);
  if (stop_reason) stop_reason->clear();
  X509CertificatesChain chain;
  std::unordered_set<const X509Certificate*> visited;
  X509CertificatePtr current = FindLocked(fingerprint);
  while (current) {
    // Tested before adding, so the chain never exceeds the limit. With a limit of 32, a chain of
    // exactly 32 ends normally, and the reason is set only when a 33rd certificate turns up.
    if (chain.size() >= kMaxChainLength) {
      if (stop_reason) *stop_reason = FormatUtf8(kMsgChainTooLong, chain.front()->GetCN(), kMaxChainLength);
      break;
    }
    chain.Add(current);
    visited.insert(current.get());
    const std::string aki = current->GetAuthorityKeyIdentifier();
    // Also ends the walk when both ids are empty. An empty authority id beside a filled subject id
    // ends it one step later, since the index holds no empty key.
    if (aki == current->GetSubjectKeyIdentifier()) break;  // self-signed: the top
    X509CertificatePtr issuer = BySubjectKeyIdLocked(aki);
    // Comparing addresses is enough here: the index and certificates_ share the same objects, and
    // the lock held for the whole walk keeps either from being changed.
    if (issuer && visited.count(issuer.get())) {
      // Certificates from a remote repository may name each other as
      // issuers; such a walk would never end.
      if (stop_reason)
        *stop_reason = FormatUtf8(kMsgChainLoop, current->GetCN(), current->GetFingerprint(), issuer->GetCN(),
                                  issuer->GetFingerprint());
      break;
    }
    current = std::move(issuer);
  }
  return chain;
}

bool X509Store::VerifyChain(const X509CertificatesChain& chain, std::string& reason, X509CertificatePtr& certificate,
                            bool no_time_check) {
  // The out parameters are overwritten on success and failure alike; the chain that was built is
  // dropped in this form.
  CertVerifyResult result = VerifyChain(chain, no_time_check);
  reason = std::move(result.reason);
  certificate = std::move(result.certificate);
  return result.verified;
}

CertVerifyResult X509Store::VerifyChain(const X509CertificatesChain& chain, bool no_time_check) {
  CertVerifyResult result;
  if (chain.empty()) {
    result.reason = std::string(kMsgEmptyChain);
    return result;
  }
  // Works on the argument alone, so it needs no lock. This verdict returns before the cache is
  // reached and is worked out again on each call.
  if (std::string loop = ChainLoopReason(chain); !loop.empty()) {
    result.reason = std::move(loop);
    result.certificate = chain.front();
    return result;
  }
  const std::string key = CacheKey(chain, no_time_check);

  std::lock_guard lock(mutex_);
  // The clock runs with the mutex held, so a supplied clock must not call back into this store.
  // One reading serves the purge, the lookup and the new expiry.
  const auto now = Now();
  // Sweeping the whole cache costs time in proportion to its size, so it happens at most once a
  // second.
  if (now - last_purge_ >= std::chrono::seconds(1)) {
    std::erase_if(verify_cache_, [&](const auto& entry) { return entry.second.expires <= now; });
    last_purge_ = now;
  }
  // The expiry is tested again because the sweep may have been skipped: an entry that ran out half
  // a second after the last purge can still be in the map.
  if (auto it = verify_cache_.find(key); it != verify_cache_.end() && it->second.expires > now) {
    // Each hit restarts the lifetime: a verdict stored at second 0 and returned at second 500 now
    // lasts until second 1100.
    it->second.expires = now + kVerifyCacheLifetime;
    return it->second.result;
  }

  // sk_X509_push takes no reference, so the stack only borrows its handles. The chain argument and
  // certificates_ keep them alive, the latter because the lock is held until verification is done.
  X509StackViewPtr untrusted(sk_X509_new_null());
  if (!untrusted) ThrowOpenSslError("sk_X509_new_null");
  auto push = [&](X509* x) {
    if (sk_X509_push(untrusted.get(), x) <= 0) ThrowOpenSslError("sk_X509_push");
  };
  // Anchors are left out of the untrusted stack since the OpenSSL store already offers them. The
  // leaf itself is pushed too unless it is an anchor.
  for (const auto& c : chain)
    if (!trusted_.count(c->GetFingerprint())) push(c->GetX509());
  for (const auto& fp : order_)
    if (!trusted_.count(fp)) push(certificates_.at(fp)->GetX509());

  X509_STORE* store = GetX509StoreLocked();
  X509StoreCtxPtr ctx = NewChainVerifyContext(store, chain.front()->GetX509(), untrusted.get(), no_time_check);

  // X509_verify_cert may return 0 or a negative value when it does not succeed, so only an exact 1
  // counts as verified.
  result.verified = X509_verify_cert(ctx.get()) == 1;
  std::string error_text;
  if (!result.verified) error_text = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  if (result.verified) {
    // The security level bounds RSA keys; an EC key is held to the
    // policy's own bound, which lies above it.
    const STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
    // The built chain still belongs to the context, hence the extra reference taken for each
    // wrapper. This chain can differ from the one passed in, as it may include intermediates and
    // an anchor from the store, and those are held to the key policy as well.
    for (int i = 0; built != nullptr && i < sk_X509_num(built); ++i) {
      const X509CertificatePtr link = X509Certificate::CreateFromX509(X509UpRef(sk_X509_value(built, i)));
      if (const std::optional<std::string> weak = WeakKeyReason(*link)) {
        result.verified = false;
        // Names the weak certificate here because result.certificate is set below from OpenSSL's
        // own position, which may be a different one.
        error_text = StrDoubleQuote(link->GetCN()) + ": " + *weak;
        break;
      }
      result.chain.Add(link);
    }
    // Links accepted before the weak one are already in the chain; clearing it keeps the rule that
    // a failed result carries no chain.
    if (!result.verified) result.chain = X509CertificatesChain();
  }
  if (X509* current = X509_STORE_CTX_get_current_cert(ctx.get()))
    result.certificate = X509Certificate::CreateFromX509(X509UpRef(current));
  // OpenSSL's error queue outlives the call on this thread, so leftovers from a failed
  // verification could be mistaken for the error of a later, unrelated operation.
  OpenSslClearErrors();

  if (result.verified) {
    result.reason = result.certificate ? std::string(kMsgTrustedCert) + StrDoubleQuote(result.certificate->GetCN())
                                       : std::string(kMsgTrusted);
  } else {
    result.reason = error_text;
    if (result.certificate) result.reason += " " + StrDoubleQuote(result.certificate->GetCN());
    result.reason += kMsgNotTrustedCertificate;
  }
  // Failures are cached as well as successes. Plain assignment also replaces an expired entry
  // under the same key that the purge has not yet removed.
  verify_cache_[key] = CacheEntry{result, now + kVerifyCacheLifetime};
  return result;
}

std::vector<std::string> X509Store::GetTrustedFingerprints() const {
  std::lock_guard lock(mutex_);
  return trusted_order_;
}

std::vector<X509CertificatePtr> X509Store::GetCertificates() const {
  std::lock_guard lock(mutex_);
  std::vector<X509CertificatePtr> out;
  for (const auto& fp : order_) out.push_back(certificates_.at(fp));
  return out;
}

std::vector<X509CertificatePtr> X509Store::GetTrustedCertificates() const {
  std::lock_guard lock(mutex_);
  std::vector<X509CertificatePtr> out;
  for (const auto& fp : trusted_order_) out.push_back(certificates_.at(fp));
  return out;
}

bool X509Store::IsTrusted(const std::string& fingerprint) const {
  std::lock_guard lock(mutex_);
  return trusted_.count(fingerprint) != 0;
}

X509CertificatePtr X509Store::GetCertificateByFingerprint(const std::string& fingerprint) const {
  std::lock_guard lock(mutex_);
  return FindLocked(fingerprint);
}

// Needs mutex_ held; gives null for an unknown fingerprint, which makes the chain walk return an
// empty chain.
X509CertificatePtr X509Store::FindLocked(const std::string& fingerprint) const {
  auto it = certificates_.find(fingerprint);
  return it == certificates_.end() ? nullptr : it->second;
}

X509CertificatePtr X509Store::GetCertificateBySubjectKeyId(const std::string& key_id) const {
  std::lock_guard lock(mutex_);
  return BySubjectKeyIdLocked(key_id);
}

// Needs mutex_ held, even though it is const, because the first lookup after a change fills the
// mutable index.
X509CertificatePtr X509Store::BySubjectKeyIdLocked(const std::string& key_id) const {
  if (!key_id_index_built_) {
    key_id_index_.clear();
    for (const auto& fp : order_) {
      const X509CertificatePtr& cert = certificates_.at(fp);
      std::string ski = cert->GetSubjectKeyIdentifier();
      // Certificates without a subject key id stay out, so an empty id never matches some
      // arbitrary certificate as issuer.
      if (ski.empty()) continue;
      auto [it, inserted] = key_id_index_.try_emplace(ski, cert);
      // A later certificate takes over only from one outside its dates. For expired A, expired B,
      // valid C and valid D sharing an id, the slot goes A, B, C and then stays with C.
      if (!inserted && !it->second->IsDateValid()) it->second = cert;
    }
    key_id_index_built_ = true;
  }
  auto it = key_id_index_.find(key_id);
  return it == key_id_index_.end() ? nullptr : it->second;
}

bool X509Store::AddCertificate(X509CertificatePtr certificate, bool trusted) {
  if (!certificate || certificate->IsEmpty()) return false;
  const std::string fp = certificate->GetFingerprint();
  std::lock_guard lock(mutex_);
  bool changed = false;
  // Trust is only ever raised here: adding a known anchor again with trusted false changes nothing
  // and returns false.
  if (!certificates_.count(fp)) {
    certificates_.emplace(fp, certificate);
    order_.push_back(fp);
    if (trusted) {
      trusted_.insert(fp);
      trusted_order_.push_back(fp);
    }
    changed = true;
  } else if (trusted && !trusted_.count(fp)) {
    // The newly given object replaces the stored one, but order_ is left alone, so the certificate
    // keeps its place and is not listed twice.
    certificates_[fp] = certificate;
    trusted_.insert(fp);
    trusted_order_.push_back(fp);
    changed = true;
  }
  // Adding something already known keeps the caches, so loading the same files again does not
  // throw away verdicts.
  if (changed) ClearCacheLocked();
  return changed;
}

bool X509Store::AddX509(X509Ptr x509, bool trusted) {
  if (!x509) return false;
  return AddCertificate(X509Certificate::CreateFromX509(std::move(x509)), trusted);
}

bool X509Store::AddCertificateData(std::string_view data, bool trusted) {
  return AddCertificate(X509Certificate::CreateFromData(data), trusted);
}

int X509Store::AddX509Array(std::vector<X509Ptr> handles, bool trust_first, bool trust_all) {
  int added = 0;
  // The first place is decided by index. If handle 0 is null or already known, trust_first does
  // not pass on to handle 1.
  for (size_t i = 0; i < handles.size(); ++i)
    if (AddX509(std::move(handles[i]), trust_all || (i == 0 && trust_first))) ++added;
  return added;
}

int X509Store::AddCertificates(const X509CertificatesChain& chain, bool trust_first, bool trust_all) {
  KAVO_LOG_SCOPE("AddCertificates");
  int added = 0;
  // The lock is taken anew for each certificate, so another thread may see the list half added.
  for (size_t i = 0; i < chain.size(); ++i)
    if (AddCertificate(chain[i], trust_all || (i == 0 && trust_first))) ++added;
  return added;
}

int X509Store::AddPem(std::string_view pem, bool trust_first, bool trust_all) {
  return AddCertificates(LoadCertificatesFromPem(pem), trust_first, trust_all);
}

int X509Store::AddPemFromFile(const std::string& file_name, bool trust_first, bool trust_all) {
  KAVO_LOG_SCOPE("AddPemFromFile %", file_name);
  return AddCertificates(LoadCertificatesFromPemFile(file_name), trust_first, trust_all);
}

int X509Store::AddPemFromFiles(const std::string& mask, bool trust_first, bool trust_all) {
  const std::filesystem::path mask_path(mask);
  const std::string folder = mask_path.parent_path().string();
  const std::string pattern = mask_path.filename().string();
  // Sorted, so that which certificate of a repeated fingerprint is kept does
  // not depend on the file system's listing order.
  std::vector<std::string> files = FindFiles(folder.empty() ? "." : folder, pattern, true, false, kFaHidden);
  std::sort(files.begin(), files.end());
  int added = 0;
  // trust_first applies to each file separately, so three matching files can yield three anchors.
  for (const std::string& file : files) added += AddPemFromFile(file, trust_first, trust_all);
  return added;
}

int X509Store::AddPemFromDirectory(const std::string& folder, bool trust_first, bool trust_all) {
  KAVO_LOG_SCOPE("AddPemFromDirectory %", folder);
  // No folder is no certificate: an empty setting must not stand for the
  // current folder.
  if (folder.empty()) return 0;
  return AddPemFromFiles(MakePath({folder, "*.crt"}), trust_first, trust_all) +
         AddPemFromFiles(MakePath({folder, "*.pem"}), trust_first, trust_all);
}

void X509Store::ClearCache() {
  std::lock_guard lock(mutex_);
  ClearCacheLocked();
}

// Needs mutex_ held. The certificates and their trust stay; only derived state goes. Verdicts must
// go too, because a new anchor or intermediate can turn an earlier failure into a success.
void X509Store::ClearCacheLocked() {
  x509_store_.reset();
  key_id_index_built_ = false;
  key_id_index_.clear();
  verify_cache_.clear();
}

}  // namespace kavo
