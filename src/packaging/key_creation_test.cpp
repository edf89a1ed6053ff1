#include "packaging/key_creation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "packaging/cert_chain.h"
#include "resources/crypto_messages.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::RunCommand;
using testing::TempDir;

KeyCertRequest Request(const TempDir& dir, const std::string& name) {
  KeyCertRequest r;
  r.key_file_name = name;
  r.dest_dir = dir.str();
  r.common_name = name;
  r.organization = "Kavo Tests";
  r.country = "FR";
  r.validity_days = 30;
  return r;
}

int CountBlocks(const std::string& text) {
  int n = 0;
  for (size_t p = text.find("-----BEGIN CERTIFICATE-----"); p != std::string::npos;
       p = text.find("-----BEGIN CERTIFICATE-----", p + 1))
    ++n;
  return n;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A self-signed CA made through CreateSignedKeyCert, reused by several tests.
struct CaFiles {
  TempDir dir;
  std::string cert, key;
  CaFiles() {
    KeyCertRequest r = Request(dir, "ca");
    r.is_ca = true;
    r.key_password = "ca-pass";
    r.validity_days = 3650;
    CreateSignedKeyCert(r);
    cert = dir / "ca.crt";
    key = dir / "ca.pem";
  }
};
const CaFiles& Ca() {
  static const CaFiles ca;
  return ca;
}

TEST(KeyCreationTest, SelfSignedCertificateAndPrivateFiles) {
  TempDir dir;
  KeyCertRequest r = Request(dir, "me");
  r.key_password = "secret";
  r.is_code_signing = true;
  r.export_pkcs12 = true;
  r.email = "me@example.org";
  X509CertificatePtr cert = CreateSignedKeyCert(r);
  EXPECT_TRUE(cert->IsSelfSigned());
  EXPECT_EQ(cert->GetIssuerDN(), cert->GetSubjectDN());
  EXPECT_TRUE(cert->HasPrivateKey());
  EXPECT_TRUE(cert->IsCodeSigning());
  EXPECT_FALSE(cert->IsCA());
  EXPECT_EQ(CountBlocks(testing::ReadFile(dir / "me.crt")), 1);
  EXPECT_EQ(ModeOf(dir / "me.pem"), 0600u);
  EXPECT_EQ(ModeOf(dir / "me.p12"), 0600u);
  std::string key_pem = testing::ReadFile(dir / "me.pem");
  EXPECT_NE(key_pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  PrivateKeyPtr key = PrivateKey::CreateFromFile(dir / "me.pem", CertContent::kPrivateKeyOnly, "secret");
  EXPECT_TRUE(key->MatchesCertificate(*X509Certificate::Create(dir / "me.crt")));
  EXPECT_FALSE(key->MatchesCertificate(*X509Certificate::Create(Ca().cert)));
  EXPECT_EQ(cert->GetSubjectDN(), "emailAddress=me@example.org,CN=me,O=Kavo Tests,C=FR");

  // Independent readers: OpenSSL's own commands.
  std::string out;
  EXPECT_EQ(RunCommand("openssl x509 -noout -text -in " + dir / "me.crt", &out), 0) << out;
  EXPECT_NE(out.find("Code Signing"), std::string::npos) << out;
  EXPECT_NE(out.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(out.find("Digital Signature, Non Repudiation, Data Encipherment, Certificate Sign"), std::string::npos)
      << out;
  EXPECT_EQ(RunCommand("openssl verify -CAfile " + dir / "me.crt" + " " + dir / "me.crt", &out), 0) << out;
  EXPECT_EQ(RunCommand("openssl pkcs12 -in " + dir / "me.p12" + " -passin pass:secret -nodes -info", &out), 0)
      << out;
  EXPECT_NE(out.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << out;
  EXPECT_NE(out.find("friendlyName: me"), std::string::npos) << out;
  EXPECT_EQ(RunCommand("openssl pkey -in " + dir / "me.pem" + " -passin pass:secret -noout", &out), 0) << out;
}

TEST(KeyCreationTest, CertificateSignedByAnAuthority) {
  TempDir dir;
  KeyCertRequest r = Request(dir, "server");
  r.is_server_auth = true;
  r.is_client_auth = true;
  r.subjects = "host.example";
  r.ca_cert_file_name = Ca().cert;
  r.ca_key_file_name = Ca().key;
  r.ca_key_password = "ca-pass";
  r.export_pkcs12 = true;
  X509CertificatePtr cert = CreateSignedKeyCert(r);
  X509CertificatePtr ca = X509Certificate::Create(Ca().cert);
  EXPECT_FALSE(cert->IsSelfSigned());
  EXPECT_EQ(cert->GetIssuerDN(), ca->GetSubjectDN());
  EXPECT_TRUE(cert->IsServerAuth());
  EXPECT_TRUE(cert->IsClientAuth());
  EXPECT_EQ(cert->GetSubjectAltNames(), std::vector<std::string>{"DNS:host.example"});
  X509CertificatesChain chain = LoadCertificatesFromPemFile(dir / "server.crt");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]->GetFingerprint(), cert->GetFingerprint());
  EXPECT_EQ(chain[1]->GetFingerprint(), ca->GetFingerprint());
  // Unencrypted key, PKCS#12 with an empty password holding the CA too.
  EXPECT_NE(testing::ReadFile(dir / "server.pem").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  X509CertificatesChain p12 = LoadPkcs12CertificatesChain(testing::ReadFile(dir / "server.p12"), "");
  ASSERT_EQ(p12.size(), 2u);
  EXPECT_EQ(p12[1]->GetFingerprint(), ca->GetFingerprint());

  std::string out;
  EXPECT_EQ(RunCommand("openssl verify -CAfile " + Ca().cert + " " + dir / "server.crt", &out), 0) << out;
  EXPECT_EQ(RunCommand("openssl x509 -noout -text -in " + dir / "server.crt", &out), 0);
  EXPECT_NE(out.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos) << out;
  EXPECT_EQ(RunCommand("openssl pkcs12 -in " + dir / "server.p12" + " -passin pass: -nodes", &out), 0) << out;
}

TEST(KeyCreationTest, ExtensionsFollowTheFlags) {
  TempDir dir;
  struct Case {
    const char* name;
    bool ca, code, server, client;
    std::string subjects;
    std::vector<std::string> in_text, not_in_text;
  } cases[] = {
      {"code signing", false, true, false, false, "", {"CA:FALSE", "Code Signing"}, {"CRL Sign", "Alternative"}},
      {"CA", true, false, false, false, "", {"CA:TRUE", "CRL Sign", "Certificate Sign"}, {"Extended Key Usage"}},
      {"server and client", false, false, true, true, "",
       {"TLS Web Server Authentication, TLS Web Client Authentication"}, {"Alternative"}},
      {"two names", false, false, false, false, "a.example,b.example", {"DNS:a.example, DNS:b.example"}, {}},
      {"one name, no TLS", false, false, false, false, "a.example", {}, {"Alternative"}},
      {"one name with TLS", false, false, true, false, "a.example", {"DNS:a.example"}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyCertRequest r = Request(dir, "k" + std::to_string(n++));
    r.is_ca = c.ca;
    r.is_code_signing = c.code;
    r.is_server_auth = c.server;
    r.is_client_auth = c.client;
    r.subjects = c.subjects;
    CreateSignedKeyCert(r);
    std::string text;
    ASSERT_EQ(RunCommand("openssl x509 -noout -text -in " + dir / (r.key_file_name + ".crt"), &text), 0);
    for (const std::string& s : c.in_text) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const std::string& s : c.not_in_text) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

TEST(KeyCreationTest, KeyPathsAndNames) {
  TempDir dir;
  KeyCertRequest r = Request(dir, "bare");
  CreateSignedKeyCert(r);
  EXPECT_TRUE(std::filesystem::exists(dir / "bare.pem"));
  EXPECT_TRUE(std::filesystem::exists(dir / "bare.crt"));

  TempDir keys;
  r = Request(dir, keys / "sub.key");
  r.cert_base_name = "named";
  CreateSignedKeyCert(r);
  EXPECT_TRUE(std::filesystem::exists(keys / "sub.key"));
  EXPECT_TRUE(std::filesystem::exists(dir / "named.crt"));

  r = Request(dir, "nested");
  r.dest_dir = dir / "a/b";
  CreateSignedKeyCert(r);
  EXPECT_TRUE(std::filesystem::exists(dir / "a/b/nested.crt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "a/b/nested.pem"));
}

TEST(KeyCreationTest, ValidityAndKeySize) {
  TempDir dir;
  KeyCertRequest r = Request(dir, "long");
  r.validity_days = 3650;
  X509CertificatePtr cert = CreateSignedKeyCert(r);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(cert->GetNotAfter() - cert->GetNotBefore()).count(),
            3650 * 24);
  r.validity_days = 0;
  EXPECT_THROW(CreateSignedKeyCert(r), ECryptCert);

  auto bits = [](const X509CertificatePtr& c) { return EVP_PKEY_get_bits(c->GetPrivateKey()); };
  ASSERT_EQ(DefaultRsaKeySize(), 2048);
  r = Request(dir, "k3072");
  r.key_size = 3072;
  EXPECT_EQ(bits(CreateSignedKeyCert(r)), 3072);
  r = Request(dir, "kdefault");
  EXPECT_EQ(bits(CreateSignedKeyCert(r)), 3072);  // the size stays for later keys
  r.key_size = 1024;                              // refused: the default stays
  EXPECT_EQ(bits(CreateSignedKeyCert(r)), 3072);
  r.key_size = -1;
  SetDefaultRsaKeySize(2048);
  EXPECT_EQ(bits(CreateSignedKeyCert(r)), 2048);
}

TEST(KeyCreationTest, AuthorityFailures) {
  TempDir dir;
  TempDir ca_dir;
  // A CA file holding its certificate followed by its key.
  testing::WriteFile(ca_dir / "combined.crt",
                     testing::ReadFile(Ca().cert) + testing::ReadFile(Ca().key));
  KeyCertRequest plain = Request(dir, "plain");
  CreateSignedKeyCert(plain);  // a non-CA certificate to misuse as authority
  struct Case {
    const char* name;
    std::string cert, key, password;
    std::string message;
  } cases[] = {
      {"missing certificate", dir / "nope.crt", "", "", "CA Certificate " + dir / "nope.crt" + " does not exist"},
      {"not a CA", dir / "plain.crt", dir / "plain.pem", "",
       "The certificate " + dir / "plain.crt" + " is not flagged for Certificate Authority usage."},
      {"missing key file", Ca().cert, dir / "nope.pem", "", "CA private key " + dir / "nope.pem" + " does not exist"},
      {"no key file given", ca_dir / "combined.crt", "", "", "Missing CA private key for certificate " + ca_dir / "combined.crt"},
      // What to mend: the password, or the file given as the CA's key.
      {"wrong key password", Ca().cert, Ca().key, "wrong",
       "Unable to read the CA private key " + Ca().key +
           ": wrong password (--ca_key_password) or no RSA private key"},
      {"key of another certificate", Ca().cert, dir / "plain.pem", "",
       "The CA private key " + dir / "plain.pem" + " is not the key of the CA certificate " + Ca().cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyCertRequest r = Request(dir, "signed");
    r.ca_cert_file_name = c.cert;
    r.ca_key_file_name = c.key;
    r.ca_key_password = c.password;
    try {
      CreateSignedKeyCert(r);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "signed.pem"));
  }
}

}  // namespace
}  // namespace kavo
