// Login to the central server from the command line: user, password,
// one-time code and token gathered from the options, the environment and
// prompts; the re-login hook of the run's server client.

#include <optional>
#include <string>

#include "base/errors.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/templates.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/credentials.h"
#include "cli/kavo_get_app.h"
#include "clients/kavo_server.h"
#include "clients/session_state.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/uri.h"
#include "resources/server_login_messages.h"

namespace kavo {

namespace {

constexpr std::string_view kLoginPath = "api/v3/login";

// The request is the login request itself (whatever path prefix the
// server URL carries).
bool IsLoginRequest(const std::string& url) {
  const std::optional<Uri> uri = ParseUri(url);
  std::string_view path = uri ? std::string_view(uri->path) : std::string_view(url);
  const size_t query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  if (!path.ends_with(kLoginPath)) return false;
  path.remove_suffix(kLoginPath.size());
  return path.empty() || path.back() == '/';
}

}  // namespace

std::string KavoGetApp::AskOtpCode() {
  if (options_.HasOption("not-interactive")) return {};
  return AskLine(kRsTotpCodePrompt);
}

bool KavoGetApp::LoginToServer(std::string_view message, bool get_token, Json* reply) {
  KavoServer& server = GetKavoServer();
  // No server at all is not a bad URL: the one text that says where to
  // name it, as every word that needs the server says.
  RequireServerConfigured();
  if (!message.empty()) ErrorWriteLine(message);
  if (!ParseUri(server.GetKavoServerURL())) {
    PrintFmt(kRsInvalidKavoServerUrl, server.GetKavoServerURL());
    return false;
  }
  const KavoLoginMethod method = GetLoginMethod();
  std::string password;
  ScopedWipe wipe_password(password);
  std::string otp_code;
  switch (method) {
    case KavoLoginMethod::wlmAuto:
    case KavoLoginMethod::wlmPassword:
    case KavoLoginMethod::wlmKerberos:
      server.SetUser(GetKavoServerUser());
      password = GetKavoServerPassword(server.GetUser());
      break;
    case KavoLoginMethod::wlmToken: {
      server.SetUser(GetKavoServerUser());
      std::string token = options_.GetOptionValue("bearer_token");
      // The environment may hold the token of another server than this
      // run's: it is taken only for exactly the same URL.
      if (token.empty() && EnvironmentValue("KAVOSERVER_URL") == server.GetKavoServerURL()) {
        token = EnvironmentValue("KAVOSERVER_TOKEN");
        const std::string totp = EnvironmentValue("KAVOSERVER_TOTP");
        if (options_.HasOption("with-otp") && !totp.empty()) otp_code = RenderMustache(totp, Json(), false);
      }
      server.SetAuthToken(token);
      WipeSecret(token);
      break;
    }
    default:
      break;
  }
  if (options_.HasOption("with-otp") && otp_code.empty()) {
    std::string split_password;
    std::string split_code;
    if (SplitPasswordAndOtp(password, split_password, split_code)) {
      password = split_password;
      otp_code = split_code;
    } else {
      otp_code = AskOtpCode();
    }
    WipeSecret(split_password);
  }

  std::string error;
  bool logged_in = server.Login(method, error, get_token, password, otp_code, {}, reply);
  if (!logged_in && error.find("TOTP") != std::string::npos) {
    otp_code = AskOtpCode();
    logged_in = server.Login(method, error, get_token, password, otp_code, {}, reply);
  }
  if (!logged_in) {
    // A URL whose login is answered "not found" is no central server, and
    // no credentials would make it one.
    if (server.LastLoginFoundNoServer())
      throw EKavoException(FormatUtf8(kRsNotACentralServer, server.GetKavoServerURL(), server.LastLoginRefusalUrl(),
                                      KavoSettings::Instance().GetConfigFileName()));
    PrintFmt(kRsUnableToLogin, error);
    return false;
  }
  ErrorWriteLine(ConsoleFormat(kRsAuthenticatedAs, server.GetUser(), LoginMethodName(server.GetLoginMethod())));
  return true;
}

void KavoGetApp::RequireServerConfigured() {
  if (GetKavoServer().GetKavoServerURL().empty())
    throw EKavoException(UndefinedServerMessage());
}

void KavoGetApp::EnsureServerAuthenticated() {
  if (!GetKavoServer().GetAuthMethod().empty()) return;
  if (!LoginToServer(kRsAuthenticationRequired, false, nullptr))
    throw EKavoException(std::string(kRsAuthenticationFailed));
}

bool KavoGetApp::ServerReloginHook(HttpRequest& request, const HttpResponse& answer) {
  const std::string challenge = answer.Header("WWW-Authenticate");
  KavoServer& server = GetKavoServer();
  if (IsLoginRequest(request.url)) {
    // The login request itself was refused: answer with Basic credentials.
    ErrorWriteLine(challenge);
    if (server.GetUser().empty()) server.SetUser(GetKavoServerUser());
    std::string password = GetKavoServerPassword(server.GetUser());
    ScopedWipe wipe_password(password);
    if (options_.HasOption("with-otp")) {
      std::string split_password;
      std::string split_code;
      SplitPasswordAndOtp(password, split_password, split_code);
      WipeSecret(split_password);
      if (split_code.empty()) {
        const std::string code = AskOtpCode();
        if (!code.empty()) {
          password += '{';
          password += code;
          password += '}';
        }
      }
    }
    if (password.empty()) return false;
    std::erase_if(request.headers, [](const auto& h) { return AsciiLowerText(h.first) == "authorization"; });
    std::string line = BasicAuthorizationHeader(server.GetUser(), password);
    request.headers.emplace_back("Authorization", line.substr(std::string_view("Authorization: ").size()));
    WipeSecret(line);
    return true;
  }
  if (!LoginToServer(challenge, false, nullptr)) return false;
  // The server client sends the request again with the session's new
  // cookies and token, and opens a new connection (with the client
  // certificate of the login) for the next one.
  KAVO_LOG(kInfo, kRsRecreatesSocket);
  return true;
}

}  // namespace kavo
