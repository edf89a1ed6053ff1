#include "packaging/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "packaging/package.h"
#include "packaging/zip_utils.h"
#include "platform/zip.h"
#include "support/test_certs.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Sha(const std::string& data) { return Sha256Hex(data); }

TEST(ManifestText, SortedCompactAndEscapedOnRequest) {
  Manifest manifest = {{"b.txt", Sha("b")}, {"KAVO", ""}, {"a/\xC3\xA9t\xC3\xA9.txt", Sha("e")}, {"B.txt", Sha("B")}};
  SortManifest(manifest);
  // Byte order: upper case before lower case, "KAVO" before "a/...".
  ASSERT_EQ(manifest[0].path, "B.txt");
  EXPECT_EQ(manifest[1].path, "KAVO");
  EXPECT_EQ(manifest[2].path, "a/\xC3\xA9t\xC3\xA9.txt");
  EXPECT_EQ(manifest[3].path, "b.txt");

  const std::string escaped = ManifestToText(manifest, true);
  EXPECT_EQ(escaped.rfind("[[\"B.txt\",\"" + Sha("B") + "\"],[\"KAVO\",\"\"],", 0), 0u) << escaped;
  EXPECT_NE(escaped.find("\"a/\\u00e9t\\u00e9.txt\""), std::string::npos) << escaped;
  EXPECT_EQ(escaped.find(' '), std::string::npos);
  EXPECT_NE(escaped.back(), '\n');
  const std::string plain = ManifestToText(manifest, false);
  EXPECT_NE(plain.find("\"a/\xC3\xA9t\xC3\xA9.txt\""), std::string::npos) << plain;

  // Both read back to the same entries.
  EXPECT_EQ(ParseManifest(escaped, "KAVO"), manifest);
  EXPECT_EQ(ParseManifest(plain, "KAVO"), manifest);
}

TEST(ManifestPaths, UnsafePathsAreRefused) {
  struct Case {
    std::string path;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"setup.py", true},      {"KAVO/control", true}, {"a..b/notes..txt", true}, {"..", false},
      {"../x", false},         {"a/../../x", false},   {"a/..", false},           {"/etc/passwd", false},
      {"C:/x", false},         {"a\\..\\x", false},    {"", false},               {"a//b", false},
      {"a/", false},           {"KAVO/", false},
      // One file to some readers, a file in a folder to others; a control
      // byte reaches logs and terminals.
      {"a\\b.txt", false},     {".\\setup.py", false}, {"line\nfeed", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!UnsafeManifestPathReason(c.path).has_value(), c.safe) << c.path;
}

TEST(ManifestParse, InvalidTextsAreBadSignatures) {
  const std::vector<std::string> invalid = {
      "",      "{}", "not json", "[[\"a\"]]", "[[\"a\",\"b\",\"c\"]]", "[[\"a\",1]]", "[\"a\"]",
      "[[\"../../x\",\"" + std::string(64, 'a') + "\"]]", "[[\"x//y\",\"\"]]",
  };
  for (const std::string& text : invalid) {
    try {
      ParseManifest(text, "/pkg/KAVO");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EKavoBadSignature& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Manifest file in /pkg/KAVO is invalid", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(ParseManifest("[]", "KAVO").empty());
}

class ManifestFolder : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string root() const { return dir_ / "pkg"; }
  std::string at(const std::string& relative) const { return dir_ / ("pkg/" + relative); }
};

TEST_F(ManifestFolder, FilesFoldersExclusionsAndLinks) {
  WriteFile(at("setup.py"), "print(1)");
  WriteFile(at("KAVO/control"), "package: x");
  WriteFile(at("KAVO/manifest.sha256"), "[]");
  WriteFile(at("data/file.txt"), "data");
  fs::create_directories(at("data/empty"));
  fs::create_directories(at("only/sub"));
  WriteFile(at("only/sub/deep.txt"), "deep");
  WriteFile(at(".git/config"), "git");
  WriteFile(dir_ / "outside/secret.txt", "secret");
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), at("linked").c_str()), 0);

  ManifestRules rules;
  rules.excluded_files = {".git", "KAVO/control", "KAVO/manifest.sha256"};
  for (unsigned threads : {1u, 4u}) {
    rules.threads = threads;
    Manifest manifest;
    AddFolderToManifest(manifest, root(), rules);
    SortManifest(manifest);
    const Manifest expected = {
        {"KAVO", ""},                           // holds nothing but excluded files
        {"data/empty", ""},                     // empty
        {"data/file.txt", Sha("data")},         // "data" holds a file: no entry of its own
        {"only", ""},                           // only a sub-folder
        {"only/sub/deep.txt", Sha("deep")},
        {"setup.py", Sha("print(1)")},
    };
    EXPECT_EQ(manifest, expected) << "threads " << threads;
  }

  rules.forbidden_files = {"setup.py"};
  rules.requirement = "x(=1)";
  Manifest manifest;
  try {
    AddFolderToManifest(manifest, root(), rules);
    ADD_FAILURE() << "a forbidden file was accepted";
  } catch (const EKavoPackageSignError& e) {
    EXPECT_STREQ(e.what(), "File setup.py is not allowed in manifest of x(=1)");
  }

  // A name every check of the package would refuse is refused when it is
  // signed, unless it is left out.
  rules.forbidden_files.clear();
  WriteFile(at("data/.\\setup.py"), "one file or two");
  try {
    AddFolderToManifest(manifest, root(), rules);
    ADD_FAILURE() << "a backslash was accepted";
  } catch (const EKavoPackageSignError& e) {
    EXPECT_STREQ(e.what(),
                 "File data/.\\setup.py of package x(=1) can not be signed: its name holds a backslash, a folder "
                 "separator to some readers and a letter to others");
  }
  rules.excluded_files.push_back("data/.\\setup.py");
  EXPECT_NO_THROW(AddFolderToManifest(manifest, root(), rules));
}

