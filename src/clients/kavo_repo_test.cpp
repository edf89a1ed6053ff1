#include "clients/kavo_repo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/ini_file.h"
#include "base/user_protect.h"
#include "clients/package_request.h"
#include "packaging/cert_chain.h"
#include "packaging/control_record_check.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "packaging/x509.h"
#include "packaging/x509_store.h"
#include "packaging/zip_utils.h"
#include "platform/file_io.h"
#include "resources/repo_messages.h"
#include "support/test_certs.h"
#include "support/forked_children.h"
#include "support/raw_zip.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

using testing::ReadFile;
using testing::RunForkedTogether;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ThrownMessage;
using testing::WriteFile;
using testing::ZipFixtureEntry;

// Gives `path` the modification time `seconds` (Unix time).
void SetMtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

int64_t Mtime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// ---------------------------------------------------------------------------
// Settings

TEST(KavoRepoSettings, UrlNameAndCacheFolder) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.str());
  KavoRepo repo("https://repo.example.org/kavo///");
  EXPECT_EQ(repo.GetConfiguredRepoURL(), "https://repo.example.org/kavo");
  EXPECT_FALSE(repo.GetIsSettingsUpdated());
  repo.SetRepoURL(repo.GetConfiguredRepoURL());
  EXPECT_TRUE(repo.GetIsSettingsUpdated());  // the URL setter marks even an unchanged value
  repo.SetIsSettingsUpdated(false);
  const std::string name = repo.GetName();
  EXPECT_FALSE(name.empty());
  repo.SetRepoURL("https://other.example.org/x");
  EXPECT_EQ(repo.GetName(), name);  // kept from the first URL
  EXPECT_EQ(repo.GetLocalRootPath().rfind(dir.str(), 0), 0u);
  EXPECT_NE(repo.GetLocalRootPath().find("/cache/"), std::string::npos);

  KavoRepo empty;
  EXPECT_EQ(empty.GetName(), "");
  EXPECT_TRUE(empty.GetLocalRootPath().ends_with("/cache/None"));
}

TEST(KavoRepoSettings, OnGetRepoURLDecidesUrlAndProxyPerRequest) {
  KavoRepo repo("https://a.example/kavo");
  repo.SetHttpProxy("http://configured:3128");
  bool redirect = true;
  repo.SetOnGetRepoURL([&redirect](KavoRepo&, std::string& url, std::string& proxy) {
    url = "https://b.example/kavo";
    proxy = "http://other:3128";
    return redirect;
  });
  EXPECT_EQ(repo.GetRepoURL(), "https://b.example/kavo");
  EXPECT_EQ(repo.GetHttpProxy(), "http://other:3128");
  redirect = false;
  EXPECT_EQ(repo.GetRepoURL(), "https://a.example/kavo");
  EXPECT_EQ(repo.GetHttpProxy(), "http://configured:3128");
}

TEST(KavoRepoSettings, SettersMarkChangesAndGuardTheSignerFolder) {
  KavoRepo repo("https://a.example/kavo");
  repo.SetIsSettingsUpdated(false);
  repo.SetHttpProxy("http://p:1");
  EXPECT_FALSE(repo.GetIsSettingsUpdated());
  repo.SetClientUser("u");
  EXPECT_TRUE(repo.GetIsSettingsUpdated());
  repo.SetIsSettingsUpdated(false);
  repo.SetAlternateImportEndpoint("x");
  EXPECT_TRUE(repo.GetIsSettingsUpdated());

  repo.SetOnGetX509Store([] { return std::shared_ptr<X509Store>(); });
  EXPECT_EQ(ThrownMessage<EKavoException>([&] { repo.SetSignersCABundlePath("/certs"); }),
            "Programming error. TKavorepo https://a.example/kavo: Can not set SignersCABundlePath=/certs as there "
            "is Callback to get SignerCA");
  EXPECT_NO_THROW(repo.SetSignersCABundlePath(""));
}

struct IniCase {
  const char* name;
  const char* ini;
  const char* section;
  const char* proxy;
  int32_t timeout;
  const char* timeout_in_file;  // after the load
};

TEST(KavoRepoSettings, LoadFromIniTable) {
  const IniCase cases[] = {
      {"global ignores http_proxy without the flag", "[global]\nrepo_url=https://r/kavo\nhttp_proxy=http://p:1\n",
       "global", "", 4000, ""},
      {"global with the flag", "[global]\nhttp_proxy=http://p:1\nuse_http_proxy_for_repo=1\n", "global",
       "http://p:1", 4000, ""},
      {"other section uses its proxy", "[wsus]\nhttp_proxy=http://p:2\n", "wsus", "http://p:2", 4000, ""},
      {"other section, flag off", "[wsus]\nhttp_proxy=http://p:2\nuse_http_proxy_for_repo=0\n", "wsus", "",
       4000, ""},
      {"timeout in seconds is written back", "[wsus]\ntimeout=3\n", "wsus", "", 3000, "3000"},
      {"timeout above 10 is milliseconds", "[wsus]\ntimeout=11\n", "wsus", "", 11, "11"},
      {"timeout from global", "[global]\ntimeout=20000\n[wsus]\nrepo_url=x\n", "wsus", "", 20000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ini = dir / "kavo-get.ini";
    WriteFile(ini, c.ini);
    KavoRepo repo;
    repo.LoadFromIni(ini, c.section);
    EXPECT_EQ(repo.GetHttpProxy(), c.proxy);
    EXPECT_EQ(repo.GetDefaultTimeOutMS(), c.timeout);
    EXPECT_EQ(IniReadString(ini, c.section, "timeout", ""), c.timeout_in_file);
    EXPECT_FALSE(repo.GetIsSettingsUpdated());
  }
}

TEST(KavoRepoSettings, SaveToIniWritesOnlyWhatDiffersFromDefaults) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
  const std::string ini = dir / "kavo-get.ini";
  KavoRepo repo("https://r.example/kavo");
  repo.SetClientToken("secret-token");
  repo.SetClientUser("me");
  repo.SetAlternateImportTemplate("{{x}}");
  repo.SaveToIni(ini, "main");
  EXPECT_EQ(ReadFile(ini),
            "[main]\nrepo_url=https://r.example/kavo\nverify_cert=1\nclient_user=me\n"
            "alternate_import_template=e3t4fX0=\n");
  EXPECT_FALSE(repo.GetIsSettingsUpdated());

  KavoRepo loaded;
  loaded.LoadFromIni(ini, "main");
  EXPECT_EQ(loaded.GetConfiguredRepoURL(), "https://r.example/kavo");
  EXPECT_EQ(loaded.GetAlternateImportTemplate(), "{{x}}");
  EXPECT_EQ(loaded.GetClientToken(), "");

  KavoRepo nameless;
  EXPECT_EQ(ThrownMessage<EKavoException>([&] { nameless.SaveToIni(ini); }), std::string(kRsRepoSaveNoSection));
}

