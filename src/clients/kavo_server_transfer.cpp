// KavoServer: server files downloaded into a folder.

#include <string>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/strings.h"
#include "clients/http_utils.h"
#include "clients/kavo_server.h"
#include "clients/kavo_wget.h"
#include "clients/server_request_thread.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/hash_algo.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"
#include "platform/uri.h"
#include "resources/http_messages.h"
#include "resources/server_package_messages.h"

namespace kavo {

namespace {

// The name of a Content-Disposition value of the form
// `file; filename="<name>"` (the words in any case); empty otherwise.
std::string DispositionFileName(std::string_view value) {
  constexpr std::string_view kPrefix = "file; filename=\"";
  if (value.size() < kPrefix.size() || AsciiLowerText(value.substr(0, kPrefix.size())) != kPrefix) return {};
  value.remove_prefix(kPrefix.size());
  return std::string(value.substr(0, value.find('"')));
}

// The last segment of the path of a request URL, query and fragment left
// out.
std::string LastPathSegment(std::string_view request_url) {
  request_url = request_url.substr(0, request_url.find_first_of("?#"));
  return LeafOf(request_url);
}

}  // namespace

std::string KavoServer::Wget(std::string_view path, const RequestArgs& args, const std::string& target_dir,
                             const std::string& hash, const std::string& target_file_name) {
  if (kavo_server_url_.empty()) throw EKavoException(UndefinedServerMessage());
  const std::string request_url = BuildRequestURL(path, args);
  const std::lock_guard lock(request_lock_);
  Connection& connection = GetHttpClient(path);
  if (!hash.empty() && !HashAlgoOfHexDigest(hash))
    throw EKavoException(FormatUtf8(kRsWgetUnknownHash, hash));

  const std::shared_ptr<ProgressNotification> step = ProgressNotifier()->StartProgress(
      FormatUtf8(kRsWgetDownloading, LastPathSegment(request_url)), kRsTryingTargetFileName);
  const std::string folder = target_dir.empty() ? GetUserTempDir() : target_dir;

  const HttpResponse head = Send(connection, "HEAD", request_url, {}, {}, nullptr, {}, false);
  if (head.status >= 400) throw EKavoException(FormatUtf8(kRsWgetNoTargetFileName, path, head.status));

  std::string file_name = target_file_name;
  if (file_name.empty()) {
    file_name = DispositionFileName(head.Header("Content-Disposition"));
    if (file_name.empty()) file_name = LastPathSegment(request_url);
    if (!file_name.empty() && !IsPlainFileName(file_name)) throw EKavoException(std::string(kRsWgetUnsafeTargetName));
  }
  if (file_name.empty()) throw EKavoException(std::string(kRsWgetNoTargetName));

  // KavoWget writes "<file>.part" and renames it only once complete (and
  // checked): without a hash a failed transfer leaves neither that file
  // nor a changed target; with one the ".part" stays to be resumed.
  std::string local_path = MakePath({folder, file_name});
  step->Progress(kRsStartDownload, -1, -1);
  auto options = WgetOptionsForContext<KavoWgetOptions>(*this);
  // The download's connection loads the key as the server's own does: the
  // session's password of a temporary certificate first.
  options.on_get_private_key_password = [this](const std::string& certificate, const std::string& key) {
    return DoGetPrivateKeyPassword(certificate, key);
  };
  options.hash_hexa = hash;
  options.bearer_token = GetAuthToken();
  if (const std::string language = GetHttpAcceptLanguage(); !language.empty())
    options.extra_headers = std::string("Accept-Language: ") + language;
  const std::string download_url = head.effective_url.empty() ? FullUrl(request_url) : head.effective_url;
  KavoWget(download_url, local_path, options);
  step->Finish();
  if (target_dir.empty()) RegisterTempFile(local_path);
  return local_path;
}

// --- asynchronous requests, edited rows ----------------------------------------

std::shared_ptr<ServerRequestThread> KavoServer::HttpRequestAsync(std::string_view path, const RequestArgs& args,
                                                                  OnHttpResponseEvent on_response,
                                                                  std::string_view method, const std::string& data,
                                                                  const std::shared_ptr<ServerRequestThread>& previous) {
  const std::string query = RequestArgsQuery(args);
  if (previous && previous->IsSameRequest(method, path, query, data)) return previous;
  return std::make_shared<ServerRequestThread>(*this, std::string(path), query, std::move(on_response),
                                               std::string(method), data);
}

bool KavoServer::SOHasUpdates(const std::vector<Json>& values) {
  for (const Json& value : values) {
    if (!value.is_array() && !value.is_object()) continue;
    for (const Json& item : value)
      if (JsonGetBool(item, "_edited")) return true;
  }
  return false;
}

bool KavoServer::SOApplyUpdates(const std::vector<Json>& values) {
  for (const Json& value : values)
    if (SOHasUpdates({value})) throw ENotImplemented("SOApplyUpdates");
  return true;
}

}  // namespace kavo
