// KavoServer: signed actions sent to hosts, package and file uploads,
// stripped packages, package deletion.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/settings.h"
#include "clients/http_progress.h"
#include "clients/kavo_repo.h"
#include "clients/kavo_server.h"
#include "packaging/zip_utils.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "platform/monotonic_clock.h"
#include "platform/path_parts.h"
#include "platform/unicode.h"
#include "platform/uri.h"
#include "resources/progress_messages.h"
#include "resources/server_package_messages.h"

namespace kavo {

namespace {

// The server's "msg" kept in an action's outcome, cut on a character
// boundary.
constexpr size_t kMaxActionMessageBytes = 250;

// Upload progress is reported at most this often.
constexpr int64_t kUploadProgressIntervalMs = 200;

// What an answer that is no JSON object adds to an upload's message.
void AppendBodyAndStatus(std::string& msg, const HttpResponse& response) {
  msg += " : ";
  msg += response.body;
  msg += " status: ";
  msg += std::to_string(response.status);
}

// A missing value, null and an empty list or object all mean that nothing was reported. A scalar,
// even false or an empty string, counts as content.
bool IsEmptyValue(const Json* value) {
  return value == nullptr || value->is_null() || ((value->is_array() || value->is_object()) && value->empty());
}

}  // namespace

// Builds one signed document per host, posts them together as one JSON array and turns the answer
// into a verdict and a text. Errors derived from std::exception do not leave this method: they
// come back as false with the reason set into error_format. The reply stays null when nothing was
// sent or the answer could not be used.
bool KavoServer::TriggerHostAction(Json& reply, const Json& hosts, const std::string& action, const Json& args,
                                   const std::string& success_text, const std::string& error_format,
                                   KavoSigner* signer, std::string& msg, bool force, bool notify_server) {
  msg.clear();
  reply = Json();
  try {
    // Checked before the hosts, so a missing signer gives its message even when the host list is
    // empty.
    if (signer == nullptr) {
      msg = std::string(kRsNoSignerForActions);
      return false;
    }
    Json actions = Json::array();
    if (hosts.is_array()) {
      for (const Json& host : hosts) {
        if (host.is_null()) continue;
        Json one = {{"action", action},
                    {"uuid", JsonValueToText(host)},
                    {"notify_server", notify_server},
                    {"force", force}};
        // The extra arguments go in before the signature is made, so that it is computed over the
        // final members. An argument replaces a fixed member of the same name: {"force": true}
        // wins over force = false.
        if (args.is_object())
          for (const auto& [name, value] : args.items()) one[name] = value;
        signer->SignDocument(one, {}, true);
        actions.push_back(std::move(one));
      }
    }
    // Without a usable host no request is made, and the caller gets false with an empty msg. A
    // hosts value that is not an array ends here too.
    if (actions.empty()) return false;

    const std::string body =
        JsonPostText("api/v3/trigger_host_action",
                     {"timeout", std::to_string(KavoSettings::Instance().kavoservice_timeout)}, JsonToText(actions));
    std::optional<Json> answer = JsonTryParse(body);
    if (!answer || answer->is_null()) {
      msg = std::string(kRsTriggerNoResult);
      return false;
    }
    // Filled before the verdict, so the caller can look into the answer of a refused action as
    // well.
    reply = std::move(*answer);
    const Json& success = JsonMember(reply, "success");
    // Stricter than "success" alone: an answer with success true and result.errors ["uuid-1"] is
    // not accepted.
    const bool accepted = success.is_boolean() && success.get<bool>() && IsEmptyValue(JsonFindPath(reply, "result.errors"));
    // The text follows "success", while the return value also takes the errors into account.
    // Callers must therefore decide by the return value and not by msg.
    if (success.is_boolean()) {
      const Json& server_msg = JsonMember(reply, "msg");
      if (!server_msg.is_null()) {
        const std::string text = JsonValueToText(server_msg);
        // With the limit of 250, a two-byte character that starts at offset 249 would end past the
        // cut, so it is dropped and 249 bytes remain.
        msg = text.substr(0, Utf8PrefixSize(text, kMaxActionMessageBytes));
      } else if (success.get<bool>()) {
        msg = success_text;
      } else {
        // A refusal without a reason must not read as the success text.
        msg = FormatStr(error_format, kRsServerRefusedAction);
      }
      return accepted;
    }
    // Without a boolean "success" the answer is treated as an error. The catch below wraps its
    // text, so "strange answer" becomes "Failed: strange answer" with the format "Failed: %s".
    throw EKavoException(JsonGetString(reply, "msg"));
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "TriggerHostAction %: %", action, e.what());
    msg = FormatStr(error_format, e.what());
    return false;
  }
}