TEST(KavoRepoSettings, PasswordsAreStoredProtectedForThisUserOnly) {
  TempDir dir;
  const std::string ini = dir / "kavo-get.ini";
  {
    ScopedEnv config("XDG_CONFIG_HOME", dir / "alice");
    KavoRepo repo("https://r.example/kavo");
    repo.SetClientPassword("p@ss word");
    repo.SetProxyPassword("proxy secret");
    EXPECT_EQ(repo.GetClientPassword(), "p@ss word");
    repo.SaveToIni(ini, "main");
    const std::string stored = IniReadString(ini, "main", "client_password", "");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("p@ss"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(UserProtectKeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    KavoRepo loaded;
    loaded.LoadFromIni(ini, "main");
    EXPECT_EQ(loaded.GetClientPassword(), "p@ss word");
    EXPECT_EQ(loaded.GetProxyPassword(), "proxy secret");
  }
  {
    // Another user's configuration folder holds another key.
    ScopedEnv config("XDG_CONFIG_HOME", dir / "bob");
    KavoRepo loaded;
    loaded.LoadFromIni(ini, "main");
    EXPECT_NE(ThrownMessage<EKavoException>([&] { loaded.GetClientPassword(); }).find("cannot be read back"),
              std::string::npos);
    // ...and a new password replaces the unreadable one.
    loaded.SetClientPassword("new");
    EXPECT_EQ(loaded.GetClientPassword(), "new");
  }
  EXPECT_EQ(ProtectForUser(""), "");
  EXPECT_EQ(UnprotectForUser(""), "");
}

TEST(KavoRepoSettings, ProtectionKeyFileMustBePrivate) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.str());
  ProtectForUser("x");
  ASSERT_EQ(chmod(UserProtectKeyFile().c_str(), 0644), 0);
  EXPECT_NE(ThrownMessage<EKavoException>([] { ProtectForUser("x"); }).find("readable by other users"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Index cache over a "file" repository (no transfer: the zip in the cache
// is given the server copy's time, so the freshness test finds it current)

class RepoCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(srv_);
    std::filesystem::create_directories(cache_);
  }

  // Writes the index zip on the "server" and the same bytes in the cache,
  // both with the time `mtime`.
  void PublishIndex(const std::vector<ZipFixtureEntry>& entries, int64_t mtime) {
    testing::WriteZipFixture(srv_ + "/Packages", entries);
    std::filesystem::copy_file(srv_ + "/Packages", cache_ + "/Packages",
                               std::filesystem::copy_options::overwrite_existing);
    SetMtime(srv_ + "/Packages", mtime);
    SetMtime(cache_ + "/Packages", mtime);
  }

  // Without a signer store: every entry is kept.
  std::unique_ptr<KavoRepo> Repo() {
    auto repo = std::make_unique<KavoRepo>("file://" + srv_);
    repo->SetLocalRootPath(cache_);
    repo->SetOnGetX509Store([] { return std::shared_ptr<X509Store>(); });
    return repo;
  }

  std::string Content() { return cache_ + "/.PackagesContent/Packages"; }

  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  std::string srv_ = dir_ / "srv";
  std::string cache_ = dir_ / "cache";
};

TEST_F(RepoCache, FreshnessOfFileUrlsByModificationTime) {
  PublishIndex({{"Packages", "package: a\n"}}, 1700000000);
  auto repo = Repo();
  // A zip whose source date was never recorded (put there by hand, or
  // renamed into place by a run that ended before it reached the disk)
  // is fetched again, once.
  EXPECT_TRUE(repo->NeedUpdate());
  std::string error;
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_FALSE(repo->NeedUpdate());
  std::filesystem::remove(cache_ + "/.Packages.server-date");
  EXPECT_TRUE(repo->NeedUpdate());
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_FALSE(repo->NeedUpdate());
  SetMtime(srv_ + "/Packages", 1700000001);
  EXPECT_FALSE(repo->NeedUpdate());  // 1 s away
  SetMtime(srv_ + "/Packages", 1700000002);
  EXPECT_TRUE(repo->NeedUpdate());  // 2 s away
  std::filesystem::remove(cache_ + "/Packages");
  EXPECT_TRUE(repo->NeedUpdate());  // no local zip
  EXPECT_TRUE(repo->FileIsNewerOrDifferentOnServer("missing", cache_ + "/nothing"));
}

// The date recorded for a zip goes once a download replaces that zip:
// when the run fails before the new zip is recorded, none is left to
// match a later file that the file system gives the old one's inode, size
// and date (a zip a crash cut short among them), which would be trusted
// without being fetched again.
TEST_F(RepoCache, AFailedUpdateLeavesNoDateOfTheZipItReplaced) {
  PublishIndex({{"Packages", "package: a\n"}}, 1700000000);
  auto repo = Repo();
  std::string error;
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  ASSERT_TRUE(std::filesystem::exists(cache_ + "/.Packages.server-date"));
  WriteFile(srv_ + "/Packages", "not a zip");
  SetMtime(srv_ + "/Packages", 1700000100);
  EXPECT_FALSE(repo->UpdatePackageIndex(false, error));
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/.Packages.server-date"));
  EXPECT_TRUE(repo->NeedUpdate());
}

// A zip fetched from a "file" repository is copied once: the copy is
// compared with its source by the source's date, whether that date is
// long past or later than now (a clock ahead), until the source changes.
TEST_F(RepoCache, FileRepositoryZipIsCopiedOnce) {
  struct Case {
    const char* name;
    int64_t source_age;  // seconds before now; negative: in the future
  } cases[] = {{"an hour old", 3600}, {"an hour ahead", -3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache_);
    testing::WriteZipFixture(srv_ + "/Packages", {{"Packages", "package: a\n"}});
    const int64_t dated = static_cast<int64_t>(time(nullptr)) - c.source_age;
    SetMtime(srv_ + "/Packages", dated);
    std::string error;
    ASSERT_TRUE(Repo()->UpdatePackageIndex(false, error)) << error;
    struct stat copied {};
    ASSERT_EQ(stat((cache_ + "/Packages").c_str(), &copied), 0);
    EXPECT_LE(copied.st_mtim.tv_sec, time(nullptr));  // never later than now
    for (int run = 0; run < 2; ++run) {
      auto repo = Repo();
      EXPECT_FALSE(repo->NeedUpdate());
      ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
      EXPECT_EQ(error, "No need to update");
    }
    struct stat kept {};
    ASSERT_EQ(stat((cache_ + "/Packages").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, copied.st_ino);  // not copied again
    // The source changed (a new date): copied again.
    testing::WriteZipFixture(srv_ + "/Packages", {{"Packages", "package: b\n"}});
    SetMtime(srv_ + "/Packages", dated + 60);
    EXPECT_TRUE(Repo()->NeedUpdate());
    ASSERT_TRUE(Repo()->UpdatePackageIndex(false, error)) << error;
    EXPECT_EQ(ReadFile(Content()), "package: b\n");
  }
}

TEST_F(RepoCache, MissingContentIsUnzippedAgainWithoutDownload) {
  PublishIndex({{"Packages", "package: a\n\npackage: b\n"}, {"ssl/", ""}}, 1700000000);
  auto repo = Repo();
  std::string error;
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(ReadFile(Content()), "package: a\n\npackage: b\n");
  EXPECT_EQ(Mtime(Content()), 1700000000);  // the zip's time
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/update.lock"));

  EXPECT_TRUE(repo->UpdatePackageIndex(false, error));
  EXPECT_EQ(error, "No need to update");

  std::filesystem::remove_all(cache_ + "/.PackagesContent");
  EXPECT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(ReadFile(Content()), "package: a\n\npackage: b\n");
  EXPECT_EQ(repo->GetPackagesDV().size(), 2u);
}

TEST_F(RepoCache, NoUrlMeansNoUpdate) {
  KavoRepo repo;
  repo.SetLocalRootPath(cache_);
  std::string error;
  EXPECT_FALSE(repo.UpdatePackageIndex(false, error));
  EXPECT_EQ(error, "No repo_url. Can't update");
  EXPECT_EQ(ThrownMessage<EKavoException>([&] { repo.GetPackagesDV(); }),
            "Unable to get Packages index for repo : No repo_url. Can't update");
}

TEST_F(RepoCache, HeldLockGivesTheLockMessage) {
  PublishIndex({{"Packages", "package: a\n"}}, 1700000000);
  UniqueFd held(open((cache_ + "/update.lock").c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  auto repo = Repo();
  std::string error;
  EXPECT_FALSE(repo->UpdatePackageIndex(false, error));
  EXPECT_EQ(error, "Unable to lock repo dir to unzip Packages when updating repository file://" + srv_ +
                       " : Update in progress in another process or thread");
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/.PackagesContent"));
  held.Reset();
  EXPECT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
}

TEST_F(RepoCache, HostileZipIsRefusedAndThePreviousContentStays) {
  PublishIndex({{"Packages", "package: good\n"}, {"ssl/signer.crt", "x"}}, 1700000000);
  auto repo = Repo();
  std::string error;
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  const auto before = testing::TreeOf(cache_ + "/.PackagesContent");
  const std::string text_before = ReadFile(Content());

  const std::vector<std::vector<ZipFixtureEntry>> hostile = {
      {{"Packages", "package: evil\n"}, {"../evil.txt", "x"}},
      {{"Packages", "package: evil\n"}, {"/tmp/evil-abs.txt", "x"}},
      {{"Packages", "package: evil\n"}, {"ssl/link", "/etc/passwd", 0120777}},
  };
  int64_t mtime = 1700000100;
  for (const auto& entries : hostile) {
    SCOPED_TRACE(entries[1].name);
    PublishIndex(entries, mtime += 10);
    EXPECT_FALSE(repo->UpdatePackageIndex(false, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(cache_ + "/Packages"));  // the refused zip is deleted
    EXPECT_EQ(testing::TreeOf(cache_ + "/.PackagesContent"), before);
    EXPECT_EQ(ReadFile(Content()), text_before);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(cache_ + "/ssl"));
    // Nothing left of the temporary folder.
    for (const auto& e : std::filesystem::directory_iterator(cache_)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

// The unzipped copy follows the zip it came from, by content: a zip dated
// far ahead does not pin its content once an honest one is there.
TEST_F(RepoCache, ContentFollowsTheZipNotItsTime) {
  PublishIndex({{"Packages", "package: pinned\n"}}, 4102444800);  // 2100-01-01
  auto repo = Repo();
  std::string error;
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(ReadFile(Content()), "package: pinned\n");
  EXPECT_LE(Mtime(Content()), static_cast<int64_t>(time(nullptr)));  // never later than now
  const std::optional<IndexSourceRecord> record = repo->ReadIndexSourceRecord();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->sha256, Sha256Hex(ReadFile(cache_ + "/Packages")));

  PublishIndex({{"Packages", "package: honest\n"}}, 1700000000);
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(ReadFile(Content()), "package: honest\n");

  // The same zip is not unzipped again (a text of the size unzipped marks
  // it: its content is proved where it is read whole)...
  WriteFile(Content(), "package: marked\n");
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(error, "No need to update");
  EXPECT_EQ(ReadFile(Content()), "package: marked\n");
  // ...nor when it is published again with a new date: fetched once more,
  // found the same by its digest, and the new file's identity recorded, so
  // that the next run costs a stat instead of a hash of the whole zip.
  const std::optional<IndexSourceRecord> first = repo->ReadIndexSourceRecord();
  ASSERT_TRUE(first.has_value());
  SetMtime(srv_ + "/Packages", 1700000500);
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(ReadFile(Content()), "package: marked\n");
  const std::optional<IndexSourceRecord> again = repo->ReadIndexSourceRecord();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->sha256, first->sha256);
  EXPECT_NE(again->identity, first->identity);
  EXPECT_EQ(again->identity, KavoRepo::DescribeIndexZip(cache_ + "/Packages").identity);
  // ...the text's figures kept with it: a text cut short is.
  EXPECT_EQ(again->text_size, 16);
  WriteFile(Content(), "package:");
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(ReadFile(Content()), "package: honest\n");
  // ...another one of the same size and time is, and so is any zip once
  // the record is gone.
  PublishIndex({{"Packages", "package: hon3st\n"}}, 1700000000);
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(ReadFile(Content()), "package: hon3st\n");
  WriteFile(Content(), "as unzipped before");
  std::filesystem::remove(cache_ + "/.PackagesContent.source");
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(ReadFile(Content()), "package: hon3st\n");
}

// A zip whose text would be larger than an index may be is refused before
// anything is written; the content unzipped before stays as it was.
TEST_F(RepoCache, ZipBombIsRefusedAndThePreviousContentStays) {
  PublishIndex({{"Packages", "package: good\n"}}, 1700000000);
  auto repo = Repo();
  std::string error;
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  const auto before = testing::TreeOf(cache_ + "/.PackagesContent");

  std::string bomb = testing::ZipFixtureBytes({{"Packages", "package: evil\n"}});
  testing::SetDeclaredSize(bomb, "Packages", 0xF0000000u);  // 3.75 GiB
  for (const std::string& path : {srv_ + "/Packages", cache_ + "/Packages"}) {
    WriteFile(path, bomb);
    SetMtime(path, 1700000100);
  }
  EXPECT_FALSE(repo->UpdatePackageIndex(false, error));
  EXPECT_NE(error.find("the archive's files would take more than 1073741824 bytes"), std::string::npos) << error;
  EXPECT_EQ(testing::TreeOf(cache_ + "/.PackagesContent"), before);
  EXPECT_EQ(ReadFile(Content()), "package: good\n");
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/Packages"));
  for (const auto& e : std::filesystem::directory_iterator(cache_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// An entry the selection could not read (an OS condition without its
// ")") is left out; the others serve requests with OS conditions.
TEST_F(RepoCache, AnEntryThatCannotBeReadIsLeftOut) {
  PublishIndex({{"Packages",
                 "package: good\ntarget_os: debian\n\npackage: bad\ntarget_os: ubuntu(>=20.04\n\n"
                 "package: any\n"}},
               1700000000);
  auto repo = Repo();
  PackageRequest request;
  request.AddTargetOs("debian", "12");
  Json found;
  ASSERT_TRUE(repo->SelectPackagesDV(request, found));
  std::set<std::string> names;
  for (const Json& entry : found) names.insert(entry.value("package", ""));
  EXPECT_EQ(names, (std::set<std::string>{"good", "any"}));
  EXPECT_EQ(repo->SelectPackages(request).size(), 2u);
  EXPECT_EQ(repo->GetPackagesDV().size(), 2u);
}

// Every signed version is kept, those CompareVersion sends round among
// them ("4" < "24" < "2p" < "4"; a build that is no number equal to every
// other) included: they rank in one order, whatever the order of the
// records, in the JSON form sorted from the text and in the binary form.
// An exact constraint selects the entry of that very version text.
TEST_F(RepoCache, EveryVersionIsKeptAndRankedWhateverTheRecordOrder) {
  std::vector<std::string> versions = {"4", "2p", "24", "1.0-rc1", "1.0-5", "20000000000000000000", "1.2.3.4.5", "",
                                       "1.0-1"};
  const std::vector<std::string> ascending = {"",  "1.0-rc1", "1.0-1", "1.0-5", "1.2.3.4.5", "4",
                                              "24", "20000000000000000000", "2p"};
  int64_t mtime = 1700000000;
  for (int order = 0; order < 2; ++order) {
    std::string text;
    for (const std::string& version : versions) text += "package: p\nversion: " + version + "\n\n";
    PublishIndex({{"Packages", text}}, mtime += 10);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("order " + std::to_string(order) + ", run " + std::to_string(run));
      auto repo = Repo();
      Json selected;
      ASSERT_TRUE(repo->SelectPackagesDV(PackageRequest(), selected));
      std::vector<std::string> got;
      for (const Json& entry : selected) got.push_back(entry.value("version", "-"));
      EXPECT_EQ(got, ascending);
      EXPECT_NE(repo->GetPackagesIndexDV().mapped, nullptr);
      // The JSON form, sorted from the text, newest first.
      got.clear();
      for (const std::shared_ptr<Json>& entry : repo->SelectPackages(PackageRequest()))
        got.push_back(entry->value("version", "-"));
      EXPECT_EQ(got, std::vector<std::string>(ascending.rbegin(), ascending.rend()));
      const Json* best = nullptr;
      ASSERT_TRUE(repo->FindBestPackageDV("p", best));
      EXPECT_EQ(best->value("version", "-"), "2p");
      std::string latest;
      ASSERT_TRUE(repo->GetLatestPackageVersion("p+++++", latest));
      EXPECT_EQ(latest, "2p");

      // "(=1.0-rc1)" accepts 1.0-1 and 1.0-5 too (their builds are
      // numbers, its is not): it means the entry written 1.0-rc1.
      for (const std::string exact : {"1.0-rc1", "1.0-1"}) {
        PackageRequest request;
        request.SetFromText("p(=" + exact + ")");
        Json entry;
        ASSERT_TRUE(repo->SelectNewestSignedPackageDV(request, entry)) << exact;
        EXPECT_EQ(entry.value("version", "-"), exact);
        ASSERT_TRUE(repo->SelectPackagesDV(request, selected));
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(selected[0].value("version", "-"), exact);
        ASSERT_TRUE(repo->FindBestPackageDV("p", best, &request));
        EXPECT_EQ(best->value("version", "-"), exact);
        ASSERT_NE(repo->GetPackageEntry("p", &request), nullptr);
        EXPECT_EQ(repo->GetPackageEntry("p", &request)->value("version", "-"), exact);
        EXPECT_EQ(repo->SelectPackages(request).size(), 1u);
      }
      // Without an entry of that text, every version the constraint
      // accepts is a candidate, as before.
      PackageRequest request;
      request.SetFromText("p(=1.0)");
      ASSERT_TRUE(repo->SelectPackagesDV(request, selected));
      EXPECT_EQ(selected.size(), 3u);
    }
    std::reverse(versions.begin(), versions.end());
  }
}

// The index carries no signed date. A package withheld by one index and
// offered older by the next is said, as an older version offered at once
// is: the versions of every index read are remembered, not the last
// index's alone.
TEST_F(RepoCache, AnOlderVersionIsSaidAfterTheNewerWasWithheld) {
  struct Step {
    const char* index;
    std::vector<std::string> said;  // the packages named by a warning
  };
  const std::vector<Step> steps = {
      {"package: foo\nversion: 1.0\n\npackage: foo\nversion: 2.0\n\npackage: bar\nversion: 1\n", {}},
      {"package: bar\nversion: 1\n", {}},
      {"package: foo\nversion: 1.0\n\npackage: bar\nversion: 1\n", {"foo"}},
      {"package: foo\nversion: 1.0\n\npackage: bar\nversion: 1\n\npackage: baz\nversion: 3\n", {"foo"}},
      {"package: foo\nversion: 2.0\n\npackage: bar\nversion: 0.9\n", {"bar"}},
  };
  int64_t mtime = 1700000000;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    PublishIndex({{"Packages", steps[i].index}}, mtime += 10);
    for (int read = 0; read < 2; ++read) {
      ::testing::internal::CaptureStderr();
      auto repo = Repo();
      repo->GetPackagesDV();
      const std::string err = ::testing::internal::GetCapturedStderr();
      std::vector<std::string> said;
      for (const char* name : {"foo", "bar", "baz"}) {
        if (err.find(std::string(" offers ") + name + " only") != std::string::npos) said.push_back(name);
      }
      // Once per index: read again, it says nothing.
      EXPECT_EQ(said, read == 0 ? steps[i].said : std::vector<std::string>{}) << err;
      if (i == 2 && read == 0) {
        EXPECT_NE(err.find("only up to version 1.0, an earlier index offered 2.0"), std::string::npos) << err;
      }
    }
  }
}

// Older is as the newest is picked: a package whose newest version now
// ranks below the one remembered is said, whatever the version comparison
// makes of the two where it is no order ("1.0-rc1" equals "1.0-1" there,
// "2p" is below "4" and "24" below "2p").
TEST_F(RepoCache, AnOlderVersionIsOneThatRanksBelowTheNewestRemembered) {
  const std::vector<std::tuple<const char*, const char*, const char*, bool>> cases = {
      {"a", "1.0-1", "1.0-rc1", true},
      {"b", "1.0-rc1", "1.0-1", false},
      {"c", "4", "2p", false},
      {"d", "2p", "24", true},
      {"e", "1.10", "1.9", true},
  };
  std::string before, after;
  for (const auto& [name, first, then, said] : cases) {
    before += std::string("package: ") + name + "\nversion: " + first + "\n\n";
    after += std::string("package: ") + name + "\nversion: " + then + "\n\n";
  }
  PublishIndex({{"Packages", before}}, 1700000000);
  Repo()->GetPackagesDV();
  PublishIndex({{"Packages", after}}, 1700000010);
  ::testing::internal::CaptureStderr();
  Repo()->GetPackagesDV();
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const auto& [name, first, then, said] : cases) {
    EXPECT_EQ(err.find(std::string(" offers ") + name + " only up to version " + then + ", an earlier index offered " +
                       first) != std::string::npos,
              said)
        << name << "\n" << err;
  }
}

// An index of several pieces: the versions of a package offered in the
// first piece and again in the last are compared as those of one piece are,
// and what is remembered is the newest of all of them.
TEST_F(RepoCache, VersionsAreComparedAcrossThePiecesOfALargeIndex) {
  // About 10 MB: the text is read and parsed in three pieces.
  std::string filler;
  for (int i = 0; i < 40000; ++i) {
    filler += "package: filler" + std::to_string(i) + "\nversion: 1\ndescription: " + std::string(220, 'x') + "\n\n";
  }
  const auto index = [&](std::string_view first, std::string_view last) {
    return std::string(first) + "\n" + filler + std::string(last);
  };
  struct Step {
    std::string first, last;
    std::vector<std::string> said;
  };
  const std::vector<Step> steps = {
      {"package: foo\nversion: 2.0\n", "package: bar\nversion: 3\n", {}},
      {"package: bar\nversion: 2\n", "package: foo\nversion: 1.0\n", {"foo", "bar"}},
      {"package: foo\nversion: 1.5\n", "package: foo\nversion: 2.0\n", {}},
  };
  int64_t mtime = 1700000000;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    PublishIndex({{"Packages", index(steps[i].first, steps[i].last)}}, mtime += 10);
    ::testing::internal::CaptureStderr();
    Repo()->GetPackagesDV();
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* name : {"foo", "bar"}) {
      const bool said = std::find(steps[i].said.begin(), steps[i].said.end(), name) != steps[i].said.end();
      EXPECT_EQ(err.find(std::string(" offers ") + name + " only") != std::string::npos, said) << name << err;
    }
  }
  const std::string newest = ReadFile(cache_ + "/.PackagesContent.newest");
  for (const char* line : {"\nfoo\n2.0\n", "\nbar\n3\n", "\nfiller39999\n1\n"}) {
    EXPECT_NE(newest.find(line), std::string::npos) << line;
  }
}

// A part whose transfer still holds it is never a leftover, however old
// its last block and whatever the index names; once let go, it is.
TEST_F(RepoCache, APartALiveTransferHoldsIsNeverRemoved) {
  PublishIndex({{"Packages", "package: a\nversion: 1\nfilename: a_1.kavo\n"}}, 1700000000);
  const std::string live = cache_ + "/gone_1.kavo.part";
  const std::string dead = cache_ + "/dead_1.kavo.part";
  for (const std::string& part : {live, dead}) {
    WriteFile(part, "partial");
    SetMtime(part, std::time(nullptr) - 2 * 86400);
  }
  {
    const UniqueFd held = OpenLockedFile(live, O_WRONLY, 0, false);
    ASSERT_TRUE(held.valid());
    Repo()->GetPackagesDV();
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_FALSE(std::filesystem::exists(dead));
  }
  Repo()->GetPackagesDV();
  EXPECT_FALSE(std::filesystem::exists(live));
}

TEST_F(RepoCache, EightProcessesUpdatingOneCache) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "package: p" + std::to_string(i) + "\nversion: 1\n\n";
  int64_t mtime = 1700000000;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string round_text = text + "round: " + std::to_string(round) + "\n";
    PublishIndex({{"Packages", round_text}}, mtime += 10);
    // Half of them read the document form, whose binary form is built
    // while the index is unzipped; each writes what it read.
    ASSERT_NO_FATAL_FAILURE(RunForkedTogether(8, [&](int i) {
      auto repo = Repo();
      std::string error;
      bool ok;
      size_t lock_message_at = 0;  // where a failure to take the lock is said
      if (i % 2 == 0) {
        ok = repo->UpdatePackageIndex(false, error);
      } else {
        error = ThrownMessage([&] { WriteFile(dir_ / ("read" + std::to_string(i)), repo->GetPackagesDV().dump()); });
        ok = error.empty();
        lock_message_at = error.find(": Unable to lock repo dir") + 2;
      }
      if (!ok && error.find("Unable to lock repo dir") != lock_message_at) {
        std::fprintf(stderr, "child: %s\n", error.c_str());
        return 1;
      }
      return ok && ReadFile(Content()) != round_text ? 2 : 0;
    }));
    EXPECT_EQ(ReadFile(Content()), round_text);
    EXPECT_FALSE(std::filesystem::exists(cache_ + "/update.lock"));
    const std::string expected = Repo()->GetPackagesDV().dump();
    for (int i = 1; i < 8; i += 2) {
      const std::string read = dir_ / ("read" + std::to_string(i));
      if (std::filesystem::exists(read)) {
        EXPECT_EQ(ReadFile(read), expected) << read;
      }
      std::filesystem::remove(read);
    }
  }
}

// An index of records of about 1 KB: its binary form spans several
// checked chunks.
std::string LargerIndex() {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += "package: p" + std::to_string(i) + "\nversion: 1." + std::to_string(i % 7) + "\ndescription: " +
            std::string(1000, static_cast<char>('a' + i % 26)) + "\n\n";
  }
  return text;
}

TEST_F(RepoCache, DamagedBinaryFormIsBuiltAgain) {
  PublishIndex({{"Packages", LargerIndex()}}, 1700000000);
  const std::string file = cache_ + "/.PackagesContent.index";
  std::filesystem::create_directory(file);  // no binary form: parsed
  const std::string expected = Repo()->GetPackagesDV().dump();
  std::filesystem::remove(file);
  EXPECT_EQ(Repo()->GetPackagesDV().dump(), expected);  // written and mapped
  const std::string good = ReadFile(file);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"cut in half", [](std::string& b) { b.resize(b.size() / 2); }},
      {"a member byte flipped", [](std::string& b) { b[b.size() - 200] ^= 0x20; }},
      {"a hot value flipped", [](std::string& b) { b[b.find("p299")] = 'q'; }},
      {"not a binary form", [](std::string& b) { b = "package: p0\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    WriteFile(file, bytes);
    auto repo = Repo();
    EXPECT_EQ(repo->SearchPackagesDVVariant({}).dump(), expected);
    // Built again in place (the header's build time may differ from the
    // first build's), and mapped by the next reader.
    const std::string rebuilt = ReadFile(file);
    EXPECT_NE(rebuilt, bytes);
    EXPECT_EQ(rebuilt.size(), good.size());
    auto next = Repo();
    EXPECT_NE(next->GetPackagesIndexDV().mapped, nullptr);
    EXPECT_EQ(next->GetPackagesDV().dump(), expected);
  }
}

// A text that fails its CRC fails the update, also when its binary form
// was being built from it as it was unzipped (from its first pieces, in a
// text of several): the content, its record and the binary form before
// stay as they were, and nothing of the attempt is left behind.
TEST_F(RepoCache, TextFailingItsCrcFailsTheUpdateAndChangesNothing) {
  PublishIndex({{"Packages", LargerIndex()}}, 1700000000);
  ASSERT_EQ(Repo()->GetPackagesDV().size(), 300u);
  const std::string good_zip = ReadFile(srv_ + "/Packages");
  const std::vector<std::string> kept_files = {".PackagesContent/Packages", ".PackagesContent.index",
                                               ".PackagesContent.source", ".PackagesContent.newest"};
  int64_t mtime = 1700000000;
  // The text read back from its file as it is unzipped, or from the
  // memory it is inflated into.
  struct Restore {
    ~Restore() { HeldIndexText::RestoreForTesting(); }
    const uint64_t kHeldMaxSize = HeldIndexText::MaxSize();
  } restore;
  for (const auto& [records, stored, held_max] : std::vector<std::tuple<size_t, bool, uint64_t>>{
           {10, true, restore.kHeldMaxSize}, {9000, true, restore.kHeldMaxSize}, {9000, false, restore.kHeldMaxSize},
           {9000, true, 0}, {9000, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << records << " records, stored " << stored << ", held up to " << held_max);
    HeldIndexText::SetMaxSizeForTesting(held_max);
    std::set<std::string> tree = testing::TreeOf(cache_);
    tree.erase("Packages");  // the refused zip goes
    tree.erase(".Packages.server-date");  // and the date of the zip it replaced
    std::map<std::string, std::string> files;
    for (const std::string& name : kept_files) files[name] = ReadFile(cache_ + "/" + name);
    std::string text;
    for (size_t i = 0; i < records; ++i)
      text += "package: n" + std::to_string(i) + "\ndescription: " + std::string(1000, 'd') + "\n\n";
    text += "package: last\nnote: marker-A\n";
    // Stored as it is, one byte changed after the CRC was taken; deflated,
    // the CRC changed.
    std::string zip = testing::ZipFixtureBytes({{"Packages", text, 0100644, stored}, {"ssl/index.crt", "x"}});
    if (stored) {
      testing::PatchBytes(zip, "marker-A", "marker-B");
    } else {
      const uint32_t crc = testing::Crc32(text);
      const auto le = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
      };
      testing::PatchBytes(zip, le(crc), le(crc ^ 1));
    }
    mtime += 10;
    for (const std::string& path : {srv_ + "/Packages", cache_ + "/Packages"}) {
      WriteFile(path, zip);
      SetMtime(path, mtime);
    }
    auto repo = Repo();
    const std::string message = ThrownMessage([&] { repo->GetPackagesIndexDV(); });
    EXPECT_NE(message.find("CRC error"), std::string::npos) << message;
    EXPECT_EQ(testing::TreeOf(cache_), tree);
    for (const std::string& name : kept_files) EXPECT_EQ(ReadFile(cache_ + "/" + name), files[name]) << name;
    // The good zip back: its content and binary form serve as they are
    // (the zip, fetched again, is only recorded under its new identity).
    WriteFile(srv_ + "/Packages", good_zip);
    SetMtime(srv_ + "/Packages", 1700000000);
    const uint64_t built = KavoRepo::IndexesBuiltWhileUnzipped();
    auto after = Repo();
    EXPECT_NE(after->GetPackagesIndexDV().mapped, nullptr);
    EXPECT_EQ(after->GetPackagesDV().size(), 300u);
    EXPECT_EQ(KavoRepo::IndexesBuiltWhileUnzipped(), built);
    for (const char* name : {".PackagesContent/Packages", ".PackagesContent.index"})
      EXPECT_EQ(ReadFile(cache_ + "/" + name), files[name]) << name;
  }
}

TEST_F(RepoCache, TwoProcessesBuildingTheBinaryFormAtOnce) {
  PublishIndex({{"Packages", LargerIndex()}}, 1700000000);
  std::string error;
  ASSERT_TRUE(Repo()->UpdatePackageIndex(false, error)) << error;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(cache_ + "/.PackagesContent.index");
    ASSERT_NO_FATAL_FAILURE(RunForkedTogether(2, [&](int i) {
      auto repo = Repo();
      WriteFile(dir_ / ("out" + std::to_string(i)), repo->SearchPackagesDVVariant({}).dump());
      return 0;
    }));
    auto repo = Repo();
    const std::string mapped = repo->SearchPackagesDVVariant({}).dump();
    EXPECT_NE(repo->GetPackagesIndexDV().mapped, nullptr);
    EXPECT_EQ(ReadFile(dir_ / "out0"), mapped);
    EXPECT_EQ(ReadFile(dir_ / "out1"), mapped);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(cache_)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"Packages", ".Packages.server-date", ".PackagesContent",
                                            ".PackagesContent.source", ".PackagesContent.index",
                                            ".PackagesContent.newest"}));
  }
}

