#pragma once
// Thin RAII layer over OpenSSL 3 handles, shared by every layer that talks
// to libcrypto or libssl directly (certificates, TLS, HTTP client set-up).
//
// The owning pointer types and their deleters are header-only, so test
// helpers can use them with nothing but libcrypto linked. The few routines
// below them live in openssl.cpp.
//
// Random numbers: every random value of the tool comes from OpenSSL's
// RAND_bytes through CryptoRandom(); nothing else seeds or draws randomness.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/hash_algo.h"

namespace kavo {

// A failure reported by OpenSSL; the message carries OpenSSL's own reasons.
KAVO_EXCEPTION(EOpenSslError, Exception);

namespace openssl_detail {
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};
inline void FreeX509Stack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }
inline void FreeX509StackView(STACK_OF(X509)* s) { sk_X509_free(s); }
inline void FreeOpenSslString(char* s) { OPENSSL_free(s); }
inline void FreeOpenSslBytes(unsigned char* s) { OPENSSL_free(s); }
inline void FreeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
}  // namespace openssl_detail

template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, openssl_detail::Deleter<T, Free>>;

using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using X509ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509VerifyParamPtr = OpenSslPtr<X509_VERIFY_PARAM, X509_VERIFY_PARAM_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using Pkcs12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;
using Pkcs8PrivKeyInfoPtr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509SigPtr = OpenSslPtr<X509_SIG, X509_SIG_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1OctetStringPtr = OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using AuthorityKeyIdPtr = OpenSslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES, openssl_detail::FreeGeneralNames>;
using SslCtxPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;
using OpenSslStringPtr = OpenSslPtr<char, openssl_detail::FreeOpenSslString>;
using OpenSslBytesPtr = OpenSslPtr<unsigned char, openssl_detail::FreeOpenSslBytes>;
// A stack that owns its certificates (each freed with the stack).
using X509StackPtr = OpenSslPtr<STACK_OF(X509), openssl_detail::FreeX509Stack>;
// A stack that only points at certificates owned elsewhere; it must not
// outlive them.
using X509StackViewPtr = OpenSslPtr<STACK_OF(X509), openssl_detail::FreeX509StackView>;

// A new reference to `x` (null stays null).
inline X509Ptr X509UpRef(X509* x) {
  if (x) X509_up_ref(x);
  return X509Ptr(x);
}
inline EvpPkeyPtr EvpPkeyUpRef(EVP_PKEY* k) {
  if (k) EVP_PKEY_up_ref(k);
  return EvpPkeyPtr(k);
}

// Takes every pending error off OpenSSL's per-thread queue and returns their
// texts joined with "; " (empty when the queue was empty).
std::string OpenSslErrorText();
// Drops whatever errors OpenSSL queued (for failures we expected and handle).
void OpenSslClearErrors();
// Throws EOpenSslError "<what>: <OpenSSL's reasons>" and empties the queue.
[[noreturn]] void ThrowOpenSslError(std::string_view what);

// A read-only memory BIO over `data` (which must outlive the BIO).
BioPtr MemoryBio(std::string_view data);
// A new, empty, writable memory BIO.
BioPtr NewMemoryBio();
// Everything written to a memory BIO.
std::string BioContent(BIO* bio);

// `count` bytes from OpenSSL's cryptographic generator (RAND_bytes). Throws
// EOpenSslError when the generator cannot deliver.
std::string CryptoRandom(size_t count);

// A number in [0, bound) drawn from CryptoRandom, without modulo bias;
// 0 when `bound` is 0.
uint64_t CryptoRandomBelow(uint64_t bound);

// A new version 4 (random) UUID from CryptoRandom, in lower case, as
// 8-4-4-4-12 hexadecimal digits.
std::string NewUuid();

// Overwrites the bytes of `secret` with zeros, then empties it.
void WipeSecret(std::string& secret) noexcept;
void WipeSecret(std::u16string& secret) noexcept;

