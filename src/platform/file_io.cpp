#include "platform/file_io.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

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

time_t PathMtime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

std::string ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw EFOpenError("Unable to open file \"" + path + "\": " + ErrnoText(errno));
  std::string content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
    throw EFOpenError("Unable to open file \"" + path + "\": Is a directory");
  if (st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EFOpenError("Unable to read file \"" + path + "\": " + ErrnoText(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

void WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode, ExistingFileMode existing) {
  struct stat st {};
  mode_t final_mode = mode;
  const bool keep_mode =
      existing == ExistingFileMode::kKeep && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (keep_mode) final_mode = st.st_mode & 07777;
  // The new content of an existing file must not be readable by more
  // people than the file it replaces, not even until its mode is set.
  const mode_t create_mode = keep_mode ? (final_mode & 0600) : mode;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw EFCreateError("Unable to create file \"" + path + "\": " + ErrnoText(errno));
  UniqueFd owned(fd);
  auto fail = [&](const char* what) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw EFCreateError(std::string(what) + " \"" + path + "\": " + ErrnoText(err));
  };
  if (!WriteAll(fd, content)) fail("Unable to write file");
  // A file rewritten by root for another account (a configuration the
  // agent reads under its own user) stays that account's. Someone without
  // the right to give files away (EPERM) writes as before.
  if (keep_mode && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
    fail("Unable to set the owner of file");
  if (keep_mode && ::fchmod(fd, final_mode) != 0) fail("Unable to set the mode of file");
  if (::fsync(fd) != 0) fail("Unable to flush file");
  if (::close(owned.Release()) != 0) fail("Unable to write file");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("Unable to replace file");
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

void WriteNewFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw EFCreateError("Unable to create file \"" + path + "\": " + ErrnoText(errno));
  UniqueFd owned(fd);
  auto fail = [&](const char* what) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw EFCreateError(std::string(what) + " \"" + path + "\": " + ErrnoText(err));
  };
  if (!WriteAll(fd, content)) fail("Unable to write file");
  if (::fsync(fd) != 0) fail("Unable to flush file");
  if (::close(owned.Release()) != 0) fail("Unable to write file");
  if (!RenameNoReplace(tmp, path)) fail("Unable to create file");
}

void AppendToFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (fd.get() < 0) throw EFCreateError("Unable to open file \"" + path + "\": " + ErrnoText(errno));
  if (!WriteAll(fd.get(), content))
    throw EFCreateError("Unable to write file \"" + path + "\": " + ErrnoText(errno));
}

}  // namespace kavo
