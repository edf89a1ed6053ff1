#include "packaging/control_record_check.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>

#include "base/conversions.h"
#include "base/packages_index_store.h"
#include "packaging/package.h"
#include "packaging/signed_json.h"
#include "packaging/signer.h"
#include "packaging/signer_policy.h"
#include "platform/openssl.h"
#include "platform/hash_algo.h"

namespace kavo {

namespace {

std::atomic<uint64_t> g_signature_checks{0};
std::atomic<uint64_t> g_checker_serials{0};

// SHA-256 fetched once (DigestOf): an implicit fetch at each use takes the
// provider store's lock, which the threads of a large index would queue
// on.
const EVP_MD* Sha256() { return DigestOf(HashAlgo::kSha256); }

// `ctx`: a context the caller reuses (null: one of this call's own).
bool Sha256Of(std::string_view data, uint8_t* out, EVP_MD_CTX* ctx = nullptr) {
  unsigned int size = 0;
  const bool ok = ctx != nullptr ? EVP_DigestInit_ex2(ctx, Sha256(), nullptr) == 1 &&
                                       EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                                       EVP_DigestFinal_ex(ctx, out, &size) == 1 && size == 32
                                 : EVP_Digest(data.data(), data.size(), out, &size, Sha256(), nullptr) == 1 && size == 32;
  if (!ok) {
    OpenSslClearErrors();
    std::memset(out, 0, 32);
  }
  return ok;
}

// A context that verifies a signature over a SHA-256 digest computed
// beforehand exactly as EVP_DigestVerify with SHA-256 verifies it over the
// text: the same provider function, given the same digest. RSA keys get
// PKCS #1 v1.5 padding with the digest's name checked inside the signature
// (what that call defaults to), EC keys ECDSA over the digest. Other kinds
// (RSA-PSS with the restrictions its key carries, DSA, Ed25519) get null
// and keep that call. The key is the thread's own copy: every use of a
// shared RSA key takes its lock, which all the threads of a large index
// would queue on.
EvpPkeyCtxPtr NewDigestVerifier(EVP_PKEY* key, EvpPkeyPtr& own) {
  const int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) return nullptr;
  own.reset(EVP_PKEY_dup(key));
  EvpPkeyCtxPtr ctx(own ? EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr) : nullptr);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      (type == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), Sha256()) != 1) {
    OpenSslClearErrors();
    return nullptr;
  }
  return ctx;
}

// Pieces of `text` between the commas, exactly: "" gives one empty piece
// (the list a signed document declares as one text).
void SplitAtCommas(std::string_view text, std::vector<std::string_view>& pieces) {
  pieces.clear();
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// Whether one of the pieces of `text` between its commas (SplitAtCommas)
// is `name`, without making the list.
bool ListsPiece(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || text[at - 1] == ',') && (end == text.size() || text[end] == ',')) return true;
  }
  return false;
}

// One record's members, found by member id.
class RecordFields {
 public:
  void Read(const PackagesIndexStore& index, uint32_t record) {
    for (const auto& [id, value] : members_) position_[id] = -1;
    members_.clear();
    if (position_.size() < index.KeyCount()) position_.resize(index.KeyCount(), -1);
    index.ForEachMember(record, [&](uint32_t id, const PackagesIndexValue& value) {
      position_[id] = static_cast<int32_t>(members_.size());
      members_.emplace_back(id, value);
    });
  }
  // The member `name`, or null when the record lacks it.
  const PackagesIndexValue* Find(const PackagesIndexStore& index, std::string_view name) const {
    const std::optional<uint32_t> id = index.FindKeyId(name);
    if (!id || *id >= position_.size() || position_[*id] < 0) return nullptr;
    return &members_[static_cast<size_t>(position_[*id])].second;
  }
  const std::vector<std::pair<uint32_t, PackagesIndexValue>>& members() const { return members_; }

 private:
  std::vector<std::pair<uint32_t, PackagesIndexValue>> members_;
  std::vector<int32_t> position_;  // per member id: index in members_, -1
};

