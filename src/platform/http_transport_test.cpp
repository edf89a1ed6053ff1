// The transport against real servers on loopback ports: nginx (kept
// connections, gzip, redirections, 401 answers, bodies, client
// certificates), tinyproxy, and sockets that never answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/http_hooks.h"
#include "support/forked_children.h"
#include "support/loopback_socket.h"
#include "support/nginx_server.h"
#include "support/python_server.h"
#include "support/test_certs.h"
#include "support/tinyproxy_server.h"

namespace kavo {
namespace {

using ::kavo::testing::EncodeKey;
using ::kavo::testing::KeyEncoding;
using ::kavo::testing::LoopbackPort;
using ::kavo::testing::MintCert;
using ::kavo::testing::NginxOptions;
using ::kavo::testing::NginxServer;
using ::kavo::testing::TempDir;
using ::kavo::testing::ThrownMessage;
using ::kavo::testing::TestCert;
using ::kavo::testing::TinyProxy;
using ::testing::HasSubstr;

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string Bytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  return out;
}

HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

NginxOptions PlainOptions() {
  NginxOptions options;
  options.main_directives = "load_module " + NginxServer::EchoModulePath() + ";";
  options.http_directives = R"(
    gzip on; gzip_types text/plain; gzip_min_length 1;
    client_body_buffer_size 4m; client_max_body_size 16m;
  )";
  options.server_directives = R"(
    location = /echo { echo_read_request_body; echo_request_body; }
    location = /auth/echo { auth_basic "kavo"; auth_basic_user_file htpasswd;
                            echo_read_request_body; echo_request_body; }
    location /auth/ { auth_basic "kavo"; auth_basic_user_file htpasswd; }
    location = /redirect1 { return 302 /note.txt; }
    location = /redirect2 { return 302 /redirect1; }
    location = /redirect-ftp { return 302 ftp://127.0.0.1/x; }
    location /slow/ { limit_rate 16k; }
  )";
  return options;
}

class HttpTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new NginxServer(PlainOptions());
    ::kavo::testing::WriteFile(server_->dir() + "/htpasswd", "kavo:{PLAIN}s3cret\n");
    server_->AddFile("note.txt", "plain text");
    server_->AddFile("text.txt", Repeat("the same line again and again\n", 4000));
    server_->AddFile("big.bin", Bytes(1 << 20));
    server_->AddFile("auth/ok.txt", "authorized");
    server_->AddFile("slow/data.bin", Bytes(48 * 1024));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override { ClearHttpHooks(); }
  static std::string Url(const std::string& path) { return server_->Url(path); }

  static NginxServer* server_;
};

NginxServer* HttpTransportTest::server_ = nullptr;

TEST_F(HttpTransportTest, KeptConnectionServesSeveralRequests) {
  const size_t before = server_->RequestLog().size();
  {
    HttpTransport transport;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(transport.Send(Get(Url("/note.txt"))).GetText(), "plain text");
    // One-shot requests close their connection: the next one opens anew.
    HttpRequest close = Get(Url("/note.txt"));
    close.keep_alive = false;
    transport.Send(close);
    transport.Send(close);
  }
  const auto log = server_->RequestLog(before + 6);
  ASSERT_EQ(log.size(), before + 6);
  for (size_t i = before + 1; i < before + 5; ++i) EXPECT_EQ(log[i].connection, log[before].connection);
  EXPECT_NE(log[before + 5].connection, log[before + 4].connection);
  // HTTP/1.1 and the tool's user agent.
  EXPECT_EQ(log[before].protocol, "HTTP/1.1");
  EXPECT_EQ(log[before].user_agent, GetHttpUserAgent());
}

TEST_F(HttpTransportTest, IdleConnectionIsDroppedAfterTheKeepAliveTime) {
  const size_t before = server_->RequestLog().size();
  HttpTransportOptions options;
  options.keep_alive_ms = 1000;
  HttpTransport transport(options);
  transport.Send(Get(Url("/note.txt")));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  transport.Send(Get(Url("/note.txt")));
  const auto log = server_->RequestLog(before + 2);
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_NE(log[before].connection, log[before + 1].connection);
}

