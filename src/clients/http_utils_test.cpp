/*
 * Checks VerifyCertIsSystemBundle against a temporary base folder, with one table of values and
 * expected results.
 */
#include "clients/http_utils.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "packaging/server_chain.h"
#include "support/test_support.h"

namespace kavo {
namespace {

TEST(VerifyCertIsSystemBundleTest, Values) {
  ::kavo::testing::TempDir dir;
  // A base folder whose certifi bundle is the system bundle.
  const std::string certifi = dir / "lib/python3.11/site-packages/certifi/cacert.pem";
  ::kavo::testing::WriteFile(certifi, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  ::kavo::testing::WriteFile(dir / "copy.pem", ::kavo::testing::ReadFile(certifi));
  ::kavo::testing::WriteFile(dir / "other.pem", "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n");
  // Clears the path state before the temporary folder is set; the same call at the end keeps that
  // folder from reaching later tests.
  ResetPathsStateForTests();
  SetKavoBaseDir(dir.str());
  // Stops the test if another bundle was picked, since the path and copy cases below would then
  // compare with the wrong file.
  ASSERT_EQ(GetSystemCABundlePath(KavoBaseDir()), certifi);
  struct Case {
    std::string value;
    bool system;
  } cases[] = {
      {"1", true},
      {"", true},  // empty never means "no verification"
      {"0", false},
      {certifi, true},
      {dir / "copy.pem", true},  // byte-identical copy under another name
      {dir / "other.pem", false},
      {dir / "missing.pem", false},
      {dir.str(), false},
  };
  // other.pem differs from the bundle in one letter and has the same size, so only the comparison
  // of contents can reject it. The folder itself fails earlier, as it is not a regular file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(VerifyCertIsSystemBundle(c.value), c.system);
  }
  ResetPathsStateForTests();
}

}  // namespace
}  // namespace kavo
