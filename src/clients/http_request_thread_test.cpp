/*
 * Runs HttpRequestThread against a local nginx and loopback ports, with the test's own thread
 * acting as the main thread. Answers arrive only while that thread pumps the synchronise queue, so
 * a test that expects a callback calls Pump before it checks the outcome. The cases cover a
 * redirected answer, a failure turned into an answer, an abort, and a thread that frees itself.
 */
#include "clients/http_request_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "clients/session_state.h"
#include "platform/synchronize.h"
#include "support/loopback_socket.h"
#include "support/nginx_server.h"

namespace kavo {
namespace {

using ::kavo::testing::LoopbackPort;
using ::kavo::testing::NginxOptions;
using ::kavo::testing::NginxServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A context holding plain values, as a test needs it.
class TestContext : public KavoHttpContext {
 public:
  std::string GetClientCertificatePath() const override { return cert; }
  std::string GetClientPrivateKeyPath() const override { return key; }
  std::string GetHttpProxy() const override { return proxy; }
  OnAuthorize GetOnAuthorize() const override { return authorize; }
  OnGetPrivateKeyPassword GetOnGetPrivateKeyPassword() const override { return key_password; }
  OnPrivateKeyError GetOnPrivateKeyError() const override { return key_error; }
  OnProxyConnectionRefused GetOnProxyConnectionRefused() const override { return proxy_refused; }
  std::string GetServerCABundle() const override { return ca_bundle; }
  // Created on first use and then kept, so later calls return the same session until SetSession
  // replaces it.
  std::shared_ptr<KavoSession> GetSession() override {
    if (!session) session = std::make_shared<KavoSession>();
    return session;
  }
  int32_t GetDefaultTimeOutMS() const override { return timeout_ms; }
  std::string GetSPNDomain() const override { return spn_domain; }
  std::string GetBaseURL() const override { return base_url; }
  std::string GetAuthToken() const override { return token; }
  void SetClientCertificatePath(const std::string& v) override { cert = v; }
  void SetClientPrivateKeyPath(const std::string& v) override { key = v; }
  void SetHttpProxy(const std::string& v) override { proxy = v; }
  void SetOnAuthorize(OnAuthorize v) override { authorize = std::move(v); }
  void SetOnGetPrivateKeyPassword(OnGetPrivateKeyPassword v) override { key_password = std::move(v); }
  void SetOnPrivateKeyError(OnPrivateKeyError v) override { key_error = std::move(v); }
  void SetOnProxyConnectionRefused(OnProxyConnectionRefused v) override { proxy_refused = std::move(v); }
  void SetServerCABundle(const std::string& v) override { ca_bundle = v; }
  void SetSession(std::shared_ptr<KavoSession> v) override { session = std::move(v); }
  void SetDefaultTimeOutMS(int32_t v) override { timeout_ms = v; }
  void SetSPNDomain(const std::string& v) override { spn_domain = v; }
  void SetAuthToken(const std::string& v) override { token = v; }

  std::string cert, key, proxy, ca_bundle = "1", spn_domain, base_url, token;
  int32_t timeout_ms = 5000;
  OnAuthorize authorize;
  OnGetPrivateKeyPassword key_password;
  OnPrivateKeyError key_error;
  OnProxyConnectionRefused proxy_refused;
  std::shared_ptr<KavoSession> session;
};

// The nginx server is shared by the whole suite, while each test gets a context of its own and can
// change its values without affecting the others.
class HttpRequestThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NginxOptions options;
    // The minimum length is lowered because note.txt holds only 10 bytes, below the size at which
    // nginx compresses by default.
    options.http_directives = "gzip on; gzip_types text/plain; gzip_min_length 1;";
    // From /r1 the file is four redirections away (/r2, /r3, /r4, /note.txt), exactly
    // kRequestThreadMaxRedirects. From /r0 it is five, one over the limit.
    options.server_directives = R"(
      location = /r1 { return 302 /r2; }
      location = /r2 { return 302 /r3; }
      location = /r3 { return 302 /r4; }
      location = /r4 { return 302 /note.txt; }
      location = /r0 { return 302 /r1; }
    )";
    server_ = new NginxServer(options);
    server_->AddFile("note.txt", "plain text");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static NginxServer* server_;
  std::shared_ptr<TestContext> context_ = std::make_shared<TestContext>();
};

NginxServer* HttpRequestThreadTest::server_ = nullptr;

// Runs queued calls on this thread until done() holds, for at most 1000 rounds. It gives up
// without an error, so the caller has to check the result itself.
template <typename Done>
void Pump(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) CheckSynchronize(10);
}

