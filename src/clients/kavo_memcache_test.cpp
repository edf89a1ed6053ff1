#include "clients/kavo_memcache.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/http.h"
#include "platform/openssl.h"
#include "support/loopback_socket.h"
#include "support/scoped_main_log.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::FreeLoopbackPort;
using testing::ReadFile;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

std::string ProcessUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000);
  MemcacheClock Function() const {
    return [now = now] { return now->load(); };
  }
  void Advance(int64_t seconds) { *now += seconds; }
};

TEST(MemcacheStore, EntriesLiveFromTheirLastStoreOrRefresh) {
  ManualClock clock;
  MemcacheStore store(100, clock.Function());
  const std::string binary("\0\xff\x01value", 8);
  store.Set("a", binary);
  store.Set("b", "2");
  store.Set("A", "case counts");
  EXPECT_EQ(store.Count(), 3u);
  EXPECT_EQ(store.Get("a"), binary);
  clock.Advance(60);
  EXPECT_TRUE(store.Refresh("a"));  // a lives until 160 now; b until 100
  EXPECT_EQ(store.Get("b"), "2");   // reading does not refresh
  clock.Advance(40);
  EXPECT_EQ(store.Get("b"), std::nullopt);
  EXPECT_FALSE(store.Refresh("b"));
  store.Purge();
  EXPECT_EQ(store.Count(), 1u);
  EXPECT_EQ(store.Get("a"), binary);
  clock.Advance(59);
  EXPECT_TRUE(store.Set("b", "again"));  // b lives until 259, after a
  clock.Advance(1);
  EXPECT_EQ(store.Get("a"), std::nullopt);
  EXPECT_FALSE(store.Delete("a"));  // over, though maybe not dropped yet
  EXPECT_EQ(store.Count(), 1u);
  EXPECT_TRUE(store.Delete("b"));
  clock.Advance(60);
  EXPECT_EQ(store.Get("a"), std::nullopt);
  store.Set("a", "again");
  EXPECT_EQ(store.Get("a"), "again");
  EXPECT_TRUE(store.Delete("a"));
  EXPECT_FALSE(store.Delete("a"));
}

// The store's size counts keys and values; a value that would pass the
// maximum is refused and the store keeps what it had, while a replacement
// counts only what it adds.
TEST(MemcacheStore, AValueThatWouldPassTheMaximumIsRefused) {
  ManualClock clock;
  MemcacheStore store(100, clock.Function(), 100);
  EXPECT_TRUE(store.Set("a", std::string(59, 'a')));
  EXPECT_EQ(store.Bytes(), 60u);
  EXPECT_FALSE(store.Set("b", std::string(40, 'b')));
  EXPECT_EQ(store.Get("b"), std::nullopt);
  EXPECT_TRUE(store.Set("b", std::string(39, 'b')));
  EXPECT_EQ(store.Bytes(), 100u);
  EXPECT_FALSE(store.Set("a", std::string(60, 'a')));
  EXPECT_EQ(store.Get("a"), std::string(59, 'a'));
  EXPECT_TRUE(store.Set("a", "x"));
  EXPECT_EQ(store.Bytes(), 42u);
  EXPECT_FALSE(store.Set("big", std::string(1000, 'c')));
  EXPECT_TRUE(store.Delete("b"));
  EXPECT_EQ(store.Bytes(), 2u);
  clock.Advance(100);
  store.Purge();
  EXPECT_EQ(store.Bytes(), 0u);
  EXPECT_TRUE(store.Set("c", std::string(99, 'c')));
}

class MemcacheServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetHttpServerModulePath(KAVO_HTTP_SERVER_MODULE); }

  std::unique_ptr<KavoMemcacheServer> Start(bool tls = false, bool auth = false, MemcacheServerSettings settings = {}) {
    port_ = std::to_string(FreeLoopbackPort());
    return std::make_unique<KavoMemcacheServer>(port_, tls, auth, std::move(settings));
  }

  HttpResponse Send(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& token = {}) {
    HttpRequest request;
    request.method = method;
    request.url = std::string("http://127.0.0.1:").append(port_).append(target);
    request.body = body;
    if (!token.empty()) request.headers.emplace_back("Authorization", std::string("Bearer ").append(token));
    return transport_.Send(request);
  }

  std::string port_;
  HttpTransport transport_;
};

