/*
 * Computes digests of data and files, tests paths against exclusion masks, reads or extracts
 * single archive members and packs a folder tree into an archive. For packing, ZipDirectory
 * creates the writer, attaches a progress relay, has ZipAddDirectory walk the tree and then
 * commits. The walk lists a folder with ListSourceEntries, drops what IsExcludedPath matches and
 * recurses into the folders that remain. A cancel travels as an exception thrown from the relay's
 * callback, so it unwinds the walk or the commit that made the report. The relay and the zip
 * object share nothing but a small link record.
 */
#include "packaging/zip_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "resources/zip_messages.h"

namespace kavo {

// ---- Digests ------------------------------------------------------------------

HashAlgo HashAlgoFromName(std::string_view name) {
  if (name == "sha1") return HashAlgo::kSha1;
  if (name == "sha256") return HashAlgo::kSha256;
  if (name == "sha384") return HashAlgo::kSha384;
  if (name == "sha512") return HashAlgo::kSha512;
  if (name == "sha3_256") return HashAlgo::kSha3_256;
  if (name == "sha3_512") return HashAlgo::kSha3_512;
  // An unknown or misspelt name ends here without an error, so a caller that must reject such
  // names has to check them before the call.
  return HashAlgo::kMd5;
}

std::string HashHex(HashAlgo algo, std::string_view data) {
  Hasher hasher(algo);
  hasher.Update(data);
  return hasher.FinalHex();
}

std::string Md5Hex(std::string_view data) { return HashHex(HashAlgo::kMd5, data); }
std::string Sha256Hex(std::string_view data) { return HashHex(HashAlgo::kSha256, data); }

namespace {

// 1 MiB stays in the processor's caches between the copy out of the page
// cache and the digest; 8 MiB blocks measured about 15 % slower.
constexpr size_t kHashBlockSize = 1024 * 1024;
// Lower bound of the read buffer, which otherwise follows the file size: 10 KiB gets a 64 KiB
// buffer, 300 KiB gets 300 KiB and 5 MiB gets 1 MiB. It also keeps the buffer from being zero
// bytes long when the size is reported as 0.
constexpr size_t kMinHashBlockSize = 64 * 1024;
constexpr auto kHashProgressInterval = std::chrono::milliseconds(500);

}  // namespace

// Takes the size once from fstat, then reads until pread reports the end, so bytes appended
// meanwhile are hashed too, while a file that shrank is an error. It never calls Finish on
// `progress`: that is left to the caller, as HashFile does.
std::string HashOpenFile(int fd, const std::string& file_name, HashAlgo algo,
                         ProgressNotification* progress) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw EFOpenError("Unable to open file " + StrDoubleQuote(file_name) + ": " + ErrnoText(errno));
  if (S_ISDIR(st.st_mode))
    throw EFOpenError("Unable to open file " + StrDoubleQuote(file_name) + ": " + ErrnoText(EISDIR));
  // pread needs a seekable descriptor and the size check after the loop needs a meaningful
  // st_size; a pipe or socket offers neither.
  if (!S_ISREG(st.st_mode))
    throw EFOpenError("Unable to open file " + StrDoubleQuote(file_name) + ": it is not a regular file");
  const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  if (progress) progress->Progress(FormatUtf8(kRsHashingFile, file_name), 0, static_cast<int64_t>(size));
  // Advice only: hashing works the same when the kernel ignores it.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // One block whatever the file's size: memory stays flat.
  const size_t block = std::clamp<uint64_t>(size, kMinHashBlockSize, kHashBlockSize);
  std::unique_ptr<char[]> buffer(new char[block]);
  Hasher hasher(algo);
  uint64_t done = 0;
  auto last_report = std::chrono::steady_clock::now();
  for (;;) {
    if (progress) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report >= kHashProgressInterval) {
        progress->SetProgress(static_cast<int64_t>(done), static_cast<int64_t>(size));
        last_report = now;
      }
    }
    const ssize_t n = ::pread(fd, buffer.get(), block, static_cast<off_t>(done));
    if (n < 0) {
      // `done` has not moved, so the retry reads the same offset again and no byte is skipped or
      // hashed twice.
      if (errno == EINTR) continue;
      throw EInOutError("Unable to read file " + StrDoubleQuote(file_name) + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.get(), static_cast<size_t>(n)));
    done += static_cast<uint64_t>(n);
  }
  // Without this check a file truncated during the read would give a valid-looking digest of only
  // its first part.
  if (done < size)
    throw EInOutError("Unable to read file " + StrDoubleQuote(file_name) + ": it ended after " +
                      std::to_string(done) + " of " + std::to_string(size) + " bytes");
  return hasher.FinalHex();
}

