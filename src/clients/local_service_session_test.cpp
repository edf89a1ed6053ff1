// The local agent service client against the fake service
// (tests/servers/local_service.py): one HTTPS instance with a self-signed
// certificate pinned as "localservice.crt", shared by the tests of this
// process; a plain one for disable_tls.

#include "clients/local_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/errors.h"
#include "base/identity.h"
#include "base/settings.h"
#include "platform/aes.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/json.h"
#include "resources/local_service_messages.h"
#include "support/local_service_fake.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::FakeLocalService;

using LocalServiceClient = testing::FakeLocalServiceTest<FakeLocalService::kTls>;

TEST_F(LocalServiceClient, LocalTokenExchangeSendsBasicWithEmptyPasswordAndASecret) {
  EXPECT_EQ(GetLocalServiceToken(), "local-" + GetUserAtDomain());
  const Json requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "localtoken");
  EXPECT_TRUE(request["tls"].get<bool>());
  // Basic authorization encodes "user:password", so an empty password shows as a text ending in
  // the colon.
  EXPECT_EQ(testing::RequestHeader(request, "Authorization"),
            "Basic " + Base64Encode(GetUserAtDomain() + ":"));
  EXPECT_EQ(testing::RequestHeader(request, "Content-Type"), "application/json");
  EXPECT_EQ(AsciiLowerText(testing::RequestHeader(request, "Connection")), "close");
  const Json body = JsonParse(request["body"].get<std::string>());
  // The secret is the only member sent; the user name travels in the header alone.
  ASSERT_EQ(body.size(), 1u);
  const std::string secret = body["secret"].get<std::string>();
  EXPECT_EQ(secret.size(), 64u);
  // Accepts 0x21 to 0x7e, that is printable ASCII without the space.
  for (const char c : secret) EXPECT_TRUE(c > 0x20 && c < 0x7f) << secret;
}

// The answer forms of a token exchange, and what happens to a token file.
TEST_F(LocalServiceClient, TokenExchangeAnswers) {
  testing::TempDir dir;
  const std::string user = GetUserAtDomain();
  // `make` runs inside the loop, so each fixture is created just before its case. An empty path
  // has two meanings: in the accepted case the fake names a file of its own, in a refused case the
  // fixture could not be made.
  struct FileCase {
    const char* name;
    std::function<std::string()> make;  // the path to answer
    bool accepted;
  };
  const std::string missing = dir / "missing";
  const std::vector<FileCase> cases = {
      {"file of the exchange", [&] { return std::string(); }, true},
      {"missing file", [&] { return missing; }, false},
      {"symlink",
       [&] {
         testing::WriteFile(dir / "target", std::string(48, 't'));
         std::filesystem::create_symlink(dir / "target", dir / "link");
         return dir / "link";
       },
       false},
      {"file of another owner",
       [&] {
         // The test process owns what it writes, so the file has to be given away. Uid 65534 is
         // neither root nor, when the chown succeeds as root, the current user, which is what the
         // owner check needs to refuse it.
         const std::string path = dir / "foreign";
         testing::WriteFile(path, "x");
         if (::chown(path.c_str(), 65534, 65534) != 0) return std::string();
         return path;
       },
       false},
      {"file that does not decrypt",
       [&] {
         // 48 bytes are three whole AES blocks of 16, so the length alone does not give the
         // content away as unusable.
         const std::string path = dir / "garbage";
         testing::WriteFile(path, std::string(48, 'g'));
         return path;
       },
       false},
      {"folder", [&] { return dir.str(); }, false},
  };
  for (const FileCase& test : cases) {
    SCOPED_TRACE(test.name);
    fake_->Reset();
    const std::string path = test.make();
    // Without root the chown case is skipped; with root a failed chown is a real error of the test
    // and is reported as one.
    if (!test.accepted && path.empty()) {
      if (::geteuid() != 0) continue;  // chown needs root
      ADD_FAILURE() << "could not make the fixture";
      continue;
    }
    // The path is added to the script only for refused cases. In this mode a refused file must
    // still give an empty token, with no fallback to another member of the reply.
    Json script = {{"mode", "both"}};
    if (!path.empty()) script["token_filepath"] = path;
    fake_->Script("localtoken", Json::array({script}));
    const std::string token = GetLocalServiceToken();
    if (test.accepted) {
      EXPECT_EQ(token, "local-" + user);
    } else {
      EXPECT_EQ(token, "");
      std::error_code error;
      // The missing file never existed, so there is nothing to have been left alone. For the
      // others symlink_status examines the link itself, so the link case checks that the link was
      // kept and not merely its target.
      if (path != missing) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path, error))) << path;
      }
    }
    // The user exchange raises the same refusal.
    if (!test.accepted) {
      // GetLocalServiceToken swallows the exception, so the empty token above does not tell why it
      // failed. The login exchange lets the message through and shows that the file was the
      // reason.
      Json login = {{"mode", "filepath"}, {"token_filepath", path}};
      fake_->Script("login", Json::array({login}));
      EXPECT_EQ(testing::ThrownMessage([] { GetLocalServiceUserToken("alice", "secret-a"); }),
                kRsInvalidLocalTokenResponse);
    }
  }
  // The files written by the fake for accepted exchanges are gone.
  EXPECT_TRUE(testing::FolderContent(fake_->TokenDir()).empty());
}

