/*
 * Wraps libcrypto for error texts, random bytes, HMAC and PBKDF2, cipher lookup and the bounded
 * reading of PKCS#12 data. Unexpected failures drain OpenSSL's per-thread error queue into an
 * exception, while expected ones clear it, so a later message does not report an old reason.
 * Random numbers and UUIDs go through CryptoRandom, which draws under one process-wide lock. Hmac
 * and Pbkdf2Hmac share KeyedHmac, whose keyed states are copied for each message. ParsePkcs12 adds
 * up the derivation work through Pkcs12Work, PbeWork and KdfWork before it lets OpenSSL derive
 * anything.
 */
#include "platform/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/format.h"
#include "platform/load_once.h"
#include "resources/crypto_messages.h"

#include "platform/shared_library.h"

namespace kavo {

std::string OpenSslErrorText() {
  std::string text;
  for (;;) {
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    // Takes the oldest error off the queue, so the reasons appear in the order they were raised
    // and the loop ends once the queue is empty.
    unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags);
    if (code == 0) break;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    // The extra data is printable text only when ERR_TXT_STRING is set; without the flag it must
    // not be appended as a string.
    if (data && (flags & ERR_TXT_STRING) && *data) {
      text += " (";
      text += data;
      text += ")";
    }
  }
  return text;
}

void OpenSslClearErrors() { ERR_clear_error(); }

void ThrowOpenSslError(std::string_view what) {
  std::string reasons = OpenSslErrorText();
  std::string message(what);
  // With an empty queue the message is `what` alone, without a trailing colon.
  if (!reasons.empty()) message += ": " + reasons;
  throw EOpenSslError(message);
}

BioPtr MemoryBio(std::string_view data) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "measure with strlen", so a
  // larger size must not reach the cast.
  if (data.size() > static_cast<size_t>(INT_MAX)) throw EOpenSslError("Data too large for a memory BIO");
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) ThrowOpenSslError("BIO_new_mem_buf");
  return bio;
}

BioPtr NewMemoryBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) ThrowOpenSslError("BIO_new");
  return bio;
}

std::string BioContent(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, hence the copy below. Nothing is consumed: a
  // second call returns the same bytes.
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || !data) return {};
  return std::string(data, static_cast<size_t>(len));
}

namespace {

// OpenSSL makes a thread's generator on its first draw, under locks of its
// own that a fork does not take: a thread drawing when another forks (a
// call to the local service, without the interpreter's lock) left the
// child's own draws waiting for good. fork() waits for a draw of ours.
constinit ForkSafeMutex g_draws;

}  // namespace

std::string CryptoRandom(size_t count) {
  std::string out(count, '\0');
  size_t done = 0;
  while (done < count) {
    // Chunks of at most 1 MiB fit RAND_bytes's int length and release the lock between draws. A
    // request of 2.5 MiB takes three draws: 1, 1 and 0.5 MiB.
    size_t chunk = std::min<size_t>(count - done, 1 << 20);
    bool drawn = false;
    {
      const std::lock_guard<ForkSafeMutex> lock(g_draws);
      drawn = RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) == 1;
    }
    // Checked outside the block above, so the lock is already free when the error text is built
    // and thrown.
    if (!drawn) ThrowOpenSslError("RAND_bytes failed");
    done += chunk;
  }
  return out;
}

uint64_t CryptoRandomBelow(uint64_t bound) {
  if (bound == 0) return 0;
  // Draws above the largest multiple of `bound` are thrown away, so every
  // result is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  // For a bound of 10, UINT64_MAX % 10 is 5, so the limit ends in ...610 and only the six values
  // ...610 to ...615 are drawn again. Whatever the bound, more than half of the values are
  // accepted, so the loop needs fewer than two draws on average.
  for (;;) {
    uint64_t value = 0;
    const std::string bytes = CryptoRandom(sizeof value);
    std::memcpy(&value, bytes.data(), sizeof value);
    if (value < limit) return value % bound;
  }
}

