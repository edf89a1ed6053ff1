/*
 * Runs several peer cache processes inside one test program, each on its own 127/8 address but on
 * one shared port, with nginx as the origin behind them. StartAll brings them up from the settings
 * Options makes, Get runs one download, and the recorded steps, the source and the origin's
 * request count tell which way the bytes came. Two tests speak the wire protocol themselves,
 * through raw UDP sockets and the datagram functions, with the secret of the process under test.
 * The port, the content and its digest are shared through the fixture; port_ is valid only after
 * StartAll.
 */
#include "platform/peer_cache/peer_cache_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/file_io.h"
#include "platform/http.h"
#include "platform/http_server.h"
#include "platform/openssl.h"
#include "support/loopback_socket.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::NginxServer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Two machines (and a third with another secret) of one loopback network,
// nginx as the repository they download from.
class PeerCacheProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetHttpServerModulePath(KAVO_HTTP_SERVER_MODULE); }

  // The content is random and 204800 bytes long, over the default broadcast_direct_min_bytes of
  // 65536. The origin and dir_ hold the same bytes, so md5_ is the digest of what nginx serves.
  void SetUp() override {
    content_ = CryptoRandom(200 * 1024);
    origin_.AddFile("pkg.deb", content_);
    WriteFile(dir_ / "pkg.deb", content_);
    md5_ = PeerFileDigestHexa(dir_ / "pkg.deb", std::string(32, '0'));
  }

  // Each name gets its own temp and perm folder under dir_, so a file in one machine's store can
  // reach another only over the network or from the origin. The secret is the same for all unless
  // a test replaces it.
  PeerCacheProcessOptions Options(const std::string& name, const std::string& address) {
    PeerCacheProcessOptions o;
    o.uuid = HexLower(CryptoRandom(16));
    o.secret = "shared secret";
    o.interface_name = address;
    o.broadcast_timeout_ms = 300;
    o.http_timeout_ms = 5000;
    o.store.temp_path = dir_ / (name + "/temp");
    o.store.perm_path = dir_ / (name + "/perm");
    return o;
  }

  // Starts the processes on one free port, another one when it is taken.
  void StartAll(std::vector<PeerCacheProcessOptions> options) {
    // The port is free when it is picked, but another program can take it before Start binds it. A
    // failure on one address therefore drops the processes already started and tries all of them
    // on a new port; the sixth failure is passed on.
    for (int attempt = 0;; ++attempt) {
      const uint16_t port = static_cast<uint16_t>(testing::FreeLoopbackPort());
      processes_.clear();
      try {
        // The options are copied, so the caller's list keeps its own port and can be used again
        // for the next attempt.
        for (PeerCacheProcessOptions o : options) {
          o.port = port;
          processes_.push_back(std::make_unique<PeerCacheProcess>(o));
          processes_.back()->Start();
        }
        port_ = port;
        return;
      } catch (const EPeerCacheError&) {
        if (attempt == 5) throw;
      }
    }
  }

  // An empty hash stands for md5_, so this helper cannot run a download without a digest. The size
  // is only what the caller claims to know; it is not compared with the file here.
  PeerDownloadResult Get(PeerCacheProcess& process, const std::string& dest, const std::string& path = "/pkg.deb",
                         std::string hash = {}, int64_t size = -1) {
    PeerDownloadRequest request;
    request.url = origin_.Url(path);
    request.dest_file = dest;
    request.hash_hexa = hash.empty() ? md5_ : hash;
    request.expected_size = size;
    // Capturing by reference is enough because Download calls this before it returns, while
    // request and dest still live. A failed ASSERT_EQ leaves only this lambda: the test is marked
    // failed and Download goes on.
    request.fetch_origin = [&] {
      HttpTransport transport;
      HttpRequest get;
      get.url = request.url;
      const HttpResponse response = transport.Send(get);
      ASSERT_EQ(response.status, 200);
      WriteFile(dest, response.body);
    };
    return process.Download(request);
  }

  // Tests pass the count they expect when a request must have reached the origin, and nothing when
  // they check that the count has not grown.
  size_t OriginRequests(size_t at_least = 0) const { return origin_.RequestLog(at_least).size(); }

  TempDir dir_;
  NginxServer origin_;
  std::string content_;
  std::string md5_;
  uint16_t port_ = 0;
  // Declared last, so destroyed first: the processes end while the origin and the folders they use
  // still exist.
  std::vector<std::unique_ptr<PeerCacheProcess>> processes_;
};

