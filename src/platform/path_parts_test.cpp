/*
 * Runs one table of paths through both functions, so each row fixes the two halves of the same
 * cut, with repeated slashes, a trailing slash, the root and the empty path among them.
 */
#include "platform/path_parts.h"

#include <gtest/gtest.h>

#include <string>

namespace kavo {
namespace {

TEST(PathParts, FolderAndLeaf) {
  struct Case {
    std::string path;
    std::string folder;
    std::string leaf;
  };
  const Case cases[] = {
      {"x", ".", "x"},
      {"/x", "/", "x"},
      {"a/b", "a", "b"},
      {"a/b/", "a/b", ""},
      {"/", "/", ""},
      {"", ".", ""},
      {"./x", ".", "x"},
      {"/a/b/c.kavo", "/a/b", "c.kavo"},
      {"a//b", "a", "b"},
      {"//x", "/", "x"},
      {"../x", "..", "x"},
      {"a b/c d", "a b", "c d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderOf(c.path), c.folder);
    EXPECT_EQ(LeafOf(c.path), c.leaf);
  }
}

}  // namespace
}  // namespace kavo