// Wipes a text that holds a key, a password or clear text when the scope
// ends, whichever way it ends.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& secret) : secret_(secret) {}
  ~ScopedWipe() { WipeSecret(secret_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& secret_;
};

// The ciphers the tool uses.
enum class CipherAlgo { kAes128Cbc, kAes192Cbc, kAes256Cbc, kAes128Ecb, kAes192Ecb, kAes256Ecb, kAes128Ctr, kAes256Gcm };

// OpenSSL's implementation of `algo`, fetched once per process, as
// DigestOf (platform/hash_algo.h) fetches the digests: a cipher started
// from it takes no lock of OpenSSL's.
const EVP_CIPHER* CipherOf(CipherAlgo algo);

// Fetches every digest (DigestOf) and cipher (CipherOf) of the tool now,
// and the key, signature, KDF and MAC methods that OpenSSL fetches by name
// inside the program's calls (kept, they stay in its method cache). Run
// before a script of the embedded interpreter can start a thread or fork:
// a fork child then never builds a method itself, which would wait for
// good on OpenSSL's provider store when a thread of its parent held that
// store's lock at the fork (a TLS handshake of a download does). Native
// commands, which never fork, fetch each on its first use.
void FetchCryptoAlgorithms();

// HMAC of `data` under `key` with the digest `algo` (not a SHAKE), over
// the digest fetched once (no fetch by name at each use, as HMAC() and
// EVP_MAC make). Raises EOpenSslError.
std::string Hmac(HashAlgo algo, std::string_view key, std::string_view data);
// HMAC-SHA-256 of `data` under `key` (32 raw bytes). Raises EOpenSslError.
std::string HmacSha256(std::string_view key, std::string_view data);

// PBKDF2 (RFC 8018) with HMAC over `algo`: `length` bytes of key from
// `secret` and `salt` in `iterations` rounds (at least 1). The same bytes
// as OpenSSL's PKCS5_PBKDF2_HMAC, which fetches its KDF and digest by name
// at each call. Raises EOpenSslError.
std::string Pbkdf2Hmac(HashAlgo algo, std::string_view secret, std::string_view salt, uint32_t iterations,
                       size_t length);

// Lower-case hexadecimal of `bytes`, optionally with `separator` between
// the pairs.
std::string HexLower(std::string_view bytes, std::string_view separator = {});

// Key derivation a file may ask for. PKCS#12 files and encrypted keys
// carry their own iteration counts (and scrypt costs), and OpenSSL runs
// whatever they say: 2^31 iterations keep a process busy for many minutes,
// whatever the password. Common tools use 2048 to about a million.
inline constexpr uint64_t kMaxPbeIterations = 10'000'000;
// scrypt: N * r * p at most this (16384 * 8 * 1 is the usual).
inline constexpr uint64_t kMaxScryptCost = uint64_t{1} << 24;

// The most key derivation one PKCS#12 file may ask for in all: its MAC and
// each encrypted safe and shrouded key, each counted by its iteration
// count (scrypt by N * r * p). A file of common tools asks for a few
// derivations of 2048 to a million iterations; many derivations near the
// limit above each cost seconds of CPU apiece before any password is
// known to be right, so the whole file is bounded too.
inline constexpr uint64_t kMaxPkcs12Work = 2 * kMaxPbeIterations;

// A PKCS#12 file asks for more key derivation work than is accepted.
KAVO_EXCEPTION(EPkcs12WorkLimit, EOpenSslError);
// The same refusal naming the file the data was read from.
EPkcs12WorkLimit Pkcs12WorkLimitIn(const std::string& file_name, const EPkcs12WorkLimit& refusal);
// What `load` returns; a PKCS#12 refusal it raises names `file_name`.
template <typename Load>
auto NamingPkcs12File(const std::string& file_name, Load&& load) -> decltype(load()) {
  try {
    return load();
  } catch (const EPkcs12WorkLimit& refusal) {
    throw Pkcs12WorkLimitIn(file_name, refusal);
  }
}

// The work of one password-based algorithm (PBES1, PKCS#12 PBE, PBES2
// with PBKDF2 or scrypt): its iteration count, or N * r * p for scrypt; 0
// for an algorithm without such parameters. Nullopt when it asks for more
// than the limits above or cannot be read.
std::optional<uint64_t> PbeWork(const X509_ALGOR* algorithm);
// True when PbeWork has a value.
bool PbeWorkIsBounded(const X509_ALGOR* algorithm);
// The work everything a PKCS#12 structure lets OpenSSL derive before the
// password is known to be right adds up to: its MAC, its encrypted safes
// and the shrouded keys of its plain safes. Nullopt when one of them is
// over its own limit.
std::optional<uint64_t> Pkcs12Work(const PKCS12* p12);
// True when Pkcs12Work has a value of at most kMaxPkcs12Work.
bool Pkcs12WorkIsBounded(const PKCS12* p12);

// What a PKCS#12 file holds: its key, its certificate and the others.
struct Pkcs12Content {
  EvpPkeyPtr key;
  X509Ptr cert;
  X509StackPtr extra;
};

// Parses DER PKCS#12 with `password`; false when it is no PKCS#12 or the
// password is wrong. One that asks for too much work (Pkcs12WorkIsBounded)
// is refused before anything is derived: EPkcs12WorkLimit says why.
// OpenSSL's error queue is left empty.
bool ParsePkcs12(std::string_view der, const std::string& password, Pkcs12Content& out);
// True when the encrypted PKCS#8 keys of the data (DER, or the "ENCRYPTED
// PRIVATE KEY" blocks of PEM text) are bounded; data holding none is.
bool EncryptedKeyWorkIsBounded(std::string_view data);

// Paths of the libcrypto and libssl files this process actually runs with,
// found from the addresses of their symbols. Throws EOpenSslError when a
// library cannot be located.
struct OpenSslLibraries {
  std::string crypto;
  std::string ssl;
};
OpenSslLibraries LoadedOpenSslLibraries();

// The version text of the running libcrypto ("OpenSSL 3.0.15 3 Sep 2024").
std::string OpenSslVersionText();

}  // namespace kavo
