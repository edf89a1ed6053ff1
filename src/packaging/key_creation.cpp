#include "packaging/key_creation.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "base/files.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "resources/crypto_messages.h"
#include "platform/hash_algo.h"

namespace kavo {

namespace {

void FreeExtensionStack(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }

std::string BaseNameWithoutExtension(const std::string& path) {
  return std::filesystem::path(path).stem().string();
}

std::string Pkcs12Der(const X509Certificate& cert, const X509Certificate* authority, const std::string& password,
                      const std::string& friendly_name) {
  EVP_PKEY* key = cert.GetPrivateKey();
  if (!key || X509_check_private_key(cert.GetX509(), key) != 1) {
    OpenSslClearErrors();
    throw ECryptCert(std::string(kMsgPkcs12KeyMismatch));
  }
  X509StackViewPtr extra(sk_X509_new_null());
  if (!extra) ThrowOpenSslError("sk_X509_new_null");
  if (authority && sk_X509_push(extra.get(), authority->GetX509()) <= 0) ThrowOpenSslError("sk_X509_push");
  // 3DES for key and certificates, OpenSSL's default iteration count, a
  // one-iteration SHA-1 MAC: readable by every PKCS#12 consumer we serve.
  Pkcs12Ptr p12(PKCS12_create(password.c_str(), friendly_name.c_str(), key, cert.GetX509(), extra.get(),
                              NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, 1,
                              0));
  if (!p12) ThrowOpenSslError("Unable to create the PKCS#12 data");
  if (PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, 1, DigestOf(HashAlgo::kSha1)) != 1)
    ThrowOpenSslError("Unable to set the PKCS#12 MAC");
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12.get(), &der);
  if (len < 0) ThrowOpenSslError("Unable to encode the PKCS#12 data");
  OpenSslBytesPtr owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len));
}

// True when `data` gives a private key with `password`.
bool KeyDataOpens(const std::string& data, const std::string& password) {
  try {
    return PrivateKey::Create(data, CertContent::kPrivateKeyOnly, password)->GetPKey() != nullptr;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

X509CertificatePtr CreateSignedKeyCert(const KeyCertRequest& request) {
  if (request.key_size > 0) SetDefaultRsaKeySize(request.key_size);

  X509CertificatePtr authority;
  if (!request.ca_cert_file_name.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(request.ca_cert_file_name, ec))
      throw Exception(FormatStr(kMsgCaCertificateDoesNotExist, request.ca_cert_file_name));
    authority = X509Certificate::Create(request.ca_cert_file_name, CertContent::kCertOnly, {});
    if (!authority->IsCA()) throw Exception(FormatUtf8(kRsCertificateIsNotCa, request.ca_cert_file_name));
    if (!request.ca_key_file_name.empty()) {
      if (!std::filesystem::exists(request.ca_key_file_name, ec))
        throw Exception(FormatStr(kMsgCaPrivateKeyDoesNotExist, request.ca_key_file_name));
      // Which of the two failed says what to mend: the password, or the
      // file given as the CA's key.
      const std::string key_data = ReadWholeFile(request.ca_key_file_name, kCertificateFile);
      if (!authority->LoadPrivateKey(key_data, request.ca_key_password)) {
        if (!KeyDataOpens(key_data, request.ca_key_password))
          throw Exception(FormatUtf8(kRsCaKeyDoesNotOpen, request.ca_key_file_name));
        throw Exception(FormatUtf8(kRsCaKeyOfAnotherCertificate, request.ca_key_file_name, request.ca_cert_file_name));
      }
    }
    if (!authority->HasPrivateKey())
      throw Exception(FormatStr(kMsgMissingCaPrivateKey, request.ca_cert_file_name));
    KAVO_LOG(kInfo, "CA Certificate CN: %", authority->GetCN());
  }

  const std::string& key_name = request.key_file_name;
  std::error_code ec;
  const bool key_as_given = std::filesystem::exists(key_name, ec) || BaseNameWithoutExtension(key_name) != key_name;
  const std::string key_path = key_as_given ? key_name : MakePath({request.dest_dir, key_name + ".pem"});
  const std::string cert_base =
      request.cert_base_name.empty() ? BaseNameWithoutExtension(key_name) : request.cert_base_name;
  const std::string cert_path = MakePath({request.dest_dir, cert_base + ".crt"});
  if (!request.dest_dir.empty()) {
    std::filesystem::create_directories(request.dest_dir, ec);
    if (ec) throw EFCreateError("Unable to create folder \"" + request.dest_dir + "\": " + ec.message());
  }

  CertGenerateParams params;
  params.common_name = request.common_name;
  params.organization = request.organization;
  params.locality = request.locality;
  params.country = request.country;
  params.org_unit = request.org_unit;
  params.email_address = request.email;
  params.is_ca = request.is_ca;
  params.is_code_signing = request.is_code_signing;
  params.is_client_auth = request.is_client_auth;
  params.is_server_auth = request.is_server_auth;
  params.authority = authority;
  params.usages = kKeyCertBaseUsages;
  params.validity_days = request.validity_days;
  params.subjects = request.subjects;
  X509CertificatePtr cert = X509Certificate::Generate(params);

  cert->SaveToFile(cert_path);
  PrivateKeyPtr key = PrivateKey::CreateFromPKey(EvpPkeyUpRef(cert->GetPrivateKey()));
  WritePrivateFile(key_path, key->AsPem(request.key_password));
  if (authority) AppendToFile(cert_path, authority->AsPem());
  if (request.export_pkcs12)
    WritePrivateFile(MakePath({request.dest_dir, cert_base + ".p12"}),
                     Pkcs12Der(*cert, authority.get(), request.key_password, request.common_name));
  return cert;
}

ClientCsr CreateClientCsr(const std::string& common_name, const std::string& key_password) {
  EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(DefaultRsaKeySize())));
  if (!key) ThrowOpenSslError("EVP_RSA_gen");
  OpenSslPtr<X509_REQ, X509_REQ_free> request(X509_REQ_new());
  if (!request) ThrowOpenSslError("X509_REQ_new");
  X509_NAME* name = X509_REQ_get_subject_name(request.get());
  if (X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1)
    ThrowOpenSslError("Unable to fill the certificate request");
  OpenSslPtr<STACK_OF(X509_EXTENSION), FreeExtensionStack> extensions(sk_X509_EXTENSION_new_null());
  X509ExtensionPtr usage(X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "clientAuth"));
  if (!extensions || !usage || sk_X509_EXTENSION_push(extensions.get(), usage.get()) <= 0)
    ThrowOpenSslError("Unable to make the certificate request's extensions");
  usage.release();
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_sign(request.get(), key.get(), DigestOf(HashAlgo::kSha256)) <= 0)
    ThrowOpenSslError("Unable to sign the certificate request");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) ThrowOpenSslError("PEM_write_bio_X509_REQ");
  ClientCsr result;
  result.csr_pem = BioContent(bio.get());
  result.key_pem = PrivateKey::CreateFromPKey(std::move(key))->AsPem(key_password);
  return result;
}

}  // namespace kavo
