/*
 * Signs lists of installer hashes with freshly minted certificates, wraps them in server replies
 * and checks which ones CheckInstallerHashesReply returns and which it refuses, and with what
 * message. HashList, Signed and Reply build a good reply in that order, and the refusal cases each
 * spoil one step of it. The minted certificates are shared between tests through TestCerts, while
 * the last test reads its certificates from the build's code-signing folder and checks against the
 * compiled-in CA.
 */
#include "packaging/installer_hashes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/errors.h"
#include "packaging/package.h"
#include "packaging/signed_json.h"
#include "packaging/signer.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::MintCert;
using testing::TestCert;

constexpr int64_t kDay = 86400;
// The ending ": " matters: RefusedReplies takes an expected text that ends this way as a prefix,
// and any other as the whole message.
const std::string kFailed =
    "Checking hashes of executables on server (kavobinaries.sha256) against Ostrelan certificate has failed: ";

// Gives 64 hexadecimal digits in either case: "fesk64.exe" gets all "a" and "kavosetup.exe" all
// "B", so a good list also shows that capitals are accepted.
std::string HashOf(std::string_view name) { return std::string(64, name[0] == 'f' ? 'a' : 'B'); }

Json HashList() {
  Json list = Json::object();
  for (std::string_view file : kInstallerHashFiles) list[std::string(file)] = HashOf(file);
  return list;
}

struct Certs {
  TestCert ca, signer, expired, other_ca, other_signer;
};

// Minted once, on first use, and kept for the whole process; the object is deliberately never
// freed, so no destructor runs for it at exit.
const Certs& TestCerts() {
  static const Certs* certs = [] {
    auto* c = new Certs;
    auto ca = testing::CaOptions("Hash List CA");
    // The CA has to be valid before the expired signer's period, which starts 20 days back.
    ca.not_before = -30 * kDay;
    c->ca = MintCert(ca);
    auto signer = testing::LeafOptions("Hash List Signer");
    signer.extended_key_usage = "codeSigning";
    c->signer = MintCert(signer, &c->ca);
    // Reuses the signer's options, code-signing usage included, so the expired certificate differs
    // in its validity period: from 20 to 10 days ago.
    signer.not_before = -20 * kDay;
    signer.not_after = -10 * kDay;
    c->expired = MintCert(signer, &c->ca);
    c->other_ca = MintCert(testing::CaOptions("Other CA"));
    c->other_signer = MintCert(testing::LeafOptions("Other Signer"), &c->other_ca);
    return c;
  }();
  return *certs;
}

// `list` signed by `leaf` (its chain embedded) on `date` (0: now).
Json Signed(Json list, const TestCert& leaf, const TestCert& issuer, DateTime date = 0,
            const std::vector<std::string>& attributes = {}) {
  // The signing certificate comes first and its issuer second. Only the issuer's certificate is
  // used, so its key may be left empty.
  X509CertificatesChain chain{X509Certificate::CreateFromData(leaf.cert_pem)};
  chain.Add(X509Certificate::CreateFromData(issuer.cert_pem));
  // Adds the signature to `list` itself, which is this function's own copy, so the caller's list
  // stays unsigned.
  KavoSigner(PrivateKey::Create(leaf.key_pem), chain).SignDocument(list, attributes, true, false, date);
  return list;
}

Json Reply(Json result) { return Json{{"success", true}, {"msg", ""}, {"result", std::move(result)}}; }

TEST(InstallerHashes, ASignedListIsReturned) {
  const Certs& c = TestCerts();
  const Json list = Signed(HashList(), c.signer, c.ca);
  // The comparison covers the whole object, signature members included: the checker returns
  // "result" as it came.
  EXPECT_EQ(CheckInstallerHashesReply(Reply(list), c.ca.cert_pem), list);
  // Signed long ago by a certificate that has expired since: still good.
  const Json old = Signed(HashList(), c.expired, c.ca, NowUtc() - 15);
  EXPECT_EQ(CheckInstallerHashesReply(Reply(old), c.ca.cert_pem), old);
}