std::string NewUuid() {
  std::string bytes = CryptoRandom(16);
  // The high half of byte 6 is the version digit: 0xAB becomes 0x4B, which keeps its four low
  // random bits.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  // The top two bits of byte 8 are the variant and become 10: 0xFF turns into 0xBF, so this group
  // starts with 8, 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  const std::string hex = HexLower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

void WipeSecret(std::string& secret) noexcept {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory about to be
  // discarded. It must run before clear(), which sets the size to 0.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void WipeSecret(std::u16string& secret) noexcept {
  // The length is in bytes, not characters: five UTF-16 units need 10 bytes wiped.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size() * sizeof(char16_t));
  secret.clear();
}

namespace {

// Holds only while kAes256Gcm is the last enumerator; a cipher added after it must take its place
// here and get a row in kCiphers.
constexpr size_t kCipherCount = static_cast<size_t>(CipherAlgo::kAes256Gcm) + 1;

struct CipherNames {
  const char* name;
  // OpenSSL's shorthand, used only when the fetch fails.
  const EVP_CIPHER* (*shorthand)();
};

// In the order of CipherAlgo.
constexpr CipherNames kCiphers[kCipherCount] = {
    {"AES-128-CBC", EVP_aes_128_cbc}, {"AES-192-CBC", EVP_aes_192_cbc}, {"AES-256-CBC", EVP_aes_256_cbc},
    {"AES-128-ECB", EVP_aes_128_ecb}, {"AES-192-ECB", EVP_aes_192_ecb}, {"AES-256-ECB", EVP_aes_256_ecb},
    {"AES-128-CTR", EVP_aes_128_ctr}, {"AES-256-GCM", EVP_aes_256_gcm},
};

// One-time loads: a fork finds each either fetched or not begun.
constinit std::atomic<EVP_CIPHER* const*> g_ciphers[kCipherCount] = {};

// The HMAC of one key, keyed once: the digest's states after the inner and
// outer padded keys, copied for each message.
class KeyedHmac {
 public:
  // Builds both padded-key states up front, so each later message costs two context copies instead
  // of hashing the key blocks again.
  KeyedHmac(const EVP_MD* md, std::string_view key) : md_(md) {
    const int block = EVP_MD_get_block_size(md);
    const int size = EVP_MD_get_size(md);
    // HMAC needs a block size and a fixed output size; an extendable-output digest such as SHAKE
    // has no fixed output size and is refused.
    if (block <= 0 || size <= 0 || (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0)
      throw EOpenSslError("HMAC: the digest cannot serve");
    std::string padded(static_cast<size_t>(block), '\0');
    ScopedWipe wipe_padded(padded);
    // A key longer than a block is replaced by its hash and the rest stays zero. With SHA-256
    // (64-byte blocks) a 100-byte key becomes 32 bytes of hash and 32 zeros, while a 64-byte key
    // is used as it is.
    if (key.size() > padded.size()) {
      unsigned int length = 0;
      if (EVP_Digest(key.data(), key.size(), reinterpret_cast<unsigned char*>(padded.data()), &length, md, nullptr) !=
          1)
        ThrowOpenSslError("HMAC key");
    } else {
      std::copy(key.begin(), key.end(), padded.begin());
    }
    inner_ = Keyed(padded, 0x36);
    outer_ = Keyed(padded, 0x5c);
    work_.reset(EVP_MD_CTX_new());
    if (!work_) ThrowOpenSslError("EVP_MD_CTX_new");
  }

  // The HMAC of `data` into `out` (the digest's size).
  void Compute(std::string_view data, unsigned char* out) {
    // Works on copies in work_, so inner_ and outer_ stay as keyed and the object serves any
    // number of messages. As work_ is shared between calls, one object must not be used by two
    // threads at once. `data` is fully read before `out` is written, so the two may overlap;
    // Pbkdf2Hmac relies on this.
    unsigned char inner_hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_MD_CTX_copy_ex(work_.get(), inner_.get()) != 1 ||
        EVP_DigestUpdate(work_.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(work_.get(), inner_hash, &length) != 1 ||
        EVP_MD_CTX_copy_ex(work_.get(), outer_.get()) != 1 || EVP_DigestUpdate(work_.get(), inner_hash, length) != 1 ||
        EVP_DigestFinal_ex(work_.get(), out, &length) != 1) {
      OPENSSL_cleanse(inner_hash, sizeof inner_hash);
      ThrowOpenSslError("HMAC");
    }
    OPENSSL_cleanse(inner_hash, sizeof inner_hash);
  }

  size_t size() const { return static_cast<size_t>(EVP_MD_get_size(md_)); }

 private:
  // Returns a context that has hashed exactly one block, the padded key XORed with `pad`. The
  // local copy of the key is wiped on the throwing path too.
  EvpMdCtxPtr Keyed(const std::string& padded, unsigned char pad) const {
    std::string block = padded;
    ScopedWipe wipe_block(block);
    for (char& c : block) c = static_cast<char>(static_cast<unsigned char>(c) ^ pad);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1)
      ThrowOpenSslError("HMAC key");
    return ctx;
  }

  // Borrowed, not owned: the digest must outlive this object.
  const EVP_MD* md_;
  EvpMdCtxPtr inner_;
  EvpMdCtxPtr outer_;
  EvpMdCtxPtr work_;
};

}  // namespace

const EVP_CIPHER* CipherOf(CipherAlgo algo) {
  size_t index = static_cast<size_t>(algo);
  // Stops a value cast from outside the enumeration before it indexes the two tables.
  if (index >= kCipherCount) throw EOpenSslError("Unknown cipher");
  return LoadOnce(g_ciphers[index], [index] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, kCiphers[index].name, nullptr);
    // The cast only gives both branches one type; the shorthand object is OpenSSL's own constant
    // and must not be changed or freed through this pointer.
    return fetched != nullptr ? fetched : const_cast<EVP_CIPHER*>(kCiphers[index].shorthand());
  });
}

