#pragma once
// Copying a whole folder tree into another folder.

#include <string>

namespace kavo {

// Copies the tree below `source` into `target`: sub-folders are created,
// files replace existing ones, hidden entries included. Returns true when
// every file was copied; a file that cannot be copied (a special file, a
// read-only target, a folder in its place) makes the result false while the
// walk goes on.
// A target inside the source (also when reached through a link) returns
// false without copying anything. A link to a folder is copied as a link
// (same target text), never entered, so link loops end; a link to a file
// is copied as the file. No existing link in the target is written
// through: a link where a file goes is replaced by the file.
// Throws EInOutError when the target folder or one of its sub-folders
// cannot be created (the target's parent must exist).
bool CopyDirTree(const std::string& source, const std::string& target);

}  // namespace kavo
