// The directory client against a real slapd (tests/support/slapd_server.h),
// over ldap:// and ldaps://.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "directory/ad_values.h"
#include "directory/ldap_client.h"
#include "directory/ldap_dn.h"
#include "directory/ldap_export.h"
#include "platform/ascii.h"
#include "support/nginx_server.h"
#include "support/slapd_server.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::SharedSlapd;
using testing::SlapdServer;

// Serves as a bind name and, in SearchAllPagesIntoOneDocument, as a JSON key. The key has to match
// the exported name to the letter, so the mixed case here matters.
constexpr const char* kJdoe = "cn=John Doe,cn=Users,dc=kavo,dc=test";
// Tests that add entries put them below this unit. The fixed counts elsewhere depend on that: 8
// and 9 entries under OU=Staff, and nine users once the names holding "ou=sandbox," are left out.
constexpr const char* kSandbox = "OU=Sandbox,DC=kavo,DC=test";

// Sets nothing but the target. TlsVerification starts from here directly because it needs to
// choose the CA file itself, which NewClient would have filled in.
LdapClientSettings SettingsFor(bool tls) {
  LdapClientSettings s;
  s.SetTargetUri(tls ? SharedSlapd().LdapsUri() : SharedSlapd().LdapUri());
  return s;
}

// A client of the shared slapd trusting its test CA.
std::unique_ptr<LdapClient> NewClient(bool tls, const std::string& user = {}, const std::string& password = {}) {
  // The client is only configured here. Tests can still change settings or the TLS context before
  // the first operation opens the connection.
  auto client = std::make_unique<LdapClient>(SettingsFor(tls));
  client->tls_context().ca_certificates_file = SharedSlapd().ca_file();
  client->settings().user_name = user;
  client->settings().password = password;
  // Without this flag, Bind throws ELdap for a password on an unencrypted connection. It stays
  // false over TLS, so the ldaps runs also show that encryption alone is enough for a password
  // bind.
  client->settings().allow_unsafe_password_bind = !tls;
  return client;
}

// EXPECT is used because gtest's fatal ASSERT macros need a function returning void. After a
// failed bind the caller still gets a client, but an unbound one.
std::unique_ptr<LdapClient> AdminClient(bool tls) {
  auto client = NewClient(tls, SlapdServer::kAdminDn, SlapdServer::kAdminPassword);
  EXPECT_TRUE(client->Bind()) << client->ResultString();
  return client;
}

