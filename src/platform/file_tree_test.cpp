#include "platform/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::TempDir;

// A chain of `depth` folders "d" below `root`, made by descriptor (its
// paths are far longer than PATH_MAX), with a file in every 500th folder.
void MakeDeepChain(const std::string& root, int depth) {
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(current.valid());
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(current.get(), "d", 0755), 0) << i;
    current = UniqueFd(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(current.valid()) << i;
    if (i % 500 == 0) {
      UniqueFd file(::openat(current.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      ASSERT_TRUE(file.valid());
    }
  }
}

TEST(FileTree, WalkVisitsEverythingOnceWithoutFollowingLinks) {
  TempDir dir;
  const std::string outside = dir / "outside";
  testing::WriteFile(outside + "/kept.txt", "outside");
  const std::string root = dir / "root";
  testing::WriteFile(root + "/a/b/c.txt", "c");
  testing::WriteFile(root + "/a/skipped/x.txt", "x");
  testing::WriteFile(root + "/top.txt", "t");
  std::filesystem::create_symlink(outside, root + "/a/link");

  std::vector<std::string> seen;
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  WalkTree(top.get(), root,
           {.enter = [&](int, const std::string& name, const std::string& relative) {
              seen.push_back("enter " + relative);
              return name != "skipped";
            },
            .other = [&](int, const std::string&, const std::string& relative) { seen.push_back(relative); },
            .leave = [&](int, const std::string&, const std::string& relative) {
              seen.push_back("leave " + relative);
            }});
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/b/c.txt", "a/link", "enter a", "enter a/b", "enter a/skipped",
                                            "leave a", "leave a/b", "top.txt"}));
}

// A path-based removal fails with ENAMETOOLONG below PATH_MAX; the tree of
// a hostile archive is 2,100 folders deep.
TEST(FileTree, RemovesTreesOfAnyDepthAndNeverFollowsLinks) {
  TempDir dir;
  const std::string outside = dir / "outside";
  testing::WriteFile(outside + "/kept.txt", "outside");
  const std::string root = dir / "root";
  std::filesystem::create_directories(root + "/side");
  std::filesystem::create_symlink(outside, root + "/side/link");
  MakeDeepChain(root, 2100);

  RemoveTree(root);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
  EXPECT_EQ(testing::ReadFile(outside + "/kept.txt"), "outside");

  // A link is removed, not what it leads to; what is not there is no error.
  const std::string link = dir / "link";
  std::filesystem::create_symlink(outside, link);
  RemoveTree(link + "/");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_TRUE(std::filesystem::exists(outside + "/kept.txt"));
  EXPECT_NO_THROW(RemoveTree(dir / "missing"));
  EXPECT_NO_THROW(RemoveTree(dir / "missing/below"));
  EXPECT_THROW(RemoveTree(dir / ".."), EInOutError);
}

// Without its capabilities, root too meets the read-only folder.
TEST(FileTree, RemovalFailureNamesWhatStays) {
  TempDir dir;
  const std::string root = dir / "root";
  testing::WriteFile(root + "/locked/file.txt", "x");
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0555), 0);
  try {
    testing::RunWithoutPrivileges([&] { RemoveTree(root); });
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Unable to delete \"" + root + "/locked/file.txt\": Permission denied");
  }
  EXPECT_EQ(testing::ReadFile(root + "/locked/file.txt"), "x");
  ::chmod((root + "/locked").c_str(), 0755);
}

// A work folder: private from its first moment, in the folder asked, gone
// with whatever was put in it (a link's target untouched).
TEST(FileTree, PrivateFolderIsPrivateAndLeavesNothing) {
  TempDir dir;
  testing::WriteFile(dir / "outside/kept.txt", "x");
  std::string path;
  {
    const PrivateFolder folder(dir.str(), ".work-");
    path = folder.path();
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), dir.str());
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with(".work-"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    testing::WriteFile(path + "/a/b/c.txt", "y");
    std::filesystem::create_directory_symlink(dir / "outside", path + "/link");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(testing::ReadFile(dir / "outside/kept.txt"), "x");

  const std::string missing = dir / "missing";
  EXPECT_EQ(testing::ThrownMessage([&] { PrivateFolder folder(missing, ".work-"); }),
            "Unable to create a private folder in \"" + missing + "\": No such file or directory");
}

}  // namespace
}  // namespace kavo
