/*
 * Checks the base helpers against real files, links, pipes and archives built in temporary
 * folders, mostly through tables of inputs and expected results. Environment variables are
 * replaced for the length of a scope, so the language, home and temporary-folder tests do not
 * depend on the user's own settings. Where directory order could differ between machines, results
 * are compared as sets; exact lists are used only where the folder layout leaves one possible
 * order.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/build_info.h"
#include "platform/zip.h"
#include "support/pe_fixture.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// The table goes through the overload for vectors of strings; the two checks after the loop use
// braced lists, one with another delimiter and one mixing a string with a literal.
TEST(MakePath, Table) {
  struct Case {
    std::vector<std::string> parts;
    bool final_delimiter;
    std::string expected;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, false, "a/b/c"},
      {{"a", "b", "c"}, true, "a/b/c/"},
      {{"a/", "b"}, false, "a/b"},
      {{"a", "", "b"}, false, "a/b"},
      {{"", "b"}, false, "b"},
      {{}, true, "/"},
      {{}, false, ""},
      {{"/"}, false, ""},
      {{"a/", "/b"}, false, "a//b"},  // two that meet are both kept
      {{"a", "/b"}, false, "a/b"},
      {{"/opt/kavo", "lib", "x.so"}, false, "/opt/kavo/lib/x.so"},
      {{"a/b/"}, false, "a/b"},
      {{"a//"}, false, "a/"},  // only one final delimiter goes
      {{"a", "b/"}, true, "a/b/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakePath(c.parts, c.final_delimiter), c.expected) << ::testing::PrintToString(c.parts);
  }
  EXPECT_EQ(MakePath({"C:", "dir", "file"}, false, '\\'), "C:\\dir\\file");
  EXPECT_EQ(MakePath({std::string("/home"), "user"}), "/home/user");
}

// The "//" after "https:" survives because the joiner looks only at the ends of each part. The
// second check meets a "/" on both sides of the joint and keeps both.
TEST(MakeUrlPath, Table) {
  EXPECT_EQ(MakeUrlPath({"https://srv/kavo/", "Packages"}), "https://srv/kavo/Packages");
  EXPECT_EQ(MakeUrlPath({"https://srv/kavo/", "/Packages"}), "https://srv/kavo//Packages");
  EXPECT_EQ(MakeUrlPath({"https://srv", "api", "v3"}, true), "https://srv/api/v3/");
  EXPECT_EQ(MakeUrlPath(std::vector<std::string>{"https://srv", "kavo"}), "https://srv/kavo");
}

// Works on ReadUserLanguage, since Language() keeps its start-up value and could not follow the
// table. All three variables are set in each row, so nothing from the user's environment leaks in.
TEST(Language, TakenFromTheFirstVariableSet) {
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string language, fallback;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "de_DE.UTF-8", "de_DE.UTF-8", "de"},
      {"", std::nullopt, "de_DE.UTF-8", "de_DE.UTF-8", "de"},  // empty counts as not set
      {"C", "fr_FR", "de_DE", "C", "C"},
      {std::nullopt, "fr_FR.UTF-8", "de_DE", "fr_FR.UTF-8", "fr"},
      {std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv all("LC_ALL", c.lc_all), messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang);
    const UserLanguage got = ReadUserLanguage();
    EXPECT_EQ(got.language, c.language);
    EXPECT_EQ(got.fallback, c.fallback);
  }
}

// Changing LC_ALL, the variable looked at first, must leave both stored values alone.
TEST(Language, ReadOnceAtStart) {
  const std::string at_start = Language();
  ScopedEnv all("LC_ALL", "xx_YY.UTF-8");
  EXPECT_EQ(Language(), at_start);
  EXPECT_EQ(FallbackLanguage(), at_start.substr(0, 2));
}

// Removes the dependence on listing order, which is up to the file system. It also hides
// duplicates, so a test that cares about them has to check the size as well.
std::set<std::string> AsSet(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// a.txt, b.log, .hidden, sub/ (c.txt, deeper/d.txt), .hdir/ (e.txt), fifo,
// loop -> . (a link back to the folder itself), tosub -> sub.
class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.str();
    WriteFile(dir_ / "a.txt", "");
    WriteFile(dir_ / "b.log", "");
    WriteFile(dir_ / ".hidden", "");
    WriteFile(dir_ / "sub/c.txt", "");
    WriteFile(dir_ / "sub/deeper/d.txt", "");
    WriteFile(dir_ / ".hdir/e.txt", "");
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-built
    // tree.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // The targets are relative to the folder holding the link, so "." leads back to the root of
    // this tree. A search that entered it would go round and round.
    fs::create_directory_symlink(".", dir_ / "loop");
    fs::create_directory_symlink("sub", dir_ / "tosub");
  }
  TempDir dir_;
  std::string root_;
};

// kFaNormal and 0 give the same result because neither holds a bit that admits restricted entries.
// The links to folders appear with kFaDirectory, as their targets decide the type; ".hdir" needs
// both the folder and the hidden bit, so only the kFaAnyFile row shows it.
TEST_F(FindFilesTest, AttributesAdmitEntries) {
  struct Case {
    int attributes;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {kFaNormal, {"a.txt", "b.log"}},
      {0, {"a.txt", "b.log"}},
      {kFaDirectory, {"a.txt", "b.log", "sub", "loop", "tosub"}},
      {kFaHidden, {"a.txt", "b.log", ".hidden"}},
      {kFaSysFile, {"a.txt", "b.log", "fifo"}},
      {kFaAnyFile, {"a.txt", "b.log", ".hidden", "sub", ".hdir", "fifo", "loop", "tosub"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AsSet(FindFiles(root_, "*", false, false, c.attributes)), c.expected) << c.attributes;
}

// In "?.*" the "?" takes exactly one character, so "a.txt" and "b.log" both fit. The empty mask
// finds nothing, as no entry has an empty name.
TEST_F(FindFilesTest, MasksAreCaseSensitiveWildcards) {
  struct Case {
    std::string mask;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"*.txt", {"a.txt"}}, {"?.*", {"a.txt", "b.log"}}, {"A.TXT", {}}, {"a.txt", {"a.txt"}},
      {"*a*", {"a.txt"}},   {"*.t?t", {"a.txt"}},        {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AsSet(FindFiles(root_, c.mask, false, false, kFaNormal)), c.expected) << c.mask;
}

TEST_F(FindFilesTest, RecursionListsFolderFirstAndNeverFollowsLinks) {
  // Without path: names only; files of a folder before those below it.
  const std::vector<std::string> names = FindFiles(root_, "*.txt", false, true, kFaNormal);
  // The size is checked on the list itself, because the set used below would swallow a file found
  // twice.
  ASSERT_EQ(names.size(), 3u);  // a hidden folder and the links are not entered
  EXPECT_EQ(names[0], "a.txt");
  EXPECT_EQ(AsSet(names), (std::set<std::string>{"a.txt", "c.txt", "d.txt"}));

  // The root is given with a final "/" here, and the expected paths show that it is not doubled.
  // The exact order is fixed: each folder holds one match and at most one sub-folder that is
  // entered.
  const std::vector<std::string> paths = FindFiles(root_ + "/", "*.txt", true, true, kFaNormal);
  EXPECT_EQ(paths,
            (std::vector<std::string>{root_ + "/a.txt", root_ + "/sub/c.txt", root_ + "/sub/deeper/d.txt"}));
}

TEST(FindFiles, PartExampleAndMissingFolder) {
  TempDir dir;
  WriteFile(dir / "a.txt", "");
  WriteFile(dir / ".hidden", "");
  WriteFile(dir / "sub/b.txt", "");
  // An exact list is possible because each folder holds one visible file, and the folder's own
  // results come before those of "sub".
  EXPECT_EQ(FindFiles(dir.str(), "*", false, true, kFaNormal), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(FindFiles(dir / "missing", "*", true, true, kFaAnyFile).empty());
}

TEST(FindFiles, EmptyFolderMeansRootOrCurrentFolder) {
  // Without paths an empty folder is searched as "/", so this relies on the machine having "etc"
  // and "usr" there.
  const std::set<std::string> root = AsSet(FindFiles("", "*", false, false, kFaDirectory));
  EXPECT_TRUE(root.count("etc") && root.count("usr"));

  TempDir dir;
  WriteFile(dir / "here.txt", "");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const std::vector<std::string> here = FindFiles("", "*", true, false, kFaNormal);
  // The current folder belongs to the whole process, so it is put back before the check and before
  // the temporary folder goes away.
  fs::current_path(before);
  // getcwd reports a path with links resolved, so the expected path is made canonical in case the
  // temporary folder is reached through a link.
  EXPECT_EQ(here, (std::vector<std::string>{fs::canonical(dir.path()).string() + "/here.txt"}));
}

// The "doc/" entry has no content; its final "/" makes it a folder. "out" does not exist
// beforehand and comes into being with the extraction.
TEST(UnzipFile, ExtractsWithStoredPaths) {
  TempDir dir;
  testing::WriteZipFixture(dir / "p.zip", {{"KAVO/control", "c"}, {"setup.py", "s"}, {"doc/", ""}});
  UnzipFile(dir / "p.zip", dir / "out");
  EXPECT_EQ(ReadFile(dir / "out/KAVO/control"), "c");
  EXPECT_EQ(ReadFile(dir / "out/setup.py"), "s");
  EXPECT_TRUE(fs::is_directory(dir / "out/doc"));
}

TEST(UnzipFile, FailuresNameTheMember) {
  struct Case {
    std::string label;
    std::vector<testing::ZipFixtureEntry> entries;
    std::string member;
    std::set<std::string> left;  // what the destination holds afterwards
  };
  const Case cases[] = {
      // The second entry cannot be written: a folder is in its place.
      {"second fails",
       {{"first.txt", "1"}, {"second.txt", "2"}, {"third.txt", "3"}},
       "second.txt",
       {"first.txt", "second.txt"}},
      // Unsafe names are refused before anything is written.
      {"dot-dot", {{"first.txt", "1"}, {"../evil.txt", "x"}}, "../evil.txt", {"second.txt"}},
      {"link member", {{"first.txt", "1"}, {"link", "/etc", S_IFLNK | 0777}}, "link", {"second.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string zip = dir / "p.zip";
    testing::WriteZipFixture(zip, c.entries);
    // This folder has two uses: it blocks the second member of the first case, and in the other
    // cases it must be the only thing left, which shows that "first.txt" was not written either.
    fs::create_directories(dir / "out/second.txt");
    try {
      UnzipFile(zip, dir / "out");
      ADD_FAILURE() << "no error";
    } catch (const EZipError& e) {
      ADD_FAILURE() << "zip error passed through: " << e.what();
    } catch (const Exception& e) {
      // The exact class name matters: the member error must arrive as the plain base exception,
      // not as a more special one.
      EXPECT_STREQ(e.ClassName(), "Exception");
      const std::string message = e.what();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind("Error extracting file from zip " + c.member + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(zip), std::string::npos) << message;
    }
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "out"))
      left.insert(entry.path().filename().string());
    EXPECT_EQ(left, c.left);
    // Seen from "out", "../evil.txt" would land here, beside the archive.
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  }
}

TEST(UnzipFile, NotAZipRaisesTheReadersError) {
  TempDir dir;
  WriteFile(dir / "x.zip", "plain text");
  EXPECT_THROW(UnzipFile(dir / "x.zip", dir / "out"), EZipError);
  // Opening fails before any extraction begins, so not even the destination folder is made.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(GetApplicationVersion, Table) {
  TempDir dir;
  WriteFile(dir / "setup.exe",
            testing::BuildPeWithVersion({{"ProductName", "x"}, {"FileVersion", " 5.1.2.3\r\n "}}));
  WriteFile(dir / "noversion.exe", testing::BuildPeWithVersion({{"ProductName", "x"}}));
  WriteFile(dir / "text.exe", "hello");
  fs::create_symlink(dir / "setup.exe", dir / "link.exe");
  fs::create_symlink(dir / "gone.exe", dir / "dangling.exe");
  // Links to the program's real path rather than to the /proc entry, so the match has to come from
  // comparing the files themselves.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "self");
  ASSERT_EQ(::mkfifo((dir / "pipe.exe").c_str(), 0600), 0);  // no writer: opening it could block
  struct Case {
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"", KAVO_VERSION_TEXT},
      {"/proc/self/exe", KAVO_VERSION_TEXT},
      {dir / "self", KAVO_VERSION_TEXT},  // the running program through a link
      {dir / "setup.exe", "5.1.2.3"},
      {dir / "link.exe", "5.1.2.3"},
      {dir / "noversion.exe", ""},
      {dir / "text.exe", ""},
      {dir / "missing.exe", ""},
      {dir / "dangling.exe", ""},
      {dir / "pipe.exe", ""},
      {dir.str(), ""},  // a folder
      {"/bin/sh", ""},  // another Linux executable
  };
  for (const Case& c : cases) EXPECT_EQ(GetApplicationVersion(c.file), c.expected) << c.file;
  // Were the built-in text empty, the rows for the running program would pass without proving
  // anything.
  EXPECT_FALSE(std::string(KAVO_VERSION_TEXT).empty());
}

// Each block restores HOME at its closing brace. The folder names expected without an app_name
// come from this test program's own file name, so renaming the program breaks them.
TEST(UserFolders, FollowHome) {
  TempDir dir;
  {
    ScopedEnv home("HOME", "/home/jo");
    EXPECT_EQ(GetUserAppDir("kavo-get"), "/home/jo/kavo-get");
    EXPECT_EQ(GetUserConfigDir(), "/home/jo/.config");
  }
  {
    ScopedEnv home("HOME", "/home/jo/");
    EXPECT_EQ(GetUserAppDir("kavo-get"), "/home/jo/kavo-get");
    EXPECT_EQ(GetUserAppDir(), "/home/jo/kavo_base_tests");  // the executable's name
  }
  {
    // Without a home folder both hang below "/", never below the current
    // folder.
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(GetUserAppDir("kavo-get"), "/kavo-get");
    EXPECT_EQ(GetUserConfigDir(), "/.config");
  }
  {
    ScopedEnv home("HOME", dir.str());
    // "tool" names only the .ini file; the folder still carries the executable's name, and the
    // next check shows that the call created it.
    EXPECT_EQ(GetAppConfigFileName("tool"), dir / "kavo_base_tests/.config/tool.ini");
    EXPECT_TRUE(fs::is_directory(dir / "kavo_base_tests"));
  }
  WriteFile(dir / "file", "");
  // With a plain file as HOME, no folder can be made below it. That fails for every user, root
  // included, which a test based on permissions would not.
  ScopedEnv home("HOME", dir / "file");
  EXPECT_THROW(GetAppConfigFileName("tool"), EInOutError);
}

TEST(GetUniqueTempName, ClaimsAFreeNameByCreatingTheFile) {
  TempDir dir;
  // TEMP and TMP are looked at before TMPDIR, so they have to be unset for the test's own folder
  // to be used.
  ScopedEnv temp("TEMP", std::nullopt), tmp("TMP", std::nullopt), tmpdir("TMPDIR", dir.str());
  const std::string first = GetUniqueTempName();
  EXPECT_EQ(first, dir / "TMP00000.tmp");
  struct stat st {};
  // lstat looks at the name itself, so a link to a file would not pass for the new file.
  ASSERT_EQ(::lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // The counter starts at 0 in each call; the file left by the first call is what moves this one
  // on to 00001.
  EXPECT_EQ(GetUniqueTempName(), dir / "TMP00001.tmp");

  // A folder, a file or a link (dangling or not) holds its name: skipped,
  // never followed, never touched.
  fs::create_directory(dir / "kv00000.tmp");
  WriteFile(dir / "kv00001.tmp", "somebody's");
  fs::create_symlink(dir / "planted", dir / "kv00002.tmp");
  EXPECT_EQ(GetUniqueTempName("kv"), dir / "kv00003.tmp");
  // symlink_status sees even a dangling link, so this shows that nothing at all was created
  // through the planted one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "planted")));
  EXPECT_EQ(ReadFile(dir / "kv00001.tmp"), "somebody's");
}

TEST(SmallHelpers, Table) {
  EXPECT_THROW(LoadResourceText("HELP"), EResNotFound);
  // The distance between these two does not fit in 64 bits, so a comparison by subtraction would
  // give the wrong sign.
  EXPECT_EQ(CompareInt64(INT64_MIN, INT64_MAX), -1);
  EXPECT_EQ(CompareInt64(5, 5), 0);
  EXPECT_EQ(CompareInt64(INT64_MAX, -1), 1);
  char secret[] = "password";
  ZeroFill(secret, 4);
  // Compares by length, since the zeros would end a text comparison at once; "word" shows that the
  // wipe stopped after four bytes.
  EXPECT_EQ(std::memcmp(secret, "\0\0\0\0word", 8), 0);
  ZeroFill(secret, -3);  // nothing
  EXPECT_EQ(FormatPercent("% is % years", "Jo", 42), "Jo is 42 years");
}

}  // namespace
}  // namespace kavo