TEST_F(RepoCache, CleanupDeletesOnlyUnlistedPackageFilesOfTheRoot) {
  PublishIndex({{"Packages", "package: a\nfilename: A_1.kavo\n"}}, 1700000000);
  WriteFile(cache_ + "/a_1.kavo", "listed (case ignored)");
  WriteFile(cache_ + "/old_1.kavo", "obsolete");
  // Verified downloads, named after their entries.
  const std::string verified = KavoRepo::PackageCacheFileName({{"package", "a"}, {"filename", "A_1.kavo"}});
  const std::string unlisted = KavoRepo::PackageCacheFileName({{"package", "b"}, {"filename", "A_1.kavo"}});
  WriteFile(cache_ + "/" + verified, "listed");
  WriteFile(cache_ + "/" + unlisted, "of an entry no longer listed");
  WriteFile(cache_ + "/notes.txt", "other extension");
  WriteFile(cache_ + "/sub/old_2.kavo", "in a subfolder");
  WriteFile(dir_ / "outside.kavo", "target of a link");
  std::filesystem::create_symlink(dir_ / "outside.kavo", cache_ + "/link.kavo");
  {
    auto repo = Repo();
    ASSERT_EQ(repo->GetPackages().size(), 1u);
  }
  EXPECT_TRUE(std::filesystem::exists(cache_ + "/a_1.kavo"));
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/old_1.kavo"));
  EXPECT_TRUE(std::filesystem::exists(cache_ + "/" + verified));
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/" + unlisted));
  EXPECT_TRUE(std::filesystem::exists(cache_ + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(cache_ + "/sub/old_2.kavo"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "outside.kavo"));
  EXPECT_TRUE(std::filesystem::is_symlink(cache_ + "/link.kavo"));
}

// ---------------------------------------------------------------------------
// Signer checks

// The machine trusts "Trusted Signer" (a self-signed certificate of its
// own) and "Test CA". The index ships in "ssl/": a self-signed "Index
// Signer", a leaf of the CA, a leaf of a foreign CA with that CA; another
// leaf of the CA is in no folder at all.
class RepoSigners : public RepoCache {
 protected:
  static void SetUpTestSuite() {
    using testing::MintCert;
    auto options = [](const std::string& cn) { return testing::LeafOptions(cn); };
    auto ca_options = [](const std::string& cn) { return testing::CaOptions(cn); };
    trusted_ = new testing::TestCert(MintCert(options("Trusted Signer")));
    shipped_ = new testing::TestCert(MintCert(options("Index Signer")));
    unknown_ = new testing::TestCert(MintCert(options("Unknown Signer")));
    auto expired_options = options("Expired Signer");
    expired_options.not_before = -10 * 86400;
    expired_options.not_after = -86400;
    expired_ = new testing::TestCert(MintCert(expired_options));
    ca_ = new testing::TestCert(MintCert(ca_options("Test CA")));
    ca_leaf_ = new testing::TestCert(MintCert(options("Dev Signer"), ca_));
    ca_hidden_leaf_ = new testing::TestCert(MintCert(options("Hidden Signer"), ca_));
    foreign_ca_ = new testing::TestCert(MintCert(ca_options("Foreign CA")));
    foreign_leaf_ = new testing::TestCert(MintCert(options("Dev Signer"), foreign_ca_));
  }
  static void TearDownTestSuite() {
    for (auto* cert : {trusted_, shipped_, unknown_, expired_, ca_, ca_leaf_, ca_hidden_leaf_, foreign_ca_,
                       foreign_leaf_})
      delete cert;
  }

  void SetUp() override {
    RepoCache::SetUp();
    WriteFile(dir_ / "certs/trusted.crt", trusted_->cert_pem);
    WriteFile(dir_ / "certs/expired.pem", expired_->cert_pem);
    WriteFile(dir_ / "certs/ca.crt", ca_->cert_pem);
    std::string text;
    const std::pair<const char*, testing::TestCert*> records[] = {
        {"t1", trusted_}, {"t2", trusted_},     {"s", shipped_}, {"c", ca_leaf_}, {"h", ca_hidden_leaf_},
        {"f", foreign_leaf_}, {"u", unknown_}, {"e", expired_}, {"t3", trusted_}};
    for (const auto& [name, cert] : records) {
      text += std::string("package: ") + name + "\nsigner_fingerprint: " + cert->fingerprint + "\n\n";
    }
    PublishIndex({{"Packages", text},
                  {"ssl/index.crt", shipped_->cert_pem},
                  {"ssl/dev.crt", ca_leaf_->cert_pem},
                  {"ssl/foreign.pem", foreign_leaf_->cert_pem + foreign_ca_->cert_pem},
                  {"ssl/foreign-ca.crt", foreign_ca_->cert_pem}},
                 1700000000);
  }

  std::unique_ptr<KavoRepo> SignedRepo(bool include_unknown = false) {
    auto repo = Repo();
    repo->SetOnGetX509Store(nullptr);
    repo->SetSignersCABundlePath(dir_ / "certs");
    repo->SetIncludeUnknownSignersInIndex(include_unknown);
    return repo;
  }

  static std::vector<std::string> Names(const Json& entries, bool with_trust) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
      std::string name = e.value("package", "");
      if (with_trust) name += e.value("trusted_signer", false) ? "+" : "-";
      names.push_back(name);
    }
    return names;
  }

  static Json AsArray(const std::vector<std::shared_ptr<Json>>& entries) {
    Json array = Json::array();
    for (const auto& e : entries) array.push_back(*e);
    return array;
  }

  static inline testing::TestCert* trusted_;
  static inline testing::TestCert* shipped_;
  static inline testing::TestCert* unknown_;
  static inline testing::TestCert* expired_;
  static inline testing::TestCert* ca_;
  static inline testing::TestCert* ca_leaf_;
  static inline testing::TestCert* ca_hidden_leaf_;
  static inline testing::TestCert* foreign_ca_;
  static inline testing::TestCert* foreign_leaf_;
};