// A text member as a package object made from the record reads it: its
// text, the default of a member the record lacks; nullopt when it is
// there but no text (the full check decides about such a record).
std::optional<std::string_view> TextOf(const PackagesIndexValue* value, std::string_view name) {
  if (value == nullptr) return KavoPackage::DefaultAttributeText(name).value_or(std::string_view());
  if (value->kind != PackagesIndexValue::kText) return std::nullopt;
  return value->text;
}

void AppendCanonicalText(const PackagesIndexStore& index, const RecordFields& fields,
                         const std::vector<std::string_view>& signed_list, std::vector<CanonicalField>& scratch,
                         std::string& out) {
  scratch.clear();
  for (const std::string_view name : signed_list) {
    if (name == "signature") continue;
    if (std::any_of(scratch.begin(), scratch.end(), [&](const CanonicalField& f) { return f.name == name; }))
      continue;
    CanonicalField field;
    field.name = name;
    if (const PackagesIndexValue* value = fields.Find(index, name)) {
      // A null member is one the package object deletes (or never
      // creates): the signed text names it with null.
      if (value->kind == PackagesIndexValue::kText) {
        field.kind = CanonicalField::kText;
        field.text = value->text;
      } else if (value->kind == PackagesIndexValue::kInteger) {
        field.kind = CanonicalField::kInteger;
        field.integer = value->integer;
      }
    } else if (const std::optional<std::string_view> text = KavoPackage::DefaultAttributeText(name)) {
      field.kind = CanonicalField::kText;
      field.text = *text;
    }
    scratch.push_back(field);
  }
  WriteCanonicalFields(scratch, out);
}

}  // namespace

CarriedVerdictKeys::CarriedVerdictKeys(std::vector<RecordVerdictKey> sorted) : keys_(std::move(sorted)) {
  // About one key per prefix.
  prefix_bits_ = std::clamp(static_cast<int>(std::bit_width(keys_.size())), 1, 24);
  starts_.assign((size_t{1} << prefix_bits_) + 1, 0);
  size_t at = 0;
  for (size_t prefix = 0; prefix + 1 < starts_.size(); ++prefix) {
    starts_[prefix] = static_cast<uint32_t>(at);
    while (at < keys_.size() && PrefixOf(keys_[at]) == prefix) ++at;
  }
  starts_.back() = static_cast<uint32_t>(keys_.size());
}

uint32_t CarriedVerdictKeys::PrefixOf(const RecordVerdictKey& key) const {
  const uint32_t first = (uint32_t{key[0]} << 16) | (uint32_t{key[1]} << 8) | key[2];
  return first >> (24 - prefix_bits_);
}

bool CarriedVerdictKeys::Contains(const RecordVerdictKey& key) const {
  if (keys_.empty()) return false;
  const uint32_t prefix = PrefixOf(key);
  const auto begin = keys_.begin() + starts_[prefix];
  const auto end = keys_.begin() + starts_[prefix + 1];
  return std::binary_search(begin, end, key);
}

struct ControlRecordChecker::Signer {
  bool usable = false;
  X509CertificatePtr leaf;
  // The leaf's dates, read once: each record's signature date is checked
  // against them.
  CertTime not_before{};
  CertTime not_after{};
  EvpPkeyPtr key;
  std::string chain_digest;  // 32 raw bytes
};

// What one thread reuses from record to record.
struct ControlRecordChecker::Scratch {
  // A signer this thread has met: the checker's verdict on it, found again
  // without the checker's lock or a copy of the fingerprint (a record's
  // signer is most often the one of the record before), and the thread's
  // own verify context on its key.
  struct KnownSigner {
    uint64_t checker = 0;
    std::string fingerprint;
    const Signer* signer = nullptr;
    EvpPkeyPtr key;
    EvpPkeyCtxPtr verifier;  // null: EVP_DigestVerify each time
    // What every key of this signer's records starts with: the checker's
    // context, then the chain's digest.
    std::string key_prefix;
  };
  // Enough for the signers of one repository; beyond that, each new one
  // takes the place of the one that came first.
  static constexpr size_t kKnownSigners = 16;

