#include "platform/uri.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

struct ParsedCase {
  const char* text;
  const char* scheme;
  bool explicit_scheme;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  bool explicit_port;
  const char* path;
  const char* query;
  const char* fragment;
};

TEST(ParseUriTest, SplitsEveryPart) {
  const ParsedCase cases[] = {
      {"https://srv.example.org/kavo", "https", true, "", "", "srv.example.org", "443", false,
       "kavo", "", ""},
      {"http://srv", "http", true, "", "", "srv", "80", false, "", "", ""},
      {"HTTPS://Srv:8443/api/v3/hosts?limit=5&x=1#top", "https", true, "", "", "Srv", "8443", true,
       "api/v3/hosts", "limit=5&x=1", "top"},
      {"http://srv:0080/", "http", true, "", "", "srv", "80", true, "", "", ""},
      {"http://srv:/x", "http", true, "", "", "srv", "80", false, "x", "", ""},
      {"https://bob:s%40cr%3At@srv/a", "https", true, "bob", "s@cr:t", "srv", "443", false, "a",
       "", ""},
      {"http://a@b@srv/", "http", true, "a@b", "", "srv", "80", false, "", "", ""},
      {"http://[::1]:8080/p", "http", true, "", "", "::1", "8080", true, "p", "", ""},
      {"https://[2001:db8::5]/", "https", true, "", "", "2001:db8::5", "443", false, "", "", ""},
      {"proxy.lan:3128", "http", false, "", "", "proxy.lan", "3128", true, "", "", ""},
      {"srv/kavo", "http", false, "", "", "srv", "80", false, "kavo", "", ""},
      {"  https://srv/kavo/\n", "https", true, "", "", "srv", "443", false, "kavo/", "", ""},
      {"http://srv?a=b", "http", true, "", "", "srv", "80", false, "", "a=b", ""},
      {"wss://srv/ws", "wss", true, "", "", "srv", "443", false, "ws", "", ""},
      {"ldaps://dc1.corp", "ldaps", true, "", "", "dc1.corp", "636", false, "", "", ""},
      {"ftp://srv/f", "ftp", true, "", "", "srv", "", false, "f", "", ""},
      {"file:///var/cache/Packages", "file", true, "", "", "", "", false, "var/cache/Packages", "",
       ""},
      {"file://localhost/tmp/a%20b", "file", true, "", "", "localhost", "", false, "tmp/a%20b",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = ParseUri(c.text);
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->explicit_scheme, c.explicit_scheme);
    EXPECT_EQ(uri->user, c.user);
    EXPECT_EQ(uri->password, c.password);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->explicit_port, c.explicit_port);
    EXPECT_EQ(uri->path, c.path);
    EXPECT_EQ(uri->query, c.query);
    EXPECT_EQ(uri->fragment, c.fragment);
  }
}

TEST(ParseUriTest, RefusesWhatIsNotAUrl) {
  const char* const cases[] = {
      "",
      "   ",
      "not a url",                       // blanks inside
      "https://",                        // no host
      "http:///path",                    // no host
      "//srv/path",                      // no scheme and no host
      "http://srv:port/",                // port not a number
      "http://srv:0/",                   // port 0
      "http://srv:65536/",               // port too large
      "http://srv:123456/",              // port too long
      "http://[::1/",                    // bracket not closed
      "http://[not-an-ip]/",             // bracket holds no IPv6 address
      "http://[::1]x/",                  // junk after the bracket
      "http://::1/",                     // IPv6 without brackets
      "http://srv/a\r\nHost: evil",      // would split an HTTP request
      "http://srv/a\tb",                 // control character
      "http://srv/\x7f",                 // DEL
      "http://sr<v>/",                   // characters no host name holds
      "http://s%72v/",                   // encoded host
      "mailto:someone",                  // "someone" is not a port
      "c:\\temp\\x",                     // a Windows path
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseUri(text).has_value());
  }
}