// Only the machine's certificates anchor: what the index ships finds and
// chains a signer (the CA's leaf), never trusts one (the self-signed
// signer, the foreign CA's leaf).
TEST_F(RepoSigners, SignerTable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Names(SignedRepo()->GetPackagesDV(), false), (V{"t1", "t2", "c", "t3"}));
  // The JSON form does not check the dates.
  EXPECT_EQ(Names(AsArray(SignedRepo()->GetPackages()), true), (V{"t1+", "t2+", "c+", "e+", "t3+"}));
  EXPECT_EQ(Names(AsArray(SignedRepo(true)->GetPackages()), true),
            (V{"t1+", "t2+", "s-", "c+", "h-", "f-", "u-", "e+", "t3+"}));
  // The document form never carries the verdict.
  EXPECT_FALSE(SignedRepo()->GetPackagesDV()[0].contains("trusted_signer"));
  EXPECT_EQ(SignedRepo()->GetTrustAnchorFingerprints().size(), 3u);
}

// No folder of trusted certificates: nothing is trusted, whatever the index
// ships and whatever the current folder holds.
TEST_F(RepoSigners, NoAnchorTrustsNothing) {
  const testing::ScopedCurrentDir here(dir_ / "certs");
  auto repo = Repo();
  repo->SetOnGetX509Store(nullptr);
  EXPECT_TRUE(repo->GetTrustAnchorFingerprints().empty());
  EXPECT_TRUE(repo->GetPackagesDV().empty());
  repo->SetIncludeUnknownSignersInIndex(true);
  EXPECT_EQ(Names(AsArray(repo->GetPackages()), true).front(), "t1-");
}

