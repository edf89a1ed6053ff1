// The application object's part in building the agent installer: data
// embedded into a copy of a signed executable and read back from it. The
// executable format and the embedding itself are platform/pe_stuff.h's.

#include "cli/agent_build.h"

#include <unistd.h>

#include <cstdint>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/ini_file.h"
#include "base/files.h"
#include "cli/kavo_get_app.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/pe_stuff.h"
#include "resources/agent_build_messages.h"
#include "resources/template_messages.h"

namespace kavo {

namespace {

// `path` with "-<suffix>" put before its extension (the part of its file
// name from the last "."); at the end when it has none.
std::string WithSuffixBeforeExtension(const std::string& path, const std::string& suffix) {
  const size_t name_at = path.find_last_of('/') + 1;
  const size_t dot = path.find_last_of('.');
  const size_t split = dot == std::string::npos || dot < name_at ? path.size() : dot;
  return path.substr(0, split) + "-" + suffix + path.substr(split);
}

}  // namespace

std::string NextKavoUpgradeVersion(std::string_view best_version, std::string_view installer_version) {
  const size_t dash = best_version.find('-');
  const std::string_view upstream = best_version.substr(0, dash);
  if (best_version.empty() || upstream != installer_version) return std::string(installer_version) + "-0";
  const std::string_view revision = dash == std::string_view::npos ? "0" : best_version.substr(dash + 1);
  uint32_t number = 0;
  if (!ParseDecimal(revision, number) || revision.front() == '+' || number == UINT32_MAX)
    throw EConvertError(FormatUtf8(kInvalidInteger, revision));
  return std::string(installer_version) + "-" + std::to_string(number + 1);
}

std::string KavoGetApp::StuffExe(const std::string& exe_path, std::string_view data) {
  const std::string hash = Sha256Hex(data);
  const std::string target = WithSuffixBeforeExtension(exe_path, hash);
  StuffPeFile(exe_path, target, data);
  try {
    GetStuff(target, hash);
  } catch (const Exception&) {
    // What this call wrote and cannot vouch for goes.
    ::unlink(target.c_str());
    throw;
  }
  return target;
}

std::string KavoGetApp::LocalRepositoryFolder() const {
  return IniReadString(MakePath({base_dir(), "conf", "kavoserver.ini"}), "main", "kavo_folder",
                       MakePath({base_dir(), "kavoserver", "repository", "kavo"}));
}

void KavoGetApp::UpdateLocalRepoIndex(const std::string& folder) {
  if (!PythonTierAvailable()) throw EKavoException(FormatUtf8(kRsLocalRepoIndexNeedsPython, folder));
  python_->UpdateLocalRepoIndex(*this, folder);
}

std::string KavoGetApp::GetStuff(const std::string& exe_path, std::string_view expected_sha256) {
  std::string data = ReadPeStuff(exe_path);
  if (!expected_sha256.empty()) {
    const std::string actual = Sha256Hex(data);
    if (actual != expected_sha256) throw EKavoException(FormatUtf8(kRsEmbeddedDataHashMismatch, expected_sha256, actual));
  }
  return data;
}

}  // namespace kavo
