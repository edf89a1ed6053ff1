/*
 * Checks the signer policy by running JudgeSigner over a table of small certificate chains and
 * comparing the rule that refuses, and the start of its reason, with what the table expects. The
 * certificates are minted once for the suite, most with one property that a rule looks at, so a
 * wrong verdict points at that rule. Each table row becomes a SignerJudgement, with trust decided
 * by common name. A second test checks how SignerRefusalMessage words a refusal with and without a
 * file name.
 */
#include "packaging/signer_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include "support/test_certs.h"

namespace kavo {
namespace {

using testing::MintCert;
using testing::TestCert;
using testing::TestCertOptions;

// Seconds in a day, the unit for the offsets of certificate and signature dates below.
constexpr int64_t kDay = 86400;

class SignerPolicyTest : public ::testing::Test {
 protected:
  // Read-only once minted: the table holds references into it and turns the PEM into certificate
  // objects when a case runs.
  struct Certs {
    TestCert ca, leaf, sha1_leaf, sha1_root, sha1_issuer, under_sha1_issuer, small_issuer, under_small_issuer,
        expired, no_digital_signature, ca_signer, tls, ec;
  };

  // Code signing is set here so that a leaf passes the rule for packages with scripts unless a
  // case replaces the value, as the TLS one does.
  static TestCertOptions Leaf(const std::string& name) {
    TestCertOptions opts = testing::LeafOptions(name);
    opts.extended_key_usage = "codeSigning";
    return opts;
  }
  static TestCertOptions Issuer(const std::string& name) { return testing::CaOptions(name); }