// The binary form holds the verdicts of the machine's anchors: another
// folder of anchors, or other files in it, and the signers are checked
// again. Each step is read twice, each time from a binary form.
TEST_F(RepoSigners, OtherAnchorsBuildTheBinaryFormAgain) {
  using V = std::vector<std::string>;
  const auto names = [&](const std::string& certs) {
    V result[2];
    for (V& run : result) {
      auto repo = SignedRepo();
      repo->SetSignersCABundlePath(certs);
      run = Names(repo->GetPackagesDV(), false);
      EXPECT_NE(repo->GetPackagesIndexDV().mapped, nullptr) << certs;
    }
    EXPECT_EQ(result[0], result[1]) << certs;
    return result[1];
  };
  EXPECT_EQ(names(dir_ / "certs"), (V{"t1", "t2", "c", "t3"}));
  std::filesystem::remove(dir_ / "certs/ca.crt");
  EXPECT_EQ(names(dir_ / "certs"), (V{"t1", "t2", "t3"}));
  WriteFile(dir_ / "other/ca.crt", ca_->cert_pem);
  EXPECT_EQ(names(dir_ / "other"), (V{"c"}));
  // The same anchors in another file: the verdicts stand, only the folder
  // setting differs.
  std::filesystem::rename(dir_ / "other/ca.crt", dir_ / "other/renamed.crt");
  auto repo = SignedRepo();
  repo->SetSignersCABundlePath(dir_ / "other");
  EXPECT_NE(repo->GetPackagesIndexDV().mapped, nullptr);
  EXPECT_EQ(Names(repo->GetPackagesDV(), false), (V{"c"}));
}