TEST_F(ManifestFolder, ZipMembersFolderEntriesSurviveOnlyWithoutOwnFiles) {
  const std::string archive = dir_ / "p.kavo";
  testing::WriteZipFixture(archive, {{"KAVO/", ""},
                                     {"KAVO/control", "c"},
                                     {"empty/", ""},
                                     {"docs/", ""},
                                     {"docs/sub/a.txt", "a"},
                                     {"KAVO/signature.sha256", "sig"},
                                     {"setup.py", "s"}});
  ManifestRules rules;
  rules.excluded_files = {"KAVO/signature.sha256"};
  for (bool parallel : {false, true}) {
    Manifest manifest;
    const ZipReader zip = ZipReader::OpenFile(archive);
    AddZipToManifest(manifest, zip, rules, nullptr, parallel ? archive : "");
    SortManifest(manifest);
    const Manifest expected = {{"KAVO/control", Sha("c")},
                               {"docs", ""},  // its file lies in a sub-folder
                               {"docs/sub/a.txt", Sha("a")},
                               {"empty", ""},
                               {"setup.py", Sha("s")}};
    EXPECT_EQ(manifest, expected);
  }

  testing::WriteZipFixture(archive, {{"../evil.txt", "x"}});
  Manifest manifest;
  EXPECT_THROW(AddZipToManifest(manifest, ZipReader::OpenFile(archive), rules), EKavoPackageSignError);
}

TEST_F(ManifestFolder, CompareReportsInOrderAndNeverLeavesThePackage) {
  WriteFile(at("a.txt"), "a");
  WriteFile(at("b.txt"), "changed");
  WriteFile(at("c.txt"), "changed too");
  WriteFile(at("added.txt"), "new");
  WriteFile(at("KAVO/manifest.sha256"), "[]");
  WriteFile(at("KAVO/signature.sha256"), "sig");
  const Manifest manifest = {{"a.txt", Sha("a")},       {"b.txt", Sha("b")},     {"c.txt", Sha("c")},
                             {"missing.txt", Sha("m")}, {"empty/dir", ""}};
  FolderCheckOptions options;
  EXPECT_EQ(CompareFolderWithManifest(root(), manifest, options),
            (std::vector<std::string>{at("b.txt"), at("c.txt"), at("missing.txt"), at("empty/dir"), at("added.txt")}));

  options.ignore_missing_files = true;
  options.create_missing_dirs = true;
  options.delete_unexpected_files = true;
  EXPECT_EQ(CompareFolderWithManifest(root(), manifest, options), (std::vector<std::string>{at("b.txt"), at("c.txt")}));
  EXPECT_TRUE(fs::is_directory(at("empty/dir")));
  EXPECT_FALSE(fs::exists(at("added.txt")));
  EXPECT_TRUE(fs::exists(at("KAVO/signature.sha256")));
}

