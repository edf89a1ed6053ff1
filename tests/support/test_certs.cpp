/*
 * Mints certificates and private keys through OpenSSL and returns them as PEM and DER strings, so
 * no OpenSSL object outlives a call. MintCert generates a key, then fills and signs a certificate,
 * and its result can be handed back as the issuer of the next one, which builds a chain from root
 * to leaf. The option builders supply starting values that a caller may change before minting.
 * EncodeKey and MakePkcs12 start from the stored PEM text and write it in other containers.
 * Failures detected here surface as std::runtime_error through Fail.
 */
#include "support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kavo::testing {

namespace {

// The OpenSSL free function is a template argument, so the deleter holds no state. unique_ptr
// skips it for a null pointer, which lets a failed OpenSSL result be stored first and tested
// afterwards.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509P = std::unique_ptr<X509, Free<X509, X509_free>>;
using KeyP = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using BioP = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using ExtP = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("test_certs: " + what); }

// Goes through a key context because EVP_RSA_gen makes plain RSA keys, not keys of the RSA-PSS
// type. Failure comes back as null, which MintCert turns into its own error.
KeyP GenerateRsaPssKey(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1)
    return nullptr;
  return KeyP(key);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

X509P ParseCert(const std::string& pem) {
  BioP bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509P x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) Fail("cannot parse certificate");
  return x;
}

KeyP ParseKey(const std::string& pem) {
  BioP bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // A non-null passphrase argument with no callback keeps OpenSSL from asking for one on the
  // terminal, which would stall a test run.
  KeyP k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!k) Fail("cannot parse key");
  return k;
}

// The value uses the syntax of OpenSSL configuration files, including a leading "critical,".
// X509_add_ext stores a copy, so ext is still freed here, and -1 appends it after the extensions
// already present.
void AddExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtP ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) Fail("extension " + value);
}

// SHA-1 over the public key bits gives 20 raw bytes. The public key must already be set in x.
std::string KeyId(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_pubkey_digest(x, EVP_sha1(), md, &len) != 1) Fail("key id");
  return std::string(reinterpret_cast<char*>(md), len);
}

// Writes the bytes as a non-critical extension. The subject identifier is the octet string itself;
// in the other case it becomes the keyid field of an authority structure. The certificate stores
// an encoding, so the objects made here are freed here.
void AddOctets(X509* x, int nid, const std::string& bytes) {
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  int ok;
  if (nid == NID_subject_key_identifier) {
    ok = X509_add1_ext_i2d(x, nid, os, 0, X509V3_ADD_DEFAULT);
  } else {
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = os;
    // akid owns the string from here and frees it with itself, so os is cleared to avoid a second
    // free below.
    os = nullptr;
    ok = X509_add1_ext_i2d(x, nid, akid, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(akid);
  }
  if (os) ASN1_OCTET_STRING_free(os);
  if (ok != 1) Fail("key identifier");
}

// Two digits a byte, high half first: 0xA5 gives 10 and 5, hence "a5".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace

TestCertOptions CaOptions(const std::string& common_name) {
  TestCertOptions s;
  s.common_name = common_name;
  s.is_ca = true;
  s.key_usage = "digitalSignature,keyCertSign,cRLSign";
  // 3650 days, or 315,360,000 seconds, so a CA outlasts the 30 days a leaf gets by default.
  s.not_after = 3650LL * 86400;
  return s;
}

TestCertOptions LeafOptions(const std::string& common_name) {
  TestCertOptions s;
  s.common_name = common_name;
  s.key_usage = "digitalSignature";
  s.extended_key_usage = "codeSigning";
  return s;
}

TestCertOptions LoopbackServerOptions() {
  TestCertOptions s = LeafOptions("127.0.0.1");
  s.key_usage = "digitalSignature,keyEncipherment";
  s.extended_key_usage = "serverAuth";
  s.subject_alt_names = "IP:127.0.0.1,DNS:localhost";
  return s;
}

TestCert MintCert(const TestCertOptions& opts, const TestCert* issuer) {
  KeyP key;
  if (opts.key_type == "EC")
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  else if (opts.key_type == "RSA-PSS")
    key = GenerateRsaPssKey(opts.key_bits);
  else if (opts.key_type == "RSA")
    key.reset(EVP_RSA_gen(static_cast<unsigned int>(opts.key_bits)));
  if (!key) Fail("key generation (" + opts.key_type + ")");
  X509P x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer positive without a padding byte: 0xF3 becomes 0x73,
  // and the serial stays within 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);

  // This is the certificate's own name object, so entries added to it need no later set call. It
  // must be complete before the self-signed branch copies it as the issuer.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!opts.organization.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(opts.organization.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(opts.common_name.c_str()), -1, -1, 0);

  X509P issuer_x;
  KeyP issuer_key;
  if (issuer) {
    issuer_x = ParseCert(issuer->cert_pem);
    issuer_key = ParseKey(issuer->key_pem);
    X509_set_issuer_name(x.get(), X509_get_subject_name(issuer_x.get()));
  } else {
    X509_set_issuer_name(x.get(), name);
  }
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(opts.not_before));
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(opts.not_after));
  X509_set_pubkey(x.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer_x ? issuer_x.get() : x.get(), x.get(), nullptr, nullptr, 0);
  if (opts.basic_constraints) AddExt(x.get(), &ctx, NID_basic_constraints, opts.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (!opts.key_usage.empty()) AddExt(x.get(), &ctx, NID_key_usage, "critical," + opts.key_usage);
  if (!opts.extended_key_usage.empty()) AddExt(x.get(), &ctx, NID_ext_key_usage, opts.extended_key_usage);
  if (!opts.subject_alt_names.empty()) AddExt(x.get(), &ctx, NID_subject_alt_name, opts.subject_alt_names);
  if (opts.key_ids) {
    std::string ski = opts.subject_key_id.empty() ? KeyId(x.get()) : opts.subject_key_id;
    std::string aki = opts.authority_key_id;
    // Without an override the authority identifier repeats the issuer's subject identifier, or
    // this certificate's own when self-signed. An issuer that has none leaves aki empty, and the
    // extension is then left out.
    if (aki.empty()) {
      if (issuer_x) {
        const ASN1_OCTET_STRING* s = X509_get0_subject_key_id(issuer_x.get());
        if (s) aki.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
      } else {
        aki = ski;
      }
    }
    AddOctets(x.get(), NID_subject_key_identifier, ski);
    if (!aki.empty() && !opts.omit_authority_key_id) AddOctets(x.get(), NID_authority_key_identifier, aki);
  }
  const EVP_MD* digest = EVP_get_digestbyname(opts.signature_digest.c_str());
  if (digest == nullptr) Fail("digest " + opts.signature_digest);
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, so success is any positive value.
  if (X509_sign(x.get(), issuer_key ? issuer_key.get() : key.get(), digest) <= 0) Fail("sign");

  TestCert out;
  out.common_name = opts.common_name;
  BioP cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), x.get());
  out.cert_pem = BioText(cb.get());
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  BioP kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(kb.get());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(out.cert_der.data(), out.cert_der.size(), md, &md_len, EVP_sha256(), nullptr);
  out.fingerprint = Hex(md, md_len);
  return out;
}

