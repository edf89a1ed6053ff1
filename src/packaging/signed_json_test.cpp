#include "packaging/signed_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors.h"
#include "packaging/x509.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

struct CanonicalCase {
  const char* name;
  const char* doc;
  std::vector<std::string> attributes;
  const char* first_form;
  const char* second_form;
};

// Byte-exact canonical texts. The first rows are the documented examples;
// the others pin the escapes, the number forms and the name order.
const CanonicalCase kCanonicalCases[] = {
    {"signature dropped and members sorted",
     R"({"b":1,"a":"x","signature":"..."})",
     {},
     R"({"a":"x","b":1})",
     R"({"a":"x","b":1})"},
    {"listed names select and fill with null",
     R"({"a":1,"b":2,"signed_attributes":["b","c","signed_attributes"]})",
     {},
     R"({"b":2,"c":null,"signed_attributes":["b","c","signed_attributes"]})",
     R"({"b":2,"signed_attributes":["b","c","signed_attributes"]})"},
    {"list as text",
     R"({"a":1,"b":2,"c":3,"signed_attributes":"b,a"})",
     {},
     R"({"a":1,"b":2})",
     R"({"a":1,"b":2,"c":3,"signed_attributes":"b,a"})"},
    {"list as text is not trimmed",
     R"({"a":1,"b":2,"signed_attributes":"b, a"})",
     {},
     R"({" a":null,"b":2})",
     R"({"a":1,"b":2,"signed_attributes":"b, a"})"},
    {"empty list text names the empty member",
     R"({"a":1,"signed_attributes":""})",
     {},
     R"({"":null})",
     R"({"a":1,"signed_attributes":""})"},
    {"accent above 0x7F", R"({"v":"café"})", {}, R"({"v":"caf\u00e9"})", R"({"v":"caf\u00e9"})"},
    {"tab", R"({"v":"a\tb"})", {}, R"({"v":"a\tb"})", R"({"v":"a\tb"})"},
    {"control 1F upper-case hex", R"({"v":"\u001f"})", {}, R"({"v":"\u001F"})", R"({"v":"\u001F"})"},
    {"other short escapes", R"({"v":"\"\\\b\f\n\r"})", {}, R"({"v":"\"\\\b\f\n\r"})", R"({"v":"\"\\\b\f\n\r"})"},
    {"slash and DEL stay as they are", "{\"v\":\"a/b\x7f\"}", {}, "{\"v\":\"a/b\x7f\"}", "{\"v\":\"a/b\x7f\"}"},
    {"character above U+FFFF as two code units",
     R"({"v":"😀"})",
     {},
     R"({"v":"\ud83d\ude00"})",
     R"({"v":"\ud83d\ude00"})"},
    {"names escaped too", R"({"é":1})", {}, R"({"\u00e9":1})", R"({"\u00e9":1})"},
    {"byte order of names", R"({"a":1,"_":2,"B":3})", {}, R"({"B":3,"_":2,"a":1})", R"({"B":3,"_":2,"a":1})"},
    {"prefix first, UTF-8 after ASCII",
     R"({"ab":1,"é":2,"a":3,"z":4})",
     {},
     R"({"a":3,"ab":1,"z":4,"\u00e9":2})",
     R"({"a":3,"ab":1,"z":4,"\u00e9":2})"},
    {"nested objects keep their order",
     R"({"o":{"z":1,"a":[true,false,null,{}]},"e":[]})",
     {},
     R"({"e":[],"o":{"z":1,"a":[true,false,null,{}]}})",
     R"({"e":[],"o":{"z":1,"a":[true,false,null,{}]}})"},
    {"integers",
     R"({"n":-42,"u":18446744073709551615,"z":0})",
     {},
     R"({"n":-42,"u":18446744073709551615,"z":0})",
     R"({"n":-42,"u":18446744073709551615,"z":0})"},
    {"doubles in their shortest form, never as an integer",
     R"({"a":0.1,"b":100.0,"c":1e20,"d":1.5e-7,"e":-2.5,"f":1,"g":1.0})",
     {},
     R"({"a":0.1,"b":100.0,"c":1e+20,"d":1.5e-07,"e":-2.5,"f":1,"g":1.0})",
     R"({"a":0.1,"b":100.0,"c":1e+20,"d":1.5e-07,"e":-2.5,"f":1,"g":1.0})"},
    {"empty document", "{}", {}, "{}", "{}"},
    {"given list when the document has none",
     R"({"a":1,"b":2})",
     {"b", "c", "signature"},
     R"({"b":2,"c":null})",
     R"({"a":1,"b":2})"},
    {"the document's list wins over the given one",
     R"({"a":1,"b":2,"signed_attributes":["a"]})",
     {"b"},
     R"({"a":1})",
     R"({"a":1})"},
    {"an empty array selects nothing out",
     R"({"a":1,"signed_attributes":[]})",
     {"zz"},
     R"({"a":1,"signed_attributes":[]})",
     "{}"},
};

