#pragma once
// Whole-file reads and writes with error messages that name the file.
// Writes that replace a file go through a temporary file in the same folder
// which is flushed and renamed into place, so a crash leaves either the old
// or the new content, never a truncated file.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"

namespace kavo {

// Owns a file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying after interrupts and short writes.
// False with errno set when a write fails.
bool WriteAll(int fd, std::string_view data);
// The same at `offset` of the file (pwrite), the file position unchanged.
bool PwriteAll(int fd, std::string_view data, uint64_t offset);

// Everything left to read from `fd`, retrying after interrupts; nullopt
// when a read fails (errno set) or the content grows beyond `max_size`
// bytes (errno EFBIG): the bound holds for the bytes actually read, since
// a file may grow while it is read. `size_hint` (fstat's size) is reserved.
std::optional<std::string> ReadAllBounded(int fd, size_t max_size, size_t size_hint = 0);

// What a file read whole may be: the most bytes it may hold and what it is
// called in the error that refuses a larger one. Each kind of file has its
// own bound, far above what a real file of that kind holds and far below
// what would exhaust the memory of the machine.
struct FileKind {
  uint64_t max_size;
  std::string_view name;
};

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
// ini files, JSON configurations, the system's own configuration files.
inline constexpr FileKind kConfigFile{16 * kMiB, "a configuration file"};
// Mustache templates and partials.
inline constexpr FileKind kTemplateFile{16 * kMiB, "a template"};
// One certificate, key or PKCS#12 file.
inline constexpr FileKind kCertificateFile{1 * kMiB, "a certificate or key file"};
// PEM files of many certificates: chains, trusted CA files.
inline constexpr FileKind kCertificateBundleFile{16 * kMiB, "a certificate bundle"};
// A package's control file and its manifest signature.
inline constexpr FileKind kControlFile{4 * kMiB, "a package control file"};
inline constexpr FileKind kSignatureFile{1 * kMiB, "a package signature"};
// A package's manifest: one entry per file of the package; as large as a
// manifest member the package reader takes into memory.
inline constexpr FileKind kManifestFile{256 * kMiB, "a package manifest"};
// The control members of a package in one zip (manifest included).
inline constexpr FileKind kStrippedPackageFile{512 * kMiB, "a stripped package"};
// Python programs run by the tool.
inline constexpr FileKind kScriptFile{64 * kMiB, "a script"};
// A file holding a password on its first line.
inline constexpr FileKind kPasswordFile{1 * kMiB, "a password file"};
// A repository's packages index: tens of thousands of records.
inline constexpr FileKind kIndexFile{1024 * kMiB, "a packages index"};
// Small texts the system keeps about itself (/etc/machine-id,
// /etc/os-release, /proc/<pid>/cmdline).
inline constexpr FileKind kSystemFile{1 * kMiB, "a system information file"};
// A JSON file that sign-json and check-json sign or check: one signed
// document or an array of them, read and parsed whole.
inline constexpr FileKind kSignedJsonFile{256 * kMiB, "a signed JSON file"};
// A Kerberos keytab: a few keys per principal.
inline constexpr FileKind kKeytabFile{16 * kMiB, "a keytab"};
// A token handed to the tool in a file (one line, as a password).
inline constexpr FileKind kTokenFile{1 * kMiB, "a token file"};
// The body of a request, sent as the file holds it.
inline constexpr FileKind kRequestBodyFile{256 * kMiB, "a request body"};

// The error that refuses `path` for being larger than `kind` allows.
EFOpenError FileTooLargeError(const std::string& path, const FileKind& kind);

// Opens `path` for reading when it is a regular file (links followed),
// never waiting on a FIFO; `status` (when given) receives what fstat says
// of it. Throws EFOpenError naming the file otherwise.
UniqueFd OpenRegularFile(const std::string& path, struct stat* status = nullptr);

// The whole content of `path`, a regular file (links followed) of at most
// `kind.max_size` bytes, also when it grows while it is read. Anything
// else is refused before a byte is read: a FIFO or a device never blocks
// the read nor fills the memory. Throws EFOpenError naming the file
// ("Unable to open file "<path>": <reason>", "Unable to read file
// "<path>": it is a FIFO, not a regular file", "...: it is larger than
// 16 MiB, the most accepted for a configuration file").
std::string ReadWholeFile(const std::string& path, const FileKind& kind);

// A regular file mapped read-only, whole. Its pages are the page cache's:
// reading a large file this way costs no copy and no fresh memory, where a
// read into a buffer faults in every page of the buffer. Only for files
// that are replaced by renaming and never cut short in place: a page past
// a new, shorter end would fault when touched.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Reset(); }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view view() const { return {data_, size_}; }
  void Reset();

