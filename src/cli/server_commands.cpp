// Request commands that talk to the central server through the run's
// server client, and to the local agent service with the run's service
// token.

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/paths.h"
#include "base/string_array.h"
#include "cli/console.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "cli/server_reply.h"
#include "clients/kavo_server.h"
#include "clients/local_service.h"
#include "clients/session_state.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/openssl.h"
#include "platform/uri.h"
#include "resources/http_messages.h"
#include "resources/local_service_messages.h"
#include "resources/server_login_messages.h"

namespace kavo {

namespace {

// The body of server-request and local-request: data (a Python literal is
// turned into JSON), else b64data (nothing when it is not Base64), else
// the content of data_path.
std::string RequestBodyFromOptions(const KavoGetApp& app) {
  // The presence of an option decides, not its value: with both data and b64data given, b64data is
  // never looked at. A body that ends up empty matters to CmdServerRequest, which then defaults to
  // GET.
  const CommandLine& options = app.options();
  if (options.HasOption("data")) return PyReprToJson(options.GetOptionValue("data"));
  if (options.HasOption("b64data")) return Base64Decode(options.GetOptionValue("b64data")).value_or("");
  if (options.HasOption("data_path")) return ReadWholeFile(options.GetOptionValue("data_path"), kRequestBodyFile);
  return {};
}

// The paths testperf reads in each pass, in this order.
constexpr std::string_view kTestPerfPaths[] = {
    "api/v3/get_ad_ou_split",
    "api/v3/hosts?reachable=1&columns=computer_fqdn",
    "api/v3/hosts?reachable=1&columns=uuid,host_status,computer_name,computer_fqdn,description,last_seen_on,os_name,"
    "os_version,connected_users,last_logged_on_user,connected_ips,manufacturer,model,server_uuid",
    "api/v3/hosts",
    "api/v3/reported_managed_hosts_count",
    "api/v3/get_ad_groups",
    "kavo/Packages",
};

// The steady clock keeps the measure right when the system time is changed during a run.
int64_t ElapsedMicroseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// The number of passes: 1 without loop_count; a value below 1 counts as 1
// (it would never count down to zero).
int64_t LoopCount(const KavoGetApp& app) {
  if (!app.options().HasOption("loop_count")) return 1;
  const std::string text = app.options().GetOptionValue("loop_count");
  int64_t count = 0;
  // The whole text must be a number: "12" gives 12, while "3x" stops before the end and is
  // refused, as are an empty text and a value too large for 64 bits. "0" and "-5" parse correctly
  // and become 1 below.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    throw EKavoException(FormatUtf8(kRsNotAnInteger, text));
  return count < 1 ? 1 : count;
}

}  // namespace

void RaiseWhenUnanswered(const HttpResponse& answer) {
  // Only a failure on the client's side throws. An HTTP status such as 404 is an answer and passes
  // through.
  if (answer.client_error) throw EHttpError(*answer.client_error);
}

// Writes straight into the run's result document, so the status, headers and raw text are already
// there if parsing the body throws at the end.
void FillReplyMembers(KavoGetApp& app, const std::string& action, const HttpResponse& answer) {
  Json& result = app.result();
  result["http_status"] = answer.status;
  result["content_length"] = answer.ContentLength();
  result["headers"] = answer.raw_headers;
  const int64_t last_modified = answer.LastModified();
  // A time of zero or below counts as unknown and becomes an empty string, not a date in 1970.
  result["last_modified"] = last_modified > 0 ? FormatIsoDateTime(UnixTimeToDateTime(last_modified)) : "";
  result["action"] = action;
  result["result"] = answer.GetText();
  // An answer that says it is JSON and is not stays as text in the result,
  // and the error ends the command.
  if (answer.IsJson())
    result["result"] = JsonParse(answer.body, FormatUtf8(kRsAnswerOfUrl, MaskUriPassword(answer.url)));
}

void CmdTestPerf(KavoGetApp& app) {
  // Logging in comes before the clock starts, so the total time leaves it out.
  app.EnsureServerAuthenticated();
  const auto start = std::chrono::steady_clock::now();
  KavoServer& server = app.GetKavoServer();
  Json& result = app.result();
  int64_t total_action_ms = 0;
  // The count is read once, in the loop's initialiser, so a malformed loop_count ends the command
  // before the first measured request.
  for (int64_t pass = LoopCount(app); pass > 0; --pass) {
    for (std::string_view path : kTestPerfPaths) {
      const auto action_start = std::chrono::steady_clock::now();
      ServerRequest request;
      request.path = std::string(path);
      // A failing request is meant to end the measurement here, unlike in server-request, where
      // the status is reported as a result.
      request.raise_on_error = true;
      const HttpResponse answer = server.HttpRequest(request);
      app.PrintFmt(kRsTestPerfResponseLen, path, static_cast<int64_t>(answer.body.size()));
      if (answer.IsJson()) {
        const Json doc = answer.AsDocVariant();
        if (doc.is_object()) {
          std::string names;
          for (auto it = doc.begin(); it != doc.end(); ++it) {
            if (!names.empty()) names += ',';
            names += it.key();
          }
          app.PrintFmt("%", names);
          // Arrays and objects print their number of elements, a plain value prints 0: a list of
          // three hosts gives 3, a string gives 0.
          if (const auto member = doc.find("result"); member != doc.end())
            app.PrintFmt(kRsTestPerfResultLen, static_cast<int64_t>(member->is_structured() ? member->size() : 0));
          if (const auto member = doc.find("request_time"); member != doc.end())
            app.PrintFmt(kRsTestPerfRequestTime, JsonValueToText(*member));
        }
      }
      // The time covers the request together with the parsing and printing above. It is cut to
      // whole milliseconds for each path, so seven actions of 1999 microseconds add up to 7 in
      // "time", while "total_time", cut only once, shows at least 13.
      const int64_t action_ms = ElapsedMicroseconds(action_start) / 1000;
      app.PrintFmt(kRsTestPerfActionTime, action_ms);
      total_action_ms += action_ms;
      // Updated after each path, so the sum so far is in the document if a later request throws.
      result["time"] = total_action_ms;
      app.PrintLine(kRsTestPerfSeparator);
    }
  }
  const int64_t total_ms = ElapsedMicroseconds(start) / 1000;
  app.PrintFmt(kRsTestPerfTime, total_ms);
  result["total_time"] = total_ms;
}

void CmdServerLogin(KavoGetApp& app) {
  KavoServer& server = app.GetKavoServer();
  // The login fills the run's result document in place through this reference; an empty document
  // afterwards means that the login gave nothing and the command fails.
  Json& reply = app.result();
  app.LoginToServer(ConsoleFormat(kRsServerLoginMessage, server.GetKavoServerURL()), true, &reply);
  if (!reply.is_object() || reply.empty()) throw EKavoException(std::string(kRsFailedLogin));
  // Indexing creates the member when the reply has none, and anything but an object is replaced by
  // an empty one so that the members below can be added.
  Json& result = reply["result"];
  if (!result.is_object()) result = Json::object();
  const std::string certificate = server.GetClientCertificatePath();
  const std::string key = server.GetClientPrivateKeyPath();
  result["client_certificate"] = certificate;
  result["client_private_key"] = key;
  const std::shared_ptr<KavoSession> session = server.GetSession();
  std::string key_password;
  if (!certificate.empty() && session->GetPassword(certificate, key_password))
    result["client_private_key_password"] = key_password;
  // Wipes the local copy only; the result document keeps the value for the caller.
  WipeSecret(key_password);
  result["user_acls"] = server.GetUserAcls();
  std::string token;
  // A session has either a token stored under the user's key, which is shown, or its cookies are
  // given instead.
  if (session->GetPassword(server.GetTokenKey(server.GetUser()), token))
    result["token"] = token;
  else
    result["session_cookies"] = JsonParse(session->GetCookieManager()->AsJson());
  WipeSecret(token);
  app.PrintFmt(kRsSetKavoBaseDir, app.base_dir());
  app.PrintFmt(kRsSetKavoServerUrl, server.GetKavoServerURL());
  // Both lookups read the reply after the members above were added, so "result.token" also finds
  // the token taken from the session. A missing value prints as an empty setting.
  const Json* user = JsonFindPath(reply, "result.auth_result.user");
  app.PrintFmt(kRsSetKavoServerUser, user ? JsonValueToText(*user) : std::string());
  const Json* token_member = JsonFindPath(reply, "result.token");
  app.PrintFmt(kRsSetKavoServerToken, token_member ? JsonValueToText(*token_member) : std::string());
  // A temporary client certificate obtained at login stays usable after
  // the run.
  server.KeepTempClientCertificate();
}

void ApplyServerRequestOptions(KavoGetApp& app, ServerRequest& request) {
  app.RequireServerConfigured();
  const CommandLine& options = app.options();
  // Kerberos is on unless try_kerberos is exactly "0": without the option, or with "1" or "no", it
  // stays on.
  request.use_kerberos = !options.HasOption("try_kerberos") || options.GetOptionValue("try_kerberos") != "0";
  if (options.HasOption("header")) request.headers = options.GetOptionValue("header");
  // Only an explicit login_method logs in beforehand. Otherwise the request is sent with what the
  // session has, and a demand for credentials is left to the client's authorize hook.
  if (!options.GetOptionValue("login_method").empty()) app.EnsureServerAuthenticated();
}

void CmdServerRequest(KavoGetApp& app) {
  if (app.arguments().empty()) throw EKavoException(std::string(kRsMissingRelativeServerUrl));
  const std::string& action = app.arguments()[0];
  const CommandLine& options = app.options();
  ServerRequest request;
  request.path = action;
  request.data = RequestBodyFromOptions(app);
  request.data_type = "application/json";
  // A method given on the command line wins; otherwise the body decides, so the body has to be
  // read before this line.
  request.method = options.HasOption("method") ? options.GetOptionValue("method")
                                              : std::string(request.data.empty() ? "GET" : "POST");
  ApplyServerRequestOptions(app, request);
  // The outcome stays as it is whatever status the server answered: the
  // reply says it.
  const HttpResponse answer = app.GetKavoServer().HttpRequest(request);
  RaiseWhenUnanswered(answer);
  FillReplyMembers(app, action, answer);
}

// The token is looked for in the options first, and the service is asked for one only when none
// was found. A refused authentication is printed and the request still goes out, without a token.
void CmdLocalRequest(KavoGetApp& app) {
  const std::string user = app.EnsureLocalUser();
  app.GetServiceTokenFromOptions();
  if (app.local_service_token().empty()) {
    std::string error_text;
    if (!app.AuthenticateLocalService(user, error_text)) {
      // The error text is passed as an argument and not joined to the format, so a percent sign
      // inside it is not read as a placeholder.
      std::string format(kRsUnableToAuthenticateLocalServiceColon);
      format += '%';
      app.PrintFmt(format, error_text);
    }
  }
  if (app.arguments().empty()) throw EKavoException(std::string(kRsMissingRelativeLocalUrl));
  const std::string& action = app.arguments()[0];
  const std::string body = RequestBodyFromOptions(app);
  FillReplyMembers(app, action, KAVOLocalGet(action, app.local_service_token(), user, {}, 0, {}, nullptr, body));
}

void CmdLocalLogin(KavoGetApp& app) {
  const std::string user = app.EnsureLocalUser();
  std::string error_text;
  // Authenticates even when the run already holds a token, unlike CmdSelf and CmdLocalRequest.
  if (!app.AuthenticateLocalService(user, error_text)) {
    std::string line(kRsUnableToAuthenticateLocalServiceColon);
    line += ConsoleSafeText(error_text);
    ErrorWriteLine(line);
    // Failure is reported through the exit code and its message, not by throwing; the result gets
    // no "result" member.
    app.SetExitCode(KavoGetExitCode::ecLocalAuthFailed, line);
    return;
  }
  app.result()["result"] = Json{{"kavobasedir", app.base_dir()},
                                {"local_user", app.local_user()},
                                {"token", app.local_service_token()},
                                {"groups", app.local_user_groups()}};
  // These lines are Windows shell commands that carry the login over to later runs. The groups
  // become one comma-separated value: "a" and "b" print as a,b.
  app.PrintFmt("SET KAVOBASEDIR=%", app.base_dir());
  app.PrintFmt("SET KAVOSERVICE_USER=%", app.local_user());
  app.PrintFmt("SET KAVOSERVICE_TOKEN=%", app.local_service_token());
  app.PrintFmt("SET KAVOSERVICE_GROUPS=%", Join(app.local_user_groups(), ","));
}

void CmdSelf(KavoGetApp& app) {
  const std::string user = app.EnsureLocalUser();
  if (app.local_service_token().empty()) {
    std::string error_text;
    bool ok = false;
    try {
      ok = app.AuthenticateLocalService(user, error_text);
    } catch (const std::exception& error) {
      // An exception counts as a refusal, so both end in the same message and exit code below.
      error_text = error.what();
    }
    if (!ok) {
      const std::string line = ConsoleFormat(kRsLocalAuthenticationError, error_text);
      ErrorWriteLine(line);
      app.SetExitCode(KavoGetExitCode::ecLocalAuthFailed, line);
      return;
    }
  }
  // Read from the app after authentication, not from the local variable, so the members show the
  // user, groups and token the run holds at this point.
  app.result()["result"] = Json{{"username", app.local_user()},
                                {"usergroups", app.local_user_groups()},
                                {"authtoken", app.local_service_token()},
                                {"verify_cert", LocalServiceCertificatePath()},
                                {"local_url", GetLocalServiceBaseURL({})}};
}

}  // namespace kavo
