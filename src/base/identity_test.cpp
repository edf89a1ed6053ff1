/*
 * Checks the naming rules on tables of chosen host names and Samba files, and the getters for this
 * machine against direct system calls or the matching rule function. Environment overrides sit in
 * their own blocks, and a block that reads the user name first sets or clears the variables it
 * depends on.
 */
#include "base/identity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "base/smbios.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(IdentityTest, HostNameParts) {
  struct Case {
    const char* host;
    const char* computer;
    const char* domain;
  };
  // The edge rows are the dots at either end: a leading one keeps the computer name whole yet
  // still yields a domain, a trailing one yields an empty domain.
  const Case cases[] = {
      {"host.sub.example.org", "host", "sub.example.org"},
      {"host", "host", ""},
      {".hidden", ".hidden", "hidden"},
      {"trailing.", "trailing", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputerNameOf(c.host), c.computer) << c.host;
    EXPECT_EQ(DNSDomainOf(c.host), c.domain) << c.host;
  }
  // 300 characters follow the dot, so the domain is cut to 255.
  EXPECT_EQ(DNSDomainOf("h." + std::string(300, 'd')).size(), 255u);
}

TEST(IdentityTest, UserNameFromTheEnvironment) {
  {
    ScopedEnv logname("LOGNAME", "alice");
    // Both variables are set to different names, so the result shows which one wins.
    ScopedEnv user("USER", "bob");
    EXPECT_EQ(GetUserName(), "alice");
    EXPECT_EQ(UserAtDomainOf("pc.corp.example"), "alice@corp.example");
    EXPECT_EQ(UserAtDomainOf("pc"), "alice");
  }
  {
    // A variable that is set but empty must fall through to USER just like an unset one.
    ScopedEnv logname("LOGNAME", "");
    ScopedEnv user("USER", "bob");
    EXPECT_EQ(GetUserName(), "bob");
  }
  {
    ScopedEnv logname("LOGNAME", std::nullopt);
    ScopedEnv user("USER", std::nullopt);
    EXPECT_EQ(GetUserName(), "");
    EXPECT_EQ(UserAtDomainOf("pc.corp.example"), "@corp.example");
    // Without either variable (a service, cron, "env -i") the process
    // still runs as an account.
    const passwd* account = ::getpwuid(::geteuid());
    // Stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(GetProcessUserName(), account->pw_name);
  }
  ScopedEnv logname("LOGNAME", std::nullopt);
  ScopedEnv user("USER", "bob");
  // USER alone is enough, so the account database must not override it.
  EXPECT_EQ(GetProcessUserName(), "bob");
}

TEST(IdentityTest, AccountNameOfAUserId) {
  EXPECT_EQ(AccountName(0), "root");
  // An id without account is shown as its number.
  uid_t unknown = 4000000000u;
  while (::getpwuid(unknown) != nullptr) --unknown;
  // The loop above walked down from a high id until the database knew none, so the test holds on
  // machines that do use such ids.
  EXPECT_EQ(AccountName(unknown), std::to_string(unknown));
}

TEST(IdentityTest, ThisMachinesNames) {
  // The extra byte leaves room for the terminating NUL of a name of full length.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name), 0);
  const std::string host = GetSystemHostName();
  EXPECT_EQ(host, name);
  EXPECT_EQ(GetComputerName(), ComputerNameOf(host));
  EXPECT_EQ(GetDNSDomain(), DNSDomainOf(host));
  // Fixes the user part, so that the comparison below does not hinge on who runs the test.
  ScopedEnv logname("LOGNAME", "carol");
  EXPECT_EQ(GetUserAtDomain(), UserAtDomainOf(host));
}

TEST(IdentityTest, WorkgroupFromSambaConfiguration) {
  struct Case {
    const char* content;
    const char* expected;
  };
  // The later rows pin the finer rules: trailing blanks stay, a tab after "=" goes, a line without
  // "=" is returned itself, and the capital in "Workgroup" prevents a match.
  const Case cases[] = {
      {"[global]\n   workgroup = OFFICE\n   security = user\n", "OFFICE"},
      // Comment lines are skipped: the first other line holding the word wins.
      {"[global]\n; workgroup = OLD\nworkgroup = NEW\n", "NEW"},
      {"# Change this to the workgroup/NT-domain name\n   workgroup = WORKGROUP\n", "WORKGROUP"},
      {"  #   workgroup = OLD\n\t;workgroup = OLDER\n", ""},
      {"workgroup = HOME  \n", "HOME  "},
      {"workgroup =\tTABBED\r\n", "TABBED"},
      {"  workgroup\n", "workgroup"},
      {"Workgroup = UPPER\n", ""},
      {"[global]\nsecurity = user\n", ""},
      {"", ""},
  };
  TempDir dir;
  const std::string conf = dir / "smb.conf";
  for (const Case& c : cases) {
    // Every row replaces the content of the same file.
    testing::WriteFile(conf, c.content);
    EXPECT_EQ(GetWorkgroupNameFrom(conf), c.expected) << c.content;
  }
  EXPECT_EQ(GetWorkgroupNameFrom(dir / "missing.conf"), "");
  EXPECT_EQ(GetWorkgroupNameFrom(dir.str()), "");  // a folder, not a file
}

TEST(IdentityTest, IPFromHostName) {
  EXPECT_EQ(GetIPFromHostName("127.0.0.1"), "127.0.0.1");
  // rfind with position 0 can match only at the start, so this is a prefix test; any 127.x address
  // is accepted for localhost.
  EXPECT_EQ(GetIPFromHostName("localhost").rfind("127.", 0), 0u);
  EXPECT_EQ(GetIPFromHostName(""), "");
}

TEST(IdentityTest, FirmwareGettersReadTheirOwnText) {
  const SmbiosBasicInfo& info = GetSmbiosBasicInfo();
  // Pairing each getter with its own field catches a getter that returns a neighbour's text,
  // provided the two texts differ on this machine.
  const std::pair<std::string (*)(), std::string> cases[] = {
      {&GetBiosUuid, info.uuid},
      {&GetBiosSerialNumber, info.serial},
      {&GetBiosVendor, info.bios_vendor},
      {&GetBiosVersion, info.bios_version},
      {&GetBiosDate, info.bios_date},
      {&GetBiosProductName, info.product_name},
      {&GetBiosBoardManufacturer, info.board_manufacturer},
      {&GetBiosBoardAssetTag, info.board_asset_tag},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first(), cases[i].second) << i;
}

}  // namespace
}  // namespace kavo