TEST_F(LocalServiceClient, TokenOnlyAndBothMembers) {
  // The three scripted answers are used up in order, one for each call below.
  fake_->Script("localtoken", Json::array({{{"mode", "token"}}, {{"mode", "both"}}, {{"mode", "filepath"}}}));
  const std::string expected = "local-" + GetUserAtDomain();
  EXPECT_EQ(GetLocalServiceToken(), expected);
  EXPECT_EQ(GetLocalServiceToken(), expected);
  EXPECT_EQ(GetLocalServiceToken(), expected);
  // Shows that an exchange removes the file it took its token from.
  EXPECT_TRUE(testing::FolderContent(fake_->TokenDir()).empty());
}

TEST_F(LocalServiceClient, RefusalsOfTheTwoExchanges) {
  // A 401 to "localtoken" is an empty token; to "login" an error.
  fake_->Script("localtoken", Json::array({{{"status", 401}, {"body", "no"}}}));
  // The status error is raised inside KAVOLocalGet and caught in GetLocalServiceToken, so the
  // caller sees only the empty string.
  EXPECT_EQ(GetLocalServiceToken(), "");
  try {
    GetLocalServiceUserToken("alice", "wrong");
    ADD_FAILURE() << "no error";
  } catch (const EHTTPException& error) {
    EXPECT_EQ(error.Response().status, 401);
    // rfind with position 0 can match only at the start, so this tests for the prefix "Client ",
    // used here for a 4xx status.
    EXPECT_EQ(std::string(error.what()).rfind("Client ", 0), 0u) << error.what();
  }
  // A token that is not text of this secret.
  fake_->Script("localtoken", Json::array({{{"mode", "token"}, {"garbage", std::string(32, 'z')}}}));
  EXPECT_EQ(GetLocalServiceToken(), "");
  // A reply that is not JSON: the empty token, no error.
  fake_->Script("login", Json::array({{{"mode", "notjson"}}}));
  // ExchangeToken returns nullopt before it looks for a token, so the refusal message is not
  // raised and value_or supplies the empty string.
  EXPECT_EQ(GetLocalServiceUserToken("alice", "secret-a"), "");
}

TEST_F(LocalServiceClient, UserTokenWithGroups) {
  // The stale entry shows that the list is replaced and not appended to.
  StringArray groups = {"stale"};
  EXPECT_EQ(GetLocalServiceUserToken("alice", "secret-a", &groups), "user-alice");
  EXPECT_EQ(groups, (StringArray{"admins", "users"}));
  const Json request = fake_->Requests().back();
  EXPECT_EQ(request["path"], "login");
  EXPECT_EQ(testing::RequestHeader(request, "Authorization"), "Basic " + Base64Encode("alice:secret-a"));
}