// A name no other test uses.
std::string Unique(const std::string& stem) {
  // The process id separates test processes that run side by side, the counter separates calls
  // within one. In process 4321 the first call with "entry-" gives "entry-4321-1".
  static std::atomic<int> counter{0};
  return stem + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Lower-cased because DNs compare without regard to case. As a set, the result also ignores the
// order in which the server sent the entries.
std::set<std::string> Names(const LdapResultList& list) {
  std::set<std::string> out;
  for (const LdapResult& r : list) out.insert(AsciiLowerText(r.object_name()));
  return out;
}

// The parameter says whether the client uses TLS. Each TEST_P below therefore runs twice, with
// names ending in /ldap and /ldaps.
class Transport : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(LdapAndLdaps, Transport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ldaps" : "ldap"; });

// Each case checks the return value, the Bound() state and the result code together, since callers
// may rely on one of them alone.
TEST_P(Transport, Binds) {
  const bool tls = GetParam();
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool bound;
    // 49 is the server's invalidCredentials. kLdapParamError is the client's own code, set without
    // asking the server.
    int code;
  } cases[] = {
      {"anonymous", "", "", true, 0},
      {"user", kJdoe, "jdoe-secret", true, 0},
      {"wrong password", kJdoe, "wrong", false, 49},
      {"empty password", kJdoe, "", false, kLdapParamError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(tls, c.user, c.password);
    // Connecting first keeps the connection setup out of the sequence number, so a later
    // difference could come from Bind alone.
    ASSERT_TRUE(client->Connect()) << client->ResultString();
    const int seq = client->Seq();
    EXPECT_EQ(client->Bind(), c.bound) << client->ResultString();
    EXPECT_EQ(client->Bound(), c.bound);
    EXPECT_EQ(client->ResultCode(), c.code);
    // The transmission state belongs to the connection, not to the identity: it holds after a
    // failed bind too.
    EXPECT_EQ(client->Transmission(),
              tls ? LdapClientTransmission::lctEncrypted : LdapClientTransmission::lctPlain);
    if (c.code == kLdapParamError) {
      // Refused before anything went to the server.
      EXPECT_EQ(client->Seq(), seq);
      // LDAP calls a name with an empty password an unauthenticated bind, and a server may answer
      // it with success as an anonymous one. A caller that checks passwords by binding would take
      // that for a valid login, hence the refusal in the client.
      EXPECT_NE(client->ResultString().find("unauthenticated bind"), std::string::npos);
    }
    if (c.bound) {
      // An anonymous bind counts as bound, yet its method reads "None". Bound() alone does not
      // tell that a user was authenticated.
      EXPECT_EQ(LdapClientBindName(client->BoundMethod()), c.user.empty() ? "None" : "Plain");
    }
  }
}

TEST(LdapClientSession, PlainTextPasswordIsRefusedUnlessAllowed) {
  auto client = NewClient(false, kJdoe, "jdoe-secret");
  // NewClient(false, ...) has just allowed this, so it has to be withdrawn for the refusal to
  // show.
  client->settings().allow_unsafe_password_bind = false;
  ASSERT_TRUE(client->Connect());
  const int seq = client->Seq();
  // This refusal is an exception, unlike the empty password in Binds, which returns false with a
  // code. The unchanged sequence number shows that no request carried the password.
  EXPECT_THROW(client->Bind(), ELdap);
  EXPECT_EQ(client->Seq(), seq);
  EXPECT_FALSE(client->Bound());
  // The flag is read at each Bind, so the same client and connection can go on once it is set.
  client->settings().allow_unsafe_password_bind = true;
  EXPECT_TRUE(client->Bind()) << client->ResultString();
}

TEST(LdapClientSession, ConnectionStateAndClose) {
  auto client = NewClient(false);
  // Constructing and configuring a client opens no connection, so the transmission is lctNone
  // until Connect.
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->Transmission(), LdapClientTransmission::lctNone);
  EXPECT_TRUE(client->Connect());
  EXPECT_TRUE(client->Connected());
  EXPECT_TRUE(client->Close());
  EXPECT_FALSE(client->Connected());
  // Close reports whether there was a connection to close, so a second call returns false without
  // being an error.
  EXPECT_FALSE(client->Close());
  // An operation connects again on demand.
  EXPECT_TRUE(client->Search(SlapdServer::kBase, false, "(sAMAccountName=jdoe)", {"cn"}));
  EXPECT_EQ(client->SearchResult().count(), 1u);
}

TEST(LdapClientSession, ConnectFailsCleanlyOnARefusedPort) {
  LdapClientSettings settings;
  // The test depends on a port without a listener, so that the connection is refused at once
  // instead of running into a timeout.
  settings.SetTargetUri("ldap://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()));
  LdapClient client(settings);
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(client.ResultCode(), kLdapConnectError);
  EXPECT_NE(client.ResultString().find("Cannot connect"), std::string::npos) << client.ResultString();
  // Bind tries to connect by itself when there is no connection; that failure also comes back as
  // false, not as an exception.
  EXPECT_FALSE(client.Bind());
}

TEST_P(Transport, SearchScopesAndLimits) {
  auto client = AdminClient(GetParam());
  // A reference to the client's live settings: what is changed here applies to the following
  // searches until it is set back.
  LdapSearchSettings& s = client->search_settings();
  struct Case {
    LdapSearchScope scope;
    const char* base;
    // The counts fit together: the base entry alone is 1, its direct children are 8, and the
    // subtree is 1 + 8 = 9, so no child has children of its own.
    size_t count;
  } cases[] = {
      {LdapSearchScope::lssBaseObject, "OU=Staff,DC=kavo,DC=test", 1},
      {LdapSearchScope::lssSingleLevel, "OU=Staff,DC=kavo,DC=test", 8},
      {LdapSearchScope::lssWholeSubtree, "OU=Staff,DC=kavo,DC=test", 9},
  };
  for (const Case& c : cases) {
    s.scope = c.scope;
    ASSERT_TRUE(client->Search(c.base, false, "(objectClass=*)", {})) << client->ResultString();
    EXPECT_EQ(client->SearchResult().count(), c.count) << static_cast<int>(c.scope);
  }
  s.scope = LdapSearchScope::lssWholeSubtree;
  s.size_limit = 2;
  // Search returns true although the server cut the answer short. A caller that must know whether
  // the result is complete has to look at ResultCode() as well.
  EXPECT_TRUE(client->Search(SlapdServer::kBase, false, "(objectClass=user)", {"cn"}));
  EXPECT_EQ(client->ResultCode(), 4);  // sizeLimitExceeded, with the entries received
  EXPECT_EQ(client->SearchResult().count(), 2u);
  // Zero lifts the limit. Left at 2, it would also apply to the searches below.
  s.size_limit = 0;

  // Types only: names without values.
  ASSERT_TRUE(client->Search(SlapdServer::kBase, true, "(sAMAccountName=jdoe)", {"cn", "mail"}));
  ASSERT_EQ(client->SearchResult().count(), 1u);
  // An attribute can be present with no values, so a non-null Find does not allow reading the
  // first value without checking count().
  const LdapAttribute* mail = client->SearchResult()[0].attributes().Find("mail");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->count(), 0u);

  // The security-descriptor flags control goes non-critical: a server that
  // does not know it answers all the same.
  s.sd_flags = {LdapSearchSDFlag::lsfOwnerSecurityInformation, LdapSearchSDFlag::lsfDaclSecurityInformation};
  EXPECT_TRUE(client->Search(SlapdServer::kBase, false, "(sAMAccountName=jdoe)", {"cn"})) << client->ResultString();
  EXPECT_EQ(client->SearchResult().count(), 1u);
  s.sd_flags = {};

  // A bad filter is an answer, not an exception.
  EXPECT_FALSE(client->Search(SlapdServer::kBase, false, "(cn=unbalanced", {}));
  EXPECT_EQ(client->ResultCode(), kLdapFilterError);
  // A filter that cannot be parsed does not cost the connection; the next search can use it
  // straight away.
  EXPECT_TRUE(client->Connected());
}

TEST_P(Transport, PagedSearchFollowsTheCookie) {
  auto client = AdminClient(GetParam());
  // "1.1" is the LDAP way to ask for no attributes, which leaves the names. This unpaged search
  // must come before page_size is set, as it supplies the full set to compare with.
  ASSERT_TRUE(client->Search(SlapdServer::kBase, false, "(objectClass=*)", {"1.1"}));
  const std::set<std::string> all = Names(client->SearchResult());
  LdapSearchSettings& s = client->search_settings();
  s.page_size = 3;
  std::set<std::string> paged;
  int pages = 0;
  // The client keeps the server's cookie in its search settings and hands it back on the next
  // Search. The base and filter must stay the same between pages; an empty cookie marks the last
  // one.
  do {
    ASSERT_TRUE(client->Search(SlapdServer::kBase, false, "(objectClass=*)", {"1.1"})) << client->ResultString();
    EXPECT_LE(client->SearchResult().count(), 3u);
    for (const std::string& n : Names(client->SearchResult())) paged.insert(n);
    // Ends the test if the cookie never becomes empty, instead of looping forever.
    ASSERT_LT(++pages, 100);
  } while (!s.cookie.empty());
  // With at most 3 entries a page, more than 3 pages shows that the cookie was followed well past
  // the first answer. The set comparison then shows that no entry was lost between pages.
  EXPECT_GT(pages, 3);
  EXPECT_EQ(paged, all);
}

// Takes one entry through its whole life. The steps build on each other, so the calls that later
// steps need are ASSERTs, and the final Delete leaves the sandbox as it was.
TEST_P(Transport, AddModifyCompareRenameDelete) {
  auto client = AdminClient(GetParam());
  const std::string cn = Unique("entry-");
  const std::string dn = "CN=" + cn + "," + kSandbox;
  LdapAttributeList attributes;
  attributes.Add("objectClass", "top");
  attributes.Add("objectClass", "container");
  attributes.Add("cn", cn);
  attributes.FindOrAdd("description");  // no value: not sent
  ASSERT_TRUE(client->Add(dn, attributes)) << client->ResultString();
  EXPECT_FALSE(client->Add(dn, attributes));
  EXPECT_EQ(client->ResultCode(), 68);  // entryAlreadyExists

  LdapAttribute description("description");
  description.Add("first");
  ASSERT_TRUE(client->Modify(dn, LdapModifyOp::kAdd, description)) << client->ResultString();
  EXPECT_TRUE(client->Compare(dn, "description", "first"));
  // Compare answers with codes of its own: 6 is compareTrue and 5 is compareFalse. Neither is 0,
  // so a nonzero ResultCode() is no sign of failure here.
  EXPECT_EQ(client->ResultCode(), 6);
  EXPECT_FALSE(client->Compare(dn, "description", "second"));
  EXPECT_EQ(client->ResultCode(), 5);

  LdapAttribute replaced("description");
  replaced.Add("second");
  // kReplace puts the given values in place of those stored, so "first" is gone without a separate
  // delete.
  ASSERT_TRUE(client->Modify(dn, LdapModifyOp::kReplace, replaced));
  EXPECT_TRUE(client->Compare(dn, "description", "second"));
  // A delete with no values removes the whole attribute. With values listed, LDAP would remove
  // just those.
  ASSERT_TRUE(client->Modify(dn, LdapModifyOp::kDelete, LdapAttribute("description")));
  LdapResult* entry = client->SearchObject(dn, "", std::vector<std::string>{"description"});
  ASSERT_NE(entry, nullptr);
  // The entry is found but holds no such attribute, so Find gives null. That differs from a
  // types-only search, where the attribute is there without values.
  EXPECT_EQ(entry->attributes().Find("description"), nullptr);

  const std::string renamed_cn = Unique("renamed-");
  // The second argument is the new first component, not a full DN. With the third one empty the
  // entry keeps its parent, which is why the new DN is built on kSandbox again.
  ASSERT_TRUE(client->ModifyDN(dn, "CN=" + renamed_cn, "", true)) << client->ResultString();
  const std::string renamed = "CN=" + renamed_cn + "," + kSandbox;
  EXPECT_EQ(client->SearchObject(dn, "", std::vector<std::string>{"cn"}), nullptr);
  // A null from SearchObject does not say why. Code 32, noSuchObject, tells a missing entry from
  // another failure.
  EXPECT_EQ(client->ResultCode(), 32);
  // Given a single attribute name, SearchObject returns that attribute instead of the entry. The
  // server has changed cn along with the DN, since the first component must be a value of the
  // entry.
  LdapAttribute* name = client->SearchObject(renamed, "", "cn");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->GetReadable(), renamed_cn);

  ASSERT_TRUE(client->Delete(renamed)) << client->ResultString();
  EXPECT_FALSE(client->Delete(renamed));
  EXPECT_EQ(client->ResultCode(), 32);
}

