#pragma once
// X.509 certificates and RSA private keys.
//
// A certificate object wraps one OpenSSL X509 handle and, when it was
// generated here or loaded together with its key (PKCS#12, PEM with a key
// block), the matching private key. Certificate objects do not change after
// construction (apart from their file name), so the trust store shares them
// between threads. A private key is loaded lazily: it keeps the key data or
// the file name and the password (or a password callback) until the first
// operation that needs the key; the stored password is wiped after that
// first attempt whatever its outcome.
//
// Fingerprints are lower-case hexadecimal digests of the DER certificate;
// SHA-256 (64 digits) is the one used throughout the tool.
//
// Hybrid encryption (Encrypt without RSA-OAEP, and the first attempt of
// Decrypt) uses this envelope, all integers big-endian:
//   4 bytes   magic "KVE1"
//   2 bytes   length N of the sealed session key
//   N bytes   the AES-128 session key sealed with the RSA public key
//             (OpenSSL envelope: RSA PKCS#1 v1.5 key transport)
//   16 bytes  the initial counter block
//   rest      the data encrypted with AES-128-CTR (same length as the data)
// The envelope gives confidentiality only; it carries no integrity check.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/conversions.h"
#include "base/errors.h"
#include "platform/hash_algo.h"
#include "platform/openssl.h"

namespace kavo {

// A private key's password is wrong or the data is no key/certificate.
KAVO_EXCEPTION(EKavoBadKeyPassword, Exception);
// A PEM file or text cannot be read.
KAVO_EXCEPTION(EPEMFile, Exception);
// Key or certificate generation failed.
KAVO_EXCEPTION(ECryptCert, Exception);

// What a load or a save covers.
enum class CertContent { kCertOnly = 0, kCertWithPrivateKey = 1, kPrivateKeyOnly = 2 };

// Verdict of a signature verification.
enum class CertValidity {
  kUnknown,
  kValidSigned,
  kValidSelfSigned,
  kNotSupported,
  kBadParameter,
  kCorrupted,
  kInvalidDate,
  kUnknownAuthority,
  kDeprecatedAuthority,
  kInvalidSignature,
  kRevoked,
  kWrongUsage,
};
// The verdict's name as shown in messages ("ValidSelfSigned", "BadParameter").
std::string_view CertValidityName(CertValidity validity);

// Key-usage and extended-key-usage bits requested for a new certificate
// (bit n = 1 << n).
enum CertUsage : uint16_t {
  kCuCA = 1 << 0,
  kCuEncipherOnly = 1 << 1,
  kCuCrlSign = 1 << 2,
  kCuKeyCertSign = 1 << 3,
  kCuKeyAgreement = 1 << 4,
  kCuDataEncipherment = 1 << 5,
  kCuKeyEncipherment = 1 << 6,
  kCuNonRepudiation = 1 << 7,
  kCuDigitalSignature = 1 << 8,
  kCuDecipherOnly = 1 << 9,
  kCuTlsServer = 1 << 10,
  kCuTlsClient = 1 << 11,
  kCuEmail = 1 << 12,
  kCuCodeSign = 1 << 13,
  kCuOcspSign = 1 << 14,
  kCuTimestamp = 1 << 15,
};
using CertUsages = uint16_t;

// Certificate dates. The epoch stands for "no date": such a bound is not
// checked.
using CertTime = std::chrono::system_clock::time_point;

// The certificate date `ms` milliseconds after the Unix epoch, clamped to
// what a CertTime holds (the years 1678 to 2261): certificates carry dates
// from year 0 to 9999 (99991231235959Z is the usual "never expires").
CertTime CertTimeFromUnixMs(int64_t ms);

// Supplies a private key's password. `key_hint` is the key's file name
// (empty for a key given as data). Returning true asks to try `password`.
using KeyPasswordCallback = std::function<bool(const std::string& key_hint, std::string& password)>;

class X509Certificate;
class PrivateKey;
using X509CertificatePtr = std::shared_ptr<X509Certificate>;
using PrivateKeyPtr = std::shared_ptr<PrivateKey>;

// What X509Certificate::Generate makes.
struct CertGenerateParams {
  std::string common_name;
  std::string organization;
  std::string locality;
  std::string country;
  std::string org_unit;
  std::string email_address;
  bool is_ca = false;
  bool is_code_signing = false;
  bool is_client_auth = false;
  bool is_server_auth = false;
  // Signs the new certificate; must hold its private key. None: self-signed.
  X509CertificatePtr authority;
  // Base usages; the flags above add theirs.
  CertUsages usages = 0;
  int validity_days = 0;
  // Comma-separated subject alternative names.
  std::string subjects;
};

class X509Certificate {
 public:
  // Takes ownership of `x509` (and of `private_key`, which must match it).
  explicit X509Certificate(X509Ptr x509, EvpPkeyPtr private_key = nullptr);

