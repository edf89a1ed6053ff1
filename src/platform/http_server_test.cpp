#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

// A client that asks and then takes nothing of the answer holds its
// connection only for the read time-out, not for ever: far more than the
// sockets hold is on its way, and the connection is cut before it all came.
// The answer is streamed in pieces or written whole from a buffer (a stored
// value): the deadline watches both ways of writing.
TEST_F(HttpServerTest, AnAnswerTheClientDoesNotTakeIsCutAfterTheTimeOut) {
  constexpr uint64_t kAnswerSize = uint64_t{64} << 20;
  const auto whole = std::make_shared<const std::string>(kAnswerSize, 'x');
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "written whole");
    HttpServerOptions options;
    options.read_timeout_ms = 300;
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
    testing::RawConnection connection(server->port());
    ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string received;
    EXPECT_TRUE(connection.ClosedWithin(30000, &received));
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_LT(received.size(), kAnswerSize);
  }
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
// buffers are allocated for what arrives: a body that does not fit beside
// what another has sent so far is refused, and fits again once that one
// is answered.
TEST_F(HttpServerTest, BodiesUnderWayShareOneBudget) {
  HttpServerOptions options;
  options.max_body_size = 1000;
  options.max_bodies_in_flight = 1500;
  options.read_timeout_ms = 60000;
  auto server = StartHttpServer(options, [](const HttpServerRequest& request, HttpServerResponse& response) {
    response.SetText(200, std::to_string(request.body.size()));
  });
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n";
  const auto status_of = [&](char filler) {
    testing::RawConnection other(server->port());
    if (!other.Send(post + std::string(800, filler))) return std::string("not sent");
    return other.ReadUntil("\r\n\r\n", 10000).substr(0, 12);
  };
  // The second is refused once the server has read the first's 799 bytes
  // (a moment after they were sent). On a busy machine the server may read
  // the second before the first's bytes: then the first is the one that
  // does not fit and is refused, and the test begins again with a new first.
  std::unique_ptr<testing::RawConnection> first;
  std::string second;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (first == nullptr) {
      first = std::make_unique<testing::RawConnection>(server->port());
      ASSERT_TRUE(first->Send(post + std::string(799, 'a')));
    }
    if ((second = status_of('b')) != "HTTP/1.1 200") break;
    // The pause before the next try shows whether the first was refused.
    if (!first->ReadUntil("\r\n\r\n", 50).empty()) first.reset();
  }
  EXPECT_EQ(second, "HTTP/1.1 503");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Send("a"));
  const std::string answer = first->ReadUntil("800", 10000);
  EXPECT_NE(answer.find("\r\n\r\n800"), std::string::npos) << answer;
  EXPECT_EQ(status_of('c'), "HTTP/1.1 200");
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
// makes room for the new one, and when none is idle the new one is closed.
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

  // Three in all (second, again, other): a fourth closes the one idle
  // longest, `second`, never one whose request is under way.
  testing::RawConnection other(port, "127.0.0.3");
  ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\n"));  // half a head: busy
  settle();
  testing::RawConnection fourth(port, "127.0.0.4");
  EXPECT_TRUE(second.ClosedWithin(5000));
  EXPECT_TRUE(served(fourth));
  EXPECT_TRUE(served(again));
  ASSERT_TRUE(other.Send("Host: x\r\n\r\n"));
  EXPECT_NE(other.ReadUntil("GET|/a|||", 10000).find("GET|/a|||"), std::string::npos);

  // None idle: the new connection is the one closed.
  ASSERT_TRUE(again.Send("GET /a HTTP/1.1\r\n"));
  ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\n"));
  ASSERT_TRUE(fourth.Send("GET /a HTTP/1.1\r\n"));
  settle();
  testing::RawConnection fifth(port, "127.0.0.5");
  EXPECT_TRUE(fifth.ClosedWithin(5000));
  for (testing::RawConnection* busy : {&again, &other, &fourth}) {
    ASSERT_TRUE(busy->Send("Host: x\r\n\r\n"));
    EXPECT_NE(busy->ReadUntil("GET|/a|||", 10000).find("GET|/a|||"), std::string::npos);
  }
}

// A TLS connection that has not begun its handshake is idle too: a flood
// of silent connections cannot keep the server from its clients.
TEST_F(HttpServerTest, SilentConnectionsGiveWayToNewOnes) {
  Pkcs12Content tls;
  ASSERT_TRUE(ParsePkcs12(testing::MakePkcs12(testing::MintCert(testing::LoopbackServerOptions()), "p"), "p", tls));
  HttpServerOptions options;
  options.max_connections = 8;
  options.read_timeout_ms = 30000;
  options.certificate = tls.cert.get();
  options.private_key = tls.key.get();
  auto server = StartHttpServer(options, Echo);
  std::vector<std::unique_ptr<testing::RawConnection>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<testing::RawConnection>(server->port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpTransportOptions transport_options;
  transport_options.tls.verify_peer = false;
  HttpTransport transport(transport_options);
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(server->port()) + "/a";
  EXPECT_EQ(transport.Send(request).body, "GET|/a|||");
  size_t closed = 0;
  for (auto& connection : silent) closed += connection->ClosedWithin(50) ? 1 : 0;
  EXPECT_GE(closed, silent.size() - options.max_connections);
}

}  // namespace
}  // namespace kavo
