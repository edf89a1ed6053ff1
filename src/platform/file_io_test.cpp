#include "platform/file_io.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::TempDir;

TEST(FileIo, AtomicWriteReplacesAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir / "kavo-get.ini";
  WriteFileAtomic(path, "one");
  WriteFileAtomic(path, "two");
  EXPECT_EQ(ReadWholeFile(path), "two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileIo, PrivateModeFromTheStartAndKeptOnRewrite) {
  TempDir dir;
  std::string path = dir / "key.pem";
  WriteFileAtomic(path, "secret", 0600);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  WriteFileAtomic(path, "secret2");  // default mode, but the file keeps its own
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileIo, ReplacedModeMakesAnOpenFilePrivate) {
  TempDir dir;
  std::string path = dir / "join.txt";
  WriteFileAtomic(path, "old", 0644);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  WriteFileAtomic(path, "password", 0600, ExistingFileMode::kReplace);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadWholeFile(path), "password");
}

// While a private file is rewritten, nothing in its folder may show its
// content with wider permissions: a watcher looks at every entry while
// large contents are written.
TEST(FileIo, RewriteOfAPrivateFileIsNeverReadableByOthers) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  WriteFileAtomic(path, "secret", 0600);
  std::atomic<bool> done{false};
  std::atomic<unsigned> widest{0};
  std::thread watcher([&] {
    while (!done) {
      DIR* folder = ::opendir(dir.str().c_str());
      if (!folder) continue;
      while (const dirent* entry = ::readdir(folder)) {
        struct stat st {};
        const std::string name = dir / entry->d_name;
        if (entry->d_name[0] != '.' && ::stat(name.c_str(), &st) == 0) widest |= st.st_mode & 0777;
      }
      ::closedir(folder);
    }
  });
  const std::string content(16 << 20, 'x');
  for (int i = 0; i < 4; ++i) WriteFileAtomic(path, content);  // default mode: the file keeps its own
  done = true;
  watcher.join();
  EXPECT_EQ(widest.load() & 077, 0u) << std::oct << widest.load();
}

TEST(FileIo, RewriteKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  WriteFileAtomic(path, "one", 0600);
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  WriteFileAtomic(path, "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadWholeFile(path), "two");
}

TEST(FileIo, ErrorsNameTheFile) {
  TempDir dir;
  std::string missing = dir / "no/such/file";
  try {
    ReadWholeFile(missing);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
  }
  EXPECT_THROW(WriteFileAtomic(missing, "x"), EFCreateError);
  EXPECT_THROW(ReadWholeFile(dir.str()), EFOpenError);
}

TEST(FileIo, AppendCreatesThenAppends) {
  TempDir dir;
  std::string path = dir / "log.txt";
  AppendToFile(path, "a");
  AppendToFile(path, "b");
  EXPECT_EQ(ReadWholeFile(path), "ab");
}

TEST(FileIo, NewFileNeverReplacesWhatIsThere) {
  TempDir dir;
  const std::string path = dir / "trusted.crt";
  WriteNewFile(path, "first", 0644);
  EXPECT_EQ(ReadWholeFile(path), "first");
  try {
    WriteNewFile(path, "second", 0644);
    FAIL() << "an existing file was replaced";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to create file \"" + path + "\": File exists");
  }
  EXPECT_EQ(ReadWholeFile(path), "first");
  // A link counts as something there, even one that leads nowhere.
  const std::string link = dir / "dangling.crt";
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), link.c_str()), 0);
  EXPECT_THROW(WriteNewFile(link, "x", 0644), EFCreateError);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // Nothing left behind by the refusals.
  EXPECT_EQ(testing::FolderContent(dir.path()), (std::set<std::string>{"trusted.crt", "dangling.crt"}));
  EXPECT_THROW(WriteNewFile(dir / "no/folder.crt", "x", 0644), EFCreateError);
}

}  // namespace
}  // namespace kavo