TEST_F(HttpTransportTest, GzipAnswersAreDecoded) {
  const std::string expected = Repeat("the same line again and again\n", 4000);
  HttpTransportOptions options;
  options.accept_gzip = true;
  HttpResponse zipped = HttpTransport(options).Send(Get(Url("/text.txt")));
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.body, expected);
  HttpResponse plain = HttpTransport().Send(Get(Url("/text.txt")));
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  EXPECT_EQ(plain.body, expected);
  EXPECT_EQ(plain.ContentLength(), static_cast<int64_t>(expected.size()));
}

TEST_F(HttpTransportTest, RedirectionsFollowTheLimit) {
  HttpTransport none;
  HttpResponse r = none.Send(Get(Url("/redirect1")));
  EXPECT_EQ(r.status, 302);

  HttpTransportOptions one;
  one.max_redirects = 1;
  HttpTransport transport(one);
  r = transport.Send(Get(Url("/redirect1")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.GetText(), "plain text");
  EXPECT_EQ(r.url, Url("/redirect1"));
  EXPECT_EQ(r.effective_url, Url("/note.txt"));
  EXPECT_THAT(ThrownMessage<EHttpError>([&] { transport.Send(Get(Url("/redirect2"))); }), HasSubstr("redirect"));

  HttpTransportOptions four;
  four.max_redirects = 4;
  EXPECT_EQ(HttpTransport(four).Send(Get(Url("/redirect2"))).GetText(), "plain text");
  // Only http and https, redirections included.
  EXPECT_THAT(ThrownMessage<EHttpError>([&] { HttpTransport(four).Send(Get(Url("/redirect-ftp"))); }), HasSubstr("ftp"));
}

TEST_F(HttpTransportTest, AuthorizerAnswersA401) {
  int calls = 0;
  HttpTransportOptions options;
  options.on_authorize = [&](HttpRequest& request, const HttpResponse& answer) {
    ++calls;
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic realm=\"kavo\"");
    const std::string line = BasicAuthorizationHeader("kavo", "s3cret");
    request.headers.emplace_back("Authorization", line.substr(std::string_view("Authorization: ").size()));
    return true;
  };
  HttpTransport transport(options);
  EXPECT_EQ(transport.Send(Get(Url("/auth/ok.txt"))).GetText(), "authorized");
  EXPECT_EQ(calls, 1);
  // Credentials written in the URL go as Basic authorization at once.
  const std::string with_user = "http://kavo:s3cret@127.0.0.1:" + std::to_string(server_->port()) + "/auth/ok.txt";
  EXPECT_EQ(transport.Send(Get(with_user)).GetText(), "authorized");
  EXPECT_EQ(calls, 1);

  // A streamed body is sent again in full.
  HttpMultipartBody form;
  form.AddField("name", "value");
  form.AddField("other", Repeat("x", 100000));
  HttpRequest post = Get(Url("/auth/echo"));
  post.method = "POST";
  post.body_source = &form;
  post.content_type = form.ContentType();
  const HttpResponse echoed = transport.Send(post);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body.size(), static_cast<size_t>(form.Size()));
  EXPECT_THAT(echoed.body, HasSubstr("name=\"other\""));

  // Without a yes the 401 stands; an authorizer that always says yes is
  // asked a bounded number of times.
  HttpTransportOptions refusing;
  refusing.on_authorize = [&](HttpRequest&, const HttpResponse&) { return false; };
  EXPECT_EQ(HttpTransport(refusing).Send(Get(Url("/auth/ok.txt"))).status, 401);
  int stubborn_calls = 0;
  HttpTransportOptions stubborn;
  stubborn.on_authorize = [&](HttpRequest&, const HttpResponse&) {
    ++stubborn_calls;
    return true;
  };
  EXPECT_EQ(HttpTransport(stubborn).Send(Get(Url("/auth/ok.txt"))).status, 401);
  EXPECT_EQ(stubborn_calls, kHttpMaxAuthorizeRounds - 1);
}

