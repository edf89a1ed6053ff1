#pragma once
// A path cut at its last slash: the folder it names a file in, and the
// name of that file. Linux paths, cut as text: nothing on disk is looked at.

#include <string>
#include <string_view>

namespace kavo {

// What precedes the last slash of `path`, without trailing slashes: "/"
// when the root is all there is, "." when `path` holds no slash (a bare
// name is in the current folder). "a/b" gives "a", "a/b/" gives "a/b".
std::string FolderOf(std::string_view path);

// What follows the last slash of `path`: all of it when there is none, ""
// when it ends in a slash (it names a folder, not a file in one).
std::string LeafOf(std::string_view path);

}  // namespace kavo