namespace {

// What OpenSSL itself fetches by name inside the calls the program makes
// on keys, signatures, encrypted keys and PKCS#12 files. Fetched once and
// never freed, each is in OpenSSL's method store, where a later fetch of
// its name finds it instead of building it anew under the store's write
// lock.
bool FetchWhatOpenSslFetchesItself() {
  for (const char* name : {"RSA", "EC"}) static_cast<void>(EVP_KEYMGMT_fetch(nullptr, name, nullptr));
  for (const char* name : {"RSA", "ECDSA"}) static_cast<void>(EVP_SIGNATURE_fetch(nullptr, name, nullptr));
  static_cast<void>(EVP_ASYM_CIPHER_fetch(nullptr, "RSA", nullptr));
  for (const char* name : {"PBKDF2", "PKCS12KDF"}) static_cast<void>(EVP_KDF_fetch(nullptr, name, nullptr));
  static_cast<void>(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // A method that is not available leaves an error behind, which would otherwise show up in the
  // text of some later, unrelated failure.
  OpenSslClearErrors();
  return true;
}

// The bool carries no information; it gives LoadOnce a value to keep as the mark that the fetches
// were made.
constinit std::atomic<const bool*> g_openssl_own_fetches{nullptr};

}  // namespace

void FetchCryptoAlgorithms() {
  // Walks the enumerators by number, so HashAlgo must stay contiguous from 0 with kLastHashAlgo as
  // its highest value.
  for (size_t index = 0; index <= static_cast<size_t>(kLastHashAlgo); ++index) DigestOf(static_cast<HashAlgo>(index));
  for (size_t index = 0; index < kCipherCount; ++index) CipherOf(static_cast<CipherAlgo>(index));
  LoadOnce(g_openssl_own_fetches, FetchWhatOpenSslFetchesItself);
}

std::string Hmac(HashAlgo algo, std::string_view key, std::string_view data) {
  KeyedHmac hmac(DigestOf(algo), key);
  std::string out(hmac.size(), '\0');
  hmac.Compute(data, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(HashAlgo::kSha256, key, data); }

std::string Pbkdf2Hmac(HashAlgo algo, std::string_view secret, std::string_view salt, uint32_t iterations,
                       size_t length) {
  // The secret is keyed once for all rounds; calling Hmac in the loop would repeat the key set-up
  // in each of them.
  KeyedHmac prf(DigestOf(algo), secret);
  const size_t size = prf.size();
  std::string key;
  // Reserving the full length keeps append from reallocating, which would leave unwiped pieces of
  // the key in freed memory.
  key.reserve(length);
  std::string message(salt);
  // Room for the block number, which each pass below overwrites in big-endian order behind the
  // salt.
  message.append(4, '\0');
  unsigned char u[EVP_MAX_MD_SIZE];
  unsigned char t[EVP_MAX_MD_SIZE];
  try {
    // Block numbers start at 1. For 40 bytes with SHA-256 two blocks run: the first gives 32
    // bytes, the second its first 8. A length of 0 runs none and returns an empty key.
    for (uint32_t block = 1; key.size() < length; ++block) {
      // U1 = PRF(secret, salt || INT(block)); T = U1 ^ U2 ^ ... ^ Uc.
      for (int i = 0; i < 4; ++i) message[salt.size() + i] = static_cast<char>(block >> (24 - 8 * i));
      prf.Compute(message, u);
      std::memcpy(t, u, size);
      // Starts at 1 because U1 is already in `t`: 3 iterations make two passes here, while 0 and 1
      // make none and give the same key.
      for (uint32_t round = 1; round < std::max<uint32_t>(iterations, 1); ++round) {
        prf.Compute(std::string_view(reinterpret_cast<const char*>(u), size), u);
        for (size_t i = 0; i < size; ++i) t[i] ^= u[i];
      }
      key.append(reinterpret_cast<const char*>(t), std::min(size, length - key.size()));
    }
  } catch (...) {
    // Plain arrays have no destructor to wipe them, so the failing path does here what the normal
    // path does below.
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    WipeSecret(key);
    throw;
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  return key;
}

std::string HexLower(std::string_view bytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Counts one separator more than is written, which spares a reallocation. The bytes 0A FF with
  // ":" give "0a:ff".
  out.reserve(bytes.size() * (2 + separator.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    // Without the unsigned cast a byte of 0x80 or more could be negative where char is signed, and
    // would index outside kDigits.
    auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

namespace {

std::string LibraryOf(const void* symbol, const char* what) {
  std::string path = LibraryPathOf(symbol);
  if (path.empty()) throw EOpenSslError(std::string("Unable to locate the ") + what + " library of this process");
  return path;
}

}  // namespace

OpenSslLibraries LoadedOpenSslLibraries() {
  OpenSslLibraries libs;
  libs.crypto = LibraryOf(reinterpret_cast<const void*>(&OpenSSL_version_num), "libcrypto");
  libs.ssl = LibraryOf(reinterpret_cast<const void*>(&SSL_new), "libssl");
  return libs;
}

std::string OpenSslVersionText() { return OpenSSL_version(OPENSSL_VERSION); }

// ---- Work of password-based key derivation --------------------------------

namespace {

// The count an ASN.1 integer holds when it is at most `limit` (an absent
// count means 1); nullopt for a larger, negative or unreadable one.
std::optional<uint64_t> BoundedCount(const ASN1_INTEGER* count, uint64_t limit) {
  // With a limit of 10,000,000, a count of 2048 gives 2048 and one of 10,000,001 gives nullopt.
  if (!count) return 1;
  uint64_t value = 0;
  if (ASN1_INTEGER_get_uint64(&value, count) != 1) {
    OpenSslClearErrors();
    return std::nullopt;
  }
  if (value > limit) return std::nullopt;
  return value;
}

// Takes the free function at run time, so each use must pass the one that matches its type as the
// second argument.
template <typename T>
using Asn1Ptr = std::unique_ptr<T, void (*)(T*)>;

std::optional<uint64_t> KdfWork(const X509_ALGOR* kdf) {
  if (!kdf) return std::nullopt;
  const int nid = OBJ_obj2nid(kdf->algorithm);
  if (nid == NID_id_pbkdf2) {
    Asn1Ptr<PBKDF2PARAM> params(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter)),
        PBKDF2PARAM_free);
    // Cleared before the result is tested, so unreadable parameters leave no error behind on
    // either path.
    OpenSslClearErrors();
    if (!params) return std::nullopt;
    return BoundedCount(params->iter, kMaxPbeIterations);
  }
  if (nid == NID_id_scrypt) {
    Asn1Ptr<SCRYPT_PARAMS> params(
        static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter)),
        SCRYPT_PARAMS_free);
    OpenSslClearErrors();
    if (!params) return std::nullopt;
    uint64_t n = 0, r = 0, p = 0;
    const bool read = ASN1_INTEGER_get_uint64(&n, params->costParameter) == 1 &&
                      ASN1_INTEGER_get_uint64(&r, params->blockSize) == 1 &&
                      ASN1_INTEGER_get_uint64(&p, params->parallelizationParameter) == 1;
    OpenSslClearErrors();
    // Each factor is checked first, so the product cannot overflow.
    if (!read || n > kMaxScryptCost || r > kMaxScryptCost || p > kMaxScryptCost || n * r > kMaxScryptCost ||
        n * r * p > kMaxScryptCost)
      return std::nullopt;
    // The usual 16384 * 8 * 1 gives 131072, well below the limit of 2^24 (16777216).
    return n * r * p;
  }
  return 0;  // OpenSSL refuses what it does not know
}

// Adds the work of one derivation to `total`; false when it is over its
// own limit.
bool AddWork(std::optional<uint64_t> work, uint64_t& total) {
  if (!work) return false;
  // Each term is at most 2^24 or 10^7 and the terms are few: the total
  // stays far from overflowing, but saturate all the same.
  total = *work > UINT64_MAX - total ? UINT64_MAX : total + *work;
  return true;
}

// Adds the work of each shrouded key to `total` and descends into nested safes. False means that a
// key is over its limit or unreadable, or the nesting too deep; `total` then holds a partial sum
// and must not be used.
bool AddShroudedKeysWork(const STACK_OF(PKCS12_SAFEBAG)* bags, int depth, uint64_t& total) {
  if (!bags) return true;
  // The outermost bags are depth 0, so nine levels (0 to 8) are read; the bound also keeps the
  // file from choosing how deep the recursion goes.
  if (depth > 8) return false;  // nested deeper than any tool writes
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        if (!AddWork(PbeWork(algorithm), total)) return false;
        break;
      }
      case NID_safeContentsBag:
        if (!AddShroudedKeysWork(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, total)) return false;
        break;
      // Bags of other kinds add no work here.
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<uint64_t> PbeWork(const X509_ALGOR* algorithm) {
  // Zero and nullopt differ: zero adds nothing and lets the caller go on, nullopt makes it refuse.
  if (!algorithm) return 0;
  const int nid = OBJ_obj2nid(algorithm->algorithm);
  // PBES2 must be tested before the table lookup below, which knows it too, because its parameters
  // are not a plain salt and count. Only its key derivation function is counted, not the cipher.
  if (nid == NID_pbes2) {
    Asn1Ptr<PBE2PARAM> params(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)),
        PBE2PARAM_free);
    OpenSslClearErrors();
    if (!params) return std::nullopt;
    return KdfWork(params->keyfunc);
  }
  // PBES1 and the PKCS#12 PBE algorithms: a salt and an iteration count.
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) == 1) {
    Asn1Ptr<PBEPARAM> params(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)),
        PBEPARAM_free);
    OpenSslClearErrors();
    if (!params) return std::nullopt;
    return BoundedCount(params->iter, kMaxPbeIterations);
  }
  return 0;
}

