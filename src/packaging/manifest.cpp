#include "packaging/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/string_array.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/parallel_work.h"
#include "packaging/signed_json.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/json.h"
#include "resources/package_messages.h"
#include "resources/zip_messages.h"

namespace kavo {

namespace {

unsigned ThreadsFor(unsigned requested) { return requested == 0 ? UsableCpuCount() : requested; }

std::string JoinInside(const std::string& root, std::string_view relative) {
  std::string full = root;
  if (full.empty() || full.back() != '/') full += '/';
  full.append(relative);
  return full;
}

// Where a package-relative path leads, without following a link to a
// folder on the way.
enum class PathState { kMissing, kFile, kFolder, kOther, kThroughLink };

PathState StateOf(const std::string& root, std::string_view relative) {
  std::string current = root;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    current += '/';
    current.append(relative.substr(start, last ? std::string_view::npos : slash - start));
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return PathState::kMissing;
      throw EInOutError("Unable to read \"" + current + "\": " + ErrnoText(errno));
    }
    if (!last) {
      if (S_ISLNK(st.st_mode)) return PathState::kThroughLink;
      if (!S_ISDIR(st.st_mode)) return PathState::kMissing;
      start = slash + 1;
      continue;
    }
    // The last component may be a link: to a file it counts as the file
    // (packing reads it so), to a folder as the folder.
    if (S_ISLNK(st.st_mode) && ::stat(current.c_str(), &st) != 0) return PathState::kMissing;
    if (S_ISREG(st.st_mode)) return PathState::kFile;
    if (S_ISDIR(st.st_mode)) return PathState::kFolder;
    return PathState::kOther;
  }
}

// Creates the folders of `relative` below `root` one by one, never through
// a link. Returns why it failed, or an empty text.
std::string CreateFoldersInside(const std::string& root, std::string_view relative) {
  std::string current = root;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    current += '/';
    current.append(relative.substr(start, slash - start));
    start = slash + 1;
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return "\"" + current + "\" is " + (S_ISLNK(st.st_mode) ? "a link" : "not a folder");
    }
    if (errno != ENOENT) return "\"" + current + "\": " + ErrnoText(errno);
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return "\"" + current + "\": " + ErrnoText(errno);
    if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return "\"" + current + "\" is not a folder";
  }
  return "";
}

// Every file below `dir` (no link to a folder followed), as `prefix` + the
// relative path.
void ListFilesBelow(const std::string& dir, const std::string& prefix, std::vector<std::string>& files) {
  for (const SourceEntry& entry : ListSourceEntries(dir)) {
    if (entry.kind == SourceEntryKind::kFile)
      files.push_back(prefix + entry.name);
    else
      ListFilesBelow(dir + "/" + entry.name, prefix + entry.name + "/", files);
  }
}

bool IsForbidden(std::string_view path, const ManifestRules& rules) {
  return std::find(rules.forbidden_files.begin(), rules.forbidden_files.end(), path) != rules.forbidden_files.end();
}

[[noreturn]] void ThrowForbidden(std::string_view path, const ManifestRules& rules) {
  throw EKavoPackageSignError(FormatStr(kMsgFileNotAllowedInManifest, path, rules.requirement) + rules.forbidden_cause);
}

// Reports hashing on the caller's thread: bytes done of the bytes to hash,
// and the step's cancel.
class HashProgress {
 public:
  HashProgress(ProgressNotification* step, int64_t total) : step_(step), total_(total) {}

  void Started(const std::string& name) {
    if (!step_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = name;
  }
  void Done(uint64_t bytes) { done_ += bytes; }
  void Tick() {
    if (!step_) return;
    std::string name;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      name = current_;
    }
    step_->Progress(FormatUtf8(kRsHashingFile, name), static_cast<int64_t>(done_.load()), total_);
    CheckCanceled(*step_);
  }

 private:
  ProgressNotification* step_;
  int64_t total_;
  std::atomic<uint64_t> done_{0};
  std::mutex mutex_;
  std::string current_;
};