// Follows one file through the whole order of sources: origin, peer, own store, destination. The
// origin's request count stays at 1 until C, whose key differs, has to fetch the file itself.
TEST_F(PeerCacheProcessTest, SharesVerifiedFilesAndFallsBackToTheOrigin) {
  PeerCacheProcessOptions stranger = Options("c", "127.0.0.4");
  stranger.secret = "another secret";
  StartAll({Options("a", "127.0.0.2"), Options("b", "127.0.0.3"), stranger});
  PeerCacheProcess& a = *processes_[0];
  PeerCacheProcess& b = *processes_[1];
  PeerCacheProcess& c = *processes_[2];
  EXPECT_EQ(a.InterfaceText(), "127.0.0.2:" + std::to_string(port_));

  // A fetches the origin and keeps the file.
  PeerDownloadResult result = Get(a, dir_ / "a.deb");
  EXPECT_EQ(result.SourceType(), "Default");
  EXPECT_TRUE(result.Has(PeerStep::kGet));
  EXPECT_EQ(ReadFile(a.store().Find(md5_)), content_);
  EXPECT_EQ(OriginRequests(1), 1u);

  // B gets it from A, the origin sees nothing.
  result = Get(b, dir_ / "b.deb");
  EXPECT_EQ(result.SourceType(), "Peercache") << ::testing::PrintToString(result.StepNames());
  EXPECT_EQ(result.source, "127.0.0.2:" + std::to_string(port_));
  EXPECT_EQ(ReadFile(dir_ / "b.deb"), content_);
  EXPECT_EQ(OriginRequests(), 1u);
  // Again, from B's own cache; then the destination that has it already.
  EXPECT_EQ(Get(b, dir_ / "b2.deb").SourceType(), "Localcache");
  EXPECT_EQ(ReadFile(dir_ / "b2.deb"), content_);
  EXPECT_EQ(Get(b, dir_ / "b2.deb").SourceType(), "AlreadyExisting");
  EXPECT_EQ(b.LastResult().SourceType(), "AlreadyExisting");

  // Another secret: nobody answers, the origin serves.
  result = Get(c, dir_ / "c.deb");
  EXPECT_EQ(result.SourceType(), "Default");
  // The broadcast counts as a step even when nobody answers it; kAlternateGet would need an answer
  // that C accepts.
  EXPECT_TRUE(result.Has(PeerStep::kAlternateBroadcast));
  EXPECT_FALSE(result.Has(PeerStep::kAlternateGet));
  EXPECT_EQ(OriginRequests(2), 2u);
}

TEST_F(PeerCacheProcessTest, APeerSendingOtherBytesIsBannedAndNothingCorruptIsKept) {
  StartAll({Options("a", "127.0.0.2"), Options("b", "127.0.0.3")});
  PeerCacheProcess& a = *processes_[0];
  PeerCacheProcess& b = *processes_[1];
  // A's cache holds a damaged copy under the right name.
  std::string damaged = content_;
  // One flipped bit leaves the size unchanged, so A's copy looks right by name and length and only
  // the digest shows the damage.
  damaged[1000] ^= 1;
  std::filesystem::create_directories(a.store().options().temp_path);
  // Written straight into the folder under the digest's name, without going through the store's
  // Add.
  WriteFile(a.store().options().temp_path + "/" + md5_, damaged);

  PeerDownloadResult result = Get(b, dir_ / "b.deb");
  EXPECT_TRUE(result.Has(PeerStep::kAlternateGet));
  EXPECT_TRUE(result.Has(PeerStep::kAlternateFailed));
  EXPECT_TRUE(result.Has(PeerStep::kGet));
  EXPECT_EQ(ReadFile(dir_ / "b.deb"), content_);
  EXPECT_EQ(ReadFile(b.store().Find(md5_)), content_);
  // The folder holds the origin's verified copy and nothing else, so the rejected transfer left no
  // partial file behind.
  EXPECT_EQ(testing::FolderContent(b.store().options().temp_path), std::set<std::string>{md5_});
  EXPECT_EQ(OriginRequests(1), 1u);

  // Banned: A is not asked again (B's own cache is bypassed by a new file).
  origin_.AddFile("other.deb", content_ + "x");
  WriteFile(dir_ / "other.deb", content_ + "x");
  const std::string other = PeerFileDigestHexa(dir_ / "other.deb", md5_);
  // A now holds a good copy of a file B has never seen. Without the ban B would fetch it from A,
  // so the missing kAlternateGet below is due to the ban and not to a missing file.
  ASSERT_TRUE(a.store().Add(other, dir_ / "other.deb"));
  result = Get(b, dir_ / "b-other.deb", "/other.deb", other);
  EXPECT_FALSE(result.Has(PeerStep::kAlternateGet)) << ::testing::PrintToString(result.StepNames());
  EXPECT_EQ(ReadFile(dir_ / "b-other.deb"), content_ + "x");
}

