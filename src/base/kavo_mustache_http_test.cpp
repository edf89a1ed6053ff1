// The HTTP template helpers against a real nginx on a loopback port.

#include <gtest/gtest.h>

#include "base/kavo_mustache.h"
#include "platform/http.h"
#include "support/kavo_mustache_calls.h"
#include "support/nginx_server.h"

namespace kavo {
namespace {

using ::kavo::testing::FreeLoopbackPort;
using ::kavo::testing::NginxOptions;
using ::kavo::testing::NginxServer;

constexpr auto* Render = &testing::RenderWithKavoHelpers;
constexpr auto* Call = &testing::CallKavoHelper;

// Locations every server of these tests has: error answers, a JSON answer
// with a charset, echoes of the request body and of its content type.
NginxOptions Options(bool tls) {
  NginxOptions options;
  options.tls = tls;
  const std::string echo = NginxServer::EchoModulePath();
  if (echo.empty()) throw std::runtime_error("the nginx echo module is missing (Debian libnginx-mod-http-echo)");
  options.main_directives = "load_module " + echo + ";";
  options.server_directives = R"(
    location = /fail.json { default_type application/json; return 500 '{"error":"boom"}'; }
    location = /gone.txt { default_type text/plain; return 410 'gone'; }
    location = /charset.json { charset utf-8; charset_types application/json; }
    location = /echo.json { echo_read_request_body; default_type application/json; echo_request_body; }
    location = /echo.txt { echo_read_request_body; default_type text/plain; echo_request_body; }
    location = /type.txt { echo_read_request_body; default_type text/plain; echo -n $content_type; }
  )";
  return options;
}

void AddFiles(const NginxServer& server) {
  server.AddFile("data.json", R"({"name":"kavo","list":[1,2]})");
  server.AddFile("charset.json", R"({ "name": "kavo" })");
  server.AddFile("note.txt", "plain text");
  server.AddFile("broken.json", "{not json");
}

// Restores the process-wide settings a test changes.
class HelperSettingsGuard {
 public:
  ~HelperSettingsGuard() {
    SetMustacheHttpDisabled(false);
    SetMustacheHttpProxy("");
    SetHttpServerCaBundleProvider({});
  }
};

class HttpHelpersTest : public ::testing::Test {
 protected:
  HttpHelpersTest() : server_(Options(false)) { AddFiles(server_); }
  NginxServer server_;
  HelperSettingsGuard guard_;
};

TEST_F(HttpHelpersTest, JsonAndTextAnswers) {
  const Json context = {{"base", server_.Url()}, {"data", server_.Url("/data.json")},
                        {"charset", server_.Url("/charset.json")}, {"broken", server_.Url("/broken.json")}};
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  const Case cases[] = {
      // "application/json": a document.
      {"{{#HTTPGET data}}{{name}} {{list}}{{/HTTPGET}}", "kavo [1,2]"},
      // URL parts joined without separator.
      {R"({{HTTPGET base,"note.txt"}})", "plain text"},
      {R"({{#HTTPGET base,"data.json"}}{{name}}{{/HTTPGET}})", "kavo"},
      // A charset parameter makes it text: the body exactly as sent.
      {"{{HTTPGET charset}}", R"({ "name": "kavo" })"},
      // An answer that claims JSON but is not: an empty document.
      {"{{HTTPGET broken}}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Render(c.tmpl, context), c.expected);
  }
  EXPECT_TRUE(Call("HTTPGET", server_.Url("/data.json")).is_object());
  EXPECT_EQ(Call("HTTPGET", server_.Url("/charset.json")), R"({ "name": "kavo" })");
}

TEST_F(HttpHelpersTest, PostSendsTheBodyAsJson) {
  const Json context = {{"json", server_.Url("/echo.json")},
                        {"text", server_.Url("/echo.txt")},
                        {"body", {{"k", "v"}, {"n", 1}}},
                        {"request", {{"url", server_.Url("/echo.json")}, {"payload", {{"k", "from object"}}}}}};
  EXPECT_EQ(Render("{{#HTTPPOST json,body}}{{k}}/{{n}}{{/HTTPPOST}}", context), "v/1");
  EXPECT_EQ(Render(R"({{HTTPPOST text,"hello"}}|{{HTTPPOST text,body}})", context), R"(hello|{"k":"v","n":1})");
  // An object argument: its first two member values are the URL and body.
  EXPECT_EQ(Render("{{#HTTPPOST request}}{{k}}{{/HTTPPOST}}", context), "from object");
  // Fewer than two values, or no document at all.
  EXPECT_TRUE(Call("HTTPPOST", Json::array({server_.Url("/echo.json")})).is_null());
  EXPECT_TRUE(Call("HTTPPOST", server_.Url("/echo.json")).is_null());
  EXPECT_TRUE(Call("HTTPPOSTSAFE", nullptr).is_null());
  // Every body goes out as JSON, a text body included.
  EXPECT_EQ(Call("HTTPPOST", Json::array({server_.Url("/type.txt"), "plain"})), "application/json");
}

TEST_F(HttpHelpersTest, FailuresGiveNull) {
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/data.json";
  struct Case {
    const char* what;
    std::string helper;
    Json argument;
  };
  const std::vector<Case> cases = {
      {"404 page", "HTTPGET", server_.Url("/missing.json")},
      {"500 with a JSON body", "HTTPGET", server_.Url("/fail.json")},
      {"410 with a text body", "HTTPGET", server_.Url("/gone.txt")},
      {"POST to a static file (405)", "HTTPPOST", Json::array({server_.Url("/data.json"), "x"})},
      {"not a URL", "HTTPGET", "not a url"},
      {"unsupported scheme", "HTTPGET", "ftp://127.0.0.1/x"},
      {"refused connection", "HTTPGET", closed_url},
      {"null argument", "HTTPGET", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(Call(c.helper, c.argument).is_null());
  }
  EXPECT_EQ(Render("[{{HTTPGET url}}]", Json{{"url", server_.Url("/fail.json")}}), "[]");
}

TEST_F(HttpHelpersTest, DisabledMakesNoRequest) {
  SetMustacheHttpDisabled(true);
  EXPECT_TRUE(Call("HTTPGET", server_.Url("/note.txt")).is_null());
  EXPECT_TRUE(Call("HTTPPOST", Json::array({server_.Url("/echo.txt"), "x"})).is_null());
  EXPECT_EQ(server_.AccessLog().find("/note.txt"), std::string::npos);
  SetMustacheHttpDisabled(false);
  EXPECT_EQ(Call("HTTPGET", server_.Url("/note.txt")), "plain text");
}

TEST_F(HttpHelpersTest, ProxyIsUsed) {
  // A proxy that does not answer: the request cannot reach the server.
  SetMustacheHttpProxy("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()));
  EXPECT_TRUE(Call("HTTPGET", server_.Url("/note.txt")).is_null());
  // Not a valid URL: a direct connection.
  SetMustacheHttpProxy("no proxy here");
  EXPECT_EQ(Call("HTTPGET", server_.Url("/note.txt")), "plain text");
}

class HttpsHelpersTest : public ::testing::Test {
 protected:
  HttpsHelpersTest() : server_(Options(true)) { AddFiles(server_); }
  NginxServer server_;
  HelperSettingsGuard guard_;
};

TEST_F(HttpsHelpersTest, SafeVariantsVerifyTheServer) {
  const std::string data = server_.Url("/data.json");
  const Json post = Json::array({server_.Url("/echo.json"), Json{{"k", "v"}}});

  // Without verification anything answers.
  EXPECT_EQ(Call("HTTPGET", data), (Json{{"name", "kavo"}, {"list", {1, 2}}}));
  EXPECT_EQ(Call("HTTPPOST", post), (Json{{"k", "v"}}));

  // The test CA is in no system store.
  EXPECT_TRUE(Call("HTTPGETSAFE", data).is_null());
  EXPECT_TRUE(Call("HTTPPOSTSAFE", post).is_null());

  // Trusted through the per-server CA bundle the front end provides.
  std::string asked_for;
  SetHttpServerCaBundleProvider([&](std::string_view url, std::string_view) {
    asked_for = std::string(url);
    return server_.ca_file();
  });
  EXPECT_EQ(Call("HTTPGETSAFE", data), (Json{{"name", "kavo"}, {"list", {1, 2}}}));
  EXPECT_EQ(asked_for, data);
  EXPECT_EQ(Render("{{#HTTPPOSTSAFE url,body}}{{k}}{{/HTTPPOSTSAFE}}",
                   Json{{"url", server_.Url("/echo.json")}, {"body", {{"k", "trusted"}}}}),
            "trusted");
  // An error status stays null when the server is trusted.
  EXPECT_TRUE(Call("HTTPGETSAFE", server_.Url("/fail.json")).is_null());

  // A bundle that does not hold the server's CA refuses it again.
  const NginxServer other(Options(true));
  SetHttpServerCaBundleProvider([&](std::string_view, std::string_view) { return other.ca_file(); });
  EXPECT_TRUE(Call("HTTPGETSAFE", data).is_null());
}

}  // namespace
}  // namespace kavo