uint64_t FileSizeOrZero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The folder walk: appends the entries below `prefix` (empty or ending with
// "/"); the files to hash go to `files` with the index of their entry.
// Returns whether this folder itself holds a file that was listed.
bool WalkFolder(const std::string& root, const std::string& prefix, const ManifestRules& rules, Manifest& manifest,
                std::vector<std::pair<size_t, std::string>>& files) {
  const std::string dir = prefix.empty() ? root : root + "/" + prefix.substr(0, prefix.size() - 1);
  bool has_file = false;
  for (const SourceEntry& entry : ListSourceEntries(dir)) {
    const std::string name = prefix + entry.name;
    if (IsExcludedPath(name, rules.exclude_masks, rules.excluded_files)) continue;
    if (IsForbidden(name, rules)) ThrowForbidden(name, rules);
    // A name the package's checks would refuse is refused when it is signed.
    if (std::optional<std::string> why = UnsafeManifestPathReason(name))
      throw EKavoPackageSignError(FormatStr(kMsgUnsafeMemberToSign, name, rules.requirement, *why));
    if (entry.kind == SourceEntryKind::kFolder) {
      if (!WalkFolder(root, name + "/", rules, manifest, files)) manifest.push_back({name, ""});
      continue;
    }
    files.emplace_back(manifest.size(), root + "/" + name);
    manifest.push_back({name, ""});
    has_file = true;
  }
  return has_file;
}

// Readers on one archive file, one per thread at a time.
class ReaderPool {
 public:
  explicit ReaderPool(std::string path) : path_(std::move(path)) {}

  ZipReader Acquire() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        ZipReader reader = std::move(free_.back());
        free_.pop_back();
        return reader;
      }
    }
    return ZipReader::OpenFile(path_);
  }
  void Release(ZipReader reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(reader));
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::vector<ZipReader> free_;
};

std::string HashMember(const ZipReader& zip, uint64_t index, HashProgress& progress) {
  Hasher hasher(HashAlgo::kSha256);
  zip.ReadEntry(index, [&](std::string_view block) {
    hasher.Update(block);
    progress.Done(block.size());
  });
  return hasher.FinalHex();
}

}  // namespace

// ---- Text -----------------------------------------------------------------------

void SortManifest(Manifest& manifest) { std::sort(manifest.begin(), manifest.end()); }

std::string ManifestToText(const Manifest& manifest, bool escape_non_ascii) {
  Json array = Json::array();
  for (const ManifestEntry& entry : manifest) array.push_back(Json::array({entry.path, entry.digest}));
  if (!escape_non_ascii) return JsonToText(array);
  std::string text;
  WriteCanonicalJson(array, text);
  return text;
}

std::optional<std::string> BackslashReason(std::string_view path) {
  if (path.find('\\') == std::string_view::npos) return std::nullopt;
  return "its name holds a backslash, a folder separator to some readers and a letter to others";
}

std::optional<std::string> UnsafeManifestPathReason(std::string_view path) {
  if (std::optional<std::string> why = UnsafeMemberNameReason(path)) return why;
  if (std::optional<std::string> why = BackslashReason(path)) return why;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end == start) return "its name has an empty component";
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

Manifest ParseManifest(std::string_view text, const std::string& kavo_dir) {
  const std::optional<Json> json = JsonTryParse(text);
  if (!json || !json->is_array()) throw EKavoBadSignature(FormatStr(kMsgManifestFileInvalid, kavo_dir));
  Manifest manifest;
  manifest.reserve(json->size());
  for (const Json& item : *json) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
      throw EKavoBadSignature(FormatStr(kMsgManifestFileInvalid, kavo_dir));
    ManifestEntry entry{item[0].get<std::string>(), item[1].get<std::string>()};
    if (std::optional<std::string> why = UnsafeManifestPathReason(entry.path))
      throw EKavoBadSignature(FormatStr(kMsgManifestUnsafePath, kavo_dir, ConsoleSafeLine(entry.path), *why));
    manifest.push_back(std::move(entry));
  }
  return manifest;
}

// ---- Building ---------------------------------------------------------------------