TEST_P(Transport, ExtendedOperation) {
  auto client = NewClient(GetParam(), kJdoe, "jdoe-secret");
  ASSERT_TRUE(client->Bind()) << client->ResultString();
  std::string name;
  std::optional<std::string> value;
  // "Who am I?" (RFC 4532) answers the identity bound.
  ASSERT_TRUE(client->Extended("1.3.6.1.4.1.4203.1.11.3", std::nullopt, &name, &value)) << client->ResultString();
  // The answer is "dn:" followed by the bound name, in whatever case the server writes it, so both
  // sides are lower-cased. A missing value becomes an empty text and fails the comparison instead
  // of the access.
  EXPECT_EQ(AsciiLowerText(value.value_or("")), AsciiLowerText(std::string("dn:") + kJdoe));
  EXPECT_FALSE(client->Extended("1.2.3.4.5.6.7.8.9", std::string("x"), &name, &value));
  EXPECT_EQ(client->ResultCode(), 2);  // protocolError: unknown operation
}

TEST(LdapClientSession, DeleteWithChildren) {
  auto client = AdminClient(true);
  const std::string top = "CN=" + Unique("tree-") + "," + kSandbox;
  // Parents come before children because a server refuses an entry whose parent does not exist.
  // "CN=c" sits two levels below the top, so deleting the direct children alone would not be
  // enough.
  const std::vector<std::string> dns = {top, "CN=a," + top, "CN=b," + top, "CN=c,CN=a," + top};
  for (const std::string& dn : dns) {
    LdapAttributeList attributes;
    attributes.Add("objectClass", "container");
    // The cn has to agree with the first component of the DN: "CN=c,CN=a,..." gives "c".
    attributes.Add("cn", DnFirstValue(dn));
    ASSERT_TRUE(client->Add(dn, attributes)) << dn << ": " << client->ResultString();
  }
  EXPECT_FALSE(client->Delete(top));
  EXPECT_EQ(client->ResultCode(), 66);  // notAllowedOnNonLeaf
  // The second argument asks for the children to go too. Without it the server keeps the entry, as
  // just seen.
  ASSERT_TRUE(client->Delete(top, true)) << client->ResultString();
  EXPECT_EQ(client->SearchObject(top, "", std::vector<std::string>{}), nullptr);
}