std::string HashFile(const std::string& file_name, HashAlgo algo,
                     const std::shared_ptr<ProgressNotification>& progress) {
  // O_NONBLOCK: a FIFO must not block the open; HashOpenFile refuses it.
  UniqueFd fd(::open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw EFOpenError("Unable to open file " + StrDoubleQuote(file_name) + ": " + ErrnoText(errno));
  // With no progress step there is nothing to finish, so errors can leave directly.
  if (!progress) return HashOpenFile(fd.get(), file_name, algo, nullptr);
  std::string digest;
  try {
    digest = HashOpenFile(fd.get(), file_name, algo, progress.get());
  } catch (...) {
    progress->Finish();  // the step ends whatever happened; the error travels on
    throw;
  }
  progress->Finish();
  return digest;
}

// Works by position from the end: 32 characters plus the 5 of ".kavo" make 37, so the "_" must be
// at size - 38 and the shortest accepted name has 38 characters. The 32 characters are not checked
// to be hexadecimal.
std::string Md5FromPackageFileName(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".kavo";
  if (file_name.size() < 38 || !file_name.ends_with(kSuffix) || file_name[file_name.size() - 38] != '_')
    return "";
  return std::string(file_name.substr(file_name.size() - 37, 32));
}

// ---- Exclusions -----------------------------------------------------------------

namespace {

// Matches one bracket set starting at mask[at] == '['. Sets `next` past
// the closing "]" and returns whether `c` is selected; nullopt when the
// set is not closed (the "[" is then an ordinary character).
std::optional<bool> MatchSet(std::string_view mask, size_t at, unsigned char c, size_t& next) {
  size_t i = at + 1;
  // "!" negates only directly after the "["; anywhere later it is an ordinary member of the set.
  bool negate = false;
  if (i < mask.size() && mask[i] == '!') {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  // A "]" in first place is a member, not the end: "[]a]" selects "]" or "a", and "[]" alone
  // counts as not closed.
  while (i < mask.size() && (first || mask[i] != ']')) {
    first = false;
    const auto low = static_cast<unsigned char>(mask[i]);
    // A "-" makes a range only with a character other than "]" after it, so "[a-]" selects "a" or
    // "-". A reversed range such as "[z-a]" selects nothing. Comparing as unsigned char keeps
    // bytes above 127 in order.
    if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
      const auto high = static_cast<unsigned char>(mask[i + 2]);
      if (c >= low && c <= high) found = true;
      i += 3;
    } else {
      if (c == low) found = true;
      ++i;
    }
  }
  if (i >= mask.size()) return std::nullopt;
  next = i + 1;
  return found != negate;
}

}  // namespace

// Going back to the last "*" alone is enough, since whatever an earlier one could absorb the later
// one can absorb as well. With "a.o.o" and "*.o", the first ".o" uses up the mask while text is
// left; the star then takes more characters until the final ".o" fits. No recursion is needed, and
// the work is bounded by roughly text length times mask length.
bool MatchesMask(std::string_view text, std::string_view mask, bool with_sets) {
  // Iterative with one back-track point: the last "*" seen.
  size_t t = 0;
  size_t m = 0;
  size_t star_m = std::string_view::npos;
  size_t star_t = 0;
  while (t < text.size()) {
    if (m < mask.size()) {
      const char k = mask[m];
      if (k == '*') {
        // The star first stands for an empty run; star_m keeps the mask position after it and
        // star_t the text position where its run ends.
        star_m = ++m;
        star_t = t;
        continue;
      }
      if (k == '?') {
        ++t;
        ++m;
        continue;
      }
      if (k == '[' && with_sets) {
        size_t next = 0;
        if (std::optional<bool> hit = MatchSet(mask, m, static_cast<unsigned char>(text[t]), next)) {
          if (*hit) {
            ++t;
            m = next;
            continue;
          }
        } else if (text[t] == '[') {
          // The set is not closed, so "[" is compared literally. A closed set that does not select
          // the character skips this branch and goes on to the back-tracking below.
          ++t;
          ++m;
          continue;
        }
      } else if (k == text[t]) {
        ++t;
        ++m;
        continue;
      }
    }
    // Reached on a mismatch or when the mask is used up with text left. Without a star the match
    // has failed; otherwise the star swallows one more character and the rest of the mask is tried
    // again.
    if (star_m == std::string_view::npos) return false;
    m = star_m;
    t = ++star_t;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Mask characters left over here would need text that is not there: "ab" does not match "ab?".
  return m == mask.size();
}

bool IsExcludedPath(std::string_view path, const std::vector<std::string>& masks,
                    const std::vector<std::string>& exact_paths) {
  if (std::find(exact_paths.begin(), exact_paths.end(), path) != exact_paths.end()) return true;
  return std::any_of(masks.begin(), masks.end(),
                     [&](const std::string& mask) { return MatchesMask(path, mask); });
}

// ---- Reading members ---------------------------------------------------------------

bool ReadZipEntry(const std::string& zip_file_name, std::string_view member_name, std::string& data) {
  // Cleared before the archive is opened, so `data` holds no old content even if opening throws.
  data.clear();
  return ReadZipEntry(ZipReader::OpenFile(zip_file_name), member_name, data);
}

bool ReadZipEntry(const ZipReader& zip, std::string_view member_name, std::string& data) {
  data.clear();
  const std::optional<uint64_t> index = zip.Find(member_name);
  if (!index) return false;
  const ZipEntry entry = zip.Entry(*index);
  // Reading a huge member into memory is refused rather than answered
  // with empty data that would pass for an empty member.
  if (entry.size > kMaxZipEntryInMemory || entry.compressed_size > kMaxZipEntryInMemory)
    throw EZipError("Unable to read " + StrDoubleQuote(entry.name) + " from zip file " + StrDoubleQuote(zip.Name()) +
                    ": it is " + std::to_string(std::max(entry.size, entry.compressed_size)) +
                    " bytes, more than " + std::to_string(kMaxZipEntryInMemory) +
                    " bytes can be read into memory");
  data = zip.ReadEntryToString(*index);
  return true;
}

// The result of ReadZipEntry is dropped, so a missing member and an empty one look alike; call
// ReadZipEntry where the difference matters.
std::string ReadZipEntryText(const std::string& zip_file_name, std::string_view member_name) {
  std::string data;
  ReadZipEntry(zip_file_name, member_name, data);
  return data;
}

bool ExtractZipEntry(const std::string& zip_file_name, std::string_view member_name,
                     const std::string& dest_dir) {
  const ZipReader zip = ZipReader::OpenFile(zip_file_name);
  const std::optional<uint64_t> index = zip.Find(member_name);
  if (!index) return false;
  SafeExtractMembers(zip, {*index}, dest_dir);
  return true;
}

// ---- Packing a sources folder ---------------------------------------------------------

std::string LowerFileExtension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string extension(file_name.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return extension;
}

bool IsStoredFileName(std::string_view file_name) {
  const std::string extension = LowerFileExtension(file_name);
  return !extension.empty() &&
         std::find(kStoredExtensions.begin(), kStoredExtensions.end(), extension) != kStoredExtensions.end();
}

std::vector<SourceEntry> ListSourceEntries(const std::string& dir) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) throw EInOutError("Unable to list folder " + StrDoubleQuote(dir) + ": " + ErrnoText(errno));
  // Borrowed from the DIR, which closes it; it must not be closed separately.
  const int dir_fd = ::dirfd(handle.get());
  std::vector<SourceEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be zero before each call.
    errno = 0;
    const dirent* item = ::readdir(handle.get());
    if (!item) {
      if (errno != 0) throw EInOutError("Unable to list folder " + StrDoubleQuote(dir) + ": " + ErrnoText(errno));
      break;
    }
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The link itself is examined first, so that a link to a folder is not taken for a real
    // folder.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      throw EInOutError("Unable to read " + StrDoubleQuote(dir + "/" + name) + ": " + ErrnoText(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      entries.push_back({name, SourceEntryKind::kFolder});
    } else if (S_ISREG(st.st_mode)) {
      entries.push_back({name, SourceEntryKind::kFile});
    } else if (S_ISLNK(st.st_mode) && ::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      // The second fstatat followed the link and overwrote `st`, so the S_ISREG test after it
      // judged the target.
      entries.push_back({name, SourceEntryKind::kFile});
    } else {
      KAVO_LOG(kDebug,
               "ListSourceEntries: % is left out: it is no file nor folder (a link to a folder, a "
               "dangling link or a special file)",
               dir + "/" + name);
    }
  }
  return entries;
}