void AddFolderToManifest(Manifest& manifest, const std::string& sources_dir, const ManifestRules& rules,
                         const std::shared_ptr<ProgressNotification>& progress) {
  const std::string root = WithoutFinalSlash(sources_dir);
  Manifest found;
  std::vector<std::pair<size_t, std::string>> files;
  WalkFolder(root, "", rules, found, files);

  // Sizes are taken once, for the total and for each file's share of it.
  std::vector<uint64_t> sizes(progress ? files.size() : 0);
  uint64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) total += sizes[i] = FileSizeOrZero(files[i].second);
  HashProgress report(progress.get(), static_cast<int64_t>(total));
  ParallelFor(
      files.size(), ThreadsFor(rules.threads),
      [&](size_t i) {
        const auto& [slot, path] = files[i];
        report.Started(path);
        found[slot].digest = HashFile(path, HashAlgo::kSha256);
        report.Done(progress ? sizes[i] : 0);
      },
      [&] { report.Tick(); });
  manifest.insert(manifest.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

void AddZipToManifest(Manifest& manifest, const ZipReader& zip, const ManifestRules& rules,
                      const std::shared_ptr<ProgressNotification>& progress, const std::string& archive_file) {
  const std::vector<ZipEntry> entries = zip.Entries();
  // Which members count, checked in zip order before anything is read.
  std::vector<size_t> to_hash;
  std::vector<bool> counted(entries.size(), false);
  uint64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    if (IsExcludedPath(entry.name, rules.exclude_masks, rules.excluded_files)) continue;
    counted[i] = true;
    if (IsForbidden(entry.name, rules)) ThrowForbidden(entry.name, rules);
    const std::string path = entry.IsDirectory() ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
    if (std::optional<std::string> why = UnsafeManifestPathReason(path))
      throw EKavoPackageSignError(FormatStr(kMsgUnsafeMemberToSign, entry.name, rules.requirement, *why));
    if (!entry.IsDirectory()) {
      to_hash.push_back(i);
      total += entry.size;
    }
  }

  std::vector<std::string> digests(entries.size());
  HashProgress report(progress.get(), static_cast<int64_t>(total));
  // Several readers of one file work side by side; otherwise the caller's
  // reader does it alone.
  const unsigned threads = archive_file.empty() ? 1 : ThreadsFor(rules.threads);
  ReaderPool pool(archive_file);
  ParallelFor(
      to_hash.size(), threads,
      [&](size_t i) {
        const size_t index = to_hash[i];
        report.Started(entries[index].name);
        if (threads == 1) {
          digests[index] = HashMember(zip, entries[index].index, report);
          return;
        }
        ZipReader reader = pool.Acquire();
        digests[index] = HashMember(reader, entries[index].index, report);
        pool.Release(std::move(reader));
      },
      [&] { report.Tick(); });

  // A folder member is listed only when no file directly inside it comes
  // after it in the archive: walked from the end, in one pass, with the
  // folders of the files already passed.
  Manifest found;
  std::unordered_set<std::string> folders_of_later_files;
  for (size_t i = entries.size(); i-- > 0;) {
    if (!counted[i]) continue;
    const ZipEntry& entry = entries[i];
    if (entry.IsDirectory()) {
      std::string folder = entry.name.substr(0, entry.name.size() - 1);
      if (folders_of_later_files.count(folder) == 0) found.push_back({std::move(folder), ""});
      continue;
    }
    const size_t slash = entry.name.rfind('/');
    folders_of_later_files.insert(slash == std::string::npos ? "" : entry.name.substr(0, slash));
    found.push_back({entry.name, digests[i]});
  }
  manifest.insert(manifest.end(), std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
}

void AddControlAndCertificateToManifest(Manifest& manifest, std::string_view control_text,
                                        std::string_view certificates_pem) {
  manifest.push_back({std::string(kControlMember), Sha256Hex(control_text)});
  manifest.push_back({std::string(kCertificateMember), Sha256Hex(certificates_pem)});
  SortManifest(manifest);
}

// ---- Checking -----------------------------------------------------------------------

std::vector<std::string> HashFilesSha256(const std::vector<std::string>& files, unsigned threads) {
  std::vector<std::string> digests(files.size());
  ParallelFor(files.size(), ThreadsFor(threads),
              [&](size_t i) { digests[i] = HashFile(files[i], HashAlgo::kSha256); });
  return digests;
}

std::vector<std::string> CompareFolderWithManifest(const std::string& sources_dir, const Manifest& manifest,
                                                   const FolderCheckOptions& options) {
  const std::string root = WithoutFinalSlash(sources_dir);
  for (const ManifestEntry& entry : manifest) {
    if (std::optional<std::string> why = UnsafeManifestPathReason(entry.path))
      throw EKavoBadSignature(FormatStr(kMsgManifestUnsafePath, JoinInside(root, "KAVO"), entry.path, *why));
  }

  // The state of every listed file first, then their digests side by side.
  std::vector<PathState> states(manifest.size(), PathState::kMissing);
  std::vector<std::string> to_hash;
  std::vector<size_t> hashed_entry;
  // The older format's signature members listed by the manifest: compared
  // with the archive's bytes when the folder was unzipped from it, else
  // needed only when the folder holds them.
  const auto legacy = [](const ManifestEntry& entry) { return Contains(LegacySignatureFiles(), entry.path); };
  const bool legacy_in_archive = options.legacy_members_in_archive.has_value();
  for (size_t i = 0; i < manifest.size(); ++i) {
    if (manifest[i].IsFolder() || (legacy_in_archive && legacy(manifest[i]))) continue;
    states[i] = StateOf(root, manifest[i].path);
    if (states[i] == PathState::kFile) {
      to_hash.push_back(JoinInside(root, manifest[i].path));
      hashed_entry.push_back(i);
    }
  }
  const std::vector<std::string> digests = HashFilesSha256(to_hash, options.threads);
  std::vector<std::string> actual(manifest.size());
  for (size_t k = 0; k < hashed_entry.size(); ++k) actual[hashed_entry[k]] = digests[k];

  std::vector<std::string> errors;
  std::unordered_set<std::string> expected;
  std::vector<size_t> folders;
  for (size_t i = 0; i < manifest.size(); ++i) {
    const ManifestEntry& entry = manifest[i];
    if (entry.IsFolder()) {
      folders.push_back(i);
      continue;
    }
    const std::string full = JoinInside(root, entry.path);
    expected.insert(full);
    if (legacy(entry) && legacy_in_archive) {
      const auto it = options.legacy_members_in_archive->find(entry.path);
      const bool missing = it == options.legacy_members_in_archive->end();
      if (missing ? !options.ignore_missing_files : it->second != entry.digest) errors.push_back(full);
      continue;
    }
    switch (states[i]) {
      case PathState::kFile:
        if (actual[i] != entry.digest) errors.push_back(full);
        break;
      case PathState::kMissing:
        if (!options.ignore_missing_files && !legacy(entry)) errors.push_back(full);
        break;
      case PathState::kThroughLink:
        if (!options.ignore_missing_files) errors.push_back(full);
        break;
      case PathState::kFolder:
      case PathState::kOther:
        errors.push_back(full);
        break;
    }
  }

  for (size_t i : folders) {
    const std::string& path = manifest[i].path;
    if (StateOf(root, path) == PathState::kFolder) continue;
    const std::string full = JoinInside(root, path);
    if (!options.create_missing_dirs) {
      errors.push_back(full);
      continue;
    }
    const std::string why = CreateFoldersInside(root, path);
    if (!why.empty()) throw EKavoException(FormatStr(kMsgCannotCreateListedFolder, full, why));
  }

  std::vector<std::string> present;
  const std::string prefix = JoinInside(root, "");
  ListFilesBelow(root, prefix, present);
  const std::string manifest_file = JoinInside(root, kManifestMember);
  const std::string signature_file = JoinInside(root, kSignatureMember);
  // A file is left out by rule when it or one of its folders is.
  const auto unlisted_by_rule = [&options, &prefix](const std::string& file) {
    std::string_view path = std::string_view(file).substr(prefix.size());
    for (size_t end = path.size(); end != std::string_view::npos && end > 0; end = path.rfind('/', end - 1)) {
      const std::string_view part = path.substr(0, end);
      if (std::find(options.unlisted_by_rule.begin(), options.unlisted_by_rule.end(), part) !=
          options.unlisted_by_rule.end())
        return true;
    }
    return false;
  };
  for (const std::string& file : present) {
    if (file == manifest_file || file == signature_file || expected.count(file)) continue;
    if (unlisted_by_rule(file)) continue;
    if (!options.delete_unexpected_files) {
      errors.push_back(file);
      continue;
    }
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      throw EInOutError("Unable to delete \"" + file + "\": " + ErrnoText(errno));
  }
  return errors;
}

}  // namespace kavo
