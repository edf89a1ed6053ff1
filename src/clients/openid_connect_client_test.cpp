// The OpenID Connect client: settings and JWT payloads alone, then the
// whole flow against the fake provider (tests/servers/oidc_provider.py,
// HTTPS with a test CA) with a fake browser opener on PATH.

#include "clients/openid_connect_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

#include "base/paths.h"
#include "clients/kavo_server.h"
#include "clients/oauth2_login.h"
#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "platform/uri.h"
#include "support/fake_central_server.h"
#include "support/loopback_socket.h"
#include "support/python_server.h"
#include "support/scoped_main_log.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Checks the client from the inside out: plain settings and token reading first, then discovery,
// browser redirect, code exchange and user info over real sockets, and last the login method built
// on top. A flow runs from GetAccessCode, which opens the fake browser and waits on redirect_uri,
// through the provider's redirect with code and state, to ExchangeCodeForToken, whose access token
// the later calls reuse. The provider process and its certificates are shared by a whole suite,
// while the client and the environment are made anew for each test. Because of that sharing, SetUp
// has to reset the provider before a test may count requests or switch a mode.
TEST(OpenIdConnectSettingsTest, DefaultsInTheirOrder) {
  const OpenIdConnectClient client;
  const Json settings = client.SettingsAsJson();
  std::vector<std::string> keys;
  for (const auto& item : settings.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "issuer", "redirect_uri", "username_key",
                                            "authorization_endpoint", "token_endpoint", "userinfo_endpoint",
                                            "introspection_endpoint", "end_session_endpoint", "client_id",
                                            "client_secret", "http_proxy", "verify_cert", "callback_timeout",
                                            "useragent_message"}));
  EXPECT_EQ(settings["scope"], "openid");
  EXPECT_EQ(settings["redirect_uri"], "http://127.0.0.1:8095/callback");
  EXPECT_EQ(settings["username_key"], "preferred_username");
  EXPECT_EQ(settings["callback_timeout"], 60);
  EXPECT_EQ(settings["verify_cert"], "");
  EXPECT_EQ(settings["useragent_message"],
            "<html><body>\n<script>\nsetTimeout(function() {\n    window.close()\n}, 5000);\n</script>\n"
            "You can close this window.</body></html>");
}