  const KnownSigner& Known(ControlRecordChecker& checker, std::string_view fingerprint) {
    if (last < known.size() && known[last].checker == checker.serial_ && known[last].fingerprint == fingerprint)
      return known[last];
    for (size_t i = 0; i < known.size(); ++i) {
      if (known[i].checker == checker.serial_ && known[i].fingerprint == fingerprint) {
        last = i;
        return known[i];
      }
    }
    // First the verdict, which may throw: then nothing is kept.
    const Signer& signer = checker.SignerOf(fingerprint);
    if (known.size() < kKnownSigners) {
      last = known.size();
      known.emplace_back();
    } else {
      last = next_replaced;
      next_replaced = (next_replaced + 1) % kKnownSigners;
    }
    // Named last, when whole (no checker has serial 0).
    KnownSigner& entry = known[last];
    entry.checker = 0;
    entry.fingerprint.assign(fingerprint);
    entry.signer = &signer;
    entry.key.reset();
    entry.verifier.reset();
    if (signer.usable) entry.verifier = NewDigestVerifier(signer.key.get(), entry.key);
    entry.key_prefix = checker.context_ + signer.chain_digest;
    entry.checker = checker.serial_;
    return entry;
  }

  // The ids of the members the checks read in the store they were
  // found for (PackagesIndexStore::serial).
  struct StoreIds {
    static constexpr uint32_t kNone = UINT32_MAX;
    uint64_t serial = 0;
    uint32_t empty_name = kNone, signature = kNone, signed_attributes = kNone, signature_date = kNone,
             signer_fingerprint = kNone;
  };

  StoreIds ids;
  RecordFields fields;
  std::vector<std::string_view> signed_list;
  std::vector<CanonicalField> canonical_fields;
  std::string text;
  std::string signature;
  EvpMdCtxPtr md_ctx{EVP_MD_CTX_new()};
  std::vector<KnownSigner> known;
  size_t last = 0;
  size_t next_replaced = 0;
};

ControlRecordChecker::Scratch& ControlRecordChecker::ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

ControlRecordChecker::ControlRecordChecker(X509StoreRef store, std::string context)
    : store_(std::move(store)), context_(std::move(context)), serial_(++g_checker_serials) {}

ControlRecordChecker::~ControlRecordChecker() = default;

uint64_t ControlRecordChecker::SignatureChecks() { return g_signature_checks.load(std::memory_order_relaxed); }
void ControlRecordChecker::CountSignatureCheck(uint64_t count) {
  g_signature_checks.fetch_add(count, std::memory_order_relaxed);
}

const ControlRecordChecker::Signer& ControlRecordChecker::SignerOf(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  auto it = signers_.find(std::string(fingerprint));
  if (it != signers_.end()) return *it->second;
  auto signer = std::make_unique<Signer>();
  // What the full check asks of the signer's certificate and chain, in
  // its words: the chain the store finds by fingerprint (the record's
  // embedded certificate is used only when it finds none: then this check
  // is unsure), verified now; the leaf's key usage, its key and its fitness
  // to sign packages.
  if (store_ && !fingerprint.empty()) {
    const X509CertificatesChain chain = store_->GetCertificatesChainFromFingerprint(std::string(fingerprint));
    if (!chain.empty()) {
      const CertVerifyResult verdict = store_->VerifyChain(chain, false);
      const X509CertificatePtr& leaf = chain.front();
      // The signer policy as the full check applies it to a package's
      // signer, the dates of each record's signature judged per record.
      SignerJudgement judgement;
      judgement.use = SignerUse::kPackage;
      judgement.now = std::chrono::system_clock::now();
      judgement.trusted_as_is = [this](const X509Certificate& c) { return store_->IsTrusted(c.GetFingerprint()); };
      if (verdict.verified && !JudgeSigner(X509CertificatesChain{leaf}, judgement)) {
        signer->leaf = leaf;
        signer->not_before = leaf->GetNotBefore();
        signer->not_after = leaf->GetNotAfter();
        signer->key = leaf->GetPKey();
        // The chain found and the chain built: another intermediate, or
        // another anchor, and no earlier verdict of this signer holds.
        std::string fingerprints;
        for (const std::string& fp : chain.Fingerprints()) fingerprints.append(fp).append("\n");
        fingerprints += "built\n";
        for (const std::string& fp : verdict.chain.Fingerprints()) fingerprints.append(fp).append("\n");
        signer->chain_digest.resize(32);
        Sha256Of(fingerprints, reinterpret_cast<uint8_t*>(signer->chain_digest.data()));
        signer->usable = true;
      }
    }
  }
  return *signers_.emplace(std::string(fingerprint), std::move(signer)).first->second;
}

