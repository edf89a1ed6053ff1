// Computer accounts, group membership, sites and the provisioning of a
// domain-join object against a real slapd (tests/support/slapd_server.h):
// its sites and subnets tree (10.0.0.0/8 in the site Branch with DC2,
// 10.1.0.0/16 in Default-First-Site-Name with DC1) and its two domain
// controllers (primaryGroupID 516, DC1 first).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "directory/ad_utils.h"
#include "directory/ad_values.h"
#include "directory/djoin.h"
#include "directory/ldap_client.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/unicode.h"
#include "support/slapd_server.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using namespace std::string_literals;
using testing::SharedSlapd;
using testing::SlapdServer;
using testing::TempDir;

// SandboxOu puts its own OU in front of this DN, so the directory has to hold this entry before a
// test starts. Distinct OU names keep the accounts and groups of one test out of the searches and
// counts of another.
constexpr const char* kSandbox = "OU=Sandbox,DC=kavo,DC=test";
constexpr const char* kSubnets = "CN=Subnets,CN=Sites,CN=Configuration,DC=kavo,DC=test";
constexpr const char* kDomainSid = "S-1-5-21-1004336348-1177238915-682003330";

// The directory's administrator over ldaps:// (passwords travel only
// encrypted).
std::unique_ptr<LdapClient> AdminClient() {
  // Address, credentials and CA file are set before Bind, which needs them to connect and to check
  // the server's certificate. The bind is checked with EXPECT rather than ASSERT because gtest's
  // ASSERT macros return without a value and this function returns the client; after a failed bind
  // the test is marked failed but still runs on.
  LdapClientSettings settings;
  settings.SetTargetUri(SharedSlapd().LdapsUri());
  settings.user_name = SlapdServer::kAdminDn;
  settings.password = SlapdServer::kAdminPassword;
  auto client = std::make_unique<LdapClient>(settings);
  client->tls_context().ca_certificates_file = SharedSlapd().ca_file();
  EXPECT_TRUE(client->Bind()) << client->ResultString();
  return client;
}

using Values = std::vector<std::pair<std::string, std::string>>;

void AddEntry(LdapClient& ldap, const std::string& dn, const Values& values) {
  // A name may occur more than once in the list and then gives one attribute with several values,
  // as with the two servicePrincipalName pairs in ExistingAccounts. A failed ASSERT leaves this
  // helper alone: the calling test goes on and fails again at its next check.
  LdapAttributeList attributes;
  for (const auto& [name, value] : values) attributes.Add(name, value);
  ASSERT_TRUE(ldap.Add(dn, attributes)) << dn << ": " << ldap.ResultString();
}

// A computer account as an administrator makes it.
void AddComputer(LdapClient& ldap, const std::string& dn, const std::string& name, Values more = {}) {
  // The account name is the upper-case name with a dollar sign, so "wsold" gives "WSOLD$", while
  // cn keeps the letter case. Further pairs go behind these three and can add a SID, account flags
  // or service names.
  Values values = {{"objectClass", "computer"}, {"cn", name}, {"sAMAccountName", AsciiUpperText(name) + "$"}};
  values.insert(values.end(), more.begin(), more.end());
  AddEntry(ldap, dn, values);
}

// An entry a test adds, deleted with all below it at the end.
class ScopedEntry {
 public:
  ScopedEntry(LdapClient& ldap, std::string dn, const Values& values) : ldap_(ldap), dn_(std::move(dn)) {
    // The member dn_ is used here, since the parameter dn has been moved from by the time the body
    // runs.
    AddEntry(ldap, dn_, values);
  }
  // Tests put accounts, groups and policies below their OU without removing them, so the deletion
  // has to take the children too. It also runs when an ASSERT ends the test early. Its result is
  // not checked.
  ~ScopedEntry() { ldap_.Delete(dn_, true); }
  ScopedEntry(const ScopedEntry&) = delete;
  ScopedEntry& operator=(const ScopedEntry&) = delete;
  const std::string& dn() const { return dn_; }

