#include "clients/http_cookies.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/test_support.h"

namespace kavo {
namespace {

// An HTTP date `offset` seconds from now.
std::string HttpDateFromNow(int64_t offset) {
  const time_t t = std::time(nullptr) + offset;
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return buf;
}

constexpr const char* kUrl = "https://Srv.Example:8443/api/v3/login?x=1#top";

TEST(CookieParserTest, Lines) {
  struct Case {
    const char* what;
    std::string headers;
    KavoCookieArray expected;
  } cases[] = {
      {"attributes; Domain ignored",
       "Content-Type: text/plain\r\nSet-Cookie: a=1; Path=/; HttpOnly; Domain=other.example\r\n",
       {{"a", "1", "", "Srv.Example", "/", false, true}}},
      {"no blank after the colon", "Set-Cookie:a=1; Path=/\r\n", {}},
      {"any letter case, untrimmed name and value",
       "SET-COOKIE: sid= x y ;secure; EXPIRES=Wed, 21 Oct 2099 07:28:00 GMT;  path =/api; Max-Age=10\n",
       {{"sid", " x y ", "Wed, 21 Oct 2099 07:28:00 GMT", "Srv.Example", "/api", true, false}}},
      {"two cookies", "Set-Cookie: a=1\r\nset-cookie: b=2; Path=/\r\n",
       {{"a", "1", "", "Srv.Example", "", false, false}, {"b", "2", "", "Srv.Example", "/", false, false}}},
      {"no value", "Set-Cookie: flag\r\n", {{"flag", "", "", "Srv.Example", "", false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseSetCookieHeader(kUrl, c.headers), c.expected);
  }
  EXPECT_TRUE(ParseSetCookieHeader("not a url", "Set-Cookie: a=1\r\n").empty());
}

TEST(CookieManagerTest, OneCookiePerHostAndPath) {
  KavoCookieManager jar;
  // Two cookies of one answer for the same host and path: the second wins.
  jar.SetCookiesFromHeaders("http://srv/x", "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/\r\n");
  ASSERT_EQ(jar.Cookies().size(), 1u);
  EXPECT_EQ(jar.Cookies()[0].name, "b");
  // Host and path compared without regard to case.
  jar.SetCookiesFromHeaders("http://SRV/y", "Set-Cookie: c=3; Path=/\r\n");
  ASSERT_EQ(jar.Cookies().size(), 1u);
  EXPECT_EQ(jar.Cookies()[0].name, "c");
  jar.SetCookiesFromHeaders("http://srv/y", "Set-Cookie: d=4; Path=/api\r\n");
  jar.SetCookiesFromHeaders("http://other/", "Set-Cookie: e=5\r\n");
  EXPECT_EQ(jar.Cookies().size(), 3u);
  // A URL that does not parse changes nothing.
  jar.SetCookiesFromHeaders("not a url", "Set-Cookie: f=6\r\n");
  EXPECT_EQ(jar.Cookies().size(), 3u);
}

TEST(CookieManagerTest, WhichCookiesARequestCarries) {
  KavoCookieManager jar;
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: root=1; Path=/\r\n");
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: api=2; Path=/api\r\n");
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: nopath=3\r\n");
  jar.SetCookiesFromHeaders("https://srv/", "Set-Cookie: secret=4; Path=/login; Secure\r\n");
  jar.SetCookiesFromHeaders("http://elsewhere/", "Set-Cookie: other=5; Path=/\r\n");
  struct Case {
    const char* url;
    const char* header;
  } cases[] = {
      {"http://srv/api", "Cookie: root=1\nCookie: api=2\nCookie: nopath=3"},
      {"http://SRV/api?q=1", "Cookie: root=1\nCookie: api=2\nCookie: nopath=3"},
      // Exact path match: no prefix matching.
      {"http://srv/api/v3/login", "Cookie: root=1\nCookie: nopath=3"},
      {"http://srv", "Cookie: root=1\nCookie: nopath=3"},
      // A Secure cookie goes only over https.
      {"http://srv/login", "Cookie: root=1\nCookie: nopath=3"},
      {"https://srv/login", "Cookie: root=1\nCookie: nopath=3\nCookie: secret=4"},
      {"http://elsewhere/x", "Cookie: other=5"},
      {"http://nobody/", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(jar.GetCookieHeader(c.url), c.header);
  }
}

TEST(CookieManagerTest, ExpiryComparesUtcWithUtc) {
  // A zone far ahead of UTC: comparing the UTC expiry with the local time
  // would drop a cookie that still has an hour to live.
  ::kavo::testing::ScopedEnv tz("TZ", "Etc/GMT-12");
  tzset();
  KavoCookieManager jar;
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: live=1; Path=/a; Expires=" + HttpDateFromNow(3600) + "\r\n");
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: dead=1; Path=/b; Expires=" + HttpDateFromNow(-3600) + "\r\n");
  // The expired one is stored, then dropped by the next store, read or
  // clear.
  EXPECT_EQ(jar.Cookies().size(), 2u);
  EXPECT_EQ(jar.GetCookieHeader("http://srv/a"), "Cookie: live=1");
  EXPECT_EQ(jar.Cookies().size(), 1u);
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: odd=1; Path=/c; Expires=someday\r\n");
  const KavoCookieArray left = jar.Cookies();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "live");
  EXPECT_EQ(left[1].name, "odd");  // not a date: never expires
  // A server deletes a cookie by setting it expired.
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: live=; Path=/a; Expires=" + HttpDateFromNow(-10) + "\r\n");
  jar.RemoveExpired();
  ASSERT_EQ(jar.Cookies().size(), 1u);
  EXPECT_EQ(jar.Cookies()[0].name, "odd");
  tzset();
}

TEST(CookieManagerTest, ClearForUrlAndJson) {
  KavoCookieManager jar;
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: a=1\r\n");
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: b=2; Path=/api\r\n");
  jar.SetCookiesFromHeaders("http://srv/", "Set-Cookie: c=3; Path=/\r\n");
  jar.SetCookiesFromHeaders("https://other/", "Set-Cookie: d=4; Path=/api; Secure; HttpOnly\r\n");
  EXPECT_EQ(jar.AsJson(),
            R"({"a":{"Value":"1","Expires":"","Domain":"srv","Path":"","Secure":false,"HttpOnly":false},)"
            R"("b":{"Value":"2","Expires":"","Domain":"srv","Path":"/api","Secure":false,"HttpOnly":false},)"
            R"("c":{"Value":"3","Expires":"","Domain":"srv","Path":"/","Secure":false,"HttpOnly":false},)"
            R"("d":{"Value":"4","Expires":"","Domain":"other","Path":"/api","Secure":true,"HttpOnly":true}})");
  // Removes the host's cookies without a path and those of exactly the
  // request path; "/" is a path of its own here.
  jar.ClearForURL("http://SRV/api");
  KavoCookieArray left = jar.Cookies();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "c");
  EXPECT_EQ(left[1].name, "d");
  jar.ClearForURL("not a url");
  EXPECT_EQ(jar.Cookies().size(), 2u);
}

}  // namespace
}  // namespace kavo
