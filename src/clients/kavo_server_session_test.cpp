// KavoServer's requests against the fake central server
// (tests/servers/central_server.py), one plain and one TLS instance shared
// by the tests of this process, and the throw-away Kerberos realm.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/errors.h"
#include "clients/kavo_server.h"
#include "clients/session_state.h"
#include "packaging/crypto.h"
#include "platform/ascii.h"
#include "platform/http.h"
#include "platform/http_negotiate.h"
#include "platform/json.h"
#include "support/fake_central_server.h"
#include "support/kerberos_realm.h"
#include "support/python_server.h"
#include "support/test_certs.h"
#include "support/test_support.h"
#include "support/tinyproxy_server.h"

namespace kavo {
namespace {

using testing::KerberosRealm;
using testing::PythonTestServer;
using testing::SharedKerberosRealm;

using FakeServer = testing::FakeCentralServer;

// Ignores case and returns the first match. A missing header gives an empty string, so it looks
// the same as an empty one.
std::string RequestHeader(const Json& request, std::string_view name) {
  for (const Json& pair : request["headers"])
    if (AsciiLowerText(pair[0].get<std::string>()) == AsciiLowerText(name)) return pair[1].get<std::string>();
  return {};
}

// Compares the name with its case, unlike RequestHeader, and collects repeats. This lets a test
// tell "Cookie" from "cookie" and notice a header sent twice.
std::vector<std::string> RequestHeaders(const Json& request, std::string_view name) {
  std::vector<std::string> values;
  for (const Json& pair : request["headers"])
    if (pair[0].get<std::string>() == name) values.push_back(pair[1].get<std::string>());
  return values;
}

// Test CA, server certificate for 127.0.0.1 and a client certificate, as
// files.
struct TlsFiles {
  testing::TempDir dir;
  std::string ca, server_cert, server_key, client_cert, client_key;
  // Kept beside the files so that a test can write the same key again in another encoding.
  testing::TestCert client;
  // One CA signs both certificates, so the same ca.crt serves the client as its server bundle and
  // the fake server as its --client-ca.
  TlsFiles() {
    const testing::TestCert ca_cert = testing::MintCert(testing::CaOptions("Kavo Test CA"));
    const testing::TestCert server = testing::MintCert(testing::LoopbackServerOptions(), &ca_cert);
    testing::TestCertOptions client_options = testing::LeafOptions("client-host");
    client_options.extended_key_usage = "clientAuth";
    client = testing::MintCert(client_options, &ca_cert);
    ca = dir / "ca.crt";
    server_cert = dir / "server.crt";
    server_key = dir / "server.key";
    client_cert = dir / "client.crt";
    client_key = dir / "client.pem";
    testing::WriteFile(ca, ca_cert.cert_pem);
    testing::WriteFile(server_cert, server.cert_pem);
    testing::WriteFile(server_key, server.key_pem);
    testing::WriteFile(client_cert, client.cert_pem);
    testing::WriteFile(client_key, client.key_pem);
  }
};

// One fake server serves the whole suite, while each test gets a fresh KavoServer and so starts
// without user, token or cookies from the test before.
class KavoServerRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KerberosRealm& realm = SharedKerberosRealm();
    // The keytab holds the service name for the loopback address, under which the tests reach the
    // fake, so that it can check Kerberos tickets.
    fake_ = new FakeServer({"--keytab", realm.ServiceKeytab("HTTP/127.0.0.1")});
  }
  static void TearDownTestSuite() {
    delete fake_;
    // KavoServerLogin inherits these functions and this pointer, and its suite starts a server of
    // its own.
    fake_ = nullptr;
  }
  void SetUp() override {
    // The tests count requests exactly, so what earlier tests sent has to be forgotten first.
    fake_->Reset();
    server_ = std::make_unique<KavoServer>("tests");
    // The base URL carries "/kavo": a request for "t" reaches the path scripted as "/kavo/t".
    server_->SetKavoServerURL(fake_->Url("/kavo"));
  }
  // Sets the path alone; tests change the other fields where they matter.
  ServerRequest Get(const std::string& path) {
    ServerRequest request;
    request.path = path;
    return request;
  }

  static FakeServer* fake_;
  std::unique_ptr<KavoServer> server_;
};

// Null until SetUpTestSuite runs.
FakeServer* KavoServerRequests::fake_ = nullptr;

