#pragma once
// Maintenance of certificate and key files: a server's chain as PEM text,
// verification against a folder of CA files, and changing the password of a
// private-key or PKCS#12 file in place.

#include <string>

#include "packaging/cert_chain.h"

namespace kavo {

// The PEM text of the chain GetPeerCertChainFromServer returns for `url`.
std::string GetPeerCertChainPem(const std::string& url);

// Verifies the chain's first certificate (leaf first) against the "*.crt"
// files of `ca_dir`: the first certificate of each file is trusted, the
// others and the rest of the chain are intermediates; partial chains
// allowed, policy checks on, depth 5, time check unless `no_time_check`.
// False with OpenSSL's error text in `error` when it fails.
bool VerifyChainWithCADir(const X509CertificatesChain& chain, const std::string& ca_dir, std::string& error,
                          bool no_time_check);

// Re-encrypts a private-key file with `new_password` (unencrypted when
// empty): the key goes to "<file>.new" (mode 0600), the file is renamed to
// "<file>.old", "<file>.new" to the file, and "<file>.old" is deleted.
// False when a rename fails (the files stay as they are). A wrong old
// password or data that is no key raises kRsBadKeyDataOrBadKeyPassword and
// leaves the file untouched.
bool ChangePrivateKeyFilePassword(const std::string& file_name, const std::string& old_password,
                                  const std::string& new_password);

// The same for a PKCS#12 file, rebuilt with OpenSSL's default algorithms
// and `extra` appended to its additional certificates. False, without
// reading it, when the file does not exist or cannot be written.
bool ChangePkcs12FilePassword(const std::string& file_name, const std::string& old_password,
                              const std::string& new_password, const X509CertificatesChain& extra);

}  // namespace kavo
