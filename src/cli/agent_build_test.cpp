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

}  // namespace
}  // namespace kavo