std::string ControlRecordChecker::RecordCanonicalText(const PackagesIndexStore& index, uint32_t record,
                                                      const std::vector<std::string_view>& signed_list) {
  RecordFields fields;
  fields.Read(index, record);
  std::vector<CanonicalField> scratch;
  std::string out;
  AppendCanonicalText(index, fields, signed_list, scratch, out);
  return out;
}

// What the checks before the signature's own found: the signer, the
// signature member and the record's key; none when the record goes to the
// full check.
struct ControlRecordChecker::Prepared {
  const Scratch::KnownSigner* known = nullptr;
  PackagesIndexValue signature;
  std::string_view declared;  // the signed list
  bool keyed = false;
  RecordVerdictKey key{};
};

bool ControlRecordChecker::Prepare(const PackagesIndexStore& index, uint32_t record, bool keyed, bool carried_only,
                                   Prepared& out) {
  Scratch& s = ThreadScratch();
  // The ids of the members read here, found once per store loaded.
  Scratch::StoreIds& ids = s.ids;
  if (ids.serial != index.serial()) {
    const auto id = [&](std::string_view name) { return index.FindKeyId(name).value_or(Scratch::StoreIds::kNone); };
    ids.empty_name = id("");
    ids.signature = id("signature");
    ids.signed_attributes = id("signed_attributes");
    ids.signature_date = id("signature_date");
    ids.signer_fingerprint = id("signer_fingerprint");
    ids.serial = index.serial();
  }
  std::optional<PackagesIndexValue> signature, signed_attributes, signature_date, signer_fingerprint;
  bool empty_name = false;
  // Only these members' values are made.
  const auto wanted = [&](uint32_t id) {
    return id == ids.empty_name || id == ids.signature || id == ids.signed_attributes || id == ids.signature_date ||
           id == ids.signer_fingerprint;
  };
  index.ForEachMemberIf(record, wanted, [&](uint32_t id, const PackagesIndexValue& value) {
    if (id == ids.empty_name) empty_name = true;
    else if (id == ids.signature) signature = value;
    else if (id == ids.signed_attributes) signed_attributes = value;
    else if (id == ids.signature_date) signature_date = value;
    else if (id == ids.signer_fingerprint) signer_fingerprint = value;
  });
  const auto pointer = [](const std::optional<PackagesIndexValue>& value) { return value ? &*value : nullptr; };
  // What the record's own text must hold: a record carried over held it
  // when it verified (its key names that text), under these same rules.
  if (!carried_only) {
    // A member the package object refuses (an empty name) fails its making.
    if (empty_name) return false;
    if (!signature || signature->kind != PackagesIndexValue::kText || signature->text.empty()) return false;
    out.signature = *signature;
    const std::optional<std::string_view> declared = TextOf(pointer(signed_attributes), "signed_attributes");
    if (!declared) return false;
    for (const std::string_view name : KavoSignatureChecker::kMustBeSignedAttributes)
      if (!ListsPiece(*declared, name)) return false;
    out.declared = *declared;
  }
  const std::optional<std::string_view> date_text = TextOf(pointer(signature_date), "signature_date");
  const std::optional<std::string_view> fingerprint = TextOf(pointer(signer_fingerprint), "signer_fingerprint");
  if (!date_text || !fingerprint || fingerprint->empty()) return false;
  DateTime signed_on = 0;
  try {
    signed_on = Iso8601ToDateTimeDef(*date_text, {.raise_on_error = true}, 0);
  } catch (const std::exception&) {
    // No date: the full check raises, and its caller says so.
    return false;
  }

  const Scratch::KnownSigner& known = s.Known(*this, *fingerprint);
  const Signer& signer = *known.signer;
  if (!signer.usable) return false;
  // The signer's certificate at the signature date, as its own check
  // reads it.
  const CertTime valid_at = SignatureDateAsCertTime(signed_on);
  if (!X509Certificate::IsWithinDates(signer.not_before, signer.not_after,
                                      valid_at == CertTime{} ? std::chrono::system_clock::now() : valid_at))
    return false;

  out.known = &known;
  out.keyed = keyed && !context_.empty();
  if (out.keyed) {
    // The lines the record was read from: with the context (the name, URL
    // and language are among its settings) they decide every member. They
    // are hashed as they lie in the text, sizes first, so that no two
    // records give the same bytes.
    const std::string_view text = index.RecordText(record);
    char form_and_size[5];
    form_and_size[0] = static_cast<char>(index.form());
    const auto size = static_cast<uint32_t>(text.size());
    std::memcpy(form_and_size + 1, &size, sizeof size);
    EVP_MD_CTX* ctx = s.md_ctx.get();
    unsigned int digest_size = 0;
    // No key rather than one of zeros: that one could name another record
    // whose key was not made either.
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, Sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, known.key_prefix.data(), known.key_prefix.size()) != 1 ||
        EVP_DigestUpdate(ctx, form_and_size, sizeof form_and_size) != 1 ||
        EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.key.data(), &digest_size) != 1 || digest_size != out.key.size()) {
      OpenSslClearErrors();
      return false;
    }
  }
  return true;
}