TEST_F(HttpRequestThreadTest, AnswerReachesTheMainThread) {
  std::string seen_id;
  HttpResponse seen;
  bool on_main = false;
  // The receiver can write to these locals without a lock, since it runs on this thread inside
  // Pump.
  auto thread = HttpRequestThread::Create(server_->Url("/r1"), context_, [&](const std::string& id, const HttpResponse& r) {
    seen_id = id;
    seen = r;
    on_main = IsMainThread();
  });
  // Pumping comes before WaitFor because the receiver runs only from CheckSynchronize on this
  // thread.
  Pump([&] { return !seen_id.empty(); });
  thread->WaitFor();
  EXPECT_TRUE(on_main);
  EXPECT_EQ(seen_id, thread->RequestID());
  EXPECT_EQ(seen.status, 200);  // four redirections followed
  EXPECT_EQ(seen.GetText(), "plain text");
  // The URL asked for, not /note.txt where the redirections ended: Execute writes its own URL over
  // the one in the answer.
  EXPECT_EQ(seen.url, server_->Url("/r1"));
  EXPECT_LE(thread->StartTick(), thread->EndTick());
  const auto log = server_->RequestLog(5);
  EXPECT_EQ(log.back().accept_encoding, "gzip");

  // A fifth redirection is one too many: the error form of the answer.
  HttpResponse too_far;
  auto again = HttpRequestThread::Create(server_->Url("/r0"), context_,
                                         [&](const std::string&, const HttpResponse& r) { too_far = r; });
  // Any answer, the error form with its 400 included, moves the status away from 0 and ends the
  // wait.
  Pump([&] { return too_far.status != 0; });
  EXPECT_EQ(too_far.status, 400);
  EXPECT_THAT(too_far.GetText(), StartsWith("Http client error: "));
  EXPECT_NE(again->RequestID(), thread->RequestID());
}

TEST_F(HttpRequestThreadTest, FailureIsAnAnswer) {
  LoopbackPort refusing(LoopbackPort::Mode::kRefusing);
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  // Without a receiver the thread still fills its answer.
  auto thread = HttpRequestThread::Create(url, context_, nullptr);
  // No Pump is needed: without a receiver Execute skips Synchronize, so nothing has to run on this
  // thread.
  thread->WaitFor();
  EXPECT_EQ(thread->Response().status, 400);
  EXPECT_EQ(thread->Response().url, url);
  EXPECT_THAT(thread->Response().GetText(), StartsWith("Http client error: HTTP GET request to " + url));
  EXPECT_LE(thread->StartTick(), thread->EndTick());
  EXPECT_GT(thread->EndTick(), 0);

  try {
    HttpRequestThread::Create("not a url", context_, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EKavoException& e) {
    EXPECT_EQ(e.Message(), "Bad URL not a url");
  }
}

TEST_F(HttpRequestThreadTest, AbortEndsAPendingRequestWithoutAnswer) {
  LoopbackPort silent(LoopbackPort::Mode::kListening);
  // Set before Create, because the worker reads the context as soon as it starts.
  context_->timeout_ms = 0;  // only the abort can end it
  bool called = false;
  auto thread = HttpRequestThread::Create("http://127.0.0.1:" + std::to_string(silent.port()) + "/poll", context_,
                                          [&](const std::string&, const HttpResponse&) { called = true; });
  // Gives the worker time to get into Send, so that the abort meets a request under way. An abort
  // that came earlier would be caught by the flag Execute checks after creating the transport.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  thread->Abort();
  thread->WaitFor();  // the main thread does not pump: the abort alone ends it
  EXPECT_TRUE(thread->Finished());
  // The abort must not leave a call to the receiver waiting in the queue, where a later pump would
  // run it.
  EXPECT_FALSE(CheckSynchronize(0));
  EXPECT_FALSE(called);
}

TEST_F(HttpRequestThreadTest, FreeOnTerminate) {
  bool called = false;
  // Watches the object without owning it; a shared_ptr here would keep it alive and the last check
  // could not pass.
  std::weak_ptr<HttpRequestThread> watch;
  {
    auto thread = HttpRequestThread::Create(server_->Url("/note.txt"), context_,
                                            [&](const std::string&, const HttpResponse& r) {
                                              // Stays false for any other status, in which case
                                              // Pump uses up its rounds and the check after it
                                              // fails.
                                              called = r.status == 200;
                                            },
                                            /*free_on_terminate=*/true);
    watch = thread;
  }
  Pump([&] { return called; });
  EXPECT_TRUE(called);
  // The receiver runs before the worker drops its own reference, so the object may outlive the
  // callback briefly. The wait is bounded at 1000 sleeps of 5 ms, about five seconds.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kavo
