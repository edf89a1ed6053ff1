/*
 * Loads, checks, creates and saves X.509 certificates and RSA private keys on top of OpenSSL. File
 * and memory input goes through LoadCertData and LoadKeyData, which tell PEM, DER and PKCS#12
 * apart and give a null result for what they cannot load; the classes turn that into exceptions.
 * X509Certificate answers questions about a loaded certificate and verifies or encrypts with its
 * public key, while PrivateKey loads its key when first needed, asks for a password through a
 * callback, and signs or decrypts. Generate builds a new key and certificate, signed by itself or
 * by an authority. Expected OpenSSL failures clear the library's error queue, so that a later
 * error report does not pick up old entries.
 */
#include "packaging/x509.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "packaging/signer_policy.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/json.h"
#include "resources/crypto_messages.h"
#include "platform/hash_algo.h"

namespace kavo {

namespace {

// Marks the start of the envelope SealHybrid writes and OpenHybrid reads: these four characters,
// the sealed key's length in two bytes, the sealed key, the IV, then the encrypted data.
constexpr std::string_view kEnvelopeMagic = "KVE1";
constexpr size_t kEnvelopeIvSize = 16;

// Atomic because it is shared by the whole process: one thread may set the size while another is
// generating a certificate.
std::atomic<int> g_default_rsa_bits{2048};

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL takes these lengths as a signed long; a larger size would turn negative in the cast, so
// it is refused first.
long AsLong(size_t n) {
  if (n > static_cast<size_t>(LONG_MAX)) throw EOpenSslError("Data too large");
  return static_cast<long>(n);
}

// PEM pass-phrase callback: the password is handed over in `u`; an empty
// one refuses, so OpenSSL never falls back to prompting on the terminal.
int PemPassword(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* password = static_cast<const std::string*>(u);
  if (!password || password->empty() || size <= 0) return 0;
  // Copies at most `size` bytes, the room OpenSSL gives in `buf`. No terminating zero is needed,
  // since the returned length says how much was written.
  size_t n = std::min(password->size(), static_cast<size_t>(size));
  std::memcpy(buf, password->data(), n);
  return static_cast<int>(n);
}

// A null key counts as not RSA, so callers can pass the result of a failed load straight in.
bool IsRsa(const EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// One block of a PEM text. `header` holds the lines between the BEGIN line and the data, where the
// older encrypted key format keeps its cipher and IV; `der` is the decoded content, still
// encrypted if the block was.
struct PemBlock {
  std::string name;
  std::string header;
  std::string der;
};

// Every PEM block of `data` in order, whatever its label.
std::vector<PemBlock> ReadPemBlocks(std::string_view data) {
  std::vector<PemBlock> blocks;
  BioPtr bio = MemoryBio(data);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // Fails at the end of the data and also at a malformed block, so the blocks read before a
    // damaged one are still returned. Either way an error is left in the queue, which is cleared
    // after the loop.
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    // Owners are set up before the copy below, so OpenSSL's buffers are freed even if push_back
    // throws.
    OpenSslStringPtr n(name), h(header);
    OpenSslBytesPtr d(der);
    blocks.push_back({name, header ? header : "", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))});
  }
  OpenSslClearErrors();
  return blocks;
}

X509Ptr CertFromDer(std::string_view der) {
  const unsigned char* p = Bytes(der);
  // d2i_X509 advances `p` as it reads, which is why it gets a local pointer. Input that does not
  // decode gives null, which callers test.
  X509Ptr x(d2i_X509(nullptr, &p, AsLong(der.size())));
  OpenSslClearErrors();
  return x;
}

// A private key out of PEM (any kind OpenSSL reads, encrypted or not), plain
// DER (only without password), encrypted PKCS#8 DER, or PKCS#12.
EvpPkeyPtr LoadKeyData(std::string_view data, const std::string& password) {
  EvpPkeyPtr key;
  // Data that does not pass this check is given up before any decoder runs; the caller sees the
  // same null key as for data that does not load.
  if (!EncryptedKeyWorkIsBounded(data)) return key;
  if (IsPemData(data)) {
    BioPtr bio = MemoryBio(data);
    // The callback receives a pointer to the string itself and only reads it, so casting the const
    // away changes nothing.
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, PemPassword, const_cast<std::string*>(&password)));
  } else {
    // A given password means that the key is expected to be encrypted, so an unencrypted DER key
    // is tried only without one.
    if (password.empty()) {
      const unsigned char* p = Bytes(data);
      key.reset(d2i_AutoPrivateKey(nullptr, &p, AsLong(data.size())));
    }
    if (!key && !password.empty()) {
      BioPtr bio = MemoryBio(data);
      key.reset(d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, PemPassword, const_cast<std::string*>(&password)));
    }
    // Last attempt for binary data: a PKCS#12 container, tried with the password as given, empty
    // or not. A certificate inside it is dropped here.
    if (!key) {
      Pkcs12Content p12;
      if (ParsePkcs12(data, password, p12)) key = std::move(p12.key);
    }
  }
  OpenSslClearErrors();
  // Only RSA keys are handed on; an elliptic curve key that decoded well still comes back as null.
  if (!IsRsa(key.get())) key.reset();
  return key;
}

bool KeyMatches(X509* cert, EVP_PKEY* key) {
  // Compares the public key in the certificate with the public half of the private key. A null on
  // either side is a mismatch, and the error OpenSSL queues for a mismatch is cleared.
  bool ok = cert && key && X509_check_private_key(cert, key) == 1;
  OpenSslClearErrors();
  return ok;
}

// What LoadCertData found. `key` is set only for kCertWithPrivateKey; a null `cert` means that
// nothing loaded.
struct LoadedCert {
  X509Ptr cert;
  EvpPkeyPtr key;
};