  // Reads the whole file and loads it as CreateFromData does; the object
  // remembers the file name. A missing file raises EFOpenError.
  static X509CertificatePtr Create(const std::string& file_name, CertContent content = CertContent::kCertOnly,
                                   const std::string& password = {});
  // Loads PEM (the first block must be the certificate), DER or PKCS#12
  // data. kCertWithPrivateKey wants PEM with one certificate block and a key
  // block (the last other block), or PKCS#12 holding both; the key must
  // match. Empty data raises EKavoException kRsEmptyPemData; data that does
  // not load raises EKavoException kRsNotPemData when it is not PEM and
  // EKavoBadKeyPassword kRsBadKeyDataOrBadKeyPassword when it is PEM or was
  // asked for with its key (kCertWithPrivateKey: PKCS#12 with a wrong
  // password).
  static X509CertificatePtr CreateFromData(std::string_view data, CertContent content = CertContent::kCertOnly,
                                           const std::string& password = {});
  // Wraps a handle, taking ownership; a null handle gives an empty object
  // whose certificate operations raise.
  static X509CertificatePtr CreateFromX509(X509Ptr x509);
  // A new RSA key pair (of DefaultRsaKeySize bits) and its certificate,
  // signed with SHA-256 by the authority or by the new key itself.
  static X509CertificatePtr Generate(const CertGenerateParams& params);

  // {"subject":CN,"issuer":issuer DN,"fingerprint":sha256}, "null" for an
  // empty object, "error: <message>" when a value cannot be read.
  std::string AsJson() const;

  // The public key (a new reference).
  EvpPkeyPtr GetPKey() const;
  // Checks an RSASSA-PKCS1-v1_5 SHA-256 signature made by this
  // certificate's key. The certificate must carry the digitalSignature key
  // usage and be valid at `valid_at` (the epoch: now) unless
  // `no_time_check`. A self-signed signer passes only with
  // `allow_self_signed`. On failure `error` is "Error <verdict name>".
  bool VerifySignature(std::string_view data, std::string_view signature, std::string& error,
                       bool allow_self_signed, bool no_time_check, CertTime valid_at = {}) const;
  CertValidity Verify(std::string_view data, std::string_view signature, bool no_time_check,
                      CertTime valid_at = {}) const;

  const std::string& GetFileName() const { return file_name_; }
  void SetFileName(std::string file_name) { file_name_ = std::move(file_name); }
  // The OpenSSL handle, owned by this object.
  X509* GetX509() const;
  bool IsEmpty() const { return !x509_; }
  // The certificate alone as PEM.
  std::string AsPem() const;
  std::string AsDer() const;
  // Writes AsPem to `file_name` (the object's own file name when empty) and
  // then remembers `file_name` as given.
  void SaveToFile(const std::string& file_name);

  // With `use_rsa_oaep`: RSA-OAEP (SHA-1, MGF1 SHA-1) of data that fits one
  // RSA block; OpenSSL failures raise EOpenSslError. Otherwise the hybrid
  // envelope described at the top of this file, empty when the key usage
  // allows neither data encipherment nor encipher-only.
  std::string Encrypt(std::string_view data, bool use_rsa_oaep) const;

  bool IsDateValid() const;
  bool IsDateValidAt(CertTime when) const;
  // The rule of IsDateValidAt, for dates read once (GetNotBefore,
  // GetNotAfter) and compared many times.
  static bool IsWithinDates(CertTime not_before, CertTime not_after, CertTime when);
  bool IsCA() const;
  // The key usage allows digital signatures (what Verify asks of a signer).
  bool HasDigitalSignatureUsage() const;
  bool IsCodeSigning() const;
  bool IsServerAuth() const;
  bool IsClientAuth() const;
  // Authority key id equal to subject key id (both absent counts), or,
  // without an authority key id, issuer name equal to subject name. The
  // signature is not checked.
  bool IsSelfSigned() const;
  // "0a:1b:2c", most significant byte first.
  std::string GetSerialNumber() const;
  // Items such as "DNS:host"; empty without the extension.
  std::vector<std::string> GetSubjectAltNames() const;
  CertTime GetNotBefore() const;
  CertTime GetNotAfter() const;
  // The same dates over the whole range a certificate holds (years 1 to
  // 9999, where CertTime clamps), for display; 0 when unreadable.
  DateTime GetNotBeforeDate() const;
  DateTime GetNotAfterDate() const;
  std::string GetCN() const;
  std::string GetOrganization() const;
  // RFC 2253 text, bytes above 127 escaped.
  std::string GetSubjectDN() const;
  std::string GetIssuerCN() const;
  std::string GetIssuerDN() const;
  std::string GetSubject() const { return GetSubjectDN(); }
  // SHA-1 of the DER subject name, 40 lower-case hex digits.
  std::string GetSubjectOneLine() const;
  // RFC 2253 text with UTF-8 characters kept unescaped.
  std::string GetIssuer() const;
  std::string GetIssuerOneLine() const;
  std::string GetFingerprint(HashAlgo algo = HashAlgo::kSha256) const;
  // "AB:CD:..." as OpenSSL prints it; empty without the extension.
  std::string GetSubjectKeyIdentifier() const;
  // The key id of the authority-key-identifier extension, printed as the
  // subject key id is; empty without the extension.
  std::string GetAuthorityKeyIdentifier() const;

