/*
 * Compares two ways of judging signed package records in an index: straight from the index fields,
 * and through a package object built from the same record. Canonical texts are compared first,
 * then verdicts over records that are signed with minted certificates, altered, and rendered back
 * to index text. The fixture mints its certificates once for the suite and gives each test a new
 * certificate store. Later tests cover what may outlive one check: signer judgements, verdicts
 * carried over by key, and the set that holds those keys.
 */
#include "packaging/control_record_check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/conversions.h"
#include "base/packages_index_store.h"
#include "packaging/control.h"
#include "packaging/package.h"
#include "packaging/signed_json.h"
#include "packaging/signer.h"
#include "platform/openssl.h"
#include "support/test_certs.h"

namespace kavo {
namespace {

using testing::MintCert;
using testing::TestCert;
using Members = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kDay = 86400;

// Empty pieces are kept, since a signed list may hold them: "version,," gives "version" and two
// empty pieces, and an empty text gives one empty piece. The pieces are views into `text`, so its
// owner must outlive them.
std::vector<std::string_view> SplitAtCommas(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

// The text a package object made from the record signs.
std::string PackageCanonicalText(const PackagesIndexStore& store, uint32_t record) {
  return SignedDataCanonicalText(KavoPackage::CreateFromDocument(store.RecordToJson(record))->GetControlDoc(), {});
}

// The canonical text written from the fields is the package object's, byte
// for byte: texts that need escapes, characters beyond ASCII and beyond
// the 16-bit plane, bytes that are no UTF-8, integers, members the record
// lacks (a package's default, or null), null members, repeats and
// "signature" in the list, names that sort by their bytes.
TEST(ControlRecordCanonicalText, EqualsThePackageObjectsText) {
  // Each text is one record whose last line names the members that go into the canonical text. In
  // the bad-utf record the literal is split after \xfe because a hex escape takes every hex digit
  // that follows: joined, the b would become part of the escape.
  const char* const records[] = {
      "package: plain\nversion: 1.0\nsigned_attributes: package,version,signer,signature_date,signed_attributes\n",
      "package: esc\ndescription: quote \" back \\ tab\tend\nsigned_attributes: description,package\n",
      "package: multi\ndescription: first line\n second line\n  indented\nsigned_attributes: description\n",
      "package: utf\nname: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad\nsigned_attributes: name,package\n",
      ("package: bad-utf\nname: a\xff\xfe" "b \xc3 \xed\xa0\x80\nsigned_attributes: name\n"),
      "package: ctl\nname: bell\x07 del\x7f slash/\nsigned_attributes: name\n",
      "package: json-like\ndescription: {\"a\":[1,{\"b\":null}]}\nsigned_attributes: description\n",
      "package: ints\nsize: 1234\ninstalled_size: -5\nsigned_attributes: size,installed_size,package\n",
      "package: defaults\nsigned_attributes: architecture,priority,maturity,filename,nothing,signer_certificate\n",
      "package: repeats\nsigned_attributes: package,signature,package,,version,\n",
      "package: order\n\xc3\xa9t\xc3\xa9: x\nZeta: z\nalpha: a\nsigned_attributes: alpha,Zeta,\xc3\xa9t\xc3\xa9,package\n",
      "package: localized\ndescription_fr: \nsigned_attributes: _localized_description,_repo,description_fr\n",
  };
  for (const char* text : records) {
    PackagesIndexStore store;
    store.Load(std::string(text), PackagesIndexForm::kDocument, "repo", "https://repo.example/x", "fr");
    ASSERT_EQ(store.size(), 1u) << text;
    const std::vector<std::string_view> list = SplitAtCommas(store.GetText(0, "signed_attributes"));
    EXPECT_EQ(ControlRecordChecker::RecordCanonicalText(store, 0, list), PackageCanonicalText(store, 0)) << text;
  }
}

// ---------------------------------------------------------------------------
// Verdicts: the check from the fields against the full check of a package
// object, over records that must be refused and some that must be kept.

class ControlRecordVerdicts : public ::testing::Test {
 protected:
  // Validity bounds are offsets in seconds, negative for the past. The CA starts 20 days back and
  // the leaf 10, so a signature dated 7 days back falls inside both windows.
  static void SetUpTestSuite() {
    c_ = new Certs;
    auto ca = testing::CaOptions("Index CA");
    ca.not_before = -20 * kDay;
    c_->ca = MintCert(ca);
    auto leaf = testing::LeafOptions("Index Signer");
    leaf.not_before = -10 * kDay;
    c_->leaf = MintCert(leaf, &c_->ca);
    c_->other = MintCert(testing::LeafOptions("Other Signer"), &c_->ca);
    c_->anchor_signer = MintCert(testing::LeafOptions("Anchored Signer"));
    c_->unknown = MintCert(testing::LeafOptions("Unknown Signer"));
    auto expired = testing::LeafOptions("Expired Signer");
    // Valid from 10 days ago until 1 day ago: a signature dated last week lies inside the window,
    // but a check made today lies outside it.
    expired.not_before = -10 * kDay;
    expired.not_after = -kDay;
    c_->expired = MintCert(expired, &c_->ca);
    auto sub_ca = testing::CaOptions("Sub CA");
    c_->sub_ca = MintCert(sub_ca, &c_->ca);
    auto no_usage = testing::LeafOptions("Encipher Only");
    // The refusal expected of this signer rests on key usage, not on its issuer: it hangs from the
    // same CA as the accepted leaf.
    no_usage.key_usage = "keyEncipherment";
    c_->no_usage = MintCert(no_usage, &c_->ca);
    auto weak = testing::LeafOptions("Weak Signer");
    weak.key_bits = 1024;
    c_->weak = MintCert(weak, &c_->ca);
    // Keys of other kinds: their signatures are checked otherwise.
    auto ec = testing::LeafOptions("EC Signer");
    ec.key_type = "EC";
    c_->ec = MintCert(ec, &c_->ca);
    auto pss = testing::LeafOptions("RSA-PSS Signer");
    pss.key_type = "RSA-PSS";
    c_->pss = MintCert(pss, &c_->ca);
  }
  static void TearDownTestSuite() { delete c_; }

  // Each test gets a fresh store, so nothing done to it reaches the next test. The flag marks an
  // anchor. The unknown signer stands in the list of known certificates below, but the condition
  // in the loop skips it, which leaves the store without it.
  void SetUp() override {
    store_ = std::make_shared<X509Store>();
    store_->AddCertificateData(c_->ca.cert_pem, true);
    store_->AddCertificateData(c_->anchor_signer.cert_pem, true);
    // The index's own certificates: known, never trusted.
    for (const TestCert* cert : {&c_->leaf, &c_->other, &c_->unknown, &c_->expired, &c_->sub_ca, &c_->no_usage,
                                 &c_->weak, &c_->ec, &c_->pss})
      if (cert != &c_->unknown) store_->AddCertificateData(cert->cert_pem, false);
  }

  // A package of `members` signed by `cert` over `list` (empty: the control
  // keys) at `date` (0: now, through the expired signer's own time when it
  // is that one), as the record of an index.
  static Json Signed(const Members& members, const TestCert& cert, std::vector<std::string> list = {},
                     DateTime date = 0) {
    KavoPackage package;
    for (const auto& [name, value] : members) package.SetAttribute(name, value);
    Json doc = package.GetControlDoc();
    if (list.empty()) list.assign(kControlKeys.begin(), kControlKeys.end());
    KavoSigner signer(PrivateKey::Create(cert.key_pem), X509CertificatesChain{X509Certificate::CreateFromData(cert.cert_pem)});
    signer.SignDocument(doc, list, false, true, date);
    return doc;
  }

  // `doc` signed again by `cert`, whose kind of key this program does not
  // sign with (EC, RSA-PSS), over the same list: what another signing tool
  // may publish, and the full check takes.
  static Json SignedAgainBy(Json doc, const TestCert& cert) {
    const X509CertificatePtr x = X509Certificate::CreateFromData(cert.cert_pem);
    // The signer's name and fingerprint are replaced before the canonical text is made, because
    // both can be among the signed names; set afterwards, they would no longer match what was
    // signed. The old signature stays in the document until it is overwritten at the end.
    doc["signer"] = x->GetCN();
    doc["signer_fingerprint"] = x->GetFingerprint();
    // Named: the views SplitAtCommas hands back point into it, and a
    // temporary in the loop's range would be gone before the first one
    // is read.
    const std::string declared = doc["signed_attributes"].get<std::string>();
    std::vector<std::string> list;
    for (const std::string_view name : SplitAtCommas(declared)) list.emplace_back(name);
    const std::string text = SignedDataCanonicalText(doc, list);
    BioPtr bio = MemoryBio(cert.key_pem);
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    size_t size = 0;
    std::string signature;
    // With no output buffer, EVP_DigestSign only reports the largest size the signature can take;
    // the second call writes it. No padding is chosen, so the key's kind decides: an RSA-PSS key
    // signs with PSS, an EC key gives a DER-encoded ECDSA signature.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1)
      throw std::runtime_error("cannot sign with the key of " + cert.common_name);
    signature.resize(size);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
      throw std::runtime_error("cannot sign with the key of " + cert.common_name);
    // The second call sets `size` to the bytes really written. An ECDSA signature is often shorter
    // than the bound, and the unused tail must not be encoded into the record.
    signature.resize(size);
    doc["signature"] = EncodeSignatureBase64(signature);
    return doc;
  }

  // The record's index text: every text member, continuation lines for
  // line ends; `extra` lines appended as they are.
  static std::string Render(const Json& doc, const std::string& extra = {}) {
    std::string text;
    for (const auto& [name, value] : doc.items()) {
      if (!value.is_string()) continue;
      std::string v = value.get<std::string>();
      // The search moves on past the line end and the space just put in. An empty line is handled
      // too: "a\n\nb" becomes "a\n \n b", with no empty line left to end the record early.
      for (size_t at = v.find('\n'); at != std::string::npos; at = v.find('\n', at + 2)) v.insert(at + 1, " ");
      text += name + ": " + v + "\n";
    }
    return text + extra;
  }

  static Members Basic(const std::string& name) {
    return {{"package", name}, {"version", "1.0-2"}, {"description", "first\nsecond"}, {"maturity", "PROD"}};
  }

  struct Certs {
    TestCert ca, leaf, other, anchor_signer, unknown, expired, sub_ca, no_usage, weak, ec, pss;
  };
  static inline Certs* c_ = nullptr;
  std::shared_ptr<X509Store> store_;
};

TEST_F(ControlRecordVerdicts, TheFieldsCheckKeepsOnlyWhatTheFullCheckKeeps) {
  // 4070908800 is 2099-01-01 00:00:00 UTC, a signing date still to come.
  const DateTime year_2099 = UnixTimeToDateTime(4070908800);
  const DateTime last_week = UnixTimeToDateTime(DateTimeToUnixTime(NowUtc()) - 7 * kDay);
  // Only the first match is replaced. A text without `from` comes back unchanged, so a pattern
  // that stops matching would turn a forged case into the good record and fail its expectation.
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const auto member = [](Json doc, const std::string& name, const std::string& value) {
    doc[name] = value;
    return doc;
  };
  struct Case {
    const char* what;
    std::function<std::string()> record;
    bool kept;
    bool verified_from_fields;  // false: left to the full check
  };
  const Json good = Signed(Basic("good"), c_->leaf);
  const Json other = Signed(Basic("other"), c_->other);
  const Json good_ec = SignedAgainBy(Signed(Basic("good-ec"), c_->leaf), c_->ec);
  const Json good_pss = SignedAgainBy(Signed(Basic("good-pss"), c_->leaf), c_->pss);
  // Repeated names show that the later line counts: a second version of 9.9 spoils the signature,
  // a second 1.0-2 leaves it good. The licence line is refused because that control key was signed
  // while absent, so giving it a value changes the canonical text; filename is outside the signed
  // list and may be added.
  const std::vector<Case> cases = {
      {"signed by a CA's leaf", [&] { return Render(good); }, true, true},
      {"signed with an EC key", [&] { return Render(good_ec); }, true, true},
      {"an EC signature of another record",
       [&] {
         // The signature is genuine and from the same EC key, but made over record x, so the
         // refusal has to come from the signed text and not from the signature's form.
         const Json x = SignedAgainBy(Signed(Basic("x"), c_->leaf), c_->ec);
         return Render(member(good_ec, "signature", x["signature"].get<std::string>()));
       },
       false, false},
      {"an EC-signed member changed", [&] { return Render(member(good_ec, "version", "1.0-3")); }, false, false},
      {"signed with an RSA-PSS key", [&] { return Render(good_pss); }, true, true},
      {"an RSA-PSS signature of another record",
       [&] {
         const Json x = SignedAgainBy(Signed(Basic("x"), c_->leaf), c_->pss);
         return Render(member(good_pss, "signature", x["signature"].get<std::string>()));
       },
       false, false},
      {"signed by an anchored signer", [&] { return Render(Signed(Basic("a"), c_->anchor_signer)); }, true, true},
      {"an unsigned member added", [&] { return Render(good, "filename: good_1.0-2_all.kavo\nsize: 12\n"); }, true,
       true},
      {"a list with repeats and extra names",
       [&] {
         return Render(Signed(Basic("r"), c_->leaf,
                              {"package", "package", "nothing", "filename", "signer", "signature_date",
                               "signed_attributes"}));
       },
       true, true},
      {"signed before the signer expired, read after", [&] { return Render(Signed(Basic("e"), c_->expired, {}, last_week)); },
       false, false},
      {"forged signature",
       [&] { return Render(member(good, "signature", other["signature"].get<std::string>())); }, false, false},
      {"signature not Base64", [&] { return Render(member(good, "signature", "%%%")); }, false, false},
      {"unsigned", [&] { return Render(member(good, "signature", "")); }, false, false},
      {"no signature member",
       [&] {
         Json doc = good;
         doc.erase("signature");
         return Render(doc);
       },
       false, false},
      {"unknown signer", [&] { return Render(Signed(Basic("u"), c_->unknown)); }, false, false},
      {"dated 2099", [&] { return Render(Signed(Basic("d"), c_->leaf, {}, year_2099)); }, false, false},
      {"date that is no date", [&] { return replace(Render(good), "signature_date: ", "signature_date: x"); }, false,
       false},
      {"another known signer's fingerprint",
       [&] { return Render(member(good, "signer_fingerprint", other["signer_fingerprint"].get<std::string>())); },
       false, false},
      {"no fingerprint", [&] { return Render(member(good, "signer_fingerprint", "")); }, false, false},
      {"a signed member changed", [&] { return Render(member(good, "version", "1.0-3")); }, false, false},
      {"a signed member the signer left out added", [&] { return Render(good, "licence: MIT\n"); }, false, false},
      {"a signed multi-line member changed",
       [&] { return replace(Render(good), " second", " second\n third"); }, false, false},
      {"a name twice, the later one forged", [&] { return Render(good, "version: 9.9\n"); }, false, false},
      {"a name twice, the later one as signed", [&] { return Render(good, "version: 1.0-2\n"); }, true, true},
      {"a list of two members and the three always signed",
       [&] { return Render(Signed(Basic("l"), c_->leaf, {"package", "version"})); }, true, true},
      {"the list lacks the signature date",
       [&] { return replace(Render(good), ",signature_date,", ","); }, false, false},
      {"signed by a CA that is no anchor", [&] { return Render(Signed(Basic("s"), c_->sub_ca)); }, false, false},
      {"signer without the digital signature usage", [&] { return Render(Signed(Basic("n"), c_->no_usage)); },
       false, false},
      {"signer with a 1024-bit key", [&] { return Render(Signed(Basic("w"), c_->weak)); }, false, false},
      {"signer only in the record's own certificate",
       [&] {
         // The store lacks this signer and the fingerprint is blanked after signing, so the
         // record's own copy of the certificate is all that could identify it. A record must not
         // vouch for itself this way.
         Json doc = Signed(Basic("embedded"), c_->unknown, {"package", "signer_certificate"});
         doc["signer_fingerprint"] = "";
         return Render(doc);
       },
       false, false},
  };
  const auto checker = KavoSignatureChecker::CreateWithStore(store_);
  // One fields checker serves the whole table, so whatever it remembers about a signer from one
  // case is in play for the next. Both checkers use the same store, so they judge by the same
  // anchors.
  ControlRecordChecker fields(store_, {});
  for (const Case& c : cases) {
    PackagesIndexStore index;
    index.Load(c.record(), PackagesIndexForm::kDocument, "repo", "https://repo.example/x");
    ASSERT_EQ(index.size(), 1u) << c.what;
    bool kept = false;
    std::string why;
    try {
      // The full check can refuse by throwing or by returning something empty. Either leaves
      // `kept` false, and the exception's text goes into the failure message.
      kept = !KavoPackage::CreateFromDocument(index.RecordToJson(0))->CheckControlSignature(checker.get()).empty();
    } catch (const std::exception& e) {
      why = e.what();
    }
    EXPECT_EQ(kept, c.kept) << c.what << ": " << why;
    const ControlRecordChecker::Result result = fields.Check(index, 0, nullptr, nullptr);
    EXPECT_EQ(result == ControlRecordChecker::Result::kVerified, c.verified_from_fields) << c.what;
    // kUnsure hands the record to the full check, so it commits to nothing. A definite answer must
    // not be given for a record the full check refuses.
    if (result != ControlRecordChecker::Result::kUnsure) {
      EXPECT_TRUE(kept) << c.what;
    }
  }
}

// Each checker judges the signers itself, under its own store, whatever
// another checker judged before it on the same thread, at the same place.
TEST_F(ControlRecordVerdicts, EachCheckerJudgesTheSignersUnderItsOwnStore) {
  PackagesIndexStore index;
  index.Load(Render(Signed(Basic("good"), c_->leaf)), PackagesIndexForm::kDocument, "repo", "https://repo.example/x");
  auto without_anchor = std::make_shared<X509Store>();
  without_anchor->AddCertificateData(c_->leaf.cert_pem, false);
  // The stores alternate so that a stale judgement shows in either direction: run 1 would say
  // kVerified if it reused run 0, and run 2 would say kUnsure if it reused run 1.
  const std::vector<std::pair<std::shared_ptr<X509Store>, ControlRecordChecker::Result>> runs = {
      {store_, ControlRecordChecker::Result::kVerified},
      {without_anchor, ControlRecordChecker::Result::kUnsure},
      {store_, ControlRecordChecker::Result::kVerified},
      {without_anchor, ControlRecordChecker::Result::kUnsure},
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    ControlRecordChecker checker(runs[i].first, {});
    EXPECT_EQ(checker.Check(index, 0, nullptr, nullptr), runs[i].second) << "run " << i;
  }
}

// A verdict is carried over only to the very bytes that verified, signed by
// the same chain, under the same context; and never past a signer that no
// longer passes.
TEST_F(ControlRecordVerdicts, CarriedVerdictsNameTheirRecordChainAndContext) {
  const std::string good = Render(Signed(Basic("good"), c_->leaf));
  // The last record of `text`, checked; with `carried`, also its carried
  // verdict alone, which must agree.
  const auto key_of = [&](const std::string& text, ControlRecordChecker& checker,
                          const CarriedVerdictKeys* carried = nullptr) {
    PackagesIndexStore index;
    index.Load(text, PackagesIndexForm::kDocument, "repo", "https://repo.example/x");
    // With one record this is record 0. With another record in front it is record 1, which lets a
    // case move the same bytes to a new position.
    const auto last = static_cast<uint32_t>(index.size() - 1);
    RecordVerdictKey key{};
    const ControlRecordChecker::Result result = checker.Check(index, last, carried, &key);
    if (carried) {
      RecordVerdictKey carried_key{};
      bool key_made = false;
      const ControlRecordChecker::Result alone =
          checker.CheckCarried(index, last, *carried, &carried_key, &key_made);
      EXPECT_EQ(alone == ControlRecordChecker::Result::kCarried, result == ControlRecordChecker::Result::kCarried);
      if (alone == ControlRecordChecker::Result::kCarried) {
        EXPECT_EQ(carried_key, key);
      } else if (key_made) {
        // The key made there, taken by the full check: the same verdict
        // and key as a check that makes its own.
        EXPECT_EQ(carried_key, key);
        // No carried set is passed this time, so the record is verified from its fields, with the
        // key from CheckCarried taken as it is.
        EXPECT_EQ(checker.Check(index, last, nullptr, &carried_key, true), result);
        EXPECT_EQ(carried_key, key);
      }
    }
    return std::make_pair(result, key);
  };
  ControlRecordChecker first(store_, "context A");
  const auto [result, key] = key_of(good, first);
  ASSERT_EQ(result, ControlRecordChecker::Result::kVerified);
  const CarriedVerdictKeys carried({key});
  // A new checker with an equal context string accepts the key: the verdict is tied to the
  // context's value, not to the checker that first gave it. The second call passes no carried keys
  // and still yields the same key.
  ControlRecordChecker again(store_, "context A");
  EXPECT_EQ(key_of(good, again, &carried).first, ControlRecordChecker::Result::kCarried);
  EXPECT_EQ(key_of(good, again).second, key);

  struct Case {
    const char* what;
    std::string text;
    std::string context;
    std::function<void(X509Store&)> change_store;
    ControlRecordChecker::Result expected;
  };
  // kVerified here means that the carried key did not match but the record passed a check of its
  // own: the unsigned filename and the comment line change the record's bytes without touching
  // what is signed. The altered version fails both ways and ends as kUnsure. The record placed
  // behind another, after a blank line, keeps its bytes and so its key.
  const std::vector<Case> cases = {
      {"an unsigned member added", good + "filename: x.kavo\n", "context A", nullptr,
       ControlRecordChecker::Result::kVerified},
      {"one byte of a signed member", good.substr(0, good.find("1.0-2")) + "1.0-3" +
                                           good.substr(good.find("1.0-2") + 5),
       "context A", nullptr, ControlRecordChecker::Result::kUnsure},
      {"other anchors or settings", good, "context B", nullptr, ControlRecordChecker::Result::kVerified},
      {"the same record after others", Render(Signed(Basic("other"), c_->leaf)) + "\n\n" + good, "context A",
       nullptr, ControlRecordChecker::Result::kCarried},
      {"a comment line in it", "# note\n" + good, "context A", nullptr, ControlRecordChecker::Result::kVerified},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<X509Store>();
    store->AddCertificateData(c_->ca.cert_pem, true);
    store->AddCertificateData(c_->leaf.cert_pem, false);
    if (c.change_store) c.change_store(*store);
    ControlRecordChecker checker(store, c.context);
    EXPECT_EQ(key_of(c.text, checker, &carried).first, c.expected) << c.what;
  }
  // The signer's chain no longer verifies: the carried key does not save it.
  auto untrusted = std::make_shared<X509Store>();
  // Bytes, context and key are the ones that verified. What is missing is the CA, so a matching
  // key alone must not be enough.
  untrusted->AddCertificateData(c_->leaf.cert_pem, false);
  ControlRecordChecker no_anchor(untrusted, "context A");
  EXPECT_EQ(key_of(good, no_anchor, &carried).first, ControlRecordChecker::Result::kUnsure);
}

// Every key of the set is found and no other, whatever its first bytes:
// keys at either end of the range, keys that share their first bytes,
// sets of every size around the table's steps.
TEST(CarriedVerdictKeys, FindsExactlyItsKeys) {
  uint64_t seed = 7;
  const auto random_key = [&] {
    RecordVerdictKey key;
    for (uint8_t& byte : key) {
      // A linear congruential step, wrapping modulo 2^64. The byte is taken from the top because
      // the low bits of such a generator repeat after short periods. The fixed seed gives the same
      // keys on each run.
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<uint8_t>(seed >> 56);
    }
    return key;
  };
  const auto with_first = [&](std::initializer_list<uint8_t> first) {
    RecordVerdictKey key = random_key();
    std::copy(first.begin(), first.end(), key.begin());
    return key;
  };
  RecordVerdictKey lowest{};
  RecordVerdictKey highest;
  highest.fill(0xff);
  for (const size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{255}, size_t{256}, size_t{1000}}) {
    std::vector<RecordVerdictKey> keys;
    for (size_t i = 0; i < count; ++i) keys.push_back(random_key());
    if (count >= 3) {
      keys[0] = lowest;
      keys[1] = highest;
      // The leading bytes 80 00 00 here and 7f ff ff in `absent` are consecutive 24-bit numbers on
      // either side of the middle of the range, where an error of one in a lookup by leading bytes
      // would show.
      keys[2] = with_first({0x80, 0x00, 0x00});
    }
    // Neighbours of the set's keys: the same first bytes, another last one.
    std::vector<RecordVerdictKey> absent = {lowest, highest, with_first({0x7f, 0xff, 0xff})};
    for (const RecordVerdictKey& key : keys) {
      RecordVerdictKey near = key;
      near[31] ^= 1;
      absent.push_back(near);
      near = key;
      near[3] ^= 0x80;
      absent.push_back(near);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const CarriedVerdictKeys set(keys);
    EXPECT_EQ(set.empty(), keys.empty());
    for (const RecordVerdictKey& key : keys) EXPECT_TRUE(set.Contains(key)) << count;
    // `absent` is a list of candidates, not of certain strangers: with three keys or more, lowest
    // and highest are in the set. The expected answer therefore comes from a binary search, which
    // is why the keys were sorted.
    for (const RecordVerdictKey& key : absent)
      EXPECT_EQ(set.Contains(key), std::binary_search(keys.begin(), keys.end(), key)) << count;
  }
}

}  // namespace
}  // namespace kavo
