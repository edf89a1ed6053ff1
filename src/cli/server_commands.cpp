// Request commands that talk to the central server through the run's
// server client, and to the local agent service with the run's service
// token.

#include <optional>
#include <string>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/string_array.h"
#include "cli/console.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "clients/kavo_server.h"
#include "clients/local_service.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/http.h"
#include "resources/http_messages.h"
#include "resources/local_service_messages.h"

namespace kavo {

namespace {

// A request body read from a file: bounded, like every file read whole.
constexpr size_t kMaxBodyFileSize = size_t{256} << 20;

// The body of server-request and local-request: data (a Python literal is
// turned into JSON), else b64data (nothing when it is not Base64), else
// the content of data_path.
std::string RequestBodyFromOptions(const KavoGetApp& app) {
  const CommandLine& options = app.options();
  if (options.HasOption("data")) return PyReprToJson(options.GetOptionValue("data"));
  if (options.HasOption("b64data")) return Base64Decode(options.GetOptionValue("b64data")).value_or("");
  if (options.HasOption("data_path")) return ReadRegularFile(options.GetOptionValue("data_path"), kMaxBodyFileSize);
  return {};
}

// The answer's members of the result document.
void FillReplyMembers(KavoGetApp& app, const std::string& action, const HttpResponse& answer) {
  Json& result = app.result();
  result["http_status"] = answer.status;
  result["content_length"] = answer.ContentLength();
  result["headers"] = answer.raw_headers;
  const int64_t last_modified = answer.LastModified();
  result["last_modified"] = last_modified > 0 ? FormatIsoDateTime(UnixTimeToDateTime(last_modified)) : "";
  result["action"] = action;
  if (answer.IsJson())
    result["result"] = answer.AsDocVariant();
  else
    result["result"] = answer.GetText();
}

}  // namespace

void CmdServerRequest(KavoGetApp& app) {
  if (app.arguments().empty()) throw EKavoException(std::string(kRsMissingRelativeServerUrl));
  const std::string& action = app.arguments()[0];
  const CommandLine& options = app.options();
  ServerRequest request;
  request.path = action;
  request.data = RequestBodyFromOptions(app);
  request.data_type = "application/json";
  request.method = options.HasOption("method") ? options.GetOptionValue("method")
                                              : std::string(request.data.empty() ? "GET" : "POST");
  request.use_kerberos = !options.HasOption("try_kerberos") || options.GetOptionValue("try_kerberos") != "0";
  if (options.HasOption("header")) request.headers = options.GetOptionValue("header");
  // The outcome stays as it is whatever the status: the reply says it.
  FillReplyMembers(app, action, app.GetKavoServer().HttpRequest(request));
}

void CmdLocalRequest(KavoGetApp& app) {
  const std::string user = app.EnsureLocalUser();
  app.GetServiceTokenFromOptions();
  if (app.local_service_token().empty()) {
    std::string error_text;
    if (!app.AuthenticateLocalService(user, error_text)) {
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
  if (!app.AuthenticateLocalService(user, error_text)) {
    std::string line(kRsUnableToAuthenticateLocalServiceColon);
    line += ConsoleSafeText(error_text);
    ErrorWriteLine(line);
    app.SetExitCode(KavoGetExitCode::ecLocalAuthFailed);
    return;
  }
  app.result()["result"] = Json{{"kavobasedir", app.base_dir()},
                                {"local_user", app.local_user()},
                                {"token", app.local_service_token()},
                                {"groups", app.local_user_groups()}};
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
      error_text = error.what();
    }
    if (!ok) {
      ErrorWriteLine(ConsoleFormat(kRsLocalAuthenticationError, error_text));
      app.SetExitCode(KavoGetExitCode::ecLocalAuthFailed);
      return;
    }
  }
  app.result()["result"] = Json{{"username", app.local_user()},
                                {"usergroups", app.local_user_groups()},
                                {"authtoken", app.local_service_token()},
                                {"verify_cert", LocalServiceCertificatePath()},
                                {"local_url", GetLocalServiceBaseURL({})}};
}

}  // namespace kavo
