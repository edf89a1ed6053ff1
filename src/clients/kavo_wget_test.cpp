// The stand-alone HTTP functions against a real nginx on a loopback port.

#include "clients/kavo_wget.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "clients/session_state.h"
#include "packaging/zip_utils.h"
#include "platform/file_io.h"
#include "platform/http_hooks.h"
#include "support/loopback_socket.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using ::kavo::testing::FreeLoopbackPort;
using ::kavo::testing::LoopbackPort;
using ::kavo::testing::NginxOptions;
using ::kavo::testing::NginxServer;
using ::kavo::testing::TempDir;

// Runs the stand-alone request, try and download functions against one nginx that the whole suite
// shares, and checks them by what they return, what they leave on disk and what the server logged.
// Each test gets its own folder, while the server and its request log live from the first test to
// the last, so tests that look at the log use a query string of their own. Answers that need an
// exact, odd header come from a one-shot socket server instead. Hooks are process-wide and are
// cleared after each test.
constexpr char kFileContent[] = "the content of the file, long enough to be cut in two for a resume test";

class KavoWgetTest : public ::testing::Test {
 protected:
  // Starts the server once for all tests. The echo directives in the locations below exist only
  // with the module loaded, so a missing module stops the suite here with a clear message instead
  // of a configuration error from nginx.
  static void SetUpTestSuite() {
    NginxOptions options;
    const std::string echo = NginxServer::EchoModulePath();
    if (echo.empty()) throw std::runtime_error("the nginx echo module is missing (Debian libnginx-mod-http-echo)");
    options.main_directives = "load_module " + echo + ";";
    // The /headers answer puts a bar after most values, so a test can match an empty one exactly:
    // "|x=|" means the header was not sent. Under /norange/, max_ranges 0 makes nginx ignore a
    // Range header and answer 200 with the whole file.
    options.server_directives = R"(
      location = /headers { echo -n "referer=$http_referer|language=$http_accept_language|x=$http_x_extra|auth=$http_authorization|encoding=$http_accept_encoding"; }
      location = /method { echo_read_request_body; echo -n "$request_method $content_type "; echo_request_body; }
      location = /missing { return 404 '<html><body><h1>no such file</h1></body></html>'; }
      location = /broken { return 500 'broken'; }
      location = /cookie { add_header Set-Cookie "session=abc; Path=/"; return 200 'ok'; }
      location /norange/ { max_ranges 0; }
      location / { }
    )";
    server_ = new NginxServer(options);
    server_->AddFile("file.bin", kFileContent);
    // The same bytes as file.bin, so that range support is the only difference between the two
    // downloads.
    server_->AddFile("norange/file.bin", kFileContent);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The audit hook set by a test captures that test's local variables by reference. Left in place,
  // it would be called by a later download after those variables are gone.
  void TearDown() override { ClearHttpHooks(); }

  static std::string Url(const std::string& path) { return server_->Url(path); }
  // Counts logged GETs whose URI matches exactly, query string included. Requests with another
  // method, such as HEAD, are left out.
  static size_t GetCount(const std::string& uri) {
    size_t n = 0;
    for (const auto& r : server_->RequestLog())
      if (r.uri == uri && r.method == "GET") ++n;
    return n;
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, null outside that
  // span.
  static NginxServer* server_;
  TempDir dir_;
};

NginxServer* KavoWgetTest::server_ = nullptr;

std::string Read(const std::string& path) { return ReadWholeFile(path, kConfigFile); }

TEST_F(KavoWgetTest, GetRequestSendsARefererByDefault) {
  const HttpResponse plain = HttpGetRequest(Url("/headers"), "", "GET", "", "0", nullptr, {}, 5000);
  // The bar straight after the host shows that the default referer holds the scheme and host but
  // not the port, although the requested URL has one.
  EXPECT_NE(plain.GetText().find("referer=http://127.0.0.1|"), std::string::npos) << plain.GetText();
  EXPECT_NE(plain.GetText().find("|x=|"), std::string::npos) << plain.GetText();

  HttpOneShotOptions extra;
  extra.extra_headers = "X-Extra: given";
  const HttpResponse given = HttpGetRequest(Url("/headers"), "", "GET", "", "0", nullptr, extra, 5000);
  // Giving extra headers turns the default referer off, even when they name no referer themselves.
  EXPECT_NE(given.GetText().find("referer=|"), std::string::npos) << given.GetText();
  EXPECT_NE(given.GetText().find("|x=given|"), std::string::npos) << given.GetText();

  // An unsupported method must be reported by an exception; a normal return reaches FAIL and ends
  // the test.
  try {
    HttpGetRequest(Url("/headers"), "", "PATCH", "", "0", nullptr, {}, 5000);
    FAIL() << "PATCH was sent";
  } catch (const EHttpError& e) {
    EXPECT_STREQ(e.what(), "Unsupported method PATCH");
  }
}

TEST_F(KavoWgetTest, SendDataMethodsAndBasicAuthorization) {
  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    const HttpResponse r =
        HttpSendData(Url("/method"), "{\"a\":1}", method, "", "", "", "", "application/json", "0", nullptr, {}, 5000);
    // The server echoes method, content type and body, so one comparison covers all three, for
    // example: PUT application/json {"a":1}.
    EXPECT_EQ(r.GetText(), method + " application/json {\"a\":1}");
  }
  // The sending function refuses GET, which belongs to HttpGetRequest.
  EXPECT_THROW(HttpSendData(Url("/method"), "", "GET", "", "", "", "", "text/plain", "0", nullptr, {}, 5000),
               EHttpError);