bool PbeWorkIsBounded(const X509_ALGOR* algorithm) { return PbeWork(algorithm).has_value(); }

std::optional<uint64_t> Pkcs12Work(const PKCS12* p12) {
  uint64_t total = 0;
  if (!p12) return total;
  if (PKCS12_mac_present(p12)) {
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    // An absent MAC count leaves `iterations` null, which counts as 1. Returning here is fine for
    // ownership, as nothing has been unpacked yet.
    if (!AddWork(BoundedCount(iterations, kMaxPbeIterations), total)) return std::nullopt;
  }
  // PKCS12_unpack_authsafes takes a non-const pointer but only reads.
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(const_cast<PKCS12*>(p12));
  OpenSslClearErrors();
  if (!safes) return total;  // OpenSSL refuses it anyway
  bool bounded = true;
  // Ends through the flag instead of a return, so that `safes` is freed below on every outcome.
  for (int i = 0; bounded && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data: {
        STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
        OpenSslClearErrors();
        // Bags that cannot be unpacked are null and add nothing.
        bounded = !bags || AddShroudedKeysWork(bags, 0, total);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        break;
      }
      case NID_pkcs7_encrypted:
        // Only the safe's own derivation counts; the bags inside cannot be read before it is
        // decrypted.
        bounded = safe->d.encrypted && safe->d.encrypted->enc_data &&
                  AddWork(PbeWork(safe->d.encrypted->enc_data->algorithm), total);
        break;
      default:
        break;
    }
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (!bounded) return std::nullopt;
  return total;
}