TEST(LdapClientSession, MemberOfFollowsGroupChanges) {
  auto client = AdminClient(true);
  const std::string group = "CN=" + Unique("group-") + "," + kSandbox;
  LdapAttributeList attributes;
  attributes.Add("objectClass", "group");
  attributes.Add("cn", DnFirstValue(group));
  // The test writes member on the group alone; the server derives memberOf on the other side.
  attributes.Add("member", "CN=Staff Member 1,OU=Staff,DC=kavo,DC=test");
  ASSERT_TRUE(client->Add(group, attributes)) << client->ResultString();
  // memberOf is requested by name because slapd treats it as operational and leaves it out of an
  // ordinary attribute list.
  LdapAttribute* member_of = client->SearchObject("CN=Staff Member 1,OU=Staff,DC=kavo,DC=test", "", "memberOf");
  ASSERT_NE(member_of, nullptr);
  EXPECT_TRUE(member_of->HasValue(group));
  ASSERT_TRUE(client->Delete(group));
}

TEST(LdapClientSession, RootEntryNetbiosAndWellKnownObjects) {
  auto client = NewClient(false);
  // No Connect or Bind comes first: the lookup opens the connection itself and works without
  // credentials.
  EXPECT_EQ(client->RootDN(), "DC=kavo,DC=test");
  EXPECT_EQ(client->DefaultDN(), "DC=kavo,DC=test");
  // A DN passed in comes back unchanged; the root DN stands in when none is given.
  EXPECT_EQ(client->DefaultDN("OU=Staff,DC=kavo,DC=test"), "OU=Staff,DC=kavo,DC=test");
  EXPECT_EQ(client->ConfigDN(), "CN=Configuration,DC=kavo,DC=test");
  EXPECT_EQ(client->NetbiosDN(), "KAVO");
  const std::vector<std::string> mechanisms = client->Mechanisms();
  EXPECT_FALSE(mechanisms.empty());
  // Asked in lower case on purpose: SASL mechanism names are written in upper case, so the lookup
  // must ignore case.
  EXPECT_TRUE(client->Supports("digest-md5"));
  EXPECT_FALSE(client->Supports("NO-SUCH-MECH"));
  EXPECT_EQ(client->WellKnownObject(LdapKnownObject::lkoUsers), "CN=Users,DC=kavo,DC=test");
  // With the second argument true the answer is the bare name of the object instead of its DN.
  EXPECT_EQ(client->WellKnownObject(LdapKnownObject::lkoComputers, true), "Computers");
  EXPECT_EQ(client->WellKnownObject(LdapKnownObject::lkoDomainControllers),
            "OU=Domain Controllers,DC=kavo,DC=test");
  EXPECT_EQ(client->WellKnownObject(LdapKnownObject::lkoManagedServiceAccounts),
            "CN=Managed Service Accounts,DC=kavo,DC=test");
  // An object the directory does not list gives an empty string, so callers must test for that
  // before building a DN on the result.
  EXPECT_EQ(client->WellKnownObject(LdapKnownObject::lkoDeletedObjects), "");
  EXPECT_EQ(client->WellKnownObject(static_cast<LdapKnownObject>(12)), "");
  // Cached: the answers stay once the connection is gone.
  client->Close();
  // Closing is not enough to prove the cache, because an operation reconnects on demand. With the
  // port changed to 1, a new query would have no directory to reach.
  client->settings().target_port = "1";
  EXPECT_EQ(client->NetbiosDN(), "KAVO");
}

