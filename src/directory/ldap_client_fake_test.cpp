// The directory client against tests/servers/fake_ldap.py: what only Active
// Directory does, and hostile answers, each of which must end as a clean
// failure within the time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "directory/ldap_client.h"
#include "directory/ldap_export.h"
#include "support/fake_ldap_server.h"

namespace kavo {
namespace {

using testing::FakeLdapServer;

constexpr const char* kGroup = "CN=Big Group,DC=kavo,DC=test";
constexpr int kTimeoutMs = 400;

std::unique_ptr<LdapClient> ClientOf(const FakeLdapServer& server) {
  LdapClientSettings settings;
  settings.SetTargetUri(server.Uri());
  settings.timeout = kTimeoutMs;
  return std::make_unique<LdapClient>(settings);
}

TEST(LdapClientFake, RangedValuesAreGatheredWhole) {
  FakeLdapServer server("ad");
  auto client = ClientOf(server);
  client->search_settings().scope = LdapSearchScope::lssBaseObject;
  // Without range retrieval the first range shows as the server named it.
  ASSERT_TRUE(client->Search(kGroup, false, "(objectClass=*)", {}));
  ASSERT_NE(client->SearchResult()[0].attributes().Find("member;range=0-2"), nullptr);
  client->search_settings().auto_range = true;
  ASSERT_TRUE(client->Search(kGroup, false, "(objectClass=*)", {})) << client->ResultString();
  const LdapAttribute* member = client->SearchResult()[0].attributes().Find("member");
  ASSERT_NE(member, nullptr);
  ASSERT_EQ(member->count(), 8u);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(member->values()[i], "CN=Member " + std::to_string(i) + ",OU=Staff,DC=kavo,DC=test");
}

TEST(LdapClientFake, AnAttributeNamedTwiceInAnEntryIsOne) {
  FakeLdapServer server("ad");
  auto client = ClientOf(server);
  client->search_settings().scope = LdapSearchScope::lssBaseObject;
  // Names met before, and again; the entry kept, then handed over in a
  // record refilled for each entry.
  for (int search = 0; search < 4; ++search) {
    LdapResult streamed;
    if (search % 2 == 0) {
      ASSERT_TRUE(client->Search(kGroup, false, "(objectClass=*)", {})) << client->ResultString();
    } else {
      ASSERT_TRUE(client->SearchEach(kGroup, false, "(objectClass=*)", {},
                                     [&](const LdapResult& entry) { CopyLdapResult(streamed, entry); }))
          << client->ResultString();
    }
    const LdapAttributeList& attributes =
        search % 2 == 0 ? client->SearchResult()[0].attributes() : streamed.attributes();
    std::vector<std::string> names;
    for (const LdapAttribute& attribute : attributes) names.push_back(attribute.name());
    EXPECT_EQ(names, (std::vector<std::string>{"cn", "member;range=0-2", "nTSecurityDescriptor", "objectclass"}));
    EXPECT_EQ(attributes.Find("CN")->values(), (std::vector<std::string>{"Big Group", "Big Group (again)"}));
    EXPECT_EQ(attributes.Find("cn")->type(), LdapAttributeType::atCommonName);
    EXPECT_EQ(attributes.Find("objectClass")->values(), (std::vector<std::string>{"top", "group"}));
    EXPECT_EQ(attributes.Find("objectClass")->type(), LdapAttributeType::atObjectClass);
    EXPECT_EQ(attributes.Find("member;range=0-2")->type(), LdapAttributeType::atUndefined);
  }
}

TEST(LdapClientFake, SecurityDescriptorReadsAsSddl) {
  FakeLdapServer server("ad");
  auto client = ClientOf(server);
  LdapAttribute* sd = client->SearchObject(kGroup, "", "nTSecurityDescriptor");
  ASSERT_NE(sd, nullptr) << client->ResultString();
  EXPECT_EQ(sd->type(), LdapAttributeType::atNTSecurityDescriptor);
  EXPECT_EQ(sd->GetReadable(), "O:DAG:DAD:PAI(A;;GARCWDWORPWPCCDCLCSW;;;S-1-0-0)");
  Json document;
  ASSERT_TRUE(SearchAllJson(*client, kGroup, "", {}, {LdapResultOption::roNoSddlDomainRid}, "*", 0, document));
  EXPECT_EQ(document[0]["nTSecurityDescriptor"],
            "O:S-1-5-21-1004336348-1177238915-682003330-512G:S-1-5-21-1004336348-1177238915-682003330-512"
            "D:PAI(A;;GARCWDWORPWPCCDCLCSW;;;S-1-0-0)");
}

TEST(LdapClientFake, HostileAnswersFailCleanlyWithinTheTimeOut) {
  struct Case {
    const char* mode;
    int code;
    bool auto_range;
    int page_size;
    int searches;  // the hostile answer shows on this search
  } cases[] = {
      {"endless-range", kLdapClientLoop, true, 0, 1},
      // The same entry again with the same cookie: no progress.
      {"repeat-cookie", kLdapClientLoop, false, 5, 1 + LdapClient::kMaxStalledPages},
      {"huge-length", kLdapServerDown, false, 0, 1},
      {"truncated", kLdapServerDown, false, 0, 1},
      {"silent", kLdapTimeout, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeLdapServer server(c.mode);
    auto client = ClientOf(server);
    client->search_settings().auto_range = c.auto_range;
    client->search_settings().page_size = c.page_size;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 1; i < c.searches; ++i) ASSERT_TRUE(client->Search(kGroup, false, "(objectClass=*)", {}));
    EXPECT_FALSE(client->Search(kGroup, false, "(objectClass=*)", {}));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(client->ResultCode(), c.code) << client->ResultString();
    EXPECT_LT(elapsed, std::chrono::milliseconds(kTimeoutMs * 5)) << client->ResultString();
    if (c.code != kLdapClientLoop) {
      // The connection could not be trusted any more: it is gone.
      EXPECT_FALSE(client->Connected());
    }
  }
}

TEST(LdapClientFake, SilentServerEndsBindAndTlsAtTheTimeOut) {
  FakeLdapServer server("silent");
  {
    auto client = ClientOf(server);
    EXPECT_FALSE(client->Bind());
    EXPECT_EQ(client->ResultCode(), kLdapTimeout);
  }
  LdapClientSettings settings;
  settings.SetTargetUri("ldaps://127.0.0.1:" + std::to_string(server.port()));
  settings.timeout = kTimeoutMs;
  LdapClient client(settings);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Connect());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kTimeoutMs * 5));
  EXPECT_EQ(client.tls_context().last_error, "TLS handshake timed out");
}

