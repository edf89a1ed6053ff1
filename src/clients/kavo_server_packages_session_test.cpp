// KavoServer's package, file and host operations against the fake central
// server (tests/servers/central_server.py).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/settings.h"
#include "clients/kavo_server.h"
#include "packaging/crypto.h"
#include "packaging/signer.h"
#include "clients/server_request_thread.h"
#include "packaging/package.h"
#include "packaging/zip_utils.h"
#include "platform/zip.h"
#include "platform/synchronize.h"
#include "platform/http.h"
#include "platform/json.h"
#include "support/fake_central_server.h"
#include "support/test_certs.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

using testing::FakeCentralServer;

// Runs KavoServer's uploads, host actions, deletions, stripped packages and asynchronous requests
// over HTTP against a fake server. The fake is started once for the suite, while each test resets
// it and gets a fresh client. A test typically logs in, scripts an answer or serves a file for a
// path, calls the client, and then reads through RequestsTo() what really arrived. The signing
// tests share one certificate authority and one signer, made on first use. Two small helpers swap
// the process-wide progress notifier to play a user who cancels.
class KavoServerPackages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeCentralServer(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->Reset();
    server_ = std::make_unique<KavoServer>("tests");
    server_->SetKavoServerURL(fake_->Url("/kavo"));
  }
  // The package and host routes of the fake want a session.
  void LogIn() {
    server_->SetUser("admin");
    std::string error;
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but goes on
    // running.
    ASSERT_TRUE(server_->Login(KavoLoginMethod::wlmPassword, error, false, "secret", "", "")) << error;
  }
  // Requests the fake received on `path` (below the "/kavo" prefix).
  static Json RequestsTo(const std::string& path) {
    // Keeps the order in which the fake lists the requests, so index 0 is the first one on this
    // path since the last reset.
    Json found = Json::array();
    for (const Json& request : fake_->Requests())
      if (request["path"] == "/kavo/" + path) found.push_back(request);
    return found;
  }
  static const testing::TestCert& Ca() {
    // A function-local static: the certificate is minted on the first call and then shared, so a
    // signer and a checker made in different tests still fit together.
    static const testing::TestCert ca = testing::MintCert(testing::CaOptions("Kavo Test CA"));
    return ca;
  }
  // A code-signing certificate of Ca().
  static KavoSigner& Signer() {
    static const testing::TestCert leaf = testing::MintCert(testing::LeafOptions("Admin Signer"), &Ca());
    static KavoSigner signer = [] {
      X509CertificatesChain chain{X509Certificate::CreateFromData(leaf.cert_pem)};
      // The chain carries the authority after the leaf, so a checker that knows only the authority
      // can link the signer to it.
      chain.Add(X509Certificate::CreateFromData(Ca().cert_pem));
      return KavoSigner(PrivateKey::Create(leaf.key_pem), chain);
    }();
    return signer;
  }

  static FakeCentralServer* fake_;
  std::unique_ptr<KavoServer> server_;
};

FakeCentralServer* KavoServerPackages::fake_ = nullptr;

// A progress notifier whose steps are cancelled as soon as a transfer
// reports some progress, as a user pressing cancel during an upload.
class CancelOnProgress : public QuietProgressNotification {
 public:
  CancelOnProgress() : QuietProgressNotification("", "", -1) {}
  // Hands out a new step for each transfer. The cancel sticks to that step and not to this
  // notifier, so two uploads under the same notifier each start uncancelled.
  std::shared_ptr<ProgressNotification> StartProgress(std::string_view name, std::string_view message,
                                                      int64_t max_progress) override {
    return std::make_shared<Step>(name, message, max_progress);
  }

 private:
  class Step : public QuietProgressNotification {
   public:
    using QuietProgressNotification::QuietProgressNotification;
    void SetProgress(int64_t current, int64_t max) override {
      QuietProgressNotification::SetProgress(current, max);
      // A report of zero leaves the step running, so the cancel comes after some of the body has
      // gone out and not before the transfer starts.
      if (current > 0) SetCanceled(true);
    }
  };
};

