/*
 * Checks path resolution, configuration lookups, temporary names and once-per-process values
 * against a folder tree made for the test. A shared fixture points HOME, KAVOBASEDIR and the
 * executable path into that tree and empties the module's caches before and after its tests, since
 * a cached answer would otherwise reach the next one. Rules with many sources run as tables: the
 * body builds the files and folders of one case, asks once, and compares paths whose placeholders
 * were expanded at run time. Other tests change a source after the first call, which shows whether
 * the answer is kept or read again. The cleanup tests call CleanupTempFiles directly or let a
 * forked child exit, then look at what is left on disk.
 */
#include "base/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/cmd_params.h"
#include "base/settings.h"
#include "base/strings.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "support/scoped_main_log.h"
#include "support/test_support.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedMainLog;

// Uses symlink_status, which does not follow links, so a link to a folder gives false. A missing
// path gives false as well, without an exception.
bool IsDir(const std::string& path) { return fs::is_directory(fs::symlink_status(path)); }

// Upper case and no padding, the form NewTemporaryDirName gives its counter: 26 becomes "1A".
std::string FormatHex(uint32_t value) { return FormatStr("%X", value); }

// Every test starts from a clean process state: an empty home folder, no
// base folder option, a base folder from KAVOBASEDIR and an executable in a
// folder that qualifies as no installation.
class PathsTest : public ::testing::Test {
 protected:
  // The members, and with them the environment overrides, are constructed before this runs, so
  // whatever is computed from here on sees the test's HOME and KAVOBASEDIR.
  void SetUp() override {
    saved_args_ = ReplaceCmdArguments({});
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
    // Must follow ResetPathsStateForTests, which drops the executable override.
    SetExecutablePathForTests(tmp_ / "nowhere/kavo-get");
    fs::create_directories(home());
    fs::create_directories(base());
  }
  // Emptying the registries here also keeps names registered by one test from being deleted by a
  // later CleanupTempFiles or at process exit.
  void TearDown() override {
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
    ReplaceCmdArguments(saved_args_);
  }

  std::string home() const { return tmp_ / "home"; }
  std::string base() const { return tmp_ / "base"; }
  std::string temp_root() const { return home() + "/.local/kavo/tmp"; }
  // Replaces "{T}" by the test folder.
  std::string Expand(std::string text) const {
    // The case tables are built before any test folder exists, so they carry a placeholder that is
    // filled in here.
    StrReplace(text, "{T}", tmp_.str(), ReplaceFlags::kReplaceAll);
    return text;
  }

  // Declared before the environment overrides because their initialisers use it; members are
  // initialised in this order and destroyed in reverse, so the folder outlives the overrides.
  testing::TempDir tmp_;
  testing::ScopedEnv home_env_{"HOME", tmp_ / "home"};
  testing::ScopedEnv base_env_{"KAVOBASEDIR", tmp_ / "base"};
  // Unset so that a value from the developer's own session cannot replace $HOME/.config in the
  // expected paths.
  testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};
  StringArray saved_args_;
};

// ---------------------------------------------------------------------------
// Base folder

struct BaseDirCase {
  const char* name;
  const char* option;             // --kavobasedir value, "" for none
  const char* env;                // KAVOBASEDIR, "" for unset
  const char* exe;                // executable path under the test folder
  std::vector<const char*> dirs;  // folders made under the test folder
  const char* expected;           // under the test folder, or absolute
  // True for answers found from the executable; answers from the option or the environment are
  // expected to change with their source.
  bool cached;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const BaseDirCase& c, std::ostream* os) { *os << c.name; }

class BaseDirTest : public PathsTest, public ::testing::WithParamInterface<BaseDirCase> {};