// Two requests to one path: the first checks how URL and headers are built, the second that the
// connection is reused.
TEST_F(KavoServerRequests, SendsPathQueryHeadersAndKeepsOneConnection) {
  // Sticky, so this single scripted answer serves both requests.
  fake_->Script("/kavo/api/x", {{{"status", 200}, {"body", {{"success", true}}}, {"sticky", true}}});
  // Puts a cookie into the session as if the server had set it; the Cookie header has to come from
  // here.
  server_->GetSession()->GetCookieManager()->SetCookiesFromHeaders(fake_->Url("/kavo/api/x"),
                                                                   "Set-Cookie: session=abc; Path=/");
  ServerRequest request = Get("api/x");
  // Names and values alternate. The space, the ampersand and the two UTF-8 bytes of é must be
  // escaped, giving a%20b=1%262 and c=%C3%A9.
  request.args = {"a b", "1&2", "c", "é"};
  // The caller's "Cookie" line must give way to the session's cookie, while the lower-case
  // "cookie" line goes through as written.
  request.headers = "X-One: 1\r\nCookie: evil=1\r\ncookie: kept=1\r\nX-Two: 2";
  HttpResponse answer = server_->HttpRequest(request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.url, fake_->Url("/kavo/api/x?a%20b=1%262&c=%C3%A9"));
  EXPECT_TRUE(answer.IsJson());
  answer = server_->HttpRequest(Get("api/x"));
  EXPECT_EQ(answer.status, 200);

  const Json requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["query"], "a%20b=1%262&c=%C3%A9");
  // Exactly one value: the session's cookie replaces evil=1 instead of joining it.
  EXPECT_EQ(RequestHeaders(requests[0], "Cookie"), std::vector<std::string>{"session=abc"});
  EXPECT_EQ(RequestHeader(requests[0], "X-One"), "1");
  EXPECT_EQ(RequestHeader(requests[0], "X-Two"), "2");
  EXPECT_EQ(RequestHeaders(requests[0], "cookie"), std::vector<std::string>{"kept=1"});
  EXPECT_NE(RequestHeader(requests[0], "User-Agent"), "");
  EXPECT_NE(RequestHeader(requests[0], "Accept-Encoding").find("gzip"), std::string::npos);
  // The fake numbers its connections, so equal values mean that both requests shared one.
  EXPECT_EQ(requests[0]["connection"], requests[1]["connection"]);
}

// Three answers are scripted so that the third request can show the new connection being kept in
// its turn.
TEST_F(KavoServerRequests, A408MakesTheNextRequestUseANewConnection) {
  fake_->Script("/kavo/t", {{{"status", 408}, {"body", "late"}}, {{"status", 200}}, {{"status", 200}}});
  EXPECT_EQ(server_->HttpRequest(Get("t")).status, 408);
  // Holds once the 408 has come in, before the next request goes out on another connection.
  EXPECT_TRUE(server_->RebuildClient());
  EXPECT_EQ(server_->HttpRequest(Get("t")).status, 200);
  EXPECT_EQ(server_->HttpRequest(Get("t")).status, 200);
  const Json requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0]["connection"], requests[1]["connection"]);
  EXPECT_EQ(requests[1]["connection"], requests[2]["connection"]);
}

