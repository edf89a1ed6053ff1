#pragma once
// The TLS options and results of one client connection that is not HTTP
// (the LDAP client's, today): what the caller asks of the connection
// (inputs) and what the connection found (outputs), in one record that
// callers read and write field by field. The HTTP transport keeps its own
// HttpTlsOptions (platform/http.h).
//
// Verification is on unless `ignore_certificate_errors` is set: the peer's
// chain must lead to a CA of `ca_certificates_file` (the system's trust
// store when empty), and its certificate must name the host connected to,
// or one of `host_names_csv` when that is not empty.

#include <string>

namespace kavo {

struct NetTlsContext {
  // Output: TLS is established on the connection.
  bool enabled = false;
  // Input: connect whatever the peer's certificate (no chain or name check).
  bool ignore_certificate_errors = false;
  // Input: fill `peer_info` once connected.
  bool with_peer_info = false;
  // Input: allow TLS 1.0 and 1.1 (else TLS 1.2 at least).
  bool allow_deprecated_tls = false;
  // Inputs for the server side of a connection; a client ignores them.
  bool client_certificate_authentification = false;
  bool client_verify_one = false;
  // Inputs: the client's own certificate (PEM, or PKCS#12 holding the key
  // too), its PEM private key, and the key's password.
  std::string certificate_file;
  std::string private_key_file;
  std::string private_password;
  // Input: PEM file of the CAs the peer's chain must lead to.
  std::string ca_certificates_file;
  // Input: OpenSSL cipher list for TLS 1.2 and below (empty: OpenSSL's).
  std::string cipher_list;
  // Input: names (or addresses) the peer's certificate may hold, separated
  // by commas; empty: the host connected to.
  std::string host_names_csv;
  // Outputs: the cipher and protocol ("TLS_AES_256_GCM_SHA384 TLSv1.3"),
  // the peer certificate's issuer and subject (RFC 2253 form), its full
  // text when `with_peer_info` was asked, and why the last TLS set-up
  // failed (empty after a success).
  std::string cipher_name;
  std::string peer_issuer;
  std::string peer_subject;
  std::string peer_info;
  std::string last_error;

  // Clears the outputs before a new connection.
  void ResetOutputs() {
    enabled = false;
    cipher_name.clear();
    peer_issuer.clear();
    peer_subject.clear();
    peer_info.clear();
    last_error.clear();
  }
};

}  // namespace kavo