TEST_F(ManifestFolder, FilesLeftOutByRuleAreNeitherReportedNorDeleted) {
  WriteFile(at("a.txt"), "a");
  WriteFile(at(".env"), "VIRTUAL_ENV=/opt/kavo\n");
  WriteFile(at(".vscode/settings.json"), "{}");
  WriteFile(at("KAVO/kavo.psproj"), "project");
  WriteFile(at("KAVO/kavo.psproj.bak"), "not left out");
  WriteFile(at("data/.env"), "not left out either");
  FolderCheckOptions options;
  options.unlisted_by_rule = {".env", ".vscode", "KAVO/kavo.psproj"};
  const Manifest manifest = {{"a.txt", Sha("a")}};
  std::vector<std::string> unexpected = CompareFolderWithManifest(root(), manifest, options);
  std::sort(unexpected.begin(), unexpected.end());
  EXPECT_EQ(unexpected, (std::vector<std::string>{at("KAVO/kavo.psproj.bak"), at("data/.env")}));
  options.delete_unexpected_files = true;
  CompareFolderWithManifest(root(), manifest, options);
  EXPECT_TRUE(fs::exists(at(".vscode/settings.json")) && fs::exists(at(".env")) && fs::exists(at("KAVO/kavo.psproj")));
  EXPECT_FALSE(fs::exists(at("data/.env")));
}

// The older format's signature members a manifest lists: no unzip writes
// them out. A folder on its own need not hold them (one it holds is
// checked); a folder just unzipped has them checked as its archive holds
// them. Any other listed file is needed as ever.
TEST_F(ManifestFolder, ListedOlderFormatMembersAreCheckedWhereTheyAre) {
  using Digests = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> folder;  // files besides a.txt
    std::optional<Digests> in_archive;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"a folder without them", {}, std::nullopt, {}},
      {"a folder holding them", {{"KAVO/signature", "s"}, {"KAVO/manifest.sha1", "m"}}, std::nullopt, {}},
      {"a folder holding one changed", {{"KAVO/signature", "other"}}, std::nullopt, {"KAVO/signature"}},
      {"an archive holding them", {}, Digests{{"KAVO/signature", Sha("s")}, {"KAVO/manifest.sha1", Sha("m")}}, {}},
      {"an archive holding one changed", {}, Digests{{"KAVO/signature", Sha("s")}, {"KAVO/manifest.sha1", Sha("x")}},
       {"KAVO/manifest.sha1"}},
      {"an archive without one", {}, Digests{{"KAVO/signature", Sha("s")}}, {"KAVO/manifest.sha1"}},
  };
  const Manifest manifest = {{"KAVO/manifest.sha1", Sha("m")}, {"KAVO/signature", Sha("s")}, {"a.txt", Sha("a")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    WriteFile(at("a.txt"), "a");
    for (const auto& [name, data] : c.folder) WriteFile(at(name), data);
    FolderCheckOptions options;
    options.legacy_members_in_archive = c.in_archive;
    std::vector<std::string> expected;
    for (const std::string& name : c.errors) expected.push_back(at(name));
    EXPECT_EQ(CompareFolderWithManifest(root(), manifest, options), expected);
    fs::remove(at("a.txt"));
    EXPECT_EQ(CompareFolderWithManifest(root(), manifest, options).back(), at("a.txt"));
  }
}

TEST_F(ManifestFolder, HostilePathsAndLinksCreateAndReadNothingOutside) {
  WriteFile(at("x.txt"), "x");
  fs::create_directories(dir_ / "outside");
  WriteFile(dir_ / "outside/f.txt", "outside");
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), at("link").c_str()), 0);

  FolderCheckOptions options;
  options.create_missing_dirs = true;
  // A path with ".." is refused before anything happens.
  EXPECT_THROW(CompareFolderWithManifest(root(), {{"../../escape/dir", ""}}, options), EKavoBadSignature);
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_FALSE(fs::exists(fs::path(dir_.str()).parent_path() / "escape"));

  // A listed file behind a link to a folder is not read: it counts as
  // missing; a listed folder behind it is not created.
  options.create_missing_dirs = false;
  EXPECT_EQ(CompareFolderWithManifest(root(), {{"x.txt", Sha("x")}, {"link/f.txt", Sha("outside")}}, options),
            std::vector<std::string>{at("link/f.txt")});
  options.create_missing_dirs = true;
  EXPECT_THROW(CompareFolderWithManifest(root(), {{"x.txt", Sha("x")}, {"link/new", ""}}, options), EKavoException);
  EXPECT_FALSE(fs::exists(dir_ / "outside/new"));
}

TEST(HashFilesSha256, MatchesSha256sumOnAnyThreadCount) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 9; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    files.push_back(dir / name);
    WriteFile(files.back(), std::string(static_cast<size_t>(i) * 100000, static_cast<char>('a' + i)));
  }
  const std::vector<std::string> one = HashFilesSha256(files, 1);
  EXPECT_EQ(HashFilesSha256(files, 4), one);
  std::string output;
  ASSERT_EQ(testing::RunCommand("sha256sum '" + files[3] + "'", &output), 0);
  EXPECT_EQ(output.substr(0, 64), one[3]);
  EXPECT_THROW(HashFilesSha256({dir / "missing"}, 2), EInOutError);
}

}  // namespace
}  // namespace kavo