// Installs a notifier for the life of the object.
class ScopedNotifier {
 public:
  // Takes the current notifier before the new one is installed; the destructor needs it to put
  // things back.
  explicit ScopedNotifier(std::shared_ptr<ProgressNotification> notifier) : saved_(ProgressNotifier()) {
    SetProgressNotifier(std::move(notifier));
  }
  // Runs when a test leaves its scope early too, so the cancelling notifier does not reach later
  // tests.
  ~ScopedNotifier() { SetProgressNotifier(saved_); }

 private:
  std::shared_ptr<ProgressNotification> saved_;
};

TEST_F(KavoServerPackages, TriggerHostActionSendsOneSignedActionPerHost) {
  LogIn();
  // The setting is shared by the whole process. It is put back right after the call and before the
  // first check on its result, so a failed check cannot leave 17 behind.
  const int32_t saved_timeout = KavoSettings::Instance().kavoservice_timeout;
  KavoSettings::Instance().kavoservice_timeout = 17;
  Json reply;
  std::string msg;
  // The null in the middle must be skipped without ending the loop: three entries give two
  // actions.
  const Json hosts = {"uuid-1", nullptr, "uuid-2"};
  const Json args = {{"notify_user", true}, {"force", true}};
  const bool accepted = server_->TriggerHostAction(reply, hosts, "trigger_host_update", args, "Done", "Failed: %s",
                                                   &Signer(), msg, false, true);
  KavoSettings::Instance().kavoservice_timeout = saved_timeout;
  EXPECT_TRUE(accepted) << msg;
  // The server's own "msg" is preferred; "Done" would show only if the answer had none.
  EXPECT_EQ(msg, "Triggered 2 actions");
  EXPECT_EQ(JsonGetBool(reply, "success"), true);

  const Json requests = RequestsTo("api/v3/trigger_host_action");
  // Two hosts share one request: the body is an array of actions, not one post per host.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["query"], "timeout=17");
  const Json actions = JsonParse(requests[0]["body"].get<std::string>());
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["uuid"], "uuid-1");
  EXPECT_EQ(actions[1]["uuid"], "uuid-2");
  KavoSignatureChecker checker(Signer().GetCertificatesPem());
  for (const Json& action : actions) {
    EXPECT_EQ(action["action"], "trigger_host_update");
    EXPECT_EQ(action["notify_server"], true);
    // The extra arguments come last and win over the fixed members.
    EXPECT_EQ(action["force"], true);
    EXPECT_EQ(action["notify_user"], true);
    EXPECT_TRUE(action["signed_attributes"].is_array());
    EXPECT_NE(action["signer_certificate"].get<std::string>().find("BEGIN CERTIFICATE"), std::string::npos);
    std::string reason;
    // The action checked here went through JSON text and back on its way to the fake, so the
    // signature has to survive that round trip.
    EXPECT_TRUE(checker.CheckSignedDocument(action, reason, 0)) << reason;
  }
}

