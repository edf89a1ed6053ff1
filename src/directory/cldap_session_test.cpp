// Connect's discovery modes end to end: service records from
// tests/servers/dns_responder.py, netlogon answers from
// tests/servers/cldap_responder.py on the UDP port that has the same number
// as the shared slapd's TCP port, and the connection to slapd.

#include <gtest/gtest.h>

#include "directory/cldap.h"
#include "directory/ldap_client.h"
#include "platform/json.h"
#include "support/loopback_socket.h"
#include "support/python_server.h"
#include "support/slapd_server.h"

namespace kavo {
namespace {

using testing::SharedSlapd;

class ConnectModes : public ::testing::Test {
 protected:
  ConnectModes()
      : decoy_(testing::LoopbackPort::Mode::kListening),
        dns_("dns_responder.py",
             {Json{{"records",
                    {{"_ldap._tcp.kavo.test",
                      {{0, 0, decoy_.port(), "127.0.0.1"}, {0, 0, SharedSlapd().ldap_port(), "127.0.0.1"}}},
                     {"_ldap._tcp.Branch._sites.kavo.test", {{0, 0, SharedSlapd().ldap_port(), "127.0.0.1"}}}}}}
                  .dump()}),
        // The decoy (a port that accepts connections and knows no LDAP)
        // answers pings late and without a site; slapd's port at once, in
        // the site Branch.
        cldap_("cldap_responder.py",
               {Json{{"servers",
                      {{{"port", decoy_.port()}, {"delay_ms", 300}, {"client_site", ""}},
                       {{"port", SharedSlapd().ldap_port()}, {"client_site", "Branch"}}}}}
                    .dump()}) {}

  std::unique_ptr<LdapClient> Client() {
    auto client = std::make_unique<LdapClient>();
    client->settings().kerberos_dn = "kavo.test";
    CldapOptions options;
    options.name_server = "127.0.0.1:" + std::to_string(dns_.port());
    options.timeout_ms = 1000;
    client->SetDiscovery(MakeLdapDiscovery(*client, options));
    return client;
  }

  testing::LoopbackPort decoy_;
  testing::PythonTestServer dns_;
  testing::PythonTestServer cldap_;
};

TEST_F(ConnectModes, DiscoveryFindsTheServer) {
  const struct {
    const char* name;
    LdapClientConnectSet mode;
    int delay_ms;
  } cases[] = {
      // The site's controller, though DNS lists the decoy first.
      {"cldap", {LdapClientConnect::lccCldap}, 500},
      // By answer time, though DNS lists the decoy first.
      {"closest", {LdapClientConnect::lccClosest}, 1000},
      {"closest, the decoy too late", {LdapClientConnect::lccClosest}, 100},
      {"cldap and closest", {LdapClientConnect::lccCldap, LdapClientConnect::lccClosest}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    ASSERT_TRUE(client->Connect(c.mode, c.delay_ms)) << client->ResultString();
    EXPECT_EQ(client->settings().target_host, "127.0.0.1");
    EXPECT_EQ(client->settings().target_port, std::to_string(SharedSlapd().ldap_port()));
    EXPECT_FALSE(client->settings().tls);
    EXPECT_EQ(client->RootDN(), "DC=kavo,DC=test");
  }
}

TEST_F(ConnectModes, WithoutDiscoveryNothingIsTried) {
  for (const LdapClientConnectSet mode :
       {LdapClientConnectSet{}, LdapClientConnectSet{LdapClientConnect::lccNoDiscovery},
        LdapClientConnectSet{LdapClientConnect::lccNoDiscovery, LdapClientConnect::lccCldap},
        LdapClientConnectSet{LdapClientConnect::lccTlsFirst}}) {
    auto client = Client();
    EXPECT_FALSE(client->Connect(mode, 0));
    EXPECT_NE(client->ResultString().find("No LDAP server"), std::string::npos) << client->ResultString();
    EXPECT_EQ(client->settings().target_host, "");
  }
}

TEST_F(ConnectModes, ADomainWithoutServers) {
  auto client = Client();
  client->settings().kerberos_dn = "DC=other,DC=test";
  EXPECT_FALSE(client->Connect({LdapClientConnect::lccCldap}, 500));
  EXPECT_NE(client->ResultString().find("No LDAP server found for the domain other.test"), std::string::npos)
      << client->ResultString();
}

}  // namespace
}  // namespace kavo
