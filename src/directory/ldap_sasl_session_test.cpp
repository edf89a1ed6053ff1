// The SASL binds against real slapd servers: DIGEST-MD5 on the shared one,
// GSSAPI on servers that know the throw-away Kerberos realm
// (tests/support/kerberos_realm.h), one of them demanding a sealing layer.

#include <gtest/gtest.h>

#include "directory/ldap_client.h"
#include "directory/ldap_sasl.h"
#include "platform/ascii.h"
#include "platform/json.h"
#include "support/fake_ldap_server.h"
#include "support/kerberos_realm.h"
#include "support/slapd_server.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::KerberosRealm;
using testing::SharedKerberosRealm;
using testing::SharedSlapd;
using testing::SlapdServer;

constexpr const char* kWhoAmIOid = "1.3.6.1.4.1.4203.1.11.3";
constexpr const char* kJdoeDn = "dn:cn=john doe,cn=users,dc=kavo,dc=test";

// A slapd whose GSSAPI binds use the shared realm; `sec_props` as slapd's
// olcSaslSecProps.
SlapdServer& KerberosSlapd(const std::string& sec_props = "noanonymous,noplain") {
  static std::map<std::string, std::unique_ptr<SlapdServer>> servers;
  std::unique_ptr<SlapdServer>& server = servers[sec_props];
  if (!server) {
    KerberosRealm& realm = SharedKerberosRealm();
    testing::SlapdOptions options;
    options.sasl_sec_props = sec_props;
    options.environment = {{"KRB5_KTNAME", "FILE:" + realm.ServiceKeytab(KerberosRealm::kLdapService)}};
    server = std::make_unique<SlapdServer>(options);
  }
  return *server;
}

std::unique_ptr<LdapClient> Client(const SlapdServer& server, bool tls) {
  auto client = std::make_unique<LdapClient>();
  client->settings().SetTargetUri(tls ? server.LdapsUri() : server.LdapUri());
  client->tls_context().ca_certificates_file = server.ca_file();
  return client;
}

// The identity the server gives the connection ("dn:...", lower case).
std::string WhoAmI(LdapClient& client) {
  std::optional<std::string> answer;
  EXPECT_TRUE(client.Extended(kWhoAmIOid, std::nullopt, nullptr, &answer)) << client.ResultString();
  return AsciiLowerText(answer.value_or(""));
}

TEST(SaslDigestBind, Md5SessAgainstSlapd) {
  const struct {
    const char* name;
    const char* password;
    bool bound;
  } cases[] = {{"right password", "jdoe-secret", true}, {"wrong password", "wrong", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client(SharedSlapd(), false);
    client->settings().user_name = "jdoe";
    client->settings().password = c.password;
    EXPECT_EQ(BindSaslDigest(*client, DigestAlgo::daMD5_Sess), c.bound) << client->ResultString();
    EXPECT_EQ(client->Bound(), c.bound);
    if (c.bound) {
      EXPECT_EQ(client->BoundMethod(), LdapClientBind::lcbDigest);
      EXPECT_EQ(client->BoundUser(), "jdoe");
      EXPECT_EQ(WhoAmI(*client), kJdoeDn);
    } else {
      EXPECT_EQ(client->ResultCode(), 49) << client->ResultString();
    }
  }
}

TEST(SaslDigestBind, AnAlgorithmCyrusDoesNotKnowFails) {
  auto client = Client(SharedSlapd(), false);
  client->settings().user_name = "jdoe";
  client->settings().password = "jdoe-secret";
  EXPECT_FALSE(BindSaslDigest(*client, DigestAlgo::daSHA256_Sess));
  EXPECT_FALSE(client->Bound());
}

TEST(SaslKerberosBind, WithPasswordAndWithTheTicketCache) {
  KerberosRealm& realm = SharedKerberosRealm();
  realm.Kinit();
  for (const bool tls : {false, true})
    for (const bool password : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "ldaps" : "ldap") + (password ? " with password" : " from the cache"));
      auto client = Client(KerberosSlapd(), tls);
      if (password) {
        client->settings().user_name = "jdoe@kavo.test";
        client->settings().password = KerberosRealm::kPassword;
      }
      std::string user;
      ASSERT_TRUE(BindSaslKerberos(*client, {}, &user)) << client->ResultString();
      EXPECT_EQ(user, "KAVO.TEST\\jdoe");
      EXPECT_EQ(client->BoundUser(), "KAVO.TEST\\jdoe");
      EXPECT_EQ(client->BoundMethod(), LdapClientBind::lcbKerberos);
      // Without TLS the connection is sealed; over TLS no layer is added.
      EXPECT_EQ(client->Transmission(), LdapClientTransmission::lctEncrypted);
      EXPECT_EQ(WhoAmI(*client), kJdoeDn);
      // Many messages through the layer, and a search answer of several.
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client->Search("DC=kavo,DC=test", false, "(objectClass=user)", {"cn", "description"}))
            << client->ResultString();
        EXPECT_GE(client->SearchResult().count(), 9u);
      }
    }
}

