// The commands wget and wgets: one download into a file, one page fetched
// into the result document, through the stand-alone HTTP functions; and
// server-wget, a file of the central server through the run's server
// client.

#include <unistd.h>

#include <cstdlib>

#include "base/cmd_params.h"
#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/peer_cache.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "clients/kavo_server.h"
#include "clients/kavo_wget.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/path_parts.h"
#include "platform/uri.h"
#include "resources/cli_messages.h"

namespace kavo {

namespace {

// Both commands connect within this time.
constexpr int64_t kWgetConnectTimeoutMs = 4000;

// The URL argument; raises for a missing one or one that does not parse.
Uri UrlArgument(KavoGetApp& app) {
  if (app.arguments().empty()) throw EKavoException(std::string(kRsMissingUrl));
  const std::string& url = app.arguments()[0];
  std::optional<Uri> uri = ParseUri(url);
  if (!uri) throw EKavoException(FormatUtf8(kRsBadUrlArg, MaskUriPassword(url)));
  return std::move(*uri);
}

std::string ProxyOption() {
  const char* env = std::getenv("HTTP_PROXY");
  return GetCmdParamEx("http_proxy", "", env ? env : "");
}

// The folder a download goes to: the folder of the `filename` value, else
// the current folder, or the user's temporary folder when the current one
// is not writable. `name` gets the name part of the value (may be empty).
std::string TargetFolder(std::string& name) {
  const std::string given = GetCmdParamEx("filename", "O");
  name = LeafOf(given);
  if (given.find('/') != std::string::npos) return FolderOf(given);
  return access(".", W_OK) == 0 ? std::string(".") : GetUserTempDir();
}

// The file wget writes: TargetFolder with the name given, else the last
// segment of the URL's path, which must name a file of that folder (a URL
// ending with "/" names none; "..%2Fx" would name one elsewhere).
std::string TargetFile(const Uri& uri) {
  std::string name;
  const std::string folder = TargetFolder(name);
  if (name.empty()) {
    const std::string path = uri.RequestPath();
    name = UriDecode(LeafOf(path));
    if (!IsPlainFileName(name)) throw EKavoException(FormatUtf8(kRsUrlNamesNoFile, MaskUriPassword(uri.ToString())));
  }
  return MakePath({folder, name});
}

}  // namespace

void CmdWget(KavoGetApp& app) {
  const Uri uri = UrlArgument(app);
  const std::string path = uri.RequestPath();
  KavoWgetOptions options;
  options.hash_hexa = GetCmdParamEx("hash", "", HashFromFileName(LeafOf(path)));
  options.http_proxy = ProxyOption();
  options.verify_cert = GetCmdParamEx("verify_cert", "", "1");
  options.client_certificate_path = GetCmdParamEx("cert", "");
  options.client_private_key_path = GetCmdParamEx("key", "");
  options.timeout_ms = kWgetConnectTimeoutMs;
  options.bearer_token = GetCmdParamEx("bearer_token", "");
  options.extra_headers = app.options().GetOptionValue("header");
  options.peer_cache = RunningPeerCacheProcess();
  std::string target = TargetFile(uri);

  app.result()["url"] = MaskUriPassword(uri.ToString());
  const bool done = KavoWget(uri, target, options);
  app.result()["result"] = target;
  if (done) {
    app.PrintLine("");
    app.PrintFmt(kRsFileLocalPath, target);
  } else {
    app.PrintLine(kRsErrorGettingFile);
    app.SetExitCode(KavoGetExitCode::ecErrorDownloadingFile);
  }
}

void CmdWgets(KavoGetApp& app) {
  const std::string url = UrlArgument(app).ToString();
  std::string headers = app.options().GetOptionValue("header");
  if (const std::string token = GetCmdParamEx("bearer_token", ""); !token.empty()) {
    if (!headers.empty()) headers += "\r\n";
    headers += "Authorization: Bearer " + token;
  }
  HttpOneShotOptions extra;
  extra.extra_headers = headers;
  extra.client_certificate_path = GetCmdParamEx("cert", "");
  extra.client_private_key_path = GetCmdParamEx("key", "");
  const HttpResponse response = HttpGetRequest(url, ProxyOption(), "GET", "", GetCmdParamEx("verify_cert", "", "1"),
                                               nullptr, extra, kWgetConnectTimeoutMs);
  app.result()["url"] = MaskUriPassword(url);
  Json result = Json::object();
  result["http_status"] = response.status;
  result["size"] = response.ContentLength();
  result["is_json"] = response.IsJson();
  result["content"] = response.GetText();
  app.result()["result"] = std::move(result);
  // An error status is the server's refusal, not the text asked for: the
  // command fails on it, as wget does, and says why on one line.
  if (response.IsErrorStatus()) {
    app.PrintFmtColor(ConsoleColor::kLightRed, kRsWgetsError, ConsoleSafeLine(response.ErrorText()));
    app.SetExitCode(KavoGetExitCode::ecErrorDownloadingFile);
  } else {
    app.PrintLine(response.GetText());
  }
}

void CmdServerWget(KavoGetApp& app) {
  if (app.arguments().empty()) throw EKavoException(std::string(kRsMissingUrl));
  app.RequireServerConfigured();
  if (!app.options().GetOptionValue("login_method").empty()) app.EnsureServerAuthenticated();
  KavoServer& server = app.GetKavoServer();
  const std::string& argument = app.arguments()[0];
  // A path without a scheme is relative to the server URL.
  std::optional<Uri> uri = ParseUri(argument);
  if (!uri || !uri->explicit_scheme) {
    const std::string url = MakeUrlPath({server.GetKavoServerURL(), argument});
    uri = ParseUri(url);
    if (!uri) throw EKavoException(FormatUtf8(kRsBadUrlArg, MaskUriPassword(url)));
  }
  const std::string path = uri->RequestPath();
  const std::string hash = GetCmdParamEx("hash", "", HashFromFileName(LeafOf(path)));
  std::string name;
  const std::string folder = TargetFolder(name);
  // The server client takes paths below the server URL.
  std::string server_path = argument;
  const std::string prefix = server.GetKavoServerURL() + "/";
  if (server_path.starts_with(prefix)) server_path.erase(0, prefix.size());
  const std::string local_path = server.Wget(server_path, {}, folder, hash, name);
  if (!IsExistingFile(local_path)) app.SetExitCode(KavoGetExitCode::ecErrorDownloadingFile);
  app.result()["url"] = MaskUriPassword(uri->ToString());
  app.result()["result"] = local_path;
  app.PrintLine("");
  app.PrintFmt(kRsFileLocalPath, local_path);
}

}  // namespace kavo
