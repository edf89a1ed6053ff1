/*
 * Finds the last slash and returns copies of the text on either side; "." and ".." are not
 * resolved.
 */
#include "platform/path_parts.h"

namespace kavo {

std::string FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Searching back from the slash skips a run of them: in "a//b" it goes from 2 to 0 and gives
  // "a"; in "//x" it finds nothing, which means the root.
  const size_t end = path.find_last_not_of('/', slash);
  return end == std::string_view::npos ? "/" : std::string(path.substr(0, end + 1));
}

std::string LeafOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kavo
