// The Active Directory queries against the shared slapd and its AD-like
// tree (tests/servers/slapd/data.ldif), plus entries of our own below
// OU=Sandbox whose names hold the characters of LDAP filters.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "directory/ad_queries.h"
#include "directory/ad_values.h"
#include "directory/ldap_dn.h"
#include "platform/ascii.h"
#include "support/slapd_server.h"

namespace kavo {
namespace {

using testing::SharedSlapd;
using testing::SlapdServer;

// Checks the queries against a real slapd holding an AD-like tree. Searches run anonymously; only
// the sandbox entries are written, once per process and under an administrator's bind. Tests that
// need those entries call Sandbox() first, which creates them on first use. Membership is asked
// with nesting switched off throughout, because slapd has no in-chain rule. Where a search may
// return entries in any order, the names are compared as sets.
constexpr const char* kJdoe = "CN=John Doe,CN=Users,DC=kavo,DC=test";
constexpr const char* kStaff = "CN=Staff,OU=Staff,DC=kavo,DC=test";
constexpr const char* kDomainSid = "S-1-5-21-1004336348-1177238915-682003330";

using Names = std::set<std::string>;

// Drops order and duplicates, so a test using it cannot notice a name returned twice.
Names Set(const std::vector<std::string>& v) { return Names(v.begin(), v.end()); }

// No user name or password is set, so what these tests see is what an anonymous client may read.
template <typename Client = LdapClient>
std::unique_ptr<Client> Anonymous() {
  auto client = std::make_unique<Client>();
  client->settings().SetTargetUri(SharedSlapd().LdapUri());
  return client;
}

// Users and groups below OU=Sandbox, made once per process: names holding
// the characters of filters, and a group holding the domain's RID 513 (the
// primary group of every test user).
struct SandboxEntries {
  // The DN of this process's own unit, passed as base_dn to keep a search inside the sandbox.
  std::string ou;
  // Failures are reported with EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow. A failed step therefore does not stop the ones after it.
  SandboxEntries() {
    LdapClient admin;
    admin.settings().SetTargetUri(SharedSlapd().LdapUri());
    admin.settings().user_name = SlapdServer::kAdminDn;
    admin.settings().password = SlapdServer::kAdminPassword;
    admin.settings().allow_unsafe_password_bind = true;
    EXPECT_TRUE(admin.Bind()) << admin.ResultString();
    // The process ID keeps the DN unique when several test processes share one server; adding an
    // existing DN would fail.
    ou = "OU=Queries" + std::to_string(getpid()) + ",OU=Sandbox,DC=kavo,DC=test";
    LdapAttributeList unit;
    unit.Add("objectClass", "organizationalUnit");
    EXPECT_TRUE(admin.Add(ou, unit)) << admin.ResultString();
    // Each user takes the next number, 3000 to 3004, so no two share a SID.
    int rid = 3000;
    // "starXname" is the decoy for "star*name": an unescaped "*" would match both entries.
    for (const std::string name : {"star*name", "starXname", "paren(x)", "back\\slash", "jdoe"}) {
      LdapAttributeList user;
      for (const char* c : {"top", "person", "organizationalPerson", "inetOrgPerson", "user"}) user.Add("objectClass", c);
      const std::string cn = name == "jdoe" ? "Sandbox jdoe" : name;
      user.Add("cn", cn);
      user.Add("sn", "Sandbox");
      // The second jdoe is disabled and sits apart: no query below may
      // find it by accident.
      user.Add("sAMAccountName", name == "jdoe" ? "jdoe-copy" : name);
      user.Add("sAMAccountType", "805306368");
      user.Add("userAccountControl", "512");
      user.Add("objectSid", *SidFromText(std::string(kDomainSid) + "-" + std::to_string(rid++)));
      // The backslash in "back\slash" would begin an escape sequence in a DN, so the value must be
      // escaped before it is joined to the unit.
      EXPECT_TRUE(admin.Add("CN=" + EscapeDnValue(cn) + "," + ou, user)) << admin.ResultString();
    }
    LdapAttributeList group;
    group.Add("objectClass", "group");
    group.Add("cn", "Domain Users");
    // The account name carries the process ID although the CN does not, so a search of the whole
    // tree by account name finds this process's group.
    group.Add("sAMAccountName", "Domain Users " + std::to_string(getpid()));
    // groupType is a signed 32-bit value: -2147483646 is 0x80000002, the security bit together
    // with the global bit.
    group.Add("groupType", "-2147483646");
    // The same domain SID with 513 at its end: a user whose primaryGroupID is 513 belongs to this
    // group without being listed as a member.
    group.Add("objectSid", *SidFromText(std::string(kDomainSid) + "-513"));
    EXPECT_TRUE(admin.Add("CN=Domain Users," + ou, group)) << admin.ResultString();
  }
  std::string DomainUsers() const { return "Domain Users " + std::to_string(getpid()); }
};

// The static local is built on the first call and shared by later tests in the process, so tests
// must not change its entries.
const SandboxEntries& Sandbox() {
  static SandboxEntries entries;
  return entries;
}

TEST(AdQueries, UserNames) {
  auto client = Anonymous();
  const std::string base = "DC=kavo,DC=test";
  AccountQuery query;
  query.base_dn = base;
  // Disabled accounts are left out by default, kept with an explicit
  // empty exclusion; computers and plain inetOrgPersons are no users.
  const Names enabled = Set(GetUserNames(*client, query));
  EXPECT_TRUE(enabled.count("jdoe") && enabled.count("Administrator") && enabled.count("staff3")) << enabled.size();
  EXPECT_FALSE(enabled.count("disabled") || enabled.count("PC01$") || enabled.count("jsmith"));
  query.exclude_users = {};
  EXPECT_TRUE(Set(GetUserNames(*client, query)).count("disabled"));

  // The exclusion is still empty here, so the flag alone narrows the result to jdoe.
  query.include_users = {UserAccountControl::uacPasswordDoNotExpire};
  EXPECT_EQ(GetUserNames(*client, query), std::vector<std::string>{"jdoe"});
  query.include_users = {};

  query.base_dn = "OU=Staff,DC=kavo,DC=test";
  query.match = "staff*";
  EXPECT_EQ(Set(GetUserNames(*client, query)), (Names{"staff1", "staff2", "staff3", "staff4", "staff5"}));
  // The wildcard also works at the front, and the base set above keeps names elsewhere in the tree
  // out of the answer.
  query.match = "*2";
  EXPECT_EQ(GetUserNames(*client, query), std::vector<std::string>{"staff2"});
  query.match = {};
  // The raw filter is combined with the one for users rather than replacing it.
  query.custom_filter = "(mail=*)";
  EXPECT_EQ(GetUserNames(*client, query), std::vector<std::string>{"asmith"});
  query.custom_filter = {};
  query.attribute = "distinguishedName";
  const std::vector<std::string> dns = GetUserNames(*client, query);
  EXPECT_TRUE(std::any_of(dns.begin(), dns.end(), [](const std::string& dn) {
    return EqualsNoCase(dn, "CN=Staff Member 1,OU=Staff,DC=kavo,DC=test");
  }));
  // Pasted into a filter, this text would close one term and open another; as it is no attribute
  // name, the answer is an empty list.
  query.attribute = "mail)(cn=*";
  EXPECT_TRUE(GetUserNames(*client, query).empty());
}

TEST(AdQueries, GroupNamesByType) {
  auto client = Anonymous();
  AccountQuery query;
  query.base_dn = "DC=kavo,DC=test";
  const Names all = {"Domain Admins", "Staff", "EveryoneStaff"};
  const Names found = Set(GetGroupNames(*client, query));
  // Only a subset is asked for, since the sandbox may have added groups of its own. std::includes
  // needs sorted ranges, which std::set provides.
  EXPECT_TRUE(std::includes(found.begin(), found.end(), all.begin(), all.end()));
  query.base_dn = "OU=Staff,DC=kavo,DC=test";
  query.include_groups = {GroupType::gtGlobal, GroupType::gtSecurity};
  EXPECT_EQ(Set(GetGroupNames(*client, query)), (Names{"Staff", "EveryoneStaff"}));
  query.include_groups = {GroupType::gtUniversal};
  EXPECT_TRUE(GetGroupNames(*client, query).empty());
  query.include_groups = {};
  // Both groups below this base are security groups, so excluding that one flag leaves nothing.
  query.exclude_groups = {GroupType::gtSecurity};
  EXPECT_TRUE(GetGroupNames(*client, query).empty());
  query.exclude_groups = {GroupType::gtDomainLocal};
  query.match = "Every*";
  EXPECT_EQ(GetGroupNames(*client, query), std::vector<std::string>{"EveryoneStaff"});
}

TEST(AdQueries, UserInfo) {
  auto client = Anonymous();
  LdapUser user;
  // "x)(y" is no attribute name. It must neither spoil the search nor leave a pair behind, so
  // custom_names below holds just the other two.
  ASSERT_TRUE(GetUserInfo(*client, "jdoe", {}, {}, {}, true, {"givenName", "msDS-SupportedEncryptionTypes", "x)(y"}, user));
  EXPECT_EQ(user.sam_account_name, "jdoe");
  EXPECT_TRUE(EqualsNoCase(user.distinguished_name, kJdoe)) << user.distinguished_name;
  // Built from the DN: the DC parts joined by dots give "kavo.test", then the containers follow
  // from the outermost inwards.
  EXPECT_EQ(user.canonical_name, "kavo.test/Users/John Doe");
  EXPECT_EQ(user.name, "John Doe");
  EXPECT_EQ(user.cn, "John Doe");
  EXPECT_EQ(user.description, "Caf\xC3\xA9 owner");
  EXPECT_EQ(user.object_sid, std::string(kDomainSid) + "-1104");
  EXPECT_EQ(user.object_guid, "00000000-0000-0000-0000-000000001450");
  EXPECT_EQ(FormatIsoDateTime(user.when_created), "2024-01-02T03:04:05");
  EXPECT_EQ(user.user_principal_name, "jdoe@kavo.test");
  EXPECT_EQ(user.mail, "jdoe@kavo.test");
  EXPECT_EQ(user.user_account_control,
            (UserAccountControls{UserAccountControl::uacNormalAccount, UserAccountControl::uacPasswordDoNotExpire}));
  EXPECT_EQ(user.primary_group_id, 513u);
  ASSERT_EQ(user.member_of.size(), 1u);
  EXPECT_TRUE(EqualsNoCase(user.member_of[0], kStaff));
  EXPECT_EQ(user.custom_names, (std::vector<std::string>{"givenName", "msDS-SupportedEncryptionTypes"}));
  EXPECT_EQ(user.custom_values[0], "John");

  LdapUser by_dn, by_upn, none;
  ASSERT_TRUE(GetUserInfo(*client, {}, kJdoe, {}, {}, false, {}, by_dn));
  EXPECT_EQ(by_dn.sam_account_name, "jdoe");
  // jdoe is a member of Staff, so the list is empty because with_member_of is false, not because
  // there are no groups.
  EXPECT_TRUE(by_dn.member_of.empty());
  ASSERT_TRUE(GetUserInfo(*client, {}, {}, "jdoe@kavo.test", {}, false, {}, by_upn));
  EXPECT_EQ(by_upn.sam_account_name, "jdoe");
  EXPECT_FALSE(GetUserInfo(*client, "nobody", {}, {}, {}, false, {}, none));
  // With no name, DN or principal there is nothing to look for, and the answer is false rather
  // than some first user found.
  EXPECT_FALSE(GetUserInfo(*client, {}, {}, {}, {}, false, {}, none));
  // A DN that exists is not enough: the entry must also be of the right kind.
  EXPECT_FALSE(GetUserInfo(*client, {}, "CN=Staff,OU=Staff,DC=kavo,DC=test", {}, {}, false, {}, none));  // a group

  const std::optional<UserDN> dn = GetUserDN(*client, "jdoe", {});
  ASSERT_TRUE(dn);
  EXPECT_TRUE(EqualsNoCase(dn->dn, kJdoe));
  EXPECT_EQ(dn->primary_group_id, 513u);
  EXPECT_EQ(dn->object_sid, std::string(kDomainSid) + "-1104");
  EXPECT_TRUE(GetUserDN(*client, {}, "jdoe@kavo.test"));
  EXPECT_FALSE(GetUserDN(*client, "nobody", {}));
  EXPECT_FALSE(GetUserDN(*client, "PC01$", {}));  // a computer, not of ofUsers
  EXPECT_TRUE(GetUserDN(*client, "PC01$", {}, {}, {}, ObjectFilter::ofComputers));
}

TEST(AdQueries, GroupInfo) {
  auto client = Anonymous();
  LdapGroup group;
  ASSERT_TRUE(GetGroupInfo(*client, "Staff", {}, {}, true, {}, group));
  EXPECT_TRUE(EqualsNoCase(group.distinguished_name, kStaff));
  // The last part of the group's SID, not an attribute stored under that name.
  EXPECT_EQ(group.primary_group_id, 1500u);
  EXPECT_EQ(group.group_type, (GroupTypes{GroupType::gtGlobal, GroupType::gtSecurity}));
  EXPECT_EQ(group.member.size(), 2u);
  LdapGroup by_dn;
  ASSERT_TRUE(GetGroupInfo(*client, {}, kStaff, {}, false, {}, by_dn));
  EXPECT_EQ(by_dn.sam_account_name, "Staff");
  EXPECT_TRUE(by_dn.member.empty());
  EXPECT_FALSE(GetGroupInfo(*client, "Nothing", {}, {}, false, {}, by_dn));
  EXPECT_FALSE(GetGroupInfo(*client, {}, kJdoe, {}, false, {}, by_dn));  // a user

  EXPECT_TRUE(EqualsNoCase(GetGroupDN(*client, "Staff"), kStaff));
  EXPECT_EQ(GetGroupDN(*client, "Nothing"), "");
  // An optional equals a plain number only when it holds a value, so this also checks that the
  // group was found.
  EXPECT_EQ(GetGroupPrimaryID(*client, "Domain Admins", {}), 512u);
  EXPECT_EQ(GetGroupPrimaryID(*client, {}, kStaff), 1500u);
  EXPECT_FALSE(GetGroupPrimaryID(*client, "Nothing", {}));
}

TEST(AdQueries, DirectMembership) {
  auto client = Anonymous();
  EXPECT_TRUE(IsMemberOfGroup(*client, kJdoe, "Staff", {}, {}, false));
  EXPECT_TRUE(IsMemberOfGroup(*client, kJdoe, {}, kStaff, {}, false));
  EXPECT_FALSE(IsMemberOfGroup(*client, kJdoe, "Domain Admins", {}, {}, false));
  // jdoe is in Staff, but the custom filter must hold for the group as well.
  EXPECT_FALSE(IsMemberOfGroup(*client, kJdoe, "Staff", {}, "(cn=nothing)", false));
  EXPECT_EQ(IsMemberOfGroups(*client, kJdoe, {"staff", "Domain Admins"}, {}, {}, false), std::vector<std::string>{"Staff"});
  // The DN differs from the stored one in letter case and has a space after the comma, yet it
  // names the same entry.
  EXPECT_EQ(IsMemberOfGroups(*client, kJdoe, {}, {"cn=staff, ou=staff,dc=kavo,dc=test"}, {}, false),
            std::vector<std::string>{"Staff"});
  EXPECT_TRUE(IsMemberOfGroups(*client, kJdoe, {"Domain Admins"}, {}, {}, false).empty());
}

// Names holding * ( ) \ or NUL match only themselves.
TEST(AdQueries, NamesAreNoFilters) {
  const SandboxEntries& sandbox = Sandbox();
  auto client = Anonymous();
  for (const std::string name : {"star*name", "paren(x)", "back\\slash"}) {
    SCOPED_TRACE(name);
    const std::optional<UserDN> dn = GetUserDN(*client, name, {}, sandbox.ou);
    ASSERT_TRUE(dn);
    // DnFirstValue gives the value without its DN escapes, so it can be compared with the plain
    // name.
    EXPECT_EQ(DnFirstValue(dn->dn), name);
    LdapUser user;
    ASSERT_TRUE(GetUserInfo(*client, name, {}, {}, sandbox.ou, false, {}, user));
    EXPECT_EQ(user.sam_account_name, name);
  }
  // Inserted unescaped, these would match everything, match a prefix, or add a term of their own.
  // The length 5 keeps the NUL, making the name differ from "jdoe".
  for (const std::string& name : {std::string("*"), std::string("star*"), std::string("x)(sAMAccountName=*"),
                                 std::string("jdoe\0", 5), std::string("jdoe)(|(cn=*")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(GetUserDN(*client, name, {}));
    EXPECT_FALSE(GetUserDN(*client, {}, name));
    EXPECT_EQ(GetGroupDN(*client, name), "");
    // The name stands in for the user's DN here and for the group in the next check, so both
    // places in the membership filter are covered.
    EXPECT_FALSE(IsMemberOfGroup(*client, name, "Staff", {}, {}, false));
    EXPECT_FALSE(IsMemberOfGroup(*client, kJdoe, name, {}, {}, false));
  }
  LdapCheckMember checker;
  checker.settings().SetTargetUri(SharedSlapd().LdapUri());
  checker.nested = false;
  // "*" is just another group name here. Were it a wildcard, Authorize("jdoe") could return more
  // than the groups that were listed.
  checker.SetAllowedGroups({"Staff", "*"}, {});
  EXPECT_TRUE(checker.Authorize("*").empty());
  EXPECT_TRUE(checker.Authorize(std::string("jdoe\0", 5)).empty());
  EXPECT_EQ(checker.Authorize("jdoe"), std::vector<std::string>{"Staff"});
}

TEST(AdQueries, TheCheckerCachesUntilTheGroupsChange) {
  const SandboxEntries& sandbox = Sandbox();
  auto checker = Anonymous<LdapCheckMember>();
  checker->nested = false;
  checker->SetAllowedGroups({"Staff", "Domain Admins", sandbox.DomainUsers()}, {});
  // Through membership, and through the primary group (RID 513).
  EXPECT_EQ(checker->Authorize("jdoe"), (std::vector<std::string>{"Staff", sandbox.DomainUsers()}));
  // Seq() moves on when the client sends a request, so an unchanged value shows that the answer
  // came from the cache.
  const int seq = checker->Seq();
  // Cache keys are lower case, so "JDOE" finds the answer stored for "jdoe".
  EXPECT_EQ(checker->Authorize("JDOE"), (std::vector<std::string>{"Staff", sandbox.DomainUsers()}));
  EXPECT_EQ(checker->Seq(), seq);  // from the cache
  // The same groups again, names in another case: the cache stays.
  checker->SetAllowedGroups({"staff", "domain admins", sandbox.DomainUsers()}, {});
  checker->Authorize("jdoe");
  EXPECT_EQ(checker->Seq(), seq);
  // Other groups: asked again.
  checker->SetAllowedGroups({"Domain Admins"}, {kStaff});
  EXPECT_EQ(checker->Authorize("jdoe"), std::vector<std::string>{"Staff"});
  EXPECT_GT(checker->Seq(), seq);
  EXPECT_EQ(checker->Authorize("jdoe@kavo.test"), std::vector<std::string>{"Staff"});
  EXPECT_EQ(checker->Authorize("Administrator"), std::vector<std::string>{"Domain Admins"});
  EXPECT_TRUE(checker->Authorize("nobody").empty());
  // An answer older than the time-out is asked again.
  checker->cache_timeout = 0;
  const int before = checker->Seq();
  checker->Authorize("jdoe");
  EXPECT_GT(checker->Seq(), before);
  // The user's kind, base and filter narrow the search.
  checker->cache_timeout = 300;
  // Changing the user filter or kind does not clear the cache, so without this call the answer
  // stored for jdoe would hide the new filter.
  checker->ClearCache();
  checker->user_custom_filter = "(mail=nobody@kavo.test)";
  EXPECT_TRUE(checker->Authorize("jdoe").empty());
  // The filter is removed before the kind is changed, so the last empty answer can only come from
  // looking among computers.
  checker->user_custom_filter.clear();
  checker->ClearCache();
  checker->user_object_filter = ObjectFilter::ofComputers;
  EXPECT_TRUE(checker->Authorize("jdoe").empty());
}

}  // namespace
}  // namespace kavo
