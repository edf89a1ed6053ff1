// The answer record, its status classes and messages, and the pure helpers
// of the HTTP layer (no network here).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/http_hooks.h"

namespace kavo {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Puts an answer together by hand. The URL is fixed because the expected status messages further
// down end in it, and the headers start out empty.
HttpResponse Answer(int status, std::string content_type = "", std::string body = "") {
  HttpResponse r;
  r.url = "https://srv.example/api/v3/x";
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// 400 to 499 count as client errors and 500 to 599 as server errors, with both sides of each
// border tested (399 and 400, 499 and 500, 599 and 600). 666 lies outside both ranges and still
// counts as a client error, while 0 and 600 are neither.
TEST(HttpResponseTest, StatusClasses) {
  struct Case {
    int status;
    bool client, server;
  } cases[] = {{200, false, false}, {302, false, false}, {399, false, false}, {400, true, false},
               {404, true, false},  {499, true, false},  {500, false, true},  {503, false, true},
               {599, false, true},  {600, false, false}, {666, true, false},  {0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Answer(c.status).IsClientError(), c.client);
    EXPECT_EQ(Answer(c.status).IsServerError(), c.server);
  }
}

// The whole Content-Type is matched, case and spaces included: JSON only without parameters, HTML
// only with the charset and no space after the semicolon. Every row has the same valid JSON body,
// so a differing document can only come from the type.
TEST(HttpResponseTest, ContentTypesAreComparedExactly) {
  struct Case {
    const char* type;
    bool json, html;
  } cases[] = {
      {"application/json", true, false},
      {"application/json; charset=utf-8", false, false},
      {"Application/JSON", false, false},
      {"text/html;charset=utf-8", false, true},
      {"text/html; charset=utf-8", false, false},
      {"text/html", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const HttpResponse r = Answer(200, c.type, R"({"a":1})");
    EXPECT_EQ(r.IsJson(), c.json);
    EXPECT_EQ(r.IsHtml(), c.html);
    // Only a declared JSON body becomes a document.
    EXPECT_EQ(r.AsDocVariant(), (c.json ? Json{{"a", 1}} : Json::object()));
  }
  // A body declared as JSON that does not parse gives the same empty object as a body of another
  // type; nothing is raised.
  EXPECT_EQ(Answer(200, "application/json", "{broken").AsDocVariant(), Json::object());
}

// The text comes from the JSON "msg" when there is one, else from the body with tags removed and
// line breaks turned into spaces. The title and the heading of an HTML page both count, so "404
// Not Found" appears twice; "database\r\ndown\n" gives a single space in the middle and none at
// the end.
TEST(HttpResponseTest, ErrorTextIsWhyOnOneLine) {
  struct Case {
    int status;
    const char* type;
    const char* body;
    const char* text;
  } cases[] = {
      {403, "application/json", R"({"msg": "no access to this"})", "no access to this"},
      {404, "text/html", "<html><head><title>404 Not Found</title></head><body><h1>404 Not Found</h1></body></html>",
       "404 Not Found 404 Not Found"},
      {500, "text/plain", "database\r\ndown\n", "database down"},
      // Nothing said: the status says it.
      {502, "text/html", "", "HTTP status 502 Bad Gateway"},
      // A body said to be JSON without a message, or that is no JSON.
      {404, "application/json", R"({"success": false})", R"({"success": false})"},
      {404, "application/json", "<h1>Not here</h1>", "Not here"},
  };
  for (const Case& c : cases) EXPECT_EQ(Answer(c.status, c.type, c.body).ErrorText(), c.text) << c.body;
}

// Expected messages read: error class, reason, status in parentheses, body text, URL. The 404 row
// shows that entities are decoded without being taken for tags, as "&lt;later&gt;" survives as
// "<later>". With an empty body, as in the 666 row, nothing stands between the colon and "for
// url", which leaves two spaces there.
TEST(HttpResponseTest, StatusMessagesAndRaising) {
  struct Case {
    int status;
    const char* body;
    const char* message;  // empty: nothing raised
  } cases[] = {
      {404, "<html><body><h1>Not here</h1><p>Try &lt;later&gt;</p></body></html>",
       "Client Error Not Found (404): Not here Try <later> for url: https://srv.example/api/v3/x"},
      {503, "down", "Server Error Service Unavailable (503): down for url: https://srv.example/api/v3/x"},
      {666, "", "Client Error Client Side Connection Error (666):  for url: https://srv.example/api/v3/x"},
      {400, "Http client error: refused",
       "Client Error Bad Request (400): Http client error: refused for url: https://srv.example/api/v3/x"},
      {302, "moved", ""},
      {200, "fine", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const HttpResponse r = Answer(c.status, "text/html", c.body);
    // An empty expected message marks the rows that must pass quietly; a redirect such as 302 is
    // no error here.
    if (!*c.message) {
      EXPECT_NO_THROW(r.RaiseForStatus());
      continue;
    }
    // A plain try block is used because the caught exception is examined afterwards. The failure
    // line is reached only when nothing was raised.
    try {
      r.RaiseForStatus();
      ADD_FAILURE() << "nothing raised";
    } catch (const EHTTPException& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.ClassName(), "EHTTPException");
      // The exception carries the whole answer.
      EXPECT_EQ(e.Response().status, c.status);
      // The message holds the cleaned text, but the answer inside the exception keeps the body
      // with its tags and entities.
      EXPECT_EQ(e.Response().body, c.body);
    }
  }
}

// This free function raises EHttpError, with the number in front of the class, where
// RaiseForStatus raises EHTTPException. The two also differ on 666: it passes here without an
// exception, but RaiseForStatus raises for it.
TEST(HttpResponseTest, RaiseHttpStatusError) {
  EXPECT_NO_THROW(RaiseHttpStatusError(200, "OK", "http://x/"));
  EXPECT_NO_THROW(RaiseHttpStatusError(666, "Client Side Connection Error", "http://x/"));
  try {
    RaiseHttpStatusError(403, "Forbidden", "http://x/a");
    ADD_FAILURE();
  } catch (const EHttpError& e) {
    EXPECT_EQ(e.Message(), "403 Client Error: Forbidden for url: http://x/a");
  }
  try {
    RaiseHttpStatusError(502, "Bad Gateway", "http://x/b");
    ADD_FAILURE();
  } catch (const EHttpError& e) {
    EXPECT_EQ(e.Message(), "502 Server Error: Bad Gateway for url: http://x/b");
  }
}

// A failure to connect is written over an existing answer: status 200 becomes 400, the old header
// goes, and the body text gets the prefix "Http client error: ". The flag client_error keeps the
// bare message, which is how such an answer is told from a real 400.
TEST(HttpResponseTest, SetFromErrorAndText) {
  HttpResponse r = Answer(200, "text/plain", "old");
  r.headers = {{"X", "y"}};
  r.SetFromError("http://srv/x", EHttpError("connection refused"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.url, "http://srv/x");
  EXPECT_EQ(r.GetText(), "Http client error: connection refused");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.IsClientError());
  EXPECT_EQ(r.client_error, "connection refused");
  // A real answer, even one worded like ours, carries no flag.
  EXPECT_FALSE(Answer(400, "text/plain", "Http client error: x").client_error.has_value());

  // A server's invalid UTF-8 becomes U+FFFD in texts (they end up in JSON
  // documents); the raw body is kept.
  const HttpResponse bad = Answer(500, "text/plain", "caf\xE9 ok");
  // The single byte E9 becomes the three bytes EF BF BD, so the text is 9 bytes long while the raw
  // body stays at 7.
  EXPECT_EQ(bad.GetText(), "caf\xEF\xBF\xBD ok");
  EXPECT_EQ(bad.body.size(), 7u);
  EXPECT_NO_THROW(JsonToText(Json{{"message", bad.StatusMessage()}}));
}

// The result is optional because 0 is a real date, the first second of 1970, and dates before it
// are negative: the year 1 starts 719162 days earlier, times 86400 gives -62135596800. Spaces
// around the text and dashes within the date are accepted, but the year needs four digits and the
// zone must be GMT. 31 February is refused, not carried over into March.
TEST(HttpResponseTest, HttpDates) {
  struct Case {
    const char* text;
    std::optional<int64_t> unix_time;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Wed, 21-Oct-2015 07:28:00 GMT", 1445412480},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"  Sat, 29 Feb 2020 23:59:59 GMT ", 1583020799},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},      // no zone
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},  // not UTC
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 01 Jan 0000 00:00:00 GMT", std::nullopt},  // no year 0
      {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // two-digit year
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
      {"never", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.unix_time);
  }
  // LastModified turns both a missing and an unreadable header into 0, so callers cannot tell
  // these from a date at the epoch. The header name is found in either spelling.
  HttpResponse r = Answer(200);
  EXPECT_EQ(r.LastModified(), 0);
  r.headers = {{"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}};
  EXPECT_EQ(r.LastModified(), 784111777);
  r.headers = {{"Last-Modified", "yesterday"}};
  EXPECT_EQ(r.LastModified(), 0);
}

TEST(HttpHelpersTest, SmallTexts) {
  EXPECT_EQ(IncludeTrailingUrlSlash("http://a/b"), "http://a/b/");
  EXPECT_EQ(IncludeTrailingUrlSlash("http://a/b/"), "http://a/b/");
  EXPECT_EQ(IncludeTrailingUrlSlash(""), "/");
  // User and password are joined by a colon before encoding, and a colon inside the password is
  // left as it is. An empty password still gives a header, but an empty user gives none at all.
  EXPECT_EQ(BasicAuthorizationHeader("admin", "s3cr:t"), "Authorization: Basic YWRtaW46czNjcjp0");
  EXPECT_EQ(BasicAuthorizationHeader("admin", ""), "Authorization: Basic YWRtaW46");
  EXPECT_EQ(BasicAuthorizationHeader("", "pw"), "");
  EXPECT_EQ(HttpStatusReason(404), "Not Found");
  EXPECT_EQ(HttpStatusReason(666), "Client Side Connection Error");
  EXPECT_EQ(HttpStatusReason(299), "");
  // The executable's name (the test program here), its version and "L".
  EXPECT_THAT(GetHttpUserAgent(), MatchesRegex("kavo_platform_tests/[0-9.]+L"));
}

TEST(HttpHelpersTest, UrlsAreCheckedByTheOneParser) {
  // The scheme may be missing or in capitals, and an IPv6 host in brackets is fine. Refused are
  // other schemes, a missing host, a space in the path and port 0.
  for (const char* url : {"http://h/x", "https://h:8443/", "HTTP://H/", "h.example/x", "http://[::1]:80/"})
    EXPECT_TRUE(IsValidHttpUrl(url)) << url;
  for (const char* url : {"ftp://h/x", "file:///etc/passwd", "http://", "not a url", "http://h/a b", "", "http://h:0/"})
    EXPECT_FALSE(IsValidHttpUrl(url)) << url;
}

class TlsContextTest : public ::testing::Test {
 protected:
  // The provider and the hooks belong to the whole process, and the tests install lambdas that
  // refer to their own local variables. Clearing them here, which also happens when an ASSERT ends
  // a test early, keeps a later test from calling into variables that are gone.
  ~TlsContextTest() override {
    SetHttpServerCaBundleProvider(nullptr);
    ClearHttpHooks();
  }
};

// "0" turns verification off, "1" or empty asks the provider for a bundle, and any other value
// here is a path used as it stands. The provider must be asked only in the second case, once, with
// the request's URL and proxy.
TEST_F(TlsContextTest, VerifyCertValues) {
  std::vector<std::pair<std::string, std::string>> asked;
  SetHttpServerCaBundleProvider([&](std::string_view url, std::string_view proxy) {
    asked.emplace_back(url, proxy);
    return std::string("/reduced/bundle.pem");
  });
  struct Case {
    const char* value;
    bool verify;
    const char* ca_file;
    bool provider_asked;
  } cases[] = {
      {"0", false, "", false},
      {"1", true, "/reduced/bundle.pem", true},
      // Empty is the system bundle exactly like "1", never "no verification".
      {"", true, "/reduced/bundle.pem", true},
      {"/etc/kavo/ca.pem", true, "/etc/kavo/ca.pem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    asked.clear();
    const auto tls = InitHttpTlsContext("https://srv.example/kavo", c.value, {}, {}, nullptr, "http://proxy:3128");
    // ASSERT rather than EXPECT, since the lines below dereference the result; the same goes for
    // the size check before asked[0].
    ASSERT_TRUE(tls.has_value());
    EXPECT_EQ(tls->verify_peer, c.verify);
    EXPECT_EQ(tls->ca_bundle_file, c.ca_file);
    if (c.provider_asked) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].first, "https://srv.example/kavo");
      EXPECT_EQ(asked[0].second, "http://proxy:3128");
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
  // Not https: nothing to set up.
  EXPECT_FALSE(InitHttpTlsContext("http://srv.example/", "1", "c.pem", "k.pem", nullptr, "").has_value());
  EXPECT_FALSE(InitHttpTlsContext("not a url", "1", "", "", nullptr, "").has_value());
  // Without a provider "1" uses the system's store.
  SetHttpServerCaBundleProvider(nullptr);
  EXPECT_EQ(InitHttpTlsContext("https://srv/", "1", {}, {}, nullptr, "")->ca_bundle_file, "");
}

TEST_F(TlsContextTest, ClientCertificateAndCallbacks) {
  auto both = InitHttpTlsContext("https://srv/", "0", "/c.pem", "/k.pem", nullptr, "");
  EXPECT_EQ(both->client_certificate_file, "/c.pem");
  EXPECT_EQ(both->client_key_file, "/k.pem");
  // Certificate and key are taken as a pair or not at all: with the key missing, the certificate
  // is dropped too.
  auto one = InitHttpTlsContext("https://srv/", "0", "/c.pem", "", nullptr, "");
  EXPECT_EQ(one->client_certificate_file, "");
  EXPECT_EQ(one->client_key_file, "");

  // Without a callback of its own, the process-wide default is asked as it
  // is when the key is loaded (set after the options were made).
  SetDefaultOnGetPrivateKeyPassword([](const std::string& cert, const std::string&) { return "default:" + cert; });
  EXPECT_EQ(both->key_password("/c.pem", "/k.pem"), "default:/c.pem");
  auto own = InitHttpTlsContext("https://srv/", "0", "/c.pem", "/k.pem",
                                [](const std::string&, const std::string&) { return std::string("own"); }, "");
  EXPECT_EQ(own->key_password("/c.pem", "/k.pem"), "own");
  // The options made earlier look the default up at each call, so once the hooks are cleared they
  // answer with an empty password.
  ClearHttpHooks();
  EXPECT_EQ(both->key_password("/c.pem", "/k.pem"), "");

  std::string told;
  SetDefaultOnPrivateKeyError([&](const std::string& cert) { told = cert; });
  // The error callback is looked up just as late: this default was set long after the options were
  // made, and is still told.
  both->on_private_key_error("/c.pem");
  EXPECT_EQ(told, "/c.pem");
}

}  // namespace
}  // namespace kavo