// --- uploads ---------------------------------------------------------------------

// One upload's progress: a step "<caption>" on the process-wide notifier,
// held by the server while the upload runs (OnUploadProgress cancels through
// it), and the relay that shows the transfer on that step.
class KavoServer::UploadProgress {
 public:
  UploadProgress(KavoServer& server, const std::string& caption)
      : server_(server),
        step_(ProgressNotifier()->StartProgress(caption, "")),
        relay_(caption, step_) {
    server_.upload_notification_ = step_;
    // A negative time means that nothing was reported yet, so the first report of this upload is
    // not held back by the time of the previous one.
    server_.last_upload_report_ms_ = -1;
  }
  // Also runs when the request throws, so a cancelled step does not stay behind for the next
  // upload.
  ~UploadProgress() { server_.upload_notification_.reset(); }
  // A copy would reset the server's step when it dies, while the upload of the original still
  // runs.
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  const std::shared_ptr<ProgressNotification>& step() const { return step_; }
  HttpProgressCallback Callback() {
    // The callback keeps a pointer to this object, which must therefore outlive the request. The
    // uploads below hold it as a local variable declared before the call.
    return [this](const HttpProgress& progress) {
      server_.OnUploadProgress(progress);
      try {
        relay_.OnProgress(progress);
      } catch (const EAbort&) {
        // A cancel seen by the relay first: uploads report it as the user's.
        throw EKavoUserCanceled(std::string(kRsKavoUserCanceled));
      }
    };
  }

 private:
  KavoServer& server_;
  std::shared_ptr<ProgressNotification> step_;
  // Must stay declared after step_: members are initialised in the order of their declaration, and
  // the relay is built on the step.
  HttpProgressNotificationProxy relay_;
};

// The cancel check comes before the time limit, so a cancel is noticed at every callback while the
// display is updated less often.
void KavoServer::OnUploadProgress(const HttpProgress& progress) {
  if (!upload_notification_) return;
  CheckCanceled(*upload_notification_);
  const int64_t now = MonotonicMs();
  // With reports at 1000, 1150 and 1200 ms the first is shown, the second is skipped after 150 ms,
  // and the third is shown because 200 is no longer below the interval.
  if (last_upload_report_ms_ >= 0 && now - last_upload_report_ms_ < kUploadProgressIntervalMs) return;
  last_upload_report_ms_ = now;
  // An unknown total of zero must not reach the division. 150000 of 300000 bytes gives 50.
  if (progress.upload_total > 0) upload_notification_->SetProgress(progress.uploaded * 100 / progress.upload_total, 100);
}

void KavoServer::PackagesChanged() {
  // The server's repository reads its changed index again on next use.
  if (server_repo_) server_repo_->ClearPackagesCache();
  // Called after the cache is dropped, so that a listener which asks the repository again does not
  // get the old index.
  if (on_packages_changed_) on_packages_changed_();
}