  // An issuer must be minted before the certificates it signs, as MintCert is given a pointer to
  // it.
  static void SetUpTestSuite() {
    certs_ = new Certs;
    Certs& c = *certs_;
    c.ca = MintCert(Issuer("Root CA"));
    c.leaf = MintCert(Leaf("Good"), &c.ca);
    TestCertOptions sha1 = Leaf("SHA1 Leaf");
    sha1.signature_digest = "SHA1";
    c.sha1_leaf = MintCert(sha1, &c.ca);
    sha1.common_name = "SHA1 Root";
    // With no issuer this one is self-signed, so ChainRuleProblem skips its digest and the same
    // SHA1 options that fail for the leaf pass here.
    c.sha1_root = MintCert(sha1);
    // The weak signature is the one the root made on this issuer. The leaf below it is good in
    // itself, so the refusal has to come from the walk up the chain and name the issuer.
    TestCertOptions sha1_issuer = Issuer("SHA1 Issuer");
    sha1_issuer.signature_digest = "SHA1";
    c.sha1_issuer = MintCert(sha1_issuer, &c.ca);
    c.under_sha1_issuer = MintCert(Leaf("Under SHA1"), &c.sha1_issuer);
    TestCertOptions small = Issuer("Small Issuer");
    // Below the 2048 bits WeakKeyReason asks of an RSA key.
    small.key_bits = 1024;
    c.small_issuer = MintCert(small, &c.ca);
    c.under_small_issuer = MintCert(Leaf("Under Small"), &c.small_issuer);
    TestCertOptions expired = Leaf("Expired");
    // The window ran from ten days ago to yesterday: a signature dated five days ago falls inside
    // it, the present does not.
    expired.not_before = -10 * kDay;
    expired.not_after = -1 * kDay;
    c.expired = MintCert(expired, &c.ca);
    TestCertOptions no_ds = Leaf("No DS");
    // A key usage without digitalSignature is refused before the key size and the digest are
    // looked at.
    no_ds.key_usage = "keyEncipherment";
    c.no_digital_signature = MintCert(no_ds, &c.ca);
    TestCertOptions ca_signer = Leaf("CA Signer");
    // It keeps digitalSignature and codeSigning, so that being a CA is all that can refuse it for
    // a package, and trusting it as it is makes it pass even with scripts.
    ca_signer.is_ca = true;
    ca_signer.key_usage = "digitalSignature,keyCertSign";
    c.ca_signer = MintCert(ca_signer, &c.ca);
    TestCertOptions tls = Leaf("TLS");
    tls.extended_key_usage = "serverAuth";
    c.tls = MintCert(tls, &c.ca);
    TestCertOptions ec = Leaf("EC");
    // Takes the EC branch of WeakKeyReason, where the floor is 256 bits and not 2048.
    ec.key_type = "EC";
    c.ec = MintCert(ec, &c.ca);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // The first certificate given is the one judged as the signer. The others matter only if the
  // walk finds them as issuers.
  static X509CertificatesChain Chain(std::initializer_list<const TestCert*> certs) {
    X509CertificatesChain chain;
    for (const TestCert* c : certs) chain.Add(X509Certificate::CreateFromData(c->cert_pem));
    return chain;
  }

  static Certs* certs_;
};
SignerPolicyTest::Certs* SignerPolicyTest::certs_ = nullptr;

// One chain and judgement with the verdict they must get. The chain is a function, so its
// certificates are created when the case runs.
struct PolicyCase {
  const char* name;
  std::function<X509CertificatesChain()> chain;
  SignerUse use;
  bool holds_scripts;
  // Seconds from now of the signature's date; nullopt: dates not judged.
  std::optional<int64_t> signed_at;
  // Certificates (common names) the machine trusts as they are.
  std::set<std::string> anchors;
  // Empty when JudgeSigner must accept the signer.
  std::optional<SignerRule> rule;
  // The start of the reason of a refusal.
  std::string reason;
};

TEST_F(SignerPolicyTest, OneVerdictPerSigner) {
  const Certs& c = *certs_;
  const auto pkg = SignerUse::kPackage;
  const auto any = SignerUse::kAny;
  // clang-format off
  const PolicyCase cases[] = {
      {"good leaf with its CA", [&] { return Chain({&c.leaf, &c.ca}); }, pkg, true, 0, {}, {}, ""},
      {"EC leaf", [&] { return Chain({&c.ec, &c.ca}); }, pkg, true, 0, {}, {}, ""},
      {"leaf signed with SHA-1", [&] { return Chain({&c.sha1_leaf, &c.ca}); }, any, false, 0, {},
       SignerRule::kDigest, "it is signed with SHA1, a digest of 63 bits of security, fewer than 112"},
      // An anchor's or a root's own signature proves nothing.
      {"SHA-1 leaf trusted as it is", [&] { return Chain({&c.sha1_leaf}); }, any, false, 0, {"SHA1 Leaf"}, {}, ""},
      {"SHA-1 root", [&] { return Chain({&c.sha1_root}); }, pkg, true, 0, {}, {}, ""},
      {"issuer signed with SHA-1", [&] { return Chain({&c.under_sha1_issuer, &c.sha1_issuer, &c.ca}); }, pkg,
       false, 0, {}, SignerRule::kDigest, "its issuer \"SHA1 Issuer\": it is signed with SHA1"},
      {"issuer signed with SHA-1, trusted as it is",
       [&] { return Chain({&c.under_sha1_issuer, &c.sha1_issuer, &c.ca}); }, pkg, false, 0, {"SHA1 Issuer"}, {}, ""},
      // What the chain does not hold is the check's to judge.
      {"issuer not shipped", [&] { return Chain({&c.under_sha1_issuer, &c.ca}); }, pkg, false, 0, {}, {}, ""},
      {"issuer with a small key", [&] { return Chain({&c.under_small_issuer, &c.small_issuer, &c.ca}); }, any,
       false, 0, {}, SignerRule::kKeySize, "its issuer \"Small Issuer\": its key has 1024 bits, fewer than 2048"},
      {"expired", [&] { return Chain({&c.expired, &c.ca}); }, any, false, -5 * kDay, {}, SignerRule::kDates,
       "it expired on "},
      {"expired, dates not judged", [&] { return Chain({&c.expired, &c.ca}); }, any, false, std::nullopt, {}, {},
       ""},
      {"dated before it was issued", [&] { return Chain({&c.leaf, &c.ca}); }, any, false, -2 * kDay, {},
       SignerRule::kDates, "it is not valid on "},
      {"no digital signature", [&] { return Chain({&c.no_digital_signature}); }, any, false, 0, {},
       SignerRule::kKeyUsage, "its key usage does not include digitalSignature"},
      {"CA signing a package", [&] { return Chain({&c.ca_signer, &c.ca}); }, pkg, false, 0, {}, SignerRule::kNotCA,
       "it is a CA certificate, not a signer's"},
      {"CA signing data", [&] { return Chain({&c.ca_signer, &c.ca}); }, any, false, 0, {}, {}, ""},
      {"CA trusted as it is", [&] { return Chain({&c.ca_signer}); }, pkg, true, 0, {"CA Signer"}, {}, ""},
      {"TLS leaf, package with scripts", [&] { return Chain({&c.tls, &c.ca}); }, pkg, true, 0, {},
       SignerRule::kCodeSigning, "it has no extended key usage codeSigning"},
      {"TLS leaf, package without scripts", [&] { return Chain({&c.tls, &c.ca}); }, pkg, false, 0, {}, {}, ""},
  };
  // clang-format on
  const CertTime now = std::chrono::system_clock::now();
  for (const PolicyCase& t : cases) {
    SCOPED_TRACE(t.name);
    SignerJudgement judgement;
    judgement.use = t.use;
    judgement.holds_scripts = t.holds_scripts;
    // Either both dates are judged or neither is: without them the expired certificate is
    // accepted.
    if (t.signed_at) {
      judgement.now = now;
      // For the good leaf an offset of -2 days passes the test of the present and fails this one,
      // giving "it is not valid on". The expired leaf at -5 days fails on the present first,
      // giving "it expired on".
      judgement.signed_at = now + std::chrono::seconds(*t.signed_at);
    }
    judgement.trusted_as_is = [&](const X509Certificate& cert) { return t.anchors.count(cert.GetCN()) != 0; };
    const X509CertificatesChain chain = t.chain();
    const std::optional<SignerRefusal> refusal = JudgeSigner(chain, judgement);
    // Stops the test on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(refusal.has_value(), t.rule.has_value()) << (refusal ? refusal->reason : "no refusal");
    if (!refusal) continue;
    EXPECT_EQ(refusal->rule, *t.rule);
    // Compares the start only, because some reasons go on with dates that change from run to run.
    EXPECT_TRUE(refusal->reason.starts_with(t.reason)) << refusal->reason;
  }
}

TEST_F(SignerPolicyTest, RefusalNamesTheCertificateAndItsFile) {
  X509CertificatePtr cert = X509Certificate::CreateFromData(certs_->tls.cert_pem);
  // Built by hand, so that the wording is tested apart from the judging.
  const SignerRefusal refusal{SignerRule::kCodeSigning, cert, "it has no extended key usage codeSigning"};
  // A certificate created from PEM text has no file name until one is set, so the part in brackets
  // is left out.
  EXPECT_EQ(SignerRefusalMessage(*cert, refusal, "package x(=1)"),
            "Certificate \"TLS\" may not sign package x(=1): it has no extended key usage codeSigning");
  cert->SetFileName("/keys/tls.crt");
  EXPECT_EQ(SignerRefusalMessage(*cert, refusal, "package x(=1)"),
            "Certificate \"TLS\" (/keys/tls.crt) may not sign package x(=1): it has no extended key usage codeSigning");
}

}  // namespace
}  // namespace kavo