 private:
  // Held by reference, so the client must outlive the entry. The tests declare the client first,
  // and reverse destruction order then deletes the entry while the connection is still there.
  LdapClient& ldap_;
  std::string dn_;
};

// An OU of one test below OU=Sandbox.
class SandboxOu : public ScopedEntry {
 public:
  // The name goes into the DN unescaped and into ou as it is, so it must be free of characters
  // with a meaning in DNs, such as a comma or a plus sign.
  SandboxOu(LdapClient& ldap, const std::string& name)
      : ScopedEntry(ldap, "OU=" + name + "," + std::string(kSandbox),
                    {{"objectClass", "organizationalUnit"}, {"ou", name}}) {}
  std::string Child(const std::string& rdn) const { return rdn + "," + dn(); }
};

// The entry `dn` with all its attributes; nullopt when there is none.
std::optional<LdapResult> Read(LdapClient& ldap, const std::string& dn) {
  // What the client returns is a pointer to a result, so the entry is copied and a test can keep
  // it while it goes on searching with the same client. A null pointer becomes nullopt, which the
  // tests use to show that an entry is gone.
  const LdapResult* found = ldap.SearchObject(dn, "", std::vector<std::string>{});
  if (!found) return std::nullopt;
  LdapResult copy;
  CopyLdapResult(copy, *found);
  return copy;
}

std::set<std::string> ValuesOf(const LdapResult& entry, std::string_view name) {
  // A set makes comparisons independent of the order in which the server lists the values. An
  // absent attribute gives the empty set; tests that must tell absence apart call Find and compare
  // with nullptr.
  const LdapAttribute* attribute = entry.attributes().Find(name);
  return attribute ? std::set<std::string>(attribute->values().begin(), attribute->values().end())
                   : std::set<std::string>();
}

// The member DNs of a group in lower case (slapd stores them normalised).
std::set<std::string> MembersOf(LdapClient& ldap, const std::string& group) {
  // A group that does not exist and a group without members both give the empty set.
  std::set<std::string> members;
  if (const auto entry = Read(ldap, group))
    for (const std::string& member : ValuesOf(*entry, "member")) members.insert(AsciiLowerText(member));
  return members;
}

// Every attribute and value of an entry as one text, to compare states.
std::string Snapshot(const std::optional<LdapResult>& entry) {
  // The fixed text for a missing entry differs from the text of a real one, so a deletion also
  // shows up as a change. Values are joined in the order received, which makes a reordering count
  // as a difference as well.
  if (!entry) return "(none)";
  std::string text = entry->object_name() + "\n";
  for (const LdapAttribute& attribute : entry->attributes())
    for (const std::string& value : attribute.values()) text += attribute.name() + ": " + value + "\n";
  return text;
}