// One certificate out of `data` following the content rules of
// X509Certificate::CreateFromData; an empty result when nothing loads.
LoadedCert LoadCertData(std::string_view data, CertContent content, const std::string& password) {
  LoadedCert out;
  bool pem = IsPemData(data);
  switch (content) {
    case CertContent::kCertOnly: {
      if (pem) {
        // The first block, whatever its label, must be the certificate.
        std::vector<PemBlock> blocks = ReadPemBlocks(data);
        // A file with the private key before the certificate therefore loads nothing here, and PEM
        // data gets no PKCS#12 attempt.
        if (!blocks.empty()) out.cert = CertFromDer(blocks.front().der);
        return out;
      }
      out.cert = CertFromDer(data);
      // Binary data is tried as a bare certificate first; only if that fails is it opened as
      // PKCS#12, from which just the certificate is taken.
      if (!out.cert) {
        Pkcs12Content p12;
        if (ParsePkcs12(data, password, p12)) out.cert = std::move(p12.cert);
      }
      return out;
    }
    case CertContent::kCertWithPrivateKey: {
      if (pem) {
        std::vector<PemBlock> blocks = ReadPemBlocks(data);
        const PemBlock* cert_block = nullptr;
        const PemBlock* key_block = nullptr;
        // The pointers refer into `blocks`, which must not change while they are in use. Any block
        // with a label other than "CERTIFICATE" counts as the key, and if there are several the
        // last one wins.
        int cert_blocks = 0;
        for (const PemBlock& b : blocks) {
          if (b.name == "CERTIFICATE") {
            ++cert_blocks;
            cert_block = &b;
          } else {
            key_block = &b;
          }
        }
        // Exactly one certificate is accepted: with a chain of two it would not be clear which one
        // belongs to the key.
        if (cert_blocks != 1 || !key_block) return {};
        X509Ptr cert = CertFromDer(cert_block->der);
        // Writes the key block out again as a PEM text of its own, with its header. LoadKeyData
        // can then decrypt it like any other PEM key, including the older format that needs the
        // header.
        BioPtr rebuilt = NewMemoryBio();
        if (!cert || PEM_write_bio(rebuilt.get(), key_block->name.c_str(), key_block->header.c_str(),
                                   Bytes(key_block->der), AsLong(key_block->der.size())) <= 0) {
          OpenSslClearErrors();
          return {};
        }
        EvpPkeyPtr key = LoadKeyData(BioContent(rebuilt.get()), password);
        // A key that failed to load is null and fails this test too, so a wrong password and a
        // foreign key both end in an empty result.
        if (!KeyMatches(cert.get(), key.get())) return {};
        out.cert = std::move(cert);
        out.key = std::move(key);
        return out;
      }
      Pkcs12Content p12;
      // The key comes straight from the container, not through LoadKeyData, so the RSA test has to
      // be made here.
      if (!ParsePkcs12(data, password, p12) || !IsRsa(p12.key.get()) || !KeyMatches(p12.cert.get(), p12.key.get()))
        return {};
      out.cert = std::move(p12.cert);
      out.key = std::move(p12.key);
      return out;
    }
    case CertContent::kPrivateKeyOnly:
      // A certificate object always holds a certificate.
      return {};
  }
  // Reached only by a value outside the enum; the switch returns for each named one.
  return {};
}

CertTime AsnTimeToCertTime(const ASN1_TIME* t) {
  // A null time gives the epoch value, which IsWithinDates reads as "no date".
  if (!t) return {};
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    OpenSslClearErrors();
    return {};
  }
  // Counted here rather than by timegm, which takes a lock of glibc's that a
  // fork does not (a login checks its certificate without the interpreter's
  // lock). Years 0 to 9999 fit in milliseconds; CertTimeFromUnixMs clamps.
  using namespace std::chrono;
  // struct tm counts years from 1900 and months from 0: 5 March 2024 arrives as 124, 2, 5 and
  // becomes 2024, 3, 5.
  const sys_days date = year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                       day(static_cast<unsigned>(tm.tm_mday)));
  const milliseconds since_epoch = date.time_since_epoch() + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  return CertTimeFromUnixMs(since_epoch.count());
}

DateTime AsnTimeToDateTime(const ASN1_TIME* t) {
  struct tm tm {};
  // The failure value here is 0, also used below when the date does not fit a DateTime.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
    OpenSslClearErrors();
    return 0;
  }
  const DateTimeParts parts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
  DateTime out = 0;
  return TryEncodeDateTime(parts, out) ? out : 0;
}

std::string NameEntry(const X509_NAME* name, int nid) {
  if (!name) return {};
  // Starting after index -1 finds the first entry of this kind; a name with two common names
  // yields the first one.
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the certificate uses into UTF-8 in a new buffer. A negative
  // length is a failure, in which case there is no buffer to free.
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    OpenSslClearErrors();
    return {};
  }
  OpenSslBytesPtr owned(utf8);
  return std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
}

std::string NameText(const X509_NAME* name, unsigned long flags) {
  if (!name) return {};
  BioPtr bio = NewMemoryBio();
  // The flags decide the order and escaping of the name. A negative return is the error sign, as
  // the normal result is a length.
  if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) ThrowOpenSslError("X509_NAME_print_ex");
  return BioContent(bio.get());
}

std::string NameSha1(const X509_NAME* name) {
  if (!name) return {};
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d allocates the buffer itself and the caller has to free it.
  // The hash covers the encoded name, so two names that print alike but use different string types
  // hash differently.
  int len = i2d_X509_NAME(name, &der);
  if (len < 0) ThrowOpenSslError("i2d_X509_NAME");
  OpenSslBytesPtr owned(der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(der, static_cast<size_t>(len), md, &md_len, DigestOf(HashAlgo::kSha1), nullptr) != 1)
    ThrowOpenSslError("SHA-1 of a certificate name");
  return HexLower(std::string_view(reinterpret_cast<char*>(md), md_len));
}

// The extension as OpenSSL prints it, empty when absent.
std::string ExtensionText(X509* x, int nid) {
  int idx = X509_get_ext_by_NID(x, nid, -1);
  if (idx < 0) return {};
  X509_EXTENSION* ext = X509_get_ext(x, idx);
  BioPtr bio = NewMemoryBio();
  // An extension that OpenSSL cannot print gives an empty text, the same answer as a missing one.
  if (X509V3_EXT_print(bio.get(), ext, 0, 0) != 1) {
    OpenSslClearErrors();
    return {};
  }
  return BioContent(bio.get());
}

std::string Digest(std::string_view data, HashAlgo algo) {
  const EVP_MD* md = DigestOf(algo);
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)
    ThrowOpenSslError("Digest");
  std::string out;
  // Digests with extendable output have no fixed length and need their own final call, told how
  // many bytes to produce; the size OpenSSL reports for the algorithm is used.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    out.resize(static_cast<size_t>(EVP_MD_get_size(md)));
    if (EVP_DigestFinalXOF(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1)
      ThrowOpenSslError("Digest");
  } else {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), buf, &len) != 1) ThrowOpenSslError("Digest");
    out.assign(reinterpret_cast<char*>(buf), len);
  }
  return out;
}

// Key usage as OpenSSL answers it, read as a signed number: a certificate
// without the extension (all bits set) counts as having none.
uint32_t KeyUsage(X509* x) {
  // Example: an absent extension is reported as 0xFFFFFFFF, which reads as -1 and becomes 0.
  // Without this step every usage test would succeed on such a certificate.
  auto ku = static_cast<int32_t>(X509_get_key_usage(x));
  return ku > 0 ? static_cast<uint32_t>(ku) : 0;
}
uint32_t ExtendedKeyUsage(X509* x) {
  // Same reading as in KeyUsage: a certificate that does not list extended usages has none of them
  // here.
  auto xku = static_cast<int32_t>(X509_get_extended_key_usage(x));
  return xku > 0 ? static_cast<uint32_t>(xku) : 0;
}

