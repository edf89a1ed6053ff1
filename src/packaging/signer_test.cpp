/*
 * Signs JSON documents with KavoSigner and has KavoSignatureChecker, or OpenSSL's own command
 * line, verify them. The tests follow a document from SignDocument, which adds the signer members
 * and the signature, through changes made to it afterwards, to the verdict and reason of
 * CheckSignedDocument. Certificates are minted once for the suite around the real present, and
 * signers and checkers get a clock fixed at that moment, so date results do not depend on how long
 * the tests run. Trust comes from the X509Store each test fills: a certificate added as trusted is
 * an anchor, one added as untrusted is merely known.
 */
#include "packaging/signer.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/errors.h"
#include "packaging/signed_json.h"
#include "platform/format.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::MintCert;
using testing::TestCert;

// Seconds in a day, for certificate validity offsets and for signature dates passed to At.
constexpr int64_t kDay = 86400;

// Shares the minted certificates and one fixed "now" among the tests, with helpers that build
// signers, stores and dates from them.
class SignerTest : public ::testing::Test {
 protected:
  struct Certs {
    TestCert ca, leaf, other, expired;
  };

  // The CA is minted first, as the leaf and the expired signer are issued by it.
  static void SetUpTestSuite() {
    certs_ = new Certs;
    auto ca_opts = testing::CaOptions("Test CA");
    // The CA starts ten days before the certificates it issues, so their whole validity lies
    // within its own.
    ca_opts.not_before = -20 * kDay;
    certs_->ca = MintCert(ca_opts);
    auto leaf_opts = testing::LeafOptions("Code Signer");
    // Starting ten days back lets the cases that sign two days in the past fail, or pass, on the
    // TTL alone and not on the certificate's dates.
    leaf_opts.not_before = -10 * kDay;
    certs_->leaf = MintCert(leaf_opts, &certs_->ca);
    // Minted without an issuer, so it is self-signed: the CA never vouches for it, and it is
    // trusted only where a test adds it as an anchor.
    certs_->other = MintCert(testing::LeafOptions("Other Signer"));
    auto expired_opts = testing::LeafOptions("Expired Signer");
    expired_opts.not_before = -10 * kDay;
    // Valid from ten days ago until yesterday, which leaves room for a signature made while it was
    // still valid.
    expired_opts.not_after = -1 * kDay;
    certs_->expired = MintCert(expired_opts, &certs_->ca);
    // Checks compare with certificate dates in real time, so "now" is the
    // real present, to the second.
    now_ = UnixTimeToDateTime(DateTimeToUnixTime(NowUtc()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  static X509CertificatePtr Cert(const TestCert& c) { return X509Certificate::CreateFromData(c.cert_pem); }
  // Shifts now_ in whole Unix seconds, so dates built here carry no fraction that could differ
  // when they are compared as text.
  static DateTime At(int64_t seconds_from_now) {
    return UnixTimeToDateTime(DateTimeToUnixTime(now_) + seconds_from_now);
  }
  // The date is captured by value, so the clock stays valid after the caller's variable is gone.
  static UtcClock FixedClock(DateTime when) {
    return [when] { return when; };
  }
  // Puts the leaf first and the issuer, if given, after it, the order in which the chain is later
  // shipped. Without a clock of its own the signer is stamped with now_.
  static KavoSigner Signer(const TestCert& leaf, const TestCert* issuer = nullptr, UtcClock clock = {}) {
    X509CertificatesChain chain{Cert(leaf)};
    if (issuer) chain.Add(Cert(*issuer));
    return KavoSigner(PrivateKey::Create(leaf.key_pem), chain, clock ? clock : FixedClock(now_));
  }
  // Trusts the CA and knows the two leaves it issued.
  static X509StoreRef CaStore() {
    auto store = std::make_shared<X509Store>();
    store->AddCertificate(Cert(certs_->ca), true);
    store->AddCertificate(Cert(certs_->leaf), false);
    store->AddCertificate(Cert(certs_->expired), false);
    return store;
  }
  static std::string Iso(DateTime when) { return FormatIsoDateTime(when); }
  // The signature date as the checker reads it back from the document.
  static DateTime SignedOn(const Json& doc) {
    return Iso8601ToDateTimeDef(doc["signature_date"].get<std::string>(), {}, 0);
  }

  // Set in SetUpTestSuite and freed after the last test; tests only read it.
  static Certs* certs_;
  static DateTime now_;
};
SignerTest::Certs* SignerTest::certs_ = nullptr;
DateTime SignerTest::now_ = 0;

// With no attribute list, the document's own members are signed along with the ones the signer
// adds.
TEST_F(SignerTest, SignsTheDocumentsOwnMembersByDefault) {
  KavoSigner signer = Signer(certs_->leaf, &certs_->ca, FixedClock(EncodeDateTime(2024, 5, 1, 10, 20, 30)));
  Json doc = JsonParse(R"({"package":"x","version":"1"})");
  signer.SignDocument(doc);  // a zero date stamps the clock's time

  std::vector<std::string> names;
  for (const auto& [name, value] : doc.items()) names.push_back(name);
  // The order matters here: the original members keep their places and the added ones follow, with
  // the signature last.
  EXPECT_EQ(names, (std::vector<std::string>{"package", "version", "signature_date", "signer", "signed_attributes",
                                             "signature"}));
  EXPECT_EQ(doc["signature_date"], "2024-05-01T10:20:30.000000");
  EXPECT_EQ(doc["signer"], "Code Signer");
  // The list names itself, so shortening it later would break the signature. The signature is
  // absent, as it cannot cover itself.
  EXPECT_EQ(doc["signed_attributes"],
            Json::array({"package", "version", "signer", "signature_date", "signed_attributes"}));
  // Rebuilds the signed text from the finished document, as a checker has to, and verifies it with
  // the leaf's key.
  EXPECT_TRUE(RSAVerify(certs_->leaf.cert_pem, doc["signature"].get<std::string>(), SignedDataCanonicalText(doc, {})));
}

// A document, the way it is signed, and the signer members it must end up with.
struct SignCase {
  const char* name;
  const char* doc;
  std::vector<std::string> attributes;
  bool with_certificate;
  bool as_text;
  // Held as JSON text because the list may be an array or, when asked for as text, one
  // comma-separated string.
  const char* signed_attributes;  // JSON
  bool has_fingerprint;
  // What signer_certificate must be after signing: not there, null, or the PEM chain.
  enum { kAbsent, kNull, kPem } certificate;
};

// Covers how the signed list is put together. For example, asking for version, signer_fingerprint,
// signature and version again gives version and signer_fingerprint once each, drops the signature,
// and appends signer, signature_date and signed_attributes.
TEST_F(SignerTest, SignedListAndSignerMembers) {
  // clang-format off
  const SignCase cases[] = {
      {"listed fingerprint, signature never listed", R"({"package":"x","version":"1"})",
       {"version", "signer_fingerprint", "signature", "version"}, false, false,
       R"(["version","signer_fingerprint","signer","signature_date","signed_attributes"])", true, SignCase::kAbsent},
      {"stale certificate becomes null", R"({"package":"x","signer_certificate":"old"})",
       {"package"}, false, false,
       R"(["package","signer","signature_date","signed_attributes"])", false, SignCase::kNull},
      {"certificate asked for", R"({"package":"x","signer_certificate":"old"})",
       {"package"}, true, false,
       R"(["package","signer_certificate","signer","signature_date","signed_attributes"])", false, SignCase::kPem},
      {"certificate listed", R"({"package":"x"})",
       {"package", "signer_certificate"}, false, false,
       R"(["package","signer_certificate","signer","signature_date","signed_attributes"])", false, SignCase::kPem},
      {"list as text", R"({"package":"x","version":"1"})",
       {}, false, true,
       R"("package,version,signer,signature_date,signed_attributes")", false, SignCase::kAbsent},
      {"re-signing keeps the existing signed members once",
       R"({"package":"x","signer":"old","signature_date":"old","signed_attributes":["package"],"signature":"old"})",
       {}, false, false,
       R"(["package","signer","signature_date","signed_attributes"])", false, SignCase::kAbsent},
  };
  // clang-format on
  // Documents without fingerprint or certificate are checked against the
  // trusted certificates, so the signer is trusted here too.
  X509StoreRef store = CaStore();
  store->AddCertificate(Cert(certs_->leaf), true);
  KavoSignatureChecker checker(store, FixedClock(now_));
  KavoSigner signer = Signer(certs_->leaf, &certs_->ca);
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = JsonParse(c.doc);
    // An explicit date one minute back, unlike the signer's fixed clock, shows that the argument
    // is used and not the clock.
    signer.SignDocument(doc, c.attributes, c.with_certificate, c.as_text, At(-60));
    EXPECT_EQ(doc["signed_attributes"], JsonParse(c.signed_attributes));
    EXPECT_EQ(doc["signature_date"], FormatIsoDateTime(At(-60), {.microseconds = true}));
    // The fingerprint is written when it is listed; in the other cases it must not appear.
    EXPECT_EQ(doc.contains("signer_fingerprint"), c.has_fingerprint);
    if (c.has_fingerprint) {
      EXPECT_EQ(doc["signer_fingerprint"], certs_->leaf.fingerprint);
    }
    switch (c.certificate) {
      case SignCase::kAbsent:
        EXPECT_FALSE(doc.contains("signer_certificate"));
        break;
      case SignCase::kNull:
        // The old certificate was neither asked for nor listed, so its value is cleared and a
        // checker cannot take it for the new signer's.
        EXPECT_TRUE(doc["signer_certificate"].is_null());
        break;
      case SignCase::kPem:
        // The whole chain is embedded, leaf first, then the CA.
        EXPECT_EQ(doc["signer_certificate"], certs_->leaf.cert_pem + certs_->ca.cert_pem);
        break;
    }
    std::string reason;
    // Checks the document after a trip through text, so the signature must survive being written
    // out and parsed again.
    EXPECT_TRUE(checker.CheckSignedDocument(JsonParse(JsonToText(doc)), reason, 1)) << reason;
  }
}

// The canonical text of a signed document is exactly what the signature
// covers: OpenSSL, knowing nothing of our code, agrees.
TEST_F(SignerTest, SignatureVerifiesWithOpenssl) {
  testing::TempDir dir;
  KavoSigner signer = Signer(certs_->leaf, &certs_->ca);
  // Picks values whose text form is easy to get wrong: accents and an emoji, an escaped tab,
  // negative and fractional numbers, null, and a nested object.
  Json doc = JsonParse(R"({"package":"café 😀","tab":"a\tb","n":[1,-2,0.5],"o":{"z":null,"a":true}})");
  signer.SignDocument(doc, {}, true);
  const std::string canonical = SignedDataCanonicalText(JsonParse(JsonToText(doc)), {});
  testing::WriteFile(dir / "canonical.txt", canonical);
  // openssl reads the raw signature bytes, so the base64 form in the document is decoded first.
  testing::WriteFile(dir / "signature.bin", DecodeSignatureBase64(doc["signature"].get<std::string>()));
  testing::WriteFile(dir / "cert.pem", certs_->leaf.cert_pem);
  std::string output;
  // The dgst command verifies with a bare public key, so it is taken out of the certificate first.
  // Nothing after this makes sense without it, hence the assert.
  ASSERT_EQ(testing::RunCommand(
                "openssl x509 -in '" + (dir / "cert.pem") + "' -pubkey -noout > '" + (dir / "pub.pem") + "'", &output),
            0)
      << output;
  const std::string verify = "openssl dgst -sha256 -verify '" + (dir / "pub.pem") + "' -signature '" +
                             (dir / "signature.bin") + "' '" + (dir / "canonical.txt") + "'";
  EXPECT_EQ(testing::RunCommand(verify, &output), 0) << output;
  EXPECT_NE(output.find("Verified OK"), std::string::npos) << output;

  // One extra space in the same file must make the same command fail, which shows the success
  // above depended on the exact text.
  testing::WriteFile(dir / "canonical.txt", canonical + " ");
  EXPECT_NE(testing::RunCommand(verify, &output), 0) << output;
}

// Signing throws in two situations, a document that is not an object and a signer lacking its key
// or chain, and in neither may the document change.
TEST_F(SignerTest, RefusesWhatItCannotSign) {
  KavoSigner signer = Signer(certs_->leaf);
  // An array, a string and null.
  for (Json doc : {Json::array({1}), Json("text"), Json()}) {
    const Json before = doc;
    try {
      signer.SignDocument(doc);
      // Without this line a SignDocument that returned normally would let the case pass unnoticed.
      ADD_FAILURE() << "no exception for " << JsonToText(doc);
    } catch (const EKavoException& e) {
      // The message ends with the JSON type of the value, taken from the copy made before signing
      // was tried.
      EXPECT_EQ(e.Message(), std::string("Unable to sign the document: a signed document must be a JSON object, not ") +
                                 before.type_name());
    }
    EXPECT_EQ(doc, before);
  }

  // A proper object this time, so the exceptions below can only come from what the signer lacks.
  Json doc = {{"a", 1}};
  KavoSigner no_chain(PrivateKey::Create(certs_->leaf.key_pem), {});
  EXPECT_THROW(no_chain.SignDocument(doc), EKavoException);
  KavoSigner no_key(nullptr, {Cert(certs_->leaf)});
  EXPECT_THROW(no_key.SignDocument(doc), EKavoException);
  EXPECT_THROW(no_key.Sign("data"), EKavoException);
  // None of the failed attempts may leave a date, a signer or any other member behind.
  EXPECT_EQ(doc, Json({{"a", 1}}));
}

TEST_F(SignerTest, Description) {
  KavoSigner signer = Signer(certs_->leaf, &certs_->ca);
  // The subject's common name comes from the leaf, the first certificate of the chain, and so does
  // the issuer text.
  EXPECT_EQ(signer.GetDescription(), "Code Signer issued by " + Cert(certs_->leaf)->GetIssuer());
  EXPECT_TRUE(signer.IsCodeSigning());
  EXPECT_EQ(signer.GetCertificatesPem(), certs_->leaf.cert_pem + certs_->ca.cert_pem);
  // With no certificates there is a fixed text instead of an error, and the signer does not count
  // as code signing.
  EXPECT_EQ(KavoSigner(nullptr, {}).GetDescription(), "Unassigned");
  EXPECT_FALSE(KavoSigner(nullptr, {}).IsCodeSigning());
}

// A fingerprint left by an earlier signer is replaced, even when the new
// signature does not cover it: otherwise the checker would look for the
// old signer's certificate.
TEST_F(SignerTest, ResigningNamesTheNewSigner) {
  Json doc = JsonParse(R"({"package":"x"})");
  Signer(certs_->leaf, &certs_->ca).SignDocument(doc, {"package", "signer_fingerprint"});
  // The second signing lists only the package, so the fingerprint is no longer covered by the
  // signature but is still rewritten.
  Signer(certs_->other).SignDocument(doc, {"package"});
  EXPECT_EQ(doc["signer_fingerprint"], certs_->other.fingerprint);

  X509StoreRef store = CaStore();
  store->AddCertificate(Cert(certs_->other), true);
  KavoSignatureChecker checker(store, FixedClock(now_));
  std::string reason;
  EXPECT_TRUE(checker.CheckSignedDocument(doc, reason, 1)) << reason;
}

// A document is signed, optionally altered, then checked. The fields follow that order and end
// with the expected result.
struct CheckCase {
  const char* name;
  int64_t signed_at;  // seconds from now
  int ttl_days;
  std::vector<std::string> sign_attributes;
  // Attributes the caller insists on having signed. "signature" may be among them without failing
  // the check, although it is never in the signed list.
  std::vector<std::string> required;
  // Runs after signing, so whatever it alters is something the signature did not see.
  std::function<void(Json&)> change;
  bool ok;
  // The exact reason, or the start of it for a text with a date of its
  // own (ending with "-"); "@ok" stands for the OK message with the chain
  // verdict, "@past" and "@old" for the date messages filled with the
  // document's date.
  std::string reason;
};

// Walks through the outcomes of a check in one table. With a TTL of 1 a date 59 seconds ahead
// passes, 120 seconds ahead fails and two days back fails; with a TTL of 0 the last two pass.
TEST_F(SignerTest, CheckSignedDocumentCases) {
  // Listing the fingerprint lets the checker find the leaf in the store, where it is known but not
  // trusted, and chain it to the CA. That is why these cases expect a chain verdict in the reason.
  const std::vector<std::string> with_fp = {"package", "version", "signer_fingerprint"};
  // Leaves version unsigned, so a case can demand it and fail, or change it and still pass.
  const std::vector<std::string> without_version = {"package", "signer_fingerprint"};
  const std::string ok_prefix = "OK: Signed properly. Signed on:";
  const std::string cannot_check = "ERROR: Signature can not be checked with supplied trusted certificates. Reason: ";
  // clang-format off
  const CheckCase cases[] = {
      {"signed now", 0, 1, with_fp, {}, nullptr, true, "@ok"},
      {"59 seconds ahead is still now", 59, 1, with_fp, {}, nullptr, true, "@ok"},
      {"in the future", 120, 1, with_fp, {}, nullptr, false, "@past"},
      {"too old for the TTL", -2 * kDay, 1, with_fp, {}, nullptr, false, "@old"},
      {"TTL 0 skips the future test", 120, 0, with_fp, {}, nullptr, true, "@ok"},
      {"TTL 0 skips the age test", -2 * kDay, 0, with_fp, {}, nullptr, true, "@ok"},
      {"signature_date not signed", 0, 1, with_fp, {},
       [](Json& d) { d["signed_attributes"] = Json::array({"package", "signer", "signed_attributes"}); },
       false, "Attribute signature_date must be signed"},
      {"signer not signed (text list)", 0, 1, with_fp, {},
       [](Json& d) { d["signed_attributes"] = "package,signature_date,signed_attributes"; },
       false, "Attribute signer must be signed"},
      {"required attribute not signed", 0, 1, without_version, {"signature", "version"}, nullptr,
       false, "Attribute version must be signed"},
      {"required attribute signed", 0, 1, with_fp, {"signature", "version"}, nullptr, true, "@ok"},
      {"no signed list", 0, 1, with_fp, {}, [](Json& d) { d.erase("signed_attributes"); },
       false, "Missing signed_attributes information."},
      {"empty text list names one empty attribute", 0, 1, with_fp, {},
       [](Json& d) { d["signed_attributes"] = ""; },
       false, "Attribute signer must be signed"},
      {"signed member changed", 0, 1, with_fp, {}, [](Json& d) { d["package"] = "y"; },
       false, cannot_check + "Error InvalidSignature"},
      {"unsigned member added", 0, 1, without_version, {}, [](Json& d) { d["version"] = "2"; },
       true, "@ok"},
      {"signature missing", 0, 1, with_fp, {}, [](Json& d) { d.erase("signature"); },
       false, cannot_check + "Error BadParameter"},
      // From a fuzzer's input: a date past the clock's range (2262) once
      // overflowed on its way to the certificate's date check.
      {"signed in year 4048", 2024 * 365 * kDay, 0, with_fp, {}, nullptr, false,
       cannot_check + "The certificate \"Code Signer\" may not sign this: it is not valid on 2262-"},
  };
  // clang-format on
  KavoSigner signer = Signer(certs_->leaf, &certs_->ca);
  // One checker serves all the cases, so no case may depend on what an earlier one left in it.
  KavoSignatureChecker checker(CaStore(), FixedClock(now_));
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = JsonParse(R"({"package":"x","version":"1"})");
    // Signs without embedding a certificate. The year 4048 case relies on its TTL of 0 here:
    // otherwise the test for future dates would answer before the certificate's own dates are
    // compared.
    signer.SignDocument(doc, c.sign_attributes, false, false, At(c.signed_at));
    if (c.change) c.change(doc);
    std::string reason;
    EXPECT_EQ(checker.CheckSignedDocument(doc, reason, c.ttl_days, c.required), c.ok) << reason;
    // Only the start is compared, since the chain verdict that follows is not spelled out in the
    // table.
    if (c.reason == "@ok") {
      const std::string expected = ok_prefix + Iso(At(c.signed_at)) + " (UTC) Trusted cert: \"";
      EXPECT_TRUE(reason.starts_with(expected)) << reason;
    } else if (c.reason == "@past") {
      EXPECT_EQ(reason, "Signature in the past " + DoubleToText(SignedOn(doc)));
    } else if (c.reason == "@old") {
      EXPECT_EQ(reason, "Signature is too old: " + DoubleToText(SignedOn(doc)) + ". TTL is 1s");
    } else if (c.reason.ends_with("-")) {
      EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
    } else {
      EXPECT_EQ(reason, c.reason);
    }
  }
}

// Without "signer_fingerprint" the checker looks the "signer" text up as a
// fingerprint; a document whose signer it cannot find is tried against
// every trusted certificate.
TEST_F(SignerTest, SignerLookupAndTrustedCertificates) {
  Json doc = JsonParse(R"({"package":"x"})");
  // No attributes are given, so the document has no fingerprint and its signer member holds just
  // the common name, which matches no fingerprint.
  Signer(certs_->leaf, &certs_->ca).SignDocument(doc);
  const std::string signed_on = Iso(now_);

  auto other_store = std::make_shared<X509Store>();
  other_store->AddCertificate(Cert(certs_->other), true);
  // The right certificate is added second, so the checker has to go on after the first one fails
  // to verify.
  other_store->AddCertificate(Cert(certs_->leaf), true);
  std::string reason;
  EXPECT_TRUE(KavoSignatureChecker(other_store, FixedClock(now_)).CheckSignedDocument(doc, reason, 1));
  // The reason ends after "(UTC) " with no chain verdict: the signature was verified directly by a
  // trusted certificate.
  EXPECT_EQ(reason, "OK: Signed properly. Signed on:" + signed_on + " (UTC) ");

  auto wrong_store = std::make_shared<X509Store>();
  wrong_store->AddCertificate(Cert(certs_->other), true);
  // The CA issued the signer but did not sign the document, so trying its key directly fails too.
  // The reason lists each certificate tried with its own error.
  wrong_store->AddCertificate(Cert(certs_->ca), true);
  EXPECT_FALSE(KavoSignatureChecker(wrong_store, FixedClock(now_)).CheckSignedDocument(doc, reason, 1));
  EXPECT_EQ(reason,
            "ERROR: Signature can not be checked with supplied trusted certificates. Reason: "
            "Other Signer: Error InvalidSignature\r\nTest CA: Error InvalidSignature\r\n");

  // A checker without a store has no certificates to try, so it refuses with nothing after
  // "Reason: " and does not crash.
  EXPECT_FALSE(KavoSignatureChecker(X509StoreRef(), FixedClock(now_)).CheckSignedDocument(doc, reason, 1));
  EXPECT_EQ(reason, "ERROR: Signature can not be checked with supplied trusted certificates. Reason: ");

  // A "signer" holding the fingerprint of a certificate the store knows.
  Json by_fp = {{"a", 1},
                {"signer", certs_->leaf.fingerprint},
                {"signature_date", FormatIsoDateTime(now_, {.microseconds = true})},
                {"signed_attributes", Json::array({"a", "signer", "signature_date", "signed_attributes"})}};
  std::string signature;
  // Signed by hand, because SignDocument would write the common name into the signer member and
  // not the fingerprint this case needs.
  ASSERT_TRUE(RSASign(certs_->leaf.key_pem, SignedDataCanonicalText(by_fp, {}), "", signature));
  // Added after the signed text was taken; the list does not name it, so the text a checker
  // rebuilds is the same.
  by_fp["signature"] = signature;
  KavoSignatureChecker checker(CaStore(), FixedClock(now_));
  EXPECT_TRUE(checker.CheckSignedDocument(by_fp, reason, 1)) << reason;
  // The leaf is not an anchor in this store, so success must have come through the chain, and the
  // reason says so.
  EXPECT_NE(reason.find("(UTC) Trusted cert: \""), std::string::npos) << reason;
}

TEST_F(SignerTest, EmbeddedCertificateChain) {
  Json doc = JsonParse(R"({"package":"x"})");
  // The last argument embeds the leaf and the CA in the document, so a store that has never seen
  // the leaf can still check it.
  Signer(certs_->leaf, &certs_->ca).SignDocument(doc, {}, true);
  auto ca_only = std::make_shared<X509Store>();
  ca_only->AddCertificate(Cert(certs_->ca), true);
  std::string reason;
  EXPECT_TRUE(KavoSignatureChecker(ca_only, FixedClock(now_)).CheckSignedDocument(doc, reason, 1)) << reason;

  auto other_only = std::make_shared<X509Store>();
  other_only->AddCertificate(Cert(certs_->other), true);
  // The embedded CA completes the chain but is not an anchor. With only an unrelated certificate
  // trusted, the signer is identified and still refused.
  EXPECT_FALSE(KavoSignatureChecker(other_only, FixedClock(now_)).CheckSignedDocument(doc, reason, 1));
  const std::string expected =
      "ERROR: Signer Code Signer (sha256 " + certs_->leaf.fingerprint + ") is not trusted. Reason: ";
  EXPECT_TRUE(reason.starts_with(expected)) << reason;
  EXPECT_TRUE(reason.ends_with(" is not a trusted certificate..")) << reason;
}

// Certificates that come with the document (a package's own) find the
// signer and complete its chain; only the store's anchors trust.
TEST_F(SignerTest, HelperCertificatesChainTheSignerButAnchorNothing) {
  auto ca_only = std::make_shared<X509Store>();
  ca_only->AddCertificate(Cert(certs_->ca), true);
  KavoSignatureChecker checker(ca_only, FixedClock(now_));
  Json doc = JsonParse(R"({"package":"x"})");
  // The document names its signer by fingerprint only and carries no certificate.
  Signer(certs_->leaf).SignDocument(doc, {"package", "signer_fingerprint"});
  std::string reason;
  EXPECT_FALSE(checker.CheckSignedDocument(doc, reason, 1));  // the leaf is unknown
  // The signer is second on purpose: it has to be found by its fingerprint, not by its place.
  const X509CertificatesChain helpers{Cert(certs_->other), Cert(certs_->leaf)};
  EXPECT_TRUE(checker.CheckSignedDocument(doc, reason, 1, {}, false, &helpers)) << reason;

  Json rogue = JsonParse(R"({"package":"x"})");
  Signer(certs_->other).SignDocument(rogue, {"package", "signer_fingerprint"});
  // The helpers do contain this signer's self-signed certificate, so it is found and named in the
  // reason, but being a helper gives it no trust.
  EXPECT_FALSE(checker.CheckSignedDocument(rogue, reason, 1, {}, false, &helpers));
  EXPECT_TRUE(reason.starts_with("ERROR: Signer Other Signer (sha256 " + certs_->other.fingerprint +
                                 ") is not trusted. Reason: "))
      << reason;
  EXPECT_EQ(ca_only->GetCertificates().size(), 1u);  // the store learnt nothing
}

// Members that cannot be parsed raise exceptions instead of returning false with a reason, so a
// caller must be ready for both.
TEST_F(SignerTest, MalformedMembersRaise) {
  KavoSignatureChecker checker(CaStore(), FixedClock(now_));
  Json doc = JsonParse(R"({"package":"x"})");
  Signer(certs_->leaf, &certs_->ca).SignDocument(doc);
  std::string reason;
  // Each case spoils its own copy, so a single member is wrong at a time.
  Json bad_date = doc;
  bad_date["signature_date"] = "yesterday";
  EXPECT_THROW(checker.CheckSignedDocument(bad_date, reason, 1), EConvertError);
  Json bad_pem = doc;
  bad_pem["signer_certificate"] = "garbage";
  EXPECT_THROW(checker.CheckSignedDocument(bad_pem, reason, 1), EPEMFile);
}

// A signer whose certificate expired after it signed still verifies when
// the caller turns the time check off; the verdicts with and without the
// time check never stand in for each other.
TEST_F(SignerTest, ExpiredSignerWithTimeCheckOff) {
  Json doc = JsonParse(R"({"package":"x"})");
  // Inside the expired signer's validity, which ran from ten days ago to yesterday.
  const DateTime while_valid = At(-5 * kDay);
  Signer(certs_->expired, &certs_->ca).SignDocument(doc, {"package", "signer_fingerprint"}, false, false, while_valid);
  KavoSignatureChecker checker(CaStore(), FixedClock(now_));
  const std::string not_trusted = "ERROR: Signer Expired Signer (sha256 " + certs_->expired.fingerprint +
                                  ") is not trusted. Reason: certificate has expired";
  // Both settings are tried twice, alternating on one checker, so a verdict kept from the previous
  // round would show up as a wrong answer.
  for (bool no_time_check : {true, false, true, false}) {
    SCOPED_TRACE(no_time_check);
    std::string reason;
    // The TTL is 0 because the signature is five days old and would otherwise be refused for its
    // age. What is left to decide the result is the time check, so the flag is also the expected
    // value.
    EXPECT_EQ(checker.CheckSignedDocument(doc, reason, 0, {}, no_time_check), no_time_check) << reason;
    if (no_time_check) {
      EXPECT_TRUE(reason.starts_with("OK: Signed properly. Signed on:" + Iso(while_valid) + " (UTC) Trusted cert: "))
          << reason;
    } else {
      EXPECT_TRUE(reason.starts_with(not_trusted)) << reason;
    }
  }

  // The same through VerifySignature with the signer's full chain.
  const X509CertificatesChain chain{Cert(certs_->expired), Cert(certs_->ca)};
  const std::string text = SignedDataCanonicalText(doc, {});
  // VerifySignature is given the decoded signature bytes, not the base64 text stored in the
  // document.
  const std::string signature = DecodeSignatureBase64(doc["signature"].get<std::string>());
  std::string reason;
  // The date passed is the signature's, at which the certificate was valid; with the time check
  // off, its expiry since then does not count.
  EXPECT_TRUE(checker.VerifySignature(text, chain[0], signature, reason, true, while_valid, &chain)) << reason;
  EXPECT_TRUE(reason.starts_with("Trusted cert: ")) << reason;
  // With the time check, the signer policy refuses it first, as a signer
  // would be refused: its reason.
  EXPECT_FALSE(checker.VerifySignature(text, chain[0], signature, reason, false, while_valid, &chain));
  EXPECT_TRUE(reason.starts_with("The certificate \"Expired Signer\" may not sign this: it expired on ")) << reason;
}

TEST_F(SignerTest, CheckerFromPemTrustsTheFirstCertificate) {
  Json doc = JsonParse(R"({"package":"x"})");
  Signer(certs_->leaf, &certs_->ca).SignDocument(doc, {"package", "signer_fingerprint"});
  std::string reason;
  // The PEM text holds two certificates, leaf first. The leaf becomes the anchor although it is
  // not self-signed, and that is enough to accept its own signature.
  KavoSignatureChecker leaf_first(certs_->leaf.cert_pem + certs_->ca.cert_pem, FixedClock(now_));
  EXPECT_TRUE(leaf_first.CheckSignedDocument(doc, reason, 1)) << reason;
  // Exactly one fingerprint: the CA that follows in the text is not trusted.
  EXPECT_EQ(leaf_first.Store().GetTrustedFingerprints(), std::vector<std::string>{certs_->leaf.fingerprint});
  // Text without a certificate fails in the constructor, so no checker with an empty store comes
  // out of it.
  EXPECT_THROW(KavoSignatureChecker("not pem"), EPEMFile);
}

}  // namespace
}  // namespace kavo
