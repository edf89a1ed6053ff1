// KavoPackage: file and folder names, versions, building package files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/conversions.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/string_array.h"
#include "base/strings.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/sources_zip.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/zip.h"
#include "resources/package_messages.h"

namespace kavo {

namespace {

namespace fs = std::filesystem;

// An empty text passes, so PackageFileName keeps an unset target OS empty and JoinNonEmpty drops
// it, where hashing it would add a part.
bool IsAsciiAlphaNum(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return CharIsAlphaNum(c); });
}


// The list is taken by value, so erasing here leaves the caller's parts alone. Name "abc-tool",
// version "1.2-3", architecture "all" and maturity "PROD" join with "_" to "abc-tool_1.2-3_PROD".
std::string JoinNonEmpty(StringArray parts, std::string_view separator) {
  parts.erase(std::remove_if(parts.begin(), parts.end(),
                             [](const std::string& part) { return part.empty() || part == "all"; }),
              parts.end());
  return StrJoin(separator, parts);
}

std::string ValidArchitecturesText() { return StrJoin(",", kValidArchitectures); }

}  // namespace

// ---- Names ----------------------------------------------------------------------------------

std::string KavoPackage::AsRequirement() const { return FormatStr(kMsgRequirement, GetPackage(), GetVersion()); }

// Name, version and architecture must all be set, even for a host package, whose file name shows
// only the first of them.
std::string KavoPackage::PackageFileName(bool with_md5) const {
  const std::string package = GetPackage();
  const StringArray architectures = GetArchitecture();
  if (package.empty() || GetVersion().empty() || architectures.empty())
    throw Exception(FormatStr(kMsgNotEnoughInfoForFilename, AsRequirement()));

  // A name that fails the check goes in as its MD5 in hex, so a package called "a b" still gets a
  // usable file name.
  const std::string name = IsValidPackageName(package) ? package : Md5Hex(package);
  const std::string md5 = with_md5 ? GetMd5sum() : std::string();
  const std::string locales = StrJoin("-", GetLocale());
  std::string lower_name = name;
  std::transform(lower_name.begin(), lower_name.end(), lower_name.begin(), CharLower);
  StringArray parts = {name};
  if (GetSection() == "host") {
    // A host package is named after the host alone.
  } else if (lower_name.ends_with("-kavoupgrade") && GetTargetOs() == "windows") {
    // Architecture, tags and the OS version bounds are left out here. The suffix is compared in
    // lower case but the target OS exactly, so a package for "Windows" takes the general form
    // below.
    parts.insert(parts.end(), {GetVersion(), GetTargetOs(), GetMaturity(), locales, md5});
  } else {
    const StringArray tags = GetTags();
    // A target OS that is also one of the tags keeps its text and is left to SanitizeFileName,
    // which turns "debian(>=10)" into "debian(=10)".
    std::string target_os = GetTargetOs();
    // Conditions such as "debian(>=10)" do not belong in a file name.
    if (!Contains(tags, target_os) && !IsAsciiAlphaNum(target_os)) target_os = Md5Hex(target_os);
    parts.insert(parts.end(), {GetVersion(), StrJoin("-", architectures), StrJoin("-", tags), target_os,
                               GetMinOsVersion(), GetMaxOsVersion(), GetMaturity(), locales, md5});
  }
  return SanitizeFileName(JoinNonEmpty(parts, "_")) + ".kavo";
}

// Only the name is required; an empty version just drops out. Trimming comes before the join, so a
// value of blanks alone counts as empty and " linux " gives "linux".
std::string KavoPackage::GetSourcesDirName() const {
  const std::string package = GetPackage();
  if (package.empty()) throw Exception(FormatStr(kMsgNotEnoughInfoForDirectory, package));
  const StringArray parts = {std::string(TrimBlanksAndControls(package)),
                             std::string(TrimBlanksAndControls(GetVersion())),
                             StrJoin("-", GetArchitecture()),
                             std::string(TrimBlanksAndControls(GetTargetOs())),
                             std::string(TrimBlanksAndControls(GetMinOsVersion())),
                             std::string(TrimBlanksAndControls(GetMaxOsVersion())),
                             std::string(TrimBlanksAndControls(GetMaturity())),
                             StrJoin("-", GetLocale())};
  return MakeValidPackageName(JoinNonEmpty(parts, "_")) + "-kavo";
}

// The version is no part of the key, so versions that differ in nothing else share one. The target
// OS goes in untrimmed, unlike in GetSourcesDirName.
StringArray KavoPackage::GetPackageKey() const {
  const std::string architectures = StrJoin("-", GetArchitecture());
  const std::string locales = StrJoin("-", GetLocale());
  return {GetPackage(), GetTargetOs(), architectures.empty() ? "all" : architectures,
          locales.empty() ? "all" : locales, GetMaturity()};
}

// ---- Versions -----------------------------------------------------------------------------

Version KavoPackage::GetVersionRec() const { return Version().Parse(GetVersion()); }

std::string KavoPackage::GetVersionWithoutBuild() const { return GetVersionRec().ToString({VersionPart::kBuild}); }

// A build number in the given version is replaced by the current one. From "2.0-4", the version
// "2.1" with increment gives "2.1-4" and then "2.1-5".
void KavoPackage::SetVersionKeepBuild(std::string_view version, bool increment_build) {
  Version parsed = Version().Parse(version);
  // The current version is parsed here, before SetVersion overwrites it, so it has to be a valid
  // version too.
  parsed.SetPart(VersionPart::kBuild, GetVersionRec().GetPart(VersionPart::kBuild));
  SetVersion(parsed.ToString());
  if (increment_build) IncrementBuild();
}

