#include "packaging/package_unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/string_array.h"
#include "base/strings.h"
#include "packaging/manifest.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/signer.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/file_tree.h"
#include "platform/format.h"
#include "platform/hash_algo.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/unicode.h"
#include "platform/zip.h"
#include "platform/zip_layout.h"
#include "resources/package_edit_messages.h"
#include "resources/zip_messages.h"
#include "resources/package_messages.h"

namespace kavo {

std::optional<std::string> UnsafePackageMemberNameReason(std::string_view name) {
  if (std::optional<std::string> why = UnsafeMemberNameReason(name)) return why;
  if (std::optional<std::string> why = BackslashReason(name)) return why;
  const size_t last = name.find_last_of("/:");
  if (last == std::string_view::npos) return std::nullopt;
  if (name.substr(0, last + 1).find(':') != std::string_view::npos) return "its folder part contains \":\"";
  return std::nullopt;
}

std::string FileSystemNameKey(std::string_view name) {
  std::string key;
  for (std::string component : NameComponents(name, /*backslash_separates=*/true)) {
    while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.pop_back();
    if (component.empty()) continue;
    if (!key.empty()) key += '/';
    key += component;
  }
  return CaselessNameKey(key);
}

std::optional<RefusedPackageMember> FirstRefusedPackageMember(const ZipReader& zip) {
  const std::vector<ZipLayoutMember>& stored = zip.ReadLayout().members;
  std::set<std::string> seen;
  // Each path's key, with the path that has it and whether that is a file.
  std::map<std::string, std::pair<std::string, bool>> keys;
  for (const ZipEntry& entry : zip.Entries()) {
    std::optional<std::string> why = UnsafePackageMemberNameReason(entry.name);
    const bool unsafe = why.has_value();
    if (!why) why = UnsafeStoredNameReason(stored.at(entry.index).name);
    if (!why && entry.is_symlink) why = "it is a symbolic link";
    const std::vector<std::string> parts = NameComponents(entry.name);
    const std::string path = StrJoin("/", parts);
    if (!why && path.empty()) why = "its name names no file or folder below the package";
    if (!why && path + (entry.IsDirectory() ? "/" : "") != entry.name)
      why = "its name is not written in its one form \"" + path + (entry.IsDirectory() ? "/" : "") + "\"";
    if (!why && !seen.insert(path).second) why = "another member has the same path";
    // The member's folders, then the member itself: a file may share its
    // key with nothing else, a folder with folders only.
    for (size_t count = 1; !why && count <= parts.size(); ++count) {
      const bool file = count == parts.size() && !entry.IsDirectory();
      const std::string prefix = StrJoin("/", std::vector<std::string>(parts.begin(), parts.begin() + count));
      const auto [it, added] = keys.emplace(FileSystemNameKey(prefix), std::make_pair(prefix, file));
      if (!added && it->second.first != prefix && (file || it->second.second))
        why = "its path \"" + ConsoleSafeLine(prefix) + "\" and \"" + ConsoleSafeLine(it->second.first) +
              "\" are one name where case, Unicode normalisation or trailing dots and blanks do not count "
              "(Windows, macOS)";
      else if (!added && file)
        it->second.second = true;
    }
    if (why) return RefusedPackageMember{entry.name, std::move(*why), unsafe};
  }
  return std::nullopt;
}

std::optional<std::string> PackageLayoutProblem(const ZipReader& zip) {
  try {
    zip.ReadLayout();
  } catch (const EZipLayoutError& e) {
    return FormatUtf8(kMsgPackageZipStructureRefused, e.Reason(), kMsgPackageReadAlikeRemedy);
  }
  return std::nullopt;
}

bool IsLegacySignatureMember(const ZipEntry& entry) {
  // A mode without a file type (an archive made elsewhere than on Unix,
  // or by a writer that stores the permissions alone) says nothing of the
  // kind of file.
  const mode_t type = entry.unix_mode & S_IFMT;
  const bool regular = !entry.IsDirectory() && !entry.is_symlink && (type == 0 || type == S_IFREG);
  return regular && Contains(LegacySignatureFiles(), entry.name) && entry.size <= kMaxLegacySignatureMemberBytes &&
         entry.compressed_size <= kMaxLegacySignatureMemberBytes;
}

std::optional<std::string> UnlistedMemberProblem(const ZipReader& zip, const Manifest& manifest) {
  std::set<std::string> files;
  std::set<std::string> folders;
  for (const ManifestEntry& entry : manifest) {
    (entry.IsFolder() ? folders : files).insert(entry.path);
    // The folders on the way to a listed path are implied.
    for (size_t slash = entry.path.find('/'); slash != std::string::npos; slash = entry.path.find('/', slash + 1))
      folders.insert(entry.path.substr(0, slash));
  }
  std::vector<std::string> unlisted;
  for (const ZipEntry& entry : zip.Entries()) {
    if (Contains(SignatureFiles(), entry.name)) continue;
    const bool listed = entry.IsDirectory() ? folders.count(entry.name.substr(0, entry.name.size() - 1)) > 0
                                            : files.count(entry.name) > 0;
    if (!listed && !IsLegacySignatureMember(entry)) unlisted.push_back(ConsoleSafeLine(entry.name));
  }
  if (unlisted.empty()) return std::nullopt;
  return FormatUtf8(kMsgEntryFileMembersDiffer, "", "", StrJoin(",", unlisted));
}

namespace {

// Sets a flag for the life of a scope.
class ScopedFlag {
 public:
  explicit ScopedFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~ScopedFlag() { flag_ = false; }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  bool& flag_;
};

namespace fs = std::filesystem;

std::string JoinComponents(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}


void RemoveTreeLogged(const std::string& path) {
  try {
    RemoveTree(path);
  } catch (const EInOutError& e) {
    KAVO_LOG(kError, "%", e.Message());
  }
}

// The highest folder of `path` (itself included) that does not exist yet:
// what creating `path` with its parents makes. Empty when it exists.
std::string FirstMissingFolder(const fs::path& path) {
  std::string missing;
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing = p.string();
    if (p == p.root_path()) break;
  }
  return missing;
}

// A new, private folder inside `parent` whose name starts with `prefix`.
std::string MakeWorkFolder(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (unsigned char c : CryptoRandom(6)) suffix += FormatStr("%02x", static_cast<unsigned>(c));
    const std::string folder = MakePath({parent, std::string(prefix) + suffix});
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST)
      throw EInOutError(FormatUtf8("Unable to create the folder \"%\": %", folder, ErrnoText(errno)));
  }
  throw EInOutError(FormatUtf8("Unable to create a work folder in \"%\"", parent));
}

