/*
 * Reads certificate chains from PEM text, PEM files, PKCS#12 data and OpenSSL stacks, writes them
 * back as PEM, and searches for the private key of a certificate. PEM takes two routes:
 * InitFromPEM lets OpenSSL read the certificates and drops repeats, while PemFile cuts the text
 * into blocks that the LoadCertificatesFromPem functions decode one by one. The routes differ on
 * failure too: the InitFrom functions treat a file that cannot be opened as an empty chain, where
 * LoadCertificatesFromPemFile throws EPEMFile.
 */
#include "packaging/cert_chain.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "resources/crypto_messages.h"

namespace kavo {

std::string X509CertificatesChain::CommonNames() const {
  std::string names;
  for (size_t i = 0; i < certs_.size(); ++i) {
    if (i > 0) names += " / ";
    names += certs_[i]->GetCN();
  }
  return names;
}

std::vector<std::string> X509CertificatesChain::Fingerprints(HashAlgo algo) const {
  std::vector<std::string> out;
  out.reserve(certs_.size());
  for (const auto& c : certs_) out.push_back(c->GetFingerprint(algo));
  return out;
}

void X509CertificatesChain::AddChain(const X509CertificatesChain& other) {
  certs_.insert(certs_.end(), other.certs_.begin(), other.certs_.end());
}

// Appends to the chain without clearing it; LoadPkcs12CertificatesChain relies on that to keep its
// first certificate in front. The stack keeps its own references, as X509UpRef takes a further one
// for the new object.
void X509CertificatesChain::InitFromStack(const STACK_OF(X509)* stack) {
  if (!stack) return;
  for (int i = 0; i < sk_X509_num(stack); ++i)
    certs_.push_back(X509Certificate::CreateFromX509(X509UpRef(sk_X509_value(stack, i))));
}

// sk_X509_push stores the pointer without taking a reference, so the stack must not outlive the
// certificates of this chain.
X509StackViewPtr X509CertificatesChain::ToX509Stack() const {
  X509StackViewPtr stack(sk_X509_new_null());
  if (!stack) ThrowOpenSslError("sk_X509_new_null");
  for (const auto& c : certs_)
    if (sk_X509_push(stack.get(), c->GetX509()) <= 0) ThrowOpenSslError("sk_X509_push");
  return stack;
}

std::string X509CertificatesChain::AsPem() const { return CertificatesChainAsPem(*this); }

void X509CertificatesChain::InitFromPEM(std::string_view text) {
  KAVO_LOG_SCOPE("TX509CertificatesChainHelper.InitFromPEM");
  certs_.clear();
  if (text.empty()) return;
  BioPtr bio = MemoryBio(text);
  std::vector<X509Ptr> read;
  for (;;) {
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // A null result means the end of the text or a block that cannot be read; both end the loop,
    // and the certificates read before it are kept.
    if (!x) break;
    // A certificate identical to one already read is kept once.
    bool seen = std::any_of(read.begin(), read.end(), [&](const X509Ptr& r) { return X509_cmp(r.get(), x.get()) == 0; });
    if (!seen) read.push_back(std::move(x));
  }
  // The failed read that ends the loop leaves an entry in OpenSSL's error queue, which a later
  // error report could mistake for its own.
  OpenSslClearErrors();
  KAVO_LOG(kTrace, "% loaded certificates from pemdata", read.size());
  for (X509Ptr& x : read) certs_.push_back(X509Certificate::CreateFromX509(std::move(x)));
}

// Replaces the chain and takes over the handles. Unlike InitFromPEM it does not look for repeats.
void X509CertificatesChain::InitFromX509Array(std::vector<X509Ptr> handles) {
  certs_.clear();
  for (X509Ptr& x : handles) certs_.push_back(X509Certificate::CreateFromX509(std::move(x)));
}

void X509CertificatesChain::InitFromPEMFile(const std::string& file_name) {
  std::string text;
  try {
    text = ReadWholeFile(file_name, kCertificateBundleFile);
  } catch (const EFOpenError&) {
    text.clear();  // an unreadable file is an empty chain here
  }
  // Called for an empty text as well, because it clears the certificates the chain held before.
  InitFromPEM(text);
  for (const auto& c : certs_) c->SetFileName(file_name);
}

void X509CertificatesChain::InitFromPkcs12File(const std::string& file_name, const std::string& password) {
  std::string data;
  try {
    data = ReadWholeFile(file_name, kCertificateFile);
  } catch (const EFOpenError&) {
    data.clear();  // an unreadable file is an empty chain here
  }
  *this = NamingPkcs12File(file_name, [&] { return LoadPkcs12CertificatesChain(data, password); });
}

// ---------------------------------------------------------------------------

void PemFile::Clear() {
  private_key_block_.clear();
  certificate_blocks_.clear();
}

namespace {

// Cuts the next block of `label` out of `text`; false when there is none.
bool CutBlock(std::string& text, std::string_view label, std::string& block) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  size_t b = text.find(begin);
  if (b == std::string::npos) return false;
  size_t e = text.find(end, b);
  // A block without its END line runs to the end of the text, so nothing is left after it for the
  // next call.
  size_t stop = e == std::string::npos ? text.size() : e + end.size();
  block = text.substr(b, stop - b);
  // Removing the block lets the next call find the one after it, and ends the loop in
  // LoadFromText, since the text shrinks with each block found.
  text.erase(b, stop - b);
  return true;
}

}  // namespace

