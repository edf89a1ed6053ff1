/*
 * Checks the digest hashes against known values and the challenge parser against good and bad
 * texts. The first test runs one set of credentials through the algorithms and compares name,
 * response and rspauth; the others look at quoting, parsed fields, the reason given for a refusal
 * and the form of the final answer. The tests share no state.
 */
#include "directory/sasl_digest.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

// RFC 2831's example exchange; the values of the other algorithms were
// computed by the same formula with Python's hashlib.
TEST(SaslDigest, ResponsesOfTheNineAlgorithms) {
  // daUndefined repeats the values of daMD5_Sess, which pins the fallback for the name and for
  // both hashes.
  const struct {
    DigestAlgo algo;
    const char* name;
    const char* response;
    const char* rspauth;
  } cases[] = {
      {DigestAlgo::daMD5_Sess, "MD5-sess", "d388dad90d4bbd760a152321f2143af7", "ea40f60335c427b5527b84dbabcdfffd"},
      {DigestAlgo::daUndefined, "MD5-sess", "d388dad90d4bbd760a152321f2143af7", "ea40f60335c427b5527b84dbabcdfffd"},
      {DigestAlgo::daMD5, "MD5", "a03db4293028585d23c197c60f4e1459", "4855c1bb1b0aab71e538df3e33da43ce"},
      {DigestAlgo::daSHA256, "SHA-256", "ccd63f268662d54d791a357d70bcce607fb205f4f31c5106b08e2cc0a9235321",
       "724a0d32921b7d0fcbfeb5f30d8c1bb29f6464bf37f1fbe94572ddd9cfe33617"},
      {DigestAlgo::daSHA256_Sess, "SHA-256-sess", "e5bff66997483a2333a48cb5d2adb46902400bf2892a1dcf686c548684a85eaf",
       "d6144cbd5ab091295ed28cd12512d6cef59eaa5955046aec83984887463ea07e"},
      {DigestAlgo::daSHA512_256, "SHA-512-256", "ed5d9e20d96b422f13f27d21013dfe94e2ac17def0e01c4d04d1a4f193b27053",
       "b0b7ef15fa8792f9a2850d9fb71d8af8d02d1b096249f6a25b53a7104399a1fb"},
      {DigestAlgo::daSHA512_256_Sess, "SHA-512-256-sess",
       "dca497fe79cc545674c54e2b2692fc3f7f26f5ae251a17a1e62f70ebfec43c85",
       "44af4cd05e843f9f53982739f252984ab05deb9f8a8ec4e56e89040a3a0d4135"},
      {DigestAlgo::daSHA3_256, "SHA3-256", "b1be0d95aaab2e6f21b74ef75fa752addb01299fffff9200f3ed1fb7590a3148",
       "b1bfb95fdd20aa19f32c2ffe325b4fdbfb6561618f6c800ba33d03c5fb2067a1"},
      {DigestAlgo::daSHA3_256_Sess, "SHA3-256-sess",
       "32a24487fd48494beb6dd003f74e513406b899b3458263daf34cc03495685bf9",
       "85ab44bd321478b3a75d6056ffa0cba00541d73d11e726b13cc267866b21cf1f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DigestParameters p;
    p.algo = c.algo;
    // nc is left at its default of 1, which enters the hash as 00000001; another default would
    // change the expected values.
    p.user = "chris";
    p.realm = "elwood.innosoft.com";
    p.password = "secret";
    p.nonce = "OA6MG9tEQGm2hh";
    p.cnonce = "OA6MHXh6VqTrRk";
    p.digest_uri = "imap/elwood.innosoft.com";
    EXPECT_EQ(DigestAlgoName(c.algo), c.name);
    EXPECT_EQ(DigestResponseValue(p, false), c.response);
    EXPECT_EQ(DigestResponseValue(p, true), c.rspauth);
    const std::string text = DigestResponseText(p);
    EXPECT_NE(text.find(std::string("response=") + c.response), std::string::npos) << text;
    // The algorithm directive must be missing exactly for the rows named MD5-sess, daUndefined
    // among them, and present for the rest.
    EXPECT_EQ(text.find("algorithm=") != std::string::npos, std::string(c.name) != "MD5-sess") << text;
  }
}

TEST(SaslDigest, TheResponseQuotesItsTexts) {
  // Built at once: g++ 12 at -O3 warns falsely on the assignment of short
  // literals to the members one by one.
  const DigestParameters p{.user = "a\"b\\c",
                           .realm = "R",
                           .nonce = "n",
                           .cnonce = "c",
                           .digest_uri = "ldap/h",
                           .authzid = "dn:x"};
  const std::string text = DigestResponseText(p);
  // The 24 characters are username= with its opening quote (10), the escaped name (7), the closing
  // quote (1) and ",realm" (6).
  EXPECT_EQ(text.substr(0, 24), "username=\"a\\\"b\\\\c\",realm");
  EXPECT_NE(text.find("nc=00000001,qop=auth,digest-uri=\"ldap/h\""), std::string::npos);
  EXPECT_NE(text.find(",charset=utf-8,authzid=\"dn:x\""), std::string::npos);
}

TEST(SaslDigest, ParsesChallenges) {
  std::string error;
  // Covers what is easy to break: realm may repeat, a blank may follow a comma, the comma inside
  // the quoted qop does not split the directive, and the unused cipher is accepted.
  const auto c = ParseDigestChallenge(
      "realm=\"elwood.innosoft.com\",realm=\"other\", nonce=\"OA6MG9tEQGm2hh\",qop=\"auth,auth-int\", "
      "algorithm=md5-sess,charset=utf-8,maxbuf=1024,stale=true,cipher=\"rc4\"",
      &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->realms, (std::vector<std::string>{"elwood.innosoft.com", "other"}));
  EXPECT_EQ(c->nonce, "OA6MG9tEQGm2hh");
  EXPECT_EQ(c->qop, (std::vector<std::string>{"auth", "auth-int"}));
  EXPECT_EQ(c->algorithm, "md5-sess");
  EXPECT_EQ(c->charset, "utf-8");
  EXPECT_EQ(c->maxbuf, 1024u);
  EXPECT_TRUE(c->stale);
  // The parser sees "a\"b,c" in quotes: the escaped quote does not end the value, and neither does
  // the comma.
  const auto escaped = ParseDigestChallenge("nonce=\"a\\\"b,c\"");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->nonce, "a\"b,c");
}