UniqueFd OpenFolder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw EInOutError(FormatUtf8("Unable to open the folder \"%\": %", path, ErrnoText(errno)));
  return fd;
}

// The relative paths of the real folders below the folder open as `root`
// (links not entered), at any depth.
std::set<std::string> ListFoldersNoFollow(int root, const std::string& shown) {
  std::set<std::string> folders;
  WalkTree(root, shown, {.enter = [&](int, const std::string&, const std::string& relative) {
                           folders.insert(relative);
                           return true;
                         }});
  return folders;
}

// Unzipping into a folder that existed before the call: the developer's
// working copy, which must come out of a failed unzip as it went in. The
// archive is first extracted into a private folder inside the target;
// then each file is moved into place, a file it replaces being moved
// aside into a second private folder. Every move is logged so that
// Rollback puts back the files that were there and removes the files and
// folders this call added. Everything is reached by descriptor, one name
// at a time, so the depth of the package's tree is no limit.
class ExistingFolderUnzip {
 public:
  explicit ExistingFolderUnzip(std::string target) : target_(std::move(target)) {
    // The target is the caller's choice and may be reached through a link;
    // below it, nothing is.
    target_fd_ = UniqueFd(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target_fd_.valid())
      throw EInOutError(FormatUtf8("Unable to open the folder \"%\": %", target_, ErrnoText(errno)));
    folders_before_ = ListFoldersNoFollow(target_fd_.get(), target_);
    staging_ = MakeWorkFolder(target_, ".kavo-unzip-");
    try {
      staging_fd_ = OpenFolder(staging_);
      backup_ = MakeWorkFolder(target_, ".kavo-unzip-backup-");
      backup_fd_ = OpenFolder(backup_);
    } catch (const EInOutError&) {
      RemoveTreeLogged(staging_);
      if (!backup_.empty()) RemoveTreeLogged(backup_);
      throw;
    }
  }
  ~ExistingFolderUnzip() {
    if (committed_) {
      // The files replaced are no longer needed.
      RemoveTreeLogged(staging_);
      RemoveTreeLogged(backup_);
    } else if (!rolled_back_) {
      try {
        Rollback();
      } catch (const std::exception& e) {
        KAVO_LOG(kError, "After a failed unzip: %", e.what());
      }
    }
  }
  ExistingFolderUnzip(const ExistingFolderUnzip&) = delete;
  ExistingFolderUnzip& operator=(const ExistingFolderUnzip&) = delete;