TEST_F(HttpTransportTest, StreamedUploadWithProgress) {
  TempDir dir;
  const std::string file = dir / "payload.bin";
  ::kavo::testing::WriteFile(file, Bytes(300000));
  HttpMultipartBody form;
  form.AddField("comment", "two parts");
  form.AddFile("file", file);
  std::string expected;
  {
    char buffer[7000];
    while (size_t n = form.Read(buffer, sizeof buffer)) expected.append(buffer, n);
    form.Rewind();
  }
  EXPECT_EQ(static_cast<int64_t>(expected.size()), form.Size());
  EXPECT_THAT(expected, HasSubstr("filename=\"payload.bin\""));

  int64_t last_uploaded = 0, upload_total = 0;
  HttpRequest post = Get(Url("/echo"));
  post.method = "POST";
  post.body_source = &form;
  post.content_type = form.ContentType();
  post.on_progress = [&](const HttpProgress& p) {
    last_uploaded = p.uploaded;
    upload_total = p.upload_total;
  };
  const HttpResponse r = HttpTransport().Send(post);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(last_uploaded, form.Size());
  EXPECT_EQ(upload_total, form.Size());

  EXPECT_THROW(HttpFileBody(dir / "missing"), EFOpenError);
  EXPECT_THROW(HttpFileBody(dir.str()), EFOpenError);
}

// Collects a body as a download would: the head first, then the chunks.
class StringSink : public HttpBodySink {
 public:
  bool Begin(const HttpResponse& head) override {
    ++begins;
    status = head.status;
    length = head.Header("Content-Length");
    data.clear();
    return head.status / 100 == 2;
  }
  void Write(std::string_view chunk) override {
    ++chunks;
    data.append(chunk);
  }
  int begins = 0, chunks = 0, status = 0;
  std::string length, data;
};

TEST_F(HttpTransportTest, BodiesGoToASink) {
  HttpTransport transport;
  StringSink sink;
  HttpRequest get = Get(Url("/big.bin"));
  get.sink = &sink;
  HttpResponse r = transport.Send(get);
  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.length, std::to_string(1 << 20));
  EXPECT_GT(sink.chunks, 1);
  EXPECT_EQ(sink.data, Bytes(1 << 20));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.ContentLength(), 1 << 20);

  // Resuming: a range answer.
  HttpRequest range = get;
  range.headers = {{"Range", "bytes=1000-"}};
  r = transport.Send(range);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(sink.status, 206);
  EXPECT_EQ(sink.data, Bytes(1 << 20).substr(1000));

  // An error page stays in memory when the sink declines it.
  HttpRequest missing = Get(Url("/missing.bin"));
  missing.sink = &sink;
  r = transport.Send(missing);
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, HasSubstr("404"));
  EXPECT_TRUE(sink.data.empty());

  // A sink that fails ends the transfer with its error.
  class FailingSink : public StringSink {
    void Write(std::string_view) override { throw EInOutError("disk full"); }
  } failing;
  get.sink = &failing;
  EXPECT_EQ(ThrownMessage<EInOutError>([&] { transport.Send(get); }), "disk full");
  // The transport goes on working afterwards.
  EXPECT_EQ(transport.Send(Get(Url("/note.txt"))).GetText(), "plain text");
}