std::string PemOfKey(EVP_PKEY* key, const std::string& password) {
  BioPtr bio = NewMemoryBio();
  // Writes PKCS#8 either way: unencrypted for an empty password, otherwise encrypted with
  // AES-256-CBC under a key derived from the password.
  int ok = password.empty()
               ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PKCS8PrivateKey(bio.get(), key, CipherOf(CipherAlgo::kAes256Cbc), password.data(),
                                               static_cast<int>(password.size()), nullptr, nullptr);
  if (ok != 1) ThrowOpenSslError("Unable to write the private key as PEM");
  return BioContent(bio.get());
}

// One routine for both directions, so that padding and digests cannot drift apart. With SHA-1 the
// padding takes 42 bytes, so a 2048-bit key encrypts at most 256 - 42 = 214 bytes; longer data
// makes OpenSSL fail and this throws.
std::string RsaOaep(EVP_PKEY* key, std::string_view data, bool encrypt) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) ThrowOpenSslError("EVP_PKEY_CTX_new");
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), DigestOf(HashAlgo::kSha1)) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), DigestOf(HashAlgo::kSha1)) != 1)
    ThrowOpenSslError("RSA-OAEP set-up");
  size_t out_len = 0;
  // Called twice. With a null output it only sets `out_len` to the room needed; the second call
  // takes that as the capacity and replaces it with the length really written.
  auto run = [&](unsigned char* out) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &out_len, Bytes(data), data.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, &out_len, Bytes(data), data.size());
  };
  if (run(nullptr) != 1) ThrowOpenSslError(encrypt ? "RSA-OAEP encryption" : "RSA-OAEP decryption");
  std::string out(out_len, '\0');
  if (run(reinterpret_cast<unsigned char*>(out.data())) != 1)
    ThrowOpenSslError(encrypt ? "RSA-OAEP encryption" : "RSA-OAEP decryption");
  // Needed for decryption above all: a 2048-bit key asks for room for a whole block although the
  // plain text may be a few bytes.
  out.resize(out_len);
  return out;
}

// Encrypts data of any length up to INT_MAX: a fresh AES-128 key encrypts the data and the RSA key
// encrypts only that AES key. With a 2048-bit RSA key the part before the encrypted data takes 4 +
// 2 + 256 + 16 = 278 bytes.
std::string SealHybrid(EVP_PKEY* public_key, std::string_view data) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) ThrowOpenSslError("EVP_CIPHER_CTX_new");
  std::string sealed_key(static_cast<size_t>(EVP_PKEY_get_size(public_key)), '\0');
  unsigned char iv[kEnvelopeIvSize];
  unsigned char* ek = reinterpret_cast<unsigned char*>(sealed_key.data());
  int ek_len = 0;
  EVP_PKEY* keys[1] = {public_key};
  // Generates the random session key and IV, and stores the session key encrypted with the public
  // key in `sealed_key`, which was sized for the largest result that key can give.
  if (EVP_SealInit(ctx.get(), CipherOf(CipherAlgo::kAes128Ctr), &ek, &ek_len, iv, keys, 1) != 1) ThrowOpenSslError("EVP_SealInit");
  sealed_key.resize(static_cast<size_t>(ek_len));
  // The length field has two bytes, so a longer key could not be written down correctly.
  if (sealed_key.size() > 0xFFFF) throw EOpenSslError("Sealed session key too large");
  std::string out(kEnvelopeMagic);
  // High byte first: a length of 256 is written as 01 00, the order OpenHybrid reads.
  out += static_cast<char>(sealed_key.size() >> 8);
  out += static_cast<char>(sealed_key.size() & 0xFF);
  out += sealed_key;
  out.append(reinterpret_cast<char*>(iv), kEnvelopeIvSize);
  size_t head = out.size();
  // Leaves 16 spare bytes as room for a final block. Counter mode adds none, so the resize at the
  // end cuts back to exactly the length of the data.
  out.resize(head + data.size() + 16);
  int len = 0, fin = 0;
  // OpenSSL takes this length as an int, so the test has to come before the cast below.
  if (data.size() > static_cast<size_t>(INT_MAX)) throw EOpenSslError("Data too large to encrypt");
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + head);
  if (EVP_SealUpdate(ctx.get(), dst, &len, Bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_SealFinal(ctx.get(), dst + len, &fin) != 1)
    ThrowOpenSslError("Hybrid encryption");
  out.resize(head + static_cast<size_t>(len + fin));
  return out;
}

// Empty when `data` is not our envelope or does not open with `key`.
std::string OpenHybrid(EVP_PKEY* key, std::string_view data) {
  // Also makes sure that the two length bytes exist before they are read.
  if (data.size() < kEnvelopeMagic.size() + 2 || data.substr(0, kEnvelopeMagic.size()) != kEnvelopeMagic) return {};
  size_t pos = kEnvelopeMagic.size();
  // The casts to unsigned char matter: where char is signed, a byte of 0x80 or more would be
  // widened as a negative number and spoil the length.
  size_t ek_len = (static_cast<size_t>(static_cast<unsigned char>(data[pos])) << 8) |
                  static_cast<unsigned char>(data[pos + 1]);
  pos += 2;
  // Checks the length read from the data against what is there, before the pieces are cut out. The
  // length is at most 65535, so the sum cannot overflow.
  if (data.size() < pos + ek_len + kEnvelopeIvSize) return {};
  std::string_view ek = data.substr(pos, ek_len);
  std::string_view iv = data.substr(pos + ek_len, kEnvelopeIvSize);
  std::string_view body = data.substr(pos + ek_len + kEnvelopeIvSize);
  if (body.size() > static_cast<size_t>(INT_MAX)) return {};
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size() + 16, '\0');
  int len = 0, fin = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The chain stops at the first failing step, so no later call works on a context that was not
  // set up. EVP_OpenInit signals success with a nonzero number that need not be 1, hence the
  // different test.
  bool ok = ctx &&
            EVP_OpenInit(ctx.get(), CipherOf(CipherAlgo::kAes128Ctr), Bytes(ek), static_cast<int>(ek.size()), Bytes(iv), key) > 0 &&
            EVP_OpenUpdate(ctx.get(), dst, &len, Bytes(body), static_cast<int>(body.size())) == 1 &&
            EVP_OpenFinal(ctx.get(), dst + len, &fin) == 1;
  OpenSslClearErrors();
  if (!ok) return {};
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