  const std::string& StagingFolder() const { return staging_; }

  // Moves the extracted member into the target. Throws EInOutError.
  void Place(const ZipEntry& entry) {
    const std::vector<std::string> parts = NameComponents(entry.name);
    if (entry.IsDirectory()) {
      OpenFolders(target_fd_.get(), parts, parts.size(), true);
      return;
    }
    UniqueFd folder = OpenFolders(target_fd_.get(), parts, parts.size() - 1, true);
    const std::string relative = JoinComponents(parts, parts.size());
    UniqueFd source = OpenFolders(staging_fd_.get(), parts, parts.size() - 1, false);
    if (!source.valid())
      throw EInOutError(FormatUtf8("Unable to find \"%\" in \"%\"", relative, staging_));
    std::optional<std::string> backup = MoveAside(folder.get(), parts.back(), relative, true);
    if (::renameat(source.get(), parts.back().c_str(), folder.get(), parts.back().c_str()) != 0) {
      const int err = errno;
      if (backup) undo_.push_back({relative, backup, false});
      throw EInOutError(FormatUtf8("Unable to move \"%\" to \"%\": %", MakePath({staging_, relative}),
                                   Shown(relative), ErrnoText(err)));
    }
    undo_.push_back({relative, backup, true});
  }

  // Deletes a file of the target, keeping it aside until Commit.
  void Remove(std::string_view name) {
    const std::vector<std::string> parts = NameComponents(name);
    if (parts.empty()) return;
    UniqueFd folder = OpenFolders(target_fd_.get(), parts, parts.size() - 1, false);
    if (!folder.valid()) return;
    const std::string relative = JoinComponents(parts, parts.size());
    if (std::optional<std::string> backup = MoveAside(folder.get(), parts.back(), relative, false))
      undo_.push_back({relative, backup, false});
  }

  void Commit() { committed_ = true; }