  // User and password win over credentials in the URL.
  std::string url = Url("/headers");
  url.insert(url.find("//") + 2, "urluser:urlpass@");
  const HttpResponse from_user =
      HttpSendData(url, "", "POST", "", "alice", "secret", "", "text/plain", "0", nullptr, {}, 5000);
  EXPECT_NE(from_user.GetText().find("auth=Basic YWxpY2U6c2VjcmV0"), std::string::npos) << from_user.GetText();
  // The same URL with an empty user and password: now the credentials in the URL are the ones
  // sent.
  const HttpResponse from_url = HttpSendData(url, "", "POST", "", "", "", "", "text/plain", "0", nullptr, {}, 5000);
  EXPECT_NE(from_url.GetText().find("auth=Basic dXJsdXNlcjp1cmxwYXNz"), std::string::npos) << from_url.GetText();
}

TEST_F(KavoWgetTest, CookiesGoBackToTheSession) {
  auto session = std::make_shared<KavoSession>();
  HttpGetRequest(Url("/cookie"), "", "GET", "", "0", session, {}, 5000);
  // The cookie came from /cookie but was set with Path=/, so it also applies to /headers.
  EXPECT_EQ(session->GetCookieManager()->GetCookieHeader(Url("/headers")), "Cookie: session=abc");
  auto cookies = std::make_shared<KavoCookieManager>();
  // Here a bare cookie manager is passed where the GET above passed a session; both must store the
  // cookie.
  HttpSendData(Url("/cookie"), "", "POST", "", "", "", "", "text/plain", "0", cookies, {}, 5000);
  EXPECT_EQ(cookies->GetCookieHeader(Url("/")), "Cookie: session=abc");
}

TEST_F(KavoWgetTest, TryIsFalseOnlyForClientErrors) {
  HttpResponse response;
  // A 404 gives false, yet the response is still filled in, so the caller can read the status and
  // URL.
  EXPECT_FALSE(KavoWgetTry(Url("/missing"), response));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.url, Url("/missing"));
  // A server error gives true: the result only turns false for the 4xx answer, so callers who care
  // about a 500 must look at the status.
  EXPECT_TRUE(KavoWgetTry(Url("/broken"), response));
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(KavoWgetTry(Url("/file.bin"), response));
  // sizeof counts the terminating null of the literal, which is not served, hence the minus one.
  EXPECT_EQ(response.ContentLength(), static_cast<int64_t>(sizeof kFileContent - 1));
}