TEST(InstallerHashes, RefusedReplies) {
  const Certs& c = TestCerts();
  const Json good = Signed(HashList(), c.signer, c.ca);
  Json changed = good;
  // Still a well-formed hash, so only the signature can give the change away.
  changed["kavosetup.exe"] = std::string(64, 'c');
  Json partly_signed = HashList();
  // The list still holds "kavosetup.exe", but outside the signed attributes, which the required
  // list must catch.
  partly_signed = Signed(partly_signed, c.signer, c.ca, 0, {"fesk64.exe", "kavodeploy.exe", "fesk32.exe"});
  Json not_a_hash = HashList();
  not_a_hash["fesk32.exe"] = "../../etc/passwd";
  // Signed after the bad value is set, so the signature holds and the refusal comes from the hash
  // format check that follows it.
  not_a_hash = Signed(not_a_hash, c.signer, c.ca);
  Json bad_date = good;
  bad_date["signature_date"] = "yesterday";
  Json bad_certificate = HashList();
  bad_certificate = Signed(bad_certificate, c.signer, c.ca);
  bad_certificate.erase("signer_fingerprint");
  bad_certificate["signer_certificate"] = "no PEM";

  const std::string access_error = "Kavoserver access error for api/v3/get_hash_json_content";
  const struct {
    const char* name;
    Json reply;
    std::string message;  // the whole message, or its start when it ends with ": "
  } cases[] = {
      {"no success", Json{{"success", false}, {"msg", "denied"}, {"result", good}}, access_error},
      {"success missing", Json{{"result", good}}, access_error},
      {"success as text", Json{{"success", "true"}, {"result", good}}, access_error},
      {"not an object", Json::array({good}), access_error},
      {"another CA", Reply(Signed(HashList(), c.other_signer, c.other_ca)), kFailed},
      {"changed after signing", Reply(changed), kFailed},
      {"a file left unsigned", Reply(partly_signed), kFailed + "Attribute kavosetup.exe must be signed."},
      {"unsigned", Reply(HashList()), kFailed},
      {"no result", Json{{"success", true}}, kFailed},
      {"result not an object", Reply(Json::array({good})), kFailed},
      {"a hash that is none", Reply(not_a_hash), kFailed + "the hash of fesk32.exe is no SHA-256 hash."},
      {"date that is no date", Reply(bad_date), kFailed},
      {"certificate that is no PEM", Reply(bad_certificate), kFailed},
  };
  for (const auto& c2 : cases) {
    const std::string message =
        testing::ThrownMessage([&] { CheckInstallerHashesReply(c2.reply, c.ca.cert_pem); });
    // A reason worded by lower layers is not pinned down, but it must be there: with an empty
    // reason the message would be only one character longer than the prefix, the final full stop,
    // and the size test would fail.
    if (c2.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c2.message) && message.size() > c2.message.size() + 1 &&
                  message.ends_with("."))
          << c2.name << ": " << message;
    } else {
      EXPECT_EQ(message, c2.message) << c2.name;
    }
  }
  // The class the front end prints.
  try {
    // The table compares messages only; this call pins the exception class as well.
    CheckInstallerHashesReply(Reply(changed), c.ca.cert_pem);
    ADD_FAILURE() << "accepted";
  } catch (const Exception& error) {
    EXPECT_EQ(error.ClassName(), "EKavoBadSignature");
  }
}

// The list the test fixtures sign with the test CA that the build compiles
// in (a build configured with another CA has no key of it here).
TEST(InstallerHashes, TheBuiltinCAVouchesForTheTestCodeSigningCertificate) {
  const std::filesystem::path folder = std::filesystem::path(KAVO_CODE_SIGNING_CA_FILE).parent_path();
  // Without the key nothing can be signed under the compiled-in CA, so the test is skipped rather
  // than failed.
  if (!std::filesystem::exists(folder / "codesign.key")) GTEST_SKIP() << "the build compiles in another CA";
  TestCert signer, ca, other, other_ca;
  signer.cert_pem = testing::ReadFile(folder / "codesign.pem");
  signer.key_pem = testing::ReadFile(folder / "codesign.key");
  ca.cert_pem = testing::ReadFile(folder / "ca.pem");
  other.cert_pem = testing::ReadFile(folder / "other-codesign.pem");
  other.key_pem = testing::ReadFile(folder / "other-codesign.key");
  other_ca.cert_pem = testing::ReadFile(folder / "other-ca.pem");
  const Json list = Signed(HashList(), signer, ca);
  EXPECT_EQ(CheckInstallerHashesReply(Reply(list), BuiltinCodeSigningCAPem()), list);
  // The same list signed under the other CA must fail, which shows that the built-in CA decides
  // and not the chain embedded in the list.
  EXPECT_TRUE(testing::ThrownMessage([&] {
                CheckInstallerHashesReply(Reply(Signed(HashList(), other, other_ca)), BuiltinCodeSigningCAPem());
              }).starts_with(kFailed));
}

}  // namespace
}  // namespace kavo