  // Puts the target back as it was: the files this call replaced or
  // deleted go back, what it added (files, folders at any depth, its work
  // folders) goes. Every step is tried; a roll-back that cannot finish is
  // an error (EInOutError naming what stays wrong), and then the files
  // that could not be put back stay in the backup folder, which it names.
  void Rollback() {
    rolled_back_ = true;
    std::vector<std::string> problems;
    bool backup_needed = false;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      try {
        UndoStep(*it);
      } catch (const EInOutError& e) {
        problems.push_back(e.Message());
        if (it->backup) backup_needed = true;
      }
    }
    // Folders added by this call (and by the check after it) hold nothing
    // of the target's: they go whole.
    const std::string staging_name = fs::path(staging_).filename().string();
    const std::string backup_name = fs::path(backup_).filename().string();
    try {
      WalkTree(target_fd_.get(), target_,
               {.enter = [&](int parent, const std::string& name, const std::string& relative) {
                 if (relative == staging_name || relative == backup_name) return false;
                 if (folders_before_.count(relative)) return true;
                 try {
                   RemoveTreeAt(parent, name, Shown(relative));
                 } catch (const EInOutError& e) {
                   problems.push_back(e.Message());
                 }
                 return false;
               }});
    } catch (const EInOutError& e) {
      problems.push_back(e.Message());
    }
    for (const std::string* work : {&staging_, &backup_}) {
      if (work == &backup_ && backup_needed) continue;
      try {
        RemoveTree(*work);
      } catch (const EInOutError& e) {
        problems.push_back(e.Message());
      }
    }
    if (problems.empty()) return;
    for (const std::string& problem : problems) KAVO_LOG(kError, "After a failed unzip: %", problem);
    std::string text = StrJoin("; ", problems);
    if (backup_needed) text += FormatUtf8(kMsgUnzipFilesKeptAside, backup_);
    throw EInOutError(text);
  }

  // Whether files of the target were moved aside into the work folder.
  bool KeepsFilesAside() const { return next_backup_ > 0; }
  // Whether `path` (a full path below the target) lies in a work folder.
  bool IsWorkPath(std::string_view path) const {
    return path.starts_with(staging_ + "/") || path.starts_with(backup_ + "/");
  }

 private:
  struct Undo {
    std::string relative;
    std::optional<std::string> backup;  // where the file that was there went
    bool placed;                        // a file of this call is at `relative`
  };

  std::string Shown(const std::string& relative) const { return MakePath({target_, relative}); }

  // The folder chain `parts[0..count)` below the folder open as `root`,
  // created where missing when `create`; a link on the way is never
  // followed. Without `create`, an invalid descriptor when a folder is
  // missing.
  UniqueFd OpenFolders(int root, const std::vector<std::string>& parts, size_t count, bool create) const {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid())
      throw EInOutError(FormatUtf8("Unable to open the folder \"%\": %", target_, ErrnoText(errno)));
    for (size_t i = 0; i < count; ++i) {
      int fd = ::openat(current.get(), parts[i].c_str(), kFlags);
      if (fd < 0 && errno == ENOENT) {
        if (!create) return UniqueFd();
        if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
          throw EInOutError(FormatUtf8("Unable to create the folder \"%\": %", Shown(JoinComponents(parts, i + 1)),
                                       ErrnoText(errno)));
        fd = ::openat(current.get(), parts[i].c_str(), kFlags);
      }
      if (fd < 0)
        throw EInOutError(FormatUtf8("Unable to open the folder \"%\" (a link or a file is in its place): %",
                                     Shown(JoinComponents(parts, i + 1)), ErrnoText(errno)));
      current = UniqueFd(fd);
    }
    return current;
  }

  // Moves what is at `leaf` (a file or a link, never followed) into the
  // backup folder; nullopt when nothing is there. A folder in the place of
  // a file is an error when `folder_is_error`, else left alone.
  std::optional<std::string> MoveAside(int folder, const std::string& leaf, const std::string& relative,
                                       bool folder_is_error) {
    struct stat st {};
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw EInOutError(FormatUtf8("Unable to read \"%\": %", Shown(relative), ErrnoText(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      if (folder_is_error)
        throw EInOutError(FormatUtf8("\"%\" is a folder where the package has a file", Shown(relative)));
      return std::nullopt;
    }
    const std::string name = std::to_string(next_backup_++);
    if (::renameat(folder, leaf.c_str(), backup_fd_.get(), name.c_str()) != 0)
      throw EInOutError(FormatUtf8("Unable to move \"%\" aside: %", Shown(relative), ErrnoText(errno)));
    return name;
  }

  // Takes the file this call put at `step.relative` away and puts back the
  // one that was there.
  void UndoStep(const Undo& step) {
    const std::vector<std::string> parts = NameComponents(step.relative);
    const std::string path = Shown(step.relative);
    UniqueFd folder = OpenFolders(target_fd_.get(), parts, parts.size() - 1, false);
    if (!folder.valid()) {
      if (!step.backup) return;  // its folder is gone, and with it what this call put there
      throw EInOutError(FormatUtf8("Unable to put \"%\" back: its folder is gone", path));
    }
    const std::string& leaf = parts.back();
    if (step.placed && ::unlinkat(folder.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
      throw EInOutError(FormatUtf8("Unable to delete \"%\": %", path, ErrnoText(errno)));
    if (step.backup && ::renameat(backup_fd_.get(), step.backup->c_str(), folder.get(), leaf.c_str()) != 0)
      throw EInOutError(FormatUtf8("Unable to put \"%\" back: %", path, ErrnoText(errno)));
  }

  std::string target_;
  UniqueFd target_fd_;
  std::string staging_;
  UniqueFd staging_fd_;
  std::string backup_;
  UniqueFd backup_fd_;
  std::set<std::string> folders_before_;
  std::vector<Undo> undo_;
  unsigned next_backup_ = 0;
  bool committed_ = false;
  bool rolled_back_ = false;
};

// Unzipping into a folder this call creates: on failure the folder goes,
// with the parents created for it.
class NewFolderUnzip {
 public:
  NewFolderUnzip(std::string target, std::string created) : target_(std::move(target)), created_(std::move(created)) {}
  ~NewFolderUnzip() {
    if (committed_ || rolled_back_) return;
    try {
      Rollback();
    } catch (const std::exception& e) {
      KAVO_LOG(kError, "After a failed unzip: %", e.what());
    }
  }
  NewFolderUnzip(const NewFolderUnzip&) = delete;
  NewFolderUnzip& operator=(const NewFolderUnzip&) = delete;

  void Remove(std::string_view name) {
    const std::string path = MakePath({target_, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    if (::unlink(path.c_str()) != 0)
      throw EInOutError(FormatUtf8("Unable to delete \"%\": %", path, ErrnoText(errno)));
  }
  void Commit() { committed_ = true; }
  // Removes what this call created, at any depth. Throws EInOutError
  // naming what stays.
  void Rollback() {
    rolled_back_ = true;
    if (!created_.empty()) RemoveTree(created_);
  }

 private:
  std::string target_;
  std::string created_;
  bool committed_ = false;
  bool rolled_back_ = false;
};

// A manifest about to drive writes and deletes in `sources_dir`: every
// path must be one the extractor would accept (ParseManifest), and no link
// already in the folder may lead a path out of it, so that a refused
// manifest leaves the folder untouched.
void CheckManifestBeforeMerge(std::string_view manifest_text, const std::string& where,
                              const std::string& sources_dir) {
  const Manifest manifest = ParseManifest(manifest_text, MakePath({sources_dir, "KAVO"}));
  for (const ManifestEntry& entry : manifest) {
    // A folder entry is created, a file entry read: every folder on the
    // way must be a real one.
    const std::vector<std::string> parts = NameComponents(entry.path);
    // "." or "./." as a file: the folder itself cannot be one of its files.
    if (parts.empty() && !entry.IsFolder())
      throw EKavoCorruptedFiles(
          FormatUtf8(kMsgMergeUnsafeManifestEntry, where, entry.path, "names the package folder itself, not a file"));
    const size_t folders = entry.IsFolder() ? parts.size() : parts.size() - 1;
    for (size_t i = 1; i <= folders; ++i) {
      const std::string on_the_way = MakePath({sources_dir, JoinComponents(parts, i)});
      struct stat st {};
      if (::lstat(on_the_way.c_str(), &st) != 0) break;
      if (S_ISLNK(st.st_mode))
        throw EKavoCorruptedFiles(FormatUtf8(kMsgMergeUnsafeManifestEntry, where, entry.path,
                                             "passes through the link \"" + on_the_way + "\""));
    }
  }
}

// What the file members of an archive declare they hold, together.
uint64_t UnpackedBytes(const std::vector<ZipEntry>& entries) {
  uint64_t total = 0;
  for (const ZipEntry& entry : entries) {
    if (entry.IsDirectory()) continue;
    total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
  }
  return total;
}

// The archive's own manifest, when it holds one that reads: what the
// package says it holds.
std::optional<Manifest> OwnManifest(const ZipReader& zip) {
  const std::optional<uint64_t> index = zip.Find(kManifestMember);
  if (!index || zip.Entry(*index).size > kMaxZipEntryInMemory) return std::nullopt;
  try {
    return ParseManifest(zip.ReadEntryToString(*index), MakePath({zip.Name(), "KAVO"}));
  } catch (const EKavoBadSignature& e) {
    // No signed package, which its check says; unpacked as it is.
    KAVO_LOG(kWarning, "%", e.Message());
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> UnlistedMemberProblem(const ZipReader& zip) {
  const std::optional<Manifest> manifest = OwnManifest(zip);
  if (!manifest) return std::nullopt;
  return UnlistedMemberProblem(zip, *manifest);
}

void RequireOnePackageReading(const ZipReader& zip, const std::string& requirement) {
  // The archive's structure first: the members judged must be the ones
  // every reader sees.
  if (const std::optional<std::string> why = PackageLayoutProblem(zip)) {
    KAVO_LOG(kError, "% refused: %", zip.Name(), *why);
    throw EKavoCorruptedFiles(FormatStr(kMsgPackageFileRefused, zip.Name(), *why));
  }
  if (const std::optional<RefusedPackageMember> refused = FirstRefusedPackageMember(zip)) {
    // The name is outside text: its control characters are shown as "?".
    const std::string shown = ConsoleSafeLine(refused->name);
    KAVO_LOG(kError, "Member \"%\" of % refused: %", shown, zip.Name(), refused->reason);
    if (refused->unsafe)
      throw EKavoCorruptedFiles(FormatStr(kRsErrorUnsafeFilenameInPackageFile, requirement, shown, zip.Name()));
    throw EKavoCorruptedFiles(FormatStr(
        kMsgPackageFileRefused, zip.Name(),
        FormatUtf8(kMsgRefusedMemberRemedy, shown, refused->reason, kMsgPackageReadAlikeRemedy)));
  }
  if (const std::optional<std::string> why = UnlistedMemberProblem(zip)) {
    KAVO_LOG(kError, "% refused: %", zip.Name(), *why);
    throw EKavoCorruptedFiles(FormatStr(kMsgPackageFileRefused, zip.Name(), *why));
  }
}

void RequireOnePackageReading(const std::string& file) { RequireOnePackageReading(ZipReader::OpenFile(file), file); }

std::string KavoPackage::UnzipPackage(const std::string& target_dir,
                                      const std::shared_ptr<KavoSignatureChecker>& checker,
                                      bool ignore_missing_files) {
  const std::string requirement = AsRequirement();
  if (local_path_.empty()) throw EKavoNotAPackage(FormatStr(kMsgUnzipNotDownloaded, requirement));
  if (!HasPackageFile()) throw EKavoNotAPackage(FormatStr(kMsgUnzipFileMissing, requirement, local_path_));

  std::optional<ZipReader> zip = AsZipReader();
  if (!zip) throw EKavoNotAPackage(FormatStr(kMsgUnzipFileMissing, requirement, local_path_));

  // Every member is judged before the first byte is written.
  RequireOnePackageReading(*zip, requirement);
  std::vector<ZipEntry> entries = zip->Entries();
  // The older format's signature members are no files of the package: a
  // sources folder never holds them. A manifest that lists them (one
  // signed again) has them checked as the archive holds them; one that
  // does not read counts as absent, which nothing else minds.
  std::map<std::string, std::string> legacy_digests;
  std::erase_if(entries, [&](const ZipEntry& entry) {
    if (!Contains(LegacySignatureFiles(), entry.name)) return false;
    try {
      Hasher hasher(HashAlgo::kSha256);
      zip->ReadEntry(entry.index, [&hasher](std::string_view block) { hasher.Update(block); });
      legacy_digests[entry.name] = hasher.FinalHex();
    } catch (const EZipError& e) {
      KAVO_LOG(kWarning, "UnzipPackage: % of % not read: %", entry.name, local_path_, e.Message());
    }
    return true;
  });
  const uint64_t unpacked_bytes = UnpackedBytes(entries);

  std::string target;
  std::string created;
  if (target_dir.empty()) {
    target = UniqueTempDir("-kavo", "", true, true);
    created = target;
  } else {
    target = fs::absolute(target_dir).lexically_normal().string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    created = FirstMissingFolder(target);
  }

  const std::string previous_sources_path = sources_path_;
  auto member_failed = [&](const std::string& member, const std::string& why) {
    const std::string shown = ConsoleSafeLine(member);
    KAVO_LOG(kError, "UnzipPackage: unable to extract \"%\" of % into %: %", shown, local_path_, target, why);
    const std::string_view text = kMsgUnzipFailedMember;
    const size_t last = text.rfind('%');
    return EKavoCorruptedFiles(FormatStr(text.substr(0, last), requirement, local_path_, target) + shown);
  };

  // Nothing is written beyond what the members declare (a member holding
  // more fails), and no file gets execute bits from the archive: its mode
  // is no part of what the signature covers.
  std::vector<uint64_t> all_members;
  for (const ZipEntry& entry : entries) all_members.push_back(entry.index);
  SafeExtractOptions extract_options;
  extract_options.max_total_bytes = std::max<uint64_t>(unpacked_bytes, 1);
  extract_options.keep_execute_bits = false;
  const auto require_room = [&](uint64_t bytes, const std::string& where) {
    const std::optional<uint64_t> free = FreeDiskBytes(where);
    if (free && *free < bytes) throw EInOutError(FormatUtf8(kMsgUnzipNoRoom, local_path_, bytes, where, *free));
  };

  std::unique_ptr<ExistingFolderUnzip> existing;
  std::unique_ptr<NewFolderUnzip> fresh;
  try {
    if (created.empty()) {
      std::error_code ec;
      if (!fs::is_directory(target, ec))
        throw EInOutError(FormatUtf8("Unable to unzip into \"%\": it is not a folder", target));
      require_room(unpacked_bytes, target);
      existing = std::make_unique<ExistingFolderUnzip>(target);
      try {
        SafeExtractMembers(*zip, all_members, existing->StagingFolder(), extract_options);
      } catch (const EZipMemberError& e) {
        throw member_failed(e.Member(), e.Reason());
      }
      for (const ZipEntry& entry : entries) {
        try {
          existing->Place(entry);
        } catch (const EInOutError& e) {
          throw member_failed(entry.name, e.Message());
        }
      }
    } else {
      fresh = std::make_unique<NewFolderUnzip>(target, created);
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) throw EInOutError(FormatUtf8("Unable to create the folder \"%\": %", target, ec.message()));
      require_room(unpacked_bytes, target);
      try {
        SafeExtractMembers(*zip, all_members, target, extract_options);
      } catch (const EZipMemberError& e) {
        throw member_failed(e.Member(), e.Reason());
      }
    }

    sources_path_ = target;
    // Until the folder is moved or taken over (SetSourcesPath), it is the
    // package file's content: messages name the file and its members.
    temporary_unzip_dir_ = target;
    unzip_legacy_digests_ = std::move(legacy_digests);
    for (const std::string& legacy : LegacySignatureFiles()) {
      if (existing) existing->Remove(legacy);
      else fresh->Remove(legacy);
    }
    if (checker) {
      const ScopedFlag checking(checking_unzip_);
      try {
        CheckPackageSignature(*checker, ignore_missing_files, false);
      } catch (const EKavoCorruptedFiles&) {
        if (!existing || !existing->KeepsFilesAside()) throw;
        // The files this call replaced wait in its work folder inside the
        // target until it succeeds: they are no files of the package's
        // folder. Only the other differences count.
        std::vector<std::string> errors = CheckCorruptedFiles(ignore_missing_files, false, true);
        std::erase_if(errors, [&](const std::string& path) { return existing->IsWorkPath(path); });
        const std::string prefix = sources_path_ + "/";
        for (std::string& error : errors)
          if (error.starts_with(prefix)) error.erase(0, prefix.size());
        if (!errors.empty())
          throw EKavoCorruptedFiles(FormatStr(kRsPackageFilesCorrupted, requirement, local_path_, StrJoin(",", errors)));
      }
    }
    if (existing) existing->Commit();
    else fresh->Commit();
  } catch (const std::exception& failure) {
    // The folder is back as it was (or gone): the package must not name
    // files that are not there.
    sources_path_ = previous_sources_path;
    try {
      if (existing) existing->Rollback();
      if (fresh) fresh->Rollback();
    } catch (const EInOutError& e) {
      throw EInOutError(FormatUtf8(kMsgUnzipRollbackFailed, failure.what(), target, e.Message()));
    }
    throw;
  }
  return sources_path_;
}

std::string KavoPackage::GetStrippedPackage() {
  const std::string requirement = AsRequirement();
  if (local_path_.empty()) throw EKavoNotAPackage(FormatStr(kMsgStripNotDownloaded, requirement));
  if (!HasPackageFile()) throw EKavoNotAPackage(FormatStr(kMsgStripFileMissing, requirement, local_path_));

  ZipWriter stripped = ZipWriter::CreateInMemory("stripped package of " + local_path_);
  std::optional<ZipReader> zip = AsZipReader();
  if (!zip) throw EKavoNotAPackage(FormatStr(kMsgStripFileMissing, requirement, local_path_));
  for (const std::string& name : StrippedPackageFiles()) {
    if (std::optional<uint64_t> index = zip->Find(name)) stripped.CopyRaw(*zip, *index);
  }
  return stripped.Commit();
}

void KavoPackage::MergeStrippedPackage(const std::string& data) {
  const std::string requirement = AsRequirement();
  if (sources_path_.empty()) throw EKavoNotSourcesDirPackage(FormatStr(kMsgNotUnzippedSourcesPackage, requirement));
  std::error_code ec;
  if (!fs::is_directory(sources_path_, ec))
    throw EKavoNotAPackage(FormatStr(kMsgNotAValidPackageDirectoryFor, sources_path_, requirement));

  ZipReader zip = ZipReader::OpenMemory(data, "stripped package of " + requirement);
  std::vector<uint64_t> members;
  for (const std::string& name : StrippedPackageFiles()) {
    std::optional<uint64_t> index = zip.Find(name);
    if (!index) continue;
    members.push_back(*index);
    if (name != kManifestMember) continue;
    // The manifest decides what the check deletes and creates: it is
    // judged before the folder is touched.
    if (zip.Entry(*index).size > kMaxZipEntryInMemory)
      throw EKavoBadSignature(FormatStr(kMsgManifestFileInvalid, MakePath({sources_path_, "KAVO"})));
    CheckManifestBeforeMerge(zip.ReadEntryToString(*index), "of the stripped package", sources_path_);
  }

  for (uint64_t index : members) {
    try {
      SafeExtractMembers(zip, {index}, sources_path_);
    } catch (const EZipError& e) {
      // The check below reports what is then missing or wrong.
      KAVO_LOG(kWarning, "MergeStrippedPackage: % skipped: %", zip.Entry(index).name, e.Message());
    }
  }

  // Whatever manifest is now in the folder drives the check.
  const std::string manifest_file = MakePath({sources_path_, kManifestMember});
  if (IsExistingFile(manifest_file))
    CheckManifestBeforeMerge(ReadWholeFile(manifest_file, kManifestFile), "\"" + manifest_file + "\"", sources_path_);

  const std::vector<std::string> errors = CheckCorruptedFiles(false, true, true);
  if (!errors.empty()) throw EKavoCorruptedFiles(FormatStr(kMsgMergeErrors, StrJoin(",", errors)));

  ReadControl("");
  SetMd5sum("");
  local_path_.clear();
  InvalidateContent();
}

void KavoPackage::MergeStrippedPackageFromFile(const std::string& file_name) {
  MergeStrippedPackage(ReadWholeFile(file_name, kStrippedPackageFile));
}

void KavoPackage::DeleteSourcesDir() {
  if (sources_path_.empty()) return;
  std::error_code ec;
  if (!fs::is_directory(sources_path_, ec)) return;
  try {
    RemoveTree(sources_path_);
  } catch (const EInOutError& e) {
    KAVO_LOG(kWarning, "DeleteSourcesDir: %", e.Message());
    return;
  }
  sources_path_.clear();
}

}  // namespace kavo
