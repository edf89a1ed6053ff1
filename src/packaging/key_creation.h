#pragma once
// Creation of a new RSA key pair with its X.509 certificate and the files
// that hold them (the create-keycert command's work).

#include <string>

#include "packaging/x509.h"

namespace kavo {

struct KeyCertRequest {
  // The key file: used as given when such a file exists or the name has a
  // folder or an extension; otherwise dest_dir/<key_file_name>.pem.
  std::string key_file_name;
  // Name of the certificate file without folder and extension; empty: the
  // key file's name without folder and extension.
  std::string cert_base_name;
  // Folder of the certificate (and of a bare key name), created when missing.
  std::string dest_dir;
  std::string country;
  std::string locality;
  std::string organization;
  std::string org_unit;
  // Also the friendly name of the PKCS#12 file.
  std::string common_name;
  std::string email;
  // Protects the key file and the PKCS#12 file; empty: the key file is
  // written unencrypted.
  std::string key_password;
  bool is_code_signing = false;
  bool is_ca = false;
  bool is_server_auth = false;
  bool is_client_auth = false;
  // The signing authority's certificate; empty: self-signed.
  std::string ca_cert_file_name;
  // The authority's key file (the certificate file is read without any key
  // it may hold).
  std::string ca_key_file_name;
  std::string ca_key_password;
  bool export_pkcs12 = false;
  int validity_days = 0;
  // RSA modulus size; 0 or less keeps the process-wide default (see
  // SetDefaultRsaKeySize, which also decides what sizes are accepted).
  int key_size = 0;
  // Comma-separated subject alternative names.
  std::string subjects;
};

// Usages every certificate created here starts from: keyCertSign,
// dataEncipherment, nonRepudiation and digitalSignature.
inline constexpr CertUsages kKeyCertBaseUsages = kCuKeyCertSign | kCuDataEncipherment | kCuNonRepudiation |
                                                 kCuDigitalSignature;

// Generates the key and certificate and writes:
//   - the key file (PEM PKCS#8, encrypted with AES-256-CBC under
//     key_password when given), mode 0600;
//   - dest_dir/<cert_base_name>.crt with the certificate, followed by the
//     authority's certificate when signed by one;
//   - with export_pkcs12, dest_dir/<cert_base_name>.p12 (3DES PBE for key and
//     certificates, SHA-1 MAC with one iteration), mode 0600.
// Existing files are replaced. Returns the certificate, which also holds the
// new private key. Raises on every failure; files written before a failure
// stay.
X509CertificatePtr CreateSignedKeyCert(const KeyCertRequest& request);

// A new RSA key (DefaultRsaKeySize bits) and a certificate signing request
// for it: subject CN = `common_name`, extended key usage TLS client
// authentication only, signed with SHA-256. The key comes out as PEM
// PKCS#8 encrypted with AES-256-CBC under `key_password`.
struct ClientCsr {
  std::string csr_pem;
  std::string key_pem;
};
ClientCsr CreateClientCsr(const std::string& common_name, const std::string& key_password);

}  // namespace kavo