// Looks for the word anywhere in the text, since it stands in the BEGIN line of an encrypted
// PKCS#8 key but in a header line of the older format. PrivateKey::Create uses the answer to put
// off loading.
bool IsEncryptedPem(std::string_view data) {
  return IsPemData(data) && data.find("ENCRYPTED") != std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------

bool IsPemData(std::string_view data) {
  size_t begin = data.find("-----BEGIN");
  // The END mark must follow the BEGIN mark. Only the marks are looked at, so data that passes may
  // still fail to decode.
  return begin != std::string_view::npos && data.find("-----END", begin) != std::string_view::npos;
}

// VerifySignature puts these names into its error text. They are literals, so the returned view
// stays valid.
std::string_view CertValidityName(CertValidity validity) {
  switch (validity) {
    case CertValidity::kUnknown: return "Unknown";
    case CertValidity::kValidSigned: return "ValidSigned";
    case CertValidity::kValidSelfSigned: return "ValidSelfSigned";
    case CertValidity::kNotSupported: return "NotSupported";
    case CertValidity::kBadParameter: return "BadParameter";
    case CertValidity::kCorrupted: return "Corrupted";
    case CertValidity::kInvalidDate: return "InvalidDate";
    case CertValidity::kUnknownAuthority: return "UnknownAuthority";
    case CertValidity::kDeprecatedAuthority: return "DeprecatedAuthority";
    case CertValidity::kInvalidSignature: return "InvalidSignature";
    case CertValidity::kRevoked: return "Revoked";
    case CertValidity::kWrongUsage: return "WrongUsage";
  }
  return "Unknown";
}

int DefaultRsaKeySize() { return g_default_rsa_bits.load(); }

bool SetDefaultRsaKeySize(int bits) {
  // Any other size is refused and the current one stays in force; the caller learns of it only
  // from the result.
  if (bits != 2048 && bits != 3072 && bits != 4096 && bits != 7680) return false;
  g_default_rsa_bits.store(bits);
  return true;
}

// Prepares a chain check without running it. The context refers to `store`, `leaf` and `untrusted`
// without owning them, so they must outlive it.
X509StoreCtxPtr NewChainVerifyContext(X509_STORE* store, X509* leaf, STACK_OF(X509) * untrusted,
                                      bool no_time_check) {
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted) != 1) ThrowOpenSslError("X509_STORE_CTX_init");
  X509VerifyParamPtr param(X509_VERIFY_PARAM_new());
  if (!param) ThrowOpenSslError("X509_VERIFY_PARAM_new");
  // The partial chain flag lets any certificate in the store end the chain, even an intermediate
  // one; without it OpenSSL insists on reaching a self-signed root.
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_POLICY_CHECK;
  if (no_time_check) flags |= X509_V_FLAG_NO_CHECK_TIME;
  X509_VERIFY_PARAM_set_flags(param.get(), flags);
  // Limits how many intermediate certificates a chain may have.
  X509_VERIFY_PARAM_set_depth(param.get(), 5);
  // No weak key and no MD5 or SHA-1 signature anywhere in the chain
  // (packaging/signer_policy.h).
  X509_VERIFY_PARAM_set_auth_level(param.get(), kSignerSecurityLevel);
  // The context takes ownership, hence release(). This replaces the parameters the context got at
  // its start, so everything has to be set on `param` before.
  X509_STORE_CTX_set0_param(ctx.get(), param.release());
  return ctx;
}

void WritePrivateFile(const std::string& path, std::string_view content) {
  // The replacement keeps the mode of the file it replaces; make sure that
  // mode gives nothing to group and others first.
  struct stat st {};
  // Example: mode 0644 has 044 in the group and other bits and becomes 0600; a file at 0600 needs
  // no change. This must precede the write, or the new key would be readable under the old mode.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    if (::chmod(path.c_str(), st.st_mode & 0700) != 0)
      throw EFCreateError("Unable to restrict the permissions of file \"" + path + "\": " + ErrnoText(errno));
  }
  WriteFileAtomic(path, content, 0600);
}

X509CertificatePtr LoadX509CertificateFromFile(const std::string& file_name) {
  return X509Certificate::Create(file_name, CertContent::kCertOnly, {});
}

// ---------------------------------------------------------------------------
// X509Certificate

X509Certificate::X509Certificate(X509Ptr x509, EvpPkeyPtr private_key)
    : x509_(std::move(x509)), private_key_(std::move(private_key)) {
  // Computed once here because GetFingerprint returns it for SHA-256. An object without a
  // certificate keeps an empty text.
  if (x509_) sha256_ = HexLower(Digest(AsDer(), HashAlgo::kSha256));
}

X509CertificatePtr X509Certificate::Create(const std::string& file_name, CertContent content,
                                           const std::string& password) {
  std::string data = ReadWholeFile(file_name, kCertificateFile);
  X509CertificatePtr cert = NamingPkcs12File(file_name, [&] { return CreateFromData(data, content, password); });
  // Set only after the data has loaded; SaveToFile uses it when called with an empty name.
  cert->SetFileName(file_name);
  return cert;
}

X509CertificatePtr X509Certificate::CreateFromData(std::string_view data, CertContent content,
                                                   const std::string& password) {
  if (data.empty()) throw EKavoException(std::string(kRsEmptyPemData));
  LoadedCert loaded = LoadCertData(data, content, password);
  if (!loaded.cert) {
    // Data read with its key that is not PEM can only be PKCS#12: what does
    // not load is a wrong password (or no key data at all), as the message
    // says, and a caller asking for a key must be able to tell it.
    if (!IsPemData(data) && content != CertContent::kCertWithPrivateKey)
      throw EKavoException(std::string(kRsNotPemData));
    // PEM data that holds no loadable certificate ends here as well, even when no key was asked
    // for.
    throw EKavoBadKeyPassword(std::string(kRsBadKeyDataOrBadKeyPassword));
  }
  return std::make_shared<X509Certificate>(std::move(loaded.cert), std::move(loaded.key));
}

X509CertificatePtr X509Certificate::CreateFromX509(X509Ptr x509) {
  return std::make_shared<X509Certificate>(std::move(x509));
}

X509* X509Certificate::GetX509() const {
  // Every access that needs a certificate goes through this test, so an empty object throws
  // instead of handing OpenSSL a null. The returned pointer is borrowed and must not be freed by
  // the caller.
  if (!x509_) throw EKavoException(std::string(kMsgEmptyCertificateObject));
  return x509_.get();
}

// Reports trouble in the returned text instead of throwing: "null" for an empty object, "error:
// ..." when a field cannot be read. Only the normal result is a JSON object.
std::string X509Certificate::AsJson() const {
  if (!x509_) return "null";
  try {
    Json doc = Json::object();
    doc["subject"] = GetCN();
    doc["issuer"] = GetIssuer();
    doc["fingerprint"] = GetFingerprint(HashAlgo::kSha256);
    return JsonToText(doc);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

EvpPkeyPtr X509Certificate::GetPKey() const {
  // X509_get_pubkey returns a reference of its own, so the key stays usable after the certificate
  // is gone.
  EvpPkeyPtr key(X509_get_pubkey(GetX509()));
  if (!key) ThrowOpenSslError("Unable to read the public key of certificate " + GetCN());
  return key;
}

// The first failing check decides the answer: parameters, key usage, dates, then the signature.
// The verdict concerns this certificate's key and the data; no chain to an authority is followed
// here.
CertValidity X509Certificate::Verify(std::string_view data, std::string_view signature, bool no_time_check,
                                     CertTime valid_at) const {
  X509* x = GetX509();
  if (data.empty() || signature.empty()) return CertValidity::kBadParameter;
  if (!HasDigitalSignatureUsage()) return CertValidity::kWrongUsage;
  if (!no_time_check) {
    // The epoch is the "not given" value of `valid_at` and means now.
    CertTime when = valid_at == CertTime{} ? std::chrono::system_clock::now() : valid_at;
    if (!IsDateValidAt(when)) return CertValidity::kDeprecatedAuthority;
  }
  EvpPkeyPtr key = GetPKey();
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // Must use the same digest and padding as PrivateKey::Sign: SHA-256 with the RSA default.
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative number for an error; only 1
  // counts as verified.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, DigestOf(HashAlgo::kSha256), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(data), data.size()) == 1;
  OpenSslClearErrors();
  if (!ok) return CertValidity::kInvalidSignature;
  // Decided by comparing the two names, not the key identifiers that IsSelfSigned looks at first.
  if (X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)) == 0) return CertValidity::kValidSelfSigned;
  return CertValidity::kValidSigned;
}