void PemFile::LoadFromText(std::string_view text) {
  Clear();
  std::string rest(text);
  std::string block;
  while (CutBlock(rest, "CERTIFICATE", block)) certificate_blocks_.push_back(block);
  if (CutBlock(rest, "RSA PRIVATE KEY", block)) private_key_block_ = block;
}

void PemFile::LoadFromFile(const std::string& file_name) {
  std::string content;
  try {
    struct stat st {};
    // The size is checked before the file is read, so that an oversized file is not loaded into
    // memory. When stat fails, ReadWholeFile is left to report the reason.
    if (::stat(file_name.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxFileSize)
      throw EPEMFile(std::string(kMsgFileTooLarge));
    content = ReadWholeFile(file_name, kCertificateBundleFile);
  } catch (const std::exception& e) {
    throw EPEMFile(FormatStr(kMsgErrorLoadingPemFile, ExceptionClassName(e), e.what()));
  }
  // Reached after a successful read, so a failed load leaves the earlier blocks in place.
  LoadFromText(content);
}

X509CertificatesChain LoadCertificatesFromPem(std::string_view text) {
  if (!IsPemData(text)) throw EPEMFile(std::string(kMsgNotPemCertificates));
  PemFile pem;
  pem.LoadFromText(text);
  X509CertificatesChain chain;
  for (size_t i = 0; i < pem.Count(); ++i) chain.Add(X509Certificate::CreateFromData(pem.GetBlock(i)));
  return chain;
}

X509CertificatesChain LoadCertificatesFromPemFile(const std::string& file_name) {
  PemFile pem;
  pem.LoadFromFile(file_name);
  X509CertificatesChain chain;
  for (size_t i = 0; i < pem.Count(); ++i) {
    X509CertificatePtr cert = X509Certificate::CreateFromData(pem.GetBlock(i));
    cert->SetFileName(file_name);
    chain.Add(std::move(cert));
  }
  return chain;
}

// Puts nothing between the certificates, so it depends on AsPem ending its last line.
std::string CertificatesChainAsPem(const X509CertificatesChain& chain) {
  std::string pem;
  for (const auto& c : chain) pem += c->AsPem();
  return pem;
}

X509CertificatesChain LoadPkcs12CertificatesChain(std::string_view data, const std::string& password) {
  X509CertificatesChain chain;
  Pkcs12Content content;  // its key is not wanted here
  // Empty data, or data that ParsePkcs12 turns down by returning false, gives an empty chain and
  // no exception.
  if (data.empty() || !ParsePkcs12(data, password, content)) return chain;
  if (content.cert) chain.Add(X509Certificate::CreateFromX509(std::move(content.cert)));
  chain.InitFromStack(content.extra.get());
  return chain;
}

// Keeps the text from one line that starts with five dashes to the next such line, both included,
// and drops what lies between blocks. For "x", BEGIN line, data, END line, "y" the three middle
// lines remain. The labels are not compared, and a block still open at the end of the text is
// dropped.
std::string ExtractPemBlocks(std::string_view text) {
  std::string result;
  std::string block;
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    // The line keeps its line feed, so blocks are copied unchanged; a last line without one ends
    // at the end of the text.
    size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(pos, next - pos);
    bool marker = line.rfind("-----", 0) == 0;
    if (!inside) {
      if (marker) {
        inside = true;
        block.assign(line);
      }
    } else {
      block += line;
      if (marker) {
        result += block;
        block.clear();
        inside = false;
      }
    }
    pos = next;
  }
  return result;
}

