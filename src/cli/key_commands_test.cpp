// The run's personal signer and chain, the certificate's JSON description
// and the code-signing check, over keys and certificates minted with raw
// OpenSSL (tests/support/test_certs.h).

#include "cli/key_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/paths.h"
#include "base/settings.h"
#include "cli/console.h"
#include "packaging/cert_chain.h"
#include "packaging/signer.h"
#include "packaging/x509.h"
#include "platform/openssl.h"
#include "resources/crypto_messages.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::MintCert;
using testing::TestCert;
using testing::ThrownMessage;

// Members are initialized in the order they are declared, and the lambdas of both leaves pass
// `&ca` to MintCert as the issuer. `ca` therefore has to stay first: a leaf declared above it
// would be signed with an issuer that does not exist yet.
struct Certs {
  TestCert ca = MintCert(testing::CaOptions("Dev CA"));
  TestCert signer = [this] {
    testing::TestCertOptions options = testing::LeafOptions("Package Developer");
    options.organization = "Kavo Test";
    options.extended_key_usage = "codeSigning,clientAuth";
    options.subject_alt_names = "DNS:dev.example,email:dev@example.org";
    return MintCert(options, &ca);
  }();
  TestCert tls_only = [this] {
    testing::TestCertOptions options = testing::LeafOptions("Web Server");
    options.extended_key_usage = "serverAuth";
    return MintCert(options, &ca);
  }();
};

// Minted on the first call and shared by the tests from then on, so a fingerprint expected in one
// place belongs to the same certificate whose PEM was written in another. The object is never
// deleted, so no destructor of it runs at exit.
const Certs& C() {
  static const Certs* certs = new Certs;
  return *certs;
}

// Lower-case hexadecimal SHA-1 of the DER form of a name of `cert_der`,
// computed apart from the code under test.
std::string NameSha1(const std::string& cert_der, bool issuer) {
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a pointer of its own
  // to advance.
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  // A null pointer makes i2d_X509_NAME allocate the buffer itself; the caller then owns it and has
  // to release it with OPENSSL_free after hashing.
  unsigned char* der = nullptr;
  const int len = i2d_X509_NAME(issuer ? X509_get_issuer_name(x.get()) : X509_get_subject_name(x.get()), &der);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(len), md);
  OPENSSL_free(der);
  return HexLower(std::string(reinterpret_cast<char*>(md), sizeof md));
}

