// The repository client against a real nginx: freshness by HEAD, index
// download, package and host-package downloads.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "clients/kavo_repo.h"
#include "packaging/x509_store.h"
#include "packaging/zip_utils.h"
#include "support/nginx_server.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

using testing::NginxServer;
using testing::ReadFile;
using testing::TempDir;
using testing::ThrownMessage;
using testing::WriteFile;

void SetMtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> RequestedUris(const NginxServer& server, size_t at_least = 0) {
  std::vector<std::string> uris;
  for (const auto& request : server.RequestLog(at_least)) uris.push_back(request.method + " " + request.uri);
  return uris;
}

class RepoHttp : public ::testing::Test {
 protected:
  std::unique_ptr<KavoRepo> Repo(const std::string& path = "/kavo") {
    auto repo = std::make_unique<KavoRepo>(server_->Url(path));
    repo->SetLocalRootPath(cache_);
    repo->SetOnGetX509Store([] { return std::shared_ptr<X509Store>(); });
    return repo;
  }

  // One server for the suite: starting nginx is the slow part.
  static void SetUpTestSuite() {
    testing::NginxOptions options;
    options.server_directives = "location /nolm/ { return 200 \"x\"; }\nlocation / { }\n";
    server_ = std::make_unique<NginxServer>(options);
  }
  static void TearDownTestSuite() { server_.reset(); }

  TempDir dir_;
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  std::string cache_ = dir_ / "cache";
  static inline std::unique_ptr<NginxServer> server_;
};