std::string MessageOf(const std::function<void()>& action) {
  // Exceptions of other types pass through to gtest and fail the test there. When nothing is
  // raised the result is a fixed text, so a comparison with the expected message fails with a
  // readable reason.
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TEST(AdUtilsSession, CreatesAComputerAccountWithItsHostNameAndServiceNames) {
  auto ldap = AdminClient();
  SandboxOu ou(*ldap, "AdCreate");
  // Starts with old text to show that a successful call empties the error instead of leaving it
  // alone.
  std::string error = "stale";
  std::string password;
  ASSERT_EQ(CreateComputerAccount(*ldap, "wsnew", ou.dn(), error, password, ActionIfExists::aieFail, false),
            ComputerCreateRes::ccrSuccess)
      << error;
  EXPECT_EQ(error, "");
  // The password went in empty, which asks for a generated one; it comes back through the same
  // parameter. The comparison with unicodePwd below proves that the text handed back is the one
  // stored on the account.
  EXPECT_EQ(password.size(), 120u);
  const auto entry = Read(*ldap, ou.Child("CN=wsnew"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Value("sAMAccountName"), "WSNEW$");
  EXPECT_EQ(entry->Value("cn"), "wsnew");
  // 4096 is 0x1000, the workstation trust bit, with the disable bit (2) clear: the account is
  // enabled from the start.
  EXPECT_EQ(entry->Value("userAccountControl"), "4096");
  EXPECT_EQ(entry->Value("dNSHostName"), "wsnew.kavo.test");
  EXPECT_EQ(entry->Value("unicodePwd"), UnicodePwdValue(password));
  // Two service classes, HOST and RestrictedKrbHost, times two forms of the name, the upper-case
  // short one and the DNS host name, make four values.
  EXPECT_EQ(ValuesOf(*entry, "servicePrincipalName"),
            (std::set<std::string>{"HOST/WSNEW", "HOST/wsnew.kavo.test", "RestrictedKrbHost/WSNEW",
                                   "RestrictedKrbHost/wsnew.kavo.test"}));

  // SkipSpn leaves the service names alone; a given password is the one set.
  password = "Given-Pass-1";
  ASSERT_EQ(CreateComputerAccount(*ldap, "wsskip", ou.dn(), error, password, ActionIfExists::aieFail, true),
            ComputerCreateRes::ccrSuccess)
      << error;
  EXPECT_EQ(password, "Given-Pass-1");
  const auto skipped = Read(*ldap, ou.Child("CN=wsskip"));
  ASSERT_TRUE(skipped);
  // Find must give nullptr here: the attribute is absent, not present with an empty value. The
  // host name is still written, so the last argument affects the service names alone.
  EXPECT_EQ(skipped->attributes().Find("servicePrincipalName"), nullptr);
  EXPECT_EQ(skipped->Value("dNSHostName"), "wsskip.kavo.test");
  EXPECT_EQ(skipped->Value("unicodePwd"), UnicodePwdValue("Given-Pass-1"));

  // The name is one RDN value: "+" is escaped in the DN, kept in cn.
  ASSERT_EQ(CreateComputerAccount(*ldap, "pc+lab", ou.dn(), error, password, ActionIfExists::aieFail, true),
            ComputerCreateRes::ccrSuccess)
      << error;
  // The literal stands for the DN part CN=pc\+lab. Reading the entry by its escaped DN and then
  // finding a plain "+" in cn and sAMAccountName shows that the escape belongs to the DN and not
  // to the name.
  const auto plus = Read(*ldap, ou.Child("CN=pc\\+lab"));
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->Value("cn"), "pc+lab");
  EXPECT_EQ(plus->Value("sAMAccountName"), "PC+LAB$");
}

TEST(AdUtilsSession, NamesThatAreNoNetbiosNamesAreRefusedUnsent) {
  auto ldap = AdminClient();
  SandboxOu ou(*ldap, "AdRefuse");
  // This OU makes the first bad name meaningful: pasted unescaped into a DN, "pc,OU=x" would name
  // a computer pc inside the existing OU=x, and the server would have a valid parent for it.
  AddEntry(*ldap, ou.Child("OU=x"), {{"objectClass", "organizationalUnit"}, {"ou", "x"}});
  // The names cover a DN separator, the empty name, sixteen characters where fifteen are allowed,
  // a backslash and a wildcard. The action is aieOverwrite, so a name that slipped through as a
  // pattern could also delete something.
  for (const char* name : {"pc,OU=x", "", "sixteen-chars-xx", "a\\b", "a*"}) {
    std::string error;
    std::string password;
    EXPECT_EQ(CreateComputerAccount(*ldap, name, ou.dn(), error, password, ActionIfExists::aieOverwrite, false),
              ComputerCreateRes::ccrCreateFailed)
        << name;
    // rfind with position 0 tests for a prefix; the rest of the message, with the name in it, is
    // left open.
    EXPECT_EQ(error.rfind("Failed to create a new computer entry: invalid computer name \"", 0), 0u) << error;
  }
  // The attribute "1.1" is LDAP's way to ask for no attributes, which is enough for counting
  // entries.
  ASSERT_TRUE(ldap->Search(ou.dn(), false, "(objectClass=*)", {"1.1"}));
  EXPECT_EQ(ldap->SearchResult().count(), 2u);  // the OU and OU=x alone
}

TEST(AdUtilsSession, ExistingAccounts) {
  auto ldap = AdminClient();
  SandboxOu first(*ldap, "AdExistingA");
  SandboxOu second(*ldap, "AdExistingB");
  // One account goes through the three actions in turn, and each step starts from the state the
  // step before left behind. The last one makes the account at this DN again, so the steps cannot
  // be reordered alone.
  const std::string old_dn = first.Child("CN=wsold");
  // Disabled (2) with PASSWD_NOTREQD (32), one of the four names in
  // another letter case and one name of its own.
  AddComputer(*ldap, old_dn, "wsold",
              {{"userAccountControl", "4130"},
               {"description", "kept"},
               {"servicePrincipalName", "host/WSOLD"},
               {"servicePrincipalName", "custom/wsold"}});
  std::string error;
  std::string password;

  // aieFail: reported, nothing changed.
  const std::string before = Snapshot(Read(*ldap, old_dn));
  // The parent asked for is the second OU, not the one the account is in, so a call that moved the
  // account despite aieFail would change the snapshot.
  EXPECT_EQ(CreateComputerAccount(*ldap, "wsold", second.dn(), error, password, ActionIfExists::aieFail, false),
            ComputerCreateRes::ccrAlreadyExisting);
  EXPECT_EQ(error, "Computer already existing");
  EXPECT_EQ(Snapshot(Read(*ldap, old_dn)), before);

  // aieMove: moved, enabled with its other flags kept, the password set,
  // the missing service names added.
  password = "Moved-Pass-1";
  ASSERT_EQ(CreateComputerAccount(*ldap, "wsold", second.dn(), error, password, ActionIfExists::aieMove, false),
            ComputerCreateRes::ccrSuccess)
      << error;
  EXPECT_FALSE(Read(*ldap, old_dn));
  const auto moved = Read(*ldap, second.Child("CN=wsold"));
  ASSERT_TRUE(moved);
  // 4130 is 4096 + 32 + 2. Enabling clears the 2 and leaves 4128, so PASSWD_NOTREQD stays as the
  // administrator set it.
  EXPECT_EQ(moved->Value("userAccountControl"), "4128");
  EXPECT_EQ(moved->Value("description"), "kept");
  EXPECT_EQ(moved->Value("unicodePwd"), UnicodePwdValue("Moved-Pass-1"));
  EXPECT_EQ(moved->Value("dNSHostName"), "wsold.kavo.test");
  // "host/WSOLD" already stands for "HOST/WSOLD" because service names compare without regard to
  // letter case; three of the four names are added and the custom one stays.
  EXPECT_EQ(ValuesOf(*moved, "servicePrincipalName"),
            (std::set<std::string>{"host/WSOLD", "custom/wsold", "HOST/wsold.kavo.test", "RestrictedKrbHost/WSOLD",
                                   "RestrictedKrbHost/wsold.kavo.test"}));
  // Already in place (the parent named in another letter case): no move.
  EXPECT_EQ(CreateComputerAccount(*ldap, "WSOLD", AsciiLowerText(second.dn()), error, password,
                                  ActionIfExists::aieMove, false),
            ComputerCreateRes::ccrSuccess)
      << error;
  EXPECT_TRUE(Read(*ldap, second.Child("CN=wsold")));

  // aieOverwrite: deleted with what is below it, then made anew.
  AddEntry(*ldap, second.Child("CN=child,CN=wsold"), {{"objectClass", "container"}, {"cn", "child"}});
  // Emptied to get a generated password again; otherwise the text left from the move would be set
  // on the new account.
  password.clear();
  ASSERT_EQ(CreateComputerAccount(*ldap, "wsold", first.dn(), error, password, ActionIfExists::aieOverwrite, false),
            ComputerCreateRes::ccrSuccess)
      << error;
  EXPECT_FALSE(Read(*ldap, second.Child("CN=wsold")));
  const auto renewed = Read(*ldap, old_dn);
  ASSERT_TRUE(renewed);
  // The description "kept" survived the move but is gone now, which proves a new entry rather than
  // a changed one.
  EXPECT_EQ(renewed->Value("description"), "");
  EXPECT_EQ(renewed->Value("userAccountControl"), "4096");
  EXPECT_EQ(renewed->Value("unicodePwd"), UnicodePwdValue(password));
}

TEST(AdUtilsSession, AUserNamedLikeAComputerIsNeitherReplacedNorMoved) {
  auto ldap = AdminClient();
  SandboxOu ou(*ldap, "AdUserX");
  SandboxOu elsewhere(*ldap, "AdUserXTarget");
  const std::string user_dn = ou.Child("CN=wsuser");
  // The account name is exactly the one a computer wsuser would get, but the class is user. The
  // name is therefore taken, and the entry found under it must not be treated as a computer
  // account.
  AddEntry(*ldap, user_dn,
           {{"objectClass", "user"}, {"cn", "wsuser"}, {"sn", "User"}, {"sAMAccountName", "WSUSER$"}});
  const std::string before = Snapshot(Read(*ldap, user_dn));
  // Both actions that may alter an existing computer fall back to the answer aieFail would give.
  // The target is another OU, so a move or a replacement would show in the snapshot.
  for (ActionIfExists action : {ActionIfExists::aieOverwrite, ActionIfExists::aieMove}) {
    std::string error;
    std::string password;
    EXPECT_EQ(CreateComputerAccount(*ldap, "wsuser", elsewhere.dn(), error, password, action, false),
              ComputerCreateRes::ccrAlreadyExisting);
    EXPECT_EQ(error, "Computer already existing");
    EXPECT_EQ(Snapshot(Read(*ldap, user_dn)), before);
  }
}

TEST(AdUtilsSession, GroupMembership) {
  auto ldap = AdminClient();
  SandboxOu ou(*ldap, "AdGroups");
  const std::string computer = ou.Child("CN=wsmember");
  AddComputer(*ldap, computer, "wsmember");
  const std::string group = ou.Child("CN=Workstations");
  const std::string other = ou.Child("CN=Servers");
  AddEntry(*ldap, group, {{"objectClass", "group"}, {"cn", "Workstations"}});
  AddEntry(*ldap, other, {{"objectClass", "group"}, {"cn", "Servers"}, {"member", "CN=PC01,CN=Computers,DC=kavo,DC=test"}});

  // Added twice, there once; a member added beside others keeps them.
  EXPECT_TRUE(AddMemberToGroup(*ldap, computer, group)) << ldap->ResultString();
  // The second call must also return true: being a member already counts as success, although a
  // plain LDAP add of an existing value is an error.
  EXPECT_TRUE(AddMemberToGroup(*ldap, computer, group)) << ldap->ResultString();
  EXPECT_EQ(MembersOf(*ldap, group), std::set<std::string>{AsciiLowerText(computer)});

  const std::string missing = ou.Child("CN=Missing");
  std::string errors = "stale";
  // The missing group stands in the middle of the list, after one that still lacks the computer.
  // The call returns false for the one failure, yet the other groups are dealt with and no
  // membership is undone.
  EXPECT_FALSE(AddComputerToGroups(*ldap, computer, {other, missing, group}, errors));
  EXPECT_EQ(errors.rfind(missing + ": noSuchObject (#32)", 0), 0u) << errors;
  EXPECT_TRUE(errors.ends_with("\r\n"));
  EXPECT_EQ(errors.find("\r\n"), errors.size() - 2);  // one line: the missing group alone
  EXPECT_EQ(MembersOf(*ldap, other),
            (std::set<std::string>{"cn=pc01,cn=computers,dc=kavo,dc=test", AsciiLowerText(computer)}));
  // The computer is in both groups by now, so this is a repeat without changes; it returns true
  // and empties the error text of the call before.
  EXPECT_TRUE(AddComputerToGroups(*ldap, computer, {group, other}, errors));
  EXPECT_EQ(errors, "");
}

TEST(AdUtilsSession, SubnetsAndSiteDomainControllers) {
  auto ldap = AdminClient();
  // The client's own search settings come back as they were.
  ldap->search_settings().scope = LdapSearchScope::lssBaseObject;
  // A base-object search sees just the entry it names, so the lookups below need a wider scope of
  // their own. Odd settings are chosen here so that a lookup which forgot to put them back would
  // be noticed.
  ldap->search_settings().auto_range = false;
  struct Case {
    const char* host;
    const char* subnet;
    const char* controller;
  } cases[] = {
      {"10.1.2.3", "10.1.0.0/16", "dc1.kavo.test"},    // the longest prefix
      {"10.200.0.1", "10.0.0.0/8", "dc2.kavo.test"},   // Branch
      {"192.0.2.1", "", "dc1.kavo.test"},              // no subnet: the first DC
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindSubnetOfHost(*ldap, c.host), c.subnet) << c.host;
    EXPECT_EQ(FindSiteDomainControllerHost(*ldap, c.host), c.controller) << c.host;
    const LdapResult* entry = FindSiteDomainController(*ldap, c.host);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Value("primaryGroupID"), "516");
    EXPECT_EQ(ldap->search_settings().scope, LdapSearchScope::lssBaseObject);
    EXPECT_FALSE(ldap->search_settings().auto_range);
  }
  // This machine's own address finds a controller too.
  EXPECT_NE(FindSiteDomainControllerHost(*ldap, ""), "");

  // A subnet name is the decoded value of its RDN: the escaped comma is
  // part of it, so its prefix "16,old" is no number.
  const ScopedEntry odd(*ldap, "CN=10.9.0.0/16\\,old,"s + kSubnets,
                        {{"objectClass", "subnet"}, {"cn", "10.9.0.0/16,old"}});
  const std::string message = MessageOf([&] { FindSubnetOfHost(*ldap, "10.9.1.1"); });
  EXPECT_NE(message.find("\"16,old\""), std::string::npos) << message;
  EXPECT_EQ(ldap->search_settings().scope, LdapSearchScope::lssBaseObject);
}

