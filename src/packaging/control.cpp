#include "packaging/control.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/packages_index.h"
#include "base/strings.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/file_io.h"
#include "platform/log_file.h"
#include "platform/zip.h"
#include "resources/package_messages.h"

namespace kavo {

namespace {

namespace fs = std::filesystem;

// The value as continuation lines. Line ends at the end are dropped: a
// final LF would become an empty line, which ends the record for the
// reader and loses every key after it. A NUL byte would end the whole
// text for the reader, so none is written.
std::string ControlValueLines(const Json& value) {
  std::string text = AttributeValueText(value);
  std::erase(text, '\0');
  StrReplace(text, "\r\n", "\n", ReplaceFlags::kReplaceAll);
  std::replace(text.begin(), text.end(), '\r', '\n');
  while (!text.empty() && text.back() == '\n') text.pop_back();
  StrReplace(text, "\n", "\n ", ReplaceFlags::kReplaceAll);
  return text;
}

void AppendKeyLine(std::string& out, std::string_view key, const Json& value) {
  out += key;
  if (key.size() < kControlKeyWidth) out.append(kControlKeyWidth - key.size(), ' ');
  out += ": ";
  out += ControlValueLines(value);
  out += '\n';
}

}  // namespace

std::string AttributeValueText(const Json& value) { return JsonValueToText(value); }

std::string WriteControlText(const Json& attributes, bool with_repo_index_keys, bool with_missing_signature) {
  std::vector<std::string_view> keys(kControlKeys.begin(), kControlKeys.end());
  if (with_repo_index_keys) keys.insert(keys.end(), kRepoIndexKeys.begin(), kRepoIndexKeys.end());
  std::string text;
  // Every key of the list is written, present or not (missing reads as
  // null, written empty).
  for (std::string_view key : keys) AppendKeyLine(text, key, JsonMember(attributes, key));
  const bool has_signature = attributes.is_object() && attributes.contains("signature");
  if (has_signature || with_missing_signature) AppendKeyLine(text, "signature", JsonMember(attributes, "signature"));

  return std::string(TrimBlanksAndControls(text));
}

// ---- KavoPackage: control text ------------------------------------------------------------

bool KavoPackage::IsControlAttribute(std::string_view name) {
  auto in = [name](const auto& keys) { return std::find(keys.begin(), keys.end(), name) != keys.end(); };
  return in(kMandatoryControlKeys) || in(kOptionalControlKeys) || in(kSignerControlKeys) || in(kRepoIndexKeys);
}

std::string KavoPackage::ControlAsText(bool with_repo_index_keys, bool with_missing_signature) const {
  return WriteControlText(attributes_, with_repo_index_keys, with_missing_signature);
}

bool KavoPackage::LoadControlText(std::string_view text) {
  std::optional<Json> record = ParseControlRecord(text);
  if (!record) return false;
  SetAttributes(*record);
  return true;
}

bool KavoPackage::InitFromControlText(std::string_view text) {
  Clear();
  return LoadControlText(text);
}

std::string KavoPackage::DefaultControlLocation() const {
  if (IsExistingFolder(sources_path_)) return sources_path_;
  if (IsExistingFile(local_path_)) return local_path_;
  return "";
}

bool KavoPackage::ReadControl(const std::string& path, bool compute_md5) {
  // A package bound to its open file reads it there, unless a place is
  // named or its sources folder is the place.
  if (const ZipReader* bound = BoundArchive(); bound && path.empty() && !IsExistingFolder(sources_path_))
    return ReadFileControl(*bound, local_path_, compute_md5);
  bound_archive_.reset();
  const std::string target = path.empty() ? DefaultControlLocation() : path;
  if (IsExistingFile(target)) return ReadFileControl(ZipReader::OpenFile(target), ExpandPath(target), compute_md5);
  std::optional<std::string> text;
  if (IsExistingFolder(target)) {
    const std::string control_file = MakePath({target, kControlMember});
    if (IsExistingFile(control_file)) text = ReadWholeFile(control_file, kControlFile);
  }
  if (!text) {
    DeleteAttributes({"size", "filename"});
    local_path_.clear();
    sources_path_.clear();
    return false;
  }
  const bool result = LoadControlText(*text);
  SetAttributesFromArray({"size", nullptr, "filename", nullptr});
  local_path_.clear();
  sources_path_ = WithoutFinalSlash(ExpandPath(target));
  return result;
}

bool KavoPackage::ReadFileControl(const ZipReader& zip, const std::string& full_path, bool compute_md5) {
  std::string text;
  if (!ReadZipEntry(zip, kControlMember, text)) {
    DeleteAttributes({"size", "filename"});
    local_path_.clear();
    sources_path_.clear();
    return false;
  }
  const bool result = LoadControlText(text);
  struct stat st {};
  if (fstat(zip.Descriptor(), &st) != 0)
    throw EFOpenError("Unable to read file \"" + full_path + "\": " + ErrnoText(errno));
  const std::string md5 =
      compute_md5 ? HashOpenFile(zip.Descriptor(), full_path, HashAlgo::kMd5) : Md5FromPackageFileName(full_path);
  SetAttributesFromArray({"md5sum", md5, "size", static_cast<int64_t>(st.st_size), "filename",
                          fs::path(full_path).filename().string()});
  local_path_ = full_path;
  sources_path_.clear();
  return result;
}

KavoPackagePtr KavoPackage::CreateFromArchive(ZipReader zip) {
  KavoPackagePtr package = Create();
  package->ReadFileControl(zip, ExpandPath(zip.Name()), false);
  if (!package->local_path_.empty()) {
    package->bound_archive_.emplace(std::move(zip));
    package->bound_path_ = package->local_path_;
  }
  return package;
}

bool KavoPackage::InitFromFile(const std::string& path, bool compute_md5) {
  Clear();
  return ReadControl(path, compute_md5);
}

KavoPackagePtr KavoPackage::SaveControl(const std::string& path, bool force) {
  std::string target = path.empty() ? DefaultControlLocation() : path;
  if (target.empty()) throw Exception(std::string(kMsgNoControlLocation));
  target = ExpandPath(target);

  KavoPackagePtr previous = Create();
  if (!previous->InitFromFile(target)) previous = nullptr;
  const std::string new_text = GetControlText();
  const bool changed = !previous || previous->GetControlText() != new_text;
  if (!force && previous && changed) throw Exception(FormatStr(kMsgControlAlreadyExists, target));
  if (!changed) {
    modified_ = false;
    return nullptr;
  }

  if (!IsExistingFolder(target) && !target.ends_with('/')) {
    // A package file: its other members are kept as they are stored. It
    // is rewritten by its name: the open file read so far is no longer
    // the package's.
    bound_archive_.reset();
    ZipWriter zip = IsExistingFile(target) ? ZipWriter::OpenForUpdate(target) : ZipWriter::Create(target);
    AttachZipProgress(zip);
    // Another letter case would leave a second control behind.
    for (const auto& [index, name] : zip.Members())
      if (StrCompare(name, kControlMember, false) == 0) zip.Delete(index);
    zip.AddBytes(kControlMember, new_text, ZipCompression::kDeflate, ZipWriter::kDefaultLevel);
    zip.Commit();
    if (local_path_.empty()) local_path_ = target;
  } else {
    const std::string folder = WithoutFinalSlash(target);
    const std::string kavo_dir = MakePath({folder, "KAVO"});
    std::error_code error;
    fs::create_directories(kavo_dir, error);
    if (error) throw EKavoException(FormatUtf8(kMsgCannotCreateControlDir, kavo_dir, error.message()));
    StringToFile(MakePath({folder, kControlMember}), new_text);
    if (sources_path_.empty()) sources_path_ = folder;
  }
  modified_ = false;
  return previous;
}

// ---- Reading control text ---------------------------------------------------------------

std::optional<Json> ParseControlRecord(std::string_view text) {
  Json records = ParsePackagesIndexDV(text);
  if (!records.is_array() || records.empty() || !records[0].is_object()) return std::nullopt;
  return std::move(records[0]);
}

}  // namespace kavo
