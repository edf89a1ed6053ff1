#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/http.h"
#include "platform/openssl.h"
#include "support/loopback_socket.h"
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

TEST_F(HttpServerTest, AnErrorOfTheHandlerIsA500WithItsMessage) {
  auto server = StartHttpServer({}, [](const HttpServerRequest&, HttpServerResponse& response) {
    response.body = "half written";
    throw std::runtime_error("store unavailable");
  });
  HttpTransport transport;
  HttpRequest request;
  request.url = Url(server->port(), "/");
  const HttpResponse answer = transport.Send(request);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "store unavailable");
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
  EXPECT_NE(answer.body.find("missing.bin"), std::string::npos) << answer.body;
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
  const auto chunked = [](size_t total, size_t piece) {
    std::string body;
    for (size_t sent = 0; sent < total; sent += piece) {
      const size_t n = std::min(piece, total - sent);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      body.append(size).append(n, 'b').append("\r\n");
    }
    return body.append("0\r\n\r\n");
  };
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

// Bodies received at the same time share one budget: a body that does not
// fit while another is under way is refused, and fits again once that one
// is answered.
TEST_F(HttpServerTest, BodiesUnderWayShareOneBudget) {
  HttpServerOptions options;
  options.max_body_size = 1000;
  options.max_bodies_in_flight = 1500;
  auto server = StartHttpServer(options, [](const HttpServerRequest& request, HttpServerResponse& response) {
    response.SetText(200, std::to_string(request.body.size()));
  });
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n";
  testing::RawConnection first(server->port());
  // Asked to continue, the server answers once it has taken the body's
  // share: then the second request comes.
  ASSERT_TRUE(first.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 800\r\n\r\n"));
  ASSERT_EQ(first.ReadUntil("\r\n\r\n", 10000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(first.Send(std::string(400, 'a')));
  {
    testing::RawConnection second(server->port());
    ASSERT_TRUE(second.Send(post + std::string(800, 'b')));
    EXPECT_EQ(second.ReadUntil("\r\n\r\n", 10000).rfind("HTTP/1.1 503", 0), 0u);
  }
  ASSERT_TRUE(first.Send(std::string(400, 'a')));
  EXPECT_NE(first.ReadUntil("800", 10000).find("\r\n\r\n800"), std::string::npos);
  testing::RawConnection third(server->port());
  ASSERT_TRUE(third.Send(post + std::string(800, 'c')));
  EXPECT_EQ(third.ReadUntil("\r\n\r\n", 10000).rfind("HTTP/1.1 200", 0), 0u);
}

// A connection serves a bounded number of requests; the last answer says
// it closes.
TEST_F(HttpServerTest, AConnectionClosesAfterItsLastRequest) {
  HttpServerOptions options;
  options.max_requests_per_connection = 2;
  auto server = StartHttpServer(options, Echo);
  testing::RawConnection connection(server->port());
  const std::string get = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(connection.Send(get + get + get));
  std::string received;
  EXPECT_TRUE(connection.ClosedWithin(10000, &received));
  size_t answers = 0;
  for (size_t at = 0; (at = received.find("GET|/n", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 2u) << received;
  EXPECT_NE(received.find("Connection: close"), std::string::npos) << received;
}

}  // namespace
}  // namespace kavo