TEST(DJoinSession, PrepareFromLdapGivesAnObjectThatSavesAndLoadsBack) {
  auto ldap = AdminClient();
  SandboxOu ou(*ldap, "DJoinPrepare");
  // slapd gives new entries no SID: the account exists with one, disabled.
  AddComputer(*ldap, ou.Child("CN=wsodj"), "wsodj",
              {{"userAccountControl", "4098"}, {"objectSid", *SidFromText(kDomainSid + "-1601"s)}});
  DJoin join;
  // The empty password asks for a generated one and the empty address for the address of the
  // client's server. aieMove with the account already in place enables it and sets the password:
  // 4098 becomes 4096.
  ASSERT_TRUE(join.PrepareFromLdap(*ldap, "wsodj", ou.dn(), "", "dc1.kavo.test", "", ActionIfExists::aieMove, false));
  EXPECT_EQ(join.machine_domain, "kavo.test");
  EXPECT_EQ(join.machine_name, "wsodj");
  EXPECT_EQ(join.machine_password.size(), 120u);
  const auto account = Read(*ldap, ou.Child("CN=wsodj"));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->Value("unicodePwd"), UnicodePwdValue(join.machine_password));
  EXPECT_EQ(account->Value("userAccountControl"), "4096");
  // The account's SID is the domain's SID with -1601 behind it, and that last part is the rid.
  EXPECT_EQ(join.rid, 1601u);
  EXPECT_EQ(join.options, 0u);
  EXPECT_EQ(join.netbios_domain_name, "KAVO");
  EXPECT_EQ(join.dns_domain_name, "kavo.test");
  EXPECT_EQ(join.dns_forest_name, "kavo.test");
  EXPECT_EQ(SidToText(join.domain_sid), kDomainSid);
  EXPECT_EQ(GuidToText(join.domain_guid), GuidToText(*Base64Decode("HkwtWzqPe06cDRorPE1ebw==")).value());
  EXPECT_EQ(join.dc_name, "\\\\dc1.kavo.test");
  EXPECT_EQ(join.dc_address, "\\\\127.0.0.1");  // the client's server
  EXPECT_EQ(join.dc_address_type, kDsInetAddress);
  EXPECT_EQ(join.dc_flags, 0xE00013FDu);
  EXPECT_EQ(join.dc_site_name, "Default-First-Site-Name");
  EXPECT_EQ(join.client_site_name, "Default-First-Site-Name");

  TempDir dir;
  const std::string file = dir / "wsodj.txt";
  join.SaveToFile(file, true);
  // The file holds the machine password, so its mode must be 0600, readable and writable by the
  // owner alone. The mask 0777 drops the file type bits that stat reports along with the
  // permissions.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DJoin loaded;
  ASSERT_TRUE(loaded.LoadFromFile(file, true));
  // The loaded texts end with their NUL (and pad unit), which the writer
  // drops again: the same object gives the same data.
  EXPECT_EQ(djoin::SaveToBase64(loaded, false), djoin::SaveToBase64(join, false));
  EXPECT_EQ(TrimBlanksAndControls(loaded.machine_password), join.machine_password);
  EXPECT_EQ(TrimBlanksAndControls(loaded.dc_site_name), "Default-First-Site-Name");
  EXPECT_EQ(loaded.rid, 1601u);

  // Without a controller's name: the one of this machine's site; the
  // address as given.
  DJoin again;
  ASSERT_TRUE(
      again.PrepareFromLdap(*ldap, "wsodj", ou.dn(), "Given-Pass-1", "", "10.0.0.9", ActionIfExists::aieMove, true));
  // The expected name comes from the same lookup, because the site depends on the address of the
  // machine the test runs on.
  EXPECT_EQ(again.dc_name, "\\\\" + FindSiteDomainControllerHost(*ldap, ""));
  EXPECT_EQ(again.dc_address, "\\\\10.0.0.9");
  EXPECT_EQ(again.machine_password, "Given-Pass-1");
}

