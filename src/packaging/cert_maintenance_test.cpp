#include "packaging/cert_maintenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "resources/crypto_messages.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::CaOptions;
using testing::LeafOptions;
using testing::MintCert;
using testing::TempDir;
using testing::TestCert;

struct Fixtures {
  TestCert root = MintCert(CaOptions("M Root"));
  TestCert inter = MintCert(CaOptions("M Inter"), &root);
  TestCert leaf = MintCert(LeafOptions("M Leaf"), &inter);
};
const Fixtures& F() {
  static const Fixtures f;
  return f;
}

X509CertificatesChain Chain(std::initializer_list<const TestCert*> certs) {
  X509CertificatesChain chain;
  for (const TestCert* c : certs) chain.Add(X509Certificate::CreateFromData(c->cert_pem));
  return chain;
}

TEST(CertMaintenanceTest, VerifyChainWithCADir) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(VerifyChainWithCADir(Chain({&F().leaf, &F().inter}), dir.str(), error, false));
  EXPECT_EQ(error, "unable to get local issuer certificate");
  testing::WriteFile(dir / "root.crt", F().root.cert_pem);
  EXPECT_TRUE(VerifyChainWithCADir(Chain({&F().leaf, &F().inter}), dir.str(), error, false)) << error;
  EXPECT_EQ(error, "");
  EXPECT_FALSE(VerifyChainWithCADir(Chain({&F().leaf}), dir.str(), error, false));
  // Intermediates may come from the folder too: only the first
  // certificate of each file is trusted.
  TempDir dir2;
  testing::WriteFile(dir2 / "bundle.crt", F().root.cert_pem + F().inter.cert_pem);
  testing::WriteFile(dir2 / "ignored.pem", F().leaf.cert_pem);
  EXPECT_TRUE(VerifyChainWithCADir(Chain({&F().leaf}), dir2.str(), error, false)) << error;
  TempDir dir3;
  testing::WriteFile(dir3 / "leaf-first.crt", F().inter.cert_pem + F().root.cert_pem);
  EXPECT_TRUE(VerifyChainWithCADir(Chain({&F().leaf}), dir3.str(), error, false)) << error;  // partial chain
  EXPECT_FALSE(VerifyChainWithCADir({}, dir.str(), error, false));
  EXPECT_EQ(error, kMsgEmptyChain);
}

TEST(CertMaintenanceTest, ChangePrivateKeyFilePassword) {
  TempDir dir;
  const std::string file = dir / "key.pem";
  testing::WriteFile(file, testing::EncodeKey(F().leaf, testing::KeyEncoding::kPkcs8PemEncrypted, "old"));
  const std::string before = testing::ReadFile(file);
  try {
    ChangePrivateKeyFilePassword(file, "wrong", "new");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kRsBadKeyDataOrBadKeyPassword);
  }
  EXPECT_EQ(testing::ReadFile(file), before);
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));

  ASSERT_TRUE(ChangePrivateKeyFilePassword(file, "old", "new"));
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));
  EXPECT_FALSE(std::filesystem::exists(file + ".old"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  X509CertificatePtr cert = X509Certificate::CreateFromData(F().leaf.cert_pem);
  EXPECT_TRUE(PrivateKey::CreateFromFile(file, CertContent::kPrivateKeyOnly, "new")->MatchesCertificate(*cert));
  EXPECT_THROW(PrivateKey::CreateFromFile(file, CertContent::kPrivateKeyOnly, "old")->GetPKey(), EKavoBadKeyPassword);
  ASSERT_TRUE(ChangePrivateKeyFilePassword(file, "new", ""));
  EXPECT_NE(testing::ReadFile(file).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST(CertMaintenanceTest, ChangePkcs12FilePassword) {
  TempDir dir;
  const std::string file = dir / "id.p12";
  testing::WriteFile(file, testing::MakePkcs12(F().leaf, "old", {F().inter}));
  EXPECT_THROW(ChangePkcs12FilePassword(file, "wrong", "new", {}), Exception);
  ASSERT_TRUE(ChangePkcs12FilePassword(file, "old", "new", Chain({&F().root})));
  EXPECT_FALSE(std::filesystem::exists(file + ".old"));
  X509CertificatesChain chain = LoadPkcs12CertificatesChain(testing::ReadFile(file), "new");
  EXPECT_EQ(chain.CommonNames(), "M Leaf / M Inter / M Root");
  EXPECT_TRUE(LoadPkcs12CertificatesChain(testing::ReadFile(file), "old").empty());
  std::string out;
  EXPECT_EQ(testing::RunCommand("openssl pkcs12 -in " + file + " -passin pass:new -nodes -noout", &out), 0) << out;

  EXPECT_FALSE(ChangePkcs12FilePassword(dir / "missing.p12", "old", "new", {}));
  if (::geteuid() != 0) {  // root may write any file
    ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
    EXPECT_FALSE(ChangePkcs12FilePassword(file, "new", "newer", {}));
  }
}

}  // namespace
}  // namespace kavo
