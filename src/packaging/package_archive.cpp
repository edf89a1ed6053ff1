/*
 * Supplies the fixed name lists of the package code and the KavoPackage methods that look into or
 * rewrite a package's archive. Reading takes the archive the package holds open, or else opens the
 * file at local_path_; the sources folder and the bytes in content_ serve as further places, in an
 * order that differs by method. Writing and renaming work on the file's name, so a rename first
 * checks that the name still means the held file, and a writer gives the held archive up. The
 * certificate and HasFile queries log standard exceptions and answer with an empty value; the
 * other operations let them reach the caller.
 */
#include "packaging/package_archive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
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
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/zip.h"
#include "resources/package_messages.h"

namespace kavo {

namespace fs = std::filesystem;

// Never destroyed: callers may use them until the very end of the process.
const std::vector<std::string>& EditorProjectFiles() {
  // The reference is bound on the first call and later calls return the same vector, so a caller
  // may keep it.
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
  // The member names are string_view constants, so each is copied into a string the list owns.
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
  // The order is part of the result: these are the members of a stripped package in sequence.
  static const auto& list = *new std::vector<std::string>{
      std::string(kSetupScriptMember), std::string(kUpdatePackageScriptMember), std::string(kControlMember),
      std::string(kManifestMember),    std::string(kSignatureMember),           std::string(kCertificateMember),
      std::string(kIconMember)};
  return list;
}

// Made as the program starts: a check on a script's thread, without the
// interpreter's lock, may be the first to read them while another forks.
[[maybe_unused]] const bool kListsMadeAtStart = (EditorProjectFiles(), DefaultExcludedFiles(), DefaultExcludeMasks(),
                                                 PackageScriptFiles(), SignatureFiles(), LegacySignatureFiles(),
                                                 StrippedPackageFiles(), true);

// ---- KavoPackage: archive access ----------------------------------------------------------

const ZipReader* KavoPackage::BoundArchive() const {
  // Changing local_path_ alone is enough to put the held archive out of use, without closing it.
  // The pointer leads into bound_archive_, so it must not be kept across a call that resets it,
  // such as AsZipWriter.
  return bound_archive_ && bound_path_ == local_path_ ? &*bound_archive_ : nullptr;
}

void KavoPackage::RenameBoundFile(const std::string& new_path) {
  // The error number comes in by value, so it is read before formatting the message can change
  // errno.
  const auto fail = [&](int err) {
    return EInOutError(FormatUtf8("Cannot rename \"%\" to \"%\": %", local_path_, new_path, ErrnoText(err)));
  };
  const ZipReader* bound = BoundArchive();
  // No system call has failed here, so errno would mean nothing; EBADF stands for having no open
  // archive.
  if (!bound) throw fail(EBADF);
  struct stat held {};
  struct stat named {};
  if (fstat(bound->Descriptor(), &held) != 0) throw fail(errno);
  // lstat does not follow a symbolic link, just as rename moves the link itself. A link under the
  // name therefore compares by its own inode and ends in ESTALE.
  if (lstat(local_path_.c_str(), &named) != 0) throw fail(errno);
  // Another file under the name is not the one this package read.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) throw fail(ESTALE);
  if (rename(local_path_.c_str(), new_path.c_str()) != 0) throw fail(errno);
  // Both paths must change together, or BoundArchive would stop matching and later reads would go
  // by name. The open descriptor is not affected by a rename.
  local_path_ = bound_path_ = ExpandPath(new_path);
  SetFilename(fs::path(local_path_).filename().string());
}

// The held archive comes first, so a file put under the same name later is not read in its place.
// An empty result means there is no file; errors from opening one reach the caller.
std::optional<ZipReader> KavoPackage::FileArchive() const {
  if (const ZipReader* bound = BoundArchive()) return bound->Share();
  if (IsExistingFile(local_path_)) return ZipReader::OpenFile(local_path_);
  return std::nullopt;
}

// Looks at the same two places as FileArchive but opens nothing, so a file that is no zip counts
// too.
bool KavoPackage::HasPackageFile() const { return BoundArchive() != nullptr || IsExistingFile(local_path_); }

// Once there is a package file, its answer is final: without the member the result is empty, even
// if the sources folder has a certificate.
std::string KavoPackage::GetCertificateData() const {
  try {
    if (const std::optional<ZipReader> zip = FileArchive()) {
      std::string data;
      ReadZipEntry(*zip, kCertificateMember, data);
      return data;
    }
    const std::string file = MakePath({sources_path_, kCertificateMember});
    if (IsExistingFolder(sources_path_) && IsExistingFile(file)) return ReadWholeFile(file, kCertificateBundleFile);
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "GetCertificateData of %: %", GetPackage(), e.what());
  }
  return "";
}

// From an archive the certificate is unpacked into a temporary folder; from a sources folder the
// path of the original is returned, so changing that file changes the sources.
std::string KavoPackage::GetCertificateFileName() const {
  try {
    if (const std::optional<ZipReader> zip = FileArchive()) {
      // Looked up before the folder is made, so a package without a certificate leaves no empty
      // folder behind.
      const std::optional<uint64_t> index = zip->Find(kCertificateMember);
      if (!index) return "";
      const std::string dir = UniqueTempDir({}, {}, true, true);
      SafeExtractMembers(*zip, {*index}, dir);
      // The member's own name: the lookup ignores letter case.
      return MakePath({dir, zip->Entry(*index).name});
    }
    const std::string file = MakePath({sources_path_, kCertificateMember});
    if (IsExistingFolder(sources_path_) && IsExistingFile(file)) return file;
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "GetCertificateFileName of %: %", GetPackage(), e.what());
  }
  return "";
}

// Here the folder is asked first, the reverse of the certificate methods. A miss in the folder
// goes on to the package file, but a miss there is final and content_ is not tried.
bool KavoPackage::HasFile(std::string_view name) const {
  try {
    if (IsExistingFolder(sources_path_) && IsExistingFile(MakePath({sources_path_, name}))) return true;
    if (const std::optional<ZipReader> zip = FileArchive()) return zip->Find(name).has_value();
    if (!content_.empty()) return ZipReader::OpenMemory(content_, GetPackage()).Find(name).has_value();
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "HasFile % of %: %", name, GetPackage(), e.what());
  }
  return false;
}

// A package file wins over content_, and only its reader gets a progress relay. Not const, as
// attaching the relay replaces zip_progress_.
std::optional<ZipReader> KavoPackage::AsZipReader() {
  if (std::optional<ZipReader> zip = FileArchive()) {
    AttachZipProgress(*zip);
    return zip;
  }
  if (!content_.empty()) return ZipReader::OpenMemory(content_, GetPackage());
  return std::nullopt;
}

std::optional<ZipWriter> KavoPackage::AsZipWriter() {
  // The writer changes the file by its name: the open file read so far is
  // no longer the package's.
  bound_archive_.reset();
  if (IsExistingFile(local_path_)) {
    ZipWriter zip = ZipWriter::OpenForUpdate(local_path_);
    AttachZipProgress(zip);
    return zip;
  }
  // An empty result means there is nothing to write to; content that exists only in memory is
  // refused with an exception instead.
  if (!content_.empty()) throw Exception(std::string(kMsgAsZipWritingInMemory));
  return std::nullopt;
}

void KavoPackage::AttachZipProgress(ZipReader& zip) {
  // Dropped before the early return, so a call with no notifier set also removes the relay of the
  // previous archive.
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