TEST(SaslKerberosBind, FailuresAreAnswers) {
  KerberosRealm& realm = SharedKerberosRealm();
  auto wrong = Client(KerberosSlapd(), false);
  wrong->settings().user_name = "jdoe";
  wrong->settings().password = "not-the-password";
  std::string user = "unchanged";
  EXPECT_FALSE(BindSaslKerberos(*wrong, {}, &user));
  EXPECT_EQ(user, "");
  EXPECT_NE(wrong->ResultString().find("Kerberos credentials for jdoe could not be obtained"), std::string::npos)
      << wrong->ResultString();

  auto unknown_service = Client(KerberosSlapd(), false);
  unknown_service->settings().kerberos_spn = "ldap/unknown.kavo.test";
  EXPECT_FALSE(BindSaslKerberos(*unknown_service));
  EXPECT_NE(unknown_service->ResultString().find("ldap/unknown.kavo.test"), std::string::npos);

  realm.Kdestroy();
  auto no_ticket = Client(KerberosSlapd(), false);
  EXPECT_FALSE(BindSaslKerberos(*no_ticket));
  EXPECT_FALSE(no_ticket->Bound());
  realm.Kinit();
}

TEST(SaslKerberosBind, SigningWhenTheServerOffersNoSealing) {
  SharedKerberosRealm().Kinit();
  auto client = Client(KerberosSlapd("noanonymous,noplain,maxssf=1"), false);
  ASSERT_TRUE(BindSaslKerberos(*client)) << client->ResultString();
  // Signing protects the messages but hides nothing: no encryption.
  EXPECT_EQ(client->Transmission(), LdapClientTransmission::lctPlain);
  EXPECT_EQ(WhoAmI(*client), kJdoeDn);
  ASSERT_TRUE(client->Search("DC=kavo,DC=test", false, "(objectClass=user)", {"cn"})) << client->ResultString();
  EXPECT_GE(client->SearchResult().count(), 9u);
}

TEST(SaslKerberosBind, SealingDemandedByTheServer) {
  SharedKerberosRealm().Kinit();
  SlapdServer& sealed = KerberosSlapd("noanonymous,noplain,minssf=56");
  auto client = Client(sealed, false);
  ASSERT_TRUE(BindSaslKerberos(*client)) << client->ResultString();
  EXPECT_EQ(client->Transmission(), LdapClientTransmission::lctEncrypted);
  EXPECT_EQ(WhoAmI(*client), kJdoeDn);
  // The same server refuses a bind that brings no layer (DIGEST without
  // one).
  auto digest = Client(sealed, false);
  digest->settings().user_name = "jdoe";
  digest->settings().password = "jdoe-secret";
  EXPECT_FALSE(BindSaslDigest(*digest));
}

TEST(SaslKerberosBind, TheAuthorisationIdentity) {
  SharedKerberosRealm().Kinit();
  auto client = Client(KerberosSlapd(), false);
  // slapd has no authorisation rule for jdoe: asking for another identity
  // is refused, asking for its own is not.
  EXPECT_FALSE(BindSaslKerberos(*client, "dn:CN=Administrator,CN=Users,DC=kavo,DC=test"));
  EXPECT_NE(client->ResultCode(), 0);
  auto self = Client(KerberosSlapd(), false);
  EXPECT_TRUE(BindSaslKerberos(*self, "u:jdoe")) << self->ResultString();
}

// A certificate for 127.0.0.1 from a CA of its own, for the "gssapi" mode
// of tests/servers/fake_ldap.py (a GSSAPI acceptor of its own, over TLS).
struct FakeTlsFiles {
  testing::TempDir dir;
  FakeTlsFiles() {
    const testing::TestCert ca = testing::MintCert(testing::CaOptions("Binding CA"));
    testing::TestCertOptions leaf = testing::LeafOptions("127.0.0.1");
    leaf.extended_key_usage = "serverAuth";
    leaf.subject_alt_names = "IP:127.0.0.1";
    const testing::TestCert cert = testing::MintCert(leaf, &ca);
    testing::WriteFile(dir / "server.crt", cert.cert_pem);
    testing::WriteFile(dir / "server.key", cert.key_pem);
    testing::WriteFile(dir / "ca.crt", ca.cert_pem);
  }
  // The options of the mode, with `more` added.
  std::string Options(const std::string& keytab, Json more = Json::object()) const {
    more["cert"] = dir / "server.crt";
    more["key"] = dir / "server.key";
    more["keytab"] = keytab;
    return more.dump();
  }
  void Trust(LdapClient& client, uint16_t port) const {
    client.settings().SetTargetUri("ldaps://127.0.0.1:" + std::to_string(port));
    client.tls_context().ca_certificates_file = dir / "ca.crt";
  }
};