TEST(SignedJsonTest, CanonicalTextGolden) {
  const KavoSignedDataSerializer serializer;
  for (const CanonicalCase& c : kCanonicalCases) {
    SCOPED_TRACE(c.name);
    const Json doc = JsonParse(c.doc);
    EXPECT_EQ(SignedDataCanonicalText(doc, c.attributes), c.first_form);
    EXPECT_EQ(SignedDataCanonicalTextFromJson(c.doc, c.attributes), c.first_form);
    EXPECT_EQ(SerializeForSignature(c.doc), c.second_form);
    EXPECT_EQ(serializer.CanonicalText(doc), c.second_form);
  }
}

TEST(SignedJsonTest, NumbersJsonCannotHoldAreWrittenAsNull) {
  Json doc = {{"a", std::numeric_limits<double>::quiet_NaN()}, {"b", -INFINITY}, {"c", -0.0}};
  EXPECT_EQ(SignedDataCanonicalText(doc, {}), R"({"a":null,"b":null,"c":-0.0})");
}

// An integer beyond 64 bits read exactly is signed with its digits, as the
// file it came from writes it, and not as the nearest double.
TEST(SignedJsonTest, IntegersBeyond64BitsAreSignedAsWritten) {
  const std::string text = R"({"z":[-9223372036854775809],"n":18446744073709551616})";
  const Json doc = JsonTryParseExact(text)->value;
  EXPECT_EQ(SignedDataCanonicalText(doc, {}), R"({"n":18446744073709551616,"z":[-9223372036854775809]})");
  // Read as doubles, they would sign as the nearest doubles.
  EXPECT_EQ(SignedDataCanonicalText(JsonParse(text), {}), R"({"n":18446744073709551616.0,"z":[-9223372036854775808.0]})");
}

// A text with bytes that are no UTF-8 is signed as it will be stored, so
// the document read back from its file checks with the same bytes.
TEST(SignedJsonTest, InvalidUtf8IsWrittenAsTheStoredDocumentHoldsIt) {
  const Json doc = {{"v", std::string("a\xff"
                                      "b\xc3")},
                    {std::string("k\xe9"), 1}};
  const std::string text = SignedDataCanonicalText(doc, {});
  EXPECT_EQ(text, R"({"k\ufffd":1,"v":"a\ufffdb\ufffd"})");
  EXPECT_EQ(SignedDataCanonicalText(JsonParse(JsonToText(doc)), {}), text);
}

TEST(SignedJsonTest, RefusesWhatIsNotAnObject) {
  EXPECT_THROW(SignedDataCanonicalText(Json::array({1, 2}), {}), EArgumentException);
  EXPECT_THROW(KavoSignedDataSerializer().CanonicalText(Json("x")), EArgumentException);
  // Texts that are no object count as an empty document.
  EXPECT_EQ(SignedDataCanonicalTextFromJson("not json", {"a"}), R"({"a":null})");
  EXPECT_EQ(SignedDataCanonicalTextFromJson("[1,2]", {}), "{}");

  const struct {
    const char* text;
    const char* message;
  } errors[] = {
      {"{\"a\":", "SerializeForSignature: data is not a valid json object"},
      {"", "SerializeForSignature: data is not a valid json object"},
      {"[1]", "SerializeForSignature: data is not an object"},
      {"\"text\"", "SerializeForSignature: data is not an object"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.text);
    try {
      SerializeForSignature(e.text);
      ADD_FAILURE() << "no exception";
    } catch (const EKavoException& ex) {
      EXPECT_EQ(ex.Message(), e.message);
    }
  }
}

