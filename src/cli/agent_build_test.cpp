#include "cli/agent_build.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "packaging/zip_utils.h"
#include "support/pe_fixture.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::TempDir;

// The copy is named after the data's hash, put before the extension of
// the file name (a dot in a folder name is no extension).
TEST(StuffExe, CopyNamedAfterTheDataHashBesideTheSource) {
  TempDir dir;
  const std::string image =
      testing::WithCertificateTable(testing::BuildPeWithVersion({}), {{0x0200, 2, testing::TestSignedData()}});
  KavoGetApp app("kavo-get", {}, "", NativeCommands(), nullptr);
  const std::string hash = Sha256Hex("{\"a\": 1}");
  const struct {
    std::string source;
    std::string copy;
  } cases[] = {
      {"setup.exe", "setup-" + hash + ".exe"},
      {"v2.1/setup.x.exe", "v2.1/setup.x-" + hash + ".exe"},
      {"v2.1/setup", "v2.1/setup-" + hash},
  };
  for (const auto& c : cases) {
    testing::WriteFile(dir / c.source, image);
    EXPECT_EQ(app.StuffExe(dir / c.source, "{\"a\": 1}"), dir / c.copy);
    EXPECT_EQ(app.GetStuff(dir / c.copy, hash), "{\"a\": 1}");
  }
  EXPECT_EQ(testing::ThrownMessage([&] { app.GetStuff(dir / cases[0].copy, Sha256Hex("other")); }),
            "Unexpected embedded data hash mismatch: expected " + Sha256Hex("other") + ", actual " + hash);
  EXPECT_EQ(app.GetStuff(dir / "setup.exe"), "");
}

// The configuration name: the option config-name, else the config file's
// name unless it is one of the tool's own configurations.
TEST(AgentConfigurationName, FromTheOptions) {
  const struct {
    std::string_view config_name, config, expected;
  } cases[] = {
      {"office", "/etc/branch.ini", "office"},
      {"", "", "default"},
      {"", "kavoconsole", "default"},
      {"", "/opt/kavo/kavo-get.ini", "default"},
      {"", "/home/a/.config/kavoconsole/kavoconsole.ini", "default"},
      {"", "/etc/kavo/branch-12.ini", "branch-12"},
      {"", "branch", "branch"},
      {"", "/etc/kavo/.ini", "default"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AgentConfigurationName(c.config_name, c.config, "/opt/kavo/kavo-get.ini",
                                     "/home/a/.config/kavoconsole/kavoconsole.ini"),
              c.expected)
        << c.config;
}

// The kavoupgrade package follows the server's repository.
TEST(KavoUpgradeVersion, NextRevisionOfTheSameInstallerVersion) {
  const struct {
    std::string_view best;
    std::string_view expected;
  } cases[] = {
      {"", "2.7.0.100-0"},             // no such package yet
      {"2.7.0.100-4", "2.7.0.100-5"},  // the next revision
      {"2.7.0.99-12", "2.7.0.100-0"},  // another installer version
      {"2.7.0.1000-3", "2.7.0.100-0"},
      {"2.7.0.100", "2.7.0.100-1"},  // no revision: revision 0
      {"2.7.0.100-09", "2.7.0.100-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(NextKavoUpgradeVersion(c.best, "2.7.0.100"), c.expected) << c.best;
  for (std::string_view bad : {"2.7.0.100-", "2.7.0.100-4a", "2.7.0.100-+4", "2.7.0.100-4-1", "2.7.0.100-99999999999"}) {
    std::string expected = "\"";
    expected.append(bad.substr(10)).append("\" is an invalid integer");
    EXPECT_EQ(testing::ThrownMessage([&] { NextKavoUpgradeVersion(bad, "2.7.0.100"); }), expected) << bad;
  }
}

}  // namespace
}  // namespace kavo
