#include "packaging/x509.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <sys/stat.h>

#include <climits>

#include <chrono>
#include <ctime>
#include <limits>
#include <regex>

#include "packaging/cert_chain.h"
#include "resources/crypto_messages.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::CaOptions;
using testing::EncodeKey;
using testing::KeyEncoding;
using testing::LeafOptions;
using testing::MintCert;
using testing::TestCert;
using testing::TestCertOptions;

// Certificates shared by the tests of this file (key generation is slow).
struct Fixtures {
  TestCert ca = MintCert(CaOptions("Test CA"));
  TestCert leaf = [this] {
    TestCertOptions s = LeafOptions("Signer");
    s.organization = "Kavo Tests";
    s.key_usage = "digitalSignature,dataEncipherment";
    s.subject_alt_names = "DNS:a.example, DNS:b.example";
    return MintCert(s, &ca);
  }();
  TestCert other = MintCert(LeafOptions("Other"), &ca);
};
const Fixtures& F() {
  static const Fixtures f;
  return f;
}

X509CertificatePtr Cert(const TestCert& c) { return X509Certificate::CreateFromData(c.cert_pem); }

template <typename E>
void ExpectThrow(const std::function<void()>& fn, std::string_view message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), std::string(message));
  }
}

TEST(X509CertificateTest, LoadsEveryCertificateFormat) {
  const TestCert& leaf = F().leaf;
  const std::string p12 = testing::MakePkcs12(leaf, "p12pass", {F().ca});
  struct Case {
    const char* name;
    std::string data;
    CertContent content;
    std::string password;
    bool with_key;
  } cases[] = {
      {"pem", leaf.cert_pem, CertContent::kCertOnly, "", false},
      {"pem with text around and later blocks", "prose\n" + leaf.cert_pem + F().ca.cert_pem, CertContent::kCertOnly,
       "", false},
      {"der", leaf.cert_der, CertContent::kCertOnly, "", false},
      {"pkcs12 certificate", p12, CertContent::kCertOnly, "p12pass", false},
      {"pem certificate and key", leaf.cert_pem + leaf.key_pem, CertContent::kCertWithPrivateKey, "", true},
      {"pem certificate and encrypted key",
       leaf.cert_pem + EncodeKey(leaf, KeyEncoding::kPkcs8PemEncrypted, "pw"), CertContent::kCertWithPrivateKey,
       "pw", true},
      {"pkcs12 with key", p12, CertContent::kCertWithPrivateKey, "p12pass", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509CertificatePtr cert = X509Certificate::CreateFromData(c.data, c.content, c.password);
    EXPECT_EQ(cert->GetFingerprint(), leaf.fingerprint);
    EXPECT_EQ(cert->HasPrivateKey(), c.with_key);
    EXPECT_EQ(cert->GetFileName(), "");
  }
}

TEST(X509CertificateTest, RefusesWhatDoesNotLoadWithTheRightMessage) {
  const TestCert& leaf = F().leaf;
  std::string damaged = leaf.cert_pem;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  damaged.insert(40, "!!!!");
  std::string bad_der = leaf.cert_der;
  bad_der[0] = 0x31;
  const std::string p12 = testing::MakePkcs12(leaf, "right");
  struct Case {
    const char* name;
    std::string data;
    CertContent content;
    std::string password;
    bool bad_key_class;  // EKavoBadKeyPassword, else EKavoException
    std::string_view message;
  } cases[] = {
      {"empty", "", CertContent::kCertOnly, "", false, kRsEmptyPemData},
      {"plain text", "hello", CertContent::kCertOnly, "", false, kRsNotPemData},
      {"damaged pem", damaged, CertContent::kCertOnly, "", true, kRsBadKeyDataOrBadKeyPassword},
      {"der with first byte changed", bad_der, CertContent::kCertOnly, "", false, kRsNotPemData},
      {"pkcs12 with wrong password", p12, CertContent::kCertOnly, "wrong", false, kRsNotPemData},
      // Asked with its key, the same data reports the password.
      {"pkcs12 with its key and a wrong password", p12, CertContent::kCertWithPrivateKey, "wrong", true,
       kRsBadKeyDataOrBadKeyPassword},
      {"key first in pem", leaf.key_pem + leaf.cert_pem, CertContent::kCertOnly, "", true,
       kRsBadKeyDataOrBadKeyPassword},
      {"two certificates and a key", leaf.cert_pem + F().ca.cert_pem + leaf.key_pem,
       CertContent::kCertWithPrivateKey, "", true, kRsBadKeyDataOrBadKeyPassword},
      {"certificate without key", leaf.cert_pem, CertContent::kCertWithPrivateKey, "", true,
       kRsBadKeyDataOrBadKeyPassword},
      {"key of another certificate", leaf.cert_pem + F().other.key_pem, CertContent::kCertWithPrivateKey, "", true,
       kRsBadKeyDataOrBadKeyPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto load = [&] { X509Certificate::CreateFromData(c.data, c.content, c.password); };
    if (c.bad_key_class) ExpectThrow<EKavoBadKeyPassword>(load, c.message);
    else ExpectThrow<EKavoException>(load, c.message);
  }
}

TEST(X509CertificateTest, CreateReadsTheFileAndRemembersItsName) {
  testing::TempDir dir;
  testing::WriteFile(dir / "c.crt", F().leaf.cert_pem);
  X509CertificatePtr cert = X509Certificate::Create(dir / "c.crt");
  EXPECT_EQ(cert->GetFileName(), dir / "c.crt");
  EXPECT_THROW(X509Certificate::Create(dir / "missing.crt"), EFOpenError);
  EXPECT_EQ(LoadX509CertificateFromFile(dir / "c.crt")->GetCN(), "Signer");
}

// A callback that answers from a list (the last answer repeats) and counts.
struct PasswordScript {
  std::vector<std::string> answers;
  bool give = true;
  int calls = 0;
  std::vector<std::string> hints;
  KeyPasswordCallback Callback() {
    return [this](const std::string& hint, std::string& password) {
      hints.push_back(hint);
      password = answers.empty() ? "" : answers[std::min<size_t>(calls, answers.size() - 1)];
      ++calls;
      return give;
    };
  }
};

TEST(PrivateKeyTest, LoadsEveryKeyFormatAndAsksThePasswordAsExpected) {
  const TestCert& leaf = F().leaf;
  const std::string right = "s3cret";
  struct Case {
    const char* name;
    std::string data;
    std::string stored;                // password given at creation
    std::vector<std::string> answers;  // callback answers; none: no callback
    bool give = true;                  // callback returns true
    bool loads;
    int calls;
  } cases[] = {
      {"pkcs8 pem", EncodeKey(leaf, KeyEncoding::kPkcs8Pem), "", {}, true, true, 0},
      {"rsa pem", EncodeKey(leaf, KeyEncoding::kRsaPem), "", {}, true, true, 0},
      {"certificate then encrypted key", leaf.cert_pem + EncodeKey(leaf, KeyEncoding::kPkcs8PemEncrypted, right),
       right, {}, true, true, 0},
      {"pkcs1 der", EncodeKey(leaf, KeyEncoding::kPkcs1Der), "", {}, true, true, 0},
      {"pkcs8 der", EncodeKey(leaf, KeyEncoding::kPkcs8Der), "", {}, true, true, 0},
      {"encrypted pkcs8 pem, stored password", EncodeKey(leaf, KeyEncoding::kPkcs8PemEncrypted, right), right, {},
       true, true, 0},
      {"encrypted rsa pem, stored password", EncodeKey(leaf, KeyEncoding::kRsaPemEncrypted, right), right, {}, true,
       true, 0},
      {"encrypted pkcs8 der, stored password", EncodeKey(leaf, KeyEncoding::kPkcs8DerEncrypted, right), right, {},
       true, true, 0},
      {"pkcs12, stored password", testing::MakePkcs12(leaf, right), right, {}, true, true, 0},
      {"encrypted pem, callback right", EncodeKey(leaf, KeyEncoding::kPkcs8PemEncrypted, right), "", {right}, true,
       true, 1},
      {"encrypted rsa pem, callback wrong then right", EncodeKey(leaf, KeyEncoding::kRsaPemEncrypted, right), "",
       {"bad", right}, true, true, 2},
      {"encrypted pem, callback always wrong", EncodeKey(leaf, KeyEncoding::kPkcs8PemEncrypted, right), "", {"bad"},
       true, false, 3},
      {"encrypted pem, callback declines", EncodeKey(leaf, KeyEncoding::kPkcs8PemEncrypted, right), "", {right},
       false, false, 3},
      {"encrypted der, callback right", EncodeKey(leaf, KeyEncoding::kPkcs8DerEncrypted, right), "", {right}, true,
       true, 1},
      {"pkcs12, callback always wrong", testing::MakePkcs12(leaf, right), "", {"bad"}, true, false, 3},
      {"encrypted pem, no password, no callback", EncodeKey(leaf, KeyEncoding::kPkcs8PemEncrypted, right), "", {},
       true, false, 0},
      {"not a key", "just some text", "", {}, true, false, 0},
  };
  testing::TempDir dir;
  X509CertificatePtr cert = Cert(leaf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From a file: nothing is read before first use, and the callback gets
    // the file name as its hint.
    std::string path = dir / "key.bin";
    testing::WriteFile(path, c.data);
    PasswordScript script{c.answers, c.give};
    PrivateKeyPtr key = PrivateKey::CreateFromFile(path);
    if (!c.answers.empty()) key->SetPasswordCallback(script.Callback());
    key->SetPassword(c.stored);
    EXPECT_FALSE(key->IsLoaded());
    if (c.loads) {
      EXPECT_TRUE(key->MatchesCertificate(*cert));
    } else {
      ExpectThrow<EKavoBadKeyPassword>([&] { key->GetPKey(); }, kMsgCantDecryptPrivateKey);
    }
    EXPECT_EQ(script.calls, c.calls);
    for (const std::string& hint : script.hints) EXPECT_EQ(hint, path);
  }
}

TEST(PrivateKeyTest, EncryptedPemWithoutPasswordWaitsForTheCallback) {
  const TestCert& leaf = F().leaf;
  std::string pem = EncodeKey(leaf, KeyEncoding::kPkcs8PemEncrypted, "pw");
  PrivateKeyPtr key = PrivateKey::Create(pem);  // not loaded yet, no error
  EXPECT_FALSE(key->IsLoaded());
  PasswordScript script{{"pw"}};
  key->SetPasswordCallback(script.Callback());
  std::string signature;
  EXPECT_TRUE(key->Sign("data", signature));
  EXPECT_EQ(script.calls, 1);
  ASSERT_EQ(script.hints.size(), 1u);
  EXPECT_EQ(script.hints[0], "");  // a key given as data has no file name
  std::string error;
  EXPECT_TRUE(Cert(leaf)->VerifySignature("data", signature, error, false, false)) << error;
  // Loaded keys are exported unencrypted unless a password is given.
  EXPECT_NE(key->AsPem().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(key->AsPem("new").find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
}

TEST(PrivateKeyTest, ImmediateLoadFailsAndAFailedLoadCanBeRetried) {
  const TestCert& leaf = F().leaf;
  std::string pem = EncodeKey(leaf, KeyEncoding::kPkcs8PemEncrypted, "pw");
  ExpectThrow<EKavoBadKeyPassword>([&] { PrivateKey::Create(pem, CertContent::kPrivateKeyOnly, "wrong"); },
                                   kMsgCantDecryptPrivateKey);
  PrivateKeyPtr key = PrivateKey::Create(pem);
  PasswordScript wrong{{"bad"}};
  key->SetPasswordCallback(wrong.Callback());
  EXPECT_THROW(key->GetPKey(), EKavoBadKeyPassword);
  PasswordScript right{{"pw"}};
  key->SetPasswordCallback(right.Callback());
  EXPECT_NE(key->GetPKey(), nullptr);
  EXPECT_EQ(right.calls, 1);
}

TEST(PrivateKeyTest, MatchesOnlyItsCertificate) {
  PrivateKeyPtr key = PrivateKey::Create(F().leaf.key_pem);
  EXPECT_TRUE(key->MatchesCertificate(*Cert(F().leaf)));
  EXPECT_FALSE(key->MatchesCertificate(*Cert(F().other)));
  EXPECT_EQ(key->AsJson(), R"({"subject":"","issuer":"","fingerprint":""})");
  PrivateKeyPtr broken = PrivateKey::CreateFromFile("/nonexistent/key.pem");
  EXPECT_EQ(broken->AsJson().rfind("error: ", 0), 0u);
}

TEST(PrivateKeyTest, SavedKeyFilesAreNeverReadableByOthers) {
  testing::TempDir dir;
  PrivateKeyPtr key = PrivateKey::Create(F().leaf.key_pem);
  std::string fresh = dir / "fresh.pem";
  key->SaveToFile(fresh, "pw");
  std::string loose = dir / "loose.pem";
  testing::WriteFile(loose, "old");
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  key->SaveToFile(loose, "");
  for (const std::string& path : {fresh, loose}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  EXPECT_EQ(key->GetFileName(), loose);
  PrivateKeyPtr back = PrivateKey::CreateFromFile(fresh, CertContent::kPrivateKeyOnly, "pw");
  EXPECT_TRUE(back->MatchesCertificate(*Cert(F().leaf)));
}

TEST(X509CertificateTest, SelfSignedIsDecidedByKeyIdentifiersThenNames) {
  TestCertOptions no_ids = LeafOptions("Loose");
  no_ids.key_ids = false;
  TestCertOptions ski_only = CaOptions("Only SKI");
  ski_only.omit_authority_key_id = true;
  TestCertOptions ski_only_issued = LeafOptions("Issued, only SKI");
  ski_only_issued.omit_authority_key_id = true;
  TestCert ca = F().ca;
  struct Case {
    const char* name;
    TestCert cert;
    bool self_signed;
  } cases[] = {
      {"CA with equal identifiers", ca, true},
      {"issued by the CA", F().leaf, false},
      {"no identifiers though issued by the CA", MintCert(no_ids, &ca), true},
      {"no authority identifier, same names", MintCert(ski_only), true},
      {"no authority identifier, other issuer", MintCert(ski_only_issued, &ca), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cert(c.cert)->IsSelfSigned(), c.self_signed);
  }
}

TEST(X509CertificateTest, UsageFlags) {
  const TestCert& ca = F().ca;
  struct Case {
    const char* name;
    TestCertOptions opts;
    bool is_ca, code, server, client;
  };
  auto opts = [](bool ca, const std::string& ku, const std::string& eku) {
    TestCertOptions s = LeafOptions("U");
    s.is_ca = ca;
    s.key_usage = ku;
    s.extended_key_usage = eku;
    return s;
  };
  TestCertOptions no_bc = opts(false, "digitalSignature", "");
  no_bc.basic_constraints = false;
  Case cases[] = {
      {"code signing", opts(false, "digitalSignature", "codeSigning"), false, true, false, false},
      {"no extended key usage", opts(false, "digitalSignature", ""), false, false, false, false},
      {"server and client", opts(false, "digitalSignature", "serverAuth,clientAuth"), false, false, true, true},
      {"CA", opts(true, "keyCertSign", ""), true, false, false, false},
      {"no basic constraints", no_bc, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509CertificatePtr cert = Cert(MintCert(c.opts, &ca));
    EXPECT_EQ(cert->IsCA(), c.is_ca);
    EXPECT_EQ(cert->IsCodeSigning(), c.code);
    EXPECT_EQ(cert->IsServerAuth(), c.server);
    EXPECT_EQ(cert->IsClientAuth(), c.client);
  }
}

TEST(X509CertificateTest, VerifySignatureVerdicts) {
  const TestCert& ca = F().ca;
  PrivateKeyPtr ca_key = PrivateKey::Create(ca.key_pem);
  auto mint = [&](const std::string& ku, int64_t not_before, int64_t not_after) {
    TestCertOptions s = LeafOptions("V");
    s.key_usage = ku;
    s.not_before = not_before;
    s.not_after = not_after;
    return MintCert(s, &ca);
  };
  TestCert good = F().leaf;
  TestCert no_ku = mint("", -3600, 3600);
  TestCert wrong_ku = mint("keyEncipherment", -3600, 3600);
  TestCert expired = mint("digitalSignature", -7200, -1);
  TestCert future = mint("digitalSignature", 3600, 7200);
  auto sign = [](const TestCert& c, const std::string& data) {
    std::string sig;
    PrivateKey::Create(c.key_pem)->Sign(data, sig);
    return sig;
  };
  const std::string data = "payload";
  struct Case {
    const char* name;
    TestCert cert;
    std::string data, signature;
    bool allow_self_signed, no_time_check;
    CertTime valid_at;
    std::string error;  // empty: verifies
  } cases[] = {
      {"CA-signed signer", good, data, sign(good, data), false, false, {}, ""},
      {"self-signed refused", ca, data, sign(ca, data), false, false, {}, "Error ValidSelfSigned"},
      {"self-signed allowed", ca, data, sign(ca, data), true, false, {}, ""},
      {"empty signature", good, data, "", true, false, {}, "Error BadParameter"},
      {"empty data", good, "", sign(good, data), true, false, {}, "Error BadParameter"},
      {"no key usage", no_ku, data, sign(no_ku, data), true, false, {}, "Error WrongUsage"},
      {"no digital signature usage", wrong_ku, data, sign(wrong_ku, data), true, false, {}, "Error WrongUsage"},
      {"expired by one second", expired, data, sign(expired, data), true, false, {}, "Error DeprecatedAuthority"},
      {"expired, no time check", expired, data, sign(expired, data), true, true, {}, ""},
      {"expired, checked when it was valid", expired, data, sign(expired, data), true, false,
       std::chrono::system_clock::now() - std::chrono::hours(1), ""},
      {"not yet valid", future, data, sign(future, data), true, false, {}, "Error DeprecatedAuthority"},
      {"tampered data", good, "payloaD", sign(good, data), true, false, {}, "Error InvalidSignature"},
      {"signature of another key", good, data, sign(F().other, data), true, false, {}, "Error InvalidSignature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = "stale";
    bool ok = Cert(c.cert)->VerifySignature(c.data, c.signature, error, c.allow_self_signed, c.no_time_check,
                                            c.valid_at);
    EXPECT_EQ(ok, c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(X509CertificateTest, DateValidity) {
  const TestCert& ca = F().ca;
  auto mint = [&](int64_t nb, int64_t na) {
    TestCertOptions s = LeafOptions("D");
    s.not_before = nb;
    s.not_after = na;
    return Cert(MintCert(s, &ca));
  };
  EXPECT_FALSE(mint(-7200, -1)->IsDateValid());  // expired one second ago
  EXPECT_FALSE(mint(60, 7200)->IsDateValid());
  EXPECT_TRUE(mint(-60, 60)->IsDateValid());
  X509CertificatePtr c = mint(-60, 60);
  EXPECT_LT(c->GetNotBefore(), std::chrono::system_clock::now());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(c->GetNotAfter() - c->GetNotBefore()).count(), 120);
}

// Found by fuzzing: dates outside the clock's range (about 1678 to 2261)
// overflowed, and a certificate that expired before 1970 passed for one
// without date. 9999-12-31 is the usual "never expires".
TEST(X509CertificateTest, DatesFarFromNow) {
  const TestCert& ca = F().ca;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto mint = [&](int64_t not_before_unix, int64_t not_after_unix) {
    TestCertOptions s = LeafOptions("D");
    s.not_before = not_before_unix - now;
    s.not_after = not_after_unix - now;
    return MintCert(s, &ca);
  };
  constexpr int64_t kYear1900 = -2208988800;      // 1900-01-01T00:00:00Z
  constexpr int64_t kYear1960 = -315619200;       // 1960-01-01
  // A day short of the last second: minting takes time, and a second past
  // it is year 10000, which a certificate cannot hold.
  constexpr int64_t kYear9999End = 253402214400;  // 9999-12-31T00:00:00Z
  const CertTime year_1800 = CertTimeFromUnixMs(-5364662400000);
  const CertTime year_2200 = CertTimeFromUnixMs(7258118400000);

  const TestCert forever = mint(kYear1900, kYear9999End);
  EXPECT_TRUE(Cert(forever)->IsDateValid());
  EXPECT_GT(Cert(forever)->GetNotAfter(), year_2200);
  // Shown as they are written, where CertTime clamps (the seconds depend
  // on how long minting took).
  EXPECT_EQ(FormatIsoDateTime(Cert(forever)->GetNotAfterDate()).substr(0, 10), "9999-12-31");
  EXPECT_EQ(FormatIsoDateTime(Cert(forever)->GetNotBeforeDate()).substr(0, 10), "1900-01-01");
  // The fuzzer's certificate began in 1226 (the signature no longer
  // matches; dates are read without it).
  std::string der = forever.cert_der;
  const size_t at = der.find("190001010000");  // the seconds depend on how long minting took
  ASSERT_NE(at, std::string::npos);
  der.replace(at, 15, "12261124000000Z");
  X509CertificatePtr medieval = X509Certificate::CreateFromData(der);
  EXPECT_LT(medieval->GetNotBefore(), year_1800);
  EXPECT_TRUE(medieval->IsDateValid());

  EXPECT_FALSE(Cert(mint(kYear1900, kYear1960))->IsDateValid());
  EXPECT_FALSE(Cert(mint(kYear9999End - 86400, kYear9999End))->IsDateValid());

  EXPECT_EQ(CertTimeFromUnixMs(0), CertTime{});
  EXPECT_GT(CertTimeFromUnixMs(std::numeric_limits<int64_t>::max()), year_2200);
  EXPECT_LT(CertTimeFromUnixMs(std::numeric_limits<int64_t>::min()), year_1800);
}

// Found next to the fuzzers: a PKCS#12 file sets the iteration counts of
// its MAC and of its encryption, and a count of 2^31 kept the loader busy
// for many minutes, whatever the password.
TEST(X509CertificateTest, Pkcs12AskingEndlessWorkIsRefused) {
  using KeyPtr = EvpPkeyPtr;
  BioPtr cert_bio = MemoryBio(F().leaf.cert_pem);
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr key_bio = MemoryBio(F().leaf.key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert && key);
  auto der_of = [](PKCS12* p12) {
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12, &der);
    OpenSslBytesPtr owned(der);
    return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  };

  // The MAC: made with 2^23 iterations (the smallest count written on four
  // bytes), then made to ask for 2^31 - 1.
  Pkcs12Ptr maced(PKCS12_create("pw", "leaf", key.get(), cert.get(), nullptr, -1, -1, 0, 0x800000, 0));
  ASSERT_TRUE(maced);
  std::string mac_der = der_of(maced.get());
  const std::string count("\x02\x04\x00\x80\x00\x00", 6);
  ASSERT_NE(mac_der.find(count), std::string::npos);
  EXPECT_EQ(LoadPkcs12CertificatesChain(mac_der, "pw").size(), 1u);
  mac_der.replace(mac_der.find(count), count.size(), std::string("\x02\x04\x7f\xff\xff\xff", 6));

  // The encryption of a file without MAC.
  Pkcs12Ptr unmaced(PKCS12_create("pw", "leaf", key.get(), cert.get(), nullptr, 0, 0, 1, -1, 0));
  ASSERT_TRUE(unmaced);
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(unmaced.get());
  ASSERT_TRUE(safes);
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(safe->type) != NID_pkcs7_encrypted) continue;
    OpenSslPtr<X509_ALGOR, X509_ALGOR_free> endless(
        PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, INT_MAX, nullptr, 0));
    ASSERT_EQ(X509_ALGOR_copy(safe->d.encrypted->enc_data->algorithm, endless.get()), 1);
  }
  ASSERT_TRUE(PKCS12_pack_authsafes(unmaced.get(), safes));
  sk_PKCS7_pop_free(safes, PKCS7_free);
  const std::string encryption_der = der_of(unmaced.get());

  for (const std::string& der : {mac_der, encryption_der}) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr parsed(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(Pkcs12WorkIsBounded(parsed.get()));
    EXPECT_FALSE(Pkcs12Work(parsed.get()).has_value());
    try {
      LoadPkcs12CertificatesChain(der, "pw");
      ADD_FAILURE() << "loaded";
    } catch (const EPkcs12WorkLimit& e) {
      EXPECT_EQ(e.Message(),
                "PKCS#12 data refused: one of its key derivations asks for more than 10000000 iterations");
    }
    EXPECT_THROW(X509Certificate::CreateFromData(der, CertContent::kCertWithPrivateKey, "pw"), EPkcs12WorkLimit);
    EXPECT_THROW(PrivateKey::Create(der, CertContent::kPrivateKeyOnly, "pw"), EPkcs12WorkLimit);
  }
}

// Each derivation within its own limit, but many of them: a small valid
// file with 8 encrypted safes near the limit cost 22 s of CPU. The work of
// the whole file is bounded, the MAC counted with the safes.
TEST(X509CertificateTest, Pkcs12WorkIsBoundedPerFile) {
  BioPtr cert_bio = MemoryBio(F().leaf.cert_pem);
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert);
  // `safes` encrypted safes of the leaf certificate, made with 2048
  // iterations each, then made to ask for `safe_iterations` (the data is
  // not encrypted again: a file that asks too much is refused before any
  // derivation, so nothing ever decrypts it).
  auto make = [&](int safes, int safe_iterations, bool mac) {
    STACK_OF(PKCS7)* authsafes = nullptr;
    for (int i = 0; i < safes; ++i) {
      STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
      EXPECT_TRUE(PKCS12_add_cert(&bags, cert.get()));
      EXPECT_TRUE(PKCS12_add_safe(&authsafes, bags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, "pw"));
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    for (int i = 0; i < sk_PKCS7_num(authsafes) && safe_iterations != 2048; ++i) {
      PKCS7* safe = sk_PKCS7_value(authsafes, i);
      OpenSslPtr<X509_ALGOR, X509_ALGOR_free> costly(
          PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, safe_iterations, nullptr, 0));
      EXPECT_EQ(X509_ALGOR_copy(safe->d.encrypted->enc_data->algorithm, costly.get()), 1);
    }
    Pkcs12Ptr p12(PKCS12_add_safes(authsafes, 0));
    sk_PKCS7_pop_free(authsafes, PKCS7_free);
    EXPECT_TRUE(p12);
    if (mac) {
      EXPECT_EQ(PKCS12_set_mac(p12.get(), "pw", -1, nullptr, 0, 2048, nullptr), 1);
    }
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &der);
    OpenSslBytesPtr owned(der);
    return std::make_pair(std::move(p12), std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
  };

  // The usual case: a handful of derivations of 2048 iterations.
  const auto [usual, usual_der] = make(8, 2048, true);
  EXPECT_EQ(Pkcs12Work(usual.get()), 9 * 2048u);
  EXPECT_EQ(LoadPkcs12CertificatesChain(usual_der, "pw").size(), 8u);

  // 8 safes of 2.5 million iterations are the whole allowance; the MAC's
  // 2048 more are over it.
  const auto [at_limit, at_limit_der] = make(8, 2'500'000, false);
  EXPECT_EQ(Pkcs12Work(at_limit.get()), kMaxPkcs12Work);
  EXPECT_TRUE(Pkcs12WorkIsBounded(at_limit.get()));
  const auto [over, over_der] = make(8, 2'500'000, true);
  EXPECT_EQ(Pkcs12Work(over.get()), kMaxPkcs12Work + 2048);
  EXPECT_FALSE(Pkcs12WorkIsBounded(over.get()));

  const std::string refusal =
      "PKCS#12 data refused: its key derivations ask for 20002048 iterations in all, more than the 20000000 "
      "accepted";
  try {
    LoadPkcs12CertificatesChain(over_der, "pw");
    ADD_FAILURE() << "loaded";
  } catch (const EPkcs12WorkLimit& e) {
    EXPECT_EQ(e.Message(), refusal);
  }
  // Read from a file, the refusal names it.
  testing::TempDir dir;
  const std::string file = dir / "eight-safes.p12";
  testing::WriteFile(file, over_der);
  try {
    X509Certificate::Create(file, CertContent::kCertOnly, "pw");
    ADD_FAILURE() << "loaded";
  } catch (const EPkcs12WorkLimit& e) {
    EXPECT_EQ(e.Message(), "Unable to load \"" + file + "\": " + refusal);
  }
  X509CertificatesChain chain;
  EXPECT_THROW(chain.InitFromPkcs12File(file, "pw"), EPkcs12WorkLimit);
  EXPECT_THROW(PrivateKey::CreateFromFile(file, CertContent::kPrivateKeyOnly, "pw")->GetPKey(), EPkcs12WorkLimit);
}

TEST(X509CertificateTest, NamesDigestsAndExtensions) {
  X509CertificatePtr leaf = Cert(F().leaf);
  X509CertificatePtr ca = Cert(F().ca);
  EXPECT_EQ(leaf->GetCN(), "Signer");
  EXPECT_EQ(leaf->GetOrganization(), "Kavo Tests");
  EXPECT_EQ(leaf->GetSubjectDN(), "CN=Signer,O=Kavo Tests");
  EXPECT_EQ(leaf->GetSubject(), leaf->GetSubjectDN());
  EXPECT_EQ(leaf->GetIssuerCN(), "Test CA");
  EXPECT_EQ(leaf->GetIssuerDN(), "CN=Test CA");
  EXPECT_EQ(leaf->GetIssuer(), "CN=Test CA");
  EXPECT_EQ(leaf->GetIssuerOneLine(), ca->GetSubjectOneLine());
  EXPECT_TRUE(std::regex_match(leaf->GetSubjectOneLine(), std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(leaf->GetFingerprint(), F().leaf.fingerprint);
  EXPECT_EQ(leaf->GetFingerprint(HashAlgo::kSha1).size(), 40u);
  EXPECT_EQ(leaf->GetFingerprint(HashAlgo::kMd5).size(), 32u);
  EXPECT_TRUE(std::regex_match(leaf->GetSerialNumber(), std::regex("[0-9a-f]{2}(:[0-9a-f]{2})*")));
  EXPECT_EQ(leaf->GetSubjectAltNames(), (std::vector<std::string>{"DNS:a.example", "DNS:b.example"}));
  EXPECT_TRUE(ca->GetSubjectAltNames().empty());
  EXPECT_TRUE(std::regex_match(leaf->GetSubjectKeyIdentifier(), std::regex("[0-9A-F]{2}(:[0-9A-F]{2}){19}")));
  EXPECT_EQ(leaf->GetAuthorityKeyIdentifier(), ca->GetSubjectKeyIdentifier());
  EXPECT_EQ(leaf->AsJson(),
            R"({"subject":"Signer","issuer":"CN=Test CA","fingerprint":")" + F().leaf.fingerprint + "\"}");
  EXPECT_EQ(X509Certificate::CreateFromX509(nullptr)->AsJson(), "null");
  EXPECT_THROW(X509Certificate::CreateFromX509(nullptr)->GetCN(), EKavoException);
}

TEST(X509CertificateTest, UnicodeNamesAreEscapedInTheDnButNotInTheIssuer) {
  TestCert ca = MintCert(CaOptions("Zürich CA"));
  X509CertificatePtr leaf = Cert(MintCert(LeafOptions("L"), &ca));
  EXPECT_EQ(leaf->GetIssuerCN(), "Zürich CA");
  EXPECT_EQ(leaf->GetIssuer(), "CN=Zürich CA");
  EXPECT_EQ(leaf->GetIssuerDN(), "CN=Z\\C3\\BCrich CA");
}

TEST(X509CertificateTest, EncryptionRoundTrips) {
  X509CertificatePtr leaf = Cert(F().leaf);  // has dataEncipherment
  X509CertificatePtr no_enc = Cert(F().other);
  PrivateKeyPtr key = PrivateKey::Create(F().leaf.key_pem);
  const std::string secret = "the secret text";
  std::string oaep = leaf->Encrypt(secret, true);
  EXPECT_EQ(oaep.size(), 256u);
  EXPECT_EQ(key->Decrypt(oaep), secret);
  std::string big(100000, 'x');
  std::string hybrid = leaf->Encrypt(big, false);
  EXPECT_EQ(hybrid.rfind("KVE1", 0), 0u);
  EXPECT_EQ(key->Decrypt(hybrid), big);
  EXPECT_EQ(no_enc->Encrypt(secret, false), "");  // key usage forbids it
  EXPECT_EQ(PrivateKey::Create(F().other.key_pem)->Decrypt(hybrid), "");
  EXPECT_EQ(key->Decrypt("not encrypted at all"), "");
  EXPECT_THROW(leaf->Encrypt(big, true), EOpenSslError);  // does not fit one RSA block
}

TEST(X509CertificateTest, CrossCheckedWithTheOpensslCommand) {
  testing::TempDir dir;
  const std::string data = "data signed by us\n";
  std::string signature;
  ASSERT_TRUE(PrivateKey::Create(F().leaf.key_pem)->Sign(data, signature));
  testing::WriteFile(dir / "data", data);
  testing::WriteFile(dir / "sig", signature);
  testing::WriteFile(dir / "leaf.crt", F().leaf.cert_pem);
  std::string out;
  ASSERT_EQ(testing::RunCommand("openssl x509 -in " + dir / "leaf.crt" + " -pubkey -noout > " + dir / "pub.pem"), 0);
  EXPECT_EQ(testing::RunCommand("openssl dgst -sha256 -verify " + dir / "pub.pem" + " -signature " + dir / "sig" +
                                    " " + dir / "data",
                                &out),
            0)
      << out;
  // RSA-OAEP with SHA-1 as OpenSSL's command decrypts it.
  testing::WriteFile(dir / "key.pem", F().leaf.key_pem);
  testing::WriteFile(dir / "oaep", Cert(F().leaf)->Encrypt("hello", true));
  ASSERT_EQ(testing::RunCommand("openssl pkeyutl -decrypt -inkey " + dir / "key.pem" +
                                    " -pkeyopt rsa_padding_mode:oaep -in " + dir / "oaep",
                                &out),
            0);
  EXPECT_EQ(out, "hello");
}

}  // namespace
}  // namespace kavo