TEST_F(KavoWgetTest, DownloadReportsProgressAndAuditsOnce) {
  std::vector<std::string> audits;
  SetOnWgetAudit([&](const std::string& type, const std::string& source, const std::string& url, int64_t bytes,
                     int64_t start, int64_t end) {
    audits.push_back(type + " " + source + " " + url + " " + std::to_string(bytes));
    EXPECT_LE(start, end);
  });
  int64_t last_size = -1;
  int marker = 0;
  KavoWgetOptions options;
  options.context = &marker;
  // The context pointer must come back unchanged and the text must be the URL. The last call has
  // to report the full size, which is checked after the download.
  options.on_print_progress = [&](int64_t current, int64_t, int64_t, const std::string& text, void* context) {
    last_size = current;
    EXPECT_EQ(context, &marker);
    EXPECT_EQ(text, Url("/file.bin"));
  };
  std::string dest = dir_.str() + "/file.bin";
  EXPECT_TRUE(KavoWget(Url("/file.bin"), dest, options));
  EXPECT_EQ(Read(dest), kFileContent);
  EXPECT_EQ(last_size, static_cast<int64_t>(sizeof kFileContent - 1));
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0], "Default 127.0.0.1 " + Url("/file.bin") + " " + std::to_string(sizeof kFileContent - 1));

  // The callback insists on the URL of file.bin, so it is dropped before another URL is fetched.
  options.on_print_progress = nullptr;
  EXPECT_THROW(KavoWget(Url("/missing"), dest, options), EHTTPException);
  // The failed download adds no audit entry; the count stays at the one from the success above.
  EXPECT_EQ(audits.size(), 1u);
}

TEST_F(KavoWgetTest, DigestsByLength) {
  const std::string content = kFileContent;
  // The number of hex digits selects the algorithm: 32 for MD5, 40 for SHA-1, 64 for SHA-256. The
  // last case is well formed but belongs to other content.
  const struct {
    std::string hash;
    bool good;
  } cases[] = {
      {Md5Hex(content), true},
      {HashHex(HashAlgo::kSha1, content), true},
      {Sha256Hex(content), true},
      {Sha256Hex("other"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    std::string dest = dir_.str() + "/hashed.bin";
    // A destination that already has the expected digest is accepted without a request, so a file
    // left by the previous case would let this one pass without downloading.
    std::remove(dest.c_str());
    KavoWgetOptions options;
    options.hash_hexa = c.hash;
    if (c.good) {
      EXPECT_TRUE(KavoWget(Url("/file.bin"), dest, options));
      EXPECT_EQ(Read(dest), content);
    } else {
      EXPECT_THROW(KavoWget(Url("/file.bin"), dest, options), EKavoException);
      // After a mismatch neither the destination nor the partial file may remain, or a later call
      // could build on wrong bytes.
      EXPECT_FALSE(PathExists(dest));
      EXPECT_FALSE(PathExists(dest + ".part"));
    }
  }
}

TEST_F(KavoWgetTest, UnknownHashLengthIsRefusedBeforeAnyRequest) {
  const size_t before = GetCount("/file.bin?sixteen");
  std::string dest = dir_.str() + "/x.bin";
  KavoWgetOptions options;
  // Sixteen digits fit none of the three known digest lengths.
  options.hash_hexa = "0123456789abcdef";
  try {
    KavoWget(Url("/file.bin?sixteen"), dest, options);
    FAIL() << "no error";
  } catch (const EKavoException& e) {
    EXPECT_STREQ(e.what(), "Unknown hexa hash 0123456789abcdef. Neither md5, sha1 or sha256");
  }
  EXPECT_EQ(GetCount("/file.bin?sixteen"), before);
}

TEST_F(KavoWgetTest, PartIsResumedWithARange) {
  const std::string content = kFileContent;
  std::string dest = dir_.str() + "/resumed.bin";
  // Leaves the first 20 of the 71 bytes as if a transfer had been cut, so 51 are still to be
  // fetched.
  WriteFileAtomic(dest + ".part", content.substr(0, 20));
  KavoWgetOptions options;
  options.hash_hexa = Sha256Hex(content);
  EXPECT_TRUE(KavoWget(Url("/file.bin?resume"), dest, options));
  EXPECT_EQ(Read(dest), content);
  EXPECT_FALSE(PathExists(dest + ".part"));
  // The right content alone would not prove a resume, since a full download gives it too. A 206 in
  // the log does.
  bool partial = false;
  for (const auto& r : server_->RequestLog())
    if (r.uri == "/file.bin?resume") partial = partial || r.status == 206;
  EXPECT_TRUE(partial);

  // A second call finds the file with its digest: no request at all.
  const size_t gets = GetCount("/file.bin?resume");
  EXPECT_TRUE(KavoWget(Url("/file.bin?resume"), dest, options));
  EXPECT_EQ(GetCount("/file.bin?resume"), gets);
}

TEST_F(KavoWgetTest, WholeAnswerToARangeStartsThePartAgain) {
  const std::string content = kFileContent;
  std::string dest = dir_.str() + "/restarted.bin";
  // These bytes are wrong on purpose: if the whole answer were appended to them instead of
  // replacing them, the digest would not match.
  WriteFileAtomic(dest + ".part", "not the first bytes");
  KavoWgetOptions options;
  options.hash_hexa = Md5Hex(content);
  EXPECT_TRUE(KavoWget(Url("/norange/file.bin"), dest, options));
  EXPECT_EQ(Read(dest), content);
  EXPECT_FALSE(PathExists(dest + ".part"));
}

// One connection on a loopback port, answered with `answer` whatever the
// request, then closed.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      // Blocks until a client connects, or fails once the destructor shuts the listening socket
      // down; then the thread just ends.
      const int client = ::accept(port_.fd(), nullptr, nullptr);
      if (client < 0) return;
      ::kavo::testing::ReadRequestHead(client);
      (void)!::write(client, answer_.data(), answer_.size());
      ::close(client);
    });
  }
  ~OneAnswerServer() {
    ::shutdown(port_.fd(), SHUT_RDWR);
    // The shutdown above wakes an accept that no client ever reached, so this join cannot hang on
    // it. The thread uses port_ and answer_, so it must end before they are destroyed.
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_.port()) + "/file.bin"; }

 private:
  // Already listening before the thread starts, so a client that connects before accept is called
  // waits in the queue.
  LoopbackPort port_{LoopbackPort::Mode::kListening};
  std::string answer_;
  std::thread thread_;
};