bool X509Certificate::VerifySignature(std::string_view data, std::string_view signature, std::string& error,
                                      bool allow_self_signed, bool no_time_check, CertTime valid_at) const {
  error.clear();
  CertValidity v = Verify(data, signature, no_time_check, valid_at);
  // A self-signed certificate passes only if the caller allows it; otherwise the error text names
  // ValidSelfSigned although the signature matched.
  if (v == CertValidity::kValidSigned || (v == CertValidity::kValidSelfSigned && allow_self_signed)) return true;
  error = FormatUtf8(kMsgVerifyError, CertValidityName(v));
  return false;
}

std::string X509Certificate::AsPem() const {
  BioPtr bio = NewMemoryBio();
  if (PEM_write_bio_X509(bio.get(), GetX509()) != 1) ThrowOpenSslError("PEM_write_bio_X509");
  return BioContent(bio.get());
}

std::string X509Certificate::AsDer() const {
  unsigned char* der = nullptr;
  // The null pointer makes i2d allocate the buffer, which `owned` then frees.
  int len = i2d_X509(GetX509(), &der);
  if (len < 0) ThrowOpenSslError("i2d_X509");
  OpenSslBytesPtr owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len));
}

void X509Certificate::SaveToFile(const std::string& file_name) {
  WriteFileAtomic(file_name.empty() ? file_name_ : file_name, AsPem());
  file_name_ = file_name;
}

std::string X509Certificate::Encrypt(std::string_view data, bool use_rsa_oaep) const {
  EvpPkeyPtr key = GetPKey();
  // This way has the small size limit of RSA-OAEP and ignores the key usage; the other one takes
  // long data but wants a usage bit.
  if (use_rsa_oaep) return RsaOaep(key.get(), data, true);
  // Returns an empty text, not an exception, when the certificate does not permit encrypting data.
  // One without a key usage extension counts as not permitting it, so callers have to test for an
  // empty result.
  if ((KeyUsage(GetX509()) & (KU_DATA_ENCIPHERMENT | KU_ENCIPHER_ONLY)) == 0) return {};
  return SealHybrid(key.get(), data);
}

CertTime CertTimeFromUnixMs(int64_t ms) {
  using std::chrono::milliseconds;
  // The limits of the clock in milliseconds. With a nanosecond clock the largest is 9223372036854
  // ms, in the year 2262; a certificate dated 9999 would overflow the conversion, so it is clamped
  // to that limit.
  constexpr int64_t kMax = std::chrono::duration_cast<milliseconds>(CertTime::duration::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<milliseconds>(CertTime::duration::min()).count();
  return CertTime(std::chrono::duration_cast<CertTime::duration>(milliseconds(std::clamp(ms, kMin, kMax))));
}

bool X509Certificate::IsDateValid() const { return IsDateValidAt(std::chrono::system_clock::now()); }

bool X509Certificate::IsDateValidAt(CertTime when) const {
  // An empty object is simply not valid; the getters below would throw.
  if (!x509_) return false;
  return IsWithinDates(GetNotBefore(), GetNotAfter(), when);
}

bool X509Certificate::IsWithinDates(CertTime not_before, CertTime not_after, CertTime when) {
  // Only the epoch itself means "no date": a certificate that expired
  // before 1970 has expired.
  // A certificate's dates count whole seconds, and so do signature dates:
  // compared at that precision, a signature made in the second the
  // certificate was issued falls within it (its first second is valid,
  // as in OpenSSL's own check).
  const CertTime second = std::chrono::floor<std::chrono::seconds>(when);
  // The end is exclusive: with not_after at 12:00:00, 11:59:59.9 is still valid and 12:00:00 is
  // not. The start is inclusive: a moment at 12:00:00.4 is floored to 12:00:00 and meets a
  // not_before of 12:00:00.
  bool after_ok = not_after == CertTime{} || not_after > second;
  bool before_ok = not_before == CertTime{} || not_before <= second;
  return after_ok && before_ok;
}

// False for a certificate without a key usage extension, which makes Verify answer kWrongUsage.
bool X509Certificate::HasDigitalSignatureUsage() const { return (KeyUsage(GetX509()) & KU_DIGITAL_SIGNATURE) != 0; }
bool X509Certificate::IsCA() const { return (X509_get_extension_flags(GetX509()) & EXFLAG_CA) != 0; }
// Code signing has to be listed by name; the "any usage" entry sets a different bit and does not
// count.
bool X509Certificate::IsCodeSigning() const { return (ExtendedKeyUsage(GetX509()) & XKU_CODE_SIGN) != 0; }
bool X509Certificate::IsServerAuth() const { return (ExtendedKeyUsage(GetX509()) & XKU_SSL_SERVER) != 0; }
bool X509Certificate::IsClientAuth() const { return (ExtendedKeyUsage(GetX509()) & XKU_SSL_CLIENT) != 0; }

bool X509Certificate::IsSelfSigned() const {
  std::string ski = GetSubjectKeyIdentifier();
  std::string aki = GetAuthorityKeyIdentifier();
  // A certificate made by Generate without an authority carries the same identifier in both places
  // and is recognized here.
  if (aki == ski) return true;
  // Reached without an authority identifier only if there is a subject identifier; the two names
  // then decide.
  if (aki.empty()) return GetSubjectDN() == GetIssuerDN();
  return false;
}

std::string X509Certificate::GetSerialNumber() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(GetX509());
  BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) ThrowOpenSslError("Serial number");
  // The big number is written out as plain bytes, highest first, without the extra zero byte that
  // DER may put in front.
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  // The number zero has no bytes at all; one zero byte makes it print as 00.
  if (bytes.empty()) bytes.assign(1, '\0');
  return HexLower(bytes, ":");
}