// The path is not scripted and the statuses are not looked at: the fake records the requests, and
// only their headers matter here.
TEST_F(KavoServerRequests, BearerTokenFollowsTheSession) {
  server_->SetUser("alice");
  server_->SetAuthToken("tok-1");
  EXPECT_EQ(server_->GetAuthToken(), "tok-1");
  server_->HttpRequest(Get("a"));
  // An empty token takes the Authorization header away rather than sending an empty bearer value.
  server_->SetAuthToken("");
  EXPECT_EQ(server_->GetAuthToken(), "");
  server_->HttpRequest(Get("a"));
  const Json requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestHeader(requests[0], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(RequestHeader(requests[1], "Authorization"), "");
}

// Three failures before any server answers: a refused method and an unreachable server give a
// status, while a missing URL raises.
TEST_F(KavoServerRequests, StatusesWithoutAnAnswer) {
  // A method in lower case is refused before anything is sent.
  ServerRequest lower = Get("a");
  lower.method = "get";
  const HttpResponse lower_answer = server_->HttpRequest(lower);
  EXPECT_EQ(lower_answer.status, 401);
  // client_error tells this 401, made by the client itself, from one that a server sent.
  EXPECT_TRUE(lower_answer.client_error.has_value());
  EXPECT_TRUE(fake_->Requests().empty());

  // Nobody listening: 400 with the reason.
  KavoServer nowhere;
  nowhere.SetKavoServerURL("http://127.0.0.1:1");
  const HttpResponse refused = nowhere.HttpRequest(Get("a"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body.starts_with("Http client error: ")) << refused.body;
  ASSERT_TRUE(refused.client_error.has_value());
  // The body is the fixed prefix followed by client_error, so either can be shown to a user.
  EXPECT_EQ("Http client error: " + *refused.client_error, refused.body);

  // No URL at all.
  KavoServer empty;
  // Without a URL there is no status to return, so the request throws.
  EXPECT_EQ(testing::ThrownMessage([&] { empty.HttpRequest(Get("a")); }), UndefinedServerMessage());
  EXPECT_NE(UndefinedServerMessage().find("kavo_server is not defined in your "), std::string::npos);
}

// Compares how the JSON calls report trouble: JsonGetDV by its return value, JsonGetText by an
// exception.
TEST_F(KavoServerRequests, JsonFamilyTrueFalseAndRaise) {
  fake_->Script("/kavo/e500", {{{"status", 500}, {"body", {{"success", false}}}}});
  fake_->Script("/kavo/e404", {{{"status", 404}, {"body", {{"success", false}}}}});
  Json doc;
  HttpResponse response;
  // A 500 with a JSON body still counts as an answer: the call returns true, and the status has to
  // be read from the response.
  EXPECT_TRUE(server_->JsonGetDV(doc, "e500", {}, "GET", false, &response));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(doc["success"], false);
  // A 404 gives false, yet its body is still parsed into the document.
  EXPECT_FALSE(server_->JsonGetDV(doc, "e404"));
  EXPECT_EQ(doc["success"], false);

  KavoServer nowhere;
  nowhere.SetKavoServerURL("http://127.0.0.1:1");
  // No connection also gives false here, where JsonGetText raises EHTTPException for the same
  // request.
  EXPECT_FALSE(nowhere.JsonGetDV(doc, "ping"));
  const std::string message = testing::ThrownMessage<EHTTPException>([&] { nowhere.JsonGetText("ping"); });
  EXPECT_TRUE(message.starts_with("Client Error ")) << message;
  EXPECT_NE(message.find("Http client error: "), std::string::npos) << message;

  fake_->Script("/kavo/post", {{{"status", 200}, {"body", {{"success", true}, {"result", 7}}}}});
  EXPECT_TRUE(server_->JsonPostDV(doc, "post", {}, Json{{"a", "é"}}));
  EXPECT_EQ(doc["result"], 7);
  const Json requests = fake_->Requests();
  EXPECT_EQ(requests.back()["method"], "POST");
  EXPECT_EQ(requests.back()["body"], "{\"a\":\"é\"}");
  EXPECT_EQ(testing::ThrownMessage([&] { server_->HttpPostData("post", {}, "", nullptr, "PATCH", "text/plain"); }),
            "Method PATCH not handled");
}

// The client offers gzip, so a compressed body has to come back unpacked, with its 5000 characters
// intact.
TEST_F(KavoServerRequests, LargeAnswersArriveGzipped) {
  const std::string big(5000, 'x');
  fake_->Script("/kavo/big", {{{"status", 200}, {"body", big}}});
  EXPECT_EQ(server_->HttpRequest(Get("big")).body, big);
}

// The authorize handler runs while the outer request is still in progress. A request it makes on
// the same server object is turned away with 666 instead of being sent.
TEST_F(KavoServerRequests, NestedRequestFromA401HandlerGets666) {
  fake_->Script("/kavo/guarded", {{{"status", 401}}, {{"status", 200}, {"body", "inner-free"}}});
  HttpResponse nested;
  server_->SetOnAuthorize([&](HttpRequest&, const HttpResponse&) {
    nested = server_->HttpRequest(Get("other"));
    // Returning false declines the repeat, so the outer 401 stands and the scripted 200 is never
    // fetched.
    return false;
  });
  const HttpResponse outer = server_->HttpRequest(Get("guarded"));
  EXPECT_EQ(nested.status, 666);
  EXPECT_EQ(nested.body, "");
  EXPECT_EQ(outer.status, 401);
  // Only the outer request reached the fake.
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(KavoServerRequests, A401HandlerThatRaisesLeavesTheServersAnswer) {
  // The server did answer: a login that cannot be made is a refusal, not a
  // request that got no answer.
  fake_->Script("/kavo/guarded", {{{"status", 401}}});
  server_->SetOnAuthorize([](HttpRequest&, const HttpResponse&) -> bool {
    throw EKavoException("No answer on standard input for: Kavoserver user");
  });
  const HttpResponse answer = server_->HttpRequest(Get("guarded"));
  EXPECT_EQ(answer.status, 401);
  // Left empty, because the server did answer; the handler's message goes into the body instead.
  EXPECT_FALSE(answer.client_error.has_value());
  EXPECT_NE(answer.body.find("No answer on standard input"), std::string::npos) << answer.body;
}

// Credentials are held back until the server asks for them: the first request goes out bare and
// the Basic challenge triggers the second.
TEST_F(KavoServerRequests, BasicFromTheSessionSecret) {
  fake_->Script("/kavo/b", {{{"status", 401}, {"headers", {{"WWW-Authenticate", "Basic realm=x"}}}},
                            {{"status", 200}, {"body", "ok"}}});
  server_->SetUser("alice");
  // Session passwords are filed under user@host, here the host of the fake's URL.
  server_->GetSession()->SetPassword("alice@127.0.0.1", "pw");
  const HttpResponse answer = server_->HttpRequest(Get("b"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(server_->RebuildClient());
  const Json requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestHeader(requests[0], "Authorization"), "");
  EXPECT_EQ(RequestHeader(requests[1], "Authorization"), "Basic YWxpY2U6cHc=");
}

// The repeat must be built anew from the session. Sending the first request again as it was would
// carry the old token and no cookie.
TEST_F(KavoServerRequests, RepeatAfterARelogin401CarriesNewCookiesAndToken) {
  fake_->Script("/kavo/r", {{{"status", 401}}, {{"status", 200}}});
  server_->SetUser("alice");
  server_->SetAuthToken("old");
  server_->SetOnAuthorize([&](HttpRequest&, const HttpResponse&) {
    // What a re-login leaves in the session.
    server_->GetSession()->GetCookieManager()->SetCookiesFromHeaders(fake_->Url("/kavo/r"),
                                                                     "Set-Cookie: s=new; Path=/");
    server_->SetAuthToken("new");
    // True asks for the request to be sent again.
    return true;
  });
  EXPECT_EQ(server_->HttpRequest(Get("r")).status, 200);
  const Json requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestHeader(requests[0], "Authorization"), "Bearer old");
  EXPECT_EQ(RequestHeader(requests[0], "Cookie"), "");
  EXPECT_EQ(RequestHeader(requests[1], "Authorization"), "Bearer new");
  EXPECT_EQ(RequestHeader(requests[1], "Cookie"), "s=new");
}

// Runs through the ways to answer a Negotiate challenge in turn; the order matters, since each
// step changes the ticket cache or the session password that the next one relies on.
TEST_F(KavoServerRequests, NegotiateWithTheTicketCacheAndWithAPassword) {
  KerberosRealm& realm = SharedKerberosRealm();
  ServerRequest request = Get("/negotiate");
  KavoServer server("tests");
  // The URL has no "/kavo" here because the path asked for is /negotiate at the fake's root.
  server.SetKavoServerURL(fake_->Url());
  request.path = "negotiate";
  request.use_kerberos = true;

  // Fills the ticket cache; no password is in the session yet, so the ticket alone has to do.
  realm.Kinit();
  Json doc = JsonParse(server.HttpRequest(request).body);
  EXPECT_EQ(JsonFindPath(doc, "result.principal")->get<std::string>(), "jdoe@KAVO.TEST");

  // Explicit credentials from the session, without any ticket cache.
  realm.Kdestroy();
  server.SetUser(KerberosRealm::kUser);
  // With the cache emptied, the session password is the one credential left.
  server.GetSession()->SetPassword(std::string(KerberosRealm::kUser) + "@127.0.0.1", KerberosRealm::kPassword);
  HttpResponse answer = server.HttpRequest(request);
  EXPECT_EQ(answer.status, 200) << answer.body;
  doc = JsonParse(answer.body);
  EXPECT_EQ(JsonFindPath(doc, "result.principal")->get<std::string>(), "jdoe@KAVO.TEST");

  // A wrong password: the 401 stands.
  server.GetSession()->SetPassword(std::string(KerberosRealm::kUser) + "@127.0.0.1", "wrong");
  // Shows too that the earlier success is not reused once the password has changed.
  EXPECT_EQ(server.HttpRequest(request).status, 401);
  // Without Kerberos the challenge is not answered.
  request.use_kerberos = false;
  EXPECT_EQ(server.HttpRequest(request).status, 401);
  // The realm is shared, so the ticket removed above is put back for later tests.
  realm.Kinit();
}

// The proxy is configured in both rounds and only the switch differs, so its address alone must
// not bring it into use.
TEST_F(KavoServerRequests, TheProxyOnlyWithUseHttpProxyForServer) {
  testing::TinyProxy proxy;
  testing::TempDir dir;
  const std::string ini = dir / "kavo-get.ini";
  for (const bool use : {false, true}) {
    // Clears the first round's request, so that a count of one holds in both.
    fake_->Reset();
    testing::WriteFile(ini, "[global]\nkavo_server=" + fake_->Url() + "\nhttp_proxy=" + proxy.Url() +
                                "\nuse_http_proxy_for_server=" + (use ? "1" : "0") + "\n");
    KavoServer server;
    server.LoadFromIni(ini, "", true);
    // The path is not scripted; the 404 shows that the request got through to the fake either way.
    EXPECT_EQ(server.HttpRequest(Get("p")).status, 404);
    const Json requests = fake_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The proxy logs the full URL of what it forwards, so finding it there must agree with the
    // switch.
    EXPECT_EQ(proxy.Log().find(fake_->Url("/p")) != std::string::npos, use) << proxy.Log();
  }
}

// --- login ------------------------------------------------------------------------

class KavoServerLogin : public KavoServerRequests {
 protected:
  // The temporary client key and certificate go to the user's folder.
  testing::TempDir home_;
  // Points HOME at the folder above, which must be declared first because this initializer reads
  // its path.
  testing::ScopedEnv home_env_{"HOME", home_.str()};

  // The body of the last login request the fake received, parsed, its
  // certificate signing request (checked) left out.
  Json LastLoginBody() const {
    // Searches from the newest request backwards, as other requests may have followed the login.
    // Gives null if no login was sent.
    const Json requests = fake_->Requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if ((*it)["path"] != "/kavo/api/v3/login") continue;
      Json body = JsonParse((*it)["body"].get<std::string>());
      if (body.contains("client_csr")) {
        EXPECT_TRUE(body["client_csr"].get<std::string>().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
        // The signing request differs from run to run; a fixed word in its place lets a test
        // compare the whole body as text.
        body["client_csr"] = "csr";
      }
      return body;
    }
    return nullptr;
  }
  bool Login(KavoLoginMethod method, const std::string& password, const std::string& otp = {},
             bool get_token = false) {
    // Emptied first, so that a message from an earlier attempt cannot pass for this one's.
    error_.clear();
    return server_->Login(method, error_, get_token, password, otp, {}, &reply_);
  }
  std::string error_;
  Json reply_;
};

// Follows one login through to logout: first what the client takes from the answer, then what the
// session can open, and last what logging out removes.
TEST_F(KavoServerLogin, PasswordLoginTakesOverTheAnswer) {
  server_->SetUser("admin");
  ASSERT_TRUE(Login(KavoLoginMethod::wlmAuto, "secret", {}, true)) << error_;
  EXPECT_EQ(error_, "");
  // wlmAuto is replaced by the method that worked, here the password.
  EXPECT_EQ(server_->GetLoginMethod(), KavoLoginMethod::wlmPassword);
  EXPECT_EQ(server_->GetAuthMethod(), "password");
  EXPECT_EQ(server_->GetServerUUID(), "srv-uuid-1");
  EXPECT_EQ(server_->GetEdition(), "test");
  EXPECT_EQ(server_->GetRoles(), std::vector<std::string>{"admin"});
  EXPECT_FALSE(server_->GetOtpValidated());
  // The admin's rights cover names that the server has never listed.
  EXPECT_TRUE(server_->HasUserAcl("x", "anything"));
  EXPECT_TRUE(server_->RebuildClient());
  EXPECT_NE(server_->GetAuthToken(), "");
  EXPECT_TRUE(JsonFindPath(reply_, "result.token"));
  // Members in their fixed order; the fake refuses any other.
  const Json body = LastLoginBody();
  // Compared as text because a comparison of JSON objects need not notice the order of members.
  EXPECT_EQ(JsonToText(body), R"({"user":"admin","get_token":true,"client_csr":"csr","password":"secret"})");
  // The session cookie opens protected paths.
  server_->SetAuthToken("");
  // The token was cleared just above, so the cookie is what lets this request in.
  EXPECT_EQ(server_->HttpRequest(Get("api/v3/protected")).status, 200);

  server_->Logout();
  EXPECT_EQ(server_->GetAuthMethod(), "");
  // Logging out keeps the user name, ready for the next login.
  EXPECT_EQ(server_->GetUser(), "admin");
  // The same request as before the logout now gets 401, so the cookie no longer opens the path.
  EXPECT_EQ(server_->HttpRequest(Get("api/v3/protected")).status, 401);
}

// The first login sets up a state that the second, with a wrong password, may only partly undo.
TEST_F(KavoServerLogin, AFailedLoginLeavesTheStateButTheAuthMethod) {
  server_->SetUser("admin");
  ASSERT_TRUE(Login(KavoLoginMethod::wlmPassword, "secret")) << error_;
  EXPECT_FALSE(Login(KavoLoginMethod::wlmPassword, "wrong"));
  EXPECT_NE(error_.find("Invalid user or password"), std::string::npos) << error_;
  // Emptied by the failure, although the uuid, the user and the login method keep the values of
  // the first login.
  EXPECT_EQ(server_->GetAuthMethod(), "");
  EXPECT_EQ(server_->GetServerUUID(), "srv-uuid-1");
  EXPECT_EQ(server_->GetUser(), "admin");
  EXPECT_EQ(server_->GetLoginMethod(), KavoLoginMethod::wlmPassword);
  // The cookie of the earlier login is still in the session and still works.
  EXPECT_EQ(server_->HttpRequest(Get("api/v3/protected")).status, 200);
}

// A user with a second factor may type the code behind the password, in braces.
TEST_F(KavoServerLogin, OneTimeCodeFromTheBracesOfThePassword) {
  server_->SetUser("otpuser");
  // Without a code the server refuses, and its message has to reach the caller.
  EXPECT_FALSE(Login(KavoLoginMethod::wlmPassword, "secret"));
  EXPECT_NE(error_.find("TOTP"), std::string::npos) << error_;
  // Split into password "secret" and code "123456", which the body below shows as separate
  // members.
  ASSERT_TRUE(Login(KavoLoginMethod::wlmPassword, "secret{123456}")) << error_;
  EXPECT_EQ(JsonToText(LastLoginBody()),
            R"({"user":"otpuser","otp_code":"123456","get_token":false,"client_csr":"csr","password":"secret"})");
  EXPECT_TRUE(server_->GetOtpValidated());
  // A code given apart leaves the password whole.
  EXPECT_FALSE(Login(KavoLoginMethod::wlmPassword, "secret{123456}", "123456"));
}

// An HTML error page becomes a short plain message: the tags go, and the text is cut without
// splitting a character.
TEST_F(KavoServerLogin, AnHtmlRefusalIsCutOnACharacterBoundary) {
  std::string page = "<html><body><p>";
  // With 199 letters before it, the two-byte é fills bytes 200 and 201, so a cut after 200 bytes
  // would leave half of it.
  page += std::string(199, 'a');
  page += "\xC3\xA9 and more</p></body></html>";
  fake_->Script("/kavo/api/v3/login",
                {{{"status", 500}, {"headers", {{"Content-Type", "text/html"}}}, {"body", page}}});
  server_->SetUser("admin");
  EXPECT_FALSE(Login(KavoLoginMethod::wlmPassword, "secret"));
  // The whole é is dropped, leaving valid UTF-8 of 199 bytes.
  EXPECT_EQ(error_, std::string(199, 'a'));
}

// One client earns a token with a password, and a second client with its own empty session logs in
// with it.
TEST_F(KavoServerLogin, TokenLogin) {
  server_->SetUser("admin");
  ASSERT_TRUE(Login(KavoLoginMethod::wlmPassword, "secret", {}, true)) << error_;
  const std::string token = server_->GetAuthToken();
  KavoServer other("tests");
  other.SetKavoServerURL(fake_->Url("/kavo"));
  other.SetUser("admin");
  std::string error;
  // The token is passed in the password's place.
  ASSERT_TRUE(other.Login(KavoLoginMethod::wlmToken, error, false, token, {}, {})) << error;
  EXPECT_EQ(other.GetAuthMethod(), "token");
  EXPECT_EQ(other.GetLoginMethod(), KavoLoginMethod::wlmToken);
}

TEST_F(KavoServerLogin, KerberosWithAPasswordAndWithTheTicket) {
  KerberosRealm& realm = SharedKerberosRealm();
  // Without a ticket the first login has to get by with the password.
  realm.Kdestroy();
  server_->SetUser(std::string(KerberosRealm::kUser) + "@" + KerberosRealm::kRealm);
  // For a user name that carries the realm, wlmAuto settles on Kerberos, not on the password
  // method seen for "admin".
  ASSERT_TRUE(Login(KavoLoginMethod::wlmAuto, KerberosRealm::kPassword)) << error_;
  EXPECT_EQ(server_->GetLoginMethod(), KavoLoginMethod::wlmKerberos);
  EXPECT_EQ(server_->GetAuthMethod(), "kerberos");
  // The password lived in the session for the request only.
  EXPECT_FALSE(server_->GetSession()->HasPassword(server_->HostPasswordKey()));

  realm.Kinit();
  // Drops what the first login left, so that the second has to succeed on the ticket.
  server_->ClearAuthentication();
  // The empty password leaves the ticket cache as the source of credentials.
  ASSERT_TRUE(Login(KavoLoginMethod::wlmSessionKerberos, "")) << error_;
  EXPECT_EQ(server_->GetLoginMethod(), KavoLoginMethod::wlmSessionKerberos);
}

// A plain nested request would get 666, but a login made inside the handler must go through, or a
// 401 could never be cured from there.
TEST_F(KavoServerLogin, ALoginFromInsideARequestGoesThroughThePrivateCopy) {
  server_->SetUser("admin");
  int logins = 0;
  server_->SetOnAuthorize([&](HttpRequest&, const HttpResponse&) {
    ++logins;
    std::string error;
    return server_->Login(KavoLoginMethod::wlmPassword, error, false, "secret", {}, {});
  });
  EXPECT_EQ(server_->HttpRequest(Get("api/v3/protected")).status, 200);
  // The handler ran once: neither the login nor the repeated request called it again.
  EXPECT_EQ(logins, 1);
  // The outcome of the nested login shows on the server object that the outer request used.
  EXPECT_EQ(server_->GetAuthMethod(), "password");
}

// Counts requests at each stage to show which answers are kept and which calls go to the server.
TEST_F(KavoServerLogin, ProbesAndGlobalConfig) {
  // With no uuid known, asking for it pings first, without the version.
  EXPECT_EQ(server_->GetServerUUID(), "srv-uuid-1");
  // Answered from the uuid that the first call stored, hence the single request below.
  EXPECT_EQ(server_->GetServerUUID(), "srv-uuid-1");
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(fake_->Requests()[0]["path"], "/kavo/ping");
  EXPECT_EQ(fake_->Requests()[0]["query"], "with_version=0");

  const std::optional<Json> pong = server_->Ping(2000, true);
  ASSERT_TRUE(pong);
  EXPECT_EQ(JsonFindPath(*pong, "result.version")->get<std::string>(), "2.6.0");
  EXPECT_EQ(server_->GetServerUUID(), "srv-uuid-1");
  // The 2000 ms given to Ping applied to that call alone.
  EXPECT_EQ(server_->GetDefaultTimeOutMS(), KavoServer::kDefaultTimeOutMS);
  // Two calls within 5 s: one ping.
  fake_->Reset();
  EXPECT_TRUE(server_->IsAvailable());
  EXPECT_TRUE(server_->IsAvailable());
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(fake_->Requests()[0]["query"], "with_version=1");

  const Json config = server_->GetGlobalConfig();
  EXPECT_EQ(config["reporting_enable"], true);
  // Sent as false by the server, since the client only ever fills in true.
  EXPECT_EQ(config["fesk_enable"], false);
  // The expected length is worked out through InitPasswordRules, so the test keeps holding if the
  // strong rules change.
  EXPECT_EQ(server_->GetPasswordValidator().min_length, [] {
    PasswordRules strong;
    InitPasswordRules(strong, true);
    return strong.min_length;
  }());
  server_->GetGlobalConfig();
  // One ping and one fetch of the configuration: the password rules and the second GetGlobalConfig
  // used the kept copy.
  EXPECT_EQ(fake_->Requests().size(), 2u);

  // The ACLs of another user need a login.
  server_->SetUser("admin");
  ASSERT_TRUE(Login(KavoLoginMethod::wlmPassword, "secret")) << error_;
  EXPECT_EQ(server_->GetUserAclsDVFor("otpuser")["view_hosts"], true);
  EXPECT_EQ(server_->GetUserAclsDV()["admin"], true);
}

// The host is lower-cased and the realm keeps its case; without a realm the "@" goes too.
TEST(KavoServerNegotiate, PrincipalName) {
  EXPECT_EQ(NegotiatePrincipalName("Srv.Corp.Test", "Corp.Test"), "HTTP/srv.corp.test@Corp.Test");
  EXPECT_EQ(NegotiatePrincipalName("Srv.Corp.Test", ""), "HTTP/srv.corp.test");
}

// A 400 may be due to the client certificate itself, so the request gets one more try without it.
TEST(KavoServerTls, A400UnderAClientCertificateIsSentOnceMoreWithoutIt) {
  TlsFiles files;
  FakeServer fake({"--cert", files.server_cert, "--key", files.server_key, "--client-ca", files.ca}, true);
  KavoServer server("tests");
  server.SetKavoServerURL(fake.Url());
  server.SetServerCABundle(files.ca);
  server.SetClientCertificatePath(files.client_cert);
  server.SetClientPrivateKeyPath(files.client_key);
  // The third answer must stay unused: getting the 200 would mean a second repeat.
  fake.Script("/who", {{{"status", 400}}, {{"status", 400}, {"body", "again"}}, {{"status", 200}}});
  ServerRequest request;
  request.path = "who";
  const HttpResponse answer = server.HttpRequest(request);
  EXPECT_EQ(answer.status, 400);
  // The caller sees the answer to the repeat, not the first 400.
  EXPECT_EQ(answer.body, "again");
  const Json requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["client_subject"].get<std::string>().find("client-host"), std::string::npos);
  // An empty subject shows that the repeat came over a connection without the client certificate.
  EXPECT_EQ(requests[1]["client_subject"], "");

  // A deleted certificate reads as none.
  std::filesystem::remove(files.client_cert);
  // The file is looked for when the path is read, not just when it is set.
  EXPECT_EQ(server.GetClientCertificatePath(), "");
}

// A download has to find the key's password in the session, as other requests do, and present the
// client certificate.
TEST(KavoServerTls, WgetLoadsTheClientKeyAsTheServerConnectionDoes) {
  TlsFiles files;
  FakeServer fake({"--cert", files.server_cert, "--key", files.server_key, "--client-ca", files.ca}, true);
  // An encrypted key whose password only the session knows, as after a
  // login; the context's own callback would give a wrong one.
  testing::WriteFile(files.client_key,
                     testing::EncodeKey(files.client, testing::KeyEncoding::kPkcs8PemEncrypted, "session-pw"));
  KavoServer server("tests");
  server.SetKavoServerURL(fake.Url());
  server.SetServerCABundle(files.ca);
  server.SetClientCertificatePath(files.client_cert);
  server.SetClientPrivateKeyPath(files.client_key);
  // The key's password is filed under the path of the certificate, not of the key.
  server.GetSession()->SetPassword(files.client_cert, "session-pw");
  int asked = 0;
  // Returns a wrong password and counts its calls, so a download that asked here would show up in
  // `asked`.
  server.SetOnGetPrivateKeyPassword([&](const std::string&, const std::string&) {
    ++asked;
    return std::string("wrong");
  });
  fake.ServeFile("/data.bin", "payload");
  testing::TempDir target;
  const std::string local = server.Wget("data.bin", {}, target.str(), "", "");
  EXPECT_EQ(testing::ReadFile(local), "payload");
  // The session already knew the password, so nobody was asked for it.
  EXPECT_EQ(asked, 0);
  const Json requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);  // the HEAD, then the download
  // Both requests must carry the certificate, the HEAD as well as the download.
  for (const Json& request : requests)
    EXPECT_NE(request["client_subject"].get<std::string>().find("client-host"), std::string::npos) << request;
}

}  // namespace
}  // namespace kavo