TEST_F(KavoWgetTest, AnAnnouncedLengthBeyondTheBoundIsRefusedWhateverItsSize) {
  // Added to the part kept for the resume, a length near the largest
  // number there is would pass for a small one.
  const OneAnswerServer server("HTTP/1.1 206 Partial Content\r\nContent-Length: 9223372036854775800\r\n\r\nmore bytes");
  std::string dest = dir_.str() + "/bounded.bin";
  // Twenty bytes: 9223372036854775800 + 20 goes 13 past the largest signed 64-bit number, and a
  // wrapped sum would be negative and so below the bound of 100.
  WriteFileAtomic(dest + ".part", "twenty bytes of part");
  KavoWgetOptions options;
  options.hash_hexa = Md5Hex(kFileContent);
  options.max_size = 100;
  EXPECT_THROW(KavoWget(server.Url(), dest, options), EDownloadTooLarge);
  EXPECT_FALSE(PathExists(dest + ".part"));
}

TEST_F(KavoWgetTest, OnlyRegularFilesAreReplaced) {
  // A rename over a device (/dev/null, run as root) or a FIFO would put the
  // download in its place; a FIFO stands for both here.
  const std::string fifo = dir_.str() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_.str() + "/folder.part";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // In the first case the destination itself is not a regular file; in the second the destination
  // is free, but a folder sits at its ".part" name. The message must name the path that is in the
  // way.
  const struct {
    std::string dest;
    std::string refused;
  } cases[] = {{fifo, fifo}, {dir_.str() + "/folder", folder}};
  for (const auto& c : cases) {
    std::string dest = c.dest;
    try {
      KavoWget(Url("/file.bin"), dest);
      ADD_FAILURE() << "downloaded into " << c.dest;
    } catch (const EKavoException& e) {
      EXPECT_EQ(e.Message(), "KavoWget: " + c.refused + " exists and is not a regular file");
    }
  }
  struct stat st {};
  // The refusal must also leave the FIFO as it was; lstat looks at the entry itself and follows no
  // link.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(KavoWgetTest, RefusedProxyAsksTheHandlerOnce) {
  KavoWgetOptions options;
  // Nothing listens on this port, so the connection to the proxy is refused at once.
  options.http_proxy = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::string dest = dir_.str() + "/proxied.bin";
  EXPECT_THROW(KavoWget(Url("/file.bin"), dest, options), EHttpProxyRefused);
  EXPECT_FALSE(PathExists(dest + ".part"));

  int calls = 0;
  // The handler gets the proxy by reference, and what it leaves there is used for the retry.
  // Emptied, the download goes direct and succeeds, so the handler is asked exactly once.
  options.on_proxy_connection_refused = [&](std::optional<Uri>& proxy) {
    ++calls;
    ASSERT_TRUE(proxy.has_value());
    proxy.reset();  // go direct
  };
  EXPECT_TRUE(KavoWget(Url("/file.bin"), dest, options));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Read(dest), kFileContent);
}

