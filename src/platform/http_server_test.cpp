#include "platform/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "support/loopback_socket.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetHttpServerModulePath(KAVO_HTTP_SERVER_MODULE); }

  std::string Url(uint16_t port, std::string_view target) {
    return std::string("http://127.0.0.1:").append(std::to_string(port)).append(target);
  }
};

// What the handler saw, echoed as "method|path|query|key|body".
void Echo(const HttpServerRequest& request, HttpServerResponse& response) {
  response.headers.emplace_back("X-Method", request.method);
  response.SetText(201, std::string(request.method)
                            .append("|")
                            .append(request.path)
                            .append("|")
                            .append(request.query)
                            .append("|")
                            .append(request.QueryValue("key"))
                            .append("|")
                            .append(request.body));
}

TEST_F(HttpServerTest, EveryMethodAndPathReachesTheOneHandler) {
  auto server = StartHttpServer({}, Echo);
  ASSERT_GT(server->port(), 0);
  EXPECT_FALSE(server->tls());
  HttpTransport transport;
  const struct {
    const char* method;
    const char* target;
    const char* body;
    const char* expected;
  } cases[] = {
      {"GET", "/?KEY=a%20b&ttl=1", "", "GET|/|KEY=a%20b&ttl=1|a b|"},
      {"POST", "/?Key=k", "value\x01\xff", "POST|/|Key=k|k|value\x01\xff"},
      {"PUT", "/x/y?kEy=%2F", "p", "PUT|/x/y|kEy=%2F|/|p"},
      {"DELETE", "/login", "", "DELETE|/login|||"},
      {"PATCH", "/%0A?key", "z", "PATCH|/%0A|key||z"},
      {"OPTIONS", "/", "", "OPTIONS|/|||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest request;
    request.method = c.method;
    request.url = Url(server->port(), c.target);
    request.body = c.body;
    const HttpResponse answer = transport.Send(request);
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.body, c.expected);
    EXPECT_EQ(answer.content_type, "text/plain;charset=utf-8");
  }
  HttpRequest head;
  head.method = "HEAD";
  head.url = Url(server->port(), "/?key=h");
  const HttpResponse answer = transport.Send(head);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.Header("X-Method"), "HEAD");
  EXPECT_EQ(answer.body, "");
}

