#pragma once
// Certificate chains (leaf first by convention; the operations keep the
// order they are given or read) and the readers and writers of PEM text,
// PEM files and PKCS#12 data.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/x509.h"
#include "platform/file_io.h"
#include "platform/openssl.h"

namespace kavo {

class X509CertificatesChain {
 public:
  using Container = std::vector<X509CertificatePtr>;

  X509CertificatesChain() = default;
  X509CertificatesChain(std::initializer_list<X509CertificatePtr> certs) : certs_(certs) {}

  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }
  const X509CertificatePtr& operator[](size_t i) const { return certs_[i]; }
  const X509CertificatePtr& front() const { return certs_.front(); }
  const X509CertificatePtr& back() const { return certs_.back(); }
  Container::const_iterator begin() const { return certs_.begin(); }
  Container::const_iterator end() const { return certs_.end(); }
  void clear() { certs_.clear(); }

  // The common names joined with " / "; "" for an empty chain.
  std::string CommonNames() const;
  std::vector<std::string> Fingerprints(HashAlgo algo = HashAlgo::kSha256) const;
  void Add(X509CertificatePtr cert) { certs_.push_back(std::move(cert)); }
  void AddChain(const X509CertificatesChain& other);
  // Appends one certificate per stack entry, in stack order, each holding
  // its own reference (the caller keeps and frees its stack). A null stack
  // appends nothing.
  void InitFromStack(const STACK_OF(X509)* stack);
  // A stack pointing at the certificates' handles (no reference added): it
  // must not outlive the chain.
  X509StackViewPtr ToX509Stack() const;
  std::string AsPem() const;
  // Replaces the chain with the certificates of PEM text in text order,
  // repeated certificates once; reading stops at the first certificate
  // block that does not decode.
  void InitFromPEM(std::string_view text);
  // Replaces the chain, taking ownership of the handles.
  void InitFromX509Array(std::vector<X509Ptr> handles);
  // InitFromPEM of the file (an unreadable file gives an empty chain); each
  // certificate remembers the file name.
  void InitFromPEMFile(const std::string& file_name);
  // The chain of a PKCS#12 file (empty when unreadable or the password is
  // wrong).
  void InitFromPkcs12File(const std::string& file_name, const std::string& password);

 private:
  Container certs_;
};

// Splits text into its CERTIFICATE blocks and its first RSA PRIVATE KEY
// block. A block runs from its begin marker through its end marker (through
// the end of the text when unterminated); markers are matched exactly.
class PemFile {
 public:
  static constexpr size_t kMaxFileSize = kCertificateBundleFile.max_size;

  void Clear();
  void AddBlock(std::string block) { certificate_blocks_.push_back(std::move(block)); }
  void LoadFromText(std::string_view text);
  // Files above 16 MiB are refused before they are read. Every failure
  // raises EPEMFile "Error loading PEM file: <class>: <message>".
  void LoadFromFile(const std::string& file_name);
  size_t Count() const { return certificate_blocks_.size(); }
  const std::string& GetBlock(size_t index) const { return certificate_blocks_.at(index); }
  const std::string& PrivateKeyBlock() const { return private_key_block_; }

 private:
  std::string private_key_block_;
  std::vector<std::string> certificate_blocks_;
};

// One certificate per CERTIFICATE block, repetitions kept. Text that is not
// PEM raises EPEMFile kMsgNotPemCertificates; a block that does not load
// raises as X509Certificate::CreateFromData does.
X509CertificatesChain LoadCertificatesFromPem(std::string_view text);
// The same for a file (read by PemFile::LoadFromFile, no PEM test); each
// certificate remembers the file name.
X509CertificatesChain LoadCertificatesFromPemFile(const std::string& file_name);
// The PEM of every certificate, concatenated.
std::string CertificatesChainAsPem(const X509CertificatesChain& chain);
// The main certificate, then the additional ones; empty (no exception) when
// the data is no PKCS#12 or the password is wrong.
X509CertificatesChain LoadPkcs12CertificatesChain(std::string_view data, const std::string& password);
// Every PEM block of the text (from a line beginning with "-----" through
// the next such line, its line end included), in order; all else dropped.
std::string ExtractPemBlocks(std::string_view text);
// Looks for the private key of a certificate file: the key inside a ".p12"
// or ".pfx" file, then the file of the same name with ".pem", then every
// "*.pem" file of its folder. Loading the certificate itself raises; keys
// that fail are skipped. On true, `key_file_name` names the key's file.
bool FindPrivateKeyForCertificate(const std::string& cert_file_name, const std::string& password,
                                  std::string& key_file_name);

}  // namespace kavo
