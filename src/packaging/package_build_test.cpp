/*
 * Checks how packages are named, versioned and built into archive files. Tables of attributes are
 * turned into packages and their file names compared, while the build tests share a fixture that
 * writes a small sources folder with content chosen to be stored, deflated or left out. Archives
 * are then read back and compared with that folder, with one another or with a plain directory
 * zip. Refused and canceled builds are checked both for their message and for what they leave
 * behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/progress.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/sources_zip.h"
#include "packaging/zip_utils.h"
#include "platform/zip.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunCommand;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// The defaults describe a package for which only name, version and maturity show in the file name,
// so a case states just what it changes. An empty maturity is expected to read as "PROD".
struct NameCase {
  std::string package, version = "1.2-3", section = "base", architecture = "all", target_os = "", maturity = "",
                       locale = "", tags = "", min_os = "", md5 = "";
  bool with_md5 = false;
  std::string expected;
};

// The MD5 is set whether or not the case asks for it in the name, so a case with md5 but without
// with_md5 shows that the name leaves it out.
KavoPackagePtr Named(const NameCase& c) {
  KavoPackagePtr package = KavoPackage::Create(c.package, c.version, c.section);
  package->SetAttributeStr("architecture", c.architecture);
  package->SetAttributeStr("target_os", c.target_os);
  package->SetAttributeStr("maturity", c.maturity);
  package->SetAttributeStr("locale", c.locale);
  package->SetAttributeStr("tags", c.tags);
  package->SetAttributeStr("min_os_version", c.min_os);
  package->SetMd5sum(c.md5);
  return package;
}

TEST(PackageFileName, Table) {
  const std::string md5(32, 'f');
  const std::vector<NameCase> cases = {
      {.package = "abc-tool", .expected = "abc-tool_1.2-3_PROD.kavo"},
      {.package = "abc-tool", .architecture = "x64", .target_os = "windows",
       .expected = "abc-tool_1.2-3_x64_windows_PROD.kavo"},
      {.package = "abc-tool", .architecture = "x64,arm64", .maturity = "DEV", .locale = "fr,de",
       .expected = "abc-tool_1.2-3_x64-arm64_DEV_fr-de.kavo"},
      {.package = "abc-tool", .architecture = "x64,arm64", .maturity = "DEV", .locale = "fr,de", .md5 = md5,
       .with_md5 = true, .expected = "abc-tool_1.2-3_x64-arm64_DEV_fr-de_" + md5 + ".kavo"},
      {.package = "abc-tool", .md5 = md5, .expected = "abc-tool_1.2-3_PROD.kavo"},
      {.package = "pc01.example", .section = "host", .architecture = "x64", .md5 = md5, .with_md5 = true,
       .expected = "pc01.example.kavo"},
      {.package = "a b", .expected = Md5Hex("a b") + "_1.2-3_PROD.kavo"},
      {.package = "abc-tool", .target_os = "debian(>=10)",
       .expected = "abc-tool_1.2-3_" + Md5Hex("debian(>=10)") + "_PROD.kavo"},
      {.package = "abc-tool", .target_os = "debian(>=10)", .tags = "debian(>=10)",
       .expected = "abc-tool_1.2-3_debian(=10)_debian(=10)_PROD.kavo"},
      {.package = "abc-tool", .min_os = "6.1", .expected = "abc-tool_1.2-3_6.1_PROD.kavo"},
      {.package = "abc-kavoupgrade", .architecture = "x64", .target_os = "windows", .tags = "t",
       .min_os = "10", .expected = "abc-kavoupgrade_1.2-3_windows_PROD.kavo"},
      {.package = "abc-kavoupgrade", .architecture = "x64", .target_os = "Windows",
       .expected = "abc-kavoupgrade_1.2-3_x64_Windows_PROD.kavo"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(Named(c)->PackageFileName(c.with_md5), c.expected) << c.package;

  // The host case fails although its file name would not show the version, because PackageFileName
  // checks for missing parts before it looks at the section.
  const std::vector<NameCase> incomplete = {
      {.package = ""}, {.package = "abc-tool", .version = ""}, {.package = "abc-tool", .architecture = ""},
      {.package = "pc01", .version = "", .section = "host"}};
  for (const NameCase& c : incomplete) {
    try {
      Named(c)->PackageFileName(false);
      // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << c.package;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Not enough information to build the package filename for " + c.package + "(=" + c.version + ")");
    }
  }
}

TEST(PackageNames, SourcesFolderKeyAndRequirement) {
  KavoPackage plain("abc-tool", "1.2-3");
  EXPECT_EQ(plain.GetSourcesDirName(), "abc-tool_1.2-3_PROD-kavo");
  EXPECT_EQ(plain.GetPackageKey(), (StringArray{"abc-tool", "all", "all", "all", "PROD"}));
  EXPECT_EQ(plain.AsRequirement(), "abc-tool(=1.2-3)");

  KavoPackagePtr full = Named({.package = "abc-tool", .architecture = "x64,arm64", .target_os = " linux ",
                               .maturity = "DEV", .locale = "fr"});
  EXPECT_EQ(full->GetSourcesDirName(), "abc-tool_1.2-3_x64-arm64_linux_DEV_fr-kavo");
  // The key keeps the blanks around the target OS that the folder name above has lost.
  EXPECT_EQ(full->GetPackageKey(), (StringArray{"abc-tool", " linux ", "x64-arm64", "fr", "DEV"}));

  KavoPackage nameless("", "1");
  // The version is set here, so the empty name alone must cause the exception.
  EXPECT_THROW(nameless.GetSourcesDirName(), Exception);
}

TEST(PackageVersions, KeepAndIncrementTheBuild) {
  KavoPackage package("tool", "1.2.3-4");
  EXPECT_EQ(package.GetVersionWithoutBuild(), "1.2.3");
  package.SetVersionKeepBuild("2.0", false);
  // The build 4 comes from the version set before, since "2.0" has none of its own.
  EXPECT_EQ(package.GetVersion(), "2.0-4");
  package.SetVersionKeepBuild("2.1", true);
  // "2.1" first takes over build 4, and the increment then makes it 5.
  EXPECT_EQ(package.GetVersion(), "2.1-5");
  package.SetVersion("1.2.3");
  package.SetVersionKeepBuild("1.3", false);
  // The version before this had no build, so none is added.
  EXPECT_EQ(package.GetVersion(), "1.3");
  package.IncrementBuild();
  // Without a build the last number of the version goes up instead.
  EXPECT_EQ(package.GetVersion(), "1.4");
  package.SetVersion("abc");
  EXPECT_THROW(package.GetVersionRec(), Exception);
}

// A fixed seed gives the same bytes on every run. Random bytes do not shrink under deflate, which
// is why the build is expected to store such files.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

// Repeats a few words in a seeded order, so the text deflates well and is the same on each run.
// The last word is cut to reach the exact size.
std::string Text(size_t size) {
  std::string text;
  std::mt19937 rng(7);
  // The modulus below must stay equal to the number of words here, or it would skip some or read
  // past the end.
  const char* words[] = {"package ", "signature ", "manifest ", "deflate ", "chunk ", "kavo ", "zip ", "\n"};
  while (text.size() < size) text += words[rng() % 8];
  text.resize(size);
  return text;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_ = dir_ / "tool_1.0-1_PROD-kavo";
    KavoPackage control("tool", "1.0-1");
    // Writes the KAVO/control file that ReadControl and BuildPackage need; the other files can
    // come in any order.
    control.SaveControl(sources_ + "/", true);
    WriteFile(sources_ + "/setup.py", "def install(): pass\n");
    // This file and the .git folder at the top are expected to be left out by the defaults. The
    // .git folder under "sub" is expected to stay, so that exclusion holds only at the root.
    WriteFile(sources_ + "/setup.pyc", "compiled");
    WriteFile(sources_ + "/.git/config", "git");
    WriteFile(sources_ + "/sub/.git/config", "kept");
    // A folder without files has to appear as an entry of its own, "data/empty/".
    fs::create_directories(sources_ + "/data/empty");
    // The content is plain text that would deflate well, so finding it stored shows that the
    // extension decided.
    WriteFile(sources_ + "/data/archive.zip", Text(5000));
    WriteFile(sources_ + "/data/big.txt", Text(3 * 1024 * 1024 + 12345));
    // Large enough for the build to judge it by samples, while the 3000 random bytes below cover
    // the small case.
    WriteFile(sources_ + "/data/random.bin", RandomBytes(2 * 1024 * 1024 + 7, 1));
    WriteFile(sources_ + "/data/small-random.bin", RandomBytes(3000, 2));
    WriteFile(sources_ + "/data/empty.txt", "");
    // The name is UTF-8 beyond ASCII, to check that it reaches the archive byte for byte.
    WriteFile(sources_ + "/data/\xC3\xA9t\xC3\xA9.txt", Text(20000));
  }

  // Declared before home_, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  TempDir dir_;
  // Temporary archives go to the user's temporary folder.
  ScopedEnv home_{"HOME", dir_ / "home"};
  std::string sources_;
};

TEST_F(BuildTest, BuildsNextToTheSourcesAndReplacesAnOlderFile) {
  const std::string expected_path = dir_ / "tool_1.0-1_PROD.kavo";
  // Lies at the very path the build will choose, so the build has to replace it.
  WriteFile(expected_path, "an older package");
  KavoPackage package;
  ASSERT_TRUE(package.ReadControl(sources_));
  const std::string path = package.BuildPackage();
  EXPECT_EQ(path, expected_path);
  EXPECT_EQ(package.GetLocalPath(), expected_path);
  EXPECT_EQ(package.GetSourcesPath(), sources_);
  EXPECT_EQ(package.GetFilename(), "tool_1.0-1_PROD.kavo");
  EXPECT_EQ(package.GetMd5sum(), HashFile(path, HashAlgo::kMd5));
  EXPECT_EQ(package.GetSize(), static_cast<int64_t>(fs::file_size(path)));

  std::string output;
  // A separate zip tool tests the archive first, so the check does not rest on this program's own
  // reader alone.
  EXPECT_EQ(RunCommand("unzip -tq '" + path + "'", &output), 0) << output;
  const ZipReader zip = ZipReader::OpenFile(path);
  std::vector<std::string> names;
  for (const ZipEntry& entry : zip.Entries()) {
    names.push_back(entry.name);
    if (entry.IsDirectory()) continue;
    EXPECT_EQ(zip.ReadEntryToString(entry.index), ReadFile(sources_ + "/" + entry.name)) << entry.name;
    // Stored: by extension, random data (sampled when large), empty files;
    // text is deflated (tiny files that deflate would grow are stored too).
    if (entry.name == "data/archive.zip" || entry.name == "data/random.bin" ||
        entry.name == "data/small-random.bin" || entry.name == "data/empty.txt") {
      // In the zip format, method 0 is stored and method 8, expected below, is deflate.
      EXPECT_EQ(entry.compression_method, 0) << entry.name;
    }
    if (entry.name == "data/big.txt" || entry.name == "KAVO/control" || entry.name == "data/\xC3\xA9t\xC3\xA9.txt") {
      EXPECT_EQ(entry.compression_method, 8) << entry.name;
    }
  }
  // Sorted because only the set of names matters here; their order in the archive has its own
  // test.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"KAVO/control", "data/archive.zip", "data/big.txt", "data/empty.txt",
                                             "data/empty/", "data/random.bin", "data/small-random.bin",
                                             "data/\xC3\xA9t\xC3\xA9.txt", "setup.py", "sub/.git/config"}));
}

TEST_F(BuildTest, AnOlderFileInTheSourcesFolderIsNotPacked) {
  // Covers the root of the sources and a folder inside it, where the excluded name needs the
  // "sub/" prefix.
  for (const std::string& target : {sources_, sources_ + "/sub"}) {
    const std::string older = target + "/tool_1.0-1_PROD.kavo";
    WriteFile(older, "an older package");
    KavoPackage package;
    ASSERT_TRUE(package.ReadControl(sources_));
    EXPECT_EQ(package.BuildPackage(target), older);
    const ZipReader zip = ZipReader::OpenFile(older);
    // The size plus one also skips the slash, which leaves the name the entry would have had
    // inside the archive.
    EXPECT_FALSE(zip.Find(older.substr(sources_.size() + 1))) << target;
    EXPECT_TRUE(zip.Find("setup.py")) << target;
  }
}

// Compares the files byte for byte, so neither the order of entries nor their compressed data may
// depend on how the threads happen to run.
TEST_F(BuildTest, ArchiveIsTheSameOnAnyNumberOfThreadsAndInZipDirectoryOrder) {
  const std::vector<std::string> excluded = DefaultExcludedFiles();
  const std::vector<std::string> one = ZipSourcesFolder(dir_ / "one.kavo", sources_, {}, excluded, nullptr, 1);
  const std::vector<std::string> many = ZipSourcesFolder(dir_ / "many.kavo", sources_, {}, excluded, nullptr, 5);
  EXPECT_EQ(one, many);
  EXPECT_EQ(ReadFile(dir_ / "one.kavo"), ReadFile(dir_ / "many.kavo"));

  // For this reference only names and their order are compared, not the bytes.
  const std::vector<std::string> reference = ZipDirectory(dir_ / "ref.kavo", sources_, {}, excluded);
  EXPECT_EQ(one, reference);
  std::vector<std::string> ours, theirs;
  for (const ZipEntry& entry : ZipReader::OpenFile(dir_ / "one.kavo").Entries()) ours.push_back(entry.name);
  for (const ZipEntry& entry : ZipReader::OpenFile(dir_ / "ref.kavo").Entries()) theirs.push_back(entry.name);
  EXPECT_EQ(ours, theirs);
}

TEST_F(BuildTest, CancelKeepsTheOlderFileAndLeavesNothing) {
  const std::string target = dir_ / "out.kavo";
  WriteFile(target, "older");
  const auto step = NewQuietProgressNotifier()->StartProgress("build", "");
  // Canceled before the work starts, so the outcome does not depend on timing.
  step->SetCanceled(true);
  try {
    ZipSourcesFolder(target, sources_, {}, DefaultExcludedFiles(), step, 3);
    ADD_FAILURE() << "not canceled";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Canceled by user");
  }
  EXPECT_EQ(ReadFile(target), "older");
  // The sources are a folder and do not count, so the one regular file is the older package. A
  // partial archive left beside it would make two.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(BuildTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(KavoPackage&)> prepare;
    std::string target;
    std::string message;
  };
  // Each case breaks one precondition of BuildPackage and leaves the earlier ones intact, so its
  // message can only come from that check. In the expected texts "/" binds tighter than "+", so
  // the path is built before it is appended.
  const std::vector<Case> cases = {
      {"no sources", [](KavoPackage& p) { p.SetSourcesPath(""); }, "",
       "Error building package tool: There is no sources path"},
      {"no KAVO", [&](KavoPackage& p) { p.SetSourcesPath(dir_ / "nowhere"); }, "",
       "Error building package tool: There is no KAVO directory in " + dir_ / "nowhere"},
      {"no control", [&](KavoPackage& p) {
         // The KAVO folder is made without a control file, to get past the folder check and fail
         // at the next one.
         fs::create_directories(dir_ / "bare/KAVO");
         p.SetSourcesPath(dir_ / "bare");
       }, "", "Error building package tool: There is no control file in KAVO directory " + dir_ / "bare/KAVO"},
      {"architecture", [](KavoPackage& p) { p.SetArchitecture({"amd64"}); }, "",
       "Architecture should be one of (armhf,arm,x86,arm64,x64,all)"},
      {"target", [](KavoPackage&) {}, dir_ / "missing", "Bad directory " + dir_ / "missing" + " for package tool build"},
  };
  for (const Case& c : cases) {
    KavoPackage package;
    // A fresh package is read for each case, so the changes made by one prepare do not reach the
    // next.
    ASSERT_TRUE(package.ReadControl(sources_));
    c.prepare(package);
    try {
      package.BuildPackage(c.target);
      ADD_FAILURE() << c.name;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    // BuildPackage sets the path only after its checks, so a refusal must leave it empty.
    EXPECT_EQ(package.GetLocalPath(), "") << c.name;
  }
}

TEST(BuildManagementPackage, OnlyTheControl) {
  TempDir dir;
  KavoPackage package("tool", "1.0");
  const std::string path = package.BuildManagementPackage(dir.str());
  EXPECT_EQ(path, dir / "tool_1.0_PROD.kavo");
  EXPECT_EQ(package.GetLocalPath(), path);
  const ZipReader zip = ZipReader::OpenFile(path);
  ASSERT_EQ(zip.Count(), 1u);
  EXPECT_EQ(zip.Entry(0).name, "KAVO/control");
  EXPECT_EQ(zip.ReadEntryToString(0), package.GetControlText());

  // With HOME inside the test's folder, the package built without a target stays out of the real
  // user's temporary folder.
  ScopedEnv home("HOME", dir / "home");
  KavoPackage temporary("tool", "2.0");
  EXPECT_EQ(temporary.BuildManagementPackage(), GetUserTempDir() + "/tool_2.0_PROD.kavo");

  KavoPackage with_sources("tool", "1.0");
  with_sources.SetSourcesPath(dir.str());
  EXPECT_THROW(with_sources.BuildManagementPackage(dir.str()), Exception);
  KavoPackage bad("tool", "1.0");
  // A target directory that is given must already exist; only the temporary one is created on
  // demand.
  EXPECT_THROW(bad.BuildManagementPackage(dir / "missing"), Exception);
  bad.SetArchitecture({"sparc"});
  try {
    bad.BuildManagementPackage(dir.str());
    ADD_FAILURE();
  } catch (const EKavoBadControl& e) {
    // The empty parentheses are the place of the package UUID, which this package does not have.
    EXPECT_STREQ(e.what(), "Package tool (): Architecture should be one of (armhf,arm,x86,arm64,x64,all)");
  }
}

}  // namespace
}  // namespace kavo