// Each text has a single defect, so that the check meant for it is the one that answers. The rows
// for qop and maxbuf carry a nonce for that reason, and the upper-case QOP shows that names are
// compared without regard to case.
TEST(SaslDigest, RefusesHostileChallenges) {
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"repeated nonce", "nonce=\"a\",nonce=\"b\"", "appears twice"},
      {"repeated qop", "nonce=a,qop=auth,QOP=auth", "appears twice"},
      {"open quote", "nonce=\"abc", "not closed"},
      {"no value", "nonce", "has no value"},
      {"no nonce", "realm=\"r\",qop=\"auth\"", "no nonce"},
      {"no auth offered", "nonce=a,qop=\"auth-int,auth-conf\"", "does not offer"},
      {"bad maxbuf", "nonce=a,maxbuf=x", "maxbuf"},
      {"text after a value", "nonce=\"a\" b", "unexpected text"},
      {"too large", "nonce=" + std::string(kMaxDigestChallenge, 'a'), "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ParseDigestChallenge(c.text, &error));
    // Matching a part of the reason shows which check refused the text; a refusal on its own could
    // come from another check.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// The answer must hold one directive, and that must be rspauth: a repeat, another name and an
// empty text give nullopt.
TEST(SaslDigest, RspAuth) {
  EXPECT_EQ(DigestRspAuth("rspauth=ea40f60335c427b5527b84dbabcdfffd"), "ea40f60335c427b5527b84dbabcdfffd");
  EXPECT_FALSE(DigestRspAuth("rspauth=a,rspauth=b"));
  EXPECT_FALSE(DigestRspAuth("nonce=a"));
  EXPECT_FALSE(DigestRspAuth(""));
}

}  // namespace
}  // namespace kavo
