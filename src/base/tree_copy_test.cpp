/*
 * Runs CopyDirTree on real folders inside temporary directories. The tests build the same small
 * source tree with MakeSource, arrange the target or add special entries, and compare the outcome
 * with kSourceTree or with file contents. They cover replacement, refused targets, a missing
 * parent, partial failure and links.
 */
#include "base/tree_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "platform/errors.h"
#include "support/test_support.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedCurrentDir;
using testing::TempDir;
using testing::TreeOf;
using testing::WriteFile;

// src/ with a.txt, .hidden, sub/b.txt, sub/deep/c.txt, empty/.
void MakeSource(const TempDir& dir) {
  WriteFile(dir / "src/a.txt", "a");
  WriteFile(dir / "src/.hidden", "h");
  WriteFile(dir / "src/sub/b.txt", "b");
  WriteFile(dir / "src/sub/deep/c.txt", "c");
  // A folder without files shows that folders are copied for themselves, not just as parents of
  // files.
  fs::create_directories(dir / "src/empty");
}

// Must match what MakeSource creates; folders are listed as entries of their own.
const std::set<std::string> kSourceTree = {"a.txt",    ".hidden",        "sub",  "sub/b.txt",
                                           "sub/deep", "sub/deep/c.txt", "empty"};

TEST(CopyDirTree, CopiesEverythingAndReplacesFiles) {
  TempDir dir;
  MakeSource(dir);
  // The old text is longer than the new one, so overwriting in place without truncation would
  // leave a tail and fail the content check.
  WriteFile(dir / "dst/a.txt", "old content, longer than the new one");
  WriteFile(dir / "dst/kept.txt", "kept");
  EXPECT_TRUE(CopyDirTree(dir / "src", dir / "dst"));
  std::set<std::string> expected = kSourceTree;
  // Entries found only in the target survive: the copy merges and does not delete.
  expected.insert("kept.txt");
  EXPECT_EQ(TreeOf(dir / "dst"), expected);
  EXPECT_EQ(ReadFile(dir / "dst/a.txt"), "a");
  EXPECT_EQ(ReadFile(dir / "dst/sub/deep/c.txt"), "c");
  // Relative names work from the current folder.
  bool relative = false;
  {
    const ScopedCurrentDir in_dir(dir.path());
    relative = CopyDirTree("src/", "./dst2");
  }
  EXPECT_TRUE(relative);
  EXPECT_EQ(TreeOf(dir / "dst2"), kSourceTree);
}

TEST(CopyDirTree, TargetInsideTheSourceCopiesNothing) {
  struct Case {
    std::string label;
    // A function rather than a string, because the path depends on the temporary directory made
    // for each case, and the link case has to create its link first.
    std::function<std::string(const TempDir&)> target;
  };
  const Case cases[] = {
      {"sub-folder", [](const TempDir& d) { return d / "src/sub/copy"; }},
      {"itself", [](const TempDir& d) { return d / "src"; }},
      {"itself with dots", [](const TempDir& d) { return d / "src/sub/.."; }},
      {"through a link",
       [](const TempDir& d) {
         // By its text "alias/copy" lies outside "src"; only the comparison of resolved paths
         // finds that it is "src/copy".
         fs::create_directory_symlink(d / "src", d / "alias");
         return d / "alias/copy";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    MakeSource(dir);
    const std::string target = c.target(dir);
    EXPECT_FALSE(CopyDirTree(dir / "src", target));
    // An unchanged source tree also shows that the refused target folder was not created.
    EXPECT_EQ(TreeOf(dir / "src"), kSourceTree);
  }
  // A sibling whose name merely starts like the source is fine.
  TempDir dir;
  MakeSource(dir);
  EXPECT_TRUE(CopyDirTree(dir / "src", dir / "src2"));
}

TEST(CopyDirTree, MissingTargetParentRaisesBeforeCopying) {
  TempDir dir;
  MakeSource(dir);
  // Two levels are missing above "dst" and only the last folder of a target is ever created, so
  // this raises.
  EXPECT_THROW(CopyDirTree(dir / "src", dir / "no/such/dst"), EInOutError);
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(CopyDirTree, FilesThatCannotBeCopiedMakeItFalseButTheRestIsCopied) {
  struct Case {
    std::string label;
    std::function<void(const TempDir&)> prepare;
    // False for a case that depends on file permissions, which do not stop root.
    bool as_root_too;
  };
  // In these cases the obstacle lies in "sub", beside "deep". The pipe has no writer, so a
  // blocking open of it would hang the test.
  const Case cases[] = {
      {"folder in the place of a file",
       [](const TempDir& d) { fs::create_directories(d / "dst/sub/b.txt/x"); }, true},
      {"special file in the source",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "src/sub/pipe").c_str(), 0600), 0); }, true},
      {"read-only target file",
       [](const TempDir& d) {
         WriteFile(d / "dst/sub/b.txt", "read-only");
         // The folder stays writable, so a rename over the file would succeed; the failure has to
         // come from the check of the file itself.
         fs::permissions(d / "dst/sub/b.txt", fs::perms::owner_read);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.as_root_too && ::geteuid() == 0) continue;  // root writes read-only files
    TempDir dir;
    MakeSource(dir);
    c.prepare(dir);
    EXPECT_FALSE(CopyDirTree(dir / "src", dir / "dst"));
    EXPECT_EQ(ReadFile(dir / "dst/a.txt"), "a");
    // This file lies below the same "sub" as the obstacle, so its copy proves that the walk went
    // on past the failure.
    EXPECT_EQ(ReadFile(dir / "dst/sub/deep/c.txt"), "c");
    // A failed copy must also remove its temporary file.
    for (const std::string& path : TreeOf(dir / "dst"))
      EXPECT_EQ(path.find(".kavo-copy-"), std::string::npos) << "left behind: " << path;
  }
}

TEST(CopyDirTree, LinksAreNotFollowedIntoLoopsNorWrittenThrough) {
  TempDir dir;
  MakeSource(dir);
  // Seen from "src/sub", ".." is "src", so a walk that entered the link would go round through
  // "sub/up/sub/up" without end.
  fs::create_directory_symlink("..", dir / "src/sub/up");  // a loop
  fs::create_directory_symlink("sub", dir / "src/tosub");  // a link to a folder
  fs::create_symlink("sub/b.txt", dir / "src/tob.txt");    // a link to a file
  WriteFile(dir / "outside/victim.txt", "untouched");
  fs::create_directories(dir / "dst");
  fs::create_symlink(dir / "outside/victim.txt", dir / "dst/a.txt");  // a link where a file goes

  // Copied links do not count as failures, so the result is true.
  EXPECT_TRUE(CopyDirTree(dir / "src", dir / "dst"));
  EXPECT_TRUE(fs::is_symlink(dir / "dst/sub/up"));
  EXPECT_EQ(fs::read_symlink(dir / "dst/sub/up"), "..");
  EXPECT_TRUE(fs::is_symlink(dir / "dst/tosub"));
  EXPECT_FALSE(fs::is_symlink(dir / "dst/tob.txt"));
  EXPECT_EQ(ReadFile(dir / "dst/tob.txt"), "b");
  // The link was replaced by a regular file, which is why the file it pointed to is still
  // untouched below.
  EXPECT_FALSE(fs::is_symlink(dir / "dst/a.txt"));
  EXPECT_EQ(ReadFile(dir / "dst/a.txt"), "a");
  EXPECT_EQ(ReadFile(dir / "outside/victim.txt"), "untouched");
}

}  // namespace
}  // namespace kavo
