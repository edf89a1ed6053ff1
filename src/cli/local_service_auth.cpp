// The run's token of the local agent service: given by the caller, through
// the user's Kerberos ticket and the central server, or by a login with the
// service password.

#include <string>

#include "base/identity.h"
#include "base/settings.h"
#include "base/string_array.h"
#include "base/strings.h"
#include "cli/console.h"
#include "cli/credentials.h"
#include "cli/kavo_get_app.h"
#include "clients/kavo_server.h"
#include "clients/local_service.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "resources/local_service_messages.h"

namespace kavo {

namespace {

// A service token for the run's service user through the central server:
// "api/v3/login_kerberos" with the user's ticket gives a server token, which
// is the password of a "login" to the service. False, with an empty
// `error_text`, when the settings do not allow it or the server refuses.
bool GetLocalServiceTokenWithKerberos(KavoGetApp& app, std::string& token, std::string& error_text) {
  token.clear();
  error_text.clear();
  const KavoSettings& settings = KavoSettings::Instance();
  if (!settings.use_kerberos || settings.service_auth_type == "kavoserver-ldap") return false;
  // A user already set must equal GetUserAtDomain() for the ticket to be used; an empty one passes
  // and is filled in from the server's reply below. Like the refusal above, this leaves the error
  // empty, so AuthenticateLocalService moves on to the password without a message.
  if (!app.local_user().empty() && app.local_user() != GetUserAtDomain()) return false;

  KAVO_LOG(kDebug, "Try to get a server token with user kerberos ticket");
  std::string server_token;
  try {
    ServerRequest request;
    request.path = "api/v3/login_kerberos";
    request.method = "POST";
    request.data_type = "application/json";
    request.data = R"({"get_token":true})";
    request.use_kerberos = true;
    const HttpResponse answer = app.GetKavoServer().HttpRequest(request);
    if (answer.IsClientError()) return false;
    const std::optional<Json> reply = JsonTryParse(answer.body);
    if (!reply || !reply->is_object() || !JsonGetBool(*reply, "success")) return false;
    const Json* user = JsonFindPath(*reply, "result.auth_result.user");
    // The name the server gives replaces the local user before the login below, so the server
    // token is presented under the name it was answered for.
    if (user != nullptr && user->is_string()) app.set_local_user(user->get<std::string>());
    const Json* given = JsonFindPath(*reply, "result.token");
    if (given != nullptr && given->is_string()) server_token = given->get<std::string>();

    KAVO_LOG(kDebug, "Try to get a local service token using server token as password");
    StringArray groups;
    token = GetLocalServiceUserToken(app.local_user(), server_token, &groups);
    app.set_local_user_groups(std::move(groups));
    if (token.empty()) {
      error_text = kRsEmptyLocalServiceToken;
      KAVO_LOG(kWarning, "Empty token");
    } else {
      KAVO_LOG(kDebug, "Local token OK");
    }
  } catch (const std::exception& error) {
    // The exception ends here as text, so a failed exchange still lets the caller try the service
    // password.
    error_text = error.what();
  }
  // Reached after success and after an exception alike. The early returns above leave before the
  // server token is filled.
  WipeSecret(server_token);
  return !token.empty();
}

}  // namespace

const std::string& KavoGetApp::EnsureLocalUser() {
  // Looked up once and kept; a name set earlier, such as the one from the Kerberos reply, is not
  // replaced.
  if (local_user_.empty()) local_user_ = GetKavoServiceUser();
  return local_user_;
}

void KavoGetApp::GetServiceTokenFromOptions() {
  // Presence decides, not content: either spelling ends the search, this one first, and the
  // environment is then not read. The groups stay as they were.
  if (options_.HasOption("kavoservice-token")) {
    local_service_token_ = options_.GetOptionValue("kavoservice-token");
    return;
  }
  if (options_.HasOption("kavoservice_token")) {
    local_service_token_ = options_.GetOptionValue("kavoservice_token");
    return;
  }
  const std::string user = GetKavoServiceUser();
  // The environment's token is taken only when it was issued for this run's service user. Its
  // groups are comma-separated: "a,b" gives two.
  if (EnvironmentValue("KAVOSERVICE_USER") == user) {
    local_service_token_ = EnvironmentValue("KAVOSERVICE_TOKEN");
    local_user_groups_ = StrSplit(EnvironmentValue("KAVOSERVICE_GROUPS"), ",");
  }
}

bool KavoGetApp::AuthenticateLocalService(const std::string& user, std::string& error_text) {
  error_text.clear();
  const std::string& auth_type = KavoSettings::Instance().service_auth_type;
  // With these two types the Kerberos attempt is skipped and a token already held is kept, which
  // skips the password login too. Other types start from an empty token.
  if (auth_type != "filetoken" && auth_type != "nopassword") {
    local_service_token_.clear();
    const bool ok = GetLocalServiceTokenWithKerberos(*this, local_service_token_, error_text);
    if ((!ok || local_service_token_.empty()) && !error_text.empty()) {
      ErrorWriteLine(ConsoleFormat(kRsFailedKerberosLogin, error_text));
    }
  }
  if (local_service_token_.empty()) {
    std::string password = GetKavoServicePassword();
    // Declared after the password, so it is destroyed before the string is, also when the login
    // throws.
    ScopedWipe wipe(password);
    StringArray groups;
    local_service_token_ = GetLocalServiceUserToken(user, password, &groups);
    local_user_groups_ = std::move(groups);
  }
  if (!local_service_token_.empty()) {
    KAVO_LOG(kInfo, kLogLocalServiceUser, user, Join(local_user_groups_, ", "));
    return true;
  }
  ErrorWriteLine(kRsUnableToAuthenticateLocalService);
  // The detail can only come from the Kerberos attempt, since the password login writes none; with
  // one, the text is the general message, a colon and that detail.
  SetExitCode(KavoGetExitCode::ecLocalAuthFailed,
              error_text.empty() ? std::string(kRsUnableToAuthenticateLocalService)
                                 : ConsoleFormat("%: %", kRsUnableToAuthenticateLocalService, error_text));
  return false;
}

}  // namespace kavo
