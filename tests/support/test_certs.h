#pragma once
// Test-only minting of keys and certificates with raw OpenSSL (independent
// of the certificate code under test): CAs, intermediates and leaves with
// chosen key usages, extended key usages, key identifiers and validity, and
// the key encodings a loader must read.

#include <cstdint>
#include <string>
#include <vector>

namespace kavo::testing {

struct TestCertOptions {
  std::string common_name = "Test Leaf";
  std::string organization;
  // basicConstraints "critical,CA:TRUE" / "critical,CA:FALSE"; no extension
  // when basic_constraints is false.
  bool is_ca = false;
  bool basic_constraints = true;
  // keyUsage text ("digitalSignature,keyCertSign"), written critical; no
  // extension when empty.
  std::string key_usage = "digitalSignature";
  // extendedKeyUsage text ("codeSigning,serverAuth"); none when empty.
  std::string extended_key_usage;
  // subjectAltName text ("DNS:a.example,DNS:b.example"); none when empty.
  std::string subject_alt_names;
  // Validity relative to now, in seconds.
  int64_t not_before = -3600;
  int64_t not_after = 30 * 86400;
  // Subject and authority key identifiers: computed from the keys unless
  // overridden with raw bytes; none at all when key_ids is false.
  bool key_ids = true;
  std::string subject_key_id;
  std::string authority_key_id;
  bool omit_authority_key_id = false;
  // "RSA" (of key_bits), "RSA-PSS" (of key_bits) or "EC" (P-256).
  std::string key_type = "RSA";
  int key_bits = 2048;
  // The digest the issuer signs with ("SHA256", "SHA1", "MD5").
  std::string signature_digest = "SHA256";
};

struct TestCert {
  std::string cert_pem;
  std::string cert_der;
  // Unencrypted PKCS#8 PEM.
  std::string key_pem;
  // Lower-case hexadecimal SHA-256 of cert_der.
  std::string fingerprint;
  std::string common_name;
};

// Mints a certificate signed by `issuer` (self-signed when null).
TestCert MintCert(const TestCertOptions& opts, const TestCert* issuer = nullptr);

// A CA (keyCertSign, cRLSign, digitalSignature) and a leaf for quick use.
TestCertOptions CaOptions(const std::string& common_name);
TestCertOptions LeafOptions(const std::string& common_name);
// A TLS server leaf for 127.0.0.1 (and localhost), as the test servers on
// loopback present.
TestCertOptions LoopbackServerOptions();

enum class KeyEncoding {
  kPkcs8Pem,           // "PRIVATE KEY"
  kPkcs8PemEncrypted,  // "ENCRYPTED PRIVATE KEY", AES-256-CBC
  kRsaPem,             // "RSA PRIVATE KEY"
  kRsaPemEncrypted,    // "RSA PRIVATE KEY" with Proc-Type/DEK-Info, AES-128-CBC
  kPkcs1Der,
  kPkcs8Der,
  kPkcs8DerEncrypted,
};
// The key of `cert` in `encoding`, encrypted with `password` where the
// encoding is an encrypted one.
std::string EncodeKey(const TestCert& cert, KeyEncoding encoding, const std::string& password = {});

// DER PKCS#12 of `cert` with its key and the `extra` certificates, with
// OpenSSL's default (AES) algorithms.
std::string MakePkcs12(const TestCert& cert, const std::string& password, const std::vector<TestCert>& extra = {});

}  // namespace kavo::testing
