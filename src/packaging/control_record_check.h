#pragma once
// The control signature of a repository index record, checked from the
// record's fields as the index store holds them: no package object, no
// JSON document, and each signer's certificate judged once for all its
// records.
//
// The check answers "verified" only where KavoPackage::CheckControlSignature
// (with the checker of the same store, no time check turned off, no
// certificates of a package file) would return the signer's fingerprint;
// anything else, and anything it does not handle itself (a signer the
// store does not know by fingerprint, a record member that no package
// would take), is "unsure": the caller then runs that full check, which
// gives the verdict and the message said in the log. So both ways keep
// and refuse the same records, and say the same about those they refuse.
//
// Per signer (its fingerprint), once per checker: the chain the store
// builds, verified now (OpenSSL at the security level of the signer
// policy), the signer's key usage, key size and fitness to sign packages
// (packaging/signer_policy.h). Per record: the signed list names "signer",
// "signed_attributes" and "signature_date"; the signature date reads as a
// date at which the signer's certificate is valid; and the signature
// verifies over the canonical text, which is written straight from the
// fields (WriteCanonicalFields), the members a record lacks read as a new
// package's defaults.
//
// Verdicts carried over: a record that verified gets a key, the SHA-256 of
// the checker's context (the caller's: trust anchors, settings), the
// fingerprints of its signer's chain as built now, and the lines of the
// index text the record was read from (PackagesIndexStore::RecordText),
// which decide every member of the record (names, kinds and values, its
// signature among them) under the settings of the context. A record
// whose key is among those of an earlier check is verified without its
// signature being computed again: the same bytes, signed by the same
// chain under the same anchors, verified before. The per-signer checks
// and the date checks above still run on it, every time.
//
// Why a kept key cannot make a forged record trusted: a key names all the
// record's bytes, so a record that differs from one that verified in any
// byte (its signature, a signed member, the signer it names) has another
// key, unless SHA-256 collides; a flipped byte in a stored key names a
// record nobody has. The keys are kept inside the binary index, under its
// checksums: a damaged file is not read at all, which costs the checks it
// would have saved and trusts nothing. A file written on purpose by
// someone who can write the cache folder gives no more than that person
// has already: the binary index itself is read without any signature
// check. Only verified records get a key; a refused one is checked, and
// refused, again on every update.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packaging/x509_store.h"

namespace kavo {

class PackagesIndexStore;

// A carried verdict's key (see above).
using RecordVerdictKey = std::array<uint8_t, 32>;

// The keys of earlier verdicts, looked up by their first bytes: they are
// SHA-256 digests, spread evenly, so a table of where each prefix starts
// among the sorted keys leaves a lookup one or two comparisons instead of
// a binary search over all of them.
class CarriedVerdictKeys {
 public:
  CarriedVerdictKeys() = default;
  // `sorted`: the keys in ascending order.
  explicit CarriedVerdictKeys(std::vector<RecordVerdictKey> sorted);

  bool Contains(const RecordVerdictKey& key) const;
  bool empty() const { return keys_.empty(); }

 private:
  uint32_t PrefixOf(const RecordVerdictKey& key) const;

  std::vector<RecordVerdictKey> keys_;
  int prefix_bits_ = 0;
  std::vector<uint32_t> starts_;  // per prefix: its first key; one more at the end
};

class ControlRecordChecker {
 public:
  enum class Result {
    kVerified,  // the signature was computed and verifies
    kCarried,   // its key was among the carried ones: verified before
    kUnsure,    // the caller must run the full check
  };

  // `store`: the signers' store the full check would use; `context`: bytes
  // every key includes (empty when no verdicts are carried).
  ControlRecordChecker(X509StoreRef store, std::string context);
  ~ControlRecordChecker();
  ControlRecordChecker(const ControlRecordChecker&) = delete;
  ControlRecordChecker& operator=(const ControlRecordChecker&) = delete;

  // Checks `record` of `index`; may be called from several threads at
  // once. `carried`: the keys of earlier verdicts (may be null). With
  // kVerified and kCarried, `key` (when given) receives the record's key.
  // `key_made`: `*key` holds the record's key already, as CheckCarried
  // made it: the record is not hashed again.
  Result Check(const PackagesIndexStore& index, uint32_t record, const CarriedVerdictKeys* carried,
               RecordVerdictKey* key, bool key_made = false);
  // Only the carried verdict: kCarried (and the key) when the checks of
  // the signer and the date pass and the record's key is among `carried`,
  // else kUnsure with no signature computed. A record carried over is the
  // text of one kept before under the same settings: what a caller asks of
  // a record it keeps held for it then, and holds now, and so did what
  // this check asks of the record's own text (its signature, its signed
  // list), which is not asked again.
  // With kUnsure, `*key_made` (when given) says whether `key` received
  // the record's key all the same, for Check.
  Result CheckCarried(const PackagesIndexStore& index, uint32_t record, const CarriedVerdictKeys& carried,
                      RecordVerdictKey* key, bool* key_made = nullptr);

  // The first-form canonical text of `record` as a package object made
  // from it would sign it, for the signed names `signed_list` ("signature"
  // and repeats skipped).
  static std::string RecordCanonicalText(const PackagesIndexStore& index, uint32_t record,
                                         const std::vector<std::string_view>& signed_list);

  // Signatures of index records computed in this process, by this check
  // and by the full one its callers run (CountSignatureCheck): what a
  // carried verdict saves shows here.
  static uint64_t SignatureChecks();
  static void CountSignatureCheck(uint64_t count = 1);

 private:
  struct Signer;
  struct Scratch;
  struct Prepared;
  // The checks before the signature's own, and the key when `keyed`:
  // false when the record goes to the full check. `carried_only`: only
  // the checks of the signer and the date, for CheckCarried.
  bool Prepare(const PackagesIndexStore& index, uint32_t record, bool keyed, bool carried_only, Prepared& out);
  // The verdict on the signer known by `fingerprint`, made on first use.
  const Signer& SignerOf(std::string_view fingerprint);
  static Scratch& ThreadScratch();

  X509StoreRef store_;
  std::string context_;
  // Tells this checker's signers apart from those of a checker that lived
  // before at the same address, in what each thread keeps (Scratch).
  const uint64_t serial_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Signer>> signers_;
};

}  // namespace kavo
