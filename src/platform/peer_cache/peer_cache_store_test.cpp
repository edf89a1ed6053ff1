#include "platform/peer_cache/peer_cache_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "support/test_support.h"

namespace kavo {
namespace {

using testing::FolderContent;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The published test vectors of "abc".
TEST(PeerCacheStore, FileDigestMatchesKnownValues) {
  TempDir dir;
  WriteFile(dir / "f", "abc");
  EXPECT_EQ(PeerFileDigestHexa(dir / "f", std::string(32, '0')), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(PeerFileDigestHexa(dir / "f", std::string(40, '0')), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(PeerFileDigestHexa(dir / "f", std::string(64, '0')),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PeerCacheStore, KeepsOnlyVerifiedFilesUnderTheirDigest) {
  TempDir dir;
  PeerCacheStore store({.temp_path = dir / "temp", .temp_min_bytes = 3, .perm_path = dir / "perm"});
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";  // "abc"
  WriteFile(dir / "abc", "abc");
  WriteFile(dir / "abd", "abd");
  WriteFile(dir / "ab", "ab");
  EXPECT_EQ(store.Find(md5), "");
  EXPECT_FALSE(store.Add(md5, dir / "abd")) << "wrong content";
  EXPECT_EQ(FolderContent(dir.path() / "temp"), std::set<std::string>{}) << "nothing left of the refused file";
  EXPECT_FALSE(store.Add(md5, dir / "ab")) << "below the minimum size";
  EXPECT_FALSE(store.Add("../abc", dir / "abc"));
  EXPECT_TRUE(store.Add(md5, dir / "abc"));
  EXPECT_EQ(store.Find(md5), (dir.path() / "temp" / md5).string());
  EXPECT_EQ(ReadFile(store.Find(md5)), "abc");
  EXPECT_EQ(FolderContent(dir.path() / "temp"), std::set<std::string>{md5});
  EXPECT_TRUE(store.Add(md5, dir / "abc")) << "held already";
  std::string upper = md5;
  upper[0] = '9';
  upper[1] = 'A';
  EXPECT_EQ(store.Find(upper), "") << "upper case is not a cache name";
  EXPECT_EQ(store.Find(".."), "");
}

TEST(PeerCacheStore, EvictsByAgeAndSizeOldestFirst) {
  TempDir dir;
  const std::string temp = dir / "temp";
  PeerCacheStore store({.temp_path = temp, .temp_max_mb = 1, .temp_max_minutes = 60});
  std::filesystem::create_directories(temp);
  const time_t now = 1'800'000'000;
  auto put = [&](const std::string& name, size_t size, time_t age_seconds) {
    WriteFile(temp + "/" + name, std::string(size, 'x'));
    const struct utimbuf times = {now - age_seconds, now - age_seconds};
    ASSERT_EQ(::utime((temp + "/" + name).c_str(), &times), 0);
  };
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
  put(a, 600 * 1024, 10);   // newest: kept
  put(b, 300 * 1024, 20);   // fits in 1 MiB with a
  put(c, 300 * 1024, 30);   // beyond the size: evicted
  put(d, 10, 2 * 3600);     // too old
  put(a + ".tmp12_ab", 5 * 1024 * 1024, 5);  // a writer at work: kept
  put(b + ".tmp12_cd", 10, 2 * 3600);        // a dead writer's: removed
  put("other", 10, 2 * 3600);                // not the cache's: untouched
  store.Evict(now);
  EXPECT_EQ(FolderContent(temp), (std::set<std::string>{a, b, a + ".tmp12_ab", "other"}));
}

}  // namespace
}  // namespace kavo
