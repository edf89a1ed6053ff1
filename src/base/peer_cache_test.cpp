/*
 * Drives the peer cache through its free functions and checks what callers rely on: results,
 * exceptions, the secret in force and the log. The process set up is global, so the tests that set
 * one up also free it before they end, and the options test only converts values. The tests that
 * need a serving process listen on a loopback address with a free port and keep their cache in a
 * temporary folder. Secrets are checked indirectly, by validating the token a local lookup
 * returns.
 */
#include "base/peer_cache.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/errors.h"
#include "platform/hash_algo.h"
#include "platform/http_server.h"
#include "platform/openssl.h"
#include "support/loopback_socket.h"
#include "support/test_support.h"

namespace kavo {
namespace {

TEST(PeerCache, AFailedStartStillAnswersTrueAndIsRetriedLater) {
  testing::TempDir dir;
  PeerCacheSettings settings;
  settings.interface_name = "203.0.113.9";  // no address of this machine
  settings.cache_temp_path = dir / "temp";
  // The exception of the failed start is caught and logged inside, so only Running() tells that
  // nothing listens.
  ASSERT_TRUE(PeerCacheStart("8C3F2B1A-1111-2222-3333-444455556666", settings, "secret", ""));
  const std::shared_ptr<KavoMGetProcess> process = CurrentPeerCacheProcess();
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->Running());
  // Without its dashes the GUID is 32 hexadecimal digits, or 16 bytes, so it is kept in lower case
  // instead of being replaced by an HMAC.
  EXPECT_EQ(process->options().uuid, "8c3f2b1a111122223333444455556666");
  EXPECT_EQ(RunningPeerCacheProcess(), nullptr) << "the retry fails again";

  // Freed while a download holds it: the holder keeps a valid object.
  PeerCacheFree();
  EXPECT_EQ(CurrentPeerCacheProcess(), nullptr);
  EXPECT_EQ(process->store().options().temp_path, dir / "temp");
}

// Whether the process's local lookup hands out tokens made under `secret`.
bool TokensUse(KavoMGetProcess& process, const std::string& md5, const std::string& secret) {
  // A missing file and a token under another secret both give false, so an expected false proves
  // something only beside a true for the same md5.
  const auto lookup = process.LocalLookup("http://repo.example/kavo/pkg.kavo", md5);
  if (!lookup) return false;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The token starts at offset 22 of the second value; substr throws if that value is shorter.
  return CheckPeerBearerToken(DerivePeerCacheKey(secret), lookup->second.substr(22), md5, now);
}

// What the Python functions query and change: status, start, secret, free.
TEST(PeerCache, StatusStartSecretAndFreeOfTheProcessSetUp) {
  SetHttpServerModulePath(KAVO_HTTP_SERVER_MODULE);
  // Clears whatever an earlier test left set up; the result is ignored because either answer is
  // fine here.
  PeerCacheFree();
  EXPECT_TRUE(PeerCacheStatus().is_null());
  EXPECT_THROW(PeerCacheStartCurrent(), EKavoException);
  // "41" is valid hexadecimal, so it passes the checks of the text and the throw comes from the
  // absent process.
  EXPECT_THROW(PeerCacheSetSecret("41"), EKavoException);
  EXPECT_FALSE(PeerCacheFree());

  testing::TempDir dir;
  PeerCacheSettings settings;
  settings.interface_name = "127.0.0.7";
  settings.port = testing::FreeLoopbackPort();
  settings.AddOption(PeerCacheOption::kHttpDirect);
  settings.cache_temp_path = dir / "temp";
  const std::string uuid = "8C3F2B1A-1111-2222-3333-444455556666";
  ASSERT_TRUE(PeerCacheInit(uuid, settings, "old", ""));
  Json status = PeerCacheStatus();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["settings"]["Port"], settings.port);
  EXPECT_EQ(status["settings"]["Uuid"], uuid);
  EXPECT_EQ(status["settings"]["Options"], Json::array({"pcoHttpDirect"}));
  EXPECT_EQ(status["interface"], "");

  // "414" has an odd length: twice the decoded byte count can never equal 3, so it is refused.
  for (const char* bad : {"", "not hexadecimal", "414"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(PeerCacheSetSecret(bad), EKavoException);
  }
  // Not running: kept for the start.
  EXPECT_EQ(PeerCacheSetSecret("6e6577"), std::nullopt);
  ASSERT_TRUE(PeerCacheStartCurrent());
  status = PeerCacheStatus();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["interface"], "127.0.0.7:" + std::to_string(settings.port));