ControlRecordChecker::Result ControlRecordChecker::CheckCarried(const PackagesIndexStore& index, uint32_t record,
                                                                const CarriedVerdictKeys& carried,
                                                                RecordVerdictKey* key, bool* key_made) {
  if (key_made) *key_made = false;
  Prepared prepared;
  if (!Prepare(index, record, true, true, prepared) || !prepared.keyed) return Result::kUnsure;
  if (!carried.Contains(prepared.key)) {
    if (key && key_made) {
      *key = prepared.key;
      *key_made = true;
    }
    return Result::kUnsure;
  }
  if (key) *key = prepared.key;
  return Result::kCarried;
}

ControlRecordChecker::Result ControlRecordChecker::Check(const PackagesIndexStore& index, uint32_t record,
                                                         const CarriedVerdictKeys* carried, RecordVerdictKey* key,
                                                         bool key_made) {
  key_made = key_made && key != nullptr;
  Prepared prepared;
  if (!Prepare(index, record, (carried != nullptr || key != nullptr) && !key_made, false, prepared))
    return Result::kUnsure;
  if (key_made && !context_.empty()) {
    prepared.keyed = true;
    prepared.key = *key;
  }
  if (prepared.keyed) {
    if (key) *key = prepared.key;
    if (carried && carried->Contains(prepared.key)) return Result::kCarried;
  }
  Scratch& s = ThreadScratch();
  const Scratch::KnownSigner& known = *prepared.known;
  const Signer& signer = *known.signer;
  s.signature = DecodeSignatureBase64(prepared.signature.text);
  if (s.signature.empty()) return Result::kUnsure;
  s.fields.Read(index, record);
  SplitAtCommas(prepared.declared, s.signed_list);
  s.text.clear();
  AppendCanonicalText(index, s.fields, s.signed_list, s.canonical_fields, s.text);
  EVP_MD_CTX* ctx = s.md_ctx.get();
  if (ctx == nullptr) return Result::kUnsure;
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(s.signature.data());
  bool ok = false;
  if (known.verifier) {
    uint8_t digest[32];
    ok = Sha256Of(s.text, digest, ctx) &&
         EVP_PKEY_verify(known.verifier.get(), signature_bytes, s.signature.size(), digest, sizeof digest) == 1;
  } else {
    EVP_MD_CTX_reset(ctx);
    ok = EVP_DigestVerifyInit(ctx, nullptr, Sha256(), nullptr, signer.key.get()) == 1 &&
         EVP_DigestVerify(ctx, signature_bytes, s.signature.size(),
                          reinterpret_cast<const unsigned char*>(s.text.data()), s.text.size()) == 1;
    EVP_MD_CTX_reset(ctx);
  }
  // A signature that does not verify leaves OpenSSL's reasons queued.
  OpenSslClearErrors();
  return ok ? Result::kVerified : Result::kUnsure;
}

}  // namespace kavo