TEST(SaslKerberosBind, ChannelBinding) {
  KerberosRealm& realm = SharedKerberosRealm();
  realm.Kinit();
  const FakeTlsFiles files;
  testing::FakeLdapServer server("gssapi", files.Options(realm.ServiceKeytab(KerberosRealm::kLdapService)));
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "binding disabled" : "binding on");
    LdapClient client;
    files.Trust(client, server.port());
    client.settings().kerberos_disable_channel_binding = disabled;
    std::string user;
    ASSERT_TRUE(BindSaslKerberos(client, {}, &user)) << client.ResultString();
    EXPECT_EQ(user, "KAVO.TEST\\jdoe");
    EXPECT_EQ(client.ResultMessage(),
              std::string(disabled ? "not-channel-bound" : "channel-bound") + " jdoe@KAVO.TEST");
  }
}

// A server known by its address: the service principal names the host the
// server gives itself in its root entry. Its keytab holds that name alone,
// so a ticket for the address would not do.
TEST(SaslKerberosBind, AnAddressTargetTakesTheServersOwnName) {
  KerberosRealm& realm = SharedKerberosRealm();
  realm.Kinit();
  const FakeTlsFiles files;
  const std::string keytab = realm.ServiceKeytab("ldap/dc1.kavo.test");
  const struct {
    const char* name;
    Json root;
    bool bound;
  } cases[] = {
      {"named in the root entry", Json{{"root", {{"dnsHostName", Json::array({"dc1.kavo.test"})}}}}, true},
      {"no name: the address", Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeLdapServer server("gssapi", files.Options(keytab, c.root));
    LdapClient client;
    files.Trust(client, server.port());
    EXPECT_EQ(BindSaslKerberos(client), c.bound) << client.ResultString();
  }
}

// A server that refuses Kerberos inside TLS: the bind is tried once more
// without TLS, where it must seal; when that fails too, both reasons show
// and the TLS target is back.
TEST(SaslKerberosBind, RefusedInsideTlsThenSealedWithout) {
  KerberosRealm& realm = SharedKerberosRealm();
  realm.Kinit();
  const FakeTlsFiles files;
  testing::FakeLdapServer refusing(
      "gssapi", files.Options(realm.ServiceKeytab(KerberosRealm::kLdapService),
                              Json{{"refuse", "Sign or Seal are required inside TLS"}}));
  const std::string tls_port = std::to_string(refusing.port());

  LdapClient client;
  files.Trust(client, refusing.port());
  SlapdServer& sealing = KerberosSlapd("noanonymous,noplain,minssf=56");
  std::string user;
  ASSERT_TRUE(BindSaslKerberosOrSealed(client, sealing.ldap_port(), {}, &user)) << client.ResultString();
  EXPECT_EQ(user, "KAVO.TEST\\jdoe");
  EXPECT_EQ(client.Transmission(), LdapClientTransmission::lctEncrypted);
  EXPECT_FALSE(client.settings().tls);
  EXPECT_EQ(client.settings().target_port, std::to_string(sealing.ldap_port()));
  EXPECT_EQ(WhoAmI(client), kJdoeDn);

  const struct {
    const char* name;
    uint16_t plain_port;
    const char* reason;
  } failing[] = {
      {"a plain port without sealing", KerberosSlapd("noanonymous,noplain,maxssf=1").ldap_port(),
       "no sealing layer"},
      {"no plain port", 0, nullptr},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    LdapClient other;
    files.Trust(other, refusing.port());
    EXPECT_FALSE(BindSaslKerberosOrSealed(other, c.plain_port, {}, &user));
    EXPECT_EQ(user, "");
    EXPECT_FALSE(other.Bound());
    EXPECT_TRUE(other.settings().tls);
    EXPECT_EQ(other.settings().target_port, tls_port);
    const std::string text = other.ResultString();
    EXPECT_NE(text.find("Sign or Seal are required inside TLS"), std::string::npos) << text;
    if (c.reason) {
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kavo
