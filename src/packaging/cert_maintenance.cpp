#include "packaging/cert_maintenance.h"

#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "packaging/server_chain.h"
#include "packaging/x509.h"
#include "platform/file_io.h"
#include "resources/crypto_messages.h"

namespace kavo {

std::string GetPeerCertChainPem(const std::string& url) {
  X509List chain = GetPeerCertChainFromServer(url);
  BioPtr bio = NewMemoryBio();
  for (const X509Ptr& x : chain)
    if (PEM_write_bio_X509(bio.get(), x.get()) != 1) ThrowOpenSslError("PEM_write_bio_X509");
  return BioContent(bio.get());
}

bool VerifyChainWithCADir(const X509CertificatesChain& chain, const std::string& ca_dir, std::string& error,
                          bool no_time_check) {
  error.clear();
  if (chain.empty()) {
    error = std::string(kMsgEmptyChain);
    return false;
  }
  X509StackViewPtr untrusted = chain.ToX509Stack();
  X509StorePtr store(X509_STORE_new());
  if (!store) ThrowOpenSslError("X509_STORE_new");
  std::vector<X509Ptr> held;  // keeps the intermediates read from the folder alive
  // No folder means no CA files (not those of the current folder).
  std::vector<std::string> files =
      ca_dir.empty() ? std::vector<std::string>{} : FindFiles(ca_dir, "*.crt", true, false, kFaHidden);
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    std::string text;
    try {
      text = ReadWholeFile(file, kCertificateBundleFile);
    } catch (const EFOpenError&) {
      continue;  // an unreadable CA file contributes nothing
    }
    BioPtr bio = MemoryBio(text);
    bool first = true;
    while (X509Ptr x = X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))) {
      if (first) {
        if (X509_STORE_add_cert(store.get(), x.get()) != 1) ThrowOpenSslError("X509_STORE_add_cert " + file);
      } else if (sk_X509_push(untrusted.get(), x.get()) <= 0) {
        ThrowOpenSslError("sk_X509_push");
      }
      first = false;
      held.push_back(std::move(x));
    }
    OpenSslClearErrors();
  }
  X509StoreCtxPtr ctx = NewChainVerifyContext(store.get(), chain.front()->GetX509(), untrusted.get(), no_time_check);
  bool ok = X509_verify_cert(ctx.get()) == 1;
  if (!ok) error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  OpenSslClearErrors();
  return ok;
}

namespace {

// Puts "<file>.new" in place of the file, keeping "<file>.old" until the
// swap is done.
bool SwapInNewFile(const std::string& file_name) {
  const std::string old_name = file_name + ".old";
  const std::string new_name = file_name + ".new";
  if (std::rename(file_name.c_str(), old_name.c_str()) != 0) return false;
  if (std::rename(new_name.c_str(), file_name.c_str()) != 0) return false;
  std::remove(old_name.c_str());
  return true;
}

}  // namespace

bool ChangePrivateKeyFilePassword(const std::string& file_name, const std::string& old_password,
                                  const std::string& new_password) {
  std::string data = ReadWholeFile(file_name, kCertificateFile);
  PrivateKeyPtr key;
  try {
    key = PrivateKey::Create(data, CertContent::kPrivateKeyOnly, old_password);
    key->GetPKey();
  } catch (const EKavoBadKeyPassword&) {
    WipeSecret(data);
    throw Exception(std::string(kRsBadKeyDataOrBadKeyPassword));
  }
  WipeSecret(data);
  WritePrivateFile(file_name + ".new", key->AsPem(new_password));
  return SwapInNewFile(file_name);
}

bool ChangePkcs12FilePassword(const std::string& file_name, const std::string& old_password,
                              const std::string& new_password, const X509CertificatesChain& extra) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_name, ec) || ::access(file_name.c_str(), W_OK) != 0) return false;
  std::string data = ReadWholeFile(file_name, kCertificateFile);
  Pkcs12Content content;
  if (!NamingPkcs12File(file_name, [&] { return ParsePkcs12(data, old_password, content); })) throw Exception(std::string(kRsBadKeyDataOrBadKeyPassword));
  EvpPkeyPtr& owned_key = content.key;
  X509Ptr& owned_cert = content.cert;
  X509StackPtr& owned_ca = content.extra;
  if (!owned_ca) owned_ca.reset(sk_X509_new_null());
  if (!owned_ca) ThrowOpenSslError("sk_X509_new_null");
  for (const auto& c : extra) {
    X509Ptr ref = X509UpRef(c->GetX509());
    if (sk_X509_push(owned_ca.get(), ref.get()) <= 0) ThrowOpenSslError("sk_X509_push");
    ref.release();  // now owned by the stack
  }
  if (!owned_key || !owned_cert || X509_check_private_key(owned_cert.get(), owned_key.get()) != 1) {
    OpenSslClearErrors();
    throw ECryptCert(std::string(kMsgPkcs12KeyMismatch));
  }
  Pkcs12Ptr rebuilt(PKCS12_create(new_password.c_str(), nullptr, owned_key.get(), owned_cert.get(), owned_ca.get(), 0,
                                  0, 0, 0, 0));
  if (!rebuilt) ThrowOpenSslError("Unable to rebuild the PKCS#12 file " + file_name);
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(rebuilt.get(), &der);
  if (len < 0) ThrowOpenSslError("Unable to encode the PKCS#12 file " + file_name);
  OpenSslBytesPtr owned_der(der);
  WritePrivateFile(file_name + ".new", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  return SwapInNewFile(file_name);
}

}  // namespace kavo
