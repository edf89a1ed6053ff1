#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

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

}  // namespace
}  // namespace kavo
