#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "support/child_process.h"
#include "support/loopback_socket.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using ::kavo::testing::ChildProcess;
using ::kavo::testing::FreeLoopbackPort;
using ::testing::HasSubstr;

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ChildProcess(
        {.argv = {"/usr/bin/python3", ::kavo::testing::SourceDir() + "/tests/servers/http_test_server.py"}});
    port_ = std::stoi(server_->WaitForOutput("PORT (\\d+)"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static ChildProcess* server_;
  static int port_;
};

ChildProcess* HttpTest::server_ = nullptr;
int HttpTest::port_ = 0;

TEST_F(HttpTest, JsonAndTextAnswers) {
  HttpResponse json = HttpGetRequest(Url("/json"), "", "GET", "0", 5000);
  EXPECT_EQ(json.status, 200);
  EXPECT_TRUE(json.IsJson());
  EXPECT_EQ(json.AsDocVariant(), JsonParse(R"({"name":"kavo","n":1.5,"list":[1,2]})"));
  EXPECT_EQ(json.Header("x-test"), "yes");

  // A charset parameter makes it text: IsJson compares the whole type.
  HttpResponse charset = HttpGetRequest(Url("/json-charset"), "", "GET", "0", 5000);
  EXPECT_EQ(charset.content_type, "application/json; charset=utf-8");
  EXPECT_FALSE(charset.IsJson());
  EXPECT_EQ(charset.AsDocVariant(), Json::object());
  EXPECT_EQ(charset.GetText(), R"({"name":"kavo"})");

  HttpResponse text = HttpGetRequest(Url("/text"), "", "GET", "0", 5000);
  EXPECT_FALSE(text.IsJson());
  EXPECT_EQ(text.GetText(), "plain text");
  EXPECT_EQ(text.content_type, "text/plain");
}

TEST_F(HttpTest, ErrorStatusIsAnAnswer) {
  HttpResponse r = HttpGetRequest(Url("/status/503"), "", "GET", "0", 5000);
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.IsErrorStatus());
  EXPECT_EQ(r.GetText(), "<html>error 503</html>");
  EXPECT_FALSE(HttpGetRequest(Url("/text"), "", "GET", "0", 5000).IsErrorStatus());
}

TEST_F(HttpTest, MethodsAndBodies) {
  struct Case {
    const char* method;
    bool with_body;
  } cases[] = {{"POST", true}, {"PUT", true}, {"DELETE", true}, {"DELETE", false}, {"GET", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpResponse r = c.with_body
                         ? HttpSendData(Url("/echo"), R"({"k":"v"})", c.method, "", "application/json", "0", 5000)
                         : HttpGetRequest(Url("/echo"), "", c.method, "0", 5000);
    Json echo = r.AsDocVariant();
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["body"], c.with_body ? R"({"k":"v"})" : "");
    EXPECT_EQ(echo["content_type"], c.with_body ? Json("application/json") : Json());
    EXPECT_EQ(echo["expect"], Json());
  }
  HttpResponse head = HttpGetRequest(Url("/text"), "", "HEAD", "0", 5000);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.content_type, "text/plain");
}

TEST_F(HttpTest, KeptTransportSendsSeveralRequests) {
  HttpTransport transport;
  HttpRequest post;
  post.method = "POST";
  post.url = Url("/echo");
  post.body = "one";
  post.headers = {{"X-Custom", "c1"}};
  EXPECT_EQ(transport.Send(post).AsDocVariant()["x_custom"], "c1");
  // Nothing of the previous request (method, body, headers) leaks into the next.
  HttpRequest get;
  get.url = Url("/echo");
  Json echo = transport.Send(get).AsDocVariant();
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "");
  EXPECT_EQ(echo["x_custom"], Json());
  HttpRequest head;
  head.method = "HEAD";
  head.url = Url("/text");
  EXPECT_EQ(transport.Send(head).body, "");
  EXPECT_EQ(transport.Send(get).AsDocVariant()["method"], "GET");
}

TEST_F(HttpTest, BadRequestsAreRaised) {
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { HttpGetRequest("not a url", "", "GET", "0", 1000); }, "not a url is not a valid URL"},
      {[] { HttpGetRequest("ftp://127.0.0.1/x", "", "GET", "0", 1000); }, "ftp://127.0.0.1/x is not a valid URL"},
      {[] { HttpGetRequest("http://", "", "GET", "0", 1000); }, "http:// is not a valid URL"},
      {[] { HttpGetRequest(Url("/text"), "", "POST", "0", 1000); }, "Unsupported method POST"},
      {[] { HttpSendData(Url("/text"), "", "GET", "", "text/plain", "0", 1000); }, "Unsupported method GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const EHttpError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(HttpTest, ConnectionFailuresAreRaised) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/x";
  try {
    HttpGetRequest(refused, "", "GET", "0", 5000);
    ADD_FAILURE() << "no error";
  } catch (const EHttpError& e) {
    EXPECT_THAT(e.what(), HasSubstr("HTTP GET request to " + refused + " failed:"));
    EXPECT_THAT(e.what(), HasSubstr("onnect"));
  }
  try {
    HttpGetRequest(Url("/slow"), "", "GET", "0", 300);
    ADD_FAILURE() << "no error";
  } catch (const EHttpError& e) {
    EXPECT_THAT(e.what(), HasSubstr("imed out"));
  }
}