 private:
  friend MappedFile MapWholeFile(const std::string& path, const FileKind& kind);
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// `path` mapped whole, with the checks and errors of ReadWholeFile; an
// empty file gives an empty view.
MappedFile MapWholeFile(const std::string& path, const FileKind& kind);

// A file written beside `target` and renamed over it, so that a crash
// leaves the old content or the new one, never a torn file. Its name is
// "<target>.tmp<pid>_<n>" (RemoveDeadTemporaries knows it). Commit
// flushes it, renames it into place and flushes the folder, so that a
// power cut cannot lose the rename either. Whatever is not committed is
// removed when the object goes.
class ReplacementFile {
 public:
  // Removes the left-overs of dead writers of `target`, then creates the
  // temporary file with `mode` (before the umask; O_EXCL, so never through
  // a link). Throws EFCreateError naming `target`.
  ReplacementFile(std::string target, mode_t mode);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& TempPath() const { return temp_; }
  const std::string& Target() const { return target_; }

  void Write(std::string_view data);
  // Flushes the content to disk and closes the file.
  void Close();
  // What Commit does when something is at the target already.
  enum Existing { kReplaceExisting, kKeepExisting };
  // Close, then the rename over the target (with kKeepExisting, failing
  // with "File exists" when something is there: RenameNoReplace) and the
  // flush of its folder.
  void Commit(Existing existing = kReplaceExisting);
  // Removes the temporary file, then throws EFCreateError
  // "<what> "<target>": <reason of err>".
  [[noreturn]] void Fail(std::string_view what, int err);

 private:
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool done_ = false;
};

// True when no process of this id exists. A pid in use, by anyone (even
// another user's process, or one that took over the number), is not gone.
bool ProcessIsGone(pid_t pid);

// Removes the temporary files beside `target` ("<target>.tmp<pid>_<n>",
// exactly) whose writing process no longer exists: each kill of a writer
// leaves one. A file of a process that runs (whatever it is, as pids are
// reused) is never removed, nor anything else. Failures are ignored: the
// files stay for the next rewrite.
void RemoveDeadTemporaries(const std::string& target);

// What WriteFileAtomic does with the permission bits and owner of a file
// it replaces: keep them, or give the new file `mode` and the writer as
// owner (for content that must stay private whatever the old file allowed).
enum class ExistingFileMode { kKeep, kReplace };

// Replaces (or creates) `path` with `content` atomically. A new file gets
// `mode` (before the umask); an existing file keeps its permission bits
// unless `existing` says otherwise. The temporary file is created with
// O_EXCL and mode `mode` (for an existing file kept: at most its owner's
// bits) from the start, so a private file is never readable by others,
// not even for a moment.
// Throws EFCreateError naming the file; nothing is left behind on failure.
void WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0644,
                     ExistingFileMode existing = ExistingFileMode::kKeep);
// The same for content too large to hold in memory: `write` writes it
// into the temporary file, in as many pieces as it likes.
void WriteFileAtomic(const std::string& path, const std::function<void(ReplacementFile&)>& write,
                     mode_t mode = 0644, ExistingFileMode existing = ExistingFileMode::kKeep);

// An anonymous temporary file, for text too large to hold in memory that
// is read back once it is complete. It never has a name on disk (O_TMPFILE;
// where the file system lacks it, a name removed as soon as it is
// created), so nothing stays behind, whatever ends the process.
class SpoolFile {
 public:
  // Creates it in `folder`. Throws EFCreateError naming the folder.
  explicit SpoolFile(const std::string& folder);

