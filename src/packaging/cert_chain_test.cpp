#include "packaging/cert_chain.h"

#include <gtest/gtest.h>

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
  TestCert ca = MintCert(CaOptions("Root"));
  TestCert inter = [this] {
    testing::TestCertOptions s = CaOptions("Inter");
    return MintCert(s, &ca);
  }();
  TestCert leaf = MintCert(LeafOptions("Leaf"), &inter);
};
const Fixtures& F() {
  static const Fixtures f;
  return f;
}

TEST(CertChainTest, PemReadersKeepOrRemoveRepetitions) {
  const std::string text = F().leaf.cert_pem + F().leaf.cert_pem + F().ca.cert_pem;
  X509CertificatesChain kept = LoadCertificatesFromPem(text);
  EXPECT_EQ(kept.CommonNames(), "Leaf / Leaf / Root");
  X509CertificatesChain unique;
  unique.InitFromPEM(text);
  EXPECT_EQ(unique.CommonNames(), "Leaf / Root");
  EXPECT_EQ(unique.Fingerprints(), (std::vector<std::string>{F().leaf.fingerprint, F().ca.fingerprint}));
  unique.InitFromPEM("");
  EXPECT_TRUE(unique.empty());
  EXPECT_EQ(unique.CommonNames(), "");
}

TEST(CertChainTest, LoadCertificatesFromPemEdgeCases) {
  EXPECT_TRUE(LoadCertificatesFromPem(F().leaf.key_pem).empty());
  try {
    LoadCertificatesFromPem("no markers here");
    ADD_FAILURE();
  } catch (const EPEMFile& e) {
    EXPECT_EQ(e.Message(), kMsgNotPemCertificates);
  }
  // A stray end marker before the first block is ignored.
  X509CertificatesChain chain = LoadCertificatesFromPem("-----END CERTIFICATE-----\n" + F().ca.cert_pem);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0]->GetCN(), "Root");
}

TEST(CertChainTest, PemFileSplitsBlocks) {
  PemFile pem;
  std::string unterminated = "-----BEGIN CERTIFICATE-----\nAAAA\n";
  pem.LoadFromText("x\n" + F().ca.cert_pem + "-----BEGIN RSA PRIVATE KEY-----\nKEY\n-----END RSA PRIVATE KEY-----\n" +
                   "-----BEGIN PRIVATE KEY-----\nignored\n-----END PRIVATE KEY-----\n" + unterminated);
  ASSERT_EQ(pem.Count(), 2u);
  EXPECT_EQ(pem.GetBlock(0) + "\n", F().ca.cert_pem);
  EXPECT_EQ(pem.GetBlock(1), unterminated);  // runs to the end of the text
  EXPECT_EQ(pem.PrivateKeyBlock(), "-----BEGIN RSA PRIVATE KEY-----\nKEY\n-----END RSA PRIVATE KEY-----");
}

TEST(CertChainTest, PemFileSizeLimit) {
  TempDir dir;
  std::string exact = F().ca.cert_pem;
  exact.resize(PemFile::kMaxFileSize, '\n');
  testing::WriteFile(dir / "exact.pem", exact);
  testing::WriteFile(dir / "over.pem", exact + "\n");
  EXPECT_EQ(LoadCertificatesFromPemFile(dir / "exact.pem").size(), 1u);
  try {
    LoadCertificatesFromPemFile(dir / "over.pem");
    ADD_FAILURE();
  } catch (const EPEMFile& e) {
    EXPECT_EQ(e.Message(), "Error loading PEM file: EPEMFile: File too large");
  }
  try {
    LoadCertificatesFromPemFile(dir / "missing.pem");
    ADD_FAILURE();
  } catch (const EPEMFile& e) {
    EXPECT_EQ(e.Message().rfind("Error loading PEM file: EFOpenError: Unable to open file", 0), 0u) << e.Message();
  }
  X509CertificatesChain chain = LoadCertificatesFromPemFile(dir / "exact.pem");
  EXPECT_EQ(chain[0]->GetFileName(), dir / "exact.pem");
}

