/*
 * Mirrors a source folder tree below a target folder. CopyDirTree expands both paths, refuses a
 * target inside the source, creates the target root and then starts a recursive walk that maps
 * each source path to its place in the target. Trouble with a single file or link is added to one
 * failure count and the walk goes on, whereas a sub-folder that cannot be created ends the copy
 * with an exception. The result is true only if the count is still zero at the end.
 */
#include "base/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/files.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/path_parts.h"

namespace kavo {

namespace {

namespace fs = std::filesystem;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Walks the source tree and mirrors it below the target root.
class KavoCopyDirTree {
 public:
  KavoCopyDirTree(std::string source_root, std::string target_root)
      : source_root_(std::move(source_root)), target_root_(std::move(target_root)) {}

  int failures() const { return failures_; }

  // `folder` ends with "/".
  void Search(const std::string& folder) {
    // The names are collected and the folder closed before any recursion, so a deep tree does not
    // hold one open descriptor per level.
    std::vector<std::string> names;
    {
      std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
      if (!dir) {
        ++failures_;  // its files cannot be copied
        return;
      }
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
    }
    for (const std::string& name : names) {
      const std::string path = folder + name;
      struct stat st {};
      // lstat reports a link as a link; stat would make a linked folder look like a real one and
      // the walk would enter it.
      if (::lstat(path.c_str(), &st) != 0) {
        ++failures_;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // The target folder must exist before the walk goes down, because the files below are
        // created in it.
        DoDirectoryFound(path);
        Search(path + "/");
      } else if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0) continue;  // a dangling link: no file to copy
        if (S_ISDIR(target.st_mode)) {
          CopyLink(path);
        } else {
          // Opening the path follows the link, so the target receives the content as a file of its
          // own.
          DoFileFound(path);
        }
      } else {
        // Pipes, sockets and devices arrive here too; CopyFile turns them down and they count as
        // failures.
        DoFileFound(path);
      }
    }
  }

 private:
  // Swaps the root prefix, which works because both roots end with "/": with roots "/a/src/" and
  // "/b/dst/", "/a/src/sub/b.txt" becomes "/b/dst/sub/b.txt".
  std::string TargetOf(const std::string& path) const {
    return target_root_ + path.substr(source_root_.size());
  }

  void DoDirectoryFound(const std::string& path) {
    const std::string target = TargetOf(path);
    // lstat again, so that a link to a folder is not taken for a folder: files below it would land
    // wherever the link points. Any other non-folder in the way makes mkdir fail and raises the
    // second error.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return;
      if (S_ISLNK(st.st_mode))
        throw EInOutError("Unable to create folder \"" + target + "\": a symbolic link is in its place");
    }
    if (::mkdir(target.c_str(), 0777) != 0)
      throw EInOutError("Unable to create folder \"" + target + "\": " + ErrnoText(errno));
  }

  void DoFileFound(const std::string& path) {
    if (!CopyFile(path, TargetOf(path))) ++failures_;
  }

  // A link to a folder is copied as a link with the same text; entering
  // it could lead back up the tree for ever.
  void CopyLink(const std::string& path) {
    const std::string target = TargetOf(path);
    std::string text(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    // readlink cuts a long text without an error, so a completely filled buffer may be incomplete
    // and counts as a failure; 4095 bytes is the longest text accepted.
    if (n <= 0 || static_cast<size_t>(n) >= text.size()) {
      ++failures_;
      return;
    }
    text.resize(static_cast<size_t>(n));
    struct stat st {};
    // Only a link is removed to make room. A file or folder at the target stays, and symlink then
    // fails and is counted.
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(target.c_str()) != 0) {
      ++failures_;
      return;
    }
    if (::symlink(text.c_str(), target.c_str()) != 0) ++failures_;
  }

  // Copies one regular file. The content goes to a fresh temporary file
  // renamed over the target, so a failure leaves no half-written file and
  // a link at the target is replaced rather than written through. An
  // existing file that may not be written stays as it is.
  static bool CopyFile(const std::string& from, const std::string& to) {
    // O_NONBLOCK keeps the open from waiting for a writer on a named pipe. The type is checked on
    // the open descriptor, so the file checked is the file read.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) return false;
      if (S_ISREG(existing.st_mode)) {
        // rename needs write permission on the folder, not on the file, so without this probe a
        // read-only file would be replaced. There is no O_TRUNC, so the probe leaves the content
        // alone.
        UniqueFd probe(::open(to.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (probe.get() < 0) return false;
      }
    }

    // The process id separates processes and the atomic counter separates calls within one; a name
    // that is still taken moves on to the next number.
    static std::atomic<unsigned> counter{0};
    const std::string folder = FolderOf(to);
    std::string temp;
    UniqueFd out;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The temporary file sits in the target's own folder, because rename cannot cross file
      // systems.
      temp = MakePath(
          {folder, ".kavo-copy-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp"});
      out.Reset(
          ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
      if (out.get() >= 0) break;
      if (errno != EEXIST) return false;
    }
    if (out.get() < 0) return false;

    bool ok = true;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      if (!WriteAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
        ok = false;
        break;
      }
    }
    // close can report a delayed write error, so it is checked before the rename puts the file in
    // place.
    if (::close(out.Release()) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), to.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
  }

  const std::string source_root_;
  const std::string target_root_;
  int failures_ = 0;
};

}  // namespace

bool CopyDirTree(const std::string& source, const std::string& target) {
  // The final slash makes the prefix test compare whole names: "/a/src2/" does not start with
  // "/a/src/", while a target equal to the source does and is refused.
  const std::string source_root = WithFinalSlash(ExpandPath(source));
  const std::string target_root = WithFinalSlash(ExpandPath(target));
  // A target inside the source would be copied into itself.
  if (target_root.starts_with(source_root)) return false;
  // Compares again with links resolved, since the texts alone miss a target reached through a
  // link. The target need not exist yet, hence weakly_canonical. If either path cannot be
  // resolved, only the text comparison above counts.
  std::error_code source_error, target_error;
  const fs::path real_source = fs::canonical(source, source_error);
  const fs::path real_target = fs::weakly_canonical(fs::absolute(target), target_error);
  if (!source_error && !target_error &&
      WithFinalSlash(real_target.string()).starts_with(WithFinalSlash(real_source.string())))
    return false;

  struct stat st {};
  // stat follows links, so the target root itself may be a link to a folder, unlike the
  // sub-folders. mkdir creates one level only.
  if (::stat(target_root.c_str(), &st) != 0 && ::mkdir(target_root.c_str(), 0777) != 0)
    throw EInOutError("Unable to create folder \"" + target_root + "\": " + ErrnoText(errno));

  KavoCopyDirTree copier(source_root, target_root);
  copier.Search(source_root);
  return copier.failures() == 0;
}

}  // namespace kavo
