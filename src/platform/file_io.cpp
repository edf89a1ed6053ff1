#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/format.h"
#include "platform/path_parts.h"
#include "resources/files_messages.h"

namespace kavo {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return strerror_r(err, buf, sizeof buf);
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PwriteAll(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

std::optional<std::string> ReadAllBounded(int fd, size_t max_size, size_t size_hint) {
  std::string content;
  content.reserve(std::min(size_hint, max_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > max_size) {
      errno = EFBIG;
      return std::nullopt;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

time_t PathMtime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

std::optional<uint64_t> FreeDiskBytes(const std::string& path) {
  std::string at = path.empty() ? std::string(".") : path;
  for (;;) {
    struct statvfs stats {};
    if (::statvfs(at.c_str(), &stats) == 0) return static_cast<uint64_t>(stats.f_bavail) * stats.f_frsize;
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) {
      if (at == ".") return std::nullopt;
      at = ".";
    } else if (slash == 0) {
      if (at == "/") return std::nullopt;
      at = "/";
    } else {
      at.resize(slash);
    }
  }
}

namespace {

// What a file that is not a regular file is, for the error that refuses it.
std::string_view FileTypeText(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

std::string SizeText(uint64_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

EFOpenError FileTooLargeError(const std::string& path, const FileKind& kind) {
  return EFOpenError(FormatUtf8(kMsgFileTooLargeForItsKind, path, SizeText(kind.max_size), kind.name));
}

UniqueFd OpenRegularFile(const std::string& path, struct stat* status) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. For a regular
  // file, the only kind let through, the flag changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw EFOpenError(FormatUtf8(kMsgUnableToOpenFile, path, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw EFOpenError(FormatUtf8(kMsgUnableToReadFile, path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) throw EFOpenError(FormatUtf8(kMsgNotARegularFile, path, FileTypeText(st.st_mode)));
  if (status) *status = st;
  return fd;
}

std::string ReadWholeFile(const std::string& path, const FileKind& kind) {
  struct stat st {};
  const UniqueFd fd = OpenRegularFile(path, &st);
  const auto too_large = [&] { return FileTooLargeError(path, kind); };
  if (static_cast<uint64_t>(st.st_size) > kind.max_size) throw too_large();
  std::optional<std::string> content = ReadAllBounded(fd.get(), kind.max_size, static_cast<size_t>(st.st_size));
  if (!content) {
    if (errno == EFBIG) throw too_large();
    throw EFOpenError(FormatUtf8(kMsgUnableToReadFile, path, ErrnoText(errno)));
  }
  return std::move(*content);
}

void MappedFile::Reset() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

MappedFile MapWholeFile(const std::string& path, const FileKind& kind) {
  struct stat st {};
  const UniqueFd fd = OpenRegularFile(path, &st);
  if (static_cast<uint64_t>(st.st_size) > kind.max_size) {
    throw FileTooLargeError(path, kind);
  }
  MappedFile file;
  if (st.st_size == 0) return file;
  const auto size = static_cast<size_t>(st.st_size);
  // Populated at once: the caller reads every page, and one call maps
  // them all for less than a fault each.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) throw EFOpenError(FormatUtf8(kMsgUnableToReadFile, path, ErrnoText(errno)));
  file.data_ = static_cast<const char*>(data);
  file.size_ = size;
  return file;
}

namespace {

// The process id in `name` when it is exactly "<leaf>.tmp<pid>_<n>" (the
// digits of both numbers without sign; the pid positive and within pid_t),
// else 0.
pid_t TemporaryOwner(std::string_view name, std::string_view leaf) {
  constexpr std::string_view kMarker = ".tmp";
  if (!name.starts_with(leaf) || name.substr(leaf.size(), kMarker.size()) != kMarker) return 0;
  name.remove_prefix(leaf.size() + kMarker.size());
  const size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore == 0 || underscore + 1 == name.size()) return 0;
  const std::string_view pid_text = name.substr(0, underscore);
  const std::string_view counter = name.substr(underscore + 1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!std::all_of(pid_text.begin(), pid_text.end(), is_digit) ||
      !std::all_of(counter.begin(), counter.end(), is_digit) || pid_text.size() > 9 || pid_text[0] == '0')
    return 0;
  return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

}  // namespace

bool ProcessIsGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

void RemoveDeadTemporaries(const std::string& target) {
  const UniqueFd folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    ::close(listed);
    return;
  }
  const std::string leaf = LeafOf(target);
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = TemporaryOwner(entry->d_name, leaf);
    // Only a process that no longer exists: a pid that is in use, by the
    // writer or by anyone (EPERM: another user's), keeps its file.
    if (pid > 0 && ProcessIsGone(pid)) dead.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : dead) {
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

ReplacementFile::ReplacementFile(std::string target, mode_t mode) : target_(std::move(target)) {
  // Each rewrite of a file whose writers were killed would otherwise add
  // one more temporary file beside it.
  RemoveDeadTemporaries(target_);
  for (int attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
    temp_ = target_ + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(attempt);
    fd_.Reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd_.valid() && errno != EEXIST) break;
  }
  if (!fd_.valid()) throw EFCreateError("Unable to create file \"" + target_ + "\": " + ErrnoText(errno));
}

ReplacementFile::~ReplacementFile() {
  if (!done_) ::unlink(temp_.c_str());
}

void ReplacementFile::Fail(std::string_view what, int err) {
  fd_.Reset();
  ::unlink(temp_.c_str());
  done_ = true;  // nothing left to remove
  throw EFCreateError(std::string(what) + " \"" + target_ + "\": " + ErrnoText(err));
}

void ReplacementFile::Write(std::string_view data) {
  if (!WriteAll(fd_.get(), data)) Fail("Unable to write file", errno);
}

void ReplacementFile::Close() {
  if (!fd_.valid()) return;
  if (::fsync(fd_.get()) != 0) Fail("Unable to flush file", errno);
  if (::close(fd_.Release()) != 0) Fail("Unable to write file", errno);
}

void ReplacementFile::Commit(Existing existing) {
  Close();
  if (existing == kKeepExisting) {
    if (!RenameNoReplace(temp_, target_)) Fail("Unable to create file", errno);
  } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    Fail("Unable to replace file", errno);
  }
  done_ = true;
  // The rename is an entry of the folder: until the folder is on disk, a
  // power cut may bring back the old file or none.
  const UniqueFd folder(::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || (::fsync(folder.get()) != 0 && errno != EINVAL))
    throw EFCreateError("Unable to flush the folder of file \"" + target_ + "\": " + ErrnoText(errno));
}

void WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode, ExistingFileMode existing) {
  WriteFileAtomic(path, [&](ReplacementFile& file) { file.Write(content); }, mode, existing);
}

void WriteFileAtomic(const std::string& path, const std::function<void(ReplacementFile&)>& write, mode_t mode,
                     ExistingFileMode existing) {
  struct stat st {};
  mode_t final_mode = mode;
  const bool keep_mode =
      existing == ExistingFileMode::kKeep && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (keep_mode) final_mode = st.st_mode & 07777;
  // The new content of an existing file must not be readable by more
  // people than the file it replaces, not even until its mode is set.
  const mode_t create_mode = keep_mode ? (final_mode & 0600) : mode;

  ReplacementFile file(path, create_mode);
  write(file);
  // A file rewritten by root for another account (a configuration the
  // agent reads under its own user) stays that account's. Someone without
  // the right to give files away (EPERM) writes as before.
  if (keep_mode && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(file.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
    file.Fail("Unable to set the owner of file", errno);
  if (keep_mode && ::fchmod(file.fd(), final_mode) != 0) file.Fail("Unable to set the mode of file", errno);
  file.Commit();
}

SpoolFile::SpoolFile(const std::string& folder) : folder_(folder) {
  fd_.Reset(::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (!fd_.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = folder + "/.spool-XXXXXX";
    fd_.Reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd_.valid() && ::unlink(name.c_str()) != 0) {
      const int err = errno;
      fd_.Reset();
      errno = err;
    }
  }
  if (!fd_.valid())
    throw EFCreateError("Unable to create a temporary file in \"" + folder + "\": " + ErrnoText(errno));
}

void SpoolFile::Write(std::string_view data) {
  if (!WriteAll(fd_.get(), data))
    throw EFCreateError("Unable to write a temporary file in \"" + folder_ + "\": " + ErrnoText(errno));
  size_ += data.size();
}

void SpoolFile::ReadBack(const std::function<void(std::string_view)>& take) const {
  std::string buffer(std::min<uint64_t>(size_, kMiB), '\0');
  for (uint64_t at = 0; at < size_;) {
    const size_t n = std::min<uint64_t>(buffer.size(), size_ - at);
    ReadAt(at, buffer.data(), n);
    take(std::string_view(buffer.data(), n));
    at += n;
  }
}

void SpoolFile::ReadAt(uint64_t offset, char* out, size_t size) const {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd_.get(), out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EInOutError("Unable to read a temporary file in \"" + folder_ + "\": " +
                        (n == 0 ? std::string("it ended early") : ErrnoText(errno)));
    done += static_cast<size_t>(n);
  }
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: link refuses an existing
  // target just as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    errno = err;
    return false;
  }
  return true;
}

void CloseInBackground(UniqueFd fd) {
  if (!fd.valid()) return;
  const int raw = fd.Release();
  try {
    // Detached: the thread touches nothing but the descriptor, and a
    // process that ends first has the kernel close it.
    std::thread([raw] { ::close(raw); }).detach();
  } catch (const std::system_error&) {
    ::close(raw);  // no thread to be had: here, then
  }
}

bool ReplaceFreeingInBackground(const std::string& from, const std::string& to) {
  UniqueFd held(::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  // Anything but a file (a folder, say) is refused by rename, as before.
  if (held.valid() && (::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode))) held.Reset();
  if (held.valid() && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    // `from` names the old file now. Left behind by a failure, it is a
    // dead writer's temporary file, removed as such.
    ::unlink(from.c_str());
    CloseInBackground(std::move(held));
    return true;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

namespace {

// Whether `path` names the file open as `fd` (the same device and inode).
bool PathNamesFd(const std::string& path, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

UniqueFd OpenLockedFile(const std::string& path, int flags, mode_t mode, bool wait) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == ENOENT && (flags & O_CREAT) == 0) return UniqueFd();
      throw EFOpenError(FormatUtf8("Unable to open file \"%\": %", path, ErrnoText(errno)));
    }
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return UniqueFd();
      throw EFOpenError(FormatUtf8("Unable to lock file \"%\": %", path, ErrnoText(errno)));
    }
    if (PathNamesFd(path, fd.get())) return fd;
    // The holder renamed or removed it before letting go: the name is
    // another file now, or none.
    if ((flags & O_CREAT) == 0 && ::access(path.c_str(), F_OK) != 0) return UniqueFd();
  }
}

bool RemoveUnlessLocked(const std::string& path) {
  const UniqueFd fd = OpenLockedFile(path, O_RDONLY | O_NONBLOCK, 0, false);
  if (!fd.valid()) return false;
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw EInOutError(FormatUtf8("Unable to delete \"%\": %", path, ErrnoText(errno)));
}

bool CreateNewEmptyFile(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.valid()) return true;
  if (errno == EEXIST) return false;
  throw EFCreateError(FormatUtf8("Unable to create file \"%\": %", path, ErrnoText(errno)));
}

void WriteNewFile(const std::string& path, std::string_view content, mode_t mode) {
  ReplacementFile file(path, mode);
  file.Write(content);
  file.Commit(ReplacementFile::kKeepExisting);
}

void AppendToFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (fd.get() < 0) throw EFCreateError("Unable to open file \"" + path + "\": " + ErrnoText(errno));
  if (!WriteAll(fd.get(), content))
    throw EFCreateError("Unable to write file \"" + path + "\": " + ErrnoText(errno));
}

}  // namespace kavo