TEST_F(RepoHttp, FreshnessByHead) {
  const int64_t served = 1700000000;
  server_->AddFile("fresh/Packages", "0123456789");
  SetMtime(server_->root() + "/fresh/Packages", served);
  struct Case {
    const char* name;
    int64_t local_offset;
    const char* local_content;
    const char* remote;
    bool update;
  } cases[] = {
      {"same time and size", 0, "0123456789", "/fresh/Packages", false},
      {"1 s away", 1, "0123456789", "/fresh/Packages", false},
      {"2 s away", 2, "0123456789", "/fresh/Packages", true},
      {"-2 s away", -2, "0123456789", "/fresh/Packages", true},
      {"another size", 0, "01234", "/fresh/Packages", true},
      {"no Last-Modified", 0, "x", "/nolm/Packages", true},
      {"missing on the server (404)", 0, "x", "/none/Packages", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = dir_ / "local";
    WriteFile(local, c.local_content);
    SetMtime(local, served + c.local_offset);
    EXPECT_EQ(Repo()->FileIsNewerOrDifferentOnServer(server_->Url(c.remote), local), c.update);
  }
  EXPECT_EQ(Repo()->GetLastModified(server_->Url("/fresh/Packages")), served);
  EXPECT_EQ(Repo("/fresh")->GetLastModified("Packages"), served);
}

TEST_F(RepoHttp, IndexDownloadAndUpdateMessages) {
  std::filesystem::create_directories(server_->root() + "/kavo");
  testing::WriteZipFixture(server_->root() + "/kavo/Packages", {{"Packages", "package: a\n\npackage: b\n"}});
  auto repo = Repo();
  std::string error;
  ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(ReadFile(cache_ + "/.PackagesContent/Packages"), "package: a\n\npackage: b\n");
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/Packages.part"));
  EXPECT_TRUE(repo->UpdatePackageIndex(false, error));
  EXPECT_EQ(error, "No need to update");
  EXPECT_EQ(repo->GetPackagesDV().size(), 2u);
}

// A server whose clock is ahead dates the index in the future. The copy
// kept is dated no later than now, yet it is the server's date it is
// compared with: one download, then nothing more while the index stays.
TEST_F(RepoHttp, IndexDatedInTheFutureIsDownloadedOnce) {
  std::filesystem::create_directories(server_->root() + "/future");
  testing::WriteZipFixture(server_->root() + "/future/Packages", {{"Packages", "package: a\n"}});
  const int64_t ahead = std::time(nullptr) + 3600;
  SetMtime(server_->root() + "/future/Packages", ahead);
  const auto zip_gets = [&] {
    const auto uris = RequestedUris(*server_);
    return std::count(uris.begin(), uris.end(), "GET /future/Packages");
  };
  std::string error;
  ASSERT_TRUE(Repo("/future")->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(zip_gets(), 1);
  struct stat st {};
  ASSERT_EQ(stat((cache_ + "/Packages").c_str(), &st), 0);
  EXPECT_LE(st.st_mtim.tv_sec, std::time(nullptr));  // never later than now
  for (int run = 0; run < 2; ++run) {
    auto repo = Repo("/future");
    EXPECT_FALSE(repo->NeedUpdate());
    ASSERT_TRUE(repo->UpdatePackageIndex(false, error)) << error;
    EXPECT_EQ(error, "No need to update");
  }
  EXPECT_EQ(zip_gets(), 1);
  // Published again, still in the future: downloaded again, once.
  testing::WriteZipFixture(server_->root() + "/future/Packages", {{"Packages", "package: b\n"}});
  SetMtime(server_->root() + "/future/Packages", ahead + 60);
  ASSERT_TRUE(Repo("/future")->UpdatePackageIndex(false, error)) << error;
  ASSERT_TRUE(Repo("/future")->UpdatePackageIndex(false, error)) << error;
  EXPECT_EQ(zip_gets(), 2);
  EXPECT_EQ(ReadFile(cache_ + "/.PackagesContent/Packages"), "package: b\n");
  // A copy that is not the one downloaded (another file put in its place)
  // is not taken for it, whatever date it has.
  WriteFile(cache_ + "/Packages.new", ReadFile(server_->root() + "/future/Packages"));
  std::filesystem::rename(cache_ + "/Packages.new", cache_ + "/Packages");
  EXPECT_TRUE(Repo("/future")->NeedUpdate());
}

// A partial index left by a process that died: the download starts again
// from the first byte (an index is never resumed) and nothing of the old
// part is left, whatever the outcome.
TEST_F(RepoHttp, StalePartialIndexIsRemoved) {
  auto repo = Repo("/missing");
  std::filesystem::create_directories(cache_);
  WriteFile(cache_ + "/Packages.part", "left by a dead process");
  SetMtime(cache_ + "/Packages.part", std::time(nullptr) - 200);
  std::string error;
  EXPECT_FALSE(repo->UpdatePackageIndex(true, error));
  EXPECT_NE(error.find("404"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/Packages.part"));
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/Packages"));
}

TEST_F(RepoHttp, PackageDownloads) {
  const std::string content = "package bytes";
  server_->AddFile("kavo/tool_1.0.kavo", content);
  server_->AddFile("kavo/a:b c_1.0.kavo", content);
  server_->AddFile("kavo-host/h1.kavo", "host package");
  auto repo = Repo();

  EXPECT_EQ(repo->DownloadPackage({{"filename", "tool_1.0.kavo"}, {"md5sum", Md5Hex(content)}}),
            cache_ + "/tool_1.0.kavo");
  EXPECT_EQ(ReadFile(cache_ + "/tool_1.0.kavo"), content);

  EXPECT_THROW(repo->DownloadPackage({{"filename", "tool_1.0.kavo"}, {"md5sum", std::string(32, '0')}}),
               std::exception);
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/tool_1.0.kavo"));
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/tool_1.0.kavo.part"));

  // Stored under the clean name, requested under the name as given.
  EXPECT_EQ(repo->DownloadPackage({{"filename", "a:b c_1.0.kavo"}}), cache_ + "/ab c_1.0.kavo");
  EXPECT_EQ(ReadFile(cache_ + "/ab c_1.0.kavo"), content);

  // A host package of a repository ending in "/kavo" comes from "kavo-host".
  EXPECT_EQ(repo->DownloadPackage({{"filename", "h1.kavo"}, {"section", "host"}}), cache_ + "/h1.kavo");
  EXPECT_EQ(repo->DownloadHostPackage("h1"), cache_ + "/h1.kavo");
  EXPECT_EQ(ReadFile(cache_ + "/h1.kavo"), "host package");

  const auto uris = RequestedUris(*server_);
  auto requested = [&uris](const std::string& line) {
    return std::find(uris.begin(), uris.end(), line) != uris.end();
  };
  EXPECT_TRUE(requested("GET /kavo/tool_1.0.kavo"));
  EXPECT_TRUE(requested("GET /kavo/a%3Ab%20c_1.0.kavo") || requested("GET /kavo/a:b c_1.0.kavo"));
  EXPECT_TRUE(requested("GET /kavo-host/h1.kavo"));
  EXPECT_FALSE(requested("GET /kavo/h1.kavo"));
}

// An entry's size is not signed: a package transfer stops at the smaller
// of it and the machine's bound, and one that cannot fit in the cache's
// file system is refused before any request. Nothing is left behind.
TEST_F(RepoHttp, PackageTransfersAreBoundedByTheMachine) {
  const std::string content(5000, 'p');
  server_->AddFile("kavo/big_1.0.kavo", content);
  struct Case {
    const char* what;
    Json size;          // the entry's
    int64_t machine;    // SetMaxPackageSize
    const char* error;  // the start of the message; "" for none
    bool requested;
  };
  const Case cases[] = {
      {"honest size", 5000, 10000, "", true},
      {"no size", Json(), 10000, "", true},
      {"a size the machine bounds", int64_t{107374182400}, 1000,
       "Download of %/big_1.0.kavo stopped: the file would be larger than the 1000 bytes it may have", true},
      {"no size, bounded", Json(), 1000,
       "Download of %/big_1.0.kavo stopped: the file would be larger than the 1000 bytes it may have", true},
      {"a size no disk holds", int64_t{1} << 60, int64_t{1} << 61,
       "Package big(=1.0) from repository % not downloaded: its 1152921504606846976 bytes would not fit in ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(cache_);
    auto repo = Repo();
    repo->SetMaxPackageSize(c.machine);
    Json entry = {{"package", "big"}, {"version", "1.0"}, {"filename", "big_1.0.kavo"}, {"md5sum", Md5Hex(content)}};
    if (!c.size.is_null()) entry["size"] = c.size;
    const size_t before = server_->RequestLog().size();
    const std::string message = ThrownMessage<EKavoException>([&] { repo->DownloadPackage(entry); });
    if (*c.error == 0) {
      EXPECT_EQ(message, "(nothing thrown)");
      EXPECT_EQ(ReadFile(cache_ + "/big_1.0.kavo"), content);
      continue;
    }
    std::string expected = c.error;
    expected.replace(expected.find('%'), 1, repo->GetRepoURL());
    EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
    EXPECT_EQ(server_->RequestLog(before + (c.requested ? 1 : 0)).size() > before, c.requested);
    EXPECT_EQ(testing::FolderContent(cache_), std::set<std::string>{});
  }
}

TEST_F(RepoHttp, UnsafeHostNameSendsNoRequest) {
  const size_t before = server_->RequestLog().size();
  EXPECT_NE(ThrownMessage<EKavoException>([&] { Repo()->DownloadHostPackage("../x"); }), "(nothing thrown)");
  EXPECT_EQ(server_->RequestLog().size(), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.kavo"));
}

}  // namespace
}  // namespace kavo