TEST_F(RepoSigners, NoStoreFromTheCallbackKeepsEveryEntry) {
  auto repo = Repo();
  EXPECT_EQ(repo->GetPackagesDV().size(), 9u);
  EXPECT_EQ(repo->GetPackages().size(), 9u);
  EXPECT_FALSE(repo->GetPackages()[0]->contains("trusted_signer"));
}

TEST_F(RepoSigners, EntriesOfTheJsonFormAreSharedObjects) {
  auto repo = SignedRepo();
  (*repo->GetPackages()[0])["note"] = "annotated";
  EXPECT_EQ(repo->GetPackages()[0]->value("note", ""), "annotated");
  repo->SetCheckControlSignature(false);  // a setting that drops the caches
  EXPECT_FALSE(repo->GetPackages()[0]->contains("note"));
}

TEST_F(RepoSigners, ControlSignatureChecks) {
  KavoSigner signer(PrivateKey::Create(trusted_->key_pem),
                    X509CertificatesChain{X509Certificate::CreateFromData(trusted_->cert_pem)});
  std::string text;
  for (const char* name : {"good", "tampered"}) {
    KavoPackage package(name, "1.0");
    package.SetDescription("as signed");
    package.SignControl(signer, false);
    if (std::string(name) == "tampered") package.SetDescription("changed after signing");
    text += package.GetControlText();
    text += text.ends_with("\n") ? "\n" : "\n\n";
  }
  PublishIndex({{"Packages", text}}, 1700000100);
  auto repo = SignedRepo();
  repo->SetCheckControlSignature(true);
  // Both forms drop an entry whose signature does not verify; the others
  // serve.
  EXPECT_EQ(Names(AsArray(repo->GetPackages()), true), (std::vector<std::string>{"good+"}));
  EXPECT_EQ(Names(repo->GetPackagesDV(), false), (std::vector<std::string>{"good"}));
}

