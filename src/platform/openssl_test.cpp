#include "platform/openssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace kavo {
namespace {

TEST(OpenSslTest, ErrorQueueBecomesTheMessage) {
  ERR_raise_data(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "first");
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  try {
    ThrowOpenSslError("Reading x.pem");
    ADD_FAILURE();
  } catch (const EOpenSslError& e) {
    std::string m = e.what();
    EXPECT_EQ(m.rfind("Reading x.pem: ", 0), 0u) << m;
    EXPECT_NE(m.find("cert already in hash table (first)"), std::string::npos) << m;
    EXPECT_NE(m.find("; "), std::string::npos) << m;
    EXPECT_NE(m.find("no start line"), std::string::npos) << m;
  }
  EXPECT_EQ(OpenSslErrorText(), "");  // the queue was emptied
  try {
    ThrowOpenSslError("Nothing queued");
  } catch (const EOpenSslError& e) {
    EXPECT_STREQ(e.what(), "Nothing queued");
  }
}

TEST(OpenSslTest, NewUuidIsRandomVersion4) {
  const std::string uuid = NewUuid();
  ASSERT_EQ(uuid.size(), 36u) << uuid;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(uuid[i], '-') << uuid;
    else
      EXPECT_NE(std::string_view("0123456789abcdef").find(uuid[i]), std::string_view::npos) << uuid;
  }
  EXPECT_EQ(uuid[14], '4') << uuid;
  EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
  EXPECT_NE(NewUuid(), uuid);
}

TEST(OpenSslTest, SmallHelpers) {
  EXPECT_EQ(HexLower(std::string("\x0a\xff\x00", 3)), "0aff00");
  EXPECT_EQ(HexLower(std::string("\x0a\xff", 2), ":"), "0a:ff");
  std::string secret = "password";
  WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(CryptoRandom(0).size(), 0u);
  EXPECT_EQ(CryptoRandom(33).size(), 33u);
  EXPECT_NE(CryptoRandom(16), CryptoRandom(16));
  BioPtr out = NewMemoryBio();
  ASSERT_EQ(BIO_write(out.get(), "abc", 3), 3);
  EXPECT_EQ(BioContent(out.get()), "abc");
  BioPtr in = MemoryBio("xyz");
  char buf[4] = {};
  EXPECT_EQ(BIO_read(in.get(), buf, 3), 3);
  EXPECT_STREQ(buf, "xyz");
  OpenSslLibraries libs = LoadedOpenSslLibraries();
  EXPECT_NE(libs.crypto.find("libcrypto"), std::string::npos);
  EXPECT_NE(libs.ssl.find("libssl"), std::string::npos);
}

}  // namespace
}  // namespace kavo