// Sends the files as parts of one multipart form. Unlike the bool methods built around it, it lets
// a cancel or an error status out as an exception. A body that is not JSON gives a null value.
Json KavoServer::PostFiles(std::string_view path, const RequestArgs& args, const std::vector<std::string>& part_names,
                           const std::vector<std::string>& file_paths) {
  HttpMultipartBody form;
  for (size_t i = 0; i < file_paths.size(); ++i) {
    // Files without a given part name get their own name plus their index, such as "a.kavo-0" and
    // "b.kavo-1". The index keeps two files of the same name from different folders apart.
    std::string name = i < part_names.size() ? part_names[i] : LeafOf(file_paths[i]) + "-" + std::to_string(i);
    form.AddFile(name, file_paths[i]);
  }
  UploadProgress progress(*this, FormatUtf8(kRsUploadingFiles, file_paths.size()));
  const HttpResponse response = HttpPostData(path, args, {}, &form, "POST", form.ContentType(), progress.Callback());
  response.RaiseForStatus();
  std::optional<Json> answer = JsonTryParse(response.body);
  return answer ? std::move(*answer) : Json();
}

// Streams one file as the raw request body, with its size in the query. The status is not raised
// as an exception here, so that the reason in the body of an error answer can still be read into
// msg.
bool KavoServer::UploadPackages(const std::string& file_name, std::string& msg, std::string& done_file_name) {
  msg.clear();
  done_file_name.clear();
  try {
    const std::string name = LeafOf(file_name);
    HttpFileBody body(file_name);
    UploadProgress progress(*this, FormatUtf8(kRsUploading, name));
    const HttpResponse response = HttpPostData("api/v3/upload_packages", {"filesize", std::to_string(body.Size())}, {},
                                               &body, "POST", "application/octet-stream", progress.Callback());
    const std::optional<Json> answer = JsonTryParse(response.body);
    const bool ok = answer && IsSuccessAnswer(*answer);
    if (!ok) msg = std::string(kRsUploadErrorFor) + name;
    if (answer && answer->is_object()) {
      const Json* done = JsonFindPath(*answer, "result.done");
      // One file was sent, so the first entry tells the name under which the server lists it.
      if (done && done->is_array() && !done->empty()) done_file_name = JsonGetString((*done)[0], "filename");
      msg += " : ";
      msg += JsonGetString(*answer, "msg");
      // Reached for each answer that is a JSON object, a refusal included.
      PackagesChanged();
    } else {
      AppendBodyAndStatus(msg, response);
    }
    return ok;
  } catch (const std::exception& e) {
    msg = e.what();
    return false;
  }
}

// Goes through PostFiles, so an error status arrives in the catch below and msg holds the
// exception's text, not the server's "msg".
bool KavoServer::UploadPackageFiles(const std::vector<std::string>& file_names, std::string& msg) {
  msg.clear();
  try {
    const Json answer = PostFiles("api/v3/upload_packages", {}, {}, file_names);
    const bool ok = IsSuccessAnswer(answer);
    if (!ok) msg = std::string(kRsUploadErrorPrefix);
    // PostFiles gives null for a body that is not JSON. Then only the error prefix is left in msg.
    if (!answer.is_null()) {
      msg += " : ";
      msg += JsonGetString(answer, "msg");
      PackagesChanged();
    }
    return ok;
  } catch (const std::exception& e) {
    msg = e.what();
    return false;
  }
}