TEST(ParseUriTest, DerivedParts) {
  struct Case {
    const char* text;
    const char* root;
    const char* request_path;
    const char* address;
    const char* rebuilt;
    uint16_t port;
  };
  const Case cases[] = {
      {"https://srv/kavo", "https://srv", "/kavo", "kavo", "https://srv/kavo", 443},
      {"https://srv:443/kavo", "https://srv", "/kavo", "kavo", "https://srv/kavo", 443},
      {"http://srv:8080", "http://srv:8080", "/", "", "http://srv:8080/", 8080},
      {"https://srv/a/b?x=1#f", "https://srv", "/a/b", "a/b?x=1", "https://srv/a/b?x=1#f", 443},
      {"http://[fe80::1]:81/x", "http://[fe80::1]:81", "/x", "x", "http://[fe80::1]:81/x", 81},
      {"https://u:p%20w@srv/", "https://srv", "/", "", "https://u:p%20w@srv/", 443},
      {"srv", "http://srv", "/", "", "http://srv/", 80},
      {"file:///tmp/x", "file://", "/tmp/x", "tmp/x", "file:///tmp/x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = ParseUri(c.text);
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->Root(), c.root);
    EXPECT_EQ(uri->RequestPath(), c.request_path);
    EXPECT_EQ(uri->Address(), c.address);
    EXPECT_EQ(uri->ToString(), c.rebuilt);
    EXPECT_EQ(uri->PortNumber(), c.port);
  }
}

TEST(ParseUriTest, FilePathIsDecoded) {
  auto uri = ParseUri("file:///srv/My%20Repo/Packages");
  ASSERT_TRUE(uri.has_value());
  EXPECT_TRUE(uri->IsFile());
  EXPECT_EQ(uri->FilePath(), "/srv/My Repo/Packages");
}

TEST(DefaultPortOfSchemeTest, KnownSchemes) {
  EXPECT_EQ(DefaultPortOfScheme("http"), "80");
  EXPECT_EQ(DefaultPortOfScheme("HTTPS"), "443");
  EXPECT_EQ(DefaultPortOfScheme("ws"), "80");
  EXPECT_EQ(DefaultPortOfScheme("wss"), "443");
  EXPECT_EQ(DefaultPortOfScheme("ldap"), "389");
  EXPECT_EQ(DefaultPortOfScheme("ldaps"), "636");
  EXPECT_EQ(DefaultPortOfScheme("file"), "");
  EXPECT_EQ(DefaultPortOfScheme("gopher"), "");
}

TEST(UriEncodingTest, EncodeAndDecode) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"My Issuer", "My%20Issuer"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"100%", "100%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(UriEncode(c.plain), c.encoded);
    EXPECT_EQ(UriDecode(c.encoded), c.plain);
  }
  // Malformed escapes are kept as written; "+" is not a blank here.
  EXPECT_EQ(UriDecode("a%2"), "a%2");
  EXPECT_EQ(UriDecode("%zz%4a"), "%zzJ");
  EXPECT_EQ(UriDecode("a+b"), "a+b");
}

TEST(MaskUriPasswordTest, HidesThePasswordOnly) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"http://user:s3cret@host/x?a=b", "http://user:***@host/x?a=b"},
      {"https://user:p%40ss@[::1]:8443/", "https://user:***@[::1]:8443/"},
      // The last "@" of the authority ends the credentials, as in ParseUri.
      {"http://u:a@b@host", "http://u:***@host"},
      // Texts that do not parse are masked all the same.
      {"http://user:pass word@host/x", "http://user:***@host/x"},
      {"  user:pw@proxy:3128", "  user:***@proxy:3128"},
      {"http://user:@host/", "http://user:***@host/"},
      // Nothing to hide.
      {"http://user@host/", "http://user@host/"},
      {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
      {"proxy:3128", "proxy:3128"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskUriPassword(c.text), c.masked);
  }
}

}  // namespace
}  // namespace kavo