namespace {

// A dot before the last slash belongs to a folder: "/a/site.crt" becomes "/a/site.pem", but
// "/a.d/site" becomes "/a.d/site.pem".
std::string ChangeExtension(const std::string& path, const std::string& ext) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

// Plain files of `folder` (hidden ones included) matching `pattern`
// (case-sensitive), sorted by name, with the folder in front when it is
// not empty.
std::vector<std::string> MatchingFiles(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> files = FindFiles(folder.empty() ? "." : folder, pattern, false, false, kFaHidden);
  std::sort(files.begin(), files.end());
  if (!folder.empty())
    for (std::string& f : files) f = MakePath({folder, f});
  return files;
}

}  // namespace

// Tries a key held with the certificate itself, then the .pem file with the same base name, then
// the .pem files of the folder in name order. For "/c/site.crt" that means "/c/site.pem" before
// "/c/a.pem". Callers must go by the result: key_file_name is also set while candidates are being
// tried.
bool FindPrivateKeyForCertificate(const std::string& cert_file_name, const std::string& password,
                                  std::string& key_file_name) {
  const std::string ext = Extension(cert_file_name);
  const bool is_pkcs12 = ext == ".p12" || ext == ".pfx";
  X509CertificatePtr cert = X509Certificate::Create(
      cert_file_name, is_pkcs12 ? CertContent::kCertWithPrivateKey : CertContent::kCertOnly, password);
  if (EVP_PKEY* held = cert->GetPrivateKey()) {
    try {
      // The extra reference is for the new key object; the certificate goes on holding its own.
      PrivateKeyPtr key = PrivateKey::CreateFromPKey(EvpPkeyUpRef(held));
      if (key->MatchesCertificate(*cert)) {
        key_file_name = cert_file_name;
        return true;
      }
    } catch (const Exception&) {
      // fall through to the key files beside the certificate
    }
  }
  std::vector<std::string> candidates{ChangeExtension(cert_file_name, ".pem")};
  const std::string folder = std::filesystem::path(cert_file_name).parent_path().string();
  for (std::string& f : MatchingFiles(folder, "*.pem")) candidates.push_back(std::move(f));
  for (const std::string& candidate : candidates) {
    key_file_name = candidate;
    std::error_code ec;
    // The error_code form does not throw, so a same-name .pem file that does not exist is just
    // skipped.
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    try {
      PrivateKeyPtr key = PrivateKey::CreateFromFile(candidate, CertContent::kPrivateKeyOnly);
      // The password must be set before the match, which may need it to open the key.
      key->SetPassword(password);
      if (key->MatchesCertificate(*cert)) return true;
    } catch (const Exception& e) {
      // not a key, or not with this password: try the next candidate
      KAVO_LOG(kError, "Issue with %: %", candidate, e.Message());
    }
  }
  return false;
}

}  // namespace kavo
