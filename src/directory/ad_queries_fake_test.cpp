// The Active Directory queries against tests/servers/fake_ldap.py's
// "directory" mode: what slapd cannot do (the in-chain rule of nested
// groups, ranged member values) and computer creation.

#include <gtest/gtest.h>

#include <algorithm>

#include "directory/ad_queries.h"
#include "platform/json.h"
#include "support/fake_ldap_server.h"

namespace kavo {
namespace {

using testing::FakeLdapServer;

// Checks nested membership, ranged member lists and computer creation against a fake LDAP server,
// with a fresh server and client in each test. The membership and lookup tests judge the answers
// of the queries themselves. The computer test instead parses ResultMessage() as JSON, where the
// fake server reports the entry it was sent or the one it deleted, so that message must be read
// before the next request replaces it.
constexpr const char* kAlice = "CN=Alice,OU=People,DC=kavo,DC=test";
constexpr const char* kBob = "CN=Bob,OU=People,DC=kavo,DC=test";

// The base DN travels in the URI, so queries called with an empty base_dn still search below
// DC=kavo,DC=test.
template <typename Client = LdapClient>
std::unique_ptr<Client> ClientOf(const FakeLdapServer& server) {
  auto client = std::make_unique<Client>();
  client->settings().SetTargetUri(server.Uri() + "/DC=kavo,DC=test");
  return client;
}

TEST(AdQueriesFake, NestedMembership) {
  FakeLdapServer server("directory");
  auto client = ClientOf(server);
  const std::string base = "DC=kavo,DC=test";
  const struct {
    const char* user;
    const char* group;
    bool direct;
    // The expected answer with the in-chain rule, while `direct` is the one without it. Alice in
    // Company differs between the two, so a query that ignored the switch would fail there.
    bool nested;
  } cases[] = {
      {kAlice, "Team", true, true},
      {kAlice, "Department", false, true},
      {kAlice, "Company", false, true},
      {kBob, "Team", false, false},
      {kBob, "Company", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " in " + c.group);
    EXPECT_EQ(IsMemberOfGroup(*client, c.user, c.group, {}, {}, false, base), c.direct);
    EXPECT_EQ(IsMemberOfGroup(*client, c.user, c.group, {}, {}, true, base), c.nested);
  }
  // The answer follows the order found and the directory's spelling: "company" is asked for first,
  // yet "Company" comes second.
  EXPECT_EQ(IsMemberOfGroups(*client, kAlice, {"company", "Big", "Team"}, {}, {}, true, base),
            (std::vector<std::string>{"Team", "Company", "Big"}));
  EXPECT_EQ(IsMemberOfGroups(*client, kAlice, {"company", "Big", "Team"}, {}, {}, false, base),
            std::vector<std::string>{"Team"});

  auto checker = ClientOf<LdapCheckMember>(server);
  checker->SetAllowedGroups({"Company"}, {"CN=Big,OU=Groups,DC=kavo,DC=test"});
  EXPECT_EQ(checker->Authorize("alice"), (std::vector<std::string>{"Company", "Big"}));
  // Assigning `nested` leaves the cache alone, so without ClearCache() the nested answer for alice
  // would be returned again.
  checker->nested = false;
  checker->ClearCache();
  EXPECT_TRUE(checker->Authorize("alice").empty());
}

TEST(AdQueriesFake, RangedMembersAreGatheredWhole) {
  FakeLdapServer server("directory");
  auto client = ClientOf(server);
  LdapGroup big;
  ASSERT_TRUE(GetGroupInfo(*client, "Big", {}, {}, true, {}, big)) << client->ResultString();
  // The server hands the members out in ranges; the count with the first and last value shows that
  // no range is lost or out of order.
  EXPECT_EQ(big.member.size(), 9u);
  EXPECT_EQ(big.member.front(), "CN=Member 0,OU=People,DC=kavo,DC=test");
  EXPECT_EQ(big.member.back(), "CN=Department,OU=Groups,DC=kavo,DC=test");
  // The client's own search settings are left as they were.
  EXPECT_FALSE(client->search_settings().auto_range);
  EXPECT_EQ(client->search_settings().scope, LdapSearchScope::lssWholeSubtree);
}

TEST(AdQueriesFake, AddComputer) {
  FakeLdapServer server("directory");
  auto client = ClientOf(server);
  const std::string parent = "CN=Computers,DC=kavo,DC=test";
  std::string error;
  // "SIXTEEN-LETTERS!" is one character over the limit of 15. The last name needs its explicit
  // length of 4, or the string would end before the NUL and become the valid name "nul".
  const std::vector<std::string> refused = {"",    "SIXTEEN-LETTERS!", "PC,1", "PC*",         "A/B",
                                           "a:b", "x?",               "q\"",  "<x>",         "a|b",
                                           "back\\slash",   std::string("nul\0", 4)};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AddComputer(*client, parent, bad, {}, false, error));
    EXPECT_NE(error.find("is no computer name"), std::string::npos) << error;
  }
  // The RDN escaped; sAMAccountName upper case with "$"; workstation trust.
  ASSERT_TRUE(AddComputer(*client, parent, "pc+1 #", {}, false, error)) << error;
  const Json sent = Json::parse(client->ResultMessage());
  // "+" would start a second attribute in the RDN, so it is escaped; "#" is special only at the
  // start of a value and stays.
  EXPECT_EQ(sent["dn"], "CN=pc\\+1 #,CN=Computers,DC=kavo,DC=test");
  EXPECT_EQ(sent["attributes"]["sAMAccountName"], Json::array({"PC+1 #$"}));
  EXPECT_EQ(sent["attributes"]["userAccountControl"], Json::array({"4096"}));
  EXPECT_EQ(sent["attributes"]["objectClass"].back(), "computer");
  EXPECT_FALSE(sent["attributes"].contains("unicodePwd"));

  // An existing account: refused, or deleted first when asked.
  EXPECT_FALSE(AddComputer(*client, parent, "oldpc", {}, false, error));
  EXPECT_NE(error.find("OLDPC$ exists already"), std::string::npos) << error;
  ASSERT_TRUE(AddComputer(*client, parent, "oldpc", {}, true, error)) << error;
  EXPECT_EQ(Json::parse(client->ResultMessage())["deleted"], Json::array({"CN=OLDPC,CN=Computers,DC=kavo,DC=test"}));

  // A password never goes over a connection without encryption.
  EXPECT_FALSE(AddComputer(*client, parent, "newpc", "Secret-1", false, error));
  EXPECT_NE(error.find("not encrypted"), std::string::npos) << error;
  client->settings().allow_unsafe_password_bind = true;
  ASSERT_TRUE(AddComputer(*client, parent, "newpc", "Secret-1", false, error)) << error;
  // Eight characters and two quotes make 20 bytes of UTF-16LE, which the JSON report carries as
  // base64.
  EXPECT_EQ(Json::parse(client->ResultMessage())["attributes"]["unicodePwd"],
            Json::array({"IgBTAGUAYwByAGUAdAAtADEAIgA="}));  // "\"Secret-1\"" in UTF-16LE
}

}  // namespace
}  // namespace kavo