// `cn` is both one of the eighteen members and already in the object, while `filename` is foreign
// to them. The result therefore has 19 names: the two given ones first, then the 17 that were not
// there.
TEST(CertificateToJsonTest, EighteenMembersInTheirOrder) {
  const TestCert& leaf = C().signer;
  const X509CertificatePtr cert = X509Certificate::CreateFromData(leaf.cert_pem);
  // The certificate was parsed from memory and knows no file, so the name is set by hand for
  // certificate_path to repeat it. The CA further down gets none and is expected to give an empty
  // text.
  cert->SetFileName("/keys/dev.crt");
  // Members already there keep their place; the others follow in order.
  Json object = {{"filename", "given"}, {"cn", "old"}};
  CertificateToJson(object, *cert);

  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"filename", "cn", "certificate_path", "issuer_cn", "subject_dn",
                                             "issuer_dn", "fingerprint", "fingerprint_sha1", "not_before",
                                             "not_after", "is_self_signed", "is_ca", "is_code_signing",
                                             "is_client_auth", "is_server_auth", "serial_number", "subject_hash",
                                             "issuer_subject_hash", "altnames"}));
  EXPECT_EQ(object["certificate_path"], "/keys/dev.crt");
  EXPECT_EQ(object["cn"], "Package Developer");
  EXPECT_EQ(object["issuer_cn"], "Dev CA");
  EXPECT_EQ(object["subject_dn"], "CN=Package Developer,O=Kavo Test");
  EXPECT_EQ(object["issuer_dn"], "CN=Dev CA");
  EXPECT_EQ(object["fingerprint"], leaf.fingerprint);
  // SHA-1 has 20 bytes, written as two hexadecimal digits each without separators.
  EXPECT_EQ(object["fingerprint_sha1"].get<std::string>().size(), 40u);
  EXPECT_EQ(object["subject_hash"], NameSha1(leaf.cert_der, false));
  EXPECT_EQ(object["issuer_subject_hash"], NameSha1(leaf.cert_der, true));
  EXPECT_EQ(object["altnames"], Json({"DNS:dev.example", "email:dev@example.org"}));
  EXPECT_EQ(object["is_self_signed"], false);
  EXPECT_EQ(object["is_ca"], false);
  // These three flags follow the extended key usage the leaf was minted with,
  // "codeSigning,clientAuth": the first two are named there, serverAuth is not.
  EXPECT_EQ(object["is_code_signing"], true);
  EXPECT_EQ(object["is_client_auth"], true);
  EXPECT_EQ(object["is_server_auth"], false);
  // Dates in UTC, without fraction or zone.
  const std::string not_before = object["not_before"];
  const std::string not_after = object["not_after"];
  // A date such as "2024-05-01T10:20:30" has 10 characters of date, the "T" at index 10 and 8 of
  // time, 19 in all. With this fixed width, comparing the texts below also compares the times.
  EXPECT_EQ(not_before.size(), 19u);
  EXPECT_EQ(not_before[10], 'T');
  EXPECT_LT(not_before, not_after);

  Json ca_object = Json::object();
  CertificateToJson(ca_object, *X509Certificate::CreateFromData(C().ca.cert_pem));
  EXPECT_EQ(ca_object["is_self_signed"], true);
  EXPECT_EQ(ca_object["is_ca"], true);
  // A self-signed certificate has one name as subject and issuer, so both hashes agree. Its
  // altnames member is still there as an empty array, not left out.
  EXPECT_EQ(ca_object["subject_hash"], ca_object["issuer_subject_hash"]);
  EXPECT_EQ(ca_object["altnames"], Json::array());
  EXPECT_EQ(ca_object["certificate_path"], "");
}

// An application object of one run over a personal certificate in a
// throw-away folder, with standard input from a file and the console's
// standard error captured.
class PersonalSignerTest : public ::testing::Test {
 protected:
  // The settings file is placed in the throw-away folder, so a test does not depend on the
  // settings of the machine it runs on. `dir_` is usable here because members are constructed
  // before this body runs.
  PersonalSignerTest() {
    SetInput("");
    err_ = std::tmpfile();
    out_ = std::tmpfile();
    SetConsoleStreamsForTesting(out_, err_);
    SetKavoIniFilename(dir_ / "kavo-get.ini");
  }
  // The console gets its own streams back before the files are closed, so it never holds a closed
  // one. The settings object outlives the test, so without the reset the next test would start
  // with this one's certificate path.
  ~PersonalSignerTest() override {
    SetConsoleStreamsForTesting(nullptr, nullptr);
    std::fclose(err_);
    std::fclose(out_);
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
  }

  // Replaces standard input and may be called again: the earlier redirection ends before the file
  // is rewritten, and the new one opens it afresh, so reading starts at the first byte.
  void SetInput(const std::string& content) {
    stdin_.reset();
    testing::WriteFile(dir_ / "input", content);
    stdin_.emplace(STDIN_FILENO, dir_ / "input", O_RDONLY);
  }
  // Text is handed out once: after a prompt was taken, a second call gives "" unless something new
  // was written.
  std::string TakenErr() { return testing::TakeContent(err_); }

  // Each call is a run of its own, with nothing cached from an earlier one. The command table is
  // empty because the tests call the application's methods directly instead of running a command.
  std::unique_ptr<KavoGetApp> App(StringArray params) {
    return std::make_unique<KavoGetApp>("/opt/kavo/kavo-get", std::move(params), "", NativeCommandTable{}, nullptr);
  }
  void SetPersonalCertificate(const std::string& path) { KavoSettings::Instance().personal_certificate_path = path; }