TEST(LdapClientSession, ReferralsAreReportedNotFollowed) {
  auto client = NewClient(false);
  // A referral met below the base does not fail the search: the entries arrive and the referral is
  // listed apart from them.
  ASSERT_TRUE(client->Search(kSandbox, false, "(objectClass=*)", {"cn"}));
  const std::vector<std::string>& referrals = client->Referrals();
  ASSERT_EQ(referrals.size(), 1u);
  // Names under .invalid are reserved and never resolve, so a client that tried to follow this
  // referral could not succeed.
  EXPECT_NE(referrals[0].find("directory.invalid"), std::string::npos);
  client->search_settings().scope = LdapSearchScope::lssBaseObject;
  // Here the base itself is the referral entry, so there is nothing to return and the search fails
  // with code 10, referral. The target is still available from Referrals().
  EXPECT_FALSE(client->Search("CN=Elsewhere,OU=Sandbox,DC=kavo,DC=test", false, "(objectClass=*)", {}));
  EXPECT_EQ(client->ResultCode(), 10);
  EXPECT_FALSE(client->Referrals().empty());
}

TEST(LdapClientSession, SearchResultCopiesKeepServerNames) {
  auto client = NewClient(false);
  // Each half of the filter finds one of the two entries, which gives the copy two different names
  // to keep.
  ASSERT_TRUE(client->Search(SlapdServer::kBase, false, "(|(uid=jsmith)(sAMAccountName=asmith))", {"cn"}));
  ASSERT_EQ(client->SearchResult().count(), 2u);
  for (const LdapResult& found : client->SearchResult()) {
    LdapResult copy;
    CopyLdapResult(copy, found);
    EXPECT_EQ(copy.object_name(), found.object_name());
    EXPECT_EQ(copy.Value("cn"), found.Value("cn"));
  }
}

