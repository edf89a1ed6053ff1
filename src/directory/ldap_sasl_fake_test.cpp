// The DIGEST bind against tests/servers/fake_ldap.py's "digest" mode: the
// algorithms Cyrus SASL does not offer, and servers that do not prove they
// know the password.

#include <gtest/gtest.h>

#include "directory/ldap_sasl.h"
#include "platform/json.h"
#include "support/fake_ldap_server.h"

namespace kavo {
namespace {

using testing::FakeLdapServer;

// The client is returned configured but not connected, since the bind itself opens the connection.
// The default password is the one with which the tests expect a bind to succeed.
std::unique_ptr<LdapClient> ClientOf(const FakeLdapServer& server, const std::string& password = "jdoe-secret") {
  auto client = std::make_unique<LdapClient>();
  client->settings().SetTargetUri(server.Uri());
  client->settings().user_name = "jdoe";
  client->settings().password = password;
  return client;
}

// The loop casts each number from 0 up to kDigestAlgoCount to a DigestAlgo, so an algorithm is
// covered only while its value lies in that range. One server answers all the binds, each from a
// fresh client, so no bound state carries over.
TEST(SaslDigestFake, EveryAlgorithm) {
  FakeLdapServer server("digest");
  for (int algo = 0; algo < kDigestAlgoCount; ++algo) {
    SCOPED_TRACE(algo);
    auto client = ClientOf(server);
    EXPECT_TRUE(BindSaslDigest(*client, static_cast<DigestAlgo>(algo))) << client->ResultString();
    EXPECT_EQ(client->BoundMethod(), LdapClientBind::lcbDigest);
  }
  auto wrong = ClientOf(server, "wrong");
  EXPECT_FALSE(BindSaslDigest(*wrong, DigestAlgo::daSHA256));
  // 49 is LDAP's invalidCredentials: the failure comes from the password and not from an
  // unsupported algorithm.
  EXPECT_EQ(wrong->ResultCode(), 49);
}

TEST(SaslDigestFake, TheServerMustProveItKnowsThePassword) {
  const struct {
    const char* rspauth;
    bool bound;
    const char* reason;
  } cases[] = {
      {"right", true, ""},
      {"with-success", true, ""},
      {"wrong", false, "rspauth is wrong"},
      {"none", false, "sent no rspauth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rspauth);
    // The server takes its behaviour as options when it is made, so each case starts one of its
    // own.
    FakeLdapServer server("digest", Json{{"rspauth", c.rspauth}}.dump());
    auto client = ClientOf(server);
    EXPECT_EQ(BindSaslDigest(*client, DigestAlgo::daSHA512_256_Sess), c.bound) << client->ResultString();
    EXPECT_EQ(client->Bound(), c.bound);
    EXPECT_EQ(client->Connected(), c.bound);  // a server that fails the proof is dropped
    if (!c.bound) {
      EXPECT_NE(client->ResultString().find(c.reason), std::string::npos) << client->ResultString();
    }
  }
}

// In turn: a nonce given twice, a nonce whose closing quote is missing, so that its value runs on
// to the quote before auth, and no nonce at all. Each must fail while the challenge is parsed,
// which the message checked below shows.
TEST(SaslDigestFake, HostileChallengesAreRefused) {
  for (const char* challenge : {"nonce=\"a\",nonce=\"b\",qop=\"auth\"", "nonce=\"abc,qop=\"auth\"",
                                "realm=\"r\",qop=\"auth\""}) {
    SCOPED_TRACE(challenge);
    FakeLdapServer server("digest", Json{{"challenge", challenge}}.dump());
    auto client = ClientOf(server);
    EXPECT_FALSE(BindSaslDigest(*client));
    EXPECT_NE(client->ResultString().find("DIGEST-MD5 challenge refused"), std::string::npos) << client->ResultString();
  }
}

// The root entry's supportedSASLMechanisms decides before anything is
// sent; a server that names none is asked all the same.
TEST(SaslDigestFake, TheMechanismsTheServerOffers) {
  const struct {
    const char* name;
    Json options;
    bool bound;
  } cases[] = {
      {"not offered", Json{{"root", {{"supportedSASLMechanisms", {"GSS-SPNEGO", "GSSAPI", "NTLM"}}}}}, false},
      {"offered", Json{{"root", {{"supportedSASLMechanisms", {"GSSAPI", "DIGEST-MD5"}}}}}, true},
      {"root entry names none", Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLdapServer server("digest", c.options.dump());
    auto client = ClientOf(server);
    EXPECT_EQ(BindSaslDigest(*client), c.bound) << client->ResultString();
    if (!c.bound) {
      EXPECT_EQ(client->ResultCode(), 7);  // authMethodNotSupported
      // The reason lists the offered mechanisms in the server's order, so a user can see what
      // would work instead.
      EXPECT_NE(client->ResultString().find("it offers GSS-SPNEGO, GSSAPI, NTLM"), std::string::npos)
          << client->ResultString();
    }
  }
}

}  // namespace
}  // namespace kavo