// A holds the file but has no_server set, so B's broadcast gets no answer and B falls back to the
// origin. The second half shows that a small size skips the broadcast, but not the look into B's
// own store.
TEST_F(PeerCacheProcessTest, NoServerAnswersNothingAndSmallFilesGoDirect) {
  PeerCacheProcessOptions silent = Options("a", "127.0.0.2");
  silent.no_server = true;
  StartAll({silent, Options("b", "127.0.0.3")});
  ASSERT_TRUE(processes_[0]->store().Add(md5_, dir_ / "pkg.deb"));
  PeerDownloadResult result = Get(*processes_[1], dir_ / "b.deb");
  EXPECT_EQ(result.SourceType(), "Default");
  EXPECT_FALSE(result.Has(PeerStep::kAlternateGet));

  // The destination is new, but the first download left the file in B's store, and the store is
  // asked before the size matters.
  result = Get(*processes_[1], dir_ / "small.deb", "/pkg.deb", md5_, 100);
  EXPECT_TRUE(processes_[1]->store().Find(md5_).size() > 0);
  EXPECT_EQ(result.SourceType(), "Localcache");
  std::filesystem::remove(processes_[1]->store().Find(md5_));
  // With the stored copy removed and another new destination, the claimed size decides: 100 is
  // below 65536, so the download goes to the origin without a broadcast.
  result = Get(*processes_[1], dir_ / "small2.deb", "/pkg.deb", md5_, 100);
  EXPECT_FALSE(result.Has(PeerStep::kAlternateBroadcast)) << ::testing::PrintToString(result.StepNames());
  EXPECT_TRUE(result.Has(PeerStep::kGet));
}

TEST_F(PeerCacheProcessTest, LocalLookupServesTheCachedFileOnlyWithItsBearer) {
  PeerCacheProcessOptions direct = Options("a", "127.0.0.2");
  direct.http_direct = true;
  StartAll({direct});
  PeerCacheProcess& a = *processes_[0];
  EXPECT_FALSE(a.LocalLookup("http://repo.example/pool/pkg.deb", md5_)) << "not held yet";
  ASSERT_TRUE(a.store().Add(md5_, dir_ / "pkg.deb"));
  const auto lookup = a.LocalLookup("http://repo.example/pool/pkg.deb", md5_);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->first, "http://127.0.0.2:" + std::to_string(port_) + "/http/repo.example/pool/pkg.deb");
  ASSERT_EQ(lookup->second.rfind("Authorization: Bearer ", 0), 0u);
  const std::string token = lookup->second.substr(std::string("Authorization: Bearer ").size());
  auto fetch = [&](const std::string& url, const std::string& bearer) {
    HttpTransport transport;
    HttpRequest get;
    get.url = url;
    if (!bearer.empty()) get.headers.emplace_back("Authorization", "Bearer " + bearer);
    return transport.Send(get);
  };
  HttpResponse response = fetch(lookup->first, token);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, content_);
  EXPECT_EQ(fetch(lookup->first, "").status, 403);
  std::string forged = token;
  // The last character belongs to the token's MAC. Swapping it for another hex digit keeps the
  // token well formed, so the refusal comes from comparing the MAC and not from parsing.
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(fetch(lookup->first, forged).status, 403);
  // This token has the right form and the right digest but is signed with a key from another
  // secret, as a host that guesses would make it.
  const std::string other_key = DerivePeerCacheKey("guess");
  EXPECT_EQ(fetch(lookup->first, MakePeerBearerToken(other_key, md5_, 4102444800, std::string(32, 'a'))).status, 403);
  // The path reaches nothing but the store.
  EXPECT_EQ(fetch("http://127.0.0.2:" + std::to_string(port_) + "/peercache/../../etc/passwd", token).status, 403);
  // The token is bound to the digest, not to a path, so the one made for the /http/ URL also opens
  // /peercache/ followed by the same digest.
  EXPECT_EQ(fetch("http://127.0.0.2:" + std::to_string(port_) + "/peercache/" + md5_, token).status, 200);
}