TEST_F(HttpTest, ProxyFromOptionsOnly) {
  // The environment's proxy is never used: it points nowhere.
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  ::kavo::testing::ScopedEnv http_proxy("http_proxy", dead);
  ::kavo::testing::ScopedEnv all_proxy("ALL_PROXY", dead);
  EXPECT_EQ(HttpGetRequest(Url("/text"), "", "GET", "0", 5000).GetText(), "plain text");
  // A proxy that is not a valid URL means a direct connection.
  EXPECT_EQ(HttpGetRequest(Url("/text"), "not a proxy", "GET", "0", 5000).GetText(), "plain text");
  // A valid proxy is used: the test server answers requests in proxy form.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
  const std::string target = "http://kavo.invalid/path";
  EXPECT_EQ(HttpGetRequest(target, proxy, "GET", "0", 5000).AsDocVariant()["proxied"], target);
}

// HTTPS against `openssl s_server` with a self-signed certificate made here.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ::kavo::testing::TempDir();
    cert_ = *dir_ / "cert.pem";
    const std::string key = *dir_ / "key.pem";
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        key + " -out " + cert_ + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ::kavo::testing::ServerOnPort server = ::kavo::testing::StartOnFreePort([&](int port) {
      return ::kavo::testing::ChildOptions{.argv = {"/usr/bin/openssl", "s_server", "-www", "-accept",
                                                    "127.0.0.1:" + std::to_string(port), "-cert", cert_, "-key", key}};
    });
    server_ = server.process.release();
    port_ = server.port;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
  }
  void TearDown() override { SetHttpServerCaBundleProvider(nullptr); }
  static std::string Url() { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  static ::kavo::testing::TempDir* dir_;
  static std::string cert_;
  static ChildProcess* server_;
  static int port_;
};

::kavo::testing::TempDir* HttpsTest::dir_ = nullptr;
std::string HttpsTest::cert_;
ChildProcess* HttpsTest::server_ = nullptr;
int HttpsTest::port_ = 0;

TEST_F(HttpsTest, VerificationOffAcceptsAnUntrustedCertificate) {
  HttpResponse r = HttpGetRequest(Url(), "", "GET", "0", 5000);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.GetText(), HasSubstr("s_server"));
}

TEST_F(HttpsTest, VerificationOnRefusesAnUntrustedCertificate) {
  for (const char* mode : {"", "1"}) {  // "1" without a reduced bundle: the system's store
    SCOPED_TRACE(mode);
    try {
      HttpGetRequest(Url(), "", "GET", mode, 5000);
      ADD_FAILURE() << "no error";
    } catch (const EHttpError& e) {
      EXPECT_THAT(e.what(), HasSubstr("certificate"));
    }
  }
}

TEST_F(HttpsTest, VerificationAgainstAGivenBundle) {
  // The certificate is its own CA: as a bundle it makes the server trusted.
  EXPECT_EQ(HttpGetRequest(Url(), "", "GET", cert_, 5000).status, 200);
  std::string asked;
  SetHttpServerCaBundleProvider([&](std::string_view url, std::string_view) {
    asked = std::string(url);
    return cert_;
  });
  EXPECT_EQ(HttpGetRequest(Url(), "", "GET", "1", 5000).status, 200);
  EXPECT_EQ(asked, Url());
  // A bundle that lacks the server's CA refuses it.
  EXPECT_THROW(HttpGetRequest(Url(), "", "GET", "/etc/ssl/certs/ca-certificates.crt", 5000), EHttpError);
}

TEST_F(HttpsTest, SslContextHook) {
  // The hook sees the SSL_CTX before the handshake: trusting the certificate
  // there is enough for verification to pass.
  HttpTransportOptions options;
  options.tls.configure_ssl_ctx = [](SSL_CTX* ctx) {
    FILE* f = std::fopen(cert_.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
    X509_free(cert);
  };
  HttpTransport transport(options);
  HttpRequest request;
  request.url = Url();
  EXPECT_EQ(transport.Send(request).status, 200);

  // An exception in the hook fails the request with that exception.
  HttpTransportOptions failing;
  failing.tls.configure_ssl_ctx = [](SSL_CTX*) { throw EConvertError("cannot load the client key"); };
  HttpTransport failing_transport(failing);
  EXPECT_THROW(failing_transport.Send(request), EConvertError);
}

}  // namespace
}  // namespace kavo