// The signatures an index update costs: a record whose verdict the binary
// form of the index before holds (the same bytes, the same signer chain,
// the same anchors and settings) is not checked again; everything else is.
TEST_F(RepoSigners, SignatureChecksAcrossUpdates) {
  using V = std::vector<std::string>;
  const auto signer_of = [](const testing::TestCert& cert) {
    return std::make_shared<KavoSigner>(PrivateKey::Create(cert.key_pem),
                                        X509CertificatesChain{X509Certificate::CreateFromData(cert.cert_pem)});
  };
  const testing::TestCert renewed = testing::MintCert(testing::LeafOptions("Dev Signer"), ca_);
  const auto sign = [&](const std::string& name, const testing::TestCert& cert, const std::string& description) {
    KavoPackage package(name, "1.0");
    package.SetDescription(description);
    package.SignControl(*signer_of(cert), false);
    std::string text = package.GetControlText();
    return text + (text.ends_with("\n") ? "\n" : "\n\n");
  };
  // Three records of a signer the machine trusts as it is, two of a
  // signer its CA vouches for, one whose signed description was changed.
  std::map<std::string, std::string> base;
  for (const char* name : {"a1", "a2", "a3"}) base[name] = sign(name, *trusted_, "as signed");
  for (const char* name : {"b1", "b2"}) base[name] = sign(name, *ca_leaf_, "as signed");
  {
    std::string forged = sign("f", *trusted_, "as signed");
    forged.replace(forged.find("as signed"), 9, "as forged");
    base["f"] = forged;
  }
  int64_t mtime = 1700001000;
  int pad = 0;
  const auto publish = [&](const std::map<std::string, std::string>& records, bool with_renewed = false) {
    std::string text;
    for (const auto& [name, record] : records) text += record;
    std::vector<ZipFixtureEntry> entries = {{"Packages", text}, {"ssl/dev.crt", ca_leaf_->cert_pem}};
    if (with_renewed) entries.push_back({"ssl/renewed.crt", renewed.cert_pem});
    // A zip of its own each time: another index for the cache, even with
    // the same records.
    entries.push_back({"pad", std::to_string(++pad)});
    PublishIndex(entries, mtime += 10);
  };
  const auto run = [&](size_t* checks) {
    const uint64_t before = ControlRecordChecker::SignatureChecks();
    auto repo = SignedRepo();
    repo->SetCheckControlSignature(true);
    V names = Names(repo->GetPackagesDV(), false);
    *checks = ControlRecordChecker::SignatureChecks() - before;
    return names;
  };
  const V all_kept = {"a1", "a2", "a3", "b1", "b2"};
  struct Row {
    const char* what;
    std::function<void(std::map<std::string, std::string>&)> change;  // of the records, then published
    size_t checks;
    V kept;
  };
  const std::vector<Row> rows = {
      {"the same records", [](auto&) {}, 1, all_kept},
      {"one record edited and signed again", [&](auto& r) { r["a2"] = sign("a2", *trusted_, "edited"); }, 2,
       all_kept},
      {"a record signed again as it was", [&](auto& r) { r["b1"] = sign("b1", *ca_leaf_, "as signed"); }, 2,
       all_kept},
      {"a record edited after signing",
       [&](auto& r) { r["a3"].replace(r["a3"].find("as signed"), 9, "as changed"); }, 2, {"a1", "a2", "b1", "b2"}},
      {"a signer certificate replaced",
       [&](auto& r) {
         for (const char* name : {"b1", "b2"}) r[name] = sign(name, renewed, "as signed");
       },
       3, all_kept},
      {"the anchors changed",
       [&](auto&) { WriteFile(dir_ / "certs/foreign-ca.crt", foreign_ca_->cert_pem); }, 6, all_kept},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(dir_ / "certs/foreign-ca.crt");
    size_t checks = 0;
    publish(base, true);
    EXPECT_EQ(run(&checks), all_kept) << row.what;
    std::map<std::string, std::string> records = base;
    row.change(records);
    publish(records, true);
    // The forged record, refused before, is checked and refused again.
    EXPECT_EQ(run(&checks), row.kept) << row.what;
    EXPECT_EQ(checks, row.checks) << row.what;
    // Read again, from the binary form: nothing checked.
    EXPECT_EQ(run(&checks), row.kept) << row.what;
    EXPECT_EQ(checks, 0u) << row.what;
  }
  std::filesystem::remove(dir_ / "certs/foreign-ca.crt");

  // A damaged binary form carries nothing: everything is checked again,
  // and the same records kept.
  size_t checks = 0;
  publish(base, true);
  run(&checks);
  const std::string cache_file = cache_ + "/.PackagesContent.index";
  std::string bytes = ReadFile(cache_file);
  ASSERT_GT(bytes.size(), 4096u);
  bytes[bytes.size() - 200] ^= 0x20;
  WriteFile(cache_file, bytes);
  EXPECT_EQ(run(&checks), all_kept);
  EXPECT_EQ(checks, 6u);
}