TEST_F(KavoServerPackages, TriggerHostActionOutcomes) {
  struct Case {
    const char* name;
    Json answer;  // null: no host given, nothing sent
    bool with_signer;
    bool accepted;
    std::string msg;
  };
  // Each answer is played back once by the fake. In the "errors reported" row the text is "Done"
  // while the result is false, because the text follows "success" and the result also looks at the
  // errors.
  const Case cases[] = {
      {"no host sends nothing", nullptr, true, false, ""},
      {"no signer", {{"status", 200}, {"body", {{"success", true}}}}, false, false,
       "Error: Unable to get private key to sign the actions"},
      {"success without msg", {{"status", 200}, {"body", {{"success", true}, {"result", {{"errors", Json::array()}}}}}},
       true, true, "Done"},
      {"success with msg", {{"status", 200}, {"body", {{"success", true}, {"msg", "2 actions sent"}}}}, true, true,
       "2 actions sent"},
      {"refusal with msg", {{"status", 200}, {"body", {{"success", false}, {"msg", "host offline"}}}}, true, false,
       "host offline"},
      // A refusal without a reason must not read as a success.
      {"refusal without msg", {{"status", 200}, {"body", {{"success", false}}}}, true, false,
       "Failed: the server refused the action"},
      {"errors reported", {{"status", 200}, {"body", {{"success", true}, {"result", {{"errors", {"uuid-1"}}}}}}}, true,
       false, "Done"},
      {"answer without success", {{"status", 200}, {"body", {{"msg", "strange answer"}}}}, true, false,
       "Failed: strange answer"},
      {"empty answer", {{"status", 200}, {"body", ""}}, true, false,
       "Unknown error. Trigger action returned no result."},
      {"server error", {{"status", 500}, {"body", {{"success", false}, {"msg", "boom"}}}}, true, false, "Failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded requests, so the count at the end of the loop belongs to this case
    // alone.
    fake_->Reset();
    if (!c.answer.is_null()) fake_->Script("/kavo/api/v3/trigger_host_action", Json::array({c.answer}));
    Json reply;
    // Old text must not survive the call: the row without a host expects an empty msg.
    std::string msg = "stale";
    // The braces make an array with one element. A bare string would be no host list for
    // TriggerHostAction, and nothing would be sent.
    const Json hosts = c.answer.is_null() ? Json::array() : Json{"uuid-1"};
    EXPECT_EQ(server_->TriggerHostAction(reply, hosts, "trigger_host_update", nullptr, "Done", "Failed: %s",
                                         c.with_signer ? &Signer() : nullptr, msg, false, false),
              c.accepted);
    // For the server error just the prefix is fixed here; what follows is the text of the HTTP
    // exception.
    if (c.msg == "Failed: ") {
      EXPECT_TRUE(msg.starts_with(c.msg)) << msg;
    } else {
      EXPECT_EQ(msg, c.msg);
    }
    const size_t sent = RequestsTo("api/v3/trigger_host_action").size();
    // Without a host or a signer the call must stop before the network, so no request may be
    // recorded.
    EXPECT_EQ(sent, c.answer.is_null() || !c.with_signer ? 0u : 1u);
  }
}

TEST_F(KavoServerPackages, UploadPackagesStreamsTheFileWithItsSize) {
  LogIn();
  testing::TempDir dir;
  const std::string file = dir / "tool_1.0-1.kavo";
  testing::WriteFile(file, std::string(300000, 'p'));
  std::string msg, done;
  EXPECT_TRUE(server_->UploadPackages(file, msg, done)) << msg;
  EXPECT_EQ(msg, " : 1 package uploaded");
  // The name comes from "result.done" in the fake's answer and differs from the local file name,
  // which shows that it was not copied from the path.
  EXPECT_EQ(done, "uploaded-1.kavo");
  const Json requests = RequestsTo("api/v3/upload_packages");
  ASSERT_EQ(requests.size(), 1u);
  // The size is announced in the query, and the next check compares it with the bytes that
  // arrived.
  EXPECT_EQ(requests[0]["query"], "filesize=300000");
  EXPECT_EQ(requests[0]["body_size"], 300000);

  // Refusals: a JSON answer gives its "msg", anything else the body and
  // the status.
  fake_->Script("/kavo/api/v3/upload_packages",
                Json::array({{{"status", 200}, {"body", {{"success", false}, {"msg", "not allowed"}}}},
                             {{"status", 502}, {"body", "<html>bad gateway</html>"}}}));
  // The two scripted answers are used in order: the refusal for this call and the 502 for the next
  // one.
  EXPECT_FALSE(server_->UploadPackages(file, msg, done));
  EXPECT_EQ(msg, "Upload error for tool_1.0-1.kavo : not allowed");
  EXPECT_FALSE(server_->UploadPackages(file, msg, done));
  EXPECT_EQ(msg, "Upload error for tool_1.0-1.kavo : <html>bad gateway</html> status: 502");
  // A file that is not there gives false and a message that names it, not an exception.
  EXPECT_FALSE(server_->UploadPackages(dir / "missing.kavo", msg, done));
  EXPECT_NE(msg.find("missing.kavo"), std::string::npos) << msg;
}

TEST_F(KavoServerPackages, PostFilesNamesThePartsAfterTheFiles) {
  LogIn();
  testing::TempDir dir;
  testing::WriteFile(dir / "a.kavo", "first");
  testing::WriteFile(dir / "b.kavo", "second");
  // The empty third argument leaves out the part names, so the parts get the default of file name,
  // dash and index.
  const Json answer = server_->PostFiles("api/v3/upload_packages", {}, {}, {dir / "a.kavo", dir / "b.kavo"});
  EXPECT_TRUE(JsonGetBool(answer, "success")) << JsonToText(answer);
  const Json uploads = fake_->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["parts"][0], "a.kavo-0");
  EXPECT_EQ(uploads[0]["filename"], "a.kavo");
  EXPECT_EQ(uploads[1]["parts"][0], "b.kavo-1");
  // "second" is 6 bytes long.
  EXPECT_EQ(uploads[1]["size"], 6);

  std::string msg;
  EXPECT_TRUE(server_->UploadPackageFiles({dir / "a.kavo"}, msg)) << msg;
  fake_->Script("/kavo/api/v3/upload_packages", Json::array({{{"status", 403}, {"body", {{"msg", "no"}}}}}));
  // The answer has a readable "msg", yet PostFiles throws for the 403 before it looks at the body.
  EXPECT_THROW(server_->PostFiles("api/v3/upload_packages", {}, {"x"}, {dir / "a.kavo"}), EHTTPException);
}