TEST(LdapClientSession, ReadableValuesFromTheDirectory) {
  auto client = NewClient(true);
  // memberOf is an operational attribute in slapd: asked by name.
  LdapResult* jdoe = client->SearchFirst(SlapdServer::kBase, "(sAMAccountName=jdoe)", {"*", "memberOf"});
  ASSERT_NE(jdoe, nullptr) << client->ResultString();
  const LdapAttributeList& a = jdoe->attributes();
  // Checked with ASSERT up front because the lines below dereference the result of Find directly.
  for (const char* name : {"objectSid", "objectGUID", "whenCreated", "accountExpires", "userAccountControl", "memberOf"})
    ASSERT_NE(a.Find(name), nullptr) << name;
  // objectSid and objectGUID are binary in the directory; GetReadable turns them into their usual
  // text forms.
  EXPECT_EQ(a.Find("objectSid")->GetReadable(), "S-1-5-21-1004336348-1177238915-682003330-1104");
  EXPECT_EQ(a.Find("objectGUID")->GetReadable(), "00000000-0000-0000-0000-000000001450");
  EXPECT_EQ(a.Find("whenCreated")->GetReadable(), "2024-01-02T03:04:05Z");
  // Active Directory keeps accountExpires as a count of 100-nanosecond steps since 1601, and
  // whenCreated as a time string. Both read back in the same ISO form in UTC.
  EXPECT_EQ(a.Find("accountExpires")->GetReadable(), "2024-01-01T00:00:00Z");
  // GetReadable leaves the flags as a number: 66048 = 512 + 65536, a normal account whose password
  // does not expire. The JSON export below gives the same value as two names.
  EXPECT_EQ(a.Find("userAccountControl")->GetReadable(), "66048");
  EXPECT_EQ(a.Find("memberOf")->type(), LdapAttributeType::atMemberOf);
  EXPECT_GT(client->SearchResult().search_time_us, 0);
}