TEST(DJoinSession, PrepareFromLdapFailuresLeaveTheObjectAsItWas) {
  auto ldap = AdminClient();
  SandboxOu ou(*ldap, "DJoinFailures");
  AddComputer(*ldap, ou.Child("CN=wsfail"), "wsfail", {{"objectSid", *SidFromText(kDomainSid + "-1602"s)}});
  DJoin join;
  join.machine_name = "before";
  // The saved form serves as a fingerprint of the object. The cases share one DJoin, so a field
  // changed by a failed call would also be seen in the cases after it.
  const std::string before = djoin::SaveToBase64(join, false);
  struct Case {
    const char* name;
    ActionIfExists action;
    const char* dc;
    std::string message;
  } cases[] = {
      {"wsfail", ActionIfExists::aieFail, "dc1.kavo.test",
       "Unable to prepare computer entry in the ldap server\r\nStatus code: 1\r\nErrMsg:\r\nComputer already existing"},
      {"wsfail", ActionIfExists::aieMove, "nodc.kavo.test", "Unable to retreive Domain Controller object"},
      {"wsnosid", ActionIfExists::aieFail, "dc1.kavo.test", "Unable to retrieve computer SID"},
  };
  // Each case stops at another step: wsfail exists, so aieFail refuses it; with aieMove it gets as
  // far as the unknown controller; wsnosid is created as a new account, and this slapd gives it no
  // SID.
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf([&] { join.PrepareFromLdap(*ldap, c.name, ou.dn(), "", c.dc, "", c.action, false); }),
              c.message);
    EXPECT_EQ(djoin::SaveToBase64(join, false), before);
  }
}