// Paged searches are followed by the entries they bring, whatever the
// cookies look like: a server may repeat its cookie and still move on.
TEST(LdapClientFake, PagedSearchesEndByProgressNotByCookie) {
  const struct {
    const char* cookies;
    bool ok;
    int requests;  // the pages asked for, the last one included
  } cases[] = {
      {"fixed", true, 3},
      {"changing", true, 3},
      {"fixed-empty", false, 1 + LdapClient::kMaxStalledPages},
      {"changing-empty", false, LdapClient::kMaxEmptyPages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookies);
    FakeLdapServer server("paged", Json{{"entries", 7}, {"page", 3}, {"cookies", c.cookies}}.dump());
    auto client = ClientOf(server);

    // A script's own loop over search_page_size and the cookie, with the
    // entries of each page kept, then handed over one by one.
    client->search_settings().page_size = 5;
    for (const bool each : {false, true}) {
      SCOPED_TRACE(each ? "SearchEach" : "Search");
      std::vector<std::string> names;
      int requests = 0;
      bool ok = true;
      do {
        ++requests;
        if (each) {
          ok = client->SearchEach("DC=kavo,DC=test", false, "(objectClass=*)", {},
                                  [&](const LdapResult& entry) { names.push_back(entry.object_name()); });
          EXPECT_EQ(client->SearchResult().count(), 0u);
        } else {
          ok = client->Search("DC=kavo,DC=test", false, "(objectClass=*)", {});
          for (const LdapResult& entry : client->SearchResult()) names.push_back(entry.object_name());
        }
      } while (ok && !client->search_settings().cookie.empty());
      EXPECT_EQ(ok, c.ok) << client->ResultString();
      EXPECT_EQ(requests, c.requests);
      if (c.ok) {
        ASSERT_EQ(names.size(), 7u);
        for (size_t i = 0; i < names.size(); ++i)
          EXPECT_EQ(names[i], "CN=Entry " + std::to_string(i) + ",DC=kavo,DC=test");
      } else {
        EXPECT_EQ(client->ResultCode(), kLdapClientLoop);
        EXPECT_NE(client->ResultString().find("no progress"), std::string::npos) << client->ResultString();
        EXPECT_EQ(client->search_settings().cookie, "");
      }
    }

    // The export over every page into one document.
    Json document;
    EXPECT_EQ(SearchAllJson(*client, "DC=kavo,DC=test", "", {}, {LdapResultOption::roObjectNameAtRoot}, "*", 0, document),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(document.size(), 7u) << document.dump();
      EXPECT_EQ(client->ResultCode(), 0);
    } else {
      EXPECT_EQ(client->ResultCode(), kLdapClientLoop);
    }
  }
}

// The same entry again and again with the same cookie brings nothing new:
// the export stops, keeping what came before.
TEST(LdapClientFake, RepeatedPagesStopTheExport) {
  FakeLdapServer server("repeat-cookie");
  auto client = ClientOf(server);
  Json document;
  EXPECT_FALSE(SearchAllJson(*client, kGroup, "", {}, {}, "*", 0, document));
  EXPECT_EQ(client->ResultCode(), kLdapClientLoop);
  EXPECT_FALSE(document.empty());
}

}  // namespace
}  // namespace kavo