TEST_F(MemcacheServerTest, WireTable) {
  auto server = Start();
  const std::string binary("\0\r\n\xff", 4);
  const struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
    const char* content_type;
  } cases[] = {
      {"GET", "/?key=_%23WMC_COUNT_", "", 200, "0", "application/octet-stream"},
      {"GET", "/?key=k", "", 404, "", ""},
      {"HEAD", "/?key=k", "", 404, "", ""},
      {"DELETE", "/?key=k", "", 200, "NOT_FOUND k", "text/plain;charset=utf-8"},
      {"POST", "/?key=k&ttl=5", "first", 200, "OK k", "text/plain;charset=utf-8"},
      {"POST", "/?KEY=k", binary, 200, "OK k", "text/plain;charset=utf-8"},
      {"GET", "/?Key=k", "", 200, binary, "application/octet-stream"},
      {"PATCH", "/?key=k", "ignored", 200, binary, "application/octet-stream"},
      {"HEAD", "/?kEY=k", "", 200, "", ""},
      {"POST", "/?key=a%20b%2Fc", "v", 200, "OK a b/c", "text/plain;charset=utf-8"},
      {"GET", "/?key=_%23WMC_COUNT_", "", 200, "2", "application/octet-stream"},
      {"GET", "/", "", 400, "Missing key argument", "text/plain;charset=utf-8"},
      {"POST", "/other?ttl=1", "", 400, "Missing key argument", "text/plain;charset=utf-8"},
      {"GET", "/?key=", "", 400, "Missing key argument", "text/plain;charset=utf-8"},
      {"GET", "/login", "", 200, "", "text/plain;charset=utf-8"},
      {"DELETE", "/?key=k", "", 200, "DELETED k", "text/plain;charset=utf-8"},
      {"GET", "/?key=k", "", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method).append(" ").append(c.target));
    const HttpResponse answer = Send(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    if (*c.content_type != '\0') {
      EXPECT_EQ(answer.content_type, c.content_type);
    }
  }
}