// A folder's name comes before its content, for example "src" and then "src/a.c". The folder
// listing is complete and closed before recursing, so deep trees do not pile up open descriptors.
std::vector<std::string> ListFilesRecursive(const std::string& dir, bool recursive,
                                            const std::string& prefix) {
  std::vector<std::string> list;
  for (const SourceEntry& entry : ListSourceEntries(dir)) {
    list.push_back(prefix + entry.name);
    if (recursive && entry.kind == SourceEntryKind::kFolder) {
      std::vector<std::string> sub =
          ListFilesRecursive(dir + "/" + entry.name, true, prefix + entry.name + "/");
      list.insert(list.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  }
  return list;
}

void ZipAddDirectory(std::vector<std::string>& added, ZipWriter& zip, const std::string& dir,
                     const std::string& base_dir, const std::vector<std::string>& masks,
                     const std::vector<std::string>& exact_paths) {
  // The prefix alone is not enough: "/w/src2" begins with "/w/src", but the next character is "2"
  // and not "/". The walk relies on this when it cuts base_dir.size() + 1 characters off each
  // path.
  if (dir.compare(0, base_dir.size(), base_dir) != 0 ||
      (dir.size() > base_dir.size() && dir[base_dir.size()] != '/'))
    throw EArgumentException("Folder " + StrDoubleQuote(dir) + " is not inside " + StrDoubleQuote(base_dir));
  WalkSourcesFolder(
      added, dir, base_dir, masks, exact_paths,
      [&](const SourceEntry& entry, const std::string& relative, const std::string& full) {
        zip.AddFile(relative, full,
                    IsStoredFileName(entry.name) ? ZipCompression::kStore : ZipCompression::kDeflate);
      },
      [&](const std::string& relative, const std::string& full) { zip.AddFolder(relative, PathMtime(full)); });
}

void WalkSourcesFolder(
    std::vector<std::string>& added, const std::string& dir, const std::string& base_dir,
    const std::vector<std::string>& masks, const std::vector<std::string>& exact_paths,
    const std::function<void(const SourceEntry& entry, const std::string& relative, const std::string& full)>& on_file,
    const std::function<void(const std::string& relative, const std::string& full)>& on_empty_folder) {
  for (const SourceEntry& entry : ListSourceEntries(dir)) {
    const std::string full = dir + "/" + entry.name;
    // With base_dir "/w/src", the path "/w/src/bin/t" is cut after 7 characters and gives "bin/t".
    // This function does not check that `dir` lies inside `base_dir`; a direct caller has to
    // ensure it.
    const std::string relative = full.substr(base_dir.size() + 1);
    if (IsExcludedPath(relative, masks, exact_paths)) continue;
    if (entry.kind == SourceEntryKind::kFile) {
      on_file(entry, relative, full);
      added.push_back(full);
      continue;
    }
    // A separate list shows whether this folder contributed anything. An empty "a/b" puts its own
    // path in the list of "a", so "a" is not empty and only "a/b" gets a folder entry.
    std::vector<std::string> sub;
    WalkSourcesFolder(sub, full, base_dir, masks, exact_paths, on_file, on_empty_folder);
    if (sub.empty()) {
      on_empty_folder(relative, full);
      added.push_back(relative);
    } else {
      added.insert(added.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  }
}

std::vector<std::string> ZipDirectory(const std::string& zip_file_name, const std::string& dir,
                                      const std::vector<std::string>& masks,
                                      const std::vector<std::string>& exact_paths,
                                      const std::shared_ptr<ProgressNotification>& progress) {
  std::string root = dir;
  if (!root.empty() && root.back() == '/') root.pop_back();
  ZipWriter zip = ZipWriter::Create(zip_file_name);
  std::optional<ZipProgressProxy> proxy;
  // The relay stays attached through Commit, so progress and cancel work there too. Being declared
  // after the writer, it is destroyed first, and later reports from the writer do nothing.
  if (progress) proxy.emplace(zip, progress);
  std::vector<std::string> added;
  ZipAddDirectory(added, zip, root, root, masks, exact_paths);
  zip.Commit();
  return added;
}

// ---- Progress relay -----------------------------------------------------------------

struct ZipProgressProxy::Link {
  std::shared_ptr<ProgressNotification> notification;
  // Cleared when the relay is destroyed; the callback held by the zip object checks it before
  // every report.
  bool attached = true;
};

ZipProgressProxy::ZipProgressProxy(ZipReader& zip, std::shared_ptr<ProgressNotification> notification)
    : link_(std::make_shared<Link>(Link{std::move(notification), true})) {
  zip.SetProgress(Callback());
}

ZipProgressProxy::ZipProgressProxy(ZipWriter& zip, std::shared_ptr<ProgressNotification> notification)
    : link_(std::make_shared<Link>(Link{std::move(notification), true})) {
  zip.SetProgress(Callback());
}

// The zip object may be gone already: only the shared link is touched.
ZipProgressProxy::~ZipProgressProxy() { link_->attached = false; }

// The reference points into the link, so copy the pointer if it must outlive the relay.
const std::shared_ptr<ProgressNotification>& ZipProgressProxy::Notification() const {
  return link_->notification;
}

ZipProgressCallback ZipProgressProxy::Callback() {
  // Captures the shared link rather than `this`, so the callback stays valid after the relay is
  // gone; it also keeps the notification alive as long as the zip object holds the callback.
  return [link = link_](double fraction, std::string_view description) {
    if (!link->attached || !link->notification) return;
    ProgressNotification& step = *link->notification;
    // Truncation keeps an unfinished operation below 100: 0.999 gives 99, so Finish is not called
    // early.
    const auto percent = static_cast<int64_t>(fraction * 100);
    if (percent < 100)
      step.Progress(description, percent, 100);
    else
      step.Finish();
    // Checked after the report, so a cancel still takes effect on the report that reaches 100 %.
    if (step.GetCanceled()) throw Exception(std::string(kRsZipCanceledByUser));
  };
}

}  // namespace kavo