EPkcs12WorkLimit Pkcs12WorkLimitIn(const std::string& file_name, const EPkcs12WorkLimit& refusal) {
  // Puts the first refusal's message inside the one that names the file, so the reason is kept.
  return EPkcs12WorkLimit(FormatUtf8(kMsgUnableToLoadFile, file_name, refusal.Message()));
}

bool Pkcs12WorkIsBounded(const PKCS12* p12) {
  const std::optional<uint64_t> work = Pkcs12Work(p12);
  // Both tests matter: a MAC of 10,000,000 and two keys of 6,000,000 are each within their own
  // limit, yet add up to 22,000,000, above the 20,000,000 for a whole file.
  return work && *work <= kMaxPkcs12Work;
}

bool ParsePkcs12(std::string_view der, const std::string& password, Pkcs12Content& out) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) throw EOpenSslError("Data too large");
  // d2i_PKCS12 moves the pointer it is given past what it read, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  OpenSslClearErrors();
  // Returning here, or throwing below, leaves `out` as the caller passed it.
  if (!p12) return false;
  // Refused before anything is derived: the work is the file's to choose,
  // whatever the password.
  const std::optional<uint64_t> work = Pkcs12Work(p12.get());
  if (!work) throw EPkcs12WorkLimit(FormatUtf8(kMsgPkcs12DerivationOverLimit, kMaxPbeIterations));
  if (*work > kMaxPkcs12Work) throw EPkcs12WorkLimit(FormatUtf8(kMsgPkcs12WorkOverLimit, *work, kMaxPkcs12Work));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* extra = nullptr;
  const bool ok = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &extra) == 1;
  // Ownership passes to `out` whatever the result, so anything it held before is released; after a
  // failed parse its members are null.
  out.key.reset(key);
  out.cert.reset(cert);
  out.extra.reset(extra);
  OpenSslClearErrors();
  return ok;
}