TEST_F(LocalServiceClient, RequestHeadersAndPost) {
  // The query goes in as part of the path; the service splits "some.json?x=1" into the "path" and
  // "query" checked below.
  const HttpResponse get = KAVOLocalGet("some.json?x=1", "", "", "", 0);
  EXPECT_EQ(get.status, 200);
  Json echo = JsonParse(get.body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "some.json");
  EXPECT_EQ(echo["query"], "x=1");
  EXPECT_EQ(testing::RequestHeader(echo, "Authorization"), "");
  EXPECT_EQ(AsciiLowerText(testing::RequestHeader(echo, "Connection")), "close");

  // The call differs from the one above in the bearer token and the body, and it is the body that
  // turns it into a POST.
  const HttpResponse post = KAVOLocalGet("some.json", "tok-1", "", "", 0, {}, nullptr, R"({"a":1})");
  echo = JsonParse(post.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"a":1})");
  EXPECT_EQ(testing::RequestHeader(echo, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(testing::RequestHeader(echo, "Content-Type"), "application/json");
}

TEST_F(LocalServiceClient, JsonWrappers) {
  fake_->Script("empty.json", Json::array({{{"status", 200}, {"body", ""}}}));
  EXPECT_TRUE(KAVOLocalJsonGetSO("empty.json", "t", "", "", 0).is_null());
  fake_->Script("text.json", Json::array({{{"status", 200}, {"body", "not json"}}}));
  // Starts as true so that the check for false proves the call wrote it; the next call has to turn
  // it back.
  bool parsed = true;
  EXPECT_TRUE(KAVOLocalJsonGetVariant("text.json", "t", "", "", 0, parsed).is_null());
  EXPECT_FALSE(parsed);
  EXPECT_EQ(KAVOLocalJsonGetVariant("x.json", "t", "", "", 0, parsed)["path"], "x.json");
  EXPECT_TRUE(parsed);
  // The status is checked before the body is parsed, so the error is about the 503 and not about
  // "down" failing to be JSON.
  fake_->Script("gone.json", Json::array({{{"status", 503}, {"body", "down"}}}));
  EXPECT_EQ(testing::ThrownMessage<EHTTPException>([] { KAVOLocalJsonGetSO("gone.json", "t", "", "", 0); })
                .rfind("Server ", 0),
            0u);
}

// 0 and -1 both mean kavoservice_timeout seconds: a long poll of 3 s ends
// with a time-out after 1 s instead of the service's 408.
TEST_F(LocalServiceClient, TimeoutZeroAndNegativeUseTheSetting) {
  KavoSettings::Instance().kavoservice_timeout = 1;
  for (const int64_t timeout : {int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(timeout);
    EXPECT_THROW(KAVOLocalGet("events.json?last_read_event_id=1&timeout=3000", "t", "", "", timeout), EHttpTimeout);
  }
  // A time-out long enough lets the 408 through, as an error status.
  EXPECT_THROW(KAVOLocalGet("events.json?last_read_event_id=1&timeout=200", "t", "", "", 5000), EHTTPException);
}

TEST_F(LocalServiceClient, MissingCertificateIsReportedBeforeConnecting) {
  std::filesystem::remove(LocalServiceCertificatePath());
  const std::string message = testing::ThrownMessage<EKavoException>([] { KAVOLocalGet("x.json", "", "", "", 0); });
  // The message carries the full path, so the user can see where the certificate is expected.
  EXPECT_EQ(message, FormatUtf8(kRsMissingLocalServiceCertificate, LocalServiceCertificatePath()));
  // The exchange meets the same exception but turns it into an empty token.
  EXPECT_EQ(GetLocalServiceToken(), "");
  // The certificate is checked before a transport is built, so neither call reached the service.
  EXPECT_TRUE(fake_->Requests().empty());
  fake_->ApplySettings();  // puts the certificate back
}

TEST_F(LocalServiceClient, DisableTlsTalksPlainHttpWithoutCertificate) {
  FakeLocalService plain(FakeLocalService::kPlain);
  plain.ApplySettings();
  // Makes sure the success below cannot depend on a certificate that happens to be there.
  EXPECT_FALSE(std::filesystem::exists(LocalServiceCertificatePath()));
  // The prefix ends in a colon, so this also checks that a port other than 80 is written out.
  EXPECT_EQ(GetLocalServiceBaseURL("a.json").rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(GetLocalServiceToken(), "local-" + GetUserAtDomain());
  EXPECT_FALSE(plain.Requests()[0]["tls"].get<bool>());
}

TEST(LocalServiceUrl, DefaultPortAndSchemes) {
  KavoSettings& settings = KavoSettings::Instance();
  // Rests on untouched settings: no port set, which gives 8088, and TLS on.
  EXPECT_EQ(GetLocalServiceBaseURL("ping"), "https://127.0.0.1:8088/ping");
  settings.disable_tls = true;
  // Port 80 can be left out only because TLS was switched off first; under TLS it would appear in
  // the URL.
  settings.kavoservice_port = 80;
  EXPECT_EQ(GetLocalServiceBaseURL("events.json?max_events_count=1"), "http://127.0.0.1/events.json?max_events_count=1");
  // The settings are shared by the whole process, so the changes made here must not reach the
  // tests that follow.
  KavoSettings::ResetInstanceForTests();
}

// Vectors made by python3-cryptography, independently of our AES code.
TEST(LocalTokenCrypto, DecryptsWhatPythonEncrypts) {
  // 64 characters, the length a real exchange uses.
  const std::string secret = "Secret-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOP!#$";
  // The lengths 1, 16 and 43 cover the padding cases: less than one AES block, exactly one block,
  // and two blocks with 11 bytes over.
  for (const std::string plain : {"t", "exactly-16-bytes", "a token of some length, 0123456789 and more"}) {
    SCOPED_TRACE(plain);
    const std::string encrypted = testing::PythonEncryptLocalToken(secret, plain);
    EXPECT_EQ(DecryptLocalToken(encrypted, secret), plain);
    // One extra character must already fail, which shows that the secret is not cut to a fixed
    // length, and the failure must be nullopt and not garbled text.
    EXPECT_EQ(DecryptLocalToken(encrypted, secret + "x"), std::nullopt);
  }
  // Control characters are not a token.
  EXPECT_EQ(DecryptLocalToken(testing::PythonEncryptLocalToken(secret, "a\nb"), secret), std::nullopt);
}

}  // namespace
}  // namespace kavo
