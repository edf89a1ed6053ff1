#pragma once
// The fake local agent service (tests/servers/local_service.py) for C++
// tests, with the settings that point the client at it. Header-only: it
// uses the settings and the HTTP transport of the libraries the test links.
//
// The HTTPS instance has a self-signed certificate for IP 127.0.0.1, pinned
// as "<public_dir>/localservice.crt"; login accepts "alice" with
// "secret-a" (groups "admins", "users").

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "base/strings.h"
#include "platform/ascii.h"
#include "platform/http.h"
#include "platform/json.h"
#include "support/python_server.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo::testing {

class FakeLocalService {
 public:
  enum Mode { kTls, kPlain };

  explicit FakeLocalService(Mode mode) : tls_(mode == kTls) {
    std::filesystem::create_directories(public_dir_.path());
    std::filesystem::create_directories(dir_ / "tokens");
    std::vector<std::string> arguments = {"--user", "alice:secret-a:admins,users", "--token-dir", TokenDir()};
    if (tls_) {
      const TestCert cert = MintCert(LoopbackServerOptions());
      certificate_pem_ = cert.cert_pem;
      WriteFile(dir_ / "server.crt", cert.cert_pem);
      WriteFile(dir_ / "server.key", cert.key_pem);
      arguments.insert(arguments.end(), {"--cert", dir_ / "server.crt", "--key", dir_ / "server.key"});
    }
    server_ = std::make_unique<PythonTestServer>("local_service.py", arguments);
  }

  uint16_t port() const { return server_->port(); }
  std::string PublicDir() const { return public_dir_.str(); }
  std::string TokenDir() const { return dir_ / "tokens"; }

  // Points the process-wide settings at this service and (for HTTPS) puts
  // its certificate in place.
  void ApplySettings() const {
    KavoSettings& settings = KavoSettings::Instance();
    settings.kavoservice_port = port();
    settings.disable_tls = !tls_;
    settings.public_dir = PublicDir();
    const std::string pinned = public_dir_ / "localservice.crt";
    if (tls_) {
      WriteFile(pinned, certificate_pem_);
    } else {
      std::filesystem::remove(pinned);
    }
  }

  std::string Url(std::string_view path) const {
    std::string url = tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:";
    url += std::to_string(port());
    url += '/';
    url += path;
    return url;
  }
  void Control(std::string_view what, const Json& body = Json::object()) const {
    const HttpResponse answer = HttpSendData(Url(std::string("__test__/") + std::string(what)), JsonToText(body),
                                             "POST", "", "application/json", "0", 5000);
    if (answer.status != 200) throw std::runtime_error("fake local service control failed: " + answer.body);
  }
  void Reset() const { Control("reset"); }
  // Answers used once each by `path` (see the server's description).
  void Script(std::string_view path, const Json& responses) const {
    Control("script", Json{{"path", path}, {"responses", responses}});
  }
  // Long-poll answers of `path`.
  void Events(std::string_view path, const Json& answers) const {
    Control("events", Json{{"path", path}, {"answers", answers}});
  }
  Json Requests() const {
    return JsonParse(HttpGetRequest(Url("__test__/requests"), "", "GET", "0", 5000).body);
  }

 private:
  bool tls_;
  TempDir dir_;
  TempDir public_dir_;
  std::string certificate_pem_;
  std::unique_ptr<PythonTestServer> server_;
};

// A test fixture with one fake service of `mode` for its suite, reset and
// pointed at before each test; the process-wide settings are dropped after
// it. The local user is "tester" (no login environment in CI).
template <FakeLocalService::Mode mode>
class FakeLocalServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeLocalService(mode); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->Reset();
    fake_->ApplySettings();
  }
  void TearDown() override { KavoSettings::ResetInstanceForTests(); }

  static inline FakeLocalService* fake_ = nullptr;
  ScopedEnv logname_{"LOGNAME", "tester"};
};

// The value of the header `name` (ASCII case ignored) of a request the fake
// recorded; empty when absent.
inline std::string RequestHeader(const Json& request, std::string_view name) {
  for (const Json& pair : request["headers"]) {
    if (EqualsNoCase(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
  }
  return {};
}

// `plain` encrypted as the service encrypts tokens, by python3-cryptography.
inline std::string PythonEncryptLocalToken(const std::string& secret, const std::string& plain) {
  TempDir dir;
  WriteFile(dir / "secret", secret);
  WriteFile(dir / "plain", plain);
  const std::string command = "PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '"
                              "import sys; sys.path.insert(0, sys.argv[1]); import local_service as s; "
                              "print(s.encrypt_token(open(sys.argv[2]).read(), open(sys.argv[3]).read()).hex())' " +
                              SourceDir() + "/tests/servers " + (dir / "secret") + " " + (dir / "plain");
  std::string output;
  if (RunCommand(command, &output) != 0) throw std::runtime_error("python encryption failed: " + output);
  return StrHexToBytes(StrTrimCharsRight(output, "\r\n"));
}

}  // namespace kavo::testing