// A value past the cap of one value is refused while it arrives, also
// when it comes in chunks with no announced length, and the store keeps
// what it had under that key.
TEST_F(MemcacheServerTest, AChunkedValueOverTheCapIsRefusedAndTheStoreUnchanged) {
  auto server = Start();
  ASSERT_EQ(Send("POST", "/?key=k", "before").status, 200);
  testing::RawConnection connection(server->port());
  ASSERT_TRUE(connection.Send("POST /?key=k HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // 65 MiB in pieces of 1 MiB; the server stops reading at the cap, so the
  // sending ends when the connection does.
  const std::string piece = std::string("100000\r\n").append(size_t{1} << 20, 'x').append("\r\n");
  std::thread sender([&connection, &piece] {
    for (int i = 0; i < 65 && connection.Send(piece);) ++i;
  });
  const std::string answer = connection.ReadUntil("\r\n\r\n", 30000);
  sender.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
  EXPECT_EQ(Send("GET", "/?key=k").body, "before");
  EXPECT_EQ(Send("GET", "/?key=_%23WMC_COUNT_").body, "1");
}

// The store's maximum: the value that would pass it is refused with 507
// and a message naming the key; the client reports it through its result.
TEST_F(MemcacheServerTest, TheStoreMaximumRefusesTheValueThatWouldPassIt) {
  MemcacheServerSettings settings;
  settings.max_store_bytes = 1000;
  auto server = Start(false, false, settings);
  EXPECT_EQ(Send("POST", "/?key=a", std::string(600, 'a')).status, 200);
  const HttpResponse refused = Send("POST", "/?key=b", std::string(500, 'b'));
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, "Cannot store b: the store would pass its limit of 1000 bytes");
  EXPECT_EQ(Send("GET", "/?key=b").status, 404);
  EXPECT_EQ(Send("GET", "/?key=a").body, std::string(600, 'a'));
  KavoMemcacheClient client(port_, false, 5000, false);
  EXPECT_FALSE(client.SetValue("b", std::string(500, 'b'), -1));
  EXPECT_EQ(client.LastError(), refused.body);
  EXPECT_TRUE(client.Delete("a"));
  EXPECT_TRUE(client.SetValue("b", std::string(500, 'b'), -1));
  EXPECT_EQ(client.GetValue("b", ""), std::string(500, 'b'));
}

// Only this machine's processes are served: a web page in a local browser
// can reach 127.0.0.1 too, but sends its Origin, and its own name as Host
// even when that name is made to resolve to the loopback.
TEST_F(MemcacheServerTest, RequestsForOtherHostsOrFromWebPagesAreRefused) {
  auto server = Start();
  ASSERT_EQ(Send("POST", "/?key=k", "v").status, 200);
  const std::string port = port_;
  const struct {
    std::string headers;
    const char* status_line;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 200"},
      {"Host: 127.0.0.1\r\n", "HTTP/1.1 200"},
      {"Host: LocalHost:" + port + "\r\n", "HTTP/1.1 200"},
      {"Host: localhost\r\n", "HTTP/1.1 200"},
      {"Host: [::1]:" + port + "\r\n", "HTTP/1.1 200"},
      {"Host: [::1]\r\n", "HTTP/1.1 200"},
      {"Host: example.invalid\r\n", "HTTP/1.1 421"},
      {"Host: example.invalid:" + port + "\r\n", "HTTP/1.1 421"},
      {"Host: 127.0.0.1:" + std::to_string(std::stoi(port) + 1) + "\r\n", "HTTP/1.1 421"},
      {"Host: localhost.example.invalid\r\n", "HTTP/1.1 421"},
      {"Host: 127.0.0.2\r\n", "HTTP/1.1 421"},
      {"", "HTTP/1.1 421"},
      {"Host: 127.0.0.1\r\nOrigin: http://example.invalid\r\n", "HTTP/1.1 403"},
      {"Host: 127.0.0.1\r\nOrigin: null\r\n", "HTTP/1.1 403"},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + port + "\r\n", "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/?key=k", "/login"}) {
      SCOPED_TRACE(c.headers + target);
      testing::RawConnection connection(server->port());
      ASSERT_TRUE(connection.Send(std::string("GET ").append(target).append(" HTTP/1.1\r\n").append(c.headers).append("\r\n")));
      const std::string answer = connection.ReadUntil("\r\n\r\n", 10000);
      EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    }
  }
  // No Host at all is what a script speaking HTTP/1.0 sends; the host an
  // absolute-form target names is the one that counts.
  const struct {
    std::string request;
    const char* status_line;
  } whole_requests[] = {
      {"GET /?key=k HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
      {"GET /?key=k HTTP/1.0\r\nHost: example.invalid\r\n\r\n", "HTTP/1.0 421"},
      {"GET http://example.invalid/?key=k HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", "HTTP/1.1 421"},
      {"GET http://localhost:" + port + "/?key=k HTTP/1.1\r\nHost: example.invalid\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : whole_requests) {
    SCOPED_TRACE(c.request);
    testing::RawConnection connection(server->port());
    ASSERT_TRUE(connection.Send(c.request));
    const std::string answer = connection.ReadUntil("\r\n\r\n", 10000);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
  }
  EXPECT_EQ(Send("GET", "/?key=k").body, "v");
}

// What goes wrong inside the handler is logged with the request and the
// client, and answered with a fixed text: the message (a local path here)
// stays on this machine.
TEST_F(MemcacheServerTest, AnErrorOfTheHandlerIsLoggedAndAnsweredWithAFixedText) {
  TempDir dir;
  testing::ScopedMainLog log(dir.str());
  auto broken = std::make_shared<std::atomic<bool>>(false);
  MemcacheServerSettings settings;
  settings.clock = [broken]() -> int64_t {
    if (*broken) throw EFOpenError("Cannot read /srv/private/clock: Input/output error");
    return 1000;
  };
  auto server = Start(false, false, settings);
  ASSERT_EQ(Send("POST", "/?key=k", "v").status, 200);
  *broken = true;
  const HttpResponse answer = Send("GET", "/?key=k");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Internal Server Error");
  EXPECT_NE(log.Text().find("HTTP server: GET / from 127.0.0.1 failed: EFOpenError: Cannot read /srv/private/clock: "
                            "Input/output error"),
            std::string::npos)
      << log.Text();
  *broken = false;
  EXPECT_EQ(Send("GET", "/?key=k").body, "v");
}

// A store of many entries costs a request no more than an empty one: no
// request walks the entries, whichever it is, and those whose lifetime is
// over go a few at a time (the count drops them all, each once).
TEST_F(MemcacheServerTest, NoRequestWalksALargeStore) {
  ManualClock clock;
  MemcacheServerSettings settings;
  settings.clock = clock.Function();
  auto server = Start(false, false, settings);
  MemcacheStore& store = server->store();
  constexpr int kEntries = 100000;
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(store.Set("k" + std::to_string(i), ""));
  clock.Advance(10);
  ASSERT_EQ(Send("POST", "/?key=late", "v").status, 200);
  const struct {
    const char* method;
    const char* target;
    int status;
  } requests[] = {
      {"GET", "/?key=k500", 200},         {"GET", "/?key=missing", 404}, {"HEAD", "/?key=k7", 200},
      {"POST", "/?key=k9", 200},          {"DELETE", "/?key=k3", 200},   {"GET", "/?key=_%23WMC_COUNT_", 200},
  };
  const auto examined_by = [&](const char* method, const char* target, int status) {
    const uint64_t before = store.EntriesExamined();
    EXPECT_EQ(Send(method, target).status, status) << method << " " << target;
    return store.EntriesExamined() - before;
  };
  for (const auto& r : requests) EXPECT_LE(examined_by(r.method, r.target, r.status), 1u) << r.method << r.target;
  // All but the late one and the two touched since come to their end.
  clock.Advance(kMemcacheTimeoutSeconds - 5);
  EXPECT_LE(examined_by("GET", "/?key=late", 200), 17u);
  EXPECT_LE(examined_by("GET", "/?key=k500", 404), 17u);
  EXPECT_EQ(Send("GET", "/?key=_%23WMC_COUNT_").body, "3");
  EXPECT_LE(examined_by("GET", "/?key=_%23WMC_COUNT_", 200), 1u);
}

// A value is kept in a buffer of its own size whatever its framing: one
// grown as its chunks came kept up to twice its size for as long as it was
// stored.
TEST_F(MemcacheServerTest, AValueIsStoredInABufferOfItsSize) {
  auto server = Start();
  using testing::ChunkedBody;
  const std::string small = CryptoRandom(100);
  const std::string large = CryptoRandom((size_t{3} << 20) + 17);
  const std::string head = "POST /?key=v HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const struct {
    const char* what;
    std::string request;
    const std::string& value;
  } cases[] = {
      {"chunked, small", head + "Transfer-Encoding: chunked\r\n\r\n" + ChunkedBody(small, 7), small},
      {"chunked, large", head + "Transfer-Encoding: chunked\r\n\r\n" + ChunkedBody(large, 1000), large},
      {"with a length, large", head + "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RawConnection connection(server->port());
    std::thread sender([&] { connection.Send(c.request); });
    const std::string answer = connection.ReadUntil("OK v", 30000);
    sender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    const auto stored = server->store().Find("v");
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(*stored == c.value);
    EXPECT_EQ(stored->capacity(), stored->size());
  }
}

TEST_F(MemcacheServerTest, CurlStoresAndReadsBinaryValues) {
  auto server = Start();
  TempDir dir;
  std::string value;
  for (int i = 0; i < 256; ++i) value += static_cast<char>(i);
  WriteFile(dir / "in", value);
  const std::string url = std::string("http://127.0.0.1:").append(port_).append("/?key=bin");
  std::string output;
  ASSERT_EQ(RunCommand(std::string("curl -sS --data-binary @").append(dir / "in").append(" '").append(url).append("'"),
                       &output),
            0)
      << output;
  EXPECT_EQ(output, "OK bin");
  ASSERT_EQ(RunCommand(std::string("curl -sS -o ").append(dir / "out").append(" '").append(url).append("'")), 0);
  EXPECT_EQ(ReadFile(dir / "out"), value);
}

TEST_F(MemcacheServerTest, GetDoesNotKeepAnEntryAliveHeadDoes) {
  ManualClock clock;
  MemcacheServerSettings settings;
  settings.clock = clock.Function();
  auto server = Start(false, false, settings);
  EXPECT_EQ(Send("POST", "/?key=read", "r").status, 200);
  EXPECT_EQ(Send("POST", "/?key=tested", "t").status, 200);
  clock.Advance(kMemcacheTimeoutSeconds - 1);
  EXPECT_EQ(Send("GET", "/?key=read").status, 200);
  EXPECT_EQ(Send("HEAD", "/?key=tested").status, 200);
  clock.Advance(1);
  EXPECT_EQ(Send("GET", "/?key=read").status, 404);
  EXPECT_EQ(Send("GET", "/?key=tested").body, "t");
  EXPECT_EQ(Send("GET", "/?key=_%23WMC_COUNT_").body, "1");
}

TEST_F(MemcacheServerTest, ClientOperationsOverTls) {
  auto server = Start(true);
  KavoMemcacheClient client(port_, true, 5000, false);
  EXPECT_EQ(client.Count(), 0);
  EXPECT_TRUE(client.SetValue("k", std::string("\0v", 2), -1));
  EXPECT_EQ(client.GetValue("k", "none"), std::string("\0v", 2));
  EXPECT_TRUE(client.Exists("k"));
  EXPECT_EQ(client.Count(), 1);
  EXPECT_TRUE(client.Delete("k"));
  EXPECT_TRUE(client.Delete("k"));  // "NOT_FOUND k" is a 200 too
  EXPECT_FALSE(client.Exists("k"));
  EXPECT_EQ(client.GetValue("k", "none"), "none");
  EXPECT_EQ(client.LastError(), "");
  std::string output;
  ASSERT_EQ(RunCommand(std::string("curl -sSk --data-binary x 'https://127.0.0.1:").append(port_).append("/?key=c'"),
                       &output),
            0)
      << output;
  EXPECT_EQ(output, "OK c");
}

TEST_F(MemcacheServerTest, ClientOfAnUnreachableServer) {
  KavoMemcacheClient client(std::to_string(FreeLoopbackPort()), false, 2000, false);
  EXPECT_EQ(client.Count(), 0);
  EXPECT_EQ(client.GetValue("k", "dflt"), "dflt");
  EXPECT_FALSE(client.SetValue("k", "v", 1));
  EXPECT_FALSE(client.LastError().empty());
}

TEST_F(MemcacheServerTest, AClientAskingForAuthWorksWithoutWhenTheServerNeedsNone) {
  auto server = Start();
  KavoMemcacheClient client(port_, false, 5000, true);
  EXPECT_TRUE(client.SetValue("k", "v", 1));
  EXPECT_FALSE(client.RequireAuth());
  EXPECT_EQ(client.Token(), "");
  EXPECT_EQ(client.GetValue("k", ""), "v");
}

TEST_F(MemcacheServerTest, PortTakenOrNotAPort) {
  testing::LoopbackPort taken(testing::LoopbackPort::Mode::kListening);
  EXPECT_NE(testing::ThrownMessage([&] { KavoMemcacheServer(std::to_string(taken.port()), false, false); })
                .find("Address already in use"),
            std::string::npos);
  for (const char* bad : {"", "0", "x", "70000"})
    EXPECT_EQ(testing::ThrownMessage([&] { KavoMemcacheServer(bad, false, false); }),
              std::string("Cannot listen on 127.0.0.1:").append(bad).append(": not a port number"));
}

class MemcacheAuthTest : public MemcacheServerTest {
 protected:
  void SetUp() override {
    user_ = ProcessUser();
    ASSERT_FALSE(user_.empty());
    std::filesystem::create_directory(root_ / user_);
    settings_.token_root = root_.str();
    server_ = Start(false, true, settings_);
  }
  std::string TokenFile() const { return root_ / (user_ + "/memcachetoken"); }

  TempDir root_;
  std::string user_;
  MemcacheServerSettings settings_;
  std::unique_ptr<KavoMemcacheServer> server_;
};

TEST_F(MemcacheAuthTest, KeyRequestsNeedAVerifiedToken) {
  EXPECT_EQ(Send("GET", "/?key=k").status, 401);
  const HttpResponse forged = Send("GET", "/?key=k", "", "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyIjoicm9vdCJ9.c2lnbmF0dXJl");
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, "Token verification failed 3");
  EXPECT_EQ(Send("GET", "/?key=k", "", "not-a-token").body, "Token verification failed 1");

  KavoMemcacheClient client(port_, false, 5000, true);
  EXPECT_TRUE(client.SetValue("k", "v", 1));
  EXPECT_TRUE(client.RequireAuth());
  EXPECT_FALSE(client.Token().empty());
  EXPECT_EQ(server_->LastToken(), client.Token());
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));  // read and deleted
  EXPECT_EQ(client.GetValue("k", ""), "v");
  EXPECT_EQ(Send("GET", "/?key=k", "", client.Token()).body, "v");
}