bool EncryptedKeyWorkIsBounded(std::string_view data) {
  // Data that does not parse as an encrypted PKCS#8 key asks for no derivation and counts as
  // bounded.
  auto bounded_der = [](std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(std::min<size_t>(der.size(), LONG_MAX))));
    OpenSslClearErrors();
    if (!sig) return true;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    return PbeWorkIsBounded(algorithm);
  };
  // Without a PEM marker the data is taken as a single DER structure.
  if (data.find("-----BEGIN") == std::string_view::npos) return bounded_der(data);
  BioPtr bio = MemoryBio(data);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    // Fails at the end of the text as well as on a malformed block; either one ends the scan.
    if (PEM_read_bio(bio.get(), &name, &header, &der, &length) != 1) break;
    // The three buffers get owners at once, so the early return below frees them.
    OpenSslStringPtr owned_name(name);
    OpenSslStringPtr owned_header(header);
    OpenSslBytesPtr owned_der(der);
    // Blocks of other types, such as certificates, are passed over; the first key over its limit
    // decides the result.
    if (std::string_view(name) == PEM_STRING_PKCS8 &&
        !bounded_der(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(length))))
      return false;
  }
  // Reading up to the end always leaves an error on the queue, since the last PEM_read_bio finds
  // no further block.
  OpenSslClearErrors();
  return true;
}

}  // namespace kavo