// Under a bandwidth limit a body never comes ahead of the rate, however
// fast the server sends it: counted from the request's start, at no moment
// more than the leeway (1/64 s of it, 16 KiB at least) beyond it. (A limit
// checked only between bursts let the first megabyte through at once.)
TEST_F(HttpTransportTest, ABodyKeepsTheBandwidthLimitFromItsFirstByte) {
  using Clock = std::chrono::steady_clock;
  constexpr int64_t kRate = 1 << 20;
  constexpr double kLeeway = 16 * 1024;
  class TimedSink : public StringSink {
   public:
    void Write(std::string_view chunk) override {
      arrivals.emplace_back(Clock::now(), data.size());
      StringSink::Write(chunk);
    }
    // When each piece came, and the bytes that came before it.
    std::vector<std::pair<Clock::time_point, size_t>> arrivals;
  } sink;
  HttpTransportOptions options;
  options.max_receive_bytes_per_second = kRate;
  HttpRequest get = Get(Url("/big.bin"));
  get.sink = &sink;
  const auto start = Clock::now();
  HttpTransport(options).Send(get);
  EXPECT_EQ(sink.data, Bytes(1 << 20));
  for (const auto& [at, before] : sink.arrivals) {
    const double allowed = static_cast<double>(kRate) * std::chrono::duration<double>(at - start).count() + kLeeway;
    if (static_cast<double>(before) > allowed) {
      ADD_FAILURE() << before << " bytes had come after " << (at - start) / std::chrono::milliseconds(1) << " ms";
      break;
    }
  }
}

TEST_F(HttpTransportTest, MemoryBodiesAreBounded) {
  HttpTransportOptions options;
  options.max_body_size = 1000;
  EXPECT_THAT(ThrownMessage<EHttpError>([&] { HttpTransport(options).Send(Get(Url("/big.bin"))); }),
              HasSubstr("larger than 1000 bytes"));
}

TEST_F(HttpTransportTest, ProgressMayStopTheTransfer) {
  int calls = 0;
  HttpRequest get = Get(Url("/slow/data.bin"));
  get.on_progress = [&](const HttpProgress& p) {
    ++calls;
    if (p.downloaded > 0) throw EAbort("Download stopped by the user");
  };
  EXPECT_EQ(ThrownMessage<EAbort>([&] { HttpTransport().Send(get); }), "Download stopped by the user");
  EXPECT_GT(calls, 0);
}

// Time-outs: connecting plus a stall limit, never the whole transfer.
TEST_F(HttpTransportTest, StallLimitNotWholeTransferLimit) {
  // nginx sends this in bursts about a second apart (16 KB/s, 48 KB): the
  // transfer lasts longer than the limit but never stalls that long.
  HttpTransportOptions moving;
  moving.timeout_ms = 1800;
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse r = HttpTransport(moving).Send(Get(Url("/slow/data.bin")));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(r.body, Bytes(48 * 1024));
  EXPECT_GT(took.count(), moving.timeout_ms) << "the transfer was not longer than the time-out";

  // A server that accepts the connection and never answers.
  LoopbackPort silent(LoopbackPort::Mode::kListening);
  HttpTransportOptions options;
  options.timeout_ms = 300;
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/x";
    EXPECT_THAT(ThrownMessage<EHttpTimeout>([&] { HttpTransport(options).Send(Get(url)); }), HasSubstr(url));
  }
}