  void Write(std::string_view data);
  uint64_t size() const { return size_; }
  // Hands the content, from its start, to `take` in pieces of at most
  // 1 MiB. Throws EInOutError when a read fails.
  void ReadBack(const std::function<void(std::string_view)>& take) const;
  // Reads the `size` bytes at `offset` into `out`: for a reader with a
  // buffer of its own. Throws EInOutError when the read fails or the file
  // ends first.
  void ReadAt(uint64_t offset, char* out, size_t size) const;
  // Its descriptor, for a caller that closes it elsewhere
  // (CloseInBackground); the spool is unusable after.
  UniqueFd TakeFd() { return std::move(fd_); }

 private:
  std::string folder_;
  UniqueFd fd_;
  uint64_t size_ = 0;
};

// Moves `from` to `to` unless something (a link included) is at `to`
// already: the check and the move are one step, so no other process can
// slip a file in between. False with errno set (EEXIST when `to` exists).
bool RenameNoReplace(const std::string& from, const std::string& to);

// Closes `fd` on a thread of its own. The last close of a file whose name
// is gone frees its blocks, which takes tens of milliseconds for a file of
// tens of megabytes on some disks: a caller that removes such a file while
// holding it open has that done beside its own work.
void CloseInBackground(UniqueFd fd);

// Replaces `to` with `from`, as rename does, for a file no later step needs
// flushed (a cache): the two names are exchanged and the file that was at
// `to` is removed under the name `from` while held open, then closed in
// the background. A rename over a file would also have ext4 write the
// moved file out at once, which an exchange does not ask. Falls back to
// rename where the file system cannot exchange, or nothing is at `to`.
// False with errno set when `to` was not replaced.
bool ReplaceFreeingInBackground(const std::string& from, const std::string& to);

// Creates `path` as a new, empty file with `mode` (before the umask),
// refusing whatever is there already, a link (even a dangling one)
// included: O_CREAT | O_EXCL | O_NOFOLLOW, so the check and the creation
// are one step. False when the name is taken; EFCreateError naming the
// file for any other failure.
bool CreateNewEmptyFile(const std::string& path, mode_t mode);

// Creates `path` with `content` and `mode`, refusing to replace anything
// already there: the content goes to a temporary file of the same folder,
// flushed, then moved to `path` with RenameNoReplace. Throws EFCreateError
// naming the file ("File exists" when something is there); nothing is left
// behind on failure.
void WriteNewFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// Appends `content` to `path`, creating it (with `mode`) when missing.
void AppendToFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// A file a writer is working on: open under an exclusive advisory lock
// (flock) that lasts as long as the descriptor. Clean-ups that remove
// leftovers ask RemoveUnlessLocked, which leaves a locked file alone.
// `flags` are open(2)'s (O_NOFOLLOW and O_CLOEXEC are added; never
// O_TRUNC: the file is changed only once it is locked). With `wait` the
// lock is waited for; without, an invalid descriptor comes back when
// another holds it. Once locked, the path must still name the locked file
// (a holder may have renamed or removed it meanwhile), else it is opened
// again. An invalid descriptor also comes back, without O_CREAT, when the
// file is missing; EFOpenError naming the file for any other failure.
UniqueFd OpenLockedFile(const std::string& path, int flags, mode_t mode, bool wait);

// Removes `path` unless a writer holds its lock (OpenLockedFile); the
// removal is done under the lock, so no writer can take the file in
// between. True when it was removed; false when it is locked or missing.
// EInOutError naming the file when it cannot be removed.
bool RemoveUnlessLocked(const std::string& path);

// Modification time of `path` (links followed), or 0 when it cannot be read.
time_t PathMtime(const std::string& path);

// The bytes an unprivileged user may still write on the file system of
// `path`, or of its nearest existing parent when `path` does not exist
// yet; nullopt when none can be asked.
std::optional<uint64_t> FreeDiskBytes(const std::string& path);

// errno as text ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace kavo
