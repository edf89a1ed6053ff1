#pragma once
// Folder trees walked and removed by descriptor (openat, unlinkat): a link
// is never followed, and no path longer than one name is ever handed to
// the system, so the depth of a tree is no limit (a walk by paths fails
// with ENAMETOOLONG once they pass PATH_MAX, and a hostile archive makes
// such trees with a few kilobytes). Only the folder being read is held
// open: a walk climbs back through "..", checking that it reaches the very
// folder it came from.

#include <functional>
#include <string>
#include <string_view>

namespace kavo {

// What a walk calls for each entry it meets. `parent` is the folder that
// holds the entry, open for the call only; `relative` is its path below
// the top of the walk.
struct TreeVisitor {
  using Callback = std::function<void(int parent, const std::string& name, const std::string& relative)>;
  // A folder: true to walk into it, false to pass it by (the call may
  // remove it). Without it, every folder is walked into.
  std::function<bool(int parent, const std::string& name, const std::string& relative)> enter;
  // Anything that is not a folder: a file, a link (never followed), a
  // device, a FIFO.
  Callback other;
  // A folder walked into, after everything below it.
  Callback leave;
};

// Walks the tree below the folder open as `top` (which stays open), depth
// first, in the order the folders list their entries. `shown` names `top`
// in errors. Throws EInOutError naming the folder that cannot be read, or
// that was moved away while the walk was below it; what the visitor
// throws travels unchanged.
void WalkTree(int top, const std::string& shown, const TreeVisitor& visitor);

// Removes the entry `name` of the folder `parent` with everything below
// it; nothing when there is no such entry. A link is removed, never
// followed. `shown` names the entry in errors. Throws EInOutError naming
// what could not be removed.
void RemoveTreeAt(int parent, const std::string& name, const std::string& shown);
// The same for a path; the folders on the way to its last component may
// be links (they are the caller's choice).
void RemoveTree(const std::string& path);

// A new folder only this user can enter, made in `parent` with a name that
// starts with `prefix` and ends in random characters (mkdtemp), removed
// with everything in it when the object goes. Throws EInOutError naming
// `parent` when it cannot be made.
class PrivateFolder {
 public:
  PrivateFolder(const std::string& parent, std::string_view prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kavo
