#include "platform/peer_cache/peer_cache_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "platform/file_io.h"
#include "platform/path_parts.h"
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

// Newest first up to the size cap, less what files still being written
// hold; older than the age limit gone. A temporary whose writer is gone
// (its lock is free) goes at once, one still being written stays whatever
// its age.
TEST(PeerCacheStore, EvictsByAgeAndSizeOldestFirst) {
  TempDir dir;
  const std::string temp = dir / "temp";
  PeerCacheStore store({.temp_path = temp, .temp_max_mb = 1, .temp_max_minutes = 60});
  std::filesystem::create_directories(temp);
  const time_t now = 1'800'000'000;
  auto age = [&](const std::string& path, time_t seconds) {
    const struct utimbuf times = {now - seconds, now - seconds};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  };
  auto put = [&](const std::string& name, size_t size, time_t age_seconds) {
    WriteFile(temp + "/" + name, std::string(size, 'x'));
    age(temp + "/" + name, age_seconds);
  };
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd'), e(32, 'e');
  PeerCacheTemporary writing(temp, e);  // a writer at work, for hours
  ASSERT_TRUE(WriteAll(writing.fd(), std::string(300 * 1024, 'w')));
  age(writing.path(), 2 * 3600);
  put(a, 600 * 1024, 10);              // newest: kept beside what is being written
  put(b, 300 * 1024, 20);              // beyond the size with them: evicted
  put(c, 100 * 1024, 30);              // still fits
  put(d, 10, 2 * 3600);                // too old
  put(b + ".tmp12_cd", 10, 5);         // a dead writer's, young: removed
  put("other", 10, 2 * 3600);          // not the cache's: untouched
  store.Evict(now);
  EXPECT_EQ(FolderContent(temp), (std::set<std::string>{a, c, LeafOf(writing.path()), "other"}));
}

// A temporary is the writer's own, locked while it writes: gone with it,
// unless it was renamed into the cache; a lock left free by a writer that
// died lets the next trimming remove it.
TEST(PeerCacheStore, ATemporaryIsRemovedWithItsWriter) {
  TempDir dir;
  const std::string digest(32, 'a');
  std::string path;
  {
    PeerCacheTemporary temporary(dir.str(), digest);
    path = temporary.path();
    EXPECT_EQ(LeafOf(path).rfind(digest + ".tmp" + std::to_string(::getpid()) + "_", 0), 0u) << path;
    EXPECT_FALSE(RemoveTemporaryOfDeadWriter(path)) << "its writer holds it";
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    PeerCacheTemporary temporary(dir.str(), digest);
    path = temporary.path();
    ASSERT_EQ(::rename(path.c_str(), (dir / digest).c_str()), 0);
    temporary.Release();
  }
  EXPECT_EQ(FolderContent(dir.path()), std::set<std::string>{digest});
  WriteFile(dir / (digest + ".tmp99_00"), "left by a writer that died");
  EXPECT_TRUE(RemoveTemporaryOfDeadWriter(dir / (digest + ".tmp99_00")));
  EXPECT_EQ(FolderContent(dir.path()), std::set<std::string>{digest});
}

// Each file that joins trims the folder at once: what aged out and what
// no longer fits go, the newcomer stays; a file over the whole cap never
// joins, by either way in.
TEST(PeerCacheStore, AFileJoiningTrimsTheFolder) {
  TempDir dir;
  const std::string temp = dir / "temp";
  PeerCacheStore store({.temp_path = temp, .temp_min_bytes = 1, .temp_max_mb = 1, .temp_max_minutes = 60});
  std::filesystem::create_directories(temp);
  const time_t now = ::time(nullptr);
  auto put = [&](const std::string& path, size_t size, time_t age_seconds) {
    WriteFile(path, std::string(size, 'x'));
    const struct utimbuf times = {now - age_seconds, now - age_seconds};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  };
  const std::string stale(32, 'a'), older(32, 'b');
  put(temp + "/" + stale, 10, 30 * 86400);
  put(temp + "/" + older, 600 * 1024, 10);
  put(temp + "/" + older + ".tmp99_00", 10, 30 * 86400);  // a writer that died

  const std::string joining = std::string(600 * 1024, 'j');
  WriteFile(dir / "joining", joining);
  const std::string joining_md5 = PeerFileDigestHexa(dir / "joining", stale);
  ASSERT_TRUE(store.Add(joining_md5, dir / "joining"));
  EXPECT_EQ(FolderContent(temp), std::set<std::string>{joining_md5});

  WriteFile(dir / "big", std::string(1024 * 1024 + 1, 'b'));
  const std::string big_md5 = PeerFileDigestHexa(dir / "big", stale);
  EXPECT_FALSE(store.Add(big_md5, dir / "big"));
  const std::string adopted_temporary = temp + "/" + big_md5 + ".tmp1_ff";
  std::filesystem::copy_file(dir / "big", adopted_temporary);
  EXPECT_FALSE(store.AdoptVerified(big_md5, adopted_temporary));
  EXPECT_EQ(FolderContent(temp), (std::set<std::string>{joining_md5, big_md5 + ".tmp1_ff"}))
      << "the refused temporary is still the caller's";

  // A verified temporary that fits joins the same way and trims.
  const std::string small = std::string(700 * 1024, 's');
  WriteFile(dir / "small", small);
  const std::string small_md5 = PeerFileDigestHexa(dir / "small", stale);
  std::filesystem::remove(adopted_temporary);
  std::filesystem::copy_file(dir / "small", temp + "/" + small_md5 + ".tmp1_ee");
  ASSERT_TRUE(store.AdoptVerified(small_md5, temp + "/" + small_md5 + ".tmp1_ee"));
  EXPECT_EQ(FolderContent(temp), std::set<std::string>{small_md5});
  EXPECT_EQ(ReadFile(store.Find(small_md5)), small);
}

}  // namespace
}  // namespace kavo