std::vector<std::string> X509Certificate::GetSubjectAltNames() const {
  std::string text = ExtensionText(GetX509(), NID_subject_alt_name);
  std::vector<std::string> items;
  std::string item;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The extension prints as one line such as "DNS:a, DNS:b"; commas, blanks and line ends all
    // separate, so this gives "DNS:a" and "DNS:b" with their type prefix kept.
    if (ch == ',' || (c >= 1 && c <= 32)) {
      if (!item.empty()) items.push_back(std::move(item));
      // A moved-from string has no guaranteed content, so it is emptied before the next item is
      // collected.
      item.clear();
    } else {
      item += ch;
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

CertTime X509Certificate::GetNotBefore() const { return AsnTimeToCertTime(X509_get0_notBefore(GetX509())); }
CertTime X509Certificate::GetNotAfter() const { return AsnTimeToCertTime(X509_get0_notAfter(GetX509())); }
DateTime X509Certificate::GetNotBeforeDate() const { return AsnTimeToDateTime(X509_get0_notBefore(GetX509())); }
DateTime X509Certificate::GetNotAfterDate() const { return AsnTimeToDateTime(X509_get0_notAfter(GetX509())); }
std::string X509Certificate::GetCN() const { return NameEntry(X509_get_subject_name(GetX509()), NID_commonName); }
std::string X509Certificate::GetOrganization() const {
  return NameEntry(X509_get_subject_name(GetX509()), NID_organizationName);
}
// The RFC 2253 form lists the name from its last entry to its first, separated by commas, and
// escapes non-ASCII characters.
std::string X509Certificate::GetSubjectDN() const { return NameText(X509_get_subject_name(GetX509()), XN_FLAG_RFC2253); }
std::string X509Certificate::GetIssuerCN() const { return NameEntry(X509_get_issuer_name(GetX509()), NID_commonName); }
std::string X509Certificate::GetIssuerDN() const { return NameText(X509_get_issuer_name(GetX509()), XN_FLAG_RFC2253); }
// Despite the name, the result is the hexadecimal SHA-1 of the encoded name, not a readable line.
std::string X509Certificate::GetSubjectOneLine() const { return NameSha1(X509_get_subject_name(GetX509())); }
std::string X509Certificate::GetIssuer() const {
  // Differs from GetIssuerDN only in leaving out the escaping of bytes above 127, so an accented
  // letter appears as UTF-8 and not as \C3\A9.
  return NameText(X509_get_issuer_name(GetX509()), XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
}
std::string X509Certificate::GetIssuerOneLine() const { return NameSha1(X509_get_issuer_name(GetX509())); }

std::string X509Certificate::GetFingerprint(HashAlgo algo) const {
  // An empty object takes the path below, where AsDer throws.
  if (algo == HashAlgo::kSha256 && x509_) return sha256_;
  return HexLower(Digest(AsDer(), algo));
}

std::string X509Certificate::GetSubjectKeyIdentifier() const {
  std::string text = ExtensionText(GetX509(), NID_subject_key_identifier);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string X509Certificate::GetAuthorityKeyIdentifier() const {
  std::string text = ExtensionText(GetX509(), NID_authority_key_identifier);
  // OpenSSL may or may not print the "keyid:" label in front; removing it makes the text
  // comparable with the subject key identifier.
  if (text.size() >= 6 && strncasecmp(text.c_str(), "keyid:", 6) == 0) text.erase(0, 6);
  // Lines after the first can give the issuer's name and serial number, which are no part of the
  // identifier: "keyid:AB:CD" followed by such lines becomes "AB:CD".
  if (size_t lf = text.find('\n'); lf != std::string::npos) text.erase(lf);
  return text;
}

bool X509Certificate::LoadPrivateKey(std::string_view key_data, const std::string& password) {
  EvpPkeyPtr key = LoadKeyData(key_data, password);
  // A key that does not load or does not belong to this certificate leaves the present key in
  // place.
  if (!KeyMatches(GetX509(), key.get())) return false;
  private_key_ = std::move(key);
  return true;
}

// ---------------------------------------------------------------------------
// Generation

namespace {

std::vector<std::string> SplitSubjects(const std::string& subjects) {
  std::vector<std::string> names;
  size_t start = 0;
  // Uses <= so that the piece after the last comma is handled as well; without a further comma
  // `start` becomes size + 1 and the loop ends.
  while (start <= subjects.size()) {
    size_t comma = subjects.find(',', start);
    if (comma == std::string::npos) comma = subjects.size();
    std::string name = subjects.substr(start, comma - start);
    size_t b = name.find_first_not_of(" \t");
    size_t e = name.find_last_not_of(" \t");
    // Blank pieces are dropped: "a, ,b" gives "a" and "b", and an empty text gives no names.
    if (b != std::string::npos) names.push_back(name.substr(b, e - b + 1));
    start = comma + 1;
  }
  return names;
}

void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  // Fields left empty are omitted from the name. Values are UTF-8, and OpenSSL enforces the length
  // limits of the field, so a country that is not two characters long throws.
  if (value.empty()) return;
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, Bytes(value), static_cast<int>(value.size()), -1, 0) != 1)
    ThrowOpenSslError(FormatUtf8(kMsgGenerateError, std::string("subject ") + field));
}

void AddConfExtension(X509* x, int nid, const std::string& value) {
  // No issuer or subject context is passed, so only values that stand for themselves work here;
  // the key identifiers are therefore built separately. X509_add_ext stores a copy and `ext` is
  // freed on return.
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1)
    ThrowOpenSslError(FormatUtf8(kMsgGenerateError, OBJ_nid2sn(nid)));
}

// SHA-1 of the public key bits, the usual subject key identifier.
std::string PublicKeyId(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Reads the key already stored in the certificate, so X509_set_pubkey has to come first.
  if (X509_pubkey_digest(x, DigestOf(HashAlgo::kSha1), md, &len) != 1) ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "keyid"));
  return std::string(reinterpret_cast<char*>(md), len);
}

void AddKeyIdentifiers(X509* x, const std::string& subject_id, const std::string& authority_id) {
  Asn1OctetStringPtr ski(ASN1_OCTET_STRING_new());
  if (!ski || ASN1_OCTET_STRING_set(ski.get(), Bytes(subject_id), static_cast<int>(subject_id.size())) != 1 ||
      X509_add1_ext_i2d(x, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) != 1)
    ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "subjectKeyIdentifier"));
  // An empty identifier means that the issuer has none, and the extension is left out.
  if (authority_id.empty()) return;
  AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
  if (!akid) ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "authorityKeyIdentifier"));
  // The identifier belongs to `akid` from here on and is freed along with it.
  akid->keyid = ASN1_OCTET_STRING_new();
  if (!akid->keyid ||
      ASN1_OCTET_STRING_set(akid->keyid, Bytes(authority_id), static_cast<int>(authority_id.size())) != 1 ||
      X509_add1_ext_i2d(x, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1)
    ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "authorityKeyIdentifier"));
}

}  // namespace

