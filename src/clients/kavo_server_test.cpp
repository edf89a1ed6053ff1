// KavoServer's settings: URL, ini and JSON loading, saving, copying and the
// names derived from them. Requests are in kavo_server_session_test.cpp.

#include "clients/kavo_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/errors.h"
#include "base/ini_file.h"
#include "clients/session_state.h"
#include "packaging/zip_utils.h"
#include "support/test_support.h"

namespace kavo {
namespace {

// Drives KavoServer through its setters and loaders, then checks what the getters, the derived
// names and the change flags report. The fixture gives a test its own folder and points HOME at
// it, so paths built from the home directory land there and not in the real one. The folder member
// comes first because the initializers of the other two read it, and members are initialized in
// declaration order. The tests of error texts and edited rows use neither folder nor HOME and run
// without the fixture.
class KavoServerSettings : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", dir_.str()};
  std::string ini_ = dir_ / "kavo-get.ini";
};

TEST_F(KavoServerSettings, UrlIsKeptWithoutTrailingSlashes) {
  KavoServer server;
  server.SetKavoServerURL("https://Srv.test:8443/base/sub//");
  EXPECT_EQ(server.GetKavoServerURL(), "https://Srv.test:8443/base/sub");
  EXPECT_EQ(server.UrlPathPrefix(), "base/sub");
  EXPECT_EQ(server.RootURL(), "https://Srv.test:8443");
  EXPECT_TRUE(server.IsConfigUpdated());
  // Several arguments are read as name, value pairs and escaped: a=1, then b with its space as
  // %20.
  EXPECT_EQ(server.BuildRequestURL("api/v3/x", {"a", "1", "b", "x y"}), "base/sub/api/v3/x?a=1&b=x%20y");
  // A lone argument is a finished query: its "=" and "&" go through unescaped. When it is empty,
  // as in the next check, not even the "?" is added.
  EXPECT_EQ(server.BuildRequestURL("api/v3/x", {"ready=1&b=2"}), "base/sub/api/v3/x?ready=1&b=2");
  EXPECT_EQ(server.BuildRequestURL("api/v3/x", {""}), "base/sub/api/v3/x");

  server.SetIsConfigUpdated(false);
  server.SetKavoServerURL("https://Srv.test:8443/base/sub");  // the stored text: no change
  EXPECT_FALSE(server.IsConfigUpdated());
  // The comparison takes the argument before its slashes are cut, so the flag rises although the
  // URL kept afterwards is the same as before.
  server.SetKavoServerURL("https://Srv.test:8443/base/sub/");  // another text: a change
  EXPECT_TRUE(server.IsConfigUpdated());
  // The name comes from host and path: the port 8443 is left out and each slash becomes an
  // underscore.
  EXPECT_EQ(server.GetName(), "Srv.test_base_sub");
}

TEST_F(KavoServerSettings, LoadFromIniTable) {
  // The sections differ in what they leave out, to show the fallback to [global] key by key:
  // [other] has a proxy but no switch for it, [proxied] has the switch but no proxy.
  testing::WriteFile(ini_,
                     "[global]\nverify_cert=/ca/global.crt\nclient_certificate=/global.crt\ntimeout=1000\n"
                     "http_proxy=http://global-proxy:3128\n"
                     "[other]\nkavo_server=https://srv/\nhttp_proxy=http://proxy:3128\nclient_private_key=/k.pem\n"
                     "enabled=0\nspn_domain=CORP.TEST\nhttp_keep_alive_ms=5\n"
                     "[proxied]\nkavo_server=https://srv2\nuse_http_proxy_for_server=1\n");
  KavoServer server;
  server.LoadFromIni(ini_, "other", true);
  EXPECT_EQ(server.GetKavoServerURL(), "https://srv");
  EXPECT_EQ(server.GetHttpProxy(), "");  // no use_http_proxy_for_server
  EXPECT_EQ(server.GetServerCABundle(), "/ca/global.crt");
  EXPECT_EQ(server.GetDefaultTimeOutMS(), 1000);
  EXPECT_EQ(server.GetHttpKeepAliveMS(), 5);
  // Inheriting here would pair /global.crt with the section's own /k.pem.
  EXPECT_EQ(server.ConfiguredClientCertificatePath(), "");  // not taken from global
  EXPECT_EQ(server.ConfiguredClientPrivateKeyPath(), "/k.pem");
  EXPECT_FALSE(server.GetEnabled());
  EXPECT_EQ(server.GetSPNDomain(), "CORP.TEST");
  EXPECT_FALSE(server.IsConfigUpdated());
  EXPECT_EQ(server.GetConfigSection(), "other");

  // The same object is loaded again on purpose: enabled=0 from [other] must not survive into
  // [proxied], which has no such key.
  server.LoadFromIni(ini_, "proxied", true);
  EXPECT_EQ(server.GetHttpProxy(), "http://global-proxy:3128");
  EXPECT_TRUE(server.GetEnabled());

  // With no file to read, the reset alone decides the values, and the empty section name becomes
  // "global".
  server.LoadFromIni(dir_ / "missing.ini", "", true);
  EXPECT_EQ(server.GetKavoServerURL(), "");
  EXPECT_EQ(server.GetServerCABundle(), "1");
  EXPECT_EQ(server.GetConfigSection(), "global");
}

TEST_F(KavoServerSettings, SaveToIniWritesOnlyWhatChanged) {
  testing::WriteFile(ini_, "[global]\nhttp_proxy=http://kept:1\n");
  KavoServer server;
  // SaveToIni takes no path: it writes back to the file and section given to this load.
  server.LoadFromIni(ini_, "", false);
  server.SetKavoServerURL("https://srv");
  server.SaveToIni();
  ZuvIniFile ini(ini_);
  EXPECT_EQ(ini.ReadString("global", "kavo_server", ""), "https://srv");
  EXPECT_EQ(ini.ReadString("global", "http_proxy", ""), "http://kept:1");
  // Accepts a missing key or an explicit false. The default of true passed to ReadBool makes sure
  // that a missing key can only pass through the first half.
  EXPECT_TRUE(ini.ValueExists("global", "use_http_proxy_for_server") == false ||
              !ini.ReadBool("global", "use_http_proxy_for_server", true));
  EXPECT_FALSE(ini.ValueExists("global", "verify_cert"));
  EXPECT_FALSE(ini.ValueExists("global", "timeout"));
  EXPECT_FALSE(ini.ValueExists("global", "enabled"));
  EXPECT_FALSE(server.IsConfigUpdated());
}

TEST_F(KavoServerSettings, LoadFromJsonTable) {
  KavoServer server;
  // Set to "0" beforehand so that the "1" expected below can only come from the reset.
  server.SetServerCABundle("0");
  // A reset keeps verification on when the document does not say.
  server.LoadFromJson(Json{{"kavo_server", "https://srv"}}, "", true);
  EXPECT_EQ(server.GetServerCABundle(), "1");
  EXPECT_TRUE(server.IsConfigUpdated());

  const Json doc = {
      {"servers", {{"main", {{"kavo_server", "https://srv2/"}, {"verify_cert", "/etc/corp/corp.crt"},
                             {"http_proxy", "http://p:1"}, {"use_http_proxy_for_server", false},
                             {"timeout", "2500"}, {"spn_domain", "D"}}}}},
      {"server_certificates", {{"/etc/corp/corp.crt", "-----BEGIN CERTIFICATE-----\n"}}}};
  // The dotted name walks down the document, "servers" then "main", while server_certificates is
  // still found at the root. The timeout is given as text, "2500", and must arrive as a number.
  server.LoadFromJson(doc, "servers.main", false);
  EXPECT_EQ(server.GetKavoServerURL(), "https://srv2");
  EXPECT_EQ(server.GetHttpProxy(), "");
  EXPECT_EQ(server.GetDefaultTimeOutMS(), 2500);
  EXPECT_EQ(server.GetSPNDomain(), "D");
  // The certificate's text travels in the document under the same path as verify_cert. It is
  // written into the object's own folder under the leaf name corp.crt, and the setting then points
  // to that copy, so /etc/corp/corp.crt need not exist on this machine.
  const std::string bundle = server.GetServerCABundle();
  EXPECT_EQ(bundle, server.GetTempDir() + "/server/corp.crt");
  EXPECT_EQ(testing::ReadFile(bundle), "-----BEGIN CERTIFICATE-----\n");

  server.LoadFromJson(Json{{"verify_cert", "0"}}, "", false);
  EXPECT_EQ(server.GetServerCABundle(), "0");

  // The object's folder goes with it.
  std::string folder;
  {
    KavoServer other;
    folder = other.GetTempDir();
    // Shows that the folder was really made, so that its absence later means a deletion.
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(KavoServerSettings, NamesDerivedFromTheSettings) {
  KavoServer server("app");
  server.SetKavoServerURL("https://srv/a");
  // The hash of the URL keeps one user's tokens for two servers apart; the "app" given to the
  // constructor plays no part in this key.
  EXPECT_EQ(server.GetTokenKey("bob"), "token_" + Sha256Hex("https://srv/a") + "_bob");
  KavoServer other;
  other.SetKavoServerURL("https://srv/b");
  EXPECT_NE(server.GetTokenKey("bob"), other.GetTokenKey("bob"));

  server.SetUser("bob");
  const std::string identity = std::to_string(getpid()) + "#app#https://srv/a#bob";
  EXPECT_EQ(server.GetTempClientCertBaseName(), "tc-" + Md5Hex(identity));
  EXPECT_EQ(server.GetTempClientCertPath(), dir_ / (".local/kavo/tmp/tc-" + Md5Hex(identity) + ".crt"));
  EXPECT_EQ(server.GetTempClientKeyPath(), dir_ / (".local/kavo/tmp/tc-" + Md5Hex(identity) + ".pem"));
}

TEST_F(KavoServerSettings, ContextSidesOfTheSettings) {
  KavoServer server;
  // Without a session or a user the token goes nowhere.
  server.SetAuthToken("t");
  EXPECT_EQ(server.GetAuthToken(), "");
  server.SetUser("u");
  // Must be set again: the token given before there was a user was dropped, not held back for
  // later.
  server.SetAuthToken("t");
  EXPECT_EQ(server.GetAuthToken(), "t");
  server.SetAuthToken("");
  EXPECT_EQ(server.GetAuthToken(), "");
  // No entry at all, rather than one holding an empty text.
  EXPECT_EQ(server.GetSession()->PasswordsCount(), 0u);

  // Configured certificate paths read empty while the file is missing.
  const std::string cert = dir_ / "c.crt";
  server.SetClientCertificatePath(cert);
  // The file is looked for at the time of the call: the same setting reads as the path once the
  // file is written, without being set again.
  EXPECT_EQ(server.GetClientCertificatePath(), "");
  testing::WriteFile(cert, "x");
  EXPECT_EQ(server.GetClientCertificatePath(), cert);

  // Only connection settings mark the connection.
  KavoServer fresh;
  fresh.SetDefaultTimeOutMS(5);
  fresh.SetSPNDomain("D");
  EXPECT_TRUE(fresh.IsConfigUpdated());
  // Timeout and SPN domain need saving but leave the open connection usable, so they raise only
  // the first flag; the proxy raises this one too.
  EXPECT_FALSE(fresh.RebuildClient());
  fresh.SetHttpProxy("http://p:1");
  EXPECT_TRUE(fresh.RebuildClient());

  // A copy shares the session and reports the certificate.
  KavoServer copy;
  copy.AssignFrom(server);
  // The very same session object, so a password or cookie stored through one server is seen by the
  // other.
  EXPECT_EQ(copy.GetSession(), server.GetSession());
  EXPECT_EQ(copy.ConfiguredClientCertificatePath(), cert);
}

TEST_F(KavoServerSettings, KeyPasswordFromTheSessionFirst) {
  KavoServer server;
  server.SetOnGetPrivateKeyPassword([](const std::string&, const std::string&) { return std::string("asked"); });
  EXPECT_EQ(server.DoGetPrivateKeyPassword("/c.crt", "/k.pem"), "asked");
  // Stored under the certificate's path, not the key's. The callback is still set, so "stored"
  // proves that the session is asked before it.
  server.GetSession()->SetPassword("/c.crt", "stored");
  EXPECT_EQ(server.DoGetPrivateKeyPassword("/c.crt", "/k.pem"), "stored");
}

TEST(ExtractErrorMessage, TitleMsgOrBody) {
  const struct {
    std::string body, expected;
  } cases[] = {
      {"<html><head><title>502 Bad Gateway</title></head></html>", "502 Bad Gateway"},
      {"<html><body>no title</body></html>", ""},
      // Only a page that starts exactly so is HTML here.
      {"<HTML><title>x</title>", "<HTML><title>x</title>"},
      {R"({"success": false, "msg": "package locked"})", "package locked"},
      {R"({"success": false})", R"({"success": false})"},
      {"plain words", "plain words"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractErrorMessage(c.body), c.expected) << c.body;
}

TEST(KavoServerRows, EditedRowsAreNotApplied) {
  const Json clean = JsonParse(R"([{"uuid": "a"}, {"uuid": "b", "_edited": false}])");
  const Json edited = JsonParse(R"({"first": {"uuid": "a"}, "second": {"uuid": "b", "_edited": true}})");
  // Null and plain text hold no rows and are skipped, not refused. A row counts as edited only
  // when "_edited" is true: missing or false is clean.
  EXPECT_FALSE(KavoServer::SOHasUpdates({clean, Json(), Json("text")}));
  EXPECT_TRUE(KavoServer::SOHasUpdates({clean, edited}));
  EXPECT_TRUE(KavoServer::SOApplyUpdates({clean}));
  // One edited row in one of the values is enough to raise, even after a clean value. In that
  // document the rows are the members of an object, not of an array.
  EXPECT_THROW(KavoServer::SOApplyUpdates({clean, edited}), ENotImplemented);
}

}  // namespace
}  // namespace kavo