TEST(SignedJsonTest, SerializerParsesAndWrites) {
  const KavoSignedDataSerializer serializer;
  Json doc = {{"keep", 1}};
  EXPECT_FALSE(serializer.ParseDocument("{oops", doc));
  EXPECT_EQ(doc, Json({{"keep", 1}}));
  ASSERT_TRUE(serializer.ParseDocument(R"({"b":1.5,"a":"é"})", doc));
  EXPECT_TRUE(doc["b"].is_number_float());
  // Plain JSON text: member order kept, UTF-8 as it is.
  EXPECT_EQ(serializer.SerializeSuperObject(doc), "{\"b\":1.5,\"a\":\"é\"}");
  EXPECT_TRUE(serializer.ParseSuperObject("{oops").is_null());
  EXPECT_EQ(serializer.ParseSuperObject("[1]"), Json::array({1}));
}

TEST(SignedJsonTest, SignedAttributesOf) {
  EXPECT_EQ(SignedAttributesOf(JsonParse(R"({"signed_attributes":["a","b"]})")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SignedAttributesOf(JsonParse(R"({"signed_attributes":"a,,b,"})")),
            (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_TRUE(SignedAttributesOf(JsonParse(R"({"signed_attributes":null})")).empty());
  EXPECT_TRUE(SignedAttributesOf(JsonParse("{}")).empty());
  EXPECT_TRUE(SignedAttributesOf(Json::array()).empty());
}

TEST(SignedJsonTest, Base64) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeSignatureBase64(c.bytes), c.text);
    EXPECT_EQ(DecodeSignatureBase64(c.text), c.bytes);
  }
  EXPECT_EQ(DecodeSignatureBase64("Zm9v\r\nYg==\n"), "foob");
  for (const char* bad : {"Zm9", "Zm9v!A==", "Zg==Zg==", "=Zg="}) EXPECT_EQ(DecodeSignatureBase64(bad), "") << bad;
}

class RsaSignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new testing::TestCert(testing::MintCert(testing::LeafOptions("Signer"))); }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }
  static testing::TestCert* signer_;
};
testing::TestCert* RsaSignTest::signer_ = nullptr;

TEST_F(RsaSignTest, SignAndVerify) {
  std::string signature;
  ASSERT_TRUE(RSASign(signer_->key_pem, "some data", "", signature));
  EXPECT_TRUE(RSAVerify(signer_->cert_pem, signature, "some data"));
  EXPECT_FALSE(RSAVerify(signer_->cert_pem, signature, "some datb"));
  EXPECT_FALSE(RSAVerify(signer_->cert_pem, "not base64!", "some data"));

  const std::string encrypted = testing::EncodeKey(*signer_, testing::KeyEncoding::kPkcs8PemEncrypted, "secret");
  std::string with_password;
  ASSERT_TRUE(RSASign(encrypted, "some data", "secret", with_password));
  EXPECT_EQ(with_password, signature);  // PKCS#1 v1.5 signatures are deterministic
  EXPECT_FALSE(RSASign(encrypted, "some data", "wrong", with_password));
  EXPECT_FALSE(RSASign(encrypted, "some data", "", with_password));
  EXPECT_FALSE(RSASign("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "x", "", with_password));
}

TEST_F(RsaSignTest, Errors) {
  std::string signature;
  try {
    RSASign("", "data", "", signature);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "RSASign: Key PEM is empty");
  }
  try {
    RSAVerify(signer_->key_pem, "AAAA", "data");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unable to load certificate");
  }
}

TEST(SignedJsonTest, BuiltinCodeSigningCA) {
  const std::string pem = BuiltinCodeSigningCAPem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\r\n"));
  EXPECT_EQ(pem.find('\n'), pem.find("\r\n") + 1);
  X509CertificatePtr ca = X509Certificate::CreateFromData(pem);
  EXPECT_TRUE(ca->IsCA());
  EXPECT_TRUE(ca->IsSelfSigned());
  // The certificate the build was configured with.
  X509CertificatePtr configured = X509Certificate::CreateFromData(testing::ReadFile(KAVO_CODE_SIGNING_CA_FILE));
  EXPECT_EQ(ca->GetFingerprint(), configured->GetFingerprint());
}

}  // namespace
}  // namespace kavo
