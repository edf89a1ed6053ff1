// Package files uploaded to the central server: the per-file upload of
// upload-package and build-upload, and the multipart upload whose answer
// goes into the result document (agent upgrade packages).

#include <filesystem>
#include <string>

#include "base/errors.h"
#include "base/files.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "clients/kavo_server.h"
#include "platform/format.h"
#include "platform/json.h"
#include "resources/cli_messages.h"
#include "resources/package_command_messages.h"

namespace kavo {

bool KavoGetApp::UploadPackageFile(const std::string& package_file, std::string& message) {
  message.clear();
  if (!IsExistingFile(package_file)) {
    message = FormatUtf8(kRsPackageDoesNotExist, package_file);
    return false;
  }
  if (std::filesystem::path(package_file).extension() != ".kavo") {
    message = FormatUtf8(kRsFileIsNotAPackage, package_file);
    return false;
  }
  EnsureServerAuthenticated();
  std::string done_file_name;
  return GetKavoServer().UploadPackages(package_file, message, done_file_name);
}

void KavoGetApp::UploadPackages(const std::string& package_file) {
  EnsureServerAuthenticated();
  KavoServer& server = GetKavoServer();
  PrintFmt(kRsUploadingToServer, package_file, server.GetKavoServerURL());
  const Json answer = server.PostFiles("api/v3/upload_packages", {},
                                       {std::filesystem::path(package_file).filename().string()}, {package_file});
  Json& result = result_["result"];
  if (!result.is_object()) result = Json::object();
  result["upload_kavoupgrade"] = answer;
  if (!JsonGetBool(answer, "success"))
    throw EKavoException(FormatUtf8(kRsErrorUploadingFile, package_file, JsonGetString(answer, "msg")));
  PrintFmt(kRsUploadOkColon, JsonGetString(answer, "msg"));
}

void CmdUploadPackage(KavoGetApp& app) {
  // A failure earlier in the run is not this command's outcome. The login
  // comes with the first file that is a package (UploadPackageFile): a
  // missing file is said without asking for a user first.
  app.SetExitCodeValue(0);
  if (app.arguments().empty()) {
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
    app.PrintLine(kRsUploadPackageUsage);
    return;
  }
  Json& result = app.result()["result"];
  if (!result.is_object()) result = Json::object();
  result["uploaded"] = Json::array();
  result["errors"] = Json::array();
  for (const std::string& file : app.arguments()) {
    std::string message;
    if (app.UploadPackageFile(file, message)) {
      app.PrintFmt(kRsUploadOk, file);
      result["uploaded"].push_back(file);
    } else {
      app.PrintFmt(kRsUploadFileError, file, message);
      result["errors"].push_back({{"filename", file}, {"error", message}});
      app.SetExitCode(KavoGetExitCode::ecErrorUploadingPackage);
    }
  }
}

}  // namespace kavo
