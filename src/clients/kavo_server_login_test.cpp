// KavoServer's login helpers and rights tests that need no server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "clients/kavo_server.h"
#include "clients/session_state.h"
#include "platform/json.h"

namespace kavo {
namespace {

// Checks the client-side login and rights logic that works on data already in memory. The password
// splitter is a plain table of inputs and outputs. The rights tests share a fixture that names a
// user and injects ACLs as JSON, after which the Has... and CanEdit... calls answer from that
// JSON. The last test fills a session with a token, a password and a cookie, clears it and checks
// what is left.
TEST(SplitPasswordAndOtp, Table) {
  struct Case {
    std::string text, password, otp;
    bool digits;
  } cases[] = {
      {"secret{123456}", "secret", "123456", true},
      {"{123456}", "", "123456", true},
      // Six non-digits in braces are split all the same, but say so.
      {"secret{abcdef}", "secret", "abcdef", false},
      {"secret{12345}", "secret{12345}", "", false},
      {"secret{1234567}", "secret{1234567}", "", false},
      {"secret", "secret", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    // Both outputs start with stale text, so the rows that expect an empty string prove that the
    // function overwrites them even when it finds nothing to split.
    std::string password = "x", otp = "y";
    EXPECT_EQ(SplitPasswordAndOtp(c.text, password, otp), c.digits) << c.text;
    EXPECT_EQ(password, c.password) << c.text;
    EXPECT_EQ(otp, c.otp) << c.text;
  }
}

class KavoServerRights : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetKavoServerURL("http://127.0.0.1:9/kavo");
    server_.SetUser("alice");
  }
  // Sets the ACLs straight from JSON text, so that the rights checks have data without asking a
  // server.
  void Acls(const char* json) { server_.SetUserAcls(JsonParse(json)); }
  KavoServer server_{"tests"};
};

TEST_F(KavoServerRights, HasUserAcl) {
  // A boolean answers for whatever target is asked. A list grants the targets it holds, "*" grants
  // all of them, and an empty target is granted by a list that holds something. The number 3
  // refuses "x" yet grants the empty target. Names and targets are compared with case, so "Edit"
  // does not answer for "edit".
  Acls(R"({"view": true, "deny": false, "hosts": ["h1", "h2"], "all": ["*"], "odd": 3, "Edit": true})");
  struct Case {
    const char* target;
    const char* acl;
    bool expected;
  } cases[] = {
      {"", "view", true},     {"x", "view", true},     {"", "deny", false},  {"h1", "hosts", true},
      {"h3", "hosts", false}, {"", "hosts", true},     {"H1", "hosts", false}, {"any", "all", true},
      {"x", "odd", false},    {"", "odd", true},       {"", "edit", false},  {"", "missing", false},
      {"", "admin", false},
  };
  for (const Case& c : cases) EXPECT_EQ(server_.HasUserAcl(c.target, c.acl), c.expected) << c.target << " " << c.acl;

  // "admin" grants everything; without a user nothing is granted.
  Acls(R"({"admin": true})");
  EXPECT_TRUE(server_.HasUserAcl("x", "whatever"));
  server_.SetUser("");
  EXPECT_FALSE(server_.HasUserAcl("x", "admin"));
}

TEST_F(KavoServerRights, HasAnyUserAcl) {
  // For target "t2" and the names a, b, c: "a" does not hold it, "b" is false and ends the search,
  // so "c" is not reached. With "c" before "b" the answer is true. The number in "e" is passed
  // over, and one matching target out of several is enough.
  Acls(R"({"a": ["t1"], "b": false, "c": true, "d": ["*"], "e": 1, "admin": ["root"]})");
  struct Case {
    std::vector<std::string> targets, acls;
    bool expected;
  } cases[] = {
      {{"t1"}, {"a"}, true},
      {{"t2"}, {"a"}, false},
      // The first boolean entry decides, in the order of the names.
      {{"t2"}, {"a", "b", "c"}, false},
      {{"t2"}, {"a", "c", "b"}, true},
      {{"t2"}, {"missing", "e", "d"}, true},
      {{}, {"a"}, true},
      // "admin" holding targets grants every empty target.
      {{}, {"missing"}, true},
      {{"root"}, {"missing"}, true},
      {{"t9"}, {"missing"}, false},
      {{"t9", "t1"}, {"a"}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server_.HasAnyUserAcl(c.targets, c.acls), c.expected)
        << JsonToText(Json(c.targets)) << " " << JsonToText(Json(c.acls));
}

TEST_F(KavoServerRights, CanEditPackage) {
  // "*" stands for a run of characters that may be empty, so "a**b" takes both "ab" and
  // "a-long-b". "?" stands for exactly one, so "x?z" takes "xyz" but not "xyyz".
  Acls(R"({"edit_base_package": ["tis-*", "x?z", "a**b", "exact", "b[c]d"], "edit_group_package": true,
           "edit_host_package": false, "edit_unit_package": 5})");
  struct Case {
    // The kind picks the ACL entry: "base" is looked up as "edit_base_package". "profile" has no
    // entry and is refused even for an empty name.
    const char* kind;
    const char* name;
    bool expected;
  } cases[] = {
      {"base", "tis-firefox", true}, {"base", "TIS-firefox", false}, {"base", "xyz", true},
      {"base", "xyyz", false},       {"base", "ab", true},           {"base", "a-long-b", true},
      {"base", "exact", true},       {"base", "other", false},       {"base", "", true},
      {"group", "any", true},        {"host", "any", false},         {"unit", "any", false},
      {"unit", "", true},            {"profile", "", false},
      // No character sets: "[" stands for itself.
      {"base", "b[c]d", true},       {"base", "bcd", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server_.CanEditPackage(c.kind, c.name), c.expected) << c.kind << " " << c.name;
  Acls(R"({"admin": true})");
  EXPECT_TRUE(server_.CanEditPackage("anything", "x"));
}

TEST_F(KavoServerRights, ClearAuthenticationKeepsTheUserAndForgetsSecrets) {
  std::shared_ptr<KavoSession> session = server_.GetSession();
  server_.SetAuthToken("tok");
  session->SetPassword(server_.HostPasswordKey(), "pw");
  // The path /kavo covers /kavo/x, so this cookie would be sent there. Otherwise the empty header
  // expected after the clearing would prove nothing.
  session->GetCookieManager()->SetCookiesFromHeaders("http://127.0.0.1:9/kavo/x", "Set-Cookie: s=1; Path=/kavo");
  EXPECT_EQ(server_.GetUserPassword(), "pw");
  Acls(R"({"admin": true})");

  server_.ClearAuthentication();
  EXPECT_EQ(server_.GetUser(), "alice");
  EXPECT_EQ(server_.GetAuthToken(), "");
  EXPECT_EQ(session->GetCookieManager()->GetCookieHeader("http://127.0.0.1:9/kavo/x"), "");
  EXPECT_TRUE(server_.RebuildClient());
  try {
    // A forgotten password shows as an exception, not as an empty string.
    server_.GetUserPassword();
    ADD_FAILURE() << "no raise";
  } catch (const EKavoException& e) {
    EXPECT_STREQ(e.what(), "No password available yet");
  }
  // The ACLs are read again; without a server they are empty.
  server_.SetKavoServerURL("");
  EXPECT_FALSE(server_.HasUserAcl("", "admin"));
}

}  // namespace
}  // namespace kavo