  // The private key held with the certificate (generated here, or loaded
  // with kCertWithPrivateKey), null when there is none.
  EVP_PKEY* GetPrivateKey() const { return private_key_.get(); }
  bool HasPrivateKey() const { return private_key_ != nullptr; }
  // Loads a private key (kPrivateKeyOnly rules of PrivateKey) to hold with
  // the certificate; a key that does not load or does not match is dropped
  // and the result is false.
  bool LoadPrivateKey(std::string_view key_data, const std::string& password);

 private:
  X509Ptr x509_;
  EvpPkeyPtr private_key_;
  std::string file_name_;
  // SHA-256 fingerprint, computed once: it keys every store lookup.
  std::string sha256_;
};

class PrivateKey {
 public:
  // Keeps the data and loads it at once, unless it is encrypted PEM and no
  // password is given: then it waits for its first use, when a callback
  // may have been set. A failed immediate load raises as GetPKey does.
  static PrivateKeyPtr Create(std::string key_data, CertContent content = CertContent::kPrivateKeyOnly,
                              std::string password = {});
  // Reads nothing until first use.
  static PrivateKeyPtr CreateFromFile(std::string file_name, CertContent content = CertContent::kPrivateKeyOnly,
                                      std::string password = {});
  // An already loaded key (takes ownership).
  static PrivateKeyPtr CreateFromPKey(EvpPkeyPtr key);

  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  // The key, loaded on first use: PEM (any kind OpenSSL reads), plain DER
  // (without password), encrypted PKCS#8 DER or PKCS#12, tried with the
  // stored password and then, when a callback is set, with the password it
  // supplies — once for each of the three RSA signature algorithms, so a
  // wrong password is asked for up to three times. The stored password is
  // wiped after the first attempt. Raises EKavoBadKeyPassword
  // kMsgCantDecryptPrivateKey when nothing loads.
  EVP_PKEY* GetPKey();
  bool IsLoaded() const { return key_ != nullptr; }

  const std::string& GetFileName() const { return file_name_; }
  void SetFileName(std::string file_name) { file_name_ = std::move(file_name); }
  // RSASSA-PKCS1-v1_5 with SHA-256; true when a signature was made.
  bool Sign(std::string_view data, std::string& signature);
  bool MatchesCertificate(const X509Certificate& certificate);
  // Stores the callback and wipes the stored password.
  void SetPasswordCallback(KeyPasswordCallback callback);
  void SetPassword(std::string password);
  // PKCS#8 PEM, encrypted (AES-256-CBC) with `password`, else with the
  // stored password (already wiped once the key is loaded), else plain.
  std::string AsPem(const std::string& password = {});
  // Writes the key as PEM encrypted with `password` (plain when empty) to
  // `file_name` (the object's own file name when empty) with mode 0600, then
  // remembers `file_name` as given.
  void SaveToFile(const std::string& file_name, const std::string& password);
  // Opens the hybrid envelope, or, when that gives nothing, RSA-OAEP; any
  // failure gives an empty result.
  std::string Decrypt(std::string_view data);
  // As X509Certificate::AsJson; a key holds no certificate, so its members
  // are empty. "error: <message>" when the key does not load.
  std::string AsJson();
  // Drops the loaded key, the data and the file name; keeps the password
  // and the callback.
  void Clear();

 private:
  PrivateKey() = default;

  std::string key_data_;
  CertContent content_ = CertContent::kPrivateKeyOnly;
  std::string password_;
  KeyPasswordCallback callback_;
  std::string file_name_;
  EvpPkeyPtr key_;
};

// Size in bits of the RSA keys Generate makes: 2048 until changed.
// SetDefaultRsaKeySize accepts 2048, 3072, 4096 and 7680 (true) and
// leaves the size unchanged for anything else (false). Process-wide.
int DefaultRsaKeySize();
bool SetDefaultRsaKeySize(int bits);

// A certificate file's certificate (kCertOnly, no password).
X509CertificatePtr LoadX509CertificateFromFile(const std::string& file_name);

// Writes a private key or PKCS#12 file with mode 0600: a new file is
// created with that mode, and an existing one loses any wider permission
// before it is replaced.
void WritePrivateFile(const std::string& path, std::string_view content);

// Used by the loaders of this layer: true when `data` has "-----BEGIN" and
// later "-----END".
bool IsPemData(std::string_view data);

// The verification of `leaf` against the trust anchors of `store`, with
// `untrusted` as the pool of intermediates, as every chain check of the
// tool runs it: a trusted intermediate ends a chain (partial chains),
// policies are checked, at most 5 levels, OpenSSL's security level
// kSignerSecurityLevel, validity dates ignored with `no_time_check`. Ready for X509_verify_cert; `store`, `leaf` and
// `untrusted` must outlive it. Throws EOpenSslError when OpenSSL fails.
X509StoreCtxPtr NewChainVerifyContext(X509_STORE* store, X509* leaf, STACK_OF(X509) * untrusted,
                                      bool no_time_check);

}  // namespace kavo