// A Registry.pol file with one DWORD value.
std::string RegistryPol(std::u16string_view key, std::u16string_view value, uint32_t number) {
  // One UTF-16 unit as two bytes, low byte first, so '[' becomes 5B 00. The brackets and
  // semicolons of the format are written this way too, not as single bytes.
  const auto unit = [](char16_t c) { return std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)}; };
  const auto dword = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The s suffix keeps the NUL bytes of the eight-byte header, which a plain literal would cut off
  // at the first NUL. The record then reads [key;value;type;size;data], with a NUL unit after key
  // and value.
  std::string out = "PReg\x01\0\0\0"s + unit(u'[');
  out += Utf16ToLittleEndian(key) + unit(0) + unit(u';') + Utf16ToLittleEndian(value) + unit(0) + unit(u';');
  // The first 4 is the registry type DWORD and the second the length of the data in bytes; they
  // are equal by coincidence.
  out += dword(4) + unit(u';') + dword(4) + unit(u';') + dword(number) + unit(u']');
  return out;
}

TEST(DJoinSession, ImportGroupPolicies) {
  auto ldap = AdminClient();
  SandboxOu ou(*ldap, "DJoinPolicies");
  TempDir gpt;
  std::filesystem::create_directories(gpt / "Machine");
  testing::WriteFile(gpt / "Machine/Registry.pol", RegistryPol(u"Software\\Kavo", u"Level", 7));
  AddEntry(*ldap, ou.Child("CN={A}"),
           {{"objectClass", "groupPolicyContainer"}, {"cn", "{A}"}, {"displayName", "Kavo Policy A"},
            {"gPCFileSysPath", gpt.str()}});
  // Policy B is a proper entry whose path leads to no file, so it can be found in the directory
  // but adds nothing to the count.
  AddEntry(*ldap, ou.Child("CN={B}"),
           {{"objectClass", "groupPolicyContainer"}, {"cn", "{B}"}, {"displayName", "Kavo Policy B"},
            {"gPCFileSysPath", gpt / "missing"}});

  DJoin join;
  EXPECT_EQ(join.ImportGroupPolicies(*ldap, "Kavo Policy A", "*"), 1);
  ASSERT_EQ(join.group_policies.size(), 1u);
  EXPECT_EQ(join.group_policies[0].name, "Kavo Policy A");
  ASSERT_EQ(join.group_policies[0].values.size(), 1u);
  const RegistryValue& value = join.group_policies[0].values[0];
  // Key and value name keep the terminating NUL they have in the file, hence the \0 inside a
  // string with a length.
  EXPECT_EQ(value.key_path, "Software\\Kavo\0"s);
  EXPECT_EQ(value.value_name, "Level\0"s);
  EXPECT_EQ(value.value_type, 4u);
  EXPECT_EQ(value.data, "\x07\0\0\0"s);

  struct Case {
    const char* display_name;
    const char* common_name;
    int imported;
  } cases[] = {
      {"", "{A}", 1},
      {"*", "", 1},                          // both policies; B's file is missing
      {"Kavo Policy B", "*", 0},
      {"Kavo Policy A", "{B}", 0},
      {"*)(objectClass=*", "", 0},          // a value, not a piece of filter
  };
  // An empty name puts no condition on that attribute, "*" accepts whatever it holds, and two
  // given names must both fit the same policy: A's display name with B's common name finds none. A
  // new DJoin per case keeps the policies apart.
  for (const Case& c : cases) {
    DJoin other;
    EXPECT_EQ(other.ImportGroupPolicies(*ldap, c.display_name, c.common_name), c.imported)
        << c.display_name << " " << c.common_name;
  }
  LdapClient unconnected;
  // Without a connection the result is -1, which callers can tell from 0, a search that imported
  // nothing.
  EXPECT_EQ(join.ImportGroupPolicies(unconnected, "*", "*"), -1);
}

}  // namespace
}  // namespace kavo