// Makes a new RSA key and a certificate for it. Names, dates, key and extensions go in first, the
// signature comes last, and the result is returned together with the private key.
X509CertificatePtr X509Certificate::Generate(const CertGenerateParams& params) {
  if (params.validity_days < 1) throw ECryptCert(FormatUtf8(kMsgGenerateError, "ExpireDays"));
  std::vector<std::string> names = SplitSubjects(params.subjects);
  std::string common_name = params.common_name;
  if (common_name.empty()) {
    if (names.empty()) throw ECryptCert(std::string(kMsgMissingSubject));
    // Without an explicit common name the first subject in the list serves as one; it also stays
    // in `names` for the alternative names.
    common_name = names.front();
  }
  CertUsages usages = params.usages;
  // The flags only add usages to those in `params.usages`; a false flag does not take one away.
  if (params.is_ca) usages |= kCuCA | kCuCrlSign;
  if (params.is_code_signing) usages |= kCuCodeSign;
  if (params.is_client_auth) usages |= kCuTlsClient;
  if (params.is_server_auth) usages |= kCuTlsServer;

  X509* issuer_x509 = nullptr;
  EVP_PKEY* signing_key = nullptr;
  if (params.authority) {
    // Borrowed from the authority, which `params` keeps alive during the call. Its missing key is
    // reported before the slow key generation starts.
    issuer_x509 = params.authority->GetX509();
    signing_key = params.authority->GetPrivateKey();
    if (!signing_key)
      throw ECryptCert(FormatStr(kMsgMissingCaPrivateKey, params.authority->GetCN()));
  }

  EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(DefaultRsaKeySize())));
  if (!key) ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "RSA key"));
  // Without an authority the new key signs its own certificate.
  if (!signing_key) signing_key = key.get();

  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "X509"));

  std::string serial = CryptoRandom(20);
  // Clears the sign bit: a first byte of 0x9C becomes 0x1C. Otherwise DER would put a zero byte in
  // front and the serial would take 21 bytes, one more than certificates may use.
  serial[0] = static_cast<char>(serial[0] & 0x7F);
  if (serial[0] == 0) serial[0] = 1;  // keep all 20 bytes significant
  BignumPtr bn(BN_bin2bn(Bytes(serial), static_cast<int>(serial.size()), nullptr));
  // Writes into the serial number the certificate already owns, so there is nothing to hand over
  // or free.
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())))
    ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "serial"));

  X509NamePtr subject(X509_NAME_new());
  if (!subject) ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "subject"));
  AddNameEntry(subject.get(), "C", params.country);
  AddNameEntry(subject.get(), "L", params.locality);
  AddNameEntry(subject.get(), "O", params.organization);
  AddNameEntry(subject.get(), "OU", params.org_unit);
  AddNameEntry(subject.get(), "CN", common_name);
  AddNameEntry(subject.get(), "emailAddress", params.email_address);
  // Both calls copy the name. The issuer must be the authority's subject name exactly, since
  // chains are matched by it.
  if (X509_set_subject_name(x.get(), subject.get()) != 1 ||
      X509_set_issuer_name(x.get(), issuer_x509 ? X509_get_subject_name(issuer_x509) : subject.get()) != 1)
    ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "names"));

  // Valid from now for `validity_days` days. The certificate gets the new public key, whoever
  // signs it.
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), params.validity_days, 0, nullptr) ||
      X509_set_pubkey(x.get(), key.get()) != 1)
    ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "validity"));

  // Written in both cases, so that a certificate that is no authority says so explicitly.
  AddConfExtension(x.get(), NID_basic_constraints, (usages & kCuCA) ? "critical,CA:TRUE" : "critical,CA:FALSE");
  static constexpr const char* kKeyUsageNames[] = {"encipherOnly",     "cRLSign",         "keyCertSign",
                                                   "keyAgreement",     "dataEncipherment", "keyEncipherment",
                                                   "nonRepudiation",   "digitalSignature", "decipherOnly"};
  // The table follows the bit order of CertUsages from bit 1 on, so both must change together.
  // Bits 3 and 8 give ",keyCertSign,digitalSignature"; the leading comma joins it to "critical"
  // below.
  std::string key_usage;
  for (int bit = 1; bit <= 9; ++bit)
    if (usages & (1u << bit)) key_usage += std::string(",") + kKeyUsageNames[bit - 1];
  if (!key_usage.empty()) AddConfExtension(x.get(), NID_key_usage, "critical" + key_usage);
  static constexpr const char* kExtKeyUsageNames[] = {"serverAuth",  "clientAuth",  "emailProtection",
                                                      "codeSigning", "OCSPSigning", "timeStamping"};
  std::string ext_key_usage;
  // Bits 10 to 15 map to table entries 0 to 5: bit 10 is serverAuth and bit 13 codeSigning.
  for (int bit = 10; bit <= 15; ++bit) {
    if (!(usages & (1u << bit))) continue;
    if (!ext_key_usage.empty()) ext_key_usage += ",";
    ext_key_usage += kExtKeyUsageNames[bit - 10];
  }
  if (!ext_key_usage.empty()) AddConfExtension(x.get(), NID_ext_key_usage, ext_key_usage);
  // TLS peers look for names in this extension, so a single name is enough for TLS usages. For
  // other certificates it is written only if the list has more than one name.
  if (!names.empty() && (names.size() > 1 || (usages & (kCuTlsServer | kCuTlsClient)))) {
    std::string san;
    for (const std::string& n : names) {
      if (!san.empty()) san += ",";
      // A name with a colon is taken to carry its own type prefix; the others become DNS names.
      san += n.find(':') == std::string::npos ? "DNS:" + n : n;
    }
    AddConfExtension(x.get(), NID_subject_alt_name, san);
  }
  // Key identifiers let chains be walked from a certificate to its issuer.
  std::string subject_id = PublicKeyId(x.get());
  // For a self-signed certificate both identifiers are the same, which is what IsSelfSigned looks
  // for.
  std::string authority_id = subject_id;
  if (issuer_x509) {
    const ASN1_OCTET_STRING* issuer_ski = X509_get0_subject_key_id(issuer_x509);
    // Copies the identifier the authority's certificate actually states instead of computing one,
    // as it may have been derived in another way.
    authority_id = issuer_ski ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(issuer_ski)),
                                            static_cast<size_t>(ASN1_STRING_length(issuer_ski)))
                              : std::string();
  }
  AddKeyIdentifiers(x.get(), subject_id, authority_id);

  // Signs everything set so far; a change to the certificate after this point would make the
  // signature invalid. The result is the signature's length, hence the test for <= 0.
  if (X509_sign(x.get(), signing_key, DigestOf(HashAlgo::kSha256)) <= 0) ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "sign"));
  // Read the signed certificate back so that OpenSSL's cached view of its
  // extensions matches what was written.
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len < 0) ThrowOpenSslError(FormatUtf8(kMsgGenerateError, "encode"));
  OpenSslBytesPtr owned(der);
  X509Ptr reread = CertFromDer(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  if (!reread) throw ECryptCert(FormatUtf8(kMsgGenerateError, "decode"));
  return std::make_shared<X509Certificate>(std::move(reread), std::move(key));
}