TEST(CertChainTest, FileReadersAndWriters) {
  TempDir dir;
  X509CertificatesChain chain = LoadCertificatesFromPem(F().leaf.cert_pem + F().inter.cert_pem);
  EXPECT_EQ(chain.AsPem(), F().leaf.cert_pem + F().inter.cert_pem);
  testing::WriteFile(dir / "chain.crt", chain.AsPem());
  X509CertificatesChain read;
  read.InitFromPEMFile(dir / "chain.crt");
  EXPECT_EQ(read.CommonNames(), "Leaf / Inter");
  EXPECT_EQ(read[1]->GetFileName(), dir / "chain.crt");
  read.InitFromPEMFile(dir / "missing.crt");
  EXPECT_TRUE(read.empty());

  testing::WriteFile(dir / "c.p12", testing::MakePkcs12(F().leaf, "pw", {F().inter, F().ca}));
  read.InitFromPkcs12File(dir / "c.p12", "pw");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0]->GetCN(), "Leaf");
  read.InitFromPkcs12File(dir / "c.p12", "wrong");
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(LoadPkcs12CertificatesChain("not pkcs12", "").empty());

  X509StackViewPtr stack = chain.ToX509Stack();
  ASSERT_EQ(sk_X509_num(stack.get()), 2);
  X509CertificatesChain again;
  again.InitFromStack(stack.get());
  again.InitFromStack(nullptr);
  EXPECT_EQ(again.Fingerprints(), chain.Fingerprints());
  again.AddChain(chain);
  EXPECT_EQ(again.size(), 4u);
}

TEST(CertChainTest, ExtractPemBlocks) {
  const std::string block = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(ExtractPemBlocks("some prose\n" + block + "last line"), block);
  EXPECT_EQ(ExtractPemBlocks(""), "");
  const std::string key = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(ExtractPemBlocks(key + "between\n" + block), key + block);
}

TEST(CertChainTest, FindPrivateKeyForCertificate) {
  TempDir dir;
  const TestCert& leaf = F().leaf;
  const TestCert& inter = F().inter;
  std::string found;
  // Key beside the certificate under the same name.
  testing::WriteFile(dir / "a/leaf.crt", leaf.cert_pem);
  testing::WriteFile(dir / "a/leaf.pem", testing::EncodeKey(leaf, testing::KeyEncoding::kPkcs8PemEncrypted, "pw"));
  testing::WriteFile(dir / "a/another.pem", "garbage");
  EXPECT_TRUE(FindPrivateKeyForCertificate(dir / "a/leaf.crt", "pw", found));
  EXPECT_EQ(found, dir / "a/leaf.pem");
  // Key in another .pem file of the folder; broken candidates are skipped.
  testing::WriteFile(dir / "b/inter.crt", inter.cert_pem);
  testing::WriteFile(dir / "b/0-broken.pem", "garbage");
  testing::WriteFile(dir / "b/other.pem", leaf.key_pem);
  testing::WriteFile(dir / "b/zz-key.pem", inter.key_pem);
  EXPECT_TRUE(FindPrivateKeyForCertificate(dir / "b/inter.crt", "", found));
  EXPECT_EQ(found, dir / "b/zz-key.pem");
  EXPECT_FALSE(FindPrivateKeyForCertificate(dir / "a/leaf.crt", "wrong", found));
  // PKCS#12 holding its key; an upper-case extension is read as a plain
  // certificate file, so its key must come from the .pem files.
  testing::WriteFile(dir / "c/leaf.p12", testing::MakePkcs12(leaf, "pw"));
  EXPECT_TRUE(FindPrivateKeyForCertificate(dir / "c/leaf.p12", "pw", found));
  EXPECT_EQ(found, dir / "c/leaf.p12");
  testing::WriteFile(dir / "d/leaf.P12", testing::MakePkcs12(leaf, "pw"));
  EXPECT_FALSE(FindPrivateKeyForCertificate(dir / "d/leaf.P12", "pw", found));
  testing::WriteFile(dir / "d/key.pem", leaf.key_pem);
  EXPECT_TRUE(FindPrivateKeyForCertificate(dir / "d/leaf.P12", "pw", found));
  EXPECT_EQ(found, dir / "d/key.pem");
  EXPECT_THROW(FindPrivateKeyForCertificate(dir / "missing.crt", "", found), EFOpenError);
}

}  // namespace
}  // namespace kavo
