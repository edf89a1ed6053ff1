// The Kerberos helpers against a throw-away MIT realm (one per process,
// see tests/support/kerberos_realm.h).

#include <gtest/gtest.h>

#include "platform/gssapi.h"
#include "platform/krb5_keytab.h"
#include "support/kerberos_realm.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::KerberosRealm;
using testing::SharedKerberosRealm;

TEST(KerberosSession, ReadsAKeytabThatKadminWrote) {
  KerberosRealm& realm = SharedKerberosRealm();
  KerberosKeyTab keytab;
  keytab.LoadFromFile(realm.ServiceKeytab(KerberosRealm::kLdapService));
  EXPECT_EQ(keytab.version(), 0x502);
  ASSERT_FALSE(keytab.entries().empty());
  for (const KerberosKeyTabEntry& entry : keytab.entries()) {
    EXPECT_EQ(entry.principal, "ldap/127.0.0.1@KAVO.TEST");
    EXPECT_EQ(entry.realm, "KAVO.TEST");
    EXPECT_GE(entry.kvno, 1u);
    EXPECT_FALSE(entry.key.empty());
    EXPECT_GT(entry.timestamp, 1600000000u);
  }
  // klist sees the same entries.
  std::string listing;
  ASSERT_EQ(testing::RunCommand("klist -k -e '" + realm.ServiceKeytab(KerberosRealm::kLdapService) + "'", &listing), 0);
  EXPECT_NE(listing.find("ldap/127.0.0.1@KAVO.TEST"), std::string::npos);

  // Every cut of the file is refused or yields whole entries only.
  const std::string bytes = testing::ReadFile(realm.ServiceKeytab(KerberosRealm::kLdapService));
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    KerberosKeyTab truncated;
    try {
      truncated.LoadFromBuffer(std::string_view(bytes).substr(0, cut));
      EXPECT_LT(truncated.entries().size(), keytab.entries().size()) << cut;
    } catch (const EKerberosKeyTab&) {
    }
  }
}

TEST(KerberosSession, CredentialsWithAPassword) {
  SharedKerberosRealm();
  GssCredentials good = GssCredentials::WithPassword("jdoe@kavo.test", KerberosRealm::kPassword);
  EXPECT_NE(good.handle(), GSS_C_NO_CREDENTIAL);
  GssInitiator context(good, {.target = "ldap@127.0.0.1"});
  EXPECT_FALSE(context.Step({}).empty());
  EXPECT_FALSE(context.Established());  // mutual authentication waits for the service

  const std::string wrong =
      testing::ThrownMessage([] { GssCredentials::WithPassword("jdoe", "not-the-password"); });
  EXPECT_NE(wrong.find("Kerberos credentials for jdoe could not be obtained"), std::string::npos) << wrong;
  const std::string unknown = testing::ThrownMessage([] { GssCredentials::WithPassword("nobody", "x"); });
  EXPECT_NE(unknown.find("nobody"), std::string::npos) << unknown;
}

TEST(KerberosSession, TheTicketCacheAndAnUnknownService) {
  SharedKerberosRealm();
  GssCredentials cache;
  GssInitiator known(cache, {.target = "ldap/127.0.0.1"});
  EXPECT_FALSE(known.Step({}).empty());
  GssInitiator unknown(cache, {.target = "ldap@nowhere.invalid"});
  const std::string message = testing::ThrownMessage([&] { unknown.Step({}); });
  EXPECT_NE(message.find("Kerberos authentication with ldap@nowhere.invalid failed"), std::string::npos) << message;
  EXPECT_NE(message.find("not found in Kerberos database"), std::string::npos) << message;
}

// A whole Negotiate round on one machine: the client's token for
// HTTP/127.0.0.1 from the ticket cache, accepted with the service's keytab;
// the answer token completes the client's context (mutual authentication).
TEST(KerberosSession, TheAcceptorWithAKeytab) {
  KerberosRealm& realm = SharedKerberosRealm();
  const std::string keytab = realm.ServiceKeytab("HTTP/127.0.0.1");
  GssCredentials cache;
  GssInitiator client(cache, {.target = "HTTP@127.0.0.1", .integrity = false, .confidentiality = false});
  const std::string token = client.Step({});
  const GssAcceptance accepted = GssAcceptWithKeytab(keytab, token);
  EXPECT_EQ(accepted.source_principal, "jdoe@KAVO.TEST");
  ASSERT_FALSE(accepted.output_token.empty());
  client.Step(accepted.output_token);
  EXPECT_TRUE(client.Established());

  // The replay cache refuses the same token a second time.
  const std::string replayed = testing::ThrownMessage([&] { GssAcceptWithKeytab(keytab, token); });
  EXPECT_NE(replayed.find("Kerberos authentication with the keytab " + keytab + " failed"), std::string::npos)
      << replayed;
  // A token that is none, and a keytab without the service's key.
  const std::string garbage = testing::ThrownMessage([&] { GssAcceptWithKeytab(keytab, "not a token"); });
  EXPECT_NE(garbage.find("failed"), std::string::npos) << garbage;
  GssInitiator other(cache, {.target = "HTTP@127.0.0.1", .integrity = false, .confidentiality = false});
  const std::string wrong_keys = testing::ThrownMessage(
      [&] { GssAcceptWithKeytab(realm.ServiceKeytab(KerberosRealm::kLdapService), other.Step({})); });
  EXPECT_NE(wrong_keys.find("failed"), std::string::npos) << wrong_keys;
}

}  // namespace
}  // namespace kavo