// ---------------------------------------------------------------------------
// PrivateKey

PrivateKeyPtr PrivateKey::Create(std::string key_data, CertContent content, std::string password) {
  PrivateKeyPtr key(new PrivateKey());
  key->content_ = content;
  key->password_ = std::move(password);
  key->key_data_ = std::move(key_data);
  // Loads at once so that bad data or a wrong password is reported here. An encrypted PEM key
  // without a password has to wait, because a callback can be set only after the object exists.
  if (!(IsEncryptedPem(key->key_data_) && key->password_.empty())) key->GetPKey();
  return key;
}

// Only notes where the key is. The file is read on the first GetPKey, so a missing file or a wrong
// password shows up there.
PrivateKeyPtr PrivateKey::CreateFromFile(std::string file_name, CertContent content, std::string password) {
  PrivateKeyPtr key(new PrivateKey());
  key->content_ = content;
  key->file_name_ = std::move(file_name);
  key->password_ = std::move(password);
  return key;
}

PrivateKeyPtr PrivateKey::CreateFromPKey(EvpPkeyPtr pkey) {
  PrivateKeyPtr key(new PrivateKey());
  key->key_ = std::move(pkey);
  return key;
}

PrivateKey::~PrivateKey() {
  // The password and the raw key data are overwritten before their memory is given back.
  WipeSecret(password_);
  WipeSecret(key_data_);
}

namespace {

EvpPkeyPtr LoadKeyForContent(std::string_view data, CertContent content, const std::string& password) {
  if (content == CertContent::kPrivateKeyOnly) return LoadKeyData(data, password);
  // The certificate must be present and match the key, although only the key is kept. For
  // kCertOnly there is no key to find, and GetPKey ends in its exception.
  if (content == CertContent::kCertWithPrivateKey) return LoadCertData(data, content, password).key;
  return nullptr;
}

}  // namespace

EVP_PKEY* PrivateKey::GetPKey() {
  // Once loaded, the key is kept, so neither the file nor the callback is used again. The pointer
  // belongs to this object.
  if (key_) return key_.get();
  // The content is kept, so the attempts below do not read the file again.
  if (key_data_.empty() && !file_name_.empty()) key_data_ = ReadWholeFile(file_name_, kCertificateFile);
  // One attempt per RSA signature algorithm the key could serve, as users
  // of the password callback expect: a wrong password is asked three times.
  try {
    for (int algorithm = 0; algorithm < 3 && !key_; ++algorithm) {
      key_ = LoadKeyForContent(key_data_, content_, password_);
      if (!key_ && callback_) {
        std::string password;
        try {
          // If the callback returns false nothing is tried in this round, but the remaining rounds
          // still ask again.
          if (callback_(file_name_, password)) key_ = LoadKeyForContent(key_data_, content_, password);
        } catch (...) {
          // The entered password is wiped on both ways out: here when the callback or the loading
          // throws, below otherwise.
          WipeSecret(password);
          throw;
        }
        WipeSecret(password);
      }
    }
  } catch (const EPkcs12WorkLimit& e) {
    // Refused whatever the password: asking again would not help.
    WipeSecret(password_);
    if (file_name_.empty()) throw;
    // Throws a new exception made from the file name and the old error; data without a file name
    // lets the original pass.
    throw Pkcs12WorkLimitIn(file_name_, e);
  }
  // Runs after success and failure alike, so a later attempt needs SetPassword again or the
  // callback.
  WipeSecret(password_);
  if (!key_) throw EKavoBadKeyPassword(std::string(kMsgCantDecryptPrivateKey));
  return key_.get();
}

bool PrivateKey::Sign(std::string_view data, std::string& signature) {
  EVP_PKEY* key = GetPKey();
  signature.clear();
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The null output only asks for the length, 256 bytes with a 2048-bit key; the signing itself
  // happens in the second call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, DigestOf(HashAlgo::kSha256), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, Bytes(data), data.size()) != 1)
    ThrowOpenSslError("Unable to sign with the private key " + file_name_);
  signature.resize(len);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, Bytes(data),
                     data.size()) != 1)
    ThrowOpenSslError("Unable to sign with the private key " + file_name_);
  signature.resize(len);
  return !signature.empty();
}

bool PrivateKey::MatchesCertificate(const X509Certificate& certificate) {
  // May load the key first, with all that involves: reading the file, calling the password
  // callback, or throwing.
  return KeyMatches(certificate.GetX509(), GetPKey());
}

void PrivateKey::SetPasswordCallback(KeyPasswordCallback callback) {
  callback_ = std::move(callback);
  // Setting a callback discards a password given earlier, so a caller who wants both has to call
  // SetPassword afterwards.
  WipeSecret(password_);
}

void PrivateKey::SetPassword(std::string password) { password_ = std::move(password); }

std::string PrivateKey::AsPem(const std::string& password) {
  EVP_PKEY* key = GetPKey();
  return PemOfKey(key, password.empty() ? password_ : password);
}

void PrivateKey::SaveToFile(const std::string& file_name, const std::string& password) {
  // Only the password given here protects the text; an empty one writes the key unencrypted. The
  // text is complete before the file is touched, so a key that fails to load leaves the file
  // alone.
  std::string pem = PemOfKey(GetPKey(), password);
  WritePrivateFile(file_name.empty() ? file_name_ : file_name, pem);
  file_name_ = file_name;
}

std::string PrivateKey::Decrypt(std::string_view data) {
  // Stands outside the try below, so a key that cannot be loaded still throws; only undecryptable
  // data gives an empty result.
  EVP_PKEY* key = GetPKey();
  // Accepts both forms X509Certificate::Encrypt writes: the envelope is tried first, and data that
  // does not open as one is tried as RSA-OAEP.
  std::string plain = OpenHybrid(key, data);
  if (!plain.empty()) return plain;
  try {
    return RsaOaep(key, data, false);
  } catch (const EOpenSslError&) {
    return {};  // not OAEP data for this key either: nothing to decrypt
  }
}

std::string PrivateKey::AsJson() {
  try {
    // Called only to find out whether the key loads; this can invoke the password callback.
    GetPKey();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  Json doc = Json::object();
  // A bare key has no names, so the fields of the certificate's JSON are present but empty.
  doc["subject"] = "";
  doc["issuer"] = "";
  doc["fingerprint"] = "";
  return JsonToText(doc);
}

void PrivateKey::Clear() {
  // Drops the cached key too, or GetPKey would go on returning it. Pointers obtained from GetPKey
  // earlier must not be used after this.
  key_.reset();
  WipeSecret(key_data_);
  file_name_.clear();
  content_ = CertContent::kPrivateKeyOnly;
}

}  // namespace kavo
