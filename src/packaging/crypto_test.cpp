/*
 * Runs the crypto helpers against the real libraries and real files: the OpenSSL paths in use,
 * generated passwords, the strength rules, and file digests. The tests share no state. The
 * manifest test writes its files first, because ChangedManifestFiles hashes what is on disk at the
 * time of the call.
 */
#include "packaging/crypto.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/errors.h"
#include "support/test_support.h"

namespace kavo {
namespace {

TEST(CryptoTest, LoadOpenSSLReportsTheLibrariesInUse) {
  // The variable and the base folder only feed the error text, so "/opt/kavo" need not exist for
  // this call to succeed.
  testing::ScopedEnv env("KAVO_LIBCRYPTO_BASE_DIR", std::nullopt);
  std::vector<std::string> libs = LoadOpenSSL("/opt/kavo");
  ASSERT_EQ(libs.size(), 2u);
  EXPECT_NE(libs[0].find("libcrypto"), std::string::npos) << libs[0];
  EXPECT_NE(libs[1].find("libssl"), std::string::npos) << libs[1];
  EXPECT_TRUE(std::filesystem::exists(libs[0]));
  EXPECT_TRUE(std::filesystem::exists(libs[1]));
}

TEST(CryptoTest, RandomBytes) {
  // Repeats the table that crypto.cpp keeps to itself, so a change to that table must be made here
  // too.
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGH[JKLMN0PQRSTUVWXYZ0123456789:bcd.fgh(jklmn)pqrst?vwx_z"
      "+BCD%FGH!JKLMN/PQRST@VWX#Z$.:()?%!,;*/]#";
  // 44 of the 128 entries are upper-case letters, so about 0.6% of plain 12-character draws would
  // hold none; over 200 rounds, a lost redraw in RandomBytes would probably show.
  for (int i = 0; i < 200; ++i) {
    std::string p = RandomBytes(12);
    ASSERT_EQ(p.size(), 12u);
    EXPECT_EQ(p.find_first_not_of(alphabet), std::string::npos) << p;
    EXPECT_TRUE(std::regex_search(p, std::regex("[A-Z]"))) << p;
    EXPECT_TRUE(std::regex_search(p, std::regex("[^A-Za-z0-9]"))) << p;
    EXPECT_EQ(p.find_first_of("IO"), std::string::npos) << p;
  }
  // Below 5 characters the draw is returned whatever classes it holds, so only the length can be
  // asserted.
  EXPECT_EQ(RandomBytes(4).size(), 4u);
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(CryptoTest, PasswordRules) {
  // InitPasswordRules leaves some fields as they were, so each set starts from a fresh struct:
  // strong keeps the default of one punctuation character, and both sets keep one lower-case
  // letter and no blanks.
  PasswordRules strong, weak, fresh;
  InitPasswordRules(strong, true);
  InitPasswordRules(weak, false);
  struct Case {
    const PasswordRules* rules;
    std::string password;
    bool ok;
  } cases[] = {
      {&strong, "Abcdefghijklmnop1.xy", true},
      {&strong, "Abcdefghijklmnop1.x", false},   // 19 characters
      {&strong, "abcdefghijklmnop1.xy", false},  // no upper case
      {&strong, "Abcdefghijklmnopq.xy", false},  // no digit
      {&strong, "Abcdefghijklmnop1 xy", false},  // blank, no punctuation
      {&weak, "abcdefghij", true},
      {&weak, "abcde fghij", false},  // blank
      {&weak, "ABCDEFGHIJ", false},   // no lower case
      {&weak, "abcdefghi", false},
      {&fresh, "aB1.x", true},
      {&fresh, "aB1.xaB1.xaB1.xaB1.xa", false},  // over 20
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ValidatePassword(*c.rules, c.password, &error), c.ok) << c.password << ": " << error;
    // ValidatePassword clears the text on success and fills it on failure, so emptiness has to
    // follow the result.
    EXPECT_EQ(error.empty(), c.ok);
  }
}

TEST(CryptoTest, FileDigestsAndManifests) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.txt", "abc");
  testing::WriteFile(dir / "b.txt", "changed");
  EXPECT_EQ(FileSha256Hex(dir / "a.txt"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileSha1Hex(dir / "a.txt"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_THROW(FileSha256Hex(dir / "missing"), EInOutError);
  EXPECT_THROW(FileSha1Hex(dir.str()), EInOutError);  // a folder has no content to digest
  // "00" can equal no 64-digit digest, so b.txt counts as changed. Paths enter the JSON unescaped,
  // and the expected result follows the order of the entries.
  const std::string manifest = R"([[")" + dir / "a.txt" +
                               R"(","ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],[")" +
                               dir / "b.txt" + R"(","00"],[")" + dir / "gone.txt" + R"(","00"],[")" + dir.str() +
                               R"(",""],[")" + dir / "gone_too.txt" + R"(",""]])";
  // A folder entry (empty digest) matches its folder; a missing file never
  // matches, not even an empty digest.
  EXPECT_EQ(ChangedManifestFiles(manifest),
            dir / "b.txt" + "\r\n" + dir / "gone.txt" + "\r\n" + dir / "gone_too.txt");
  EXPECT_EQ(ChangedManifestFiles("not json"), "");
}

}  // namespace
}  // namespace kavo