// The binary form built from the text while it is unzipped is the one
// built from the text once in place, byte for byte but for the build time
// (and the header's checksum, which covers it): verdicts included, from a
// text of several pieces, and with the index's certificates stored after
// its text.
TEST_F(RepoSigners, BinaryFormBuiltWhileUnzippingIsTheOneBuiltFromTheText) {
  KavoSigner signer(PrivateKey::Create(ca_leaf_->key_pem),
                    X509CertificatesChain{X509Certificate::CreateFromData(ca_leaf_->cert_pem)});
  std::string signed_text;
  for (const char* name : {"good", "forged", "other"}) {
    KavoPackage package(name, "1.0");
    package.SetDescription("as signed");
    package.SignControl(signer, false);
    if (std::string(name) == "forged") package.SetDescription("changed after signing");
    signed_text += package.GetControlText();
    signed_text += signed_text.ends_with("\n") ? "\n" : "\n\n";
  }
  std::string long_text;
  for (int i = 0; i < 9000; ++i)
    long_text += "package: p" + std::to_string(i % 4000) + "\nversion: 1." + std::to_string(i) + "\ndescription: " +
                 std::string(1000, static_cast<char>('a' + i % 26)) + "\n\n";
  struct Case {
    const char* what;
    std::vector<ZipFixtureEntry> entries;
    std::function<std::unique_ptr<KavoRepo>()> repo;
    size_t kept;
  };
  const Case cases[] = {
      {"signed records checked",
       {{"Packages", signed_text}, {"ssl/dev.crt", ca_leaf_->cert_pem}},
       [&] {
         auto repo = SignedRepo();
         repo->SetCheckControlSignature(true);
         return repo;
       },
       2},
      {"a text of several pieces", {{"Packages", long_text}}, [&] { return Repo(); }, 9000},
  };
  const std::string file = cache_ + "/.PackagesContent.index";
  // The bytes of the file but its build time and header checksum.
  const auto without_build_time = [](std::string bytes) {
    using Header = MappedPackagesIndex::Header;
    if (bytes.size() < sizeof(Header)) return bytes;
    bytes.replace(offsetof(Header, built_at), sizeof(Header::built_at), sizeof(Header::built_at), '\0');
    bytes.replace(offsetof(Header, header_crc), sizeof(Header::header_crc), sizeof(Header::header_crc), '\0');
    return bytes;
  };
  int64_t mtime = 1700002000;
  // The text read back from its file as it is unzipped, or from the
  // memory it is inflated into.
  struct Restore {
    ~Restore() { HeldIndexText::RestoreForTesting(); }
    const uint64_t kHeldMaxSize = HeldIndexText::MaxSize();
  } restore;
  for (const uint64_t held_max : {restore.kHeldMaxSize, uint64_t{0}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", held up to " << held_max);
      HeldIndexText::SetMaxSizeForTesting(held_max);
      PublishIndex(c.entries, mtime += 10);
      const uint64_t built = KavoRepo::IndexesBuiltWhileUnzipped();
      auto repo = c.repo();
      const std::string entries = repo->GetPackagesDV().dump();
      EXPECT_EQ(repo->GetPackagesDV().size(), c.kept);
      EXPECT_EQ(KavoRepo::IndexesBuiltWhileUnzipped(), built + 1);
      EXPECT_NE(repo->GetPackagesIndexDV().mapped, nullptr);
      // The versions are remembered for this zip, whose digest the build
      // learns only at its end.
      const std::string newest = ReadFile(cache_ + "/.PackagesContent.newest");
      EXPECT_EQ(newest.substr(0, newest.find('\n')), Sha256Hex(ReadFile(cache_ + "/Packages")));
      const std::string streamed = ReadFile(file);
      std::filesystem::remove(file);
      auto again = c.repo();
      EXPECT_EQ(again->GetPackagesDV().dump(), entries);
      EXPECT_EQ(KavoRepo::IndexesBuiltWhileUnzipped(), built + 1);
      const std::string from_text = ReadFile(file);
      EXPECT_EQ(from_text.size(), streamed.size());
      EXPECT_TRUE(without_build_time(from_text) == without_build_time(streamed));
    }
  }
}

// ---------------------------------------------------------------------------
// Package URLs and names

// A package file lands in the cache folder under the entry's file name,
// beside the index's own files.
TEST(KavoRepoDownload, FileNamesThatNameNoPackageFile) {
  const std::pair<const char*, bool> cases[] = {
      {"tool_1.0_all.kavo", true},  {"a b%c_1.kavo", true},  {"", false},
      {"../x.kavo", false},         {"a\\b.kavo", false},
      {"Packages", false},          {"PACKAGES", false},     {"update.lock", false},
      {".PackagesContent", false},  {".hidden.kavo", false}, {"Packages.part", false},
      {"tool_1.0_all.kavo.PART", false}, {"x.kavo.unverified", false},
      // A path under the repository.
      {"sub/x.kavo", true},         {"a/b c/x_1.kavo", true}, {"sub/../x.kavo", false},
      {"sub/./x.kavo", false},      {"/abs/x.kavo", false},   {"sub//x.kavo", false},
      {"sub/", false},              {"sub/.hidden.kavo", false}, {"sub/Packages", false},
      {"sub\\x.kavo", false},
  };
  for (const auto& [name, fit] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(!KavoRepo::PackageFileNameProblem(name).has_value(), fit);
  }
}

// One cache file per entry: named from what identifies the entry, never
// from its file name alone; readable and safe whatever the file name.
TEST(KavoRepoDownload, CacheFileNamesFollowTheEntry) {
  const Json foo = {{"package", "foo"}, {"version", "1.0-1"}, {"signature", "c2lnLWZvbw=="},
                    {"signer_fingerprint", "ab"}, {"filename", "foo.kavo"}};
  const auto with = [&](const char* key, const char* value) {
    Json entry = foo;
    entry[key] = value;
    return entry;
  };
  const std::string name = KavoRepo::PackageCacheFileName(foo);
  EXPECT_EQ(name.substr(0, 4), "foo.");
  EXPECT_EQ(name.size(), std::string("foo.").size() + 32 + std::string(".kavo").size()) << name;
  EXPECT_EQ(KavoRepo::PackageCacheFileName(Json(foo)), name);
  // A file name that is never a digest of the file (wget's own reading of
  // "<name>_<digest>.kavo").
  EXPECT_EQ(HashFromFileName(name), "");
  struct Case {
    const char* what;
    Json entry;
    const char* stem;
  };
  const Case others[] = {
      {"another package under a name the sanitiser makes the same", with("package", "bar"), "foo"},
      {"the sanitiser's twin", with("filename", "foo|.kavo"), "foo"},
      {"another version under the same name", with("version", "2.0-1"), "foo"},
      {"another signature under the same name", with("signature", "c2lnLWJhcg=="), "foo"},
      {"another signer", with("signer_fingerprint", "cd"), "foo"},
      {"a path under the repository", with("filename", "sub/foo.kavo"), "foo"},
      {"hidden and unsafe", with("filename", "../.x:y.KAVO"), "xy"},
      {"nothing readable", with("filename", "///"), "package"},
  };
  std::set<std::string> names{name};
  for (const Case& c : others) {
    SCOPED_TRACE(c.what);
    const std::string other = KavoRepo::PackageCacheFileName(c.entry);
    EXPECT_TRUE(names.insert(other).second) << other;
    EXPECT_EQ(other.substr(0, other.size() - 38), c.stem);
    EXPECT_TRUE(IsPlainFileName(other));
    EXPECT_FALSE(KavoRepo::PackageFileNameProblem(other).has_value());
  }
}

TEST(KavoRepoDownload, PackageUrlsTakeTheNameAsGivenEncoded) {
  struct Case {
    const char* repo_url;
    const char* name;
    const char* section;
    const char* filename;
    const char* url;
  } cases[] = {
      {"https://r.example/kavo", "", "host", "h1.kavo", "https://r.example/kavo-host/h1.kavo"},
      {"https://r.example/kavo", "kavo-host", "host", "h1.kavo", "https://r.example/kavo/h1.kavo"},
      {"https://r.example/repo", "", "host", "h1.kavo", "https://r.example/repo/h1.kavo"},
      {"https://r.example/KAVO", "", "host", "h1.kavo", "https://r.example/KAVO/h1.kavo"},
      {"https://r.example/kavo", "", "base", "a b%c?d#e_1.kavo", "https://r.example/kavo/a%20b%25c%3Fd%23e_1.kavo"},
      {"https://r.example/kavo", "", "base", "sub/x y.kavo", "https://r.example/kavo/sub/x%20y.kavo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    KavoRepo repo(c.repo_url);
    if (*c.name) repo.SetName(c.name);
    const Json entry = {{"filename", c.filename}, {"section", c.section}};
    EXPECT_EQ(repo.PackageUrl(entry), c.url);
  }
}

TEST(KavoRepoDownload, UnsafeHostNamesAreRefusedBeforeAnyRequest) {
  TempDir dir;
  KavoRepo repo("http://127.0.0.1:9/kavo");
  repo.SetLocalRootPath(dir / "cache");
  for (const std::string& host : std::vector<std::string>{"../x", "", ".", "..", "a/b", "a\\b", "a\nb"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(ThrownMessage<EKavoException>([&] { repo.DownloadHostPackage(host); }),
              "Invalid host name for a host package: \"" + host + "\"");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
}

}  // namespace
}  // namespace kavo