  const std::string content = CryptoRandom(4096);
  testing::WriteFile(dir / "pkg.kavo", content);
  Hasher hasher(HashAlgo::kMd5);
  hasher.Update(content);
  const std::string md5 = hasher.FinalHex();
  std::shared_ptr<KavoMGetProcess> first = CurrentPeerCacheProcess();
  ASSERT_TRUE(first->store().Add(md5, dir / "pkg.kavo"));
  // 6e 65 77 are the bytes of "new", which replaced "old" before the start.
  EXPECT_TRUE(TokensUse(*first, md5, "new"));
  EXPECT_FALSE(TokensUse(*first, md5, "old"));

  // Running: a new process with the new secret replaces it (on the same
  // port: nothing may hold the old one).
  first.reset();
  // 6f 74 68 65 72 spells "other". True means that the replacement runs, where the earlier call on
  // a stopped process gave no value.
  EXPECT_EQ(PeerCacheSetSecret("6f74686572"), true);
  const std::shared_ptr<KavoMGetProcess> second = CurrentPeerCacheProcess();
  EXPECT_EQ(second->settings().uuid, uuid);
  EXPECT_TRUE(TokensUse(*second, md5, "other")) << "the new process shares the cache folder";
  EXPECT_FALSE(TokensUse(*second, md5, "new"));

  EXPECT_TRUE(PeerCacheFree());
  EXPECT_TRUE(PeerCacheStatus().is_null());
}

TEST(PeerCache, OptionsFromSettings) {
  PeerCacheSettings settings;
  settings.port = 9000;
  settings.AddOption(PeerCacheOption::kNoServer);
  settings.AddOption(PeerCacheOption::kHttpDirect);
  const PeerCacheProcessOptions o = PeerCacheOptionsFrom("rnd-not-a-guid", settings, "plain", "");
  EXPECT_EQ(o.port, 9000);
  EXPECT_TRUE(o.no_server);
  EXPECT_TRUE(o.http_direct);
  EXPECT_FALSE(o.self_signed_https);
  // The text is no GUID, so the 64 hexadecimal digits of its HMAC-SHA-256 are cut to 32.
  EXPECT_EQ(o.uuid.size(), 32u);
  EXPECT_EQ(o.secret, "plain");
  EXPECT_EQ(PeerCacheOptionsFrom("x", settings, "plain", "41420a").secret, "AB\n") << "the hexadecimal secret wins";
}

// Under the secret every installation knows, the peer cache says so in its
// log, once however often it starts; under a secret of its own, never.
TEST(PeerCache, TheBuiltInSecretIsNamedOnceInTheLog) {
  SetHttpServerModulePath(KAVO_HTTP_SERVER_MODULE);
  testing::TempDir dir;
  PeerCacheSettings settings;
  settings.interface_name = "127.0.0.7";
  settings.port = testing::FreeLoopbackPort();
  settings.cache_temp_path = dir / "temp";
  const auto count_in_log = [&] {
    // Lines still buffered would be missed by the read below.
    PeercacheLog().Flush();
    const std::string log = testing::ReadFile(PeercacheLog().FilePath());
    size_t count = 0;
    for (size_t at = 0; (at = log.find("built-in default secret", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  const auto start = [&](const std::string& secret) {
    // Init sets up the log itself, so the test's own log settings must come after it, and before
    // the start that may write the warning. A failed ASSERT here leaves only the lambda, not the
    // test.
    ASSERT_TRUE(PeerCacheInit("8C3F2B1A-1111-2222-3333-444455556666", settings, secret, ""));
    LogFileSettings log;
    log.destination_path = dir.str() + "/";
    log.custom_file_name = "peercache";
    PeercacheLog().Configure(log);
    PeercacheLog().SetLevels(LogFileLevels::All());
    ASSERT_TRUE(PeerCacheStartCurrent());
  };
  // This goes first because the once-only flag lasts for the whole program run: a start under
  // another secret does not set it, and an earlier successful start under the default one would
  // leave the loop below nothing to count.
  start("a secret of our own");
  EXPECT_EQ(count_in_log(), 0u);
  PeerCacheFree();
  for (int i = 0; i < 2; ++i) {
    start(std::string(kDefaultPeercacheSecret));
    EXPECT_EQ(count_in_log(), 1u);
    PeerCacheFree();
  }
}

}  // namespace
}  // namespace kavo