// The hash goes both ways: an empty one is computed here, a given one is sent unchanged, and the
// server's result comes back in it.
bool KavoServer::UploadFile(const std::string& file_name, std::string& result, std::string& msg, std::string& hash) {
  result.clear();
  msg.clear();
  try {
    const std::string name = LeafOf(file_name);
    HttpFileBody body(file_name);
    UploadProgress progress(*this, FormatUtf8(kRsUploading, name));
    if (hash.empty()) {
      // The hashing gets its own step below the upload's, so reading a large file shows progress
      // before the first byte is sent.
      const std::shared_ptr<ProgressNotification> hashing =
          progress.step()->StartProgress(FormatUtf8(kRsCalculatingHash, file_name), "", 100);
      hash = HashFile(file_name, HashAlgo::kSha256, hashing);
      // A cancel made while hashing ends the upload before the request is made.
      CheckCanceled(*progress.step());
    }
    const HttpResponse response =
        HttpPostData("api/v3/upload_file", {"filename", name, "hash", hash}, {}, &body, "POST",
                     "application/octet-stream", progress.Callback());
    const std::optional<Json> answer = JsonTryParse(response.body);
    const bool ok = answer && IsSuccessAnswer(*answer);
    if (!ok) msg = std::string(kRsUploadErrorFor) + name;
    if (answer && answer->is_object()) {
      // Replaces the error prefix set above, so a refusal reads as the server wrote it, for
      // example "hash mismatch for setup.exe".
      msg = JsonGetString(*answer, "msg");
      result = JsonGetString(*answer, "result");
      // Overwritten after a refusal too, so a caller that still needs the value it passed in must
      // keep a copy.
      hash = result;
    } else {
      AppendBodyAndStatus(msg, response);
    }
    return ok;
  } catch (const std::exception& e) {
    msg = e.what();
    return false;
  }
}

// --- stripped packages, deletion -------------------------------------------------

bool KavoServer::MergeStrippedPackage(const std::string& old_package_uuid, const std::string& stripped_file,
                                      std::string& msg) {
  msg.clear();
  try {
    HttpFileBody body(stripped_file);
    UploadProgress progress(*this, FormatUtf8(kRsUploading, LeafOf(stripped_file)));
    const HttpResponse response =
        HttpPostData("api/v3/merge_stripped_package", {"old_package_uuid", old_package_uuid}, {}, &body, "POST",
                     "application/zip", progress.Callback());
    // A server error means the merge did not happen either.
    if (!response.IsClientError() && !HttpResponse::IsServerErrorStatus(response.status)) {
      // The status alone decides that the merge took place; the body is read just for the reason
      // of a failure.
      PackagesChanged();
      return true;
    }
    const std::optional<Json> answer = JsonTryParse(response.body);
    // The status number is the reason of last resort, as for an HTML error page: "Upload error for
    // tool_1.0-2-stripped : 500".
    std::string reason = std::to_string(response.status);
    if (answer && answer->is_object() && answer->contains("msg")) reason = JsonValueToText((*answer)["msg"]);
    msg = std::string(kRsUploadErrorFor);
    msg += std::filesystem::path(stripped_file).stem().string();
    msg += " : ";
    msg += reason;
    return false;
  } catch (const std::exception& e) {
    msg = e.what();
    return false;
  }
}

bool KavoServer::DeletePackages(const Json& packages, std::string& msg) {
  msg.clear();
  try {
    const std::string body = JsonPostText("api/v3/packages_delete", {}, JsonToText(packages));
    const std::optional<Json> answer = JsonTryParse(body);
    // An answer that is not JSON gives false with an empty msg.
    if (!answer) return false;
    msg = JsonGetString(*answer, "msg");
    return IsSuccessAnswer(*answer);
  } catch (const std::exception& e) {
    msg = FormatStr(kRsErrorDeletingPackages, e.what());
    return false;
  }
}

std::string KavoServer::DownloadStrippedPackage(const std::string& ident, bool is_host) {
  ServerRequest request;
  if (is_host) {
    // Encoding keeps a host name within one path segment: "pc 1/../x" becomes "pc%201%2F..%2Fx"
    // and cannot lead to another path.
    request.path = FormatUtf8(kRsHostPackagePath, UriEncode(ident));
  } else {
    request.path = "api/v3/get_stripped_package";
    request.args = {"package_uuid", ident};
  }
  // Without this an error page would be returned as if it were the bytes of a package.
  request.raise_on_error = true;
  return HttpRequest(request).body;
}

