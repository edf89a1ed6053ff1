#include "packaging/x509_store.h"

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
using testing::TestCertOptions;
using Clock = std::chrono::steady_clock;

X509CertificatePtr Cert(const TestCert& c) { return X509Certificate::CreateFromData(c.cert_pem); }

struct Fixtures {
  TestCert root = MintCert(CaOptions("Root"));
  TestCert inter = MintCert(CaOptions("Inter"), &root);
  TestCert leaf = MintCert(LeafOptions("Leaf"), &inter);
  TestCert expired = [this] {
    TestCertOptions s = LeafOptions("Expired");
    s.not_before = -7200;
    s.not_after = -1;
    return MintCert(s, &inter);
  }();
  TestCert self_signed = MintCert(LeafOptions("Alone"));
  // Wrapped once, so that the same objects are shared by every test.
  X509CertificatePtr root_c = Cert(root), inter_c = Cert(inter), leaf_c = Cert(leaf), expired_c = Cert(expired),
                     self_c = Cert(self_signed);
};
const Fixtures& F() {
  static const Fixtures f;
  return f;
}

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  X509Store::Clock Get() {
    return [this] { return now; };
  }
};

TEST(X509StoreTest, VerificationTable) {
  const Fixtures& f = F();
  struct Case {
    const char* name;
    std::vector<X509CertificatePtr> trusted, known;
    X509CertificatesChain chain;
    bool no_time_check;
    bool verified;
    std::string reason;
  } cases[] = {
      {"full chain to a trusted root", {f.root_c}, {}, {f.leaf_c, f.inter_c}, false, true, "Trusted cert: \"Leaf\""},
      {"intermediate known by the store", {f.root_c}, {f.inter_c}, {f.leaf_c}, false, true, "Trusted cert: \"Leaf\""},
      {"trusted intermediate ends a partial chain", {f.inter_c}, {}, {f.leaf_c}, false, true,
       "Trusted cert: \"Leaf\""},
      {"missing intermediate", {f.root_c}, {}, {f.leaf_c}, false, false,
       "unable to get local issuer certificate \"Leaf\" is not a trusted certificate."},
      {"nothing trusted", {}, {f.inter_c, f.root_c}, {f.leaf_c}, false, false,
       "self-signed certificate in certificate chain \"Root\" is not a trusted certificate."},
      {"expired leaf", {f.root_c}, {}, {f.expired_c, f.inter_c}, false, false,
       "certificate has expired \"Expired\" is not a trusted certificate."},
      {"expired leaf without time check", {f.root_c}, {}, {f.expired_c, f.inter_c}, true, true,
       "Trusted cert: \"Expired\""},
      {"untrusted self-signed", {f.root_c}, {}, {f.self_c}, false, false,
       "self-signed certificate \"Alone\" is not a trusted certificate."},
      {"trusted self-signed", {f.self_c}, {}, {f.self_c}, false, true, "Trusted cert: \"Alone\""},
      {"empty chain", {f.root_c}, {}, {}, false, false, std::string(kMsgEmptyChain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Store store;
    for (const auto& t : c.trusted) store.AddCertificate(t, true);
    for (const auto& k : c.known) store.AddCertificate(k, false);
    std::string reason = "stale";
    X509CertificatePtr current;
    EXPECT_EQ(store.VerifyChain(c.chain, reason, current, c.no_time_check), c.verified);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(X509StoreTest, VerdictCacheLifetimeUnderAFakeClock) {
  const Fixtures& f = F();
  FakeClock clock;
  X509Store store(clock.Get());
  store.AddCertificate(f.root_c, true);
  X509CertificatesChain chain{f.leaf_c, f.inter_c};
  // A cached verdict comes back as the very same result object; a new
  // verification wraps OpenSSL's current certificate in a new object.
  CertVerifyResult first = store.VerifyChain(chain, false);
  ASSERT_TRUE(first.verified);
  auto same = [&](const CertVerifyResult& r) { return r.certificate.get() == first.certificate.get(); };
  clock.now += std::chrono::seconds(599);
  EXPECT_TRUE(same(store.VerifyChain(chain, false)));
  clock.now += std::chrono::seconds(599);  // the hit above renewed the entry
  EXPECT_TRUE(same(store.VerifyChain(chain, false)));
  clock.now += std::chrono::seconds(601);
  CertVerifyResult renewed = store.VerifyChain(chain, false);
  EXPECT_TRUE(renewed.verified);
  EXPECT_FALSE(same(renewed));
  // Any addition that changes the store drops every verdict.
  CertVerifyResult before = store.VerifyChain(chain, false);
  EXPECT_EQ(before.certificate.get(), renewed.certificate.get());
  EXPECT_TRUE(store.AddCertificate(f.self_c, false));
  EXPECT_NE(store.VerifyChain(chain, false).certificate.get(), renewed.certificate.get());
  // An addition that changes nothing keeps them.
  CertVerifyResult kept = store.VerifyChain(chain, false);
  EXPECT_FALSE(store.AddCertificate(f.self_c, false));
  EXPECT_FALSE(store.AddCertificate(f.root_c, true));
  EXPECT_EQ(store.VerifyChain(chain, false).certificate.get(), kept.certificate.get());
}

TEST(X509StoreTest, CacheNeverServesAVerdictAnotherCallWouldNotGet) {
  const Fixtures& f = F();
  X509Store store;
  store.AddCertificate(f.root_c, true);
  // Without the time check first, then with it: the second call must see
  // the expiry, within the cache lifetime and in either order.
  EXPECT_TRUE(store.VerifyChain({f.expired_c, f.inter_c}, true).verified);
  EXPECT_FALSE(store.VerifyChain({f.expired_c, f.inter_c}, false).verified);
  EXPECT_TRUE(store.VerifyChain({f.expired_c, f.inter_c}, true).verified);
  // A failure for a missing intermediate does not stick once it is given.
  CertVerifyResult missing = store.VerifyChain({f.leaf_c}, false);
  EXPECT_FALSE(missing.verified);
  EXPECT_TRUE(store.VerifyChain({f.leaf_c, f.inter_c}, false).verified);
  EXPECT_FALSE(store.VerifyChain({f.leaf_c}, false).verified);
}

// Three certificates whose key identifiers name B as C's issuer and C as
// B's: A -> B -> C -> B.
struct Cycle {
  TestCert a, b, c;
  Cycle() {
    auto mint = [](const char* cn, char ski, char aki) {
      TestCertOptions s = CaOptions(cn);
      s.subject_key_id = std::string(20, ski);
      s.authority_key_id = std::string(20, aki);
      return MintCert(s);
    };
    a = mint("A", 'a', 'b');
    b = mint("B", 'b', 'c');
    c = mint("C", 'c', 'b');
  }
};

TEST(X509StoreTest, ChainWalk) {
  const Fixtures& f = F();
  X509Store store;
  store.AddCertificates({f.leaf_c, f.inter_c, f.root_c, f.self_c}, false, false);
  std::string stop;
  EXPECT_EQ(store.GetCertificatesChainFromFingerprint(f.leaf.fingerprint, &stop).CommonNames(), "Leaf / Inter / Root");
  EXPECT_EQ(stop, "");
  EXPECT_EQ(store.GetCertificatesChainFromFingerprint(f.self_signed.fingerprint).CommonNames(), "Alone");
  EXPECT_TRUE(store.GetCertificatesChainFromFingerprint(std::string(64, '0')).empty());
  X509Store partial;
  partial.AddCertificate(f.leaf_c, false);
  EXPECT_EQ(partial.GetCertificatesChainFromFingerprint(f.leaf.fingerprint).CommonNames(), "Leaf");

  // Two certificates naming each other as issuer.
  TestCertOptions s1 = CaOptions("P"), s2 = CaOptions("Q");
  s1.subject_key_id = s2.authority_key_id = std::string(20, 'p');
  s2.subject_key_id = s1.authority_key_id = std::string(20, 'q');
  TestCert p = MintCert(s1), q = MintCert(s2);
  X509Store mutual;
  mutual.AddCertificates({Cert(p), Cert(q)}, false, false);
  EXPECT_EQ(mutual.GetCertificatesChainFromFingerprint(p.fingerprint).CommonNames(), "P / Q");
}

TEST(X509StoreTest, ChainWalkCycleEndsAndFailsVerification) {
  Cycle cycle;
  X509Store store;
  store.AddCertificates({Cert(cycle.a), Cert(cycle.b), Cert(cycle.c)}, false, true);
  std::string stop;
  X509CertificatesChain chain = store.GetCertificatesChainFromFingerprint(cycle.a.fingerprint, &stop);
  EXPECT_EQ(chain.CommonNames(), "A / B / C");
  EXPECT_EQ(stop, "Certificate chain loops: the issuer of \"C\" (sha256 " + cycle.c.fingerprint + ") is \"B\" (sha256 " +
                      cycle.b.fingerprint + "), which is already in the chain");
  // Even with all three trusted, a looping chain does not verify.
  std::string reason;
  X509CertificatePtr current;
  EXPECT_FALSE(store.VerifyChain(chain, reason, current, false));
  EXPECT_EQ(reason, stop);
  EXPECT_EQ(current->GetCN(), "A");
}

TEST(X509StoreTest, SubjectKeyIdPrefersValidCertificates) {
  const std::string ski(20, 's');
  auto mint = [&](const char* cn, bool valid) {
    TestCertOptions s = CaOptions(cn);
    s.subject_key_id = ski;
    if (!valid) {
      s.not_before = -7200;
      s.not_after = -1;
    }
    return Cert(MintCert(s));
  };
  X509CertificatePtr valid1 = mint("V1", true), valid2 = mint("V2", true), old1 = mint("E1", false),
                     old2 = mint("E2", false);
  const std::string key = valid1->GetSubjectKeyIdentifier();
  struct Case {
    const char* name;
    std::vector<X509CertificatePtr> added;
    std::string found;
  } cases[] = {
      {"expired then valid", {old1, valid1}, "V1"},
      {"both valid", {valid1, valid2}, "V1"},
      {"both expired", {old1, old2}, "E2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Store store;
    for (const auto& cert : c.added) store.AddCertificate(cert, false);
    ASSERT_NE(store.GetCertificateBySubjectKeyId(key), nullptr);
    EXPECT_EQ(store.GetCertificateBySubjectKeyId(key)->GetCN(), c.found);
  }
  EXPECT_EQ(X509Store().GetCertificateBySubjectKeyId(key), nullptr);
}

TEST(X509StoreTest, AddingAndListing) {
  const Fixtures& f = F();
  X509Store store;
  EXPECT_EQ(store.AsJson(), "{}");
  EXPECT_TRUE(store.AddCertificate(f.inter_c, false));
  EXPECT_TRUE(store.AddCertificate(f.inter_c, true));  // known, now trusted
  EXPECT_FALSE(store.AddCertificate(f.inter_c, true));
  EXPECT_FALSE(store.AddCertificate(nullptr, true));
  EXPECT_FALSE(store.AddCertificate(X509Certificate::CreateFromX509(nullptr), true));
  EXPECT_TRUE(store.AddCertificateData(f.root.cert_der, false));
  EXPECT_EQ(store.AddPem(f.leaf.cert_pem + f.root.cert_pem, true, false), 1);
  EXPECT_EQ(store.GetTrustedFingerprints(), (std::vector<std::string>{f.inter.fingerprint, f.leaf.fingerprint}));
  EXPECT_EQ(store.GetTrustedSubjects(), (std::vector<std::string>{"CN=Inter", "CN=Leaf"}));
  EXPECT_EQ(store.GetCertificates().size(), 3u);
  EXPECT_EQ(store.GetTrustedCertificates().size(), 2u);
  EXPECT_EQ(store.GetCertificateByFingerprint(f.root.fingerprint)->GetCN(), "Root");
  EXPECT_EQ(store.GetCertificateByFingerprint("nope"), nullptr);
  EXPECT_EQ(store.AsJson(), "{\"trusted\":[\"Inter (" + f.inter.fingerprint.substr(0, 8) + ")\",\"Leaf (" +
                                f.leaf.fingerprint.substr(0, 8) + ")\"],\"certificates\":[\"Inter (" +
                                f.inter.fingerprint.substr(0, 8) + ")\",\"Root (" + f.root.fingerprint.substr(0, 8) +
                                ")\",\"Leaf (" + f.leaf.fingerprint.substr(0, 8) + ")\"]}");
  EXPECT_NE(store.GetX509Store(), nullptr);
  EXPECT_THROW(store.AddPem("not pem", true, true), EPEMFile);
}

TEST(X509StoreTest, FromDirectory) {
  const Fixtures& f = F();
  TempDir dir;
  testing::WriteFile(dir / "signer.pem", f.leaf.cert_pem + f.inter.cert_pem);
  testing::WriteFile(dir / "root.crt", f.root.cert_pem);
  testing::WriteFile(dir / "notes.txt", f.self_signed.cert_pem);
  auto store = X509Store::CreateFromDirectory(dir.str());
  EXPECT_EQ(store->GetTrustedFingerprints(), (std::vector<std::string>{f.root.fingerprint, f.leaf.fingerprint}));
  EXPECT_EQ(store->GetCertificates().size(), 3u);
  EXPECT_EQ(store->GetCertificatesChainFromFingerprint(f.leaf.fingerprint)[0]->GetFileName(), dir / "signer.pem");
  EXPECT_TRUE(X509Store::CreateFromDirectory(dir / "missing")->GetCertificates().empty());
  TempDir empty;
  EXPECT_TRUE(X509Store::CreateFromDirectory(empty.str())->GetCertificates().empty());
  // An empty folder setting is no folder, not the current one.
  {
    const testing::ScopedCurrentDir here(dir.str());
    EXPECT_TRUE(X509Store::CreateFromDirectory("")->GetCertificates().empty());
  }
  X509Store masked;
  EXPECT_EQ(masked.AddPemFromFiles(dir / "*.txt", false, true), 1);
}

}  // namespace
}  // namespace kavo
