#include "base/peer_cache.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kavo {
namespace {

TEST(PeerCache, AFailedStartStillAnswersTrueAndIsRetriedLater) {
  testing::TempDir dir;
  PeerCacheSettings settings;
  settings.interface_name = "203.0.113.9";  // no address of this machine
  settings.cache_temp_path = dir / "temp";
  ASSERT_TRUE(PeerCacheStart("8C3F2B1A-1111-2222-3333-444455556666", settings, "secret", ""));
  const std::shared_ptr<KavoMGetProcess> process = CurrentPeerCacheProcess();
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->Running());
  EXPECT_EQ(process->options().uuid, "8c3f2b1a111122223333444455556666");
  EXPECT_EQ(RunningPeerCacheProcess(), nullptr) << "the retry fails again";

  // Freed while a download holds it: the holder keeps a valid object.
  PeerCacheFree();
  EXPECT_EQ(CurrentPeerCacheProcess(), nullptr);
  EXPECT_EQ(process->store().options().temp_path, dir / "temp");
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
  EXPECT_EQ(o.uuid.size(), 32u);
  EXPECT_EQ(o.secret, "plain");
  EXPECT_EQ(PeerCacheOptionsFrom("x", settings, "plain", "41420a").secret, "AB\n") << "the hexadecimal secret wins";
}

}  // namespace
}  // namespace kavo
