/*
 * Walks and deletes folder trees through open descriptors, so that each step starts from a folder
 * already held open and not from a path looked up again. The walk lists a folder in full, reports
 * its entries to a visitor and goes down and up with its own stack instead of recursion. Deletion
 * is such a walk with callbacks that unlink: files on the way, each folder once its content is
 * gone. A private temporary folder ends its life through the same deletion. Failed system calls
 * are thrown as EInOutError, which only the destructor at the end catches.
 */
#include "platform/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"

namespace kavo {

namespace {

// O_NOFOLLOW makes the open fail if the entry became a symbolic link after it was listed, so the
// walk is not led out of the tree.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
  std::string name;
  bool is_folder;
};

[[noreturn]] void ThrowIo(std::string_view what, const std::string& path, int err) {
  throw EInOutError(FormatUtf8("Unable to % \"%\": %", what, path, ErrnoText(err)));
}

// The entries of the folder open as `folder`, "." and ".." left out.
std::vector<Entry> ListFolder(int folder, const std::string& shown) {
  // closedir closes the descriptor given to fdopendir, so it gets a duplicate and the caller's
  // `folder` stays open.
  const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) ThrowIo("list the folder", shown, errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    ThrowIo("list the folder", shown, err);
  }
  // fdopendir shares the offset with the descriptor it was given: a folder
  // listed a second time must be listed from its start.
  ::rewinddir(dir);
  std::vector<Entry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and the
    // fstatat below may have set it on the previous turn.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    // Some file systems give no type. A link is not followed here, and an entry that cannot be
    // examined counts as no folder.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder = ::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_folder});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) ThrowIo("list the folder", shown, err);
  return entries;
}

std::string Below(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

// Depth first: for a file a/b the calls are enter(a), other(a/b), leave(a). The descriptor passed
// is that of the folder holding the entry. The top itself is not reported, and `top` stays open
// for the caller. A false from `enter` skips the folder, its content and its `leave`.
void WalkTree(int top, const std::string& shown, const TreeVisitor& visitor) {
  // The entries are read before any of them is reported, so a visitor may delete them. The device
  // and inode identify the folder on the way back up.
  struct Frame {
    dev_t dev;
    ino_t ino;
    std::string name;
    std::string relative;
    std::vector<Entry> entries;
    size_t next = 0;
  };
  const auto path_of = [&](const std::string& relative) { return relative.empty() ? shown : shown + "/" + relative; };

  UniqueFd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  if (!current.valid() || ::fstat(current.get(), &st) != 0) ThrowIo("open the folder", shown, errno);
  std::vector<Frame> stack;
  stack.push_back({st.st_dev, st.st_ino, "", "", ListFolder(current.get(), shown)});
  while (true) {
    // Taken anew on each turn, because push_back below can move the frames.
    Frame& frame = stack.back();
    if (frame.next < frame.entries.size()) {
      const Entry entry = std::move(frame.entries[frame.next++]);
      const std::string relative = Below(frame.relative, entry.name);
      if (!entry.is_folder) {
        if (visitor.other) visitor.other(current.get(), entry.name, relative);
        continue;
      }
      if (visitor.enter && !visitor.enter(current.get(), entry.name, relative)) continue;
      UniqueFd child(::openat(current.get(), entry.name.c_str(), kFolderFlags));
      if (!child.valid() || ::fstat(child.get(), &st) != 0) ThrowIo("open the folder", path_of(relative), errno);
      std::vector<Entry> entries = ListFolder(child.get(), path_of(relative));
      stack.push_back({st.st_dev, st.st_ino, entry.name, relative, std::move(entries)});
      current = std::move(child);
      continue;
    }
    if (stack.size() == 1) return;
    // Everything below this folder is done: back to its parent, which must
    // be the folder the walk came down from.
    const std::string name = std::move(frame.name);
    const std::string relative = std::move(frame.relative);
    stack.pop_back();
    const Frame& parent = stack.back();
    // Going up through ".." spares an open descriptor per level, however deep the tree. If a/b was
    // moved to c/b meanwhile, ".." is c, whose inode differs from that recorded for a, and the
    // walk stops.
    UniqueFd up(stack.size() == 1 ? ::fcntl(top, F_DUPFD_CLOEXEC, 0)
                                  : ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid() || ::fstat(up.get(), &st) != 0) ThrowIo("open the folder", path_of(parent.relative), errno);
    if (st.st_dev != parent.dev || st.st_ino != parent.ino)
      throw EInOutError(FormatUtf8("The folder \"%\" was moved while it was walked", path_of(relative)));
    current = std::move(up);
    // Called with the parent as current folder, so that `leave` can remove the emptied folder by
    // name.
    if (visitor.leave) visitor.leave(current.get(), name, relative);
  }
}

// A missing entry counts as deleted. A symbolic link is removed itself, not what it points to.
void RemoveTreeAt(int parent, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    ThrowIo("delete", shown, errno);
  }
  const auto remove = [&](int folder, const std::string& entry, const std::string& relative, int flags) {
    // An entry that vanished since it was listed is no error.
    if (::unlinkat(folder, entry.c_str(), flags) != 0 && errno != ENOENT)
      ThrowIo("delete", relative.empty() ? shown : shown + "/" + relative, errno);
  };
  if (S_ISDIR(st.st_mode)) {
    UniqueFd top(::openat(parent, name.c_str(), kFolderFlags));
    if (!top.valid()) ThrowIo("open the folder", shown, errno);
    WalkTree(top.get(), shown,
             {.enter = nullptr,
              .other = [&](int folder, const std::string& entry,
                           const std::string& relative) { remove(folder, entry, relative, 0); },
              .leave = [&](int folder, const std::string& entry, const std::string& relative) {
                remove(folder, entry, relative, AT_REMOVEDIR);
              }});
  }
  // The walk does not report its top, so the emptied folder is removed here.
  remove(parent, name, "", S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

void RemoveTree(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string folder = FolderOf(trimmed);
  const std::string name = LeafOf(trimmed);
  if (name.empty() || name == "." || name == ".." || name == "/")
    throw EInOutError(FormatUtf8("Unable to delete \"%\": it names no entry of a folder", path));
  UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT) return;
    ThrowIo("open the folder", folder, errno);
  }
  RemoveTreeAt(parent.get(), name, path);
}

PrivateFolder::PrivateFolder(const std::string& parent, std::string_view prefix) {
  std::string pattern = parent + "/";
  pattern.append(prefix).append("XXXXXX");
  // mkdtemp overwrites the six X in place, so `pattern` then holds the real path; the folder is
  // open to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw EInOutError(FormatUtf8("Unable to create a private folder in \"%\": %", parent, ErrnoText(errno)));
  path_ = std::move(pattern);
}

// An exception leaving a destructor would end the program, so a failed removal is logged and the
// folder stays.
PrivateFolder::~PrivateFolder() {
  try {
    RemoveTree(path_);
  } catch (const EInOutError& e) {
    KAVO_LOG(kWarning, "Unable to remove the temporary folder: %", e.Message());
  }
}

}  // namespace kavo
