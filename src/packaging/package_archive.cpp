#include "packaging/package_archive.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/strings.h"
#include "packaging/package.h"
#include "packaging/zip_utils.h"
#include "platform/file_io.h"
#include "platform/log_file.h"
#include "platform/zip.h"
#include "resources/package_messages.h"

namespace kavo {

// Never destroyed: callers may use them until the very end of the process.
const std::vector<std::string>& EditorProjectFiles() {
  static const auto& list = *new std::vector<std::string>{".env", ".vscode", "KAVO/kavo.psproj"};
  return list;
}

const std::vector<std::string>& DefaultExcludedFiles() {
  static const auto& list = *new std::vector<std::string>{".svn",
                                                          ".git",
                                                          "setup.pyc",
                                                          "update_package.pyc",
                                                          "__pycache__/setup.cpython-39.pyc",
                                                          "__pycache__/update_package.cpython-39.pyc"};
  return list;
}

const std::vector<std::string>& DefaultExcludeMasks() {
  static const auto& list = *new std::vector<std::string>();
  return list;
}

const std::vector<std::string>& PackageScriptFiles() {
  static const auto& list =
      *new std::vector<std::string>{std::string(kSetupScriptMember), std::string(kUpdatePackageScriptMember)};
  return list;
}

const std::vector<std::string>& SignatureFiles() {
  static const auto& list = *new std::vector<std::string>{std::string(kSignatureMember), std::string(kManifestMember)};
  return list;
}

const std::vector<std::string>& LegacySignatureFiles() {
  static const auto& list = *new std::vector<std::string>{"KAVO/signature", "KAVO/manifest.sha1"};
  return list;
}

const std::vector<std::string>& StrippedPackageFiles() {
  static const auto& list = *new std::vector<std::string>{
      std::string(kSetupScriptMember), std::string(kUpdatePackageScriptMember), std::string(kControlMember),
      std::string(kManifestMember),    std::string(kSignatureMember),           std::string(kCertificateMember),
      std::string(kIconMember)};
  return list;
}

// ---- KavoPackage: archive access ----------------------------------------------------------

std::string KavoPackage::GetCertificateData() const {
  try {
    if (IsExistingFile(local_path_)) return ReadZipEntryText(local_path_, kCertificateMember);
    const std::string file = MakePath({sources_path_, kCertificateMember});
    if (IsExistingFolder(sources_path_) && IsExistingFile(file)) return ReadWholeFile(file, kCertificateBundleFile);
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "GetCertificateData of %: %", GetPackage(), e.what());
  }
  return "";
}

std::string KavoPackage::GetCertificateFileName() const {
  try {
    if (IsExistingFile(local_path_)) {
      const ZipReader zip = ZipReader::OpenFile(local_path_);
      const std::optional<uint64_t> index = zip.Find(kCertificateMember);
      if (!index) return "";
      const std::string dir = UniqueTempDir({}, {}, true, true);
      SafeExtractMembers(zip, {*index}, dir);
      // The member's own name: the lookup ignores letter case.
      return MakePath({dir, zip.Entry(*index).name});
    }
    const std::string file = MakePath({sources_path_, kCertificateMember});
    if (IsExistingFolder(sources_path_) && IsExistingFile(file)) return file;
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "GetCertificateFileName of %: %", GetPackage(), e.what());
  }
  return "";
}

bool KavoPackage::HasFile(std::string_view name) const {
  try {
    if (IsExistingFolder(sources_path_) && IsExistingFile(MakePath({sources_path_, name}))) return true;
    if (IsExistingFile(local_path_)) return ZipReader::OpenFile(local_path_).Find(name).has_value();
    if (!content_.empty()) return ZipReader::OpenMemory(content_, GetPackage()).Find(name).has_value();
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "HasFile % of %: %", name, GetPackage(), e.what());
  }
  return false;
}

std::optional<ZipReader> KavoPackage::AsZipReader() {
  if (IsExistingFile(local_path_)) {
    ZipReader zip = ZipReader::OpenFile(local_path_);
    AttachZipProgress(zip);
    return zip;
  }
  if (!content_.empty()) return ZipReader::OpenMemory(content_, GetPackage());
  return std::nullopt;
}

std::optional<ZipWriter> KavoPackage::AsZipWriter() {
  if (IsExistingFile(local_path_)) {
    ZipWriter zip = ZipWriter::OpenForUpdate(local_path_);
    AttachZipProgress(zip);
    return zip;
  }
  if (!content_.empty()) throw Exception(std::string(kMsgAsZipWritingInMemory));
  return std::nullopt;
}

void KavoPackage::AttachZipProgress(ZipReader& zip) {
  zip_progress_.reset();
  const std::shared_ptr<ProgressNotification> notifier = ProgressNotifier();
  if (!notifier) return;
  zip_progress_ = std::make_unique<ZipProgressProxy>(zip, notifier->StartProgress(kMsgZipReadingStep, ""));
}

void KavoPackage::AttachZipProgress(ZipWriter& zip) {
  zip_progress_.reset();
  const std::shared_ptr<ProgressNotification> notifier = ProgressNotifier();
  if (!notifier) return;
  // A writer opens the archive before it writes: the reading step is
  // announced as for a reader, and the relay reports to the writing step.
  notifier->StartProgress(kMsgZipReadingStep, "");
  zip_progress_ = std::make_unique<ZipProgressProxy>(zip, notifier->StartProgress(kMsgZipWriteStep, ""));
}

}  // namespace kavo
