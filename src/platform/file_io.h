#pragma once
// Whole-file reads and writes with error messages that name the file.
// Writes that replace a file go through a temporary file in the same folder
// which is flushed and renamed into place, so a crash leaves either the old
// or the new content, never a truncated file.

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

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

// The whole content of `path`. Throws EFOpenError ("Unable to open file
// "<path>": <reason>") when it cannot be opened or read.
std::string ReadWholeFile(const std::string& path);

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

// Moves `from` to `to` unless something (a link included) is at `to`
// already: the check and the move are one step, so no other process can
// slip a file in between. False with errno set (EEXIST when `to` exists).
bool RenameNoReplace(const std::string& from, const std::string& to);

// Creates `path` with `content` and `mode`, refusing to replace anything
// already there: the content goes to a temporary file of the same folder,
// flushed, then moved to `path` with RenameNoReplace. Throws EFCreateError
// naming the file ("File exists" when something is there); nothing is left
// behind on failure.
void WriteNewFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// Appends `content` to `path`, creating it (with `mode`) when missing.
void AppendToFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// Modification time of `path` (links followed), or 0 when it cannot be read.
time_t PathMtime(const std::string& path);

// errno as text ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace kavo
