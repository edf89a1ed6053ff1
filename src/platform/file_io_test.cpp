#include "platform/file_io.h"

#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace kavo