TEST(LdapClientSession, PasswordChanges) {
  auto admin = AdminClient(true);
  const std::string cn = Unique("pw-");
  const std::string dn = "CN=" + cn + "," + kSandbox;
  LdapAttributeList attributes;
  for (const char* c : {"top", "person", "organizationalPerson", "inetOrgPerson", "user"})
    attributes.Add("objectClass", c);
  attributes.Add("cn", cn);
  attributes.Add("sn", "Test");
  // The starting password for the chain below, in which each change is made with the password the
  // previous step set.
  attributes.Add("userPassword", "first-pass");
  ASSERT_TRUE(admin->Add(dn, attributes)) << admin->ResultString();

  // RFC 3062 over TLS, bound as the user.
  auto user = NewClient(true, dn, "first-pass");
  ASSERT_TRUE(user->Bind()) << user->ResultString();
  // Returns the password now in force, or an empty string on failure. The new bind that follows
  // shows that the server really took it.
  EXPECT_EQ(user->ExtModifyUserPassword(dn, "first-pass", "second-pass"), "second-pass") << user->ResultString();
  auto again = NewClient(true, dn, "second-pass");
  EXPECT_TRUE(again->Bind()) << again->ResultString();
  // A generated password when none is given.
  const std::string generated = again->ExtModifyUserPassword(dn, "second-pass", "");
  EXPECT_FALSE(generated.empty()) << again->ResultString();
  auto with_generated = NewClient(true, dn, generated);
  EXPECT_TRUE(with_generated->Bind());
  // An empty DN is reported as an empty result, whereas the unsuitable connections below throw.
  EXPECT_EQ(again->ExtModifyUserPassword("", "x", "y"), "");

  // Refused on a plain connection, and when bound anonymously.
  auto plain = NewClient(false, dn, generated);
  ASSERT_TRUE(plain->Bind());
  // NewClient has set allow_unsafe_password_bind for this plain client and its Bind went through,
  // but that permission does not extend to this operation.
  EXPECT_THROW(plain->ExtModifyUserPassword(dn, generated, "third"), ELdap);
  auto anonymous = NewClient(true);
  ASSERT_TRUE(anonymous->Bind());
  // TLS alone is not enough either: the connection also needs a bound identity.
  EXPECT_THROW(anonymous->ExtModifyUserPassword(dn, generated, "third"), ELdap);

  // unicodePwd: never in clear text unless allowed; the value written is
  // the quoted password in UTF-16LE.
  LdapAttribute pwd("unicodePwd");
  // "Secret-1" has 8 characters; with the two quotes that makes 10 UTF-16 units, or 20 bytes.
  pwd.Add(UnicodePwdValue("Secret-1"));
  auto plain_admin = AdminClient(false);
  // Must follow AdminClient, whose own password bind over the plain connection needs the flag.
  plain_admin->settings().allow_unsafe_password_bind = false;
  // An ordinary Modify is refused as well because of the attribute it writes, so the rule cannot
  // be passed by avoiding ModifyUserPassword.
  EXPECT_THROW(plain_admin->Modify(dn, LdapModifyOp::kReplace, pwd), ELdap);
  ASSERT_TRUE(admin->Modify(dn, LdapModifyOp::kReplace, pwd)) << admin->ResultString();
  EXPECT_TRUE(admin->ModifyUserPassword(dn, "Secret-1", "Secret-\xF0\x9F\x94\x91"))  // a key emoji
      << admin->ResultString();
  LdapAttribute* stored = admin->SearchObject(dn, "", "unicodePwd");
  ASSERT_NE(stored, nullptr);
  // The emoji lies outside the 16-bit range and takes two UTF-16 units, so the value is 7 + 2 + 2
  // quotes = 11 units, or 22 bytes. Comparing the raw value and the readable one covers both
  // directions of the conversion.
  EXPECT_EQ(stored->values()[0], UnicodePwdValue("Secret-\xF0\x9F\x94\x91"));
  EXPECT_EQ(stored->GetReadable(), "Secret-\xF0\x9F\x94\x91");
  ASSERT_TRUE(admin->Delete(dn));
}