// The low-speed and small-answer limits against a server that takes its
// time (tests/servers/drip_server.py), with windows short enough for a
// test.
TEST(HttpTransferLimitsTest, SlowPeersAreCutMovingTransfersAreNot) {
  ::kavo::testing::PythonTestServer drip("drip_server.py", {});
  const std::string root = "http://127.0.0.1:" + std::to_string(drip.port());
  const HttpTransferLimits quick{1024, 1000, 0};
  struct Case {
    const char* path;
    bool small_answer;
    HttpTransferLimits limits;
    std::string body;   // expected when the request succeeds
    const char* error;  // else a part of the error
  };
  const Case cases[] = {
      // Ten bytes a second, in the header block or in the body.
      {"/header-drip", false, quick, "", "too slow"},
      {"/body-drip", false, quick, "", "under the floor of 1024 bytes/s"},
      // 8 KiB/s for two seconds: slow, but above the floor.
      {"/steady?size=16384&rate=8192", false, quick, std::string(16384, 's'), nullptr},
      // The same as a small answer overruns the small-answer limit.
      {"/steady?size=16384&rate=8192", true, HttpTransferLimits{1024, 1000, 1000}, "",
       "no complete answer within 1000 ms"},
      // A server at work before it answers (a long poll) is the stall
      // limit's: none here.
      {"/late?after=1.5", false, quick, "late", nullptr},
      // A header line libcurl refuses.
      {"/big-header", false, quick, "", "the answer's header is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpTransportOptions options;
    options.limits = c.limits;
    HttpTransport transport(options);
    HttpRequest request = Get(root + c.path);
    request.small_answer = c.small_answer;
    if (c.error) {
      EXPECT_THAT(ThrownMessage<EHttpError>([&] { transport.Send(request); }), HasSubstr(c.error));
    } else {
      const HttpResponse r = transport.Send(request);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(HttpTransportTest, AbortFromAnotherThreadWakesABlockedRequest) {
  LoopbackPort silent(LoopbackPort::Mode::kListening);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/poll";
  HttpTransport transport;  // no time-out: only the abort can end it
  std::atomic<bool> sending{false};
  std::thread aborter([&] {
    while (!sending.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    transport.Abort();
  });
  sending = true;
  EXPECT_THAT(ThrownMessage<EHttpAborted>([&] { transport.Send(Get(url)); }), HasSubstr("aborted"));
  aborter.join();
  // Aborted stays aborted until cleared.
  EXPECT_THROW(transport.Send(Get(Url("/note.txt"))), EHttpAborted);
  transport.ClearAbort();
  EXPECT_EQ(transport.Send(Get(Url("/note.txt"))).GetText(), "plain text");
}

TEST_F(HttpTransportTest, ProxiesFromOptions) {
  TinyProxy proxy;
  HttpTransportOptions options;
  options.proxy = proxy.Url();
  EXPECT_EQ(HttpTransport(options).Send(Get(Url("/note.txt"))).GetText(), "plain text");

  // CONNECT through the proxy to an https server.
  NginxOptions tls_options;
  tls_options.tls = true;
  NginxServer secure(tls_options);
  secure.AddFile("secure.txt", "over a tunnel");
  options.tls.ca_bundle_file = secure.ca_file();
  EXPECT_EQ(HttpTransport(options).Send(Get(secure.Url("/secure.txt"))).GetText(), "over a tunnel");
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT"));

  // A proxy that refuses the connection has an error class of its own.
  LoopbackPort refusing(LoopbackPort::Mode::kRefusing);
  HttpTransportOptions dead;
  dead.proxy = "127.0.0.1:" + std::to_string(refusing.port());
  EXPECT_THAT(ThrownMessage<EHttpProxyRefused>([&] { HttpTransport(dead).Send(Get(Url("/note.txt"))); }),
              HasSubstr("refused"));
  // A proxy that answers but cannot reach the server is something else.
  LoopbackPort closed(LoopbackPort::Mode::kRefusing);
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(closed.port()) + "/";
  try {
    HttpTransport(options).Send(Get(unreachable));
    ADD_FAILURE() << "no error";
  } catch (const EHttpProxyRefused& e) {
    ADD_FAILURE() << e.what();
  } catch (const EHttpError&) {
  }
}

// ---------------------------------------------------------------------------
// TLS: server verification and client certificates

class HttpsTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NginxOptions options;
    options.tls = true;
    options.request_client_certificate = true;
    server_ = new NginxServer(options);
    server_->AddFile("hello.txt", "hello");
    dir_ = new TempDir();
    ::kavo::testing::TestCertOptions client = ::kavo::testing::LeafOptions("Kavo Test Client");
    client.extended_key_usage = "clientAuth";
    client_ = MintCert(client);
    client.common_name = "Someone Else";
    other_ = MintCert(client);
    ::kavo::testing::WriteFile(*dir_ / "client.crt", client_.cert_pem);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void TearDown() override {
    ClearHttpHooks();
    SetHttpServerCaBundleProvider(nullptr);
  }

  // Options with the client certificate and a key written as `key`.
  static HttpTransportOptions WithKey(const std::string& key) {
    const std::string key_file = *dir_ / "client.key";
    ::kavo::testing::WriteFile(key_file, key);
    HttpTransportOptions options;
    options.tls.ca_bundle_file = server_->ca_file();
    options.tls.client_certificate_file = *dir_ / "client.crt";
    options.tls.client_key_file = key_file;
    return options;
  }

  static NginxServer* server_;
  static TempDir* dir_;
  static TestCert client_;
  static TestCert other_;
};

NginxServer* HttpsTransportTest::server_ = nullptr;
TempDir* HttpsTransportTest::dir_ = nullptr;
TestCert HttpsTransportTest::client_;
TestCert HttpsTransportTest::other_;

TEST_F(HttpsTransportTest, EncryptedClientKeyAsksForItsPasswordOnce) {
  struct Case {
    KeyEncoding encoding;
    bool encrypted;
  } cases[] = {{KeyEncoding::kPkcs8PemEncrypted, true},
               {KeyEncoding::kRsaPemEncrypted, true},
               {KeyEncoding::kPkcs8DerEncrypted, true},
               {KeyEncoding::kPkcs8Pem, false},
               {KeyEncoding::kRsaPem, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.encoding));
    HttpTransportOptions options = WithKey(EncodeKey(client_, c.encoding, "key pass"));
    int asked = 0;
    options.tls.key_password = [&](const std::string& cert, const std::string& key) {
      ++asked;
      EXPECT_EQ(cert, *dir_ / "client.crt");
      EXPECT_EQ(key, *dir_ / "client.key");
      return std::string("key pass");
    };
    HttpTransport transport(options);
    for (int i = 0; i < 3; ++i) {
      HttpRequest get = Get(server_->Url("/hello.txt"));
      get.keep_alive = i != 1;  // a new connection for the third request
      const HttpResponse r = transport.Send(get);
      EXPECT_EQ(r.GetText(), "hello");
      EXPECT_THAT(r.Header("X-Client-Subject"), HasSubstr("CN=Kavo Test Client"));
    }
    EXPECT_EQ(asked, c.encrypted ? 1 : 0);
  }
}

TEST_F(HttpsTransportTest, UnusableClientKeyReachesTheKeyErrorHandler) {
  struct Case {
    const char* what;
    std::string key;
    const char* message;
  } cases[] = {
      {"wrong password", EncodeKey(client_, KeyEncoding::kPkcs8PemEncrypted, "right"), "cannot be decrypted"},
      {"wrong password, traditional form", EncodeKey(client_, KeyEncoding::kRsaPemEncrypted, "right"),
       "cannot be decrypted"},
      {"key of another certificate", other_.key_pem, "does not match the certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTransportOptions options = WithKey(c.key);
    options.tls.key_password = [](const std::string&, const std::string&) { return std::string("wrong"); };
    std::vector<std::string> told;
    options.tls.on_private_key_error = [&](const std::string& cert) { told.push_back(cert); };
    EXPECT_THAT(ThrownMessage<EHttpPrivateKeyError>([&] { HttpTransport(options).Send(Get(server_->Url("/hello.txt"))); }),
                HasSubstr(c.message));
    EXPECT_EQ(told, std::vector<std::string>{*dir_ / "client.crt"});
  }
  // Through InitHttpTlsContext the process-wide handler is told.
  std::string told;
  SetDefaultOnPrivateKeyError([&](const std::string& cert) { told = cert; });
  SetDefaultOnGetPrivateKeyPassword([](const std::string&, const std::string&) { return std::string("wrong"); });
  const std::string key_file = *dir_ / "client.key";
  ::kavo::testing::WriteFile(key_file, EncodeKey(client_, KeyEncoding::kPkcs8PemEncrypted, "right"));
  HttpTransportOptions options;
  options.tls = *InitHttpTlsContext(server_->Url(), server_->ca_file(), *dir_ / "client.crt", key_file, nullptr, "");
  EXPECT_THROW(HttpTransport(options).Send(Get(server_->Url("/hello.txt"))), EHttpPrivateKeyError);
  EXPECT_EQ(told, *dir_ / "client.crt");
}

TEST_F(HttpsTransportTest, ServerVerification) {
  const TestCert other_ca = MintCert(::kavo::testing::CaOptions("Another Test CA"));
  const std::string other_file = *dir_ / "other-ca.pem";
  const std::string both_file = *dir_ / "both-cas.pem";
  ::kavo::testing::WriteFile(other_file, other_ca.cert_pem);
  ::kavo::testing::WriteFile(both_file, other_ca.cert_pem + server_->ca().cert_pem);
  // The "system bundle" of this test trusts both CAs.
  SetHttpServerCaBundleProvider([&](std::string_view, std::string_view) { return both_file; });
  auto fetch = [&](std::string_view verify_cert) {
    HttpTransportOptions options;
    options.tls = *InitHttpTlsContext(server_->Url(), verify_cert, {}, {}, nullptr, "");
    return HttpTransport(options).Send(Get(server_->Url("/hello.txt"))).GetText();
  };
  EXPECT_EQ(fetch("1"), "hello");
  EXPECT_EQ(fetch(""), "hello");
  EXPECT_EQ(fetch("0"), "hello");
  EXPECT_EQ(fetch(server_->ca_file()), "hello");
  // Pinned to a CA file: that file alone decides, whatever else is trusted.
  EXPECT_THAT(ThrownMessage<EHttpError>([&] { fetch(other_file); }), HasSubstr("certificate"));
  // Without a bundle nothing in the machine's store knows the test CA.
  SetHttpServerCaBundleProvider(nullptr);
  EXPECT_THROW(fetch("1"), EHttpError);
  EXPECT_THROW(fetch(""), EHttpError);
}

// A fork child has its parent's transport, kept connection and TLS session
// included. Whatever the child does with it (a request, or only letting
// it go), it sends nothing on the parent's connection and reads nothing
// from it: its own request goes on a connection of its own, and the
// parent's next request goes on over its kept one.
TEST_F(HttpsTransportTest, AForkChildLeavesItsParentsConnection) {
  for (const bool child_sends : {true, false}) {
    SCOPED_TRACE(child_sends);
    HttpTransportOptions options;
    options.tls.ca_bundle_file = server_->ca_file();
    auto transport = std::make_unique<HttpTransport>(options);
    const size_t before = server_->RequestLog().size();
    ASSERT_EQ(transport->Send(Get(server_->Url("/hello.txt"))).GetText(), "hello");
    const pid_t child = fork();
    if (child == 0) {
      int status = 0;
      try {
        if (child_sends && transport->Send(Get(server_->Url("/hello.txt"))).GetText() != "hello") status = 3;
        transport.reset();
      } catch (const std::exception&) {
        status = 4;
      }
      _exit(status);
    }
    ASSERT_GT(child, 0);
    ::kavo::testing::ExpectExitedWithZero(child);
    EXPECT_EQ(transport->Send(Get(server_->Url("/hello.txt"))).GetText(), "hello");
    const size_t sent = child_sends ? 3 : 2;
    const auto log = server_->RequestLog(before + sent);
    ASSERT_EQ(log.size(), before + sent);
    EXPECT_EQ(log.back().connection, log[before].connection);
    if (child_sends) {
      EXPECT_NE(log[before + 1].connection, log[before].connection);
    }
  }
}

}  // namespace
}  // namespace kavo