  // The signer's key makes signatures its certificate (the leaf) verifies.
  static void ExpectSignsAs(KavoSigner& signer, const TestCert& leaf) {
    // ASSERT guards the `front()` below, which is undefined on an empty chain. It leaves only this
    // helper; the calling test goes on.
    ASSERT_FALSE(signer.GetChain().empty());
    EXPECT_EQ(signer.GetChain().front()->GetFingerprint(), leaf.fingerprint);
    const std::string signature = signer.Sign("data to sign");
    // Verified with the minted certificate, not the one in the signer's chain, so the signature is
    // tied to the leaf's key independently of what the signer loaded.
    EXPECT_EQ(X509Certificate::CreateFromData(leaf.cert_pem)->Verify("data to sign", signature, true),
              CertValidity::kValidSigned);
  }

  // Declared before `stdin_` and so destroyed after it: the redirection of standard input ends
  // before the folder holding its file goes.
  testing::TempDir dir_;
  std::FILE* err_ = nullptr;
  std::FILE* out_ = nullptr;
  std::optional<testing::ScopedStdFile> stdin_;
};

TEST_F(PersonalSignerTest, KeyInsideThePkcs12FileAskedForOnce) {
  const std::string p12 = dir_ / "me.p12";
  testing::WriteFile(p12, testing::MakePkcs12(C().signer, "p12-pw", {C().ca}));
  SetPersonalCertificate(p12);
  const std::unique_ptr<KavoGetApp> app = App({});
  // The chain and the key both need the password: one prompt.
  SetInput("p12-pw\n");
  // The input holds the password on a single line, so a second prompt would find no more to read.
  // The comparison below takes the whole of standard error and would also show a second prompt.
  const std::shared_ptr<KavoSigner> signer = app->GetSigner();
  EXPECT_EQ(TakenErr(), "Private key Password for " + p12 + " : ******\n");
  ExpectSignsAs(*signer, C().signer);
  ASSERT_EQ(signer->GetChain().size(), 2u);
  EXPECT_EQ(signer->GetChain()[1]->GetFingerprint(), C().ca.fingerprint);
  EXPECT_EQ(signer->GetChain()[0]->GetFileName(), p12);
  // Built once for the run.
  EXPECT_EQ(app->GetSigner(), signer);
  // Compares addresses: both calls must return the same stored chain, not two equal ones.
  EXPECT_EQ(&app->GetPersonalCertificatesChain(), &app->GetPersonalCertificatesChain());
  EXPECT_EQ(TakenErr(), "");
}

TEST_F(PersonalSignerTest, KeyInAPemFileBesideTheCertificate) {
  const std::string crt = dir_ / "keys/me.crt";
  testing::WriteFile(crt, C().signer.cert_pem + C().ca.cert_pem);
  // Another key first in the folder: the one with the certificate's name
  // is tried first, the others are passed over.
  testing::WriteFile(dir_ / "keys/a-other.pem", testing::EncodeKey(C().tls_only, testing::KeyEncoding::kPkcs8Pem));
  // Only this key is encrypted. The other one opens without a password, so it can be passed over
  // only because it does not match the certificate.
  testing::WriteFile(dir_ / "keys/me.pem",
                     testing::EncodeKey(C().signer, testing::KeyEncoding::kPkcs8PemEncrypted, "pem-pw"));
  SetPersonalCertificate(crt);
  const std::shared_ptr<KavoSigner> signer = App({"--private_key_password=pem-pw"})->GetSigner();
  ExpectSignsAs(*signer, C().signer);
  ASSERT_EQ(signer->GetChain().size(), 2u);
  EXPECT_EQ(signer->GetChain()[1]->GetCN(), "Dev CA");
  EXPECT_EQ(TakenErr(), "");
}

TEST_F(PersonalSignerTest, KeyOfAnUnencryptedCertificateFileWithoutChain) {
  // A PEM file holding the certificate and its key, and no password.
  const std::string pem = dir_ / "solo.pem";
  testing::WriteFile(pem, C().signer.cert_pem + C().signer.key_pem);
  SetPersonalCertificate(pem);
  // The key is not encrypted, so the run succeeds even though it may not ask for a password and
  // none is given.
  const std::shared_ptr<KavoSigner> signer = App({"--not-interactive"})->GetSigner();
  ExpectSignsAs(*signer, C().signer);
  // The issuer is not in the file, so the chain holds just the leaf.
  EXPECT_EQ(signer->GetChain().size(), 1u);
}

