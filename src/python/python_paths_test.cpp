/*
 * Tests the library lookup on temporary homes filled with empty files, folders and links, and the
 * version parsing on plain strings. Empty files are enough because the lookup only asks whether a
 * file exists.
 */
#include "python/python_paths.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kavo {
namespace {

using kavo::testing::TempDir;
using kavo::testing::WriteFile;

TEST(PythonPaths, LibraryFolderNeverDoublesTheSlash) {
  EXPECT_EQ(PythonLibDir("/opt/kavo"), "/opt/kavo/lib");
  EXPECT_EQ(PythonLibDir("/opt/kavo/"), "/opt/kavo/lib");
  EXPECT_EQ(PythonLibPath("/opt/kavo/", "libpython3.9.so"), "/opt/kavo/lib/libpython3.9.so");
}

TEST(PythonPaths, NewestKnownLibraryWins) {
  TempDir home;
  WriteFile(home / "lib/libpython3.12.so", "");
  WriteFile(home / "lib/libpython3.13.so", "");
  WriteFile(home / "lib/libpython3.14.so", "");  // unknown: never chosen
  EXPECT_EQ(FindPythonLibName(home.str()), "libpython3.13.so");
  EXPECT_EQ(PythonLibPath(home.str()), home.str() + "/lib/libpython3.13.so");
}

TEST(PythonPaths, LinksAreFollowedAndFoldersAreNoLibrary) {
  TempDir home;
  WriteFile(home / "target.so", "");
  std::filesystem::create_directories(home / "lib/libpython3.10.so");
  std::filesystem::create_symlink(home / "target.so", home / "lib/libpython3.8.so");
  std::filesystem::create_symlink(home / "missing.so", home / "lib/libpython3.9.so");
  // The search passes 3.10, which is a folder, and 3.9, whose link leads nowhere, and stops at
  // 3.8, whose link reaches a real file.
  EXPECT_EQ(FindPythonLibName(home.str()), "libpython3.8.so");
}

TEST(PythonPaths, DefaultNameWhenNoneExists) {
  TempDir home;
  EXPECT_EQ(FindPythonLibName(home.str()), "libpython3.11.so");
  // The path is built although neither the file nor the lib folder exists, so callers must check
  // it themselves.
  EXPECT_EQ(PythonLibPath(home.str(), ""), home.str() + "/lib/libpython3.11.so");
}

TEST(PythonPaths, VersionNumbersOfTheLibraryName) {
  struct Case {
    const char* name;
    int major;
    int minor;
  };
  // The last three names reach the defaults by different ways: no digits after "python", nothing
  // at all after it, and no "python" in the name. In "libpython3.13.so.1.0" the trailing numbers
  // play no part.
  const Case cases[] = {
      {"libpython3.11.so", 3, 11}, {"libpython3.5m.so", 3, 5}, {"libpython3.13.so.1.0", 3, 13},
      {"libpython.so", 3, 4},      {"python", 3, 4},           {"libfoo.so", 3, 4},
  };
  for (const Case& c : cases) {
    const PythonVersionNumbers version = PythonVersionFromLibName(c.name);
    EXPECT_EQ(version.major, c.major) << c.name;
    EXPECT_EQ(version.minor, c.minor) << c.name;
  }
}

}  // namespace
}  // namespace kavo
