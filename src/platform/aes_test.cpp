/*
 * Checks key derivation and the AES framings against published vectors, by round trips and by the
 * exact text of the errors raised. Cases that need repeatable output pass a fixed vector; where
 * the vector is drawn, the tests compare lengths, decrypt the result again or feed the drawn
 * vector back in. ThrownMessage runs a lambda and gives the message of the expected exception
 * type, so a change to the wording of those messages shows up here. The tests share no state and
 * can run in any order.
 */
#include "platform/aes.h"

#include <gtest/gtest.h>

#include "platform/openssl.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::ThrownMessage;

TEST(AesTest, Pbkdf2HmacSha256) {
  // RFC 7914, section 11: the first 32 bytes of P="passwd", S="salt", c=1.
  EXPECT_EQ(HexLower(Pbkdf2HmacSha256("passwd", "salt", 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  // Fewer than two rounds run one.
  EXPECT_EQ(Pbkdf2HmacSha256("k", "quib", 0), Pbkdf2HmacSha256("k", "quib", 1));
  // The count is signed, so a negative one must end in the single iteration too and not wrap to a
  // huge unsigned count.
  EXPECT_EQ(Pbkdf2HmacSha256("k", "quib", -5), Pbkdf2HmacSha256("k", "quib", 1));
  // Without this check, a derivation that ignored its count altogether would pass the two
  // comparisons above.
  EXPECT_NE(Pbkdf2HmacSha256("k", "quib", 2), Pbkdf2HmacSha256("k", "quib", 1));
  // No salt is the fixed default one.
  EXPECT_EQ(Pbkdf2HmacSha256("k", "", 3), Pbkdf2HmacSha256("k", kAesDefaultSalt, 3));
  // Every key derived with an empty salt depends on this literal, so even its length is pinned.
  EXPECT_EQ(kAesDefaultSalt.size(), 7u);
}

// RFC 3962, appendix B: AES-128 "chicken teriyaki", zero vector.
TEST(AesTest, CiphertextStealingVectors) {
  const std::string key = "chicken teriyaki";
  const std::string iv(16, '\0');
  const std::string text = "I would like the General Gau's Chicken, please, and wonton soup.";
  // Lengths 17, 31 and 47 end in a partial block of 1 or 15 bytes; 32, 48 and 64 fill their blocks
  // and are swapped all the same. The swap shows in the rows: the block starting 97687268 is the
  // first one encrypted, yet it stands second for 32 bytes and first from 47 bytes on.
  const struct {
    size_t length;
    const char* cipher;
  } cases[] = {
      {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
      {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
      {32, "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584"},
      {47, "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98ebf5"},
      {48, "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd839312523a78662d5be7fcbcc98ebf5a8"},
      {64, "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a84807efe836ee89a526730dbc2f7bc840"
           "9dad8bbb96c4cdc03bc103e1a194bbd8"},
  };
  for (const auto& c : cases) {
    // Each clear text is a prefix of the same 64 bytes, which is why whole ciphertext blocks recur
    // from row to row.
    const std::string clear = text.substr(0, c.length);
    const std::string cipher = AesCtsEncrypt(key, clear, iv);
    EXPECT_EQ(HexLower(cipher), c.cipher) << c.length;
    EXPECT_EQ(AesCtsDecrypt(key, cipher, iv), clear) << c.length;
  }
}

TEST(AesTest, CiphertextStealingFraming) {
  // 32 bytes select AES-256, where the vectors above cover AES-128.
  const std::string key(32, 'k');
  const std::string block = "0123456789abcdef";
  // One block is one AES block: the vector plays no part.
  EXPECT_EQ(AesCtsEncrypt(key, block, std::string(16, 'a')), AesCtsEncrypt(key, block, std::string(16, 'b')));
  // Without a vector one is drawn and written first.
  for (size_t length : {16, 17, 33, 100}) {
    const std::string clear = CryptoRandom(length);
    const std::string framed = AesCtsEncrypt(key, clear);
    ASSERT_EQ(framed.size(), length + 16);
    EXPECT_EQ(AesCtsDecrypt(key, framed), clear);
    // The ciphertext under a random vector cannot be written down beforehand. Passing the first 16
    // output bytes back as the vector must reproduce the rest, which proves that this prefix is
    // the vector really used.
    EXPECT_EQ(AesCtsEncrypt(key, clear, std::string_view(framed).substr(0, 16)), framed.substr(16));
  }
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCtsEncrypt(key, "short", block); }), "TAesCbc.EncryptCts with Count=5");
  // With no vector given, 16 of the 20 bytes are read as the vector, so the message counts the 4
  // that remain.
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCtsDecrypt(key, std::string(20, 'x')); }), "TAesCbc.DecryptCts with Count=4");
  // The message gives the key size in bits: 20 bytes are 160.
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCtsEncrypt(std::string(20, 'k'), block); }),
            "TAesCbc.Create(aKeySizeBits=160): 128/192/256 required");
  // The data has 17 bytes, enough for stealing, so the 8-byte vector is the only thing left to
  // refuse.
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCtsEncrypt(key, block + "x", "short iv"); }),
            "TAesCbc: the initialisation vector has 8 bytes, 16 are required");
}