TEST_F(MemcacheAuthTest, LoginRefusals) {
  const struct {
    std::string target;
    std::string answer;
  } cases[] = {
      {"/login", "Missing username or secret"},
      {"/login?user=" + user_, "Missing username or secret"},
      {"/login?secret=s", "Missing username or secret"},
      {"/login?user=..%2Fx&secret=s", "Unsafe username ../x"},
      {"/login?user=..&secret=s", "Unsafe username .."},
      {"/login?user=no-such-user-h36&secret=s", "Unknown local username no-such-user-h36"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse answer = Send("GET", c.target);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, c.answer);
  }
  std::filesystem::remove(root_ / user_);
  const HttpResponse answer = Send("GET", "/login?USER=" + user_ + "&Secret=s");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "Invalid token dir " + (root_ / user_));
}

TEST_F(MemcacheAuthTest, ALinkPlantedAsTokenFileIsReplacedNotFollowed) {
  const std::string target = root_ / "target";
  WriteFile(target, "precious");
  std::filesystem::create_symlink(target, TokenFile());
  const HttpResponse answer = Send("GET", "/login?user=" + user_ + "&secret=s3cret");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, TokenFile());
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(TokenFile()));
  struct stat status{};
  ASSERT_EQ(::lstat(TokenFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(testing::FolderContent(root_ / user_), std::set<std::string>{"memcachetoken"});
}

// Accepts connections on a loopback port: the first is closed unanswered,
// each later one gets one fixed 200 answer after its request.
class DroppingServer {
 public:
  explicit DroppingServer(std::string answer_body) : body_(std::move(answer_body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Run() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      if (connections_++ > 0) {
        testing::ReadRequestHead(client);
        const std::string answer = std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ")
                                       .append(std::to_string(body_.size()))
                                       .append("\r\n\r\n")
                                       .append(body_);
        (void)!::write(client, answer.data(), answer.size());
      }
      ::close(client);
    }
  }
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(MemcacheClientRetry, ASecondAttemptFollowsADroppedConnection) {
  const struct {
    const char* operation;
    std::function<std::string(KavoMemcacheClient&)> run;
    const char* expected;
  } cases[] = {
      {"GetValue", [](KavoMemcacheClient& c) { return c.GetValue("k", "default"); }, "stored"},
      {"SetValue", [](KavoMemcacheClient& c) { return std::string(c.SetValue("k", "v", 1) ? "true" : "false"); },
       "true"},
      {"Exists", [](KavoMemcacheClient& c) { return std::string(c.Exists("k") ? "true" : "false"); }, "true"},
      {"Count", [](KavoMemcacheClient& c) { return std::to_string(c.Count()); }, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    DroppingServer server(std::string(c.operation) == "Count" ? "7" : "stored");
    KavoMemcacheClient client(std::to_string(server.port()), false, 5000, false);
    EXPECT_EQ(c.run(client), c.expected);
    EXPECT_EQ(server.connections(), 2);
  }
  DroppingServer server("x");
  KavoMemcacheClient client(std::to_string(server.port()), false, 5000, false);
  EXPECT_FALSE(client.Delete("k"));  // one attempt only
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace kavo
