/*
 * Checks how a machine's account and Kerberos domain are worked out from keytabs and krb5.conf
 * files, and what a search command without arguments leaves behind. The first two tests write
 * small files into a temporary folder and control the environment variables that choose between
 * them, so the machine's own setup does not decide the result. The last one runs the whole
 * application object with captured streams, and has to put back the process-wide state it changed.
 */
#include "cli/ldap_search.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/cmd_params.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/settings.h"
#include "cli/console.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "platform/gssapi_loader.h"
#include "support/keytab_writer.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::KeytabWriter;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

std::string Keytab(const std::vector<std::vector<std::string>>& principals, const std::string& realm) {
  KeytabWriter w;
  for (const auto& components : principals) w.Add(w.Entry(components, realm, 18, std::string(32, 'k'), 2));
  return w.bytes();
}

TEST(LdapSearch, KeytabMachineAccount) {
  TempDir dir;
  // The host entry comes first but has no "$@" and is skipped; PC01$ then wins over OTHER$ by its
  // position.
  WriteFile(dir / "machine.keytab", Keytab({{"host", "pc01.kavo.test"}, {"PC01$"}, {"OTHER$"}}, "KAVO.TEST"));
  WriteFile(dir / "service.keytab", Keytab({{"HTTP", "web.kavo.test"}}, "KAVO.TEST"));
  // The cut falls inside the first entry, so loading fails and the account stays empty.
  WriteFile(dir / "damaged.keytab", Keytab({{"PC01$"}}, "KAVO.TEST").substr(0, 20));
  const std::string machine = dir / "machine.keytab";
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> variable;
    const char* account;
    const char* realm;
  } cases[] = {
      {"given path, first machine entry", machine, std::nullopt, "pc01", "kavo.test"},
      {"KRB5_KTNAME as a path", "", machine, "pc01", "kavo.test"},
      // MIT's usual form of the variable.
      {"KRB5_KTNAME with FILE:", "", "FILE:" + machine, "pc01", "kavo.test"},
      {"another keytab type", "", "MEMORY:" + machine, "", ""},
      {"a keytab without machine", dir / "service.keytab", std::nullopt, "", ""},
      {"a damaged keytab", dir / "damaged.keytab", std::nullopt, "", ""},
      {"a missing file", dir / "missing.keytab", std::nullopt, "", ""},
      {"a folder", dir.str(), std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or removed for each row, so a KRB5_KTNAME from outside cannot leak in. In the MEMORY:
    // row the path after the colon does exist, yet the type alone rules it out.
    ScopedEnv variable("KRB5_KTNAME", c.variable);
    const KeytabMachineAccount found = GetKeytabMachineAccount(c.path);
    EXPECT_EQ(found.account, c.account);
    EXPECT_EQ(found.realm, c.realm);
  }
  ScopedEnv none("KRB5_KTNAME", std::nullopt);
  EXPECT_EQ(MachineKeytabPath(), "/etc/krb5.keytab");
  EXPECT_EQ(MachineKeytabPath("/x.keytab"), "/x.keytab");
}

TEST(LdapSearch, DefaultKerberosDomain) {
  TempDir dir;
  WriteFile(dir / "machine.keytab", Keytab({{"PC01$"}}, "CORP.TEST"));
  WriteFile(dir / "krb5.conf", "[libdefaults]\n  # default_realm = NOT.THIS\n  default_realm = KAVO.TEST\n");
  // default_realm counts only under [libdefaults]; here it stands under [realms], so the keytab's
  // realm is used.
  WriteFile(dir / "empty.conf", "[realms]\n  KAVO.TEST = {\n    default_realm = NOT.THIS\n  }\n");
  EXPECT_EQ(DefaultKerberosDomain(dir / "krb5.conf", dir / "machine.keytab"), "kavo.test");
  EXPECT_EQ(DefaultKerberosDomain(dir / "empty.conf", dir / "machine.keytab"), "corp.test");
  EXPECT_EQ(DefaultKerberosDomain(dir / "missing.conf", dir / "machine.keytab"), "corp.test");
  EXPECT_EQ(DefaultKerberosDomain(dir / "missing.conf", dir / "missing.keytab"), "");
  // A list as KRB5_CONFIG holds it: the first file naming a realm decides.
  const std::string list = (dir / "missing.conf") + ":" + (dir / "empty.conf") + ":" + (dir / "krb5.conf");
  // The keytab is missing, so the answer can only come from the third file of the list.
  EXPECT_EQ(DefaultKerberosDomain(list, dir / "missing.keytab"), "kavo.test");
  // The files the Kerberos library reads: KRB5_CONFIG, else the system's.
  {
    ScopedEnv variable("KRB5_CONFIG", list);
    EXPECT_EQ(Krb5ConfigPath(), list);
    EXPECT_EQ(DefaultKerberosDomain(Krb5ConfigPath(), dir / "missing.keytab"), "kavo.test");
  }
  ScopedEnv unset("KRB5_CONFIG", std::nullopt);
  EXPECT_EQ(Krb5ConfigPath(), "/etc/krb5.conf");
}

// The installation's GSSAPI library is chosen before anything else, even
// by a run that then stops for its missing search text.
TEST(LdapSearch, WithoutArgumentTheUsageAndTheGssapiPathAllTheSame) {
  TempDir base;
  TempDir home;
  ScopedEnv base_env("KAVOBASEDIR", base.str());
  ScopedEnv home_env("HOME", home.str());
  // The process-wide arguments are replaced too, and the previous ones kept to be restored below.
  const StringArray previous = ReplaceCmdArguments({"lds"});
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  SetConsoleStreamsForTesting(out, err);
  int exit_code = 0;
  {
    // The inner block destroys the application while the captured streams are still in place; its
    // exit code is copied out first.
    KavoGetApp app("/opt/kavo/kavo-get", {"lds"}, "", NativeCommands(), nullptr);
    app.DoRun();
    exit_code = app.exit_code();
  }
  SetConsoleStreamsForTesting(nullptr, nullptr);
  ReplaceCmdArguments(previous);
  ResetLoggerForTesting();
  ResetProgressForTesting();
  ResetPathsStateForTests();
  KavoSettings::ResetInstanceForTests();
  const std::string printed = testing::TakeContent(out);
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(exit_code, 1024);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the output and leaves the rest of the usage text open.
  EXPECT_EQ(printed.rfind("Missing search text argument.\r\nUsage: kavo-get lds ", 0), 0u) << printed;
  EXPECT_EQ(GssapiLibraryPath(), base / "lib/libgssapi_krb5.so");
}

}  // namespace
}  // namespace kavo