TEST_P(BaseDirTest, Resolves) {
  const BaseDirCase& c = GetParam();
  // The folders must exist before the first call, because the search from the executable depends
  // on whether "lib" is there.
  for (const char* dir : c.dirs) fs::create_directories(tmp_ / dir);
  if (*c.option != '\0') ReplaceCmdArguments({Expand(std::string("--kavobasedir=") + c.option)});
  // The fixture has already set KAVOBASEDIR, so a case without an environment value must remove
  // it; nullopt does that, and the search can then reach the executable.
  testing::ScopedEnv env("KAVOBASEDIR",
                         *c.env != '\0' ? std::optional(Expand(c.env)) : std::nullopt);
  SetExecutablePathForTests(tmp_ / c.exe);

  const std::string expected = c.expected[0] == '/' ? c.expected : tmp_ / c.expected;
  EXPECT_EQ(KavoBaseDir(), expected);

  // Change every source; a cached answer stays, anything else follows.
  ReplaceCmdArguments({Expand("--kavobasedir={T}/other-option")});
  testing::ScopedEnv other_env("KAVOBASEDIR", Expand("{T}/other-env"));
  SetExecutablePathForTests(tmp_ / "elsewhere/kavo-get");
  // In "ParentOfBinWithLib" the first answer, "inst", came from the executable and was cached, so
  // it beats even the new option. In "EnvWhenNoOption" nothing was cached, so the result moves
  // from "env" to "other-option", which also shows that the option's folder need not exist.
  EXPECT_EQ(KavoBaseDir(), c.cached ? expected : tmp_ / "other-option");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sources, BaseDirTest,
    ::testing::Values(
        BaseDirCase{"OptionWinsOverEnv", "{T}/opt", "{T}/env", "inst/bin/kavo-get",
                    {"inst/lib"}, "opt", false},
        BaseDirCase{"EnvWhenNoOption", "", "{T}/env", "inst/bin/kavo-get",
                    {"inst/lib"}, "env", false},
        BaseDirCase{"ParentOfBinWithLib", "", "", "inst/bin/kavo-get",
                    {"inst/lib", "inst/bin"}, "inst", true},
        BaseDirCase{"ExeFolderWithLib", "", "", "inst/kavo-get",
                    {"inst/lib"}, "inst", true},
        // Without "lib" where an installation has it, the executable is
        // on its own: its own folder.
        BaseDirCase{"LibInsideBinDoesNotCount", "", "", "inst/bin/kavo-get",
                    {"inst/bin/lib"}, "inst/bin", true},
        BaseDirCase{"LoneExecutableIsItsOwnBase", "", "", "inst/kavo-get",
                    {"inst"}, "inst", true},
        BaseDirCase{"LoneExecutableInBin", "", "", "inst/bin/kavo-get",
                    {"inst/bin"}, "inst/bin", true},
        BaseDirCase{"BinIsCaseSensitive", "", "", "inst/Bin/kavo-get",
                    {"inst/Bin/lib"}, "inst/Bin", true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(PathsTest, SetKavoBaseDirWinsAndMovesSettingsDefaults) {
  // Asked before the base folder moves, so that the name is already cached; a first call after
  // SetKavoBaseDir would give the file under "forced".
  const std::string ini_before = KavoIniFilename();
  // The instance has to exist before SetKavoBaseDir is called, since only an existing one gets its
  // defaults applied again.
  KavoSettings& settings = KavoSettings::Instance();
  settings.kavo_server = "https://srv";
  EXPECT_EQ(settings.public_dir, base() + "/public");

  // This option would normally win over the environment; the folder set on the next line must win
  // over it in turn.
  ReplaceCmdArguments({Expand("--kavobasedir={T}/option")});
  SetKavoBaseDir(tmp_ / "forced");
  EXPECT_EQ(KavoBaseDir(), tmp_ / "forced");
  EXPECT_EQ(settings.public_dir, tmp_ / "forced/public");
  EXPECT_EQ(settings.packages_cache_dir, tmp_ / "forced/private/cache");
  EXPECT_EQ(settings.kavo_server, "https://srv") << "a field without default is kept";
  // The configuration file in use does not move with the base folder.
  EXPECT_EQ(KavoIniFilename(), ini_before);
  EXPECT_EQ(ini_before, base() + "/kavo-get.ini");
  // Built from the current base folder at each call, so unlike the configuration file name it does
  // follow the move.
  EXPECT_EQ(KavoGetBinPath(), tmp_ / "forced/kavo-get.bin");

  SetKavoIniFilename(tmp_ / "console.ini");
  EXPECT_EQ(KavoIniFilename(), tmp_ / "console.ini");
}

// ---------------------------------------------------------------------------
// Console configuration

struct AppIniCase {
  const char* name;
  StringArray args;
  const char* default_file;
  const char* expected;  // "{H}" is the home folder
};

void PrintTo(const AppIniCase& c, std::ostream* os) { *os << c.name; }

class AppIniTest : public PathsTest, public ::testing::WithParamInterface<AppIniCase> {};

TEST_P(AppIniTest, Chooses) {
  const AppIniCase& c = GetParam();
  ReplaceCmdArguments(c.args);
  // The application name comes from the executable, without extension.
  SetExecutablePathForTests(tmp_ / "inst/kavo-get.bin");
  std::string expected = c.expected;
  // The home folder differs from run to run, so the table writes "{H}" for it.
  StrReplace(expected, "{H}", home(), ReplaceFlags::kReplaceAll);
  // The empty application name makes the function fall back on the executable: "kavo-get.bin"
  // loses its last extension and gives "kavo-get".
  EXPECT_EQ(AppIniFilename("", c.default_file), expected);
}

// Two rules combine here. "prod" has no folder, so it goes below the home folder's .config and
// gains ".ini"; "/etc/x.conf" has a folder, so it stays in place, but still becomes
// "/etc/x.conf.ini" because only an exact ".ini" ending counts. The case names become part of the
// test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Options, AppIniTest,
    ::testing::Values(
        AppIniCase{
            "BareNameGoesToConfigFolder", {"--config=prod"}, "", "{H}/.config/kavo-get/prod.ini"},
        AppIniCase{"OtherExtensionGetsIni", {"--config=/etc/x.conf"}, "", "/etc/x.conf.ini"},
        AppIniCase{"RelativePathKept", {"--config=rel/dir/a.ini"}, "", "rel/dir/a.ini"},
        AppIniCase{"ExtensionIsCaseSensitive", {"--config=/a/b.INI"}, "", "/a/b.INI.ini"},
        AppIniCase{"ConfigFilenameWins",
                   {"--config=/c/d.ini", "--ConfigFilename=/a/b.ini"},
                   "",
                   "/a/b.ini"},
        AppIniCase{"ShortSwitch", {"list", "-c", "/a/x.ini"}, "", "/a/x.ini"},
        // The letter takes its value after "=" or attached as well.
        AppIniCase{"ShortSwitchEquals", {"build-package", "src", "-c=release"}, "", "{H}/.config/kavo-get/release.ini"},
        AppIniCase{"ShortSwitchAttached", {"-crelease"}, "", "{H}/.config/kavo-get/release.ini"},
        // -C opens the console of "run": no name of the configuration.
        AppIniCase{"UpperCaseIsAnotherOption", {"-C", "y"}, "kavoconsole", "{H}/.config/kavo-get/kavoconsole.ini"},
        AppIniCase{"DefaultFileName", {}, "kavoconsole", "{H}/.config/kavo-get/kavoconsole.ini"},
        AppIniCase{"ApplicationName", {}, "", "{H}/.config/kavo-get/kavo-get.ini"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathsTest, AppIniFilenameIsKeptForTheRun) {
  ReplaceCmdArguments({"--config=/a/first.ini"});
  EXPECT_EQ(AppIniFilename("kavo-get", ""), "/a/first.ini");
  ReplaceCmdArguments({"--config=/a/second.ini"});
  // The second option has no effect because the first answer is cached. The table above can try
  // many command lines only because SetUp empties that cache before each case.
  EXPECT_EQ(AppIniFilename("kavo-get", ""), "/a/first.ini");
}

TEST_F(PathsTest, UserAppConfigDir) {
  SetExecutablePathForTests("/usr/bin/kavo-get");
  EXPECT_EQ(GetUserAppConfigDir(), home() + "/.config/kavo-get/");
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", tmp_ / "xdg");
  // The same process gets a new answer as soon as the variable is set, so this folder is not
  // cached. The variable replaces the whole "$HOME/.config" part, which is why no ".config"
  // appears in the result.
  EXPECT_EQ(GetUserAppConfigDir(), tmp_ / "xdg/kavo-get/");
}

// ---------------------------------------------------------------------------
// Local databases

struct DbCase {
  const char* name;
  const char* ini;                 // content of kavo-get.ini ("{T}" expanded)
  std::vector<const char*> files;  // made under the test folder
  const char* expected;            // under the test folder, or ":memory:"
  const char* warned;              // missing file named by the warning, or ""
};

void PrintTo(const DbCase& c, std::ostream* os) { *os << c.name; }

class DbPathTest : public PathsTest, public ::testing::WithParamInterface<DbCase> {};

TEST_P(DbPathTest, Chooses) {
  const DbCase& c = GetParam();
  testing::WriteFile(base() + "/kavo-get.ini", Expand(c.ini));
  for (const char* f : c.files) testing::WriteFile(tmp_ / f, "");
  // Opened just before the lookup, so that the text read below holds what this lookup logged.
  const ScopedMainLog log(tmp_ / "log");
  const std::string path = KavoDBPath();
  const std::string err = log.Text();
  EXPECT_EQ(path, std::string(c.expected) == ":memory:" ? c.expected : tmp_ / c.expected);
  if (*c.warned != '\0')
    EXPECT_THAT(err, HasSubstr("\"" + (tmp_ / c.warned) + "\" does not exist"));
  else
    EXPECT_EQ(err, "");
}

// A configured dbpath has no fallback: "ConfiguredButMissing" gives ":memory:" although the
// database in the default private folder exists. When both default places hold a file the private
// one wins, and when neither does the warning names the private one, as "NothingAnywhere" shows.
INSTANTIATE_TEST_SUITE_P(
    Files, DbPathTest,
    ::testing::Values(
        DbCase{
            "ConfiguredDbPath", "[global]\ndbpath={T}/my.sqlite\n", {"my.sqlite"}, "my.sqlite", ""},
        DbCase{"ConfiguredButMissing",
               "[global]\ndbpath={T}/gone.sqlite\n",
               {"base/private/db/kavodb.sqlite"},
               ":memory:",
               "gone.sqlite"},
        DbCase{"PrivateDirDefault",
               "",
               {"base/private/db/kavodb.sqlite", "base/db/kavodb.sqlite"},
               "base/private/db/kavodb.sqlite",
               ""},
        DbCase{"PrivateDirConfigured",
               "[global]\nprivate_dir={T}/priv\n",
               {"priv/db/kavodb.sqlite"},
               "priv/db/kavodb.sqlite",
               ""},
        DbCase{"BaseFolderFallback", "", {"base/db/kavodb.sqlite"}, "base/db/kavodb.sqlite", ""},
        DbCase{"NothingAnywhere", "", {}, ":memory:", "base/private/db/kavodb.sqlite"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathsTest, PublicDbPath) {
  const ScopedMainLog log(tmp_ / "log");
  EXPECT_EQ(KavoPublicDBPath(), ":memory:");
  EXPECT_THAT(log.Text(), HasSubstr(base() + "/db/kavopublicdb.sqlite"));
  testing::WriteFile(base() + "/db/kavopublicdb.sqlite", "");
  // The earlier ":memory:" was not remembered: a database that appears during the run is found by
  // the next call.
  EXPECT_EQ(KavoPublicDBPath(), base() + "/db/kavopublicdb.sqlite");
}

// ---------------------------------------------------------------------------
// Single-key lookups

struct RepoUrlCase {
  const char* name;
  const char* ini;
  const char* section;
  const char* expected;
};

void PrintTo(const RepoUrlCase& c, std::ostream* os) { *os << c.name; }

class RepoUrlTest : public PathsTest, public ::testing::WithParamInterface<RepoUrlCase> {};

TEST_P(RepoUrlTest, Reads) {
  const RepoUrlCase& c = GetParam();
  testing::WriteFile(base() + "/kavo-get.ini", c.ini);
  // An empty file name and the explicit path must agree, since KAVOBASEDIR makes this very file
  // the process-wide configuration.
  EXPECT_EQ(GetRepoUrl("", c.section), c.expected);
  EXPECT_EQ(GetRepoUrl(base() + "/kavo-get.ini", c.section), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, RepoUrlTest,
    ::testing::Values(
        RepoUrlCase{"KavoSection", "[global]\nrepo_url=https://g\n[kavo]\nrepo_url=https://k/\n",
                    "kavo", "https://k"},
        RepoUrlCase{"KavoSectionWithoutKey", "[global]\nrepo_url=https://g/\n[kavo]\nx=1\n", "kavo",
                    "https://g"},
        RepoUrlCase{"OtherSectionReadsGlobal",
                    "[global]\nrepo_url=https://g\n[other]\nrepo_url=https://o\n", "other",
                    "https://g"},
        RepoUrlCase{"OneSlashRemoved", "[global]\nrepo_url=https://g//\n", "global", "https://g/"},
        RepoUrlCase{"Missing", "[global]\n", "global", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathsTest, MainRepoUrlReadsKavoSection) {
  testing::WriteFile(base() + "/kavo-get.ini",
                     "[global]\nrepo_url=https://g\n[kavo]\nrepo_url=https://k\n");
  EXPECT_EQ(GetMainRepoUrl(""), "https://k");
}

TEST_F(PathsTest, ServerUrlCache) {
  const std::string ini = base() + "/kavo-get.ini";
  testing::WriteFile(ini, "[global]\nrepo_url=x\n");
  EXPECT_EQ(GetKavoServerUrl(""), "");
  // This call does more than compare: it makes the cache remember that the key is missing, which
  // the lines below rely on.
  EXPECT_EQ(GetKavoServerUrlCached(""), "");
  // A missing key is remembered: the file is not read again.
  testing::WriteFile(ini, "[global]\nkavo_server=https://srv\n");
  EXPECT_EQ(GetKavoServerUrl(""), "https://srv");
  EXPECT_EQ(GetKavoServerUrlCached(""), "");

  // Without this reset the remembered empty answer would hide the key that the file now has.
  ResetPathsStateForTests();
  EXPECT_EQ(GetKavoServerUrlCached(ini), "https://srv");
  testing::WriteFile(ini, "[global]\nkavo_server=https://other\n");
  // A non-empty answer is kept as well, even though the same file now names another server.
  EXPECT_EQ(GetKavoServerUrlCached(ini), "https://srv");
}

TEST_F(PathsTest, VerifyCertNormalised) {
  const std::string bundle = tmp_ / "ca.pem";
  testing::WriteFile(bundle, "");
  // The existing bundle and the missing path both come back unchanged, so a mistyped path is not
  // turned into "0" or "1".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "1"},         {"0", "0"},       {"False", "0"},
      {"NO", "0"},       {"1", "1"},       {"TRUE", "1"},
      {"yes", "1"},      {bundle, bundle}, {"/missing/ca.pem", "/missing/ca.pem"},
      {"maybe", "maybe"}};
  for (const auto& [value, expected] : cases) {
    // Each round rewrites the same file, which works because GetVerifyCert reads it anew at every
    // call.
    testing::WriteFile(base() + "/kavo-get.ini", "[global]\nverify_cert=" + value + "\n");
    EXPECT_EQ(GetVerifyCert(""), expected) << "verify_cert=" << value;
  }
}

TEST_F(PathsTest, LocalServiceUrlFollowsSettings) {
  // No configuration file exists in this test, so 8088 is the default of the settings. The changes
  // below go straight to the live instance, and the next call must see them.
  EXPECT_EQ(LocalServiceUrl(), "https://127.0.0.1:8088");
  KavoSettings::Instance().kavoservice_port = 0;
  EXPECT_EQ(LocalServiceUrl(), "");
  KavoSettings::Instance().kavoservice_port = -1;
  EXPECT_EQ(LocalServiceUrl(), "");
}

TEST_F(PathsTest, HasKavoGetPy) {
  EXPECT_FALSE(HasKavoGetPy(base()));
  fs::create_directories(base() + "/kavo-get.py");
  EXPECT_FALSE(HasKavoGetPy(base())) << "a folder is not the script";
  // The folder has to go before a regular file can take its name; fs::remove deletes it because it
  // is empty.
  fs::remove(base() + "/kavo-get.py");
  testing::WriteFile(base() + "/kavo-get.py", "");
  EXPECT_TRUE(HasKavoGetPy(base()));
}

// ---------------------------------------------------------------------------
// Temporary names

TEST_F(PathsTest, UserTempDirUnderHome) {
  EXPECT_EQ(GetUserTempDir(), temp_root());
  EXPECT_FALSE(fs::exists(temp_root())) << "only asking for the name creates nothing";
}

TEST_F(PathsTest, UniqueTempFileIsCreatedOnAFreshAccount) {
  // No ~/.local at all: the folders are made, private to the user.
  const std::string name = UniqueTempFileName(".html", "show-");
  EXPECT_THAT(name, ::testing::MatchesRegex(temp_root() + "/show-[A-Z0-9_]{8}\\.html"));
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0) << "the name is taken by creating the file";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(temp_root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PathsTest, UniqueTempDirCreatedOrOnlyNamed) {
  // The suffix comes first in the argument list and the prefix second, so "-kavo" and "pkg" give
  // "pkg", eight characters, then "-kavo".
  const std::string made = UniqueTempDir("-kavo", "pkg", false, true);
  EXPECT_THAT(made, ::testing::MatchesRegex(temp_root() + "/pkg[A-Z0-9_]{8}-kavo"));
  EXPECT_TRUE(IsDir(made));
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string named = UniqueTempDir("", "x", false, false);
  EXPECT_FALSE(fs::exists(named));
  EXPECT_TRUE(IsDir(temp_root())) << "the parent is there for the caller's own mkdir";
}

TEST_F(PathsTest, UniqueTempNamesRejectSlashes) {
  // A slash could lead the name out of the temporary folder: two ".." steps up from
  // .local/kavo/tmp would put the file into .local. Both the prefix and the suffix must therefore
  // be refused.
  EXPECT_THROW(UniqueTempFileName(".tmp", "../../escape"), EArgumentException);
  EXPECT_THROW(UniqueTempDir("/x", "", false, true), EArgumentException);
}

TEST_F(PathsTest, UniqueTempFileFailsNamingTheFolder) {
  // A file where the temporary folder should be.
  testing::WriteFile(home() + "/.local/kavo", "");
  try {
    UniqueTempFileName(".tmp", "");
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_THAT(e.Message(), HasSubstr(home() + "/.local/kavo"));
  }
}

TEST_F(PathsTest, ConcurrentUniqueNamesNeverCollide) {
  // Threads draw names at the same time; every name is handed out once and
  // exists as a file of its own.
  const int per_thread = 200;
  // Sized before the threads start and never resized, so the references they hold stay valid. Each
  // thread appends to its own list, so the lists need no lock.
  std::vector<StringArray> names(4);
  std::vector<std::thread> threads;
  for (auto& list : names)
    threads.emplace_back([&list] {
      for (int i = 0; i < per_thread; ++i) list.push_back(UniqueTempFileName(".t", "c", true));
    });
  // The lists may be read only after every thread has ended.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : names)
    for (const auto& n : list) {
      // insert reports false in its second member when the name is already there, which points at
      // the duplicate itself.
      EXPECT_TRUE(all.insert(n).second) << n;
      EXPECT_TRUE(fs::is_regular_file(n)) << n;
    }
  EXPECT_EQ(all.size(), 4u * per_thread);
  CleanupTempFiles();
  // All 4 * 200 = 800 files were registered from concurrent threads; an empty folder shows that
  // the registry lost none of them.
  EXPECT_TRUE(fs::is_empty(temp_root()));
}

TEST_F(PathsTest, RegistryAndCleanup) {
  fs::create_directories(temp_root());
  const std::string kept = temp_root() + "/kept.txt";
  const std::string twice = temp_root() + "/twice.txt";
  const std::string unregistered = temp_root() + "/unregistered.txt";
  for (const auto& f : {kept, twice, unregistered}) testing::WriteFile(f, "x");

  RegisterTempFile(twice);
  RegisterTempFile(twice);  // ignored: already there
  RegisterTempFile(unregistered);
  UnregisterTempFile(unregistered);
  // One call is enough only because the repeated registration was ignored. Had it added a second
  // entry, that entry would remain and CleanupTempFiles would delete twice.txt.
  UnregisterTempFile(twice);  // the one entry goes
  const std::string auto_registered = UniqueTempFileName(".tmp", "a", true);
  const std::string not_registered = UniqueTempFileName(".tmp", "n", false);
  CleanupTempFiles();

  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(twice));
  EXPECT_TRUE(fs::exists(unregistered));
  EXPECT_FALSE(fs::exists(auto_registered));
  EXPECT_TRUE(fs::exists(not_registered));
}

// A normal exit removes what the exiting process registered, and only
// that: a fork child's exit leaves what its parent registered.
TEST_F(PathsTest, RegisteredNamesGoAtTheExitOfTheProcessThatRegisteredThem) {
  for (const bool by_the_child : {true, false}) {
    SCOPED_TRACE(by_the_child);
    // Made by the parent in both rounds and not registered here, so its fate depends only on which
    // process calls register_them.
    const std::string dir = UniqueTempDir("", "exit", false, true);
    const auto register_them = [&] {
      const std::string file = UniqueTempFileName(".tmp", "exit", true);
      RegisterTempDir(dir + "/");  // a final "/" does not hide the folder
      testing::WriteFile(dir + "/sub/f.txt", "x");
      // Stores the path of the registered file inside the folder, so that the parent can look it
      // up after the child has ended.
      testing::WriteFile(dir + "/file", file);
    };
    // Registered before the fork, so the child inherits a copy of the registry and must not act on
    // it.
    if (!by_the_child) register_them();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (by_the_child) register_them();
      // std::exit runs the exit handlers, which _exit would skip, and with them the cleanup under
      // test. It does not unwind the stack or destroy the fixture, so the child leaves the test
      // folder to the parent.
      std::exit(0);
    }
    int status = 0;
    // Waiting guarantees that the child's exit cleanup has finished before the folder is checked.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(fs::exists(dir), !by_the_child);
    if (!by_the_child) {
      EXPECT_TRUE(fs::exists(testing::ReadFile(dir + "/file")));
      // The parent lives on after this test, so it runs its own cleanup directly instead of at
      // exit.
      CleanupTempFiles();
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

TEST_F(PathsTest, CleanupDeletesOnlyFoldersInsideTheTempFolder) {
  fs::create_directories(temp_root());
  const std::string inside = UniqueTempDir("", "in", true, true);
  testing::WriteFile(inside + "/sub/deep.txt", "x");         // removed with its content
  const std::string sibling = home() + "/.local/kavo/tmpX";  // shares the prefix text
  const std::string outside = tmp_ / "outside";
  // As text this begins with the temporary folder, but it resolves to .local/kavo/escaped. A plain
  // prefix comparison would let it through and delete the folder filled below.
  const std::string dotdot = temp_root() + "/../escaped";
  const std::string target = tmp_ / "link-target";
  const std::string link = temp_root() + "/link";
  for (const auto& d : {sibling, outside, home() + "/.local/kavo/escaped", target})
    testing::WriteFile(d + "/keep.txt", "x");
  // The link itself lies inside the temporary folder while its content lies outside, so deleting
  // through it would empty the target.
  fs::create_directory_symlink(target, link);
  // The temporary folder itself is registered too, to check that only folders strictly inside it
  // are removed.
  for (const auto& d : {sibling, outside, dotdot, link, temp_root()}) RegisterTempDir(d);

  CleanupTempFiles();

  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(sibling + "/keep.txt"));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(fs::exists(home() + "/.local/kavo/escaped/keep.txt"));
  EXPECT_TRUE(fs::exists(target + "/keep.txt"));
  EXPECT_TRUE(IsDir(temp_root())) << "the temporary folder itself stays";
}

TEST_F(PathsTest, NewTemporaryDirName) {
  const std::string parent = tmp_ / "root";
  fs::create_directories(parent);
  const std::string first = NewTemporaryDirName(parent);
  ASSERT_THAT(first, ::testing::MatchesRegex(parent + "/[0-9A-F]+\\.tmp"));
  EXPECT_FALSE(fs::exists(first)) << "only a name";
  const uint32_t value =
      static_cast<uint32_t>(std::stoul(first.substr(parent.size() + 1), nullptr, 16));
  // The counter moves on although the first name was never created. The final "/" of the parent
  // must not produce a double slash.
  EXPECT_EQ(NewTemporaryDirName(parent + "/"), parent + "/" + FormatHex(value + 1) + ".tmp");
  // The next ten names taken: the call gives up.
  for (uint32_t i = 2; i <= 11; ++i)
    fs::create_directory(parent + "/" + FormatHex(value + i) + ".tmp");
  try {
    NewTemporaryDirName(parent);
    FAIL() << "no exception";
  } catch (const EOSException& e) {
    EXPECT_EQ(e.Message(), "TemporaryDirectory failed");
  }
}

TEST_F(PathsTest, AppTempFileName) {
  const std::string name = AppTempFileName("pre");
  EXPECT_THAT(name, ::testing::MatchesRegex(temp_root() + "/pre-[0-9]{8}-[0-9]{6}00000\\.tmp"));
  struct stat st {};
  // lstat does not follow links, so a link to a regular file would fail the check below.
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted under the names of this second and the next is waited
  // out, never followed.
  const std::string planted = tmp_ / "planted";
  // Two seconds are covered because the clock may tick between making the links and the call. A
  // call within the first second finds that name taken, then the next one as well, and gets its
  // file in the third.
  const time_t now = time(nullptr);
  std::set<std::string> links;
  for (time_t t = now; t <= now + 1; ++t) {
    // The stamps must be in local time like the real names, or the links would block nothing in
    // other time zones.
    struct tm local {};
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    char stamp[32];
    ASSERT_NE(strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local), 0u);
    links.insert(temp_root() + "/link-" + stamp + "00000.tmp");
  }
  // The target does not exist, so these links dangle. An existence check that follows links would
  // take the names for free, and a plain create would then make the target.
  for (const std::string& link : links) fs::create_symlink(planted, link);
  const std::string claimed = AppTempFileName("link");
  EXPECT_EQ(links.count(claimed), 0u) << claimed;
  ASSERT_EQ(::lstat(claimed.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Nothing may have been created through a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
}

// ---------------------------------------------------------------------------
// Values drawn once

TEST(ProcessValuesTest, RandomKeyIsDrawnOnce) {
  const auto key = ProcessRandomKey();
  ASSERT_EQ(key.size(), 24u);
  // Equal addresses show that both calls return the same storage, not merely equal bytes.
  EXPECT_EQ(key.data(), ProcessRandomKey().data());
  // 24 random bytes are all zero with a chance of 1 in 2^192, so a failure here means that the key
  // was never filled.
  EXPECT_TRUE(std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; }));
}

TEST(ProcessValuesTest, BootTimeIsInThePastAndStable) {
  // Taken before the call, so that the boot time is compared with an earlier clock reading.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t boot = BootTimeMs();
  EXPECT_LE(boot, now_ms);
  EXPECT_GT(boot, 0);
  // Computing it again could give another value: at uptimes of 100.2 s and 100.9 s both calls
  // would subtract 100 s, and the results would differ by 700 ms. Equality therefore shows that
  // the first value is kept.
  EXPECT_EQ(BootTimeMs(), boot);
}

}  // namespace
}  // namespace kavo