TEST_F(KavoWgetTest, FileTakesTheLastModifiedTime) {
  const std::string served = server_->root() + "/dated.bin";
  WriteFileAtomic(served, "dated");
  // The entries are the access time and the modification time; nginx sends the second as
  // Last-Modified.
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, served.c_str(), times, 0), 0);
  std::string dest = dir_.str() + "/dated.bin";
  EXPECT_TRUE(KavoWget(Url("/dated.bin"), dest));
  EXPECT_EQ(PathMtime(dest), 1600000000);

  // A time ahead of now (a wrong or hostile clock) is not taken.
  times[0].tv_sec = times[1].tv_sec = 4102444800;  // 2100-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, served.c_str(), times, 0), 0);
  // Taken before the download, so that the file's time must fall between this moment and the
  // check: the local clock was used, not the year 2100.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  EXPECT_TRUE(KavoWget(Url("/dated.bin"), dest));
  EXPECT_GE(PathMtime(dest), before);
  EXPECT_LE(PathMtime(dest), static_cast<int64_t>(std::time(nullptr)));
}

TEST_F(KavoWgetTest, FileUrls) {
  const std::string source = dir_.str() + "/Source.txt";
  WriteFileAtomic(source, "local");
  std::string dest = dir_.str() + "/copy.txt";
  EXPECT_TRUE(KavoWget("file://" + source, dest));
  EXPECT_EQ(Read(dest), "local");
  // Linux file names differ by case: this is another file, not the source.
  std::string other_case = dir_.str() + "/source.TXT";
  EXPECT_TRUE(KavoWget("file://" + source, other_case));
  EXPECT_EQ(Read(other_case), "local");
  EXPECT_EQ(Read(source), "local");

  // An empty name, the source itself and a name with a colon are each refused with their own
  // message.
  const struct {
    std::string dest;
    std::string message;
  } refused[] = {
      {"", "KavoWget file://" + source + ": destination filename is empty"},
      {source, "KavoWget: Source and destination are the same " + source},
      {dir_.str() + "/bad:name", "KavoWget: destination filename is not safe " + dir_.str() + "/bad:name"},
  };
  for (const auto& c : refused) {
    std::string d = c.dest;
    try {
      KavoWget("file://" + source, d);
      ADD_FAILURE() << "copied to " << c.dest;
    } catch (const EKavoException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }

  // A digest is checked as for a transfer: a copy that does not match
  // takes no place, and the destination it was meant for is deleted.
  KavoWgetOptions hashed;
  hashed.hash_hexa = Md5Hex("local");
  std::string checked = dir_.str() + "/checked.txt";
  EXPECT_TRUE(KavoWget("file://" + source, checked, hashed));
  EXPECT_EQ(Read(checked), "local");
  // checked.txt still exists from the good copy above, so this mismatch also shows that an earlier
  // file is removed.
  hashed.hash_hexa = Md5Hex("what the index says");
  try {
    KavoWget("file://" + source, checked, hashed);
    ADD_FAILURE() << "copied";
  } catch (const EKavoException& e) {
    EXPECT_EQ(e.Message(), "Downloaded file file://" + source + " has hash " + Md5Hex("local") + ", expected " +
                               hashed.hash_hexa);
  }
  EXPECT_FALSE(PathExists(checked));
  // Looks for any name containing "checked", so a temporary copy left under whatever suffix is
  // found too.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.str()))
    EXPECT_EQ(entry.path().filename().string().find("checked"), std::string::npos) << entry.path();

  HttpResponse response;
  // File URLs are answered with HTTP statuses: 200 for an existing file, 404 and false for a
  // missing one.
  EXPECT_TRUE(KavoWgetTry("file://" + source, response));
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(KavoWgetTry("file://" + dir_.str() + "/none", response));
  EXPECT_EQ(response.status, 404);
}

}  // namespace
}  // namespace kavo