TEST(LdapClientSession, TlsVerification) {
  const std::string other_ca = SharedSlapd().dir() + "/other-ca.crt";
  // A valid CA that did not sign the server's certificate, so the chain check fails while the file
  // itself loads.
  testing::WriteFile(other_ca, testing::MintCert(testing::CaOptions("Some Other CA")).cert_pem);
  // An empty ca_file falls back to the system's CAs, which do not know the test CA. An empty
  // host_names leaves the check to the host connected to.
  struct Case {
    const char* name;
    std::string ca_file;
    std::string host_names;
    bool ignore;
    bool connects;
  } cases[] = {
      {"test CA", SharedSlapd().ca_file(), "", false, true},
      {"unknown CA", other_ca, "", false, false},
      {"unknown CA ignored", other_ca, "", true, true},
      {"system bundle", "", "", false, false},
      {"wrong host", SharedSlapd().ca_file(), "directory.invalid", false, false},
      {"wrong host ignored", SharedSlapd().ca_file(), "directory.invalid", true, true},
      {"listed host", SharedSlapd().ca_file(), "directory.invalid, localhost", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LdapClient client(SettingsFor(true));
    // The context works both ways: the settings go in before Connect, and Connect fills in
    // enabled, the cipher, the peer fields and last_error.
    NetTlsContext& tls = client.tls_context();
    tls.ca_certificates_file = c.ca_file;
    tls.host_names_csv = c.host_names;
    tls.ignore_certificate_errors = c.ignore;
    tls.with_peer_info = true;
    EXPECT_EQ(client.Connect(), c.connects) << client.ResultString();
    // Stays false after a failed verification, so enabled can be read as the outcome of the
    // handshake, not as the wish for TLS.
    EXPECT_EQ(tls.enabled, c.connects);
    if (c.connects) {
      EXPECT_FALSE(tls.cipher_name.empty());
      // The peer fields are filled even where certificate errors are ignored, so a caller can
      // still show whom it reached.
      EXPECT_NE(tls.peer_subject.find("CN=127.0.0.1"), std::string::npos) << tls.peer_subject;
      EXPECT_NE(tls.peer_issuer.find("Kavo Test Directory CA"), std::string::npos) << tls.peer_issuer;
      EXPECT_NE(tls.peer_info.find("Certificate:"), std::string::npos);
      EXPECT_TRUE(tls.last_error.empty());
      EXPECT_TRUE(client.Search(SlapdServer::kBase, false, "(sAMAccountName=jdoe)", {"cn"}));
    } else {
      EXPECT_NE(tls.last_error.find("certificate verification failed"), std::string::npos) << tls.last_error;
      // The TLS reason is carried into the client's own result text, so callers need not look into
      // the context to report it.
      EXPECT_NE(client.ResultString().find(tls.last_error), std::string::npos);
    }
  }
}

TEST(LdapClientSession, LdifEqualsLdapsearch) {
  for (const char* base : {"CN=Users,DC=kavo,DC=test", "OU=Staff,DC=kavo,DC=test", "DC=kavo,DC=test"}) {
    SCOPED_TRACE(base);
    std::string expected;
    // -LLL leaves out the version line and most comments, and ldif-wrap=no keeps long values on
    // one line, so the two texts can be compared as they are.
    ASSERT_EQ(testing::RunCommand("ldapsearch -x -LLL -o ldif-wrap=no -H " + SharedSlapd().LdapUri() + " -b '" + base +
                                      "' -s one '(objectClass=*)'",
                                  &expected),
              0)
        << expected;
    auto client = NewClient(false);
    // Has to match "-s one" in the command above.
    client->search_settings().scope = LdapSearchScope::lssSingleLevel;
    ASSERT_TRUE(client->Search(base, false, "(objectClass=*)", {}));
    // Referrals show in ldapsearch's output as comments of their own.
    std::string ours = LdapResultsToLdif(client->SearchResult(), false, 0);
    std::string theirs;
    for (size_t at = 0; at < expected.size();) {
      // If the last line has no newline, end is npos: substr then takes the rest, and the next
      // step sets the position to the size, which ends the loop.
      const size_t end = expected.find('\n', at);
      const std::string line = expected.substr(at, end - at);
      at = end == std::string::npos ? expected.size() : end + 1;
      // Dropping a comment can bring the blank lines around it together. The loop below folds
      // three newlines into two until none are left, so one blank line separates the entries
      // again.
      if (line.rfind("# ", 0) != 0) theirs += line + "\n";
    }
    while (theirs.find("\n\n\n") != std::string::npos) theirs.replace(theirs.find("\n\n\n"), 3, "\n\n");
    // An exact comparison, so the order of entries and attributes and the choice between plain and
    // base64 values must match too.
    EXPECT_EQ(ours, theirs);
  }
}

TEST(LdapClientSession, SearchAllPagesIntoOneDocument) {
  auto client = NewClient(false);
  Json document;
  ASSERT_TRUE(SearchAllJson(*client, "", "(objectClass=user)", {"sAMAccountName", "userAccountControl"},
                            {LdapResultOption::roObjectNameAtRoot, LdapResultOption::roAutoRange}, "*", 0, document))
      << client->ResultString();
  ASSERT_TRUE(document.is_object());
  // The nine users; computers are no users in the test schema. Other tests
  // add entries of their own below OU=Sandbox: they do not count.
  size_t outside_sandbox = 0;
  // roObjectNameAtRoot makes the DNs the top-level keys of the document, so counting keys counts
  // entries.
  for (const auto& [dn, entry] : document.items())
    if (AsciiLowerText(dn).find("ou=sandbox,") == std::string::npos) ++outside_sandbox;
  EXPECT_EQ(outside_sandbox, 9u);
  const Json& jdoe = document[kJdoe];
  EXPECT_EQ(jdoe["sAMAccountName"], "jdoe");
  EXPECT_EQ(jdoe["userAccountControl"], Json::parse(R"(["NormalAccount","PasswordDoNotExpire"])"));
  Json limited;
  // The limit holds for the whole export, not per page: more than nine users match, and three come
  // back.
  ASSERT_TRUE(SearchAllJson(*client, "DC=kavo,DC=test", "(objectClass=user)", {"cn"}, {}, "*", 3, limited));
  EXPECT_EQ(limited.size(), 3u);
  // The client's own settings come back as they were.
  EXPECT_EQ(client->search_settings().page_size, 0);
}

}  // namespace
}  // namespace kavo
