#include "platform/system_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/file_io.h"
#include "platform/load_once.h"

namespace kavo {
namespace {

struct RootState {
  ForkSafeMutex mutex;
  std::string root = "/";
};

RootState& State() {
  static auto* state = new RootState();
  return *state;
}

// Made as the program starts (ForkSafeMutex): the peer cache reads the
// network's files on a download's thread, without the interpreter's lock.
[[maybe_unused]] const bool kRootStateMadeAtStart = (State(), true);

}  // namespace

std::string SystemRoot() {
  RootState& state = State();
  std::lock_guard lock(state.mutex);
  return state.root;
}

void SetSystemRootForTests(std::string root) {
  RootState& state = State();
  std::lock_guard lock(state.mutex);
  state.root = root.empty() ? "/" : std::move(root);
}

std::string SystemPathUnder(std::string_view root, std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  std::string path(root.empty() ? std::string_view("/") : root);
  if (path.back() != '/') path += '/';
  path += absolute;
  return path;
}

std::string SystemPath(std::string_view absolute) { return SystemPathUnder(SystemRoot(), absolute); }

std::optional<std::string> ReadSystemFile(const std::string& path, size_t max_size) {
  // O_NONBLOCK: a FIFO in the place of a kernel file must not hang the
  // open; it is refused below as not regular.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A read error: some attributes refuse to be read in some states (the
  // speed of a link that is down), so the value is unknown.
  return ReadAllBounded(fd.get(), max_size);
}

std::optional<std::string> ReadSystemValue(const std::string& path) {
  std::optional<std::string> content = ReadSystemFile(path, 65536);
  if (!content) return std::nullopt;
  const size_t end = content->find('\n');
  if (end != std::string::npos) content->resize(end);
  while (!content->empty() && static_cast<unsigned char>(content->back()) <= ' ') content->pop_back();
  return content;
}

}  // namespace kavo