// With kUnknow, Increment picks the part itself: "2.1-4" becomes "2.1-5", while "1.3", which has
// no build, becomes "1.4".
void KavoPackage::IncrementBuild() { SetVersion(GetVersionRec().Increment(VersionPart::kUnknow).ToString()); }

// ---- Building --------------------------------------------------------------------------------

std::string KavoPackage::BuildPackage(const std::string& target_directory,
                                      const std::vector<std::string>& excluded_files,
                                      const std::vector<std::string>& exclude_masks) {
  // Cleared ahead of the checks, so a refused build does not leave the path of an earlier package
  // file behind.
  local_path_.clear();
  bound_archive_.reset();
  const std::string package = GetPackage();
  if (sources_path_.empty()) throw EKavoNotSourcesDirPackage(FormatStr(kMsgBuildNoSourcesPath, package));
  const std::string kavo_dir = MakePath({sources_path_, "KAVO"});
  if (!IsExistingFolder(kavo_dir)) throw EKavoNotSourcesDirPackage(FormatStr(kMsgBuildNoKavoDirectory, package, sources_path_));
  if (!IsExistingFile(MakePath({sources_path_, kControlMember})))
    throw EKavoNotSourcesDirPackage(FormatStr(kMsgBuildNoControlFile, package, kavo_dir));
  // Called for its exception alone: a version that does not parse stops the build before anything
  // is written.
  GetVersionRec();
  if (!HasValidArchitecture()) throw EKavoBadControl(FormatStr(kMsgArchitectureShouldBeOneOf, ValidArchitecturesText()));
  // The name cannot carry the MD5, which is known only once the file has been written under that
  // name.
  const std::string filename = PackageFileName(false);
  SetFilename(filename);

  const std::string target =
      target_directory.empty() ? ExpandPath(WithoutFinalSlash(sources_path_) + "/..") : target_directory;
  if (!IsExistingFolder(target)) throw Exception(FormatStr(kMsgBadBuildDirectory, target, package));
  // An empty list selects the defaults, it does not mean "exclude nothing". This is a copy because
  // the older package file may be added to it below.
  std::vector<std::string> excluded = excluded_files.empty() ? DefaultExcludedFiles() : excluded_files;
  const std::vector<std::string>& masks = exclude_masks.empty() ? DefaultExcludeMasks() : exclude_masks;

  // A package file already there is replaced only once the new one is
  // complete: a failed build keeps it.
  local_path_ = ExpandPath(MakePath({target, filename}));
  // Built into the sources folder itself, that older file would otherwise
  // be packed into its successor.
  const std::string sources_root = WithFinalSlash(ExpandPath(sources_path_));
  // The final slash in sources_root keeps a sibling such as "/w/tool2" from matching "/w/tool".
  // What follows the root is the name relative to it, for example "sub/tool_1.0-1_PROD.kavo".
  if (local_path_.starts_with(sources_root)) excluded.push_back(local_path_.substr(sources_root.size()));
  std::shared_ptr<ProgressNotification> step;
  if (const std::shared_ptr<ProgressNotification> notifier = ProgressNotifier())
    step = notifier->StartProgress(FormatUtf8(kMsgBuildingPackageStep, local_path_), "", -1);

  ZipSourcesFolder(local_path_, sources_path_, masks, excluded, step);
  InvalidateContent();
  // Digest and size describe the finished archive, so both are taken after ZipSourcesFolder has
  // returned.
  SetMd5sum(HashFile(local_path_, HashAlgo::kMd5, step));
  struct stat st {};
  if (::stat(local_path_.c_str(), &st) != 0)
    throw EFOpenError("Unable to read file \"" + local_path_ + "\": " + ErrnoText(errno));
  SetSize(static_cast<int64_t>(st.st_size));
  if (step) step->Finish();
  return local_path_;
}

// Packs the control alone, so a package with a sources path is refused rather than built without
// its files. Without a target directory the file goes to the user's temporary folder and is
// registered as a temporary file.
std::string KavoPackage::BuildManagementPackage(const std::string& target_directory) {
  if (!sources_path_.empty()) throw Exception(FormatStr(kMsgManagementPackageHasSources, GetPackage()));
  GetVersionRec();
  if (!HasValidArchitecture())
    throw EKavoBadControl(
        FormatUtf8(kMsgManagementPackageArchitecture, GetPackage(), GetPackageUUID(), ValidArchitecturesText()));
  const std::string filename = PackageFileName(false);
  SetFilename(filename);
  const std::string text = ControlAsText(false, false);

  std::string target = target_directory;
  const bool temporary = target.empty();
  if (temporary) {
    target = GetUserTempDir();
    std::error_code error;
    fs::create_directories(target, error);  // a failure shows as "Bad target directory" below
  }
  if (!IsExistingFolder(target)) throw Exception(FormatStr(kMsgBadTargetDirectory, target));

  const std::string path = ExpandPath(MakePath({target, filename}));
  ZipWriter zip = ZipWriter::Create(path);
  zip.AddBytes(kControlMember, text, ZipCompression::kDeflate, ZipWriter::kDefaultLevel);
  // The package's local path changes only after the commit, so a failed write leaves the previous
  // path in place.
  zip.Commit();
  if (temporary) RegisterTempFile(path);
  local_path_ = path;
  bound_archive_.reset();
  return local_path_;
}

}  // namespace kavo