// Downloads a stripped package into a temporary folder, lets the caller edit it, then signs,
// builds and sends it back to be merged. The caller's package object is changed in place, even
// when a later step fails. Errors end up in msg with a false result.
bool KavoServer::ProcessRemotePackageControl(const std::string& package_uuid, KavoSigner* rebuild_signer,
                                             KavoSignatureChecker* download_check,
                                             const PackageProcessEvent& on_process,
                                             std::shared_ptr<KavoPackage>& package, std::string& msg,
                                             const std::string& setup_py, const std::string& update_package_py,
                                             bool ignore_missing_files) {
  msg.clear();
  // Declared outside the try so that the cleanup at the end can see it. Empty means that no folder
  // was made.
  std::string temp_dir;
  bool result = false;
  try {
    if (!package) throw EKavoException(std::string(kRsNoPackageEntryInstance));
    temp_dir = UniqueTempDir({}, "stripped-", false, true);
    const std::string zip = Wget("api/v3/get_stripped_package", {"package_uuid", package_uuid}, temp_dir, {},
                                 std::string(kStrippedFileName));
    const std::string sources_dir = MakePath({temp_dir, std::filesystem::path(zip).stem().string() + "-kavo"});
    UnzipFile(zip, sources_dir);
    std::error_code ignored;
    std::filesystem::remove(zip, ignored);
    package->ReadControl(sources_dir);
    // Must come before the scripts are written, because they change files of the package whose
    // signature is checked here.
    if (download_check) package->CheckPackageSignature(*download_check, ignore_missing_files);
    // An empty text keeps the script that came with the package, so it cannot be used to blank
    // one.
    if (!setup_py.empty()) WriteFileAtomic(MakePath({sources_dir, "setup.py"}), setup_py);
    if (!update_package_py.empty()) WriteFileAtomic(MakePath({sources_dir, "update_package.py"}), update_package_py);
    bool go_on = true;
    if (on_process) {
      // The handler takes the place of the default build increment, so it must change the version
      // itself if a new one is wanted. Returning false skips the rebuild and the merge, and its
      // text in msg is kept.
      go_on = on_process(package, msg);
    } else {
      package->IncrementBuild();
    }
    if (go_on) {
      package->SaveControl(sources_dir, true);
      // Signs after the control file and scripts have their final content; a later change would no
      // longer match the signature.
      if (rebuild_signer) package->SignUnzippedPackage(*rebuild_signer, !setup_py.empty());
      const std::string built = package->BuildPackage(temp_dir);
      result = MergeStrippedPackage(package_uuid, built, msg);
    }
    package->SetAttributeStr("_server_uuid", GetServerUUID());
  } catch (const std::exception& e) {
    result = false;
    msg = e.what();
  }
  // Placed after the catch so that it runs for success and failure alike. A folder that cannot be
  // removed is logged and does not change the result.
  if (!temp_dir.empty()) {
    std::error_code error;
    std::filesystem::remove_all(temp_dir, error);
    if (error) KAVO_LOG(kWarning, "Cannot remove %: %", temp_dir, error.message());
  }
  return result;
}

// Strict on purpose of the type: a missing "success", the number 1 or the text "true" does not
// count.
bool IsSuccessAnswer(const Json& answer) {
  const Json& success = JsonMember(answer, "success");
  return success.is_boolean() && success.get<bool>();
}

// Finds the readable part of an error body: the title of an HTML page, the "msg" of a JSON object,
// or else the body as it is.
std::string ExtractErrorMessage(std::string_view body) {
  if (body.starts_with("<html>")) {
    const size_t start = body.find("<title>");
    const size_t end = body.find("</title>");
    // 7 is the length of "<title>". The last test keeps the unsigned subtraction below from
    // wrapping when the closing tag comes first. In "<html><title>Bad</title>" start is 6 and end
    // is 16, which leaves 3 characters.
    if (start == std::string_view::npos || end == std::string_view::npos || end < start + 7) return {};
    return std::string(body.substr(start + 7, end - start - 7));
  }
  if (const std::optional<Json> doc = JsonTryParse(body); doc && doc->is_object() && doc->contains("msg"))
    return JsonValueToText((*doc)["msg"]);
  return std::string(body);
}

}  // namespace kavo