// A datagram as a hostile host sends it: to A's address and port, straight
// from a socket of the test.
class RawPeer {
 public:
  // Port 0 lets the kernel choose a port. The address differs from that of the process under test,
  // so the datagrams arrive as from another machine. EXPECT_EQ is used because ASSERT_EQ cannot
  // return from a constructor.
  RawPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.5", &sa.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  }
  // The answer to `datagram`, empty when none comes within 300 ms.
  std::string Ask(const std::string& datagram, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
    ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A dropped datagram shows only as silence, so each check for a drop waits the full 300 ms.
    // Timeout, error and an empty datagram all come back as an empty string, which
    // ParsePeerDatagram refuses by its length.
    pollfd p = {fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 300) <= 0) return {};
    char buffer[512];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  UniqueFd fd_;
};

// Each datagram that must be dropped differs from a good one in one respect, so that the silence
// has one cause. The last one is good again and proves that the responder was still alive during
// the silences before it.
TEST_F(PeerCacheProcessTest, MalformedAndReplayedDatagramsAreDropped) {
  StartAll({Options("a", "127.0.0.2")});
  ASSERT_TRUE(processes_[0]->store().Add(md5_, dir_ / "pkg.deb"));
  const std::string key = DerivePeerCacheKey("shared secret");
  PeerDatagram request;
  request.sender_uuid = CryptoRandom(16);
  request.digest = std::string(16, '\0');
  // The datagram carries the digest as raw bytes: two hex digits make one byte, so "1f" becomes 31
  // and 32 digits become 16 bytes.
  for (size_t i = 0; i < 16; ++i) request.digest[i] = static_cast<char>(std::stoi(md5_.substr(2 * i, 2), nullptr, 16));
  request.time = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  request.nonce = 7;
  const std::string bytes = EncodePeerDatagram(key, request);
  RawPeer peer;
  const auto answer = ParsePeerDatagram(key, peer.Ask(bytes, port_));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, PeerDatagramKind::kAnswer);
  EXPECT_EQ(answer->nonce, 7u);
  EXPECT_EQ(answer->port, port_);
  EXPECT_EQ(answer->size, static_cast<int64_t>(content_.size()));

  // The same sender, nonce and kind are already in the filter's table, so the second copy is
  // refused although its HMAC is right.
  EXPECT_EQ(peer.Ask(bytes, port_), "") << "replayed";
  std::string tampered = bytes;
  // Byte 30 lies in the digest field, bytes 23 to 54. The HMAC no longer matches, and that is
  // checked before the digest is read.
  tampered[30] ^= 1;
  EXPECT_EQ(peer.Ask(tampered, port_), "");
  EXPECT_EQ(peer.Ask(bytes.substr(0, 50), port_), "");
  // A new nonce, so that the next datagram is refused for its time, an hour back, and not as a
  // replay.
  request.nonce = 8;
  request.time -= 3600;
  EXPECT_EQ(peer.Ask(EncodePeerDatagram(key, request), port_), "") << "old";
  // The filter refuses a stale datagram before it records it, so nonce 8 is still unused and only
  // the size, 5 instead of 204800, is wrong now.
  request.time += 3600;
  request.size = 5;
  EXPECT_EQ(peer.Ask(EncodePeerDatagram(key, request), port_), "") << "wrong size";
  request.size = -1;
  // A fresh nonce, since the datagram before may have used up 8. Size -1 means unknown and is not
  // held against the file.
  request.nonce = 9;
  EXPECT_NE(peer.Ask(EncodePeerDatagram(key, request), port_), "") << "still answering";
}

TEST_F(PeerCacheProcessTest, StartTrimsWhatEarlierRunsLeft) {
  PeerCacheProcessOptions o = Options("a", "127.0.0.2");
  o.store.temp_max_minutes = 1;
  const std::string temp = o.store.temp_path;
  std::filesystem::create_directories(temp);
  const time_t month_ago = ::time(nullptr) - 30 * 86400;
  const struct utimbuf times = {month_ago, month_ago};
  // One name is a finished entry and the other has a temporary suffix, as an interrupted run would
  // leave it. Both are a month old against a limit of one minute.
  for (const std::string& name : {md5_, md5_ + ".tmp4242_0a0b"}) {
    WriteFile(temp + "/" + name, content_);
    // The time is set after the content, because writing the file would make it new again.
    ASSERT_EQ(::utime((temp + "/" + name).c_str(), &times), 0);
  }
  StartAll({o});
  EXPECT_EQ(testing::FolderContent(temp), std::set<std::string>{});
}