std::string EncodeKey(const TestCert& cert, KeyEncoding encoding, const std::string& password) {
  KeyP key = ParseKey(cert.key_pem);
  BioP bio(BIO_new(BIO_s_mem()));
  auto* pw = reinterpret_cast<const unsigned char*>(password.data());
  int pwlen = static_cast<int>(password.size());
  int ok = 0;
  switch (encoding) {
    case KeyEncoding::kPkcs8Pem:
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyEncoding::kPkcs8PemEncrypted:
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), password.data(), pwlen, nullptr,
                                         nullptr);
      break;
    case KeyEncoding::kRsaPem:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyEncoding::kRsaPemEncrypted:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_128_cbc(), pw, pwlen, nullptr, nullptr);
      break;
    // For an RSA key this is the bare PKCS#1 structure. The call returns a length and not 1, so
    // the case checks it and returns on its own.
    case KeyEncoding::kPkcs1Der: {
      unsigned char* der = nullptr;
      int len = i2d_PrivateKey(key.get(), &der);
      if (len <= 0) Fail("i2d_PrivateKey");
      std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
      OPENSSL_free(der);
      return out;
    }
    case KeyEncoding::kPkcs8Der:
      ok = i2d_PKCS8PrivateKey_bio(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyEncoding::kPkcs8DerEncrypted:
      ok = i2d_PKCS8PrivateKey_bio(bio.get(), key.get(), EVP_aes_256_cbc(), password.data(), pwlen, nullptr,
                                   nullptr);
      break;
  }
  if (ok != 1) Fail("key encoding");
  return BioText(bio.get());
}

std::string MakePkcs12(const TestCert& cert, const std::string& password, const std::vector<TestCert>& extra) {
  X509P x = ParseCert(cert.cert_pem);
  KeyP key = ParseKey(cert.key_pem);
  STACK_OF(X509)* ca = sk_X509_new_null();
  // release() hands each parsed certificate to the stack, and sk_X509_pop_free later frees them
  // together with it. PKCS12_create has taken what it needs by then.
  for (const TestCert& e : extra) sk_X509_push(ca, ParseCert(e.cert_pem).release());
  PKCS12* p12 = PKCS12_create(password.c_str(), cert.common_name.c_str(), key.get(), x.get(), ca, 0, 0, 0, 0, 0);
  sk_X509_pop_free(ca, X509_free);
  if (!p12) Fail("PKCS12_create");
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace kavo::testing