TEST(AesTest, Pkcs7Framing) {
  const std::string key = Pbkdf2HmacSha256("secret", "quib", 10);
  // Padding is added even to empty data: 16 bytes of vector and one block of padding make 32, or
  // 16 when the caller holds the vector. A full block of data gains a second block, hence 32 again
  // in the third check.
  EXPECT_EQ(AesCbcPkcs7Encrypt(key, "").size(), 32u);
  EXPECT_EQ(AesCbcPkcs7Encrypt(key, "", std::string(16, 'v')).size(), 16u);
  EXPECT_EQ(AesCbcPkcs7Encrypt(key, std::string(16, 'd'), std::string(16, 'v')).size(), 32u);
  // The lengths sit around the block boundary: 15 bytes get one pad byte, 16 get sixteen and 17
  // get fifteen.
  for (size_t length : {0, 1, 15, 16, 17, 1000}) {
    const std::string clear = CryptoRandom(length);
    EXPECT_EQ(AesCbcPkcs7Decrypt(key, AesCbcPkcs7Encrypt(key, clear)), clear);
    const std::string iv = CryptoRandom(20);  // longer vectors use their first 16 bytes
    // Encrypting with 20 bytes and decrypting with the first 16 shows that the extra four have no
    // effect.
    EXPECT_EQ(AesCbcPkcs7Decrypt(key, AesCbcPkcs7Encrypt(key, clear, iv), iv.substr(0, 16)), clear);
  }
  EXPECT_EQ(AesSecretDecrypt("secret", AesSecretEncrypt("secret", "token")), "token");
  // Salt and rounds are not stored in the output, so the reader has to repeat both to derive the
  // same key.
  EXPECT_EQ(AesSecretDecrypt("secret", AesSecretEncrypt("secret", "token", "salt", 3), "salt", 3), "token");
}

TEST(AesTest, Pkcs7RefusesBadInput) {
  const std::string key(32, 'k');
  const std::string iv(16, 'v');
  const std::string invalid = "TAesCbc.DecryptPkcs7: Invalid Input";
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCbcPkcs7Decrypt(key, "", iv); }), invalid);
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCbcPkcs7Decrypt(key, std::string(15, 'x'), iv); }), invalid);
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCbcPkcs7Decrypt(key, std::string(16, 'x')); }), invalid);  // a vector alone
  // Padding whose last byte is right but an earlier pad byte is not.
  std::string clear(13, 'c');
  // 13 bytes of text and three of value 3 fill one block that already looks like padded data.
  clear += "\x03\x03\x03";
  // Encryption appends a whole block of padding to these 16 bytes. In CBC the first ciphertext
  // block depends only on the vector and the first clear block, so cutting the output after it
  // leaves a ciphertext that decrypts to exactly the bytes chosen above.
  const std::string raw = AesCbcPkcs7Encrypt(key, clear, iv).substr(0, 16);  // the block without added padding
  EXPECT_EQ(AesCbcPkcs7Decrypt(key, raw, iv), std::string(13, 'c'));
  // The block now ends in 3, 2, 3: the last byte still announces three pad bytes, and only a check
  // of each of them notices the middle one.
  clear[14] = '\x02';
  const std::string bad = AesCbcPkcs7Encrypt(key, clear, iv).substr(0, 16);
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCbcPkcs7Decrypt(key, bad, iv); }), invalid);
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCbcPkcs7Encrypt(std::string(20, 'k'), "x"); }),
            "TAesCbc.Create(aKeySizeBits=160): 128/192/256 required");
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesCbcPkcs7Encrypt(key, "x", std::string(15, 'v')); }),
            "TAesCbc: the initialisation vector has 15 bytes, 16 are required");
}

// Turns each pair of hex digits into one byte, so "53" gives the byte 0x53. The loop condition
// leaves out an odd last digit, and std::stoi throws when a pair holds no number.
std::string HexToBin(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(AesTest, GcmKnownAnswersAndTampering) {
  // Known-answer vectors 13 and 14 of the GCM test set: zero key and nonce.
  const std::string key(32, '\0');
  // AesGcmEncrypt draws its own nonce, so the known answers can be checked only through
  // decryption, with the nonce put in front as the framing expects.
  const std::string nonce(12, '\0');
  // Nonce and tag with nothing between them are valid input: the empty result is the decrypted
  // text, not a sign of failure.
  EXPECT_EQ(AesGcmDecrypt(key, nonce + HexToBin("530f8afbc74536b9a963b4f1c4cb738b")), "");
  // The first 16 bytes are the ciphertext of a zero block, the second 16 its tag.
  EXPECT_EQ(AesGcmDecrypt(key, nonce + HexToBin("cea7403d4d606b6e074ec5d3baf39d18"
                                                "d0d1c8a799996bf0265b98b5d48ab919")),
            std::string(16, '\0'));

  const std::string sealed = AesGcmEncrypt(key, "secret");
  ASSERT_EQ(sealed.size(), kAesGcmNonceSize + 6 + kAesGcmTagSize);
  EXPECT_NE(AesGcmEncrypt(key, "secret"), sealed);  // a fresh nonce each time
  EXPECT_EQ(AesGcmDecrypt(key, sealed), "secret");
  std::string altered = sealed;
  // Flips one bit of the first ciphertext byte, just past the nonce; the tag no longer matches.
  altered[kAesGcmNonceSize] ^= 1;
  const std::string other_key(32, 'k');
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesGcmDecrypt(key, altered); }),
            "AES-GCM: data cannot be authenticated with this key");
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesGcmDecrypt(other_key, sealed); }),
            "AES-GCM: data cannot be authenticated with this key");
  // Nonce and tag take 12 + 16 = 28 bytes, so 27 is the longest input that is too short. It raises
  // the same message as a failed tag.
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesGcmDecrypt(key, sealed.substr(0, 27)); }),
            "AES-GCM: data cannot be authenticated with this key");
  EXPECT_EQ(ThrownMessage<EAesError>([&] { AesGcmEncrypt("short", "x"); }), "AES-GCM: the key must be 32 bytes, not 5");
}

}  // namespace
}  // namespace kavo