// A peer that knows the secret and lies: its answer announces one size and
// its server (nginx, as /peercache/<digest>) sends more. The transfer is
// cut at the size the caller knows, else at the announced one, and never
// beyond the cache's cap; an announcement over the cap is not followed.
TEST_F(PeerCacheProcessTest, APeersAnswerIsCutAtTheFilesSize) {
  const std::string key = DerivePeerCacheKey("shared secret");
  const int64_t size = static_cast<int64_t>(content_.size());
  // The served body is the right file followed by 2 MiB more, 2301952 bytes in all. That is over
  // the file's size and over the 1 MB cap, so whichever bound applies is reached.
  origin_.AddFile("peercache/" + md5_, content_ + std::string(2 << 20, 'x'));
  struct Case {
    const char* name;
    int64_t expected_size;  // what the caller (the index) knows
    int64_t announced;
    bool fetched;
  } cases[] = {
      {"size from the index", size, size, true},
      {"size announced", -1, size, true},
      {"nothing known: the cap", -1, -1, true},
      {"announced over the cap", -1, 3 << 20, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex log_mutex;
    std::string log;
    // Each round gets a store of its own, and below a destination of its own. Otherwise the file
    // kept by the round before would be found and no peer asked.
    PeerCacheProcessOptions o = Options("b" + std::to_string(round++), "127.0.0.3");
    o.store.temp_max_mb = 1;
    // The lying peer answers from the test's thread: time enough for it
    // under load, and no wait once it has answered.
    o.broadcast_timeout_ms = 3000;
    o.use_first_response = true;
    o.log = [&](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log += line + "\n";
    };
    StartAll({o});
    PeerCacheProcess& b = *processes_[0];

    // The lying peer's half on the network: it hears the broadcast and
    // answers from 127.0.0.1, where nginx listens.
    UniqueFd hear(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(hear.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in broadcast{};
    broadcast.sin_family = AF_INET;
    broadcast.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.255.255.255", &broadcast.sin_addr);
    // The socket must be bound before the download starts, or the broadcast could go out unheard.
    // Bound to the broadcast address, it receives what is sent to that address; SO_REUSEADDR has
    // to be set before, as b uses the same port.
    ASSERT_EQ(::bind(hear.get(), reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast), 0);
    UniqueFd speak(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in own{};
    own.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &own.sin_addr);
    ASSERT_EQ(::bind(speak.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);

    const std::string dest = dir_ / ("b-" + std::to_string(round) + ".deb");
    // Download waits for answers, so it runs on another thread while this one plays the peer. If
    // an assertion below returns early, the future's destructor still waits for that thread, and
    // the captured locals outlive it.
    std::future<PeerDownloadResult> download =
        std::async(std::launch::async, [&] { return Get(b, dest, "/pkg.deb", md5_, c.expected_size); });
    pollfd p = {hear.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0) << "no request heard";
    char buffer[512];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n =
        ::recvfrom(hear.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    std::optional<PeerDatagram> answer =
        ParsePeerDatagram(key, std::string_view(buffer, n > 0 ? static_cast<size_t>(n) : 0));
    ASSERT_TRUE(answer);
    // The answer is the request with some fields changed: digest, time and nonce stay, and the
    // echoed nonce ties it to the request. The sender must change, because the filter drops
    // datagrams that carry the process's own identifier.
    answer->kind = PeerDatagramKind::kAnswer;
    answer->sender_uuid = CryptoRandom(16);
    answer->size = c.announced;
    answer->port = static_cast<uint16_t>(origin_.port());
    answer->https = false;
    const std::string bytes = EncodePeerDatagram(key, *answer);
    ::sendto(speak.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);

    const PeerDownloadResult result = download.get();
    // Only the announcement of 3 MiB, over the cap of 1 MB, keeps b from connecting. In the other
    // cases b connects and gives up at the bound; the origin then delivers the file in all four.
    EXPECT_EQ(result.Has(PeerStep::kAlternateGet), c.fetched) << ::testing::PrintToString(result.StepNames());
    EXPECT_EQ(result.SourceType(), "Default");
    EXPECT_EQ(ReadFile(dest), content_);
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(log.find("sends more than the file") != std::string::npos, c.fetched) << log;
    EXPECT_EQ(testing::FolderContent(o.store.temp_path), std::set<std::string>{md5_})
        << "nothing of the peer's is left";
  }
}

}  // namespace
}  // namespace kavo