TEST_F(KavoServerPackages, CancelledUploadStopsTheTransfer) {
  LogIn();
  testing::TempDir dir;
  const std::string file = dir / "big.kavo";
  // 64 << 20 is 67108864 bytes. The body must be this large so that the cancel falls into the
  // transfer; a small one could be gone before the first report.
  testing::WriteFile(file, std::string(64 << 20, 'b'));
  {
    ScopedNotifier notifier(std::make_shared<CancelOnProgress>());
    // The same cancel shows in two ways: PostFiles lets the exception out, while UploadPackages
    // below turns it into false and a message.
    EXPECT_THROW(server_->PostFiles("api/v3/upload_packages", {}, {}, {file}), EKavoUserCanceled);
    std::string msg, done;
    EXPECT_FALSE(server_->UploadPackages(file, msg, done));
    EXPECT_EQ(msg, "Action canceled by user");
  }
  // The server saw bodies cut short (it records a request once the client
  // has gone).
  Json requests;
  // Waits at most 100 times 50 ms, about 5 seconds, and stops as soon as both requests are
  // recorded.
  for (int i = 0; i < 100; ++i) {
    requests = RequestsTo("api/v3/upload_packages");
    if (requests.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(requests.size(), 2u);
  // Fewer bytes arrived than the header announced, so the client really stopped sending and did
  // not just report a cancel at the end.
  for (const Json& request : requests) EXPECT_LT(request["body_size"], request["content_length"]);
  // Nothing is left cancelled for the next upload.
  std::string msg, done;
  // The scope above has ended and restored the notifier, so this upload must run through with the
  // same client object.
  testing::WriteFile(file, "small");
  EXPECT_TRUE(server_->UploadPackages(file, msg, done)) << msg;
}

TEST_F(KavoServerPackages, UploadFileHashesOnlyWithoutAHash) {
  LogIn();
  testing::TempDir dir;
  const std::string file = dir / "setup.exe";
  testing::WriteFile(file, "installer bytes");
  const std::string sha256 = HashFile(file, HashAlgo::kSha256);
  std::string result, msg, hash;
  EXPECT_TRUE(server_->UploadFile(file, result, msg, hash)) << msg;
  // The variable was empty before the call, so the value in it was computed or returned by
  // UploadFile.
  EXPECT_EQ(hash, sha256);
  EXPECT_EQ(result, sha256);
  EXPECT_EQ(msg, "File setup.exe uploaded");
  // A given hash is sent as it is: the fake refuses one that does not match.
  hash = std::string(64, '0');
  EXPECT_FALSE(server_->UploadFile(file, result, msg, hash));
  // The server's text stands alone here, without the "Upload error for" prefix that UploadPackages
  // puts in front.
  EXPECT_EQ(msg, "hash mismatch for setup.exe");
  const Json requests = RequestsTo("api/v3/upload_file");
  // The refused upload counts as well: the client sends a given hash without comparing it with the
  // file first.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["query"], std::string("filename=setup.exe&hash=") + sha256);
  EXPECT_EQ(requests[1]["query"], std::string("filename=setup.exe&hash=") + std::string(64, '0'));
}

TEST_F(KavoServerPackages, MergeStrippedPackageAnswers) {
  LogIn();
  testing::TempDir dir;
  const std::string file = dir / "tool_1.0-2-stripped.kavo";
  // The content is no real archive. The client sends the bytes without opening them, and the check
  // on the body below relies on that.
  testing::WriteFile(file, "PK stripped");
  struct Case {
    const char* name;
    Json answer;  // null: the fake's own route
    bool merged;
    std::string msg;
  };
  // The reason is the "msg" of a JSON answer, or the status number when the body is something
  // else. The file's extension does not appear in the text, because the message uses the stem of
  // the name.
  const Case cases[] = {
      {"merged", nullptr, true, ""},
      {"refused", {{"status", 400}, {"body", {{"success", false}, {"msg", "version conflict"}}}}, false,
       "Upload error for tool_1.0-2-stripped : version conflict"},
      // A server error is no merge.
      {"server error", {{"status", 500}, {"body", "<html>oops</html>"}}, false,
       "Upload error for tool_1.0-2-stripped : 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    // The fake has just been reset and its merge route wants a session, so each case logs in anew.
    LogIn();
    if (!c.answer.is_null()) fake_->Script("/kavo/api/v3/merge_stripped_package", Json::array({c.answer}));
    std::string msg;
    EXPECT_EQ(server_->MergeStrippedPackage("uuid-old", file, msg), c.merged);
    EXPECT_EQ(msg, c.msg);
    const Json requests = RequestsTo("api/v3/merge_stripped_package");
    // One request per case: a refusal or a server error is not tried again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["query"], "old_package_uuid=uuid-old");
    EXPECT_EQ(requests[0]["body"], "PK stripped");
  }
}

TEST_F(KavoServerPackages, DeletePackages) {
  LogIn();
  std::string msg;
  const Json packages = Json::array({"uuid-1", "uuid-2"});
  EXPECT_TRUE(server_->DeletePackages(packages, msg));
  EXPECT_EQ(msg, "2 packages deleted");
  // The list must reach the server unchanged, as the whole body of the request.
  EXPECT_EQ(JsonParse(RequestsTo("api/v3/packages_delete")[0]["body"].get<std::string>()), packages);
  fake_->Script("/kavo/api/v3/packages_delete",
                Json::array({{{"status", 200}, {"body", {{"success", false}, {"msg", "in use"}}}},
                             {{"status", 500}, {"body", "down"}}}));
  EXPECT_FALSE(server_->DeletePackages(packages, msg));
  // A refusal gives the server's text as it is. The 500 that follows goes through the exception
  // path instead, which adds the "Error deleting packages: " prefix.
  EXPECT_EQ(msg, "in use");
  EXPECT_FALSE(server_->DeletePackages(packages, msg));
  EXPECT_TRUE(msg.starts_with("Error deleting packages: ")) << msg;
}

TEST_F(KavoServerPackages, DownloadStrippedPackage) {
  // The explicit length keeps the NUL in the middle, at which a plain C string would end. The 20
  // bytes are 19 written characters and the literal's closing NUL.
  fake_->ServeFile("/kavo/api/v3/get_stripped_package", std::string("PK\x03\x04 stripped\0bytes", 20));
  EXPECT_EQ(server_->DownloadStrippedPackage("uuid-1", false), std::string("PK\x03\x04 stripped\0bytes", 20));
  EXPECT_EQ(RequestsTo("api/v3/get_stripped_package")[0]["query"], "package_uuid=uuid-1");
  // A host name is one path segment, whatever it holds.
  fake_->ServeFile("/kavo/kavo-host/pc%201%2F..%2Fx.kavo", "host package");
  EXPECT_EQ(server_->DownloadStrippedPackage("pc 1/../x", true), "host package");
  // Nothing is served for this host, so the error status must come out as an exception and not as
  // a body.
  EXPECT_THROW(server_->DownloadStrippedPackage("absent", true), EHTTPException);
}

TEST_F(KavoServerPackages, SelectRepositoryByRules) {
  // A repository that answers the probe, and one that does not (404).
  fake_->ServeFile("/up/kavo/Packages", "index");
  const std::string up = fake_->Url("/up/kavo");
  const std::string down = fake_->Url("/down/kavo");
  // Builds one rule on the agent's address that applies to the repositories "main" and "other".
  // The row that asks for "wads" therefore gets the default URL.
  const auto rule = [](int sequence, const std::string& value, const std::string& url, bool negation = false,
                       bool no_fallback = false) {
    return Json{{"sequence", sequence},   {"repositories", {"main", "other"}}, {"condition", "AGENT IP"},
                {"value", value},         {"negation", negation},              {"repo_url", url},
                {"no_fallback", no_fallback}};
  };
  const std::string fallback = "https://default.example/kavo";
  struct Case {
    const char* name;
    Json rules;
    std::string agent_ip, repo_name, probe_path, expected;
  };
  const Case cases[] = {
      {"lowest sequence first", {rule(2, "10.1.0.0/16", down + "/b"), rule(1, "10.1.2.0/24", up)}, "10.1.2.3", "main",
       "Packages", up},
      {"single address", {rule(1, "10.1.2.3", up)}, "10.1.2.3", "main", "Packages", up},
      {"address outside the subnet", {rule(1, "10.1.3.0/24", up)}, "10.1.2.3", "main", "Packages", fallback},
      {"negation skips a matching rule", {rule(1, "10.1.2.0/24", up, true)}, "10.1.2.3", "main", "Packages",
       fallback},
      {"negation takes a rule that does not match", {rule(1, "192.168.0.0/16", up, true)}, "10.1.2.3", "main",
       "Packages", up},
      {"failed probe falls through", {rule(1, "10.0.0.0/8", down), rule(2, "10.1.0.0/16", up)}, "10.1.2.3", "main",
       "Packages", up},
      {"every probe fails", {rule(1, "10.0.0.0/8", down)}, "10.1.2.3", "main", "Packages", fallback},
      {"no_fallback is taken unprobed", {rule(1, "10.0.0.0/8", down, false, true)}, "10.1.2.3", "main", "Packages",
       down},
      {"no probe path", {rule(1, "10.0.0.0/8", down)}, "10.1.2.3", "main", "", down},
      {"other repository", {rule(1, "10.0.0.0/8", up)}, "10.1.2.3", "wads", "Packages", fallback},
      {"bad agent address", {rule(1, "10.0.0.0/8", up)}, "not-an-ip", "main", "Packages", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default is passed with a trailing slash and expected without it, so the suffix must be
    // taken off whichever URL is returned.
    EXPECT_EQ(SelectRepositoryByRules(c.rules, c.agent_ip, c.repo_name, fallback + "/", "/", c.probe_path),
              c.expected);
  }
  // The suffix comes off the chosen URL too.
  EXPECT_EQ(SelectRepositoryByRules(Json::array({rule(1, "10.0.0.0/8", up + "/wads", false, true)}), "10.1.2.3",
                                    "main", fallback, "/wads", "Packages"),
            up);
}

TEST_F(KavoServerPackages, HttpRequestAsyncAnswersOnTheMainThread) {
  std::vector<std::string> answered;
  std::thread::id callback_thread;
  // Writes the test's variables without a lock. That holds because the callback runs inside
  // CheckSynchronize on this same thread.
  const auto on_response = [&](const std::string& id, const HttpResponse& response) {
    callback_thread = std::this_thread::get_id();
    answered.push_back(id + " " + std::to_string(response.status));
  };
  const auto first = server_->HttpRequestAsync("ping", {"with_version", "1"}, on_response);
  // The same request again is the same thread, running or not.
  EXPECT_EQ(server_->HttpRequestAsync("ping", {"with_version", "1"}, on_response, "GET", {}, first), first);
  // Another argument makes another request, so a new thread is expected even though the earlier
  // one is passed in.
  const auto other = server_->HttpRequestAsync("ping", {"with_version", "0"}, on_response, "GET", {}, first);
  EXPECT_NE(other, first);
  // Nothing reaches the caller until the main thread pumps the queue.
  for (int i = 0; i < 200 && answered.size() < 2; ++i) CheckSynchronize(50);
  // The loop above gives up after 200 rounds of 50 ms, about 10 seconds, so a lost callback fails
  // here and does not hang the test.
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(callback_thread, std::this_thread::get_id());
  // The response is read from the thread only after it has finished, and it is still there after
  // the callback was served.
  first->WaitFor();
  EXPECT_EQ(first->Response().status, 200);
  EXPECT_NE(first->Response().body.find("\"version\""), std::string::npos);
  // Three calls but two requests: the repeated one was answered by the existing thread.
  EXPECT_EQ(RequestsTo("ping").size(), 2u);

  // A request that cannot be made gives a 400 answer, not an error.
  KavoServer nowhere("tests");
  const auto failed = nowhere.HttpRequestAsync("ping", {}, nullptr);
  // With no callback given, waiting for the thread is how the caller gets the answer.
  failed->WaitFor();
  EXPECT_EQ(failed->Response().status, 400);
  EXPECT_TRUE(failed->Response().body.starts_with("Http client error: ")) << failed->Response().body;
}

// The names in `folder` that begin with "stripped-" (the temporary folders
// of ProcessRemotePackageControl).
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("stripped-")) names.push_back(entry.path().filename());
  // A directory is listed in no fixed order, so two listings can be compared only once they are
  // sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// A signed package tool_1.0-1 built in `dir`, with a script and a payload.
KavoPackagePtr BuildSignedPackage(const testing::TempDir& dir, KavoSigner& signer) {
  const std::string sources = dir / "tool";
  testing::WriteFile(sources + "/setup.py", "def install():\n    pass\n");
  // This member should be missing from the stripped package, which the round trip checks at its
  // end.
  testing::WriteFile(sources + "/data/payload.bin", std::string(5000, 'x'));
  KavoPackage control("tool", "1.0-1");
  // The control file must be in the folder before the build reads the sources.
  control.SaveControl(sources, true);
  return KavoPackage::BuildFromSources(sources, false, "", "", signer);
}

TEST_F(KavoServerPackages, ProcessRemotePackageControlRoundTrip) {
  LogIn();
  testing::TempDir dir;
  const KavoPackagePtr original = BuildSignedPackage(dir, Signer());
  fake_->ServeFile("/kavo/api/v3/get_stripped_package", original->GetStrippedPackage());
  // Knows only the authority and not the signer's own certificate, so the check has to follow the
  // chain inside the package.
  KavoSignatureChecker checker(Ca().cert_pem);

  // Starts without content; its fields are read from the downloaded control file during the call.
  KavoPackagePtr package = KavoPackage::Create();
  std::string msg;
  // No handler is given, so the default applies and the build number goes up by one: "1.0-1"
  // becomes "1.0-2". The empty script text keeps the original setup.py, while update_package.py is
  // added.
  EXPECT_TRUE(server_->ProcessRemotePackageControl("uuid-old", &Signer(), &checker, nullptr, package, msg, "",
                                                   "def update_package():\n    pass\n", true))
      << msg;
  EXPECT_EQ(package->GetVersion(), "1.0-2");
  EXPECT_EQ(package->GetAttributeStr("_server_uuid"), server_->GetServerUUID());
  EXPECT_FALSE(server_->GetServerUUID().empty());
  EXPECT_EQ(RequestsTo("api/v3/get_stripped_package")[0]["query"], "package_uuid=uuid-old");

  // The server got a stripped package of the new build, with the new script.
  const HttpResponse merged = HttpGetRequest(fake_->Url("/__merged__/uuid-old"), "", "GET", "0", 5000);
  ASSERT_EQ(merged.status, 200);
  const ZipReader zip = ZipReader::OpenMemory(merged.body);
  std::map<std::string, std::string> members;
  for (const ZipEntry& entry : zip.Entries()) members[entry.name] = zip.ReadEntryToString(entry.index);
  EXPECT_NE(members["KAVO/control"].find("1.0-2"), std::string::npos) << members["KAVO/control"];
  EXPECT_EQ(members["update_package.py"], "def update_package():\n    pass\n");
  EXPECT_FALSE(members.contains("data/payload.bin"));

  // An edit that gives up merges nothing.
  fake_->Reset();
  LogIn();
  fake_->ServeFile("/kavo/api/v3/get_stripped_package", original->GetStrippedPackage());
  // A handler that returns false stands for an edit that is given up. Its reason must come back in
  // msg unchanged.
  const auto refuse = [](const KavoPackagePtr&, std::string& reason) {
    reason = "nothing to change";
    return false;
  };
  EXPECT_FALSE(server_->ProcessRemotePackageControl("uuid-old", &Signer(), &checker, refuse, package, msg, "", "",
                                                    true));
  EXPECT_EQ(msg, "nothing to change");
  EXPECT_TRUE(RequestsTo("api/v3/merge_stripped_package").empty());

  // A null package must give the error text, and it is refused before a temporary folder is made.
  KavoPackagePtr none;
  EXPECT_FALSE(server_->ProcessRemotePackageControl("uuid-old", nullptr, nullptr, nullptr, none, msg, "", "", true));
  EXPECT_EQ(msg, "No PackageEntry instance for ProcessRemotePackageControl");
}

TEST_F(KavoServerPackages, ProcessRemotePackageControlRefusesAHostileZip) {
  LogIn();
  testing::TempDir dir;
  // The archive is unpacked two levels below the temporary root, in stripped-.../...-kavo. The
  // name "../../escaped.txt" would thus land in the root itself, where the test looks for it, and
  // in the folder above it.
  fake_->ServeFile("/kavo/api/v3/get_stripped_package",
                   testing::ZipFixtureBytes({{"KAVO/control", "package: tool\nversion: 1\n"},
                                             {"../../escaped.txt", "outside"}}));
  const std::string temp_root = GetUserTempDir();
  // Taken before the call, so folders left by something else do not disturb the comparison at the
  // end.
  const auto entries_before = FolderEntries(temp_root);
  KavoPackagePtr package = KavoPackage::Create();
  std::string msg;
  EXPECT_FALSE(server_->ProcessRemotePackageControl("uuid-old", nullptr, nullptr, nullptr, package, msg, "", "",
                                                    true));
  EXPECT_FALSE(msg.empty());
  EXPECT_FALSE(std::filesystem::exists(temp_root + "/escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(temp_root).parent_path() / "escaped.txt"));
  // Its temporary folder is gone too.
  EXPECT_EQ(FolderEntries(temp_root), entries_before);
  // The failure comes while unpacking, before anything is built, so no merge request may have been
  // sent.
  EXPECT_TRUE(RequestsTo("api/v3/merge_stripped_package").empty());
}

}  // namespace
}  // namespace kavo
