/*
 * Checks the OpenSSL wrappers against known answers, against OpenSSL's own functions and against
 * limits on work. The error tests rely on OpenSSL's per-thread error queue: a helper that leaves
 * an entry there would leak it into the text of a later exception, so the queue is checked to be
 * empty at the end of work that may fail. The random helpers have no fixed answer and are checked
 * by form, range and inequality. The last test builds encrypted keys through the two helpers above
 * it, without deriving anything.
 */
#include "platform/openssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdint>
#include <set>

namespace kavo {
namespace {

// Two entries are queued so that the joining text "; " has to appear. The test asks for both
// reasons but not for their order, and only the first carries extra data, shown in parentheses.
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
  // With an empty queue the message is the caller's text alone, with no colon or blank after it.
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
    // The 36 characters are 32 hex digits and four hyphens, in groups of 8, 4, 4, 4 and 12: the
    // hyphens follow digits 8, 12, 16 and 20, which puts them at 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(uuid[i], '-') << uuid;
    else
      EXPECT_NE(std::string_view("0123456789abcdef").find(uuid[i]), std::string_view::npos) << uuid;
  }
  // The digit after the second hyphen is the version. The one after the third holds the variant in
  // its top two bits, 10 in binary, which leaves 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4') << uuid;
  EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
  EXPECT_NE(NewUuid(), uuid);
}

TEST(OpenSslTest, CryptoRandomBelowStaysInRangeAndReachesEveryValue) {
  // No unsigned number is below 0, so a bound of 0 is a special case that must answer 0.
  EXPECT_EQ(CryptoRandomBelow(0), 0u);
  EXPECT_EQ(CryptoRandomBelow(1), 0u);
  std::set<uint64_t> seen;
  // With an even spread, the chance that 2000 draws miss one of 7 values is about 7 * (6/7)^2000,
  // too small ever to make the test flaky.
  for (int i = 0; i < 2000; ++i) {
    const uint64_t value = CryptoRandomBelow(7);
    ASSERT_LT(value, 7u);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 7u);
  // The largest possible bound, where arithmetic on the 64-bit range is closest to overflowing.
  EXPECT_LT(CryptoRandomBelow(UINT64_MAX), UINT64_MAX);
}

TEST(OpenSslTest, SmallHelpers) {
  // The length is given because the bytes include a zero, at which a plain C string would end.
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
  // One byte more than is read, all zero, so that the three bytes end in a terminator for
  // EXPECT_STREQ.
  char buf[4] = {};
  EXPECT_EQ(BIO_read(in.get(), buf, 3), 3);
  EXPECT_STREQ(buf, "xyz");
  OpenSslLibraries libs = LoadedOpenSslLibraries();
  EXPECT_NE(libs.crypto.find("libcrypto"), std::string::npos);
  EXPECT_NE(libs.ssl.find("libssl"), std::string::npos);
}

// Our HMAC and PBKDF2 (over the digests fetched once) against OpenSSL's
// own, which fetch by name at each call: keys shorter and longer than the
// digest's block, and keys of one block and of several.
TEST(OpenSslTest, HmacAndPbkdf2AgreeWithOpenSsl) {
  // Longer than the largest block among these digests, 136 bytes for SHA3-256, so HMAC has to hash
  // the key first.
  const std::string long_key(300, 'k');
  for (const HashAlgo algo : {HashAlgo::kMd5, HashAlgo::kSha1, HashAlgo::kSha256, HashAlgo::kSha512,
                              HashAlgo::kSha512_256, HashAlgo::kSha3_256}) {
    const EVP_MD* md = DigestOf(algo);
    SCOPED_TRACE(EVP_MD_get0_name(md));
    for (const std::string& key : {std::string(), std::string("key"), long_key}) {
      const std::string data = "what the tool signs";
      unsigned char expected[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      ASSERT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), expected, &length),
                nullptr);
      EXPECT_EQ(Hmac(algo, key, data), std::string(reinterpret_cast<const char*>(expected), length));
      // 100 bytes need several blocks from each digest: seven of MD5's 16 bytes, two of SHA-512's
      // 64. The 16-byte key cuts the first block short for all but MD5.
      for (const size_t size : {size_t{16}, size_t{32}, size_t{100}}) {
        std::string derived(size, '\0');
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()),
                                    reinterpret_cast<const unsigned char*>("quib"), 4, 3, md, static_cast<int>(size),
                                    reinterpret_cast<unsigned char*>(derived.data())),
                  1);
        EXPECT_EQ(Pbkdf2Hmac(algo, key, "quib", 3, size), derived) << size;
      }
    }
  }
  EXPECT_EQ(HmacSha256("key", "data"), Hmac(HashAlgo::kSha256, "key", "data"));
  // SHAKE128 has no fixed output length, and HMAC is expected to refuse it with an exception.
  EXPECT_THROW(Hmac(HashAlgo::kShake128, "key", "data"), EOpenSslError);
}

using AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;

// Builds the parameters only. With a null salt and a null IV OpenSSL fills in random ones, so two
// calls differ in more than the iteration count.
AlgorPtr Pbes2(int iterations) {
  return AlgorPtr(PKCS5_pbe2_set_iv(EVP_aes_128_cbc(), iterations, nullptr, 0, nullptr, NID_hmacWithSHA256));
}

// An encrypted PKCS#8 key (DER) whose encryption is `algorithm`; nothing
// is derived to make it.
std::string EncryptedKeyDer(const X509_ALGOR* algorithm) {
  X509SigPtr sig(X509_SIG_new());
  // X509_SIG_getm hands out pointers into `sig`, which keeps owning them; the algorithm is
  // therefore copied in, and the caller's stays its own.
  X509_ALGOR* own_algorithm = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_getm(sig.get(), &own_algorithm, &data);
  EXPECT_EQ(X509_ALGOR_copy(own_algorithm, algorithm), 1);
  EXPECT_EQ(ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16), 1);
  unsigned char* der = nullptr;
  const int length = i2d_X509_SIG(sig.get(), &der);
  // i2d_X509_SIG allocates the buffer because `der` is null; the owner frees it after the string
  // has copied the bytes.
  OpenSslBytesPtr owned(der);
  return length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)) : std::string();
}

// Found next to the fuzzers: PKCS#12 files and encrypted keys carry their
// own iteration counts, and OpenSSL derives whatever they ask (a file
// asking for 2^31 iterations kept the loader busy for many minutes).
TEST(OpenSslTest, PasswordBasedWorkIsBounded) {
  // The limit itself is allowed: kMaxPbeIterations passes and one more fails.
  const int over = static_cast<int>(kMaxPbeIterations) + 1;
  EXPECT_TRUE(PbeWorkIsBounded(Pbes2(2048).get()));
  EXPECT_TRUE(PbeWorkIsBounded(Pbes2(static_cast<int>(kMaxPbeIterations)).get()));
  EXPECT_FALSE(PbeWorkIsBounded(Pbes2(over).get()));
  EXPECT_FALSE(PbeWorkIsBounded(Pbes2(INT_MAX).get()));
  // The PKCS#12 form keeps its iteration count directly in its parameters, not in a nested PBKDF2
  // block as PBES2 does, so it needs cases of its own.
  EXPECT_TRUE(PbeWorkIsBounded(AlgorPtr(PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, nullptr, 0)).get()));
  EXPECT_FALSE(PbeWorkIsBounded(AlgorPtr(PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, INT_MAX, nullptr, 0)).get()));
  auto scrypt = [](uint64_t n, uint64_t r, uint64_t p) {
    return AlgorPtr(PKCS5_pbe2_set_scrypt(EVP_aes_128_cbc(), nullptr, 0, nullptr, n, r, p));
  };
  // (OpenSSL caps the memory scrypt takes, not its time: p multiplies it.)
  EXPECT_TRUE(PbeWorkIsBounded(scrypt(16384, 8, 1).get()));
  // Here n * r * p is 16384 * 1024 = 2^24, which passes; one more p fails. The next case reaches
  // 2^27 with a small n, so a check of n alone would miss it.
  EXPECT_TRUE(PbeWorkIsBounded(scrypt(16384, 1, 1024).get()));
  EXPECT_FALSE(PbeWorkIsBounded(scrypt(16384, 1, 1025).get()));
  EXPECT_FALSE(PbeWorkIsBounded(scrypt(1024, 1, 1u << 17).get()));
  // No algorithm means no work to bound.
  EXPECT_TRUE(PbeWorkIsBounded(nullptr));

  const std::string endless = EncryptedKeyDer(Pbes2(INT_MAX).get());
  const std::string usual = EncryptedKeyDer(Pbes2(2048).get());
  ASSERT_FALSE(endless.empty());
  EXPECT_FALSE(EncryptedKeyWorkIsBounded(endless));
  EXPECT_TRUE(EncryptedKeyWorkIsBounded(usual));
  // Wraps DER in the PEM form of an encrypted PKCS#8 key, to try the check on text as well as on
  // binary.
  auto pem = [](const std::string& der) {
    BioPtr bio = NewMemoryBio();
    PEM_write_bio(bio.get(), PEM_STRING_PKCS8, "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    return BioContent(bio.get());
  };
  // The costly key comes last, after a certificate and a harmless key, so a check that stops at
  // the first PEM block or the first key fails here.
  EXPECT_FALSE(EncryptedKeyWorkIsBounded("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                                         pem(usual) + pem(endless)));
  EXPECT_TRUE(EncryptedKeyWorkIsBounded(pem(usual)));
  EXPECT_TRUE(EncryptedKeyWorkIsBounded("not a key"));
  // Input that does not parse must not leave its errors in the queue either.
  EXPECT_EQ(OpenSslErrorText(), "");
}

}  // namespace
}  // namespace kavo
