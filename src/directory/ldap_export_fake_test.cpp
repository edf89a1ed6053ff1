// Paged searches and the export against the pages of tests/servers/
// fake_pages.py: each page handed over alone as it arrives, and a page that
// fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/ldap_client.h"
#include "directory/ldap_export.h"
#include "support/fake_ldap_server.h"

namespace kavo {
namespace {

using testing::FakeLdapServer;
using O = LdapResultOption;

constexpr const char* kBase = "DC=kavo,DC=test";


TEST(LdapExportFake, PagesArriveOneAtATime) {
  struct Case {
    const char* options;
    int64_t max_count;
    std::vector<size_t> counts;  // per page handed over
    size_t one_by_one;           // entries handed over one by one
    bool ok;
  } cases[] = {
      {R"({"pages": 3, "per_page": 4})", 0, {4, 4, 4}, 12, true},
      {R"({"pages": 3, "per_page": 4})", 6, {4, 2}, 6, true},
      // A failed page is not handed over; its entries that came before the
      // failure were, one by one.
      {R"({"pages": 3, "per_page": 4, "fail_on": 3})", 0, {4, 4}, 12, false},
      {R"({"pages": 3, "per_page": 4, "fail_on": 1})", 0, {}, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " max_count " << c.max_count);
    FakeLdapServer server("pages", c.options);
    LdapClientSettings settings;
    settings.SetTargetUri(server.Uri());
    LdapClient client(settings);
    std::vector<size_t> counts;
    std::vector<std::string> firsts;
    std::vector<std::string> paged_names;
    const bool ok = SearchPages(client, kBase, "(objectClass=user)", {}, {}, c.max_count,
                                [&](const LdapResultList& page, size_t count) {
                                  // The page alone, not the pages before it.
                                  EXPECT_EQ(page.count(), 4u);
                                  counts.push_back(count);
                                  firsts.push_back(page[0].object_name());
                                  for (size_t i = 0; i < count; ++i) paged_names.push_back(page[i].object_name());
                                });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(counts, c.counts);
    for (size_t i = 0; i < firsts.size(); ++i)
      EXPECT_EQ(firsts[i], "CN=User " + std::to_string(i * 4) + ",OU=Page " + std::to_string(i + 1) + "," + kBase);
    if (!c.ok) {
      EXPECT_EQ(client.ResultCode(), 51);
      EXPECT_NE(client.ResultString().find("refused"), std::string::npos) << client.ResultString();
    }
    // The client's own paging is as it was.
    EXPECT_EQ(client.search_settings().page_size, 0);
    EXPECT_TRUE(client.search_settings().cookie.empty());

    // The same entries one by one, as far as max_count.
    std::vector<std::string> names;
    EXPECT_EQ(SearchEntries(client, kBase, "(objectClass=user)", {}, {}, c.max_count,
                            [&](const LdapResult& entry) { names.push_back(entry.object_name()); }),
              c.ok);
    ASSERT_EQ(names.size(), c.one_by_one);
    names.resize(paged_names.size());
    EXPECT_EQ(names, paged_names);
    if (!c.ok) {
      EXPECT_EQ(client.ResultCode(), 51);
    }
    EXPECT_EQ(client.search_settings().page_size, 0);
    EXPECT_TRUE(client.search_settings().cookie.empty());
  }
}

TEST(LdapExportFake, StreamedTextIsTheWholeDocument) {
  FakeLdapServer server("pages", R"({"pages": 3, "per_page": 3})");
  LdapClientSettings settings;
  settings.SetTargetUri(server.Uri());
  LdapClient client(settings);
  for (const LdapResultOptions options : {LdapResultOptions{O::roCommonNameAtRoot},
                                          LdapResultOptions{O::roObjectNameAtRoot, O::roAllValuesAsArray}, {}}) {
    SCOPED_TRACE(options.bits());
    std::string text;
    LdapJsonTextWriter writer(options);
    ASSERT_TRUE(SearchPages(client, kBase, "", {}, options, 0,
                            [&](const LdapResultList& page, size_t count) { writer.Append(page, text, count); }));
    writer.Finish(text);
    Json whole;
    ASSERT_TRUE(SearchAllJson(client, kBase, "", {}, options, "*", 0, whole));
    EXPECT_EQ(text, JsonToText(whole));
    EXPECT_EQ(whole.size(), 9u);
    std::string one_by_one;
    LdapJsonTextWriter entry_writer(options);
    ASSERT_TRUE(SearchEntries(client, kBase, "", {}, options, 0,
                              [&](const LdapResult& entry) { entry_writer.AppendEntry(entry, one_by_one); }));
    entry_writer.Finish(one_by_one);
    EXPECT_EQ(one_by_one, text);
  }
}

}  // namespace
}  // namespace kavo