// A load that finds nothing usable returns false and leaves the defaults standing, hence the 60
// seconds and the empty issuer in the last three rows. An "[openid]" section without keys counts
// as nothing found, just like a missing section or an empty file.
TEST(OpenIdConnectSettingsTest, LoadsFromJsonFileElseIniSection) {
  TempDir dir;
  struct Case {
    std::string content;
    bool loaded;
    std::string issuer;
    int32_t timeout;
  };
  const Case cases[] = {
      {R"({"issuer":"https://idp.test","callback_timeout":5,"other":1})", true, "https://idp.test", 5},
      {"[openid]\nissuer=https://ini.test\ncallback_timeout=7\n", true, "https://ini.test", 7},
      {"[other]\nissuer=https://ini.test\n", false, "", 60},
      {"", false, "", 60},
      {"[openid]\n", false, "", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(dir / "oidc.conf", c.content);
    OpenIdConnectClient client;
    EXPECT_EQ(client.LoadSettingsFile(dir / "oidc.conf", "openid"), c.loaded);
    EXPECT_EQ(client.settings().issuer, c.issuer);
    EXPECT_EQ(client.settings().callback_timeout, c.timeout);
    // No row names a scope, so the default has to survive a load that sets only some of the
    // fields.
    EXPECT_EQ(client.settings().scope, "openid");
  }
  OpenIdConnectClient client;
  EXPECT_FALSE(client.LoadSettingsFile(dir / "missing.conf", "openid"));
  // A JSON text over settings from a file replaces only what it names.
  client.settings().client_id = "from-file";
  ASSERT_TRUE(client.LoadFromJson(R"({"client_secret":"s","verify_cert":0})"));
  EXPECT_EQ(client.settings().client_id, "from-file");
  EXPECT_EQ(client.settings().client_secret, "s");
  // The JSON number 0 has to arrive as the text "0", since verify_cert is kept as a string.
  EXPECT_EQ(client.settings().verify_cert, "0");
  EXPECT_FALSE(client.LoadFromJson("[1,2]"));
}

// Headers are recorded as [name, value] pairs. The name is compared exactly, case included, and
// the first match wins; an absent header reads the same as an empty one.
std::string RequestHeaderOf(const Json& request, const std::string& name) {
  for (const Json& pair : request["headers"])
    if (pair[0] == name) return pair[1].get<std::string>();
  return {};
}

// The third part is a constant and not computed from the other two, so a reader that verified
// signatures could not accept these tokens.
std::string JwtOf(const std::string& payload) {
  return Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode(payload) + ".c2ln";
}

TEST(JwtUnsafeParseTest, ReadsThePayloadWithoutChecks) {
  struct Case {
    std::string token;
    bool read;
  };
  const Case cases[] = {
      {JwtOf(R"({"sub":"a","exp":1000})"), true},  // expired long ago
      {"no-dots-at-all", false},
      {"one.dot", false},
      {"a.b.c.d", false},
      {JwtOf("not json"), false},
      {"x.!!!.y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // The marker value shows whether a failed parse wrote to the output: it must still be there
    // for each refused token.
    Json payload = "untouched";
    const int result = JwtUnsafeParse(c.token, payload);
    EXPECT_EQ(result == 0, c.read);
    if (c.read) {
      EXPECT_EQ(payload["sub"], "a");
    } else {
      EXPECT_EQ(payload, "untouched");
    }
  }
}

// The test CA, the provider's certificate for 127.0.0.1, a base folder
// whose certifi bundle can be made to hold the CA, and a fake browser.
struct ProviderFiles {
  TempDir dir;
  std::string ca, cert, key, certifi, bin;
  // The order matters: the CA is minted first because it signs the server certificate, and both
  // are written out before a provider can be started with their paths.
  ProviderFiles() {
    const testing::TestCert ca_cert = testing::MintCert(testing::CaOptions("Kavo OIDC Test CA"));
    const testing::TestCert server = testing::MintCert(testing::LoopbackServerOptions(), &ca_cert);
    ca = dir / "ca.crt";
    cert = dir / "server.crt";
    key = dir / "server.key";
    WriteFile(ca, ca_cert.cert_pem);
    WriteFile(cert, server.cert_pem);
    WriteFile(key, server.key_pem);
    // Only the folder is made here. The bundle file itself stays absent, so the test CA is unknown
    // to the default trust store until a test writes cacert.pem.
    std::filesystem::create_directories(dir / "base/lib/python3.11/site-packages/certifi");
    certifi = dir / "base/lib/python3.11/site-packages/certifi/cacert.pem";
    bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // The script takes the name xdg-open so that a lookup through PATH finds it in place of a real
    // browser opener.
    std::filesystem::copy_file(testing::SourceDir() + "/tests/servers/fake_browser.sh", bin + "/xdg-open");
  }
};

class OpenIdConnectProviderTest : public ::testing::Test {
 protected:
  // The files come before the provider, whose command line names the certificate and key inside
  // them.
  static void SetUpTestSuite() {
    SetHttpServerModulePath(KAVO_HTTP_SERVER_MODULE);
    files_ = new ProviderFiles();
    provider_ = new testing::PythonTestServer("oidc_provider.py", {"--cert", files_->cert, "--key", files_->key});
  }
  // Reverse order of the setup: the provider goes first, while the files it was started with still
  // exist.
  static void TearDownTestSuite() {
    delete provider_;
    delete files_;
  }
  void SetUp() override {
    // The base folder (and with it the bundle that stands for the system's)
    // is the one KAVOBASEDIR names here, whatever a test before kept.
    ResetPathsStateForTests();
    // The provider outlives the single test, so its request record and modes are cleared here.
    // Exact counts, such as one discovery request, depend on it.
    Control("reset", "");
    client_.settings().issuer = Issuer();
    client_.settings().client_id = "kavo-client";
    client_.settings().client_secret = "kavo-secret";
    client_.settings().verify_cert = files_->ca;
    client_.settings().callback_timeout = 20;
    // A free port is picked for each test, so a listener never has to share one with the test
    // before. The provider is told the same address through the redirect_uri parameter.
    client_.settings().redirect_uri = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/callback";
  }
  static std::string Issuer() { return "https://127.0.0.1:" + std::to_string(provider_->port()); }
  // Talks to the provider's own test routes. "requests" is fetched with GET and gives the recorded
  // requests as an array; the other commands are posted with a JSON body, and the tests ignore
  // their answer.
  static Json Control(const std::string& what, const std::string& body) {
    const std::string url = Issuer() + "/__test__/" + what;
    const HttpResponse answer = what == "requests" ? HttpGetRequest(url, "", "GET", "0", 5000)
                                                   : HttpSendData(url, body, "POST", "", "application/json", "0", 5000);
    return JsonParse(answer.body);
  }
  // Counts over everything recorded since the last reset, so requests made earlier in the same
  // test are included.
  static int Requests(const std::string& path) {
    int count = 0;
    for (const Json& request : Control("requests", "")) count += request["path"] == path;
    return count;
  }
  // Runs through the whole record and keeps overwriting, which leaves the newest match. A path
  // that was never asked for gives null.
  static Json LastRequest(const std::string& path) {
    Json last;
    for (const Json& request : Control("requests", ""))
      if (request["path"] == path) last = request;
    return last;
  }

  // Drops the cached paths once more, so that a later test does not inherit this test's temporary
  // base folder.
  void TearDown() override { ResetPathsStateForTests(); }

  static ProviderFiles* files_;
  static testing::PythonTestServer* provider_;
  // The fake opener's folder stands first and so wins over a real xdg-open; the system folders
  // behind it remain for the tools a shell script needs.
  ScopedEnv path_{"PATH", files_->bin + ":/usr/bin:/bin"};
  ScopedEnv base_{"KAVOBASEDIR", files_->dir / "base"};
  // A new object for each test, so neither discovered endpoints nor a kept access token carry
  // over.
  OpenIdConnectClient client_;
};

ProviderFiles* OpenIdConnectProviderTest::files_ = nullptr;
testing::PythonTestServer* OpenIdConnectProviderTest::provider_ = nullptr;

// The first getter fetches the discovery document and fills all five endpoints from it; the other
// four must be answered from what was kept, which is why the count is 1.
TEST_F(OpenIdConnectProviderTest, DiscoversOnceForAllGetters) {
  EXPECT_EQ(client_.Getauthorization_endpoint(), Issuer() + "/authorize");
  EXPECT_EQ(client_.Gettoken_endpoint(), Issuer() + "/token");
  EXPECT_EQ(client_.Getuserinfo_endpoint(), Issuer() + "/userinfo");
  EXPECT_EQ(client_.Getintrospection_endpoint(), Issuer() + "/introspect");
  EXPECT_EQ(client_.Getend_session_endpoint(), Issuer() + "/end_session");
  EXPECT_EQ(Requests("/.well-known/openid-configuration"), 1);
  EXPECT_EQ(RequestHeaderOf(LastRequest("/.well-known/openid-configuration"), "Accept"), "application/json");
}

// The userinfo getter sets off discovery in the middle. Asking for the token endpoint before and
// after it shows that discovery fills only what is still empty.
TEST_F(OpenIdConnectProviderTest, ExplicitEndpointIsKept) {
  client_.settings().token_endpoint = "https://elsewhere.test/token";
  EXPECT_EQ(client_.Gettoken_endpoint(), "https://elsewhere.test/token");
  EXPECT_EQ(client_.Getuserinfo_endpoint(), Issuer() + "/userinfo");
  EXPECT_EQ(client_.Gettoken_endpoint(), "https://elsewhere.test/token");
}

TEST_F(OpenIdConnectProviderTest, FailedDiscoveryLeavesEndpointsEmpty) {
  TempDir log_dir;
  testing::ScopedMainLog log(log_dir.str());
  Control("mode", R"({"discovery_404":true})");
  EXPECT_EQ(client_.Getauthorization_endpoint(), "");
  EXPECT_EQ(client_.Gettoken_endpoint(), "");
  // A failure is not remembered: each of the two getters tries discovery again, and each try
  // leaves its own warning in the log.
  EXPECT_EQ(Requests("/.well-known/openid-configuration"), 2);
  const std::string warning =
      "Unable to discover OpenID configuration through .well-known/openid-configuration: http status: 404";
  const std::string text = log.Text();
  const size_t first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(warning, first + 1), std::string::npos) << text;
  std::string code;
  // The error says why discovery found nothing.
  EXPECT_EQ(testing::ThrownMessage<Exception>([&] { client_.GetAccessCode(code); }),
            "Unable to get authorization_endpoint from issuer " + Issuer() + ": " + warning);
}

TEST_F(OpenIdConnectProviderTest, ARefusedProviderCertificateIsNamedAsTheCause) {
  TempDir dir;
  WriteFile(dir / "other-ca.crt", testing::MintCert(testing::CaOptions("Another CA")).cert_pem);
  client_.settings().verify_cert = dir / "other-ca.crt";
  std::string code;
  const std::string message = testing::ThrownMessage<Exception>([&] { client_.GetAccessCode(code); });
  const std::string expected = "Unable to get authorization_endpoint from issuer " + Issuer() +
                               ": Unable to discover OpenID configuration through .well-known/openid-configuration: ";
  // Searching backwards from position 0 makes this a test for a prefix. The rest of the message
  // comes from the TLS layer, so only the word "certificate" is looked for in it.
  EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
}

TEST_F(OpenIdConnectProviderTest, WholeFlow) {
  TempDir log_dir;
  const std::string browser_log = log_dir / "browser.log";
  ScopedEnv log("FAKE_BROWSER_LOG", browser_log);
  std::string code;
  ASSERT_TRUE(client_.GetAccessCode(code));
  // The browser got the whole page: the server was not stopped under it.
  const std::string attempts = ReadFile(browser_log);
  EXPECT_EQ(attempts.find("rc 18"), std::string::npos) << attempts;
  // The last five characters are exactly "rc 0\n", so only the final attempt has to succeed;
  // earlier ones may have failed while the server was still starting.
  EXPECT_EQ(attempts.substr(attempts.size() - 5), "rc 0\n") << attempts;
  EXPECT_EQ(code.rfind("code-", 0), 0u) << code;
  ASSERT_EQ(client_.state().size(), 20u);
  EXPECT_EQ(client_.state().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos);
  // Compared as one text, so the order of the parameters and the encoding of redirect_uri are both
  // part of the check.
  EXPECT_EQ(LastRequest("/authorize")["query"],
            "response_type=code&client_id=kavo-client&redirect_uri=" + UriEncode(client_.settings().redirect_uri) +
                "&state=" + client_.state() + "&scope=openid");

  const Json token = client_.ExchangeCodeForToken(code);
  ASSERT_TRUE(token.contains("access_token")) << token.dump();
  // The fake provider builds the token from the code, which proves that this very code was
  // exchanged and the result kept.
  EXPECT_EQ(client_.access_token(), "at-" + code);
  Json payload;
  EXPECT_EQ(JwtUnsafeParse(token["id_token"].get<std::string>(), payload), 0);  // expired, still read
  EXPECT_EQ(payload["preferred_username"], "alice");

  // An empty argument means the kept access token; a given one is sent as it is, as the
  // Authorization header below shows.
  EXPECT_EQ(client_.UserInfo("")["preferred_username"], "alice");
  EXPECT_EQ(client_.Introspect("")["active"], true);
  EXPECT_EQ(client_.UserInfo("unknown-token")["error"], "invalid_token");
  EXPECT_EQ(RequestHeaderOf(LastRequest("/userinfo"), "Authorization"), "Bearer unknown-token");

  EXPECT_TRUE(client_.OpenEndSession());
  EXPECT_EQ(Requests("/end_session"), 1);
}

TEST_F(OpenIdConnectProviderTest, RedirectWithAnotherStateIsRefused) {
  Control("mode", R"({"wrong_state":true})");
  // The old value shows that a refused redirect also clears the output and does not leave an
  // earlier code in place.
  std::string code = "stale";
  EXPECT_FALSE(client_.GetAccessCode(code));
  EXPECT_EQ(code, "");
}

TEST_F(OpenIdConnectProviderTest, OtherPathsDoNotEndTheWait) {
  // Cutting at the last "/" keeps scheme, host and port, so the favicon request reaches the same
  // listener as the callback, just under another path.
  const std::string favicon = client_.settings().redirect_uri.substr(0, client_.settings().redirect_uri.rfind('/')) +
                              "/favicon.ico";
  ScopedEnv first("FAKE_BROWSER_FIRST", favicon);
  std::string code;
  EXPECT_TRUE(client_.GetAccessCode(code));
  EXPECT_FALSE(code.empty());
}

// A helper that only catches a code (no flow of its own): any path with a
// "code" ends the wait, other requests get 404; a state it never sent is
// refused.
TEST_F(OpenIdConnectProviderTest, AnyPathWithACodeEndsTheWait) {
  struct Case {
    std::string request;
    bool accepted;
    std::string code;
  };
  // Both requests carry a code. The second also has a state, and as this client never sent one, it
  // is refused and the code comes back empty.
  for (const Case& c : {Case{"/any/path?code=x", true, "x"}, Case{"/?code=y&state=S", false, ""}}) {
    SCOPED_TRACE(c.request);
    const std::string root = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    client_.settings().redirect_uri = root + "/callback";
    // ListenCodeState blocks its caller, so the requests need a thread of their own.
    std::thread browser([&] {
      // A favicon request first, repeated until the server listens.
      for (int attempt = 0; attempt < 200; ++attempt) {
        try {
          if (HttpGetRequest(root + "/favicon.ico", "", "GET", "0", 2000).status == 404) break;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      HttpGetRequest(root + c.request, "", "GET", "0", 5000);
    });
    std::string code = "stale";
    EXPECT_EQ(client_.ListenCodeState(code, OpenIdConnectClient::CodeCallback::kAnyPathWithCode), c.accepted);
    // The thread uses root and c by reference, so it has to end before this round of the loop
    // does.
    browser.join();
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(OpenIdConnectProviderTest, NoRedirectTimesOut) {
  client_.settings().callback_timeout = 1;
  std::string code;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_.ListenCodeState(code));
  // The timeout is 1 second; the bound of 900 ms leaves room for timer rounding while still
  // catching a wait that ends at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(code, "");
}

TEST_F(OpenIdConnectProviderTest, TokenErrorComesBackWithoutKeptToken) {
  std::string code;
  ASSERT_TRUE(client_.GetAccessCode(code));
  // A token has to be held first, otherwise the empty access_token at the end would not show that
  // the failed exchange dropped it.
  ASSERT_FALSE(client_.ExchangeCodeForToken(code)["access_token"].is_null());
  Control("mode", R"({"token_error":true})");
  const Json answer = client_.ExchangeCodeForToken("code-unknown");
  EXPECT_EQ(answer["error"], "invalid_grant");
  EXPECT_EQ(client_.access_token(), "");
}

TEST_F(OpenIdConnectProviderTest, TokenFormFieldsInOrder) {
  std::string code;
  ASSERT_TRUE(client_.GetAccessCode(code));
  client_.ExchangeCodeForToken(code);
  EXPECT_EQ(LastRequest("/token")["body"], "grant_type=authorization_code&code=" + code +
                                               "&client_id=kavo-client&client_secret=kavo-secret&redirect_uri=" +
                                               UriEncode(client_.settings().redirect_uri));
}

// With no token given and none kept, UserInfo itself goes through browser, code and exchange
// before it asks, once each.
TEST_F(OpenIdConnectProviderTest, UserInfoWithoutTokenRunsTheWholeFlow) {
  EXPECT_EQ(client_.UserInfo("")["preferred_username"], "alice");
  EXPECT_EQ(Requests("/authorize"), 1);
  EXPECT_EQ(Requests("/token"), 1);
  EXPECT_FALSE(client_.access_token().empty());
}

// "0" turns the check off, a path names the CA file to trust, and both "" and "1" go by the
// certifi bundle of the base folder. The same value therefore fails or passes depending on whether
// that bundle holds the test CA.
TEST_F(OpenIdConnectProviderTest, VerifyCertValues) {
  struct Case {
    std::string verify_cert;
    bool ca_in_certifi;
    bool accepted;
  };
  const Case cases[] = {
      {"0", false, true},  {"", false, false}, {"1", false, false},
      {"", true, true},    {"1", true, true},  {files_->ca, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("verify_cert \"" + c.verify_cert + "\" certifi " + std::to_string(c.ca_in_certifi));
    // Removed before each row, so a bundle written for an earlier one cannot make a later one
    // pass. Removing an absent file is no error.
    std::filesystem::remove(files_->certifi);
    if (c.ca_in_certifi) WriteFile(files_->certifi, ReadFile(files_->ca));
    OpenIdConnectClient client;
    client.settings().issuer = Issuer();
    client.settings().verify_cert = c.verify_cert;
    EXPECT_EQ(client.Getauthorization_endpoint().empty(), !c.accepted);
    EXPECT_EQ(client.last_error().empty(), c.accepted) << client.last_error();
  }
  // The folder belongs to the whole suite, so the bundle must not stay behind for other tests.
  std::filesystem::remove(files_->certifi);
}

// The login method's part: settings from the central server's
// "api/v3/oauth2_params", then the browser flow.
class OAuth2LoginCodeTest : public OpenIdConnectProviderTest {
 protected:
  // A static method of the same name hides the base one, so the base setup has to be called by
  // hand; without it there would be neither files nor provider.
  static void SetUpTestSuite() {
    OpenIdConnectProviderTest::SetUpTestSuite();
    central_ = new testing::FakeCentralServer();
  }
  static void TearDownTestSuite() {
    delete central_;
    OpenIdConnectProviderTest::TearDownTestSuite();
  }
  void SetUp() override {
    OpenIdConnectProviderTest::SetUp();
    central_->Reset();
    server_.SetKavoServerURL(central_->Url());
  }
  // Scripts a single answer: the outer array is the list of answers, and its one element holds
  // status and body.
  void ScriptParams(int status, const Json& body) {
    central_->Script("/api/v3/oauth2_params", Json::array({{{"status", status}, {"body", body}}}));
  }
  // The login method is not handed client_, so these values reach it only through the central
  // server's answer. client_ merely lends its free port for the redirect address.
  Json Params() const {
    return {{"issuer", Issuer()},
            {"client_id", "kavo-client"},
            {"client_secret", "kavo-secret"},
            {"redirect_uri", client_.settings().redirect_uri},
            {"verify_cert", files_->ca}};
  }

  static testing::FakeCentralServer* central_;
  KavoServer server_{"tests"};
};

testing::FakeCentralServer* OAuth2LoginCodeTest::central_ = nullptr;

TEST_F(OAuth2LoginCodeTest, CodeWithTheServersParameters) {
  ScriptParams(200, {{"success", true}, {"result", Params()}});
  std::string code, error;
  ASSERT_TRUE(GetOAuth2LoginCode(server_, code, error)) << error;
  EXPECT_EQ(code.rfind("code-", 0), 0u) << code;
}

TEST_F(OAuth2LoginCodeTest, FailedParametersGiveTheAnswersText) {
  ScriptParams(500, "<html><body><h1>Internal error</h1></body></html>");
  std::string code, error;
  EXPECT_FALSE(GetOAuth2LoginCode(server_, code, error));
  EXPECT_NE(error.find("Internal error"), std::string::npos) << error;
  // The server's page is reduced to its text: the words must be in the error, the tags must not.
  EXPECT_EQ(error.find("<h1>"), std::string::npos) << error;
}

TEST_F(OAuth2LoginCodeTest, AnotherStateGivesNoAccessCode) {
  Control("mode", R"({"wrong_state":true})");
  ScriptParams(200, {{"success", true}, {"result", Params()}});
  std::string code, error;
  EXPECT_FALSE(GetOAuth2LoginCode(server_, code, error));
  EXPECT_EQ(error, "Unable to get OIDC access code from authorization server");
  EXPECT_EQ(code, "");
}

}  // namespace
}  // namespace kavo