// An answer as it goes on the wire: the status line of the request's
// version, the handler's fields, whether the connection stays (said where
// the version would take the other), and the length of the body, which a
// HEAD answer announces without sending.
TEST_F(HttpServerTest, AnswersAreFramedForTheRequestsVersionAndMethod) {
  auto server = StartHttpServer({}, Echo);
  const std::string fields = "Content-Type: text/plain;charset=utf-8\r\nX-Method: ";
  const struct {
    const char* what;
    const char* request;
    std::string answer;
    bool closes;
  } cases[] = {
      {"HTTP/1.1", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 201 Created\r\n" + fields + "GET\r\nContent-Length: 9\r\n\r\nGET|/a|||", false},
      {"HTTP/1.1, closing", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\n" + fields + "GET\r\nConnection: close\r\nContent-Length: 9\r\n\r\nGET|/a|||", true},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n",
       "HTTP/1.0 201 Created\r\n" + fields + "GET\r\nContent-Length: 9\r\n\r\nGET|/a|||", true},
      {"HTTP/1.0, kept alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 201 Created\r\n" + fields + "GET\r\nConnection: keep-alive\r\nContent-Length: 9\r\n\r\nGET|/a|||", false},
      {"HEAD", "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 201 Created\r\n" + fields + "HEAD\r\nContent-Length: 10\r\n\r\n", false},
      // An HTTP/1.0 client knows no interim answer: it would take it for
      // the answer.
      {"HTTP/1.1 expecting 100-continue",
       "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n" + fields +
           "POST\r\nContent-Length: 11\r\n\r\nPOST|/a|||x",
       false},
      {"HTTP/1.0 expecting 100-continue", "POST /a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.0 201 Created\r\n" + fields + "POST\r\nContent-Length: 11\r\n\r\nPOST|/a|||x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RawConnection connection(server->port());
    ASSERT_TRUE(connection.Send(c.request));
    std::string received;
    EXPECT_EQ(connection.ClosedWithin(300, &received), c.closes);
    EXPECT_EQ(received, c.answer);
  }
}

// The peer cache answers other machines through this server: what an
// error says (a local path here) goes to the log, the client gets a fixed
// text.
TEST_F(HttpServerTest, AnErrorOfTheHandlerIsLoggedAndAnsweredWithAFixedText) {
  testing::TempDir dir;
  LogFileSettings settings;
  settings.destination_path = dir.str() + "/";
  settings.custom_file_name = "server";
  MainLog().Configure(settings);
  MainLog().SetLevels({LogFileLevel::kError});
  auto server = StartHttpServer({}, [](const HttpServerRequest&, HttpServerResponse& response) {
    response.body = "half written";
    throw EFOpenError("Cannot open /srv/private/store.bin: No such file or directory");
  });
  HttpTransport transport;
  HttpRequest request;
  request.url = Url(server->port(), "/some/where?x=1");
  const HttpResponse answer = transport.Send(request);
  MainLog().Flush();
  const std::string log = testing::ReadFile(dir / "server.log");
  MainLog().ResetForTesting();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Internal Server Error");
  EXPECT_NE(log.find("HTTP server: GET /some/where from 127.0.0.1 failed: EFOpenError: Cannot open "
                     "/srv/private/store.bin: No such file or directory"),
            std::string::npos)
      << log;
}

// A file larger than the pieces it is sent in arrives whole and exactly,
// also when the file is removed while the answer is under way; a file
// that cannot be opened is the handler's error.
TEST_F(HttpServerTest, AFileIsStreamedWhole) {
  testing::TempDir dir;
  const std::string content = CryptoRandom((size_t{3} << 20) + 17);
  testing::WriteFile(dir / "big.bin", content);
  auto server = StartHttpServer({}, [&](const HttpServerRequest& request, HttpServerResponse& response) {
    response.SetFile(dir / request.path.substr(1), "application/x-test");
    if (request.path == "/gone.bin") ::unlink((dir / "gone.bin").c_str());
  });
  HttpTransport transport;
  HttpRequest request;
  request.url = Url(server->port(), "/big.bin");
  HttpResponse answer = transport.Send(request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/x-test");
  EXPECT_TRUE(answer.body == content);
  testing::WriteFile(dir / "gone.bin", content);
  request.url = Url(server->port(), "/gone.bin");
  answer = transport.Send(request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body == content);
  request.url = Url(server->port(), "/missing.bin");
  answer = transport.Send(request);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Internal Server Error");
}

// A body that cannot be produced to its end is cut short: the client sees
// a transfer error, never a complete-looking wrong body.
TEST_F(HttpServerTest, AStreamThatFailsMidwayCutsTheAnswerShort) {
  for (const bool raises : {false, true}) {
    SCOPED_TRACE(raises ? "raises" : "returns false");
    auto server = StartHttpServer({}, [raises](const HttpServerRequest&, HttpServerResponse& response) {
      response.stream_size = size_t{1} << 20;
      response.stream = [raises](uint64_t offset, size_t max, std::string& out) {
        if (offset >= 100000) {
          if (raises) throw std::runtime_error("disk gone");
          return false;
        }
        out.append(std::min<size_t>(max, 1000), 'x');
        return true;
      };
    });
    HttpTransport transport;
    HttpRequest request;
    request.url = Url(server->port(), "/");
    EXPECT_THROW(transport.Send(request), EHttpError);
  }
}

// A server stopped at once, before its thread got to accept connections,
// still stops (it used to wait in accept() for ever).
TEST_F(HttpServerTest, AServerStoppedRightAfterItsStartStops) {
  for (int i = 0; i < 200; ++i) StartHttpServer({}, Echo)->Stop();
}

TEST_F(HttpServerTest, ATakenPortIsAnErrorNamingIt) {
  testing::LoopbackPort taken(testing::LoopbackPort::Mode::kListening);
  HttpServerOptions options;
  options.port = taken.port();
  try {
    StartHttpServer(options, Echo);
    FAIL() << "started on a taken port";
  } catch (const EHttpServerError& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("Cannot listen on 127.0.0.1:").append(std::to_string(taken.port())).append(": Address already in use"));
  }
}

TEST_F(HttpServerTest, StopEndsKeptConnectionsAndServesNoMore) {
  std::atomic<int> served{0};
  auto server = StartHttpServer({}, [&](const HttpServerRequest&, HttpServerResponse& response) {
    ++served;
    response.SetText(200, "ok");
  });
  const uint16_t port = server->port();
  HttpTransport transport;  // keeps its connection open
  HttpRequest request;
  request.url = Url(port, "/");
  EXPECT_EQ(transport.Send(request).body, "ok");
  server->Stop();
  server->Stop();
  EXPECT_THROW(transport.Send(request), EHttpError);
  EXPECT_FALSE(testing::AcceptsConnections(port));
  EXPECT_EQ(served.load(), 1);
}

// Connections that stay open without a whole request (kept alive after an
// answer, or stopped half-way through a request) never keep another
// client waiting: there are more of them here than worker threads, and
// their time-outs are far longer than the client's.
TEST_F(HttpServerTest, IdleAndHalfSentConnectionsDoNotHoldUpOthers) {
  HttpServerOptions options;
  options.thread_count = 2;
  options.keep_alive_ms = 120000;
  options.read_timeout_ms = 120000;
  auto server = StartHttpServer(options, Echo);
  std::vector<std::unique_ptr<testing::RawConnection>> held;
  for (int i = 0; i <= options.thread_count; ++i) {
    auto idle = std::make_unique<testing::RawConnection>(server->port());
    ASSERT_TRUE(idle->Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(idle->ReadUntil("GET|/idle", 10000).find("GET|/idle"), std::string::npos);
    held.push_back(std::move(idle));
    for (const char* half : {"GET /half HTTP/1.1\r\nHost:", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", ""}) {
      held.push_back(std::make_unique<testing::RawConnection>(server->port()));
      ASSERT_TRUE(held.back()->Send(half));
    }
  }
  HttpTransportOptions client;
  client.timeout_ms = 20000;
  HttpTransport transport(client);
  HttpRequest request;
  request.url = Url(server->port(), "/?key=late");
  const HttpResponse answer = transport.Send(request);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "GET|/|key=late|late|");
}

// A connection that does not bring its request in time is closed, and so
// is one idle after its answer for longer than the keep-alive time; the
// handler never sees a request cut short.
TEST_F(HttpServerTest, SlowOrIdleConnectionsAreClosedAfterTheirTimeOut) {
  std::atomic<int> served{0};
  const struct {
    const char* what;
    int64_t read_timeout_ms;
    int64_t keep_alive_ms;
    const char* sent;
    int served;
  } cases[] = {
      {"nothing sent", 300, 60000, "", 0},
      {"half a header", 300, 60000, "GET / HTTP/1.1\r\nHost: x", 0},
      {"half a body", 300, 60000, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabcd", 0},
      {"half a chunked body", 300, 60000,
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", 0},
      {"idle after an answer", 60000, 300, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServerOptions options;
    options.read_timeout_ms = c.read_timeout_ms;
    options.keep_alive_ms = c.keep_alive_ms;
    served = 0;
    auto server = StartHttpServer(options, [&](const HttpServerRequest& request, HttpServerResponse& response) {
      ++served;
      Echo(request, response);
    });
    testing::RawConnection connection(server->port());
    ASSERT_TRUE(connection.Send(c.sent));
    EXPECT_TRUE(connection.ClosedWithin(30000));
    EXPECT_EQ(served.load(), c.served);
  }
}

// Reads an answer of `length` bytes in all (head and body) from a new
// connection to `port`: waits `first_ms`, then reads `piece` bytes at a
// time with `pause_ms` between them for `paced_ms`, then the rest as fast as
// it comes; gives the bytes received until it was whole or the server
// closed. The connection's receive buffer is small, so that what the server
// can send follows what is read.
size_t ReadAtPace(uint16_t port, std::string_view request, size_t length, int first_ms, size_t piece, int pause_ms,
                  int paced_ms = 60000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int buffer = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t received = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(first_ms));
    std::string in(std::max<size_t>(piece, 65536), '\0');
    const auto paced_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(paced_ms);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < length && std::chrono::steady_clock::now() < give_up) {
      const bool paced = std::chrono::steady_clock::now() < paced_until;
      const ssize_t n = ::recv(fd, in.data(), paced ? piece : in.size(), 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
      if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
  ::close(fd);
  return received;
}

// A client must take its answer at a pace, as a request's body must come:
// one that reads steadily though slowly gets it whole, however long that
// takes; one that takes nothing, or a little now and then, is cut soon
// after its read time-out (reading what is left at full speed afterwards
// then ends before the answer's end). The answer is streamed in pieces or
// written whole from a buffer (a stored value): the deadline watches both
// ways of writing.
TEST_F(HttpServerTest, AnAnswerIsCutOnlyWhenItsClientFallsBehind) {
  constexpr size_t kAnswerSize = size_t{512} << 10;
  const auto whole = std::make_shared<const std::string>(kAnswerSize, 'x');
  // The server closes after the answer: what is read ends there.
  const std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const size_t length = kAnswerSize + 1024;
  const struct {
    const char* what;
    int first_ms;
    size_t piece;
    int pause_ms;
    int paced_ms;
    bool whole;
  } readers[] = {
      // 400 KB/s, the pace asked being 64 KiB per 500 ms: 1.3 s for what
      // one write (whole) had 500 ms for, 0.65 s for a piece (streamed).
      {"reads slowly", 0, 16384, 40, 60000, true},
      {"takes nothing", 1000, 0, 0, 0, false},
      {"drips", 0, 1024, 100, 1200, false},
  };
  for (const bool streamed : {true, false}) {
    HttpServerOptions options;
    options.read_timeout_ms = 500;
    options.keep_alive_ms = 60000;
    auto server = StartHttpServer(options, [&](const HttpServerRequest&, HttpServerResponse& response) {
      if (!streamed) {
        response.shared_body = whole;
        return;
      }
      response.stream_size = kAnswerSize;
      response.stream = [](uint64_t, size_t max, std::string& out) {
        out.append(max, 'x');
        return true;
      };
    });
    for (const auto& reader : readers) {
      SCOPED_TRACE(std::string(streamed ? "streamed, " : "written whole, ") + reader.what);
      const size_t received =
          ReadAtPace(server->port(), request, length, reader.first_ms, reader.piece, reader.pause_ms, reader.paced_ms);
      if (reader.whole) {
        EXPECT_GE(received, kAnswerSize);
      } else {
        EXPECT_LT(received, kAnswerSize);
      }
    }
  }
}

// With a send rate, a connection waits its turn on a timer, never by
// sleeping its worker: answers that their clients do not read hold up no
// other connection of the one worker. The rate holds for the clients that
// read.
TEST_F(HttpServerTest, APacedAnswerHoldsUpNoOtherConnection) {
  constexpr uint64_t kRate = 1 << 20;
  HttpServerOptions options;
  options.thread_count = 1;
  options.read_timeout_ms = 30000;
  options.max_send_bytes_per_second = kRate;
  auto server = StartHttpServer(options, [](const HttpServerRequest& request, HttpServerResponse& response) {
    if (request.path == "/a") return Echo(request, response);
    // "/big" is more than the sockets hold, "/half" half the rate.
    response.stream_size = request.path == "/big" ? 4 * kRate : kRate / 2;
    response.stream = [](uint64_t, size_t max, std::string& out) {
      out.append(max, 'x');
      return true;
    };
  });
  std::vector<std::unique_ptr<testing::RawConnection>> unread;
  for (int i = 0; i < 3; ++i) {
    unread.push_back(std::make_unique<testing::RawConnection>(server->port()));
    ASSERT_TRUE(unread.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::RawConnection other(server->port());
  ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other.ReadUntil("GET|/a|||", 5000).find("GET|/a|||"), std::string::npos);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  std::atomic<size_t> whole{0};
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      if (ReadAtPace(server->port(), "GET /half HTTP/1.1\r\nHost: x\r\n\r\n", kRate / 2 + 80, 0, 65536, 0) >=
          kRate / 2)
        ++whole;
    });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(whole.load(), 2u);
  // A second's worth in all, but for the last piece of each (64 KiB).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
}

// The body cap holds however the body is framed, counted as it arrives;
// the handler sees only bodies within it.
TEST_F(HttpServerTest, ABodyOverTheCapIsRefusedHoweverItIsFramed) {
  HttpServerOptions options;
  options.max_body_size = 1000;
  std::atomic<int> served{0};
  auto server = StartHttpServer(options, [&](const HttpServerRequest& request, HttpServerResponse& response) {
    ++served;
    response.SetText(200, std::to_string(request.body.size()));
  });
  const auto chunked = [](size_t total, size_t piece) { return testing::ChunkedBody(std::string(total, 'b'), piece); };
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked_head = head + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    const char* status_line;
    int served;
  } cases[] = {
      {"length at the cap", head + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'a'), "HTTP/1.1 200", 1},
      {"length over the cap", head + "Content-Length: 1001\r\n\r\n" + std::string(1001, 'a'), "HTTP/1.1 413", 0},
      {"length over the cap, announced only", head + "Content-Length: 99999999999\r\n\r\n", "HTTP/1.1 413", 0},
      {"chunked at the cap", chunked_head + chunked(1000, 100), "HTTP/1.1 200", 1},
      {"chunked over the cap", chunked_head + chunked(1001, 100), "HTTP/1.1 413", 0},
      {"one huge chunk announced", chunked_head + "ffffffffff\r\nbbbb", "HTTP/1.1 413", 0},
      {"a chunk size past 64 bits", chunked_head + "fffffffffffffffff\r\nbbbb", "HTTP/1.1 400", 0},
      {"asking to continue", head + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    served = 0;
    testing::RawConnection connection(server->port());
    ASSERT_TRUE(connection.Send(c.request));
    const std::string answer = connection.ReadUntil(c.status_line, 10000);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    EXPECT_EQ(served.load(), c.served);
  }
}

// Bodies received at the same time share one budget, counted as their
// buffers are allocated for what arrives. A body that needs more than is
// left takes it from bodies arriving slower than it does, which are cut
// (their connections closed unanswered); one that only a body already
// whole (being answered) could make room for is refused, and fits again
// once that one is answered.
TEST_F(HttpServerTest, BodiesUnderWayShareOneBudget) {
  HttpServerOptions options;
  options.max_body_size = 1000;
  options.max_bodies_in_flight = 1500;
  options.read_timeout_ms = 60000;
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;
  auto server = StartHttpServer(options, [&](const HttpServerRequest& request, HttpServerResponse& response) {
    if (request.path == "/hold") {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !hold; });
    }
    response.SetText(200, std::to_string(request.body.size()));
  });
  const auto post = [](const char* path, size_t sent) {
    return std::string("POST ").append(path).append(" HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n") +
           std::string(sent, 'b');
  };
  const auto status_of = [&](const char* path) {
    testing::RawConnection connection(server->port());
    if (!connection.Send(post(path, 800))) return std::string("not sent");
    return connection.ReadUntil("\r\n\r\n", 10000).substr(0, 12);
  };

  // A body that has arrived but for a byte, for longer than a body is
  // given to show its pace: the whole one takes its place.
  testing::RawConnection slow(server->port());
  ASSERT_TRUE(slow.Send(post("/", 799)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(status_of("/"), "HTTP/1.1 200");
  std::string received;
  EXPECT_TRUE(slow.ClosedWithin(10000, &received));
  EXPECT_EQ(received, "");

  // A body whole and being answered is not cut for another.
  testing::RawConnection held(server->port());
  ASSERT_TRUE(held.Send(post("/hold", 800)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status_of("/"), "HTTP/1.1 503");
  {
    std::lock_guard lock(mutex);
    hold = false;
  }
  changed.notify_all();
  EXPECT_NE(held.ReadUntil("\r\n\r\n800", 10000).find("\r\n\r\n800"), std::string::npos);
  EXPECT_EQ(status_of("/"), "HTTP/1.1 200");
}

// Clients that announce large bodies and send a byte now and then hold
// only the first buffer of what they sent (64 KiB), so others still
// store; and each is cut once it falls behind the body's pace, however
// regularly its bytes come.
TEST_F(HttpServerTest, DrippingBodiesHoldNoBudgetAndAreCut) {
  HttpServerOptions options;
  options.max_body_size = 1 << 20;
  options.max_bodies_in_flight = 1 << 20;
  options.read_timeout_ms = 1000;
  auto server = StartHttpServer(options, [](const HttpServerRequest& request, HttpServerResponse& response) {
    response.SetText(200, std::to_string(request.body.size()));
  });
  std::vector<std::unique_ptr<testing::RawConnection>> drips;
  for (int i = 0; i < 4; ++i) {
    drips.push_back(std::make_unique<testing::RawConnection>(server->port()));
    ASSERT_TRUE(drips.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\nx"));
  }
  testing::RawConnection normal(server->port());
  ASSERT_TRUE(normal.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'n')));
  EXPECT_EQ(normal.ReadUntil("\r\n\r\n100", 10000).substr(0, 12), "HTTP/1.1 200");
  // A byte every 300 ms: well within the read time-out each time.
  std::vector<bool> cut(drips.size(), false);
  for (int round = 0; round < 60 && std::find(cut.begin(), cut.end(), false) != cut.end(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < drips.size(); ++i)
      if (!cut[i]) cut[i] = !drips[i]->Send("x");
  }
  for (size_t i = 0; i < drips.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(cut[i] && drips[i]->ClosedWithin(10000));
  }
}

// The pace is measured over the last few read time-outs: a client that
// sent much at first and then drips a byte now and then is cut a few
// time-outs later, not once the time its first bytes would have bought on
// the whole is over (17 time-outs for 1 MiB).
TEST_F(HttpServerTest, ABodyCannotBankItsPace) {
  HttpServerOptions options;
  options.max_body_size = 8 << 20;
  options.max_bodies_in_flight = 16 << 20;
  options.read_timeout_ms = 1000;
  auto server = StartHttpServer(options, Echo);
  testing::RawConnection drip(server->port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(drip.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n" + std::string(1 << 20, 'x')));
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cut = !drip.Send("x");
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(cut && drip.ClosedWithin(10000));
  EXPECT_LT(seconds, 10) << "a byte every 300 ms kept the connection";
}

// A connection serves a bounded number of requests; the last answer says
// it closes. Requests pipelined past it are read and dropped: closed with
// them unread, the connection would be reset, and the answers still on
// their way (here more than the sockets hold) would be lost with it.
TEST_F(HttpServerTest, AConnectionClosesAfterItsLastRequest) {
  auto server = StartHttpServer({}, [](const HttpServerRequest&, HttpServerResponse& response) {
    response.SetText(200, std::string(16384, 'b'));
  });
  testing::RawConnection connection(server->port());
  std::string gets;
  for (int i = 0; i < 1500; ++i) gets += "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
  std::thread sender([&] { connection.Send(gets); });
  std::string received;
  EXPECT_TRUE(connection.ClosedWithin(60000, &received));
  sender.join();
  EXPECT_FALSE(connection.WasReset());
  size_t answers = 0;
  for (size_t at = 0; (at = received.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 1000u);
  const size_t last = received.rfind("HTTP/1.1 ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(received.find("Connection: close", last), std::string::npos) << received.substr(last, 200);
}

// Connections are capped as nginx caps them: past the cap of one client
// address a new connection from it is closed at once, while other
// addresses are served; past the cap of all, the connection idle longest
// makes room for the new one, else the one whose request began longest
// ago (a new connection's with the connection); when no head is still to
// come in, the new one is closed.
TEST_F(HttpServerTest, ConnectionsAreCappedPerAddressAndInAll) {
  HttpServerOptions options;
  options.max_connections = 3;
  options.max_connections_per_address = 2;
  options.read_timeout_ms = 30000;
  options.keep_alive_ms = 30000;
  auto server = StartHttpServer(options, Echo);
  const uint16_t port = server->port();
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto served = [&](testing::RawConnection& connection) {
    return connection.Send(get) && connection.ReadUntil("GET|/a|||", 10000).find("GET|/a|||") != std::string::npos;
  };
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };

  // One address: its third connection is closed unanswered; another
  // address is served meanwhile, and the first again once one of its own
  // went.
  auto first = std::make_unique<testing::RawConnection>(port, "127.0.0.2");
  testing::RawConnection second(port, "127.0.0.2");
  settle();
  testing::RawConnection third(port, "127.0.0.2");
  std::string received;
  EXPECT_TRUE(third.ClosedWithin(5000, &received));
  EXPECT_EQ(received, "");
  first.reset();
  settle();
  testing::RawConnection again(port, "127.0.0.2");
  EXPECT_TRUE(served(again));

  // Three in all (second, which never sent a byte, again, idle after its
  // answer, other, half a head): a fourth closes the one idle, `again`,
  // before those whose first request or head is still coming in.
  testing::RawConnection other(port, "127.0.0.3");
  ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\n"));
  settle();
  testing::RawConnection fourth(port, "127.0.0.4");
  EXPECT_TRUE(again.ClosedWithin(5000));
  EXPECT_TRUE(served(fourth));
  ASSERT_TRUE(other.Send("Host: x\r\n\r\n"));
  EXPECT_NE(other.ReadUntil("GET|/a|||", 10000).find("GET|/a|||"), std::string::npos);

  // None idle: the request begun longest ago makes room, `second`'s
  // (begun with its connection), so that clients sending a byte and no
  // more cannot hold every seat.
  for (testing::RawConnection* begun : {&other, &fourth}) ASSERT_TRUE(begun->Send("GET /a HTTP/1.1\r\n"));
  settle();
  testing::RawConnection fifth(port, "127.0.0.5");
  EXPECT_TRUE(second.ClosedWithin(5000));
  EXPECT_TRUE(served(fifth));

  // Every head whole (bodies to come): the new connection is the one
  // closed.
  for (testing::RawConnection* busy : {&other, &fourth, &fifth})
    ASSERT_TRUE(busy->Send(std::string(busy == &fifth ? "" : "Host: x\r\n\r\n") +
                           "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n"));
  settle();
  testing::RawConnection sixth(port, "127.0.0.6");
  EXPECT_TRUE(sixth.ClosedWithin(5000));
  for (testing::RawConnection* busy : {&other, &fourth, &fifth}) {
    ASSERT_TRUE(busy->Send("x"));
    EXPECT_NE(busy->ReadUntil("POST|/a|||x", 10000).find("POST|/a|||x"), std::string::npos);
  }
}

// A share of the seats stays for clients that proved themselves (the
// handler said so of their requests): the connections of the others are
// capped below the total, and past that cap one of theirs makes room for
// the next, never an idle connection of a client that proved itself.
TEST_F(HttpServerTest, SeatsStayForClientsThatProvedThemselves) {
  HttpServerOptions options;
  options.max_connections = 4;
  options.trusted_connections = 2;
  options.read_timeout_ms = 30000;
  options.keep_alive_ms = 30000;
  auto server = StartHttpServer(options, [](const HttpServerRequest& request, HttpServerResponse& response) {
    Echo(request, response);
    response.trusted_client = request.path == "/token";
  });
  const auto served = [](testing::RawConnection& connection, const std::string& path) {
    const std::string echo = "GET|" + path + "|||";
    return connection.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n") &&
           connection.ReadUntil(echo, 10000).find(echo) != std::string::npos;
  };
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  testing::RawConnection proved1(server->port());
  testing::RawConnection proved2(server->port());
  ASSERT_TRUE(served(proved1, "/token"));
  ASSERT_TRUE(served(proved2, "/token"));
  // Idle now, both, while the others send a byte each.
  testing::RawConnection byte1(server->port());
  ASSERT_TRUE(byte1.Send("G"));
  settle();
  testing::RawConnection byte2(server->port());
  ASSERT_TRUE(byte2.Send("G"));
  settle();
  testing::RawConnection next(server->port());
  EXPECT_TRUE(byte1.ClosedWithin(5000));
  EXPECT_TRUE(served(next, "/a"));
  EXPECT_TRUE(served(proved1, "/token"));
  EXPECT_TRUE(served(proved2, "/token"));
  ASSERT_TRUE(byte2.Send("ET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(byte2.ReadUntil("GET|/a|||", 10000).find("GET|/a|||"), std::string::npos);
}

// TLS connections that send nothing, or the first byte of a handshake and
// no more, are closed to make room, the oldest first: a flood of either
// cannot keep the server from its clients.
TEST_F(HttpServerTest, SilentOrOneByteConnectionsGiveWayToNewOnes) {
  Pkcs12Content tls;
  ASSERT_TRUE(ParsePkcs12(testing::MakePkcs12(testing::MintCert(testing::LoopbackServerOptions()), "p"), "p", tls));
  for (const std::string sent : {"", "\x16"}) {
    SCOPED_TRACE(sent.empty() ? "silent" : "one byte");
    HttpServerOptions options;
    options.max_connections = 8;
    options.read_timeout_ms = 30000;
    options.certificate = tls.cert.get();
    options.private_key = tls.key.get();
    auto server = StartHttpServer(options, Echo);
    std::vector<std::unique_ptr<testing::RawConnection>> flood;
    for (int i = 0; i < 40; ++i) {
      flood.push_back(std::make_unique<testing::RawConnection>(server->port()));
      flood.back()->Send(sent);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpTransportOptions transport_options;
    transport_options.tls.verify_peer = false;
    HttpTransport transport(transport_options);
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(server->port()) + "/a";
    EXPECT_EQ(transport.Send(request).body, "GET|/a|||");
    size_t closed = 0;
    for (auto& connection : flood) closed += connection->ClosedWithin(50) ? 1 : 0;
    EXPECT_GE(closed, flood.size() - options.max_connections);
  }
}

}  // namespace
}  // namespace kavo