// The error depends on where the password is needed. A PKCS#12 file cannot be read at all without
// it, while a PEM certificate reads fine and only the search for its key fails, which names the
// certificate. Separate folders keep the two cases from seeing each other's files.
TEST_F(PersonalSignerTest, WrongPassword) {
  const std::string p12 = dir_ / "p12/me.p12";
  testing::WriteFile(p12, testing::MakePkcs12(C().signer, "p12-pw"));
  SetPersonalCertificate(p12);
  EXPECT_EQ(ThrownMessage<EKavoBadKeyPassword>([&] { App({"--private_key_password=wrong"})->GetSigner(); }),
            kRsBadKeyDataOrBadKeyPassword);

  const std::string crt = dir_ / "pem/me.crt";
  testing::WriteFile(crt, C().signer.cert_pem);
  testing::WriteFile(dir_ / "pem/me.pem",
                     testing::EncodeKey(C().signer, testing::KeyEncoding::kPkcs8PemEncrypted, "pem-pw"));
  SetPersonalCertificate(crt);
  EXPECT_EQ(ThrownMessage<EKavoException>([&] { App({"--private_key_password=wrong"})->GetSigner(); }),
            "ERROR No matching private key found with supplied password for : " + crt);
}

TEST_F(PersonalSignerTest, ChainWithoutPersonalCertificateIsEmpty) {
  // No path is set here, and below one that names no file: both give an empty chain without an
  // exception or a prompt.
  EXPECT_TRUE(App({})->GetPersonalCertificatesChain().empty());
  SetPersonalCertificate(dir_ / "missing.crt");
  EXPECT_TRUE(App({})->GetPersonalCertificatesChain().empty());
  EXPECT_EQ(TakenErr(), "");
}

TEST_F(PersonalSignerTest, CodeSigningCheck) {
  testing::WriteFile(dir_ / "sign/me.crt", C().signer.cert_pem);
  testing::WriteFile(dir_ / "sign/me.pem",
                     testing::EncodeKey(C().signer, testing::KeyEncoding::kPkcs8PemEncrypted, "pw"));
  testing::WriteFile(dir_ / "tls/web.crt", C().tls_only.cert_pem);
  // The key matches and needs no password, so the missing code-signing usage is the only ground
  // for refusal.
  testing::WriteFile(dir_ / "tls/web.pem", C().tls_only.key_pem);
  // An empty `error` marks the row expected to pass. In the messages `/` binds tighter than `+`,
  // so the full path is built before it is joined to the text.
  const struct {
    std::string file;
    std::string password;
    std::string key_file;
    std::string error;
    std::string cn;
  } cases[] = {
      {dir_ / "sign/me.crt", "pw", dir_ / "sign/me.pem", "", "Package Developer"},
      {dir_ / "sign/me.crt", "wrong", "",
       "ERROR No matching private key found with supplied password for : " + dir_ / "sign/me.crt",
       "Package Developer"},
      {dir_ / "tls/web.crt", "", "", "ERROR Personal Certificate is not a code signing certificate: " + dir_ / "tls/web.crt",
       "Web Server"},
      {dir_ / "none.crt", "", "", "Unable to open file \"" + dir_ / "none.crt" + "\": No such file or directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.password);
    Json certificate = Json::object();
    // Both outputs start with a leftover text, so a row expecting "" fails unless the check clears
    // them.
    std::string key_file = "stale";
    std::string error = "stale";
    EXPECT_EQ(CheckPersonalCertificateIsCodeSigning(c.file, c.password, certificate, key_file, error),
              c.error.empty());
    EXPECT_EQ(key_file, c.key_file);
    EXPECT_EQ(error, c.error);
    // The certificate is described whatever the verdict.
    EXPECT_EQ(certificate.value("cn", ""), c.cn);
  }
}

}  // namespace
}  // namespace kavo
