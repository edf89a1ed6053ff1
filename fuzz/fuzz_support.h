#pragma once
// Shared by the fuzz targets: a scratch folder that lives as long as the
// process and the files written into it, splitting an input into pieces,
// the walk that finds links, and the check that stops a run.
//
// A target calls the code under test with the input and catches
// kavo::Exception only: every failure the code reports for bad input is
// one of those. Anything else (a crash, a sanitizer report, a foreign
// exception such as nlohmann's type_error or std::out_of_range, a broken
// invariant) ends the run with the input saved as the reproducer.

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/file_tree.h"

namespace kavo::fuzz {

// Stops the run: libFuzzer saves the input that got here.
#define KAVO_FUZZ_CHECK(condition)                                                        \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// The same for two values that must be equal; both are printed (texts
// with their bytes escaped) to show what differs.
#define KAVO_FUZZ_CHECK_EQ(a, b)                                                              \
  do {                                                                                        \
    const auto& kavo_fuzz_a = (a);                                                            \
    const auto& kavo_fuzz_b = (b);                                                            \
    if (!(kavo_fuzz_a == kavo_fuzz_b)) {                                                      \
      std::fprintf(stderr, "%s:%d: check failed: %s == %s\n  left:  %s\n  right: %s\n", __FILE__, \
                   __LINE__, #a, #b, ::kavo::fuzz::Shown(kavo_fuzz_a).c_str(),                   \
                   ::kavo::fuzz::Shown(kavo_fuzz_b).c_str());                                  \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

inline std::string Shown(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}
template <typename T>
std::string Shown(const T& value) {
  if constexpr (requires { value.dump(); }) {
    return value.dump(-1, ' ', true, T::error_handler_t::replace);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Shown(std::string_view(value));
  } else {
    return std::to_string(value);
  }
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each `separator`; a missing piece reads as empty.
inline std::vector<std::string_view> SplitInput(std::string_view input, std::string_view separator,
                                                size_t pieces) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < pieces) {
    const size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + separator.size());
  }
  out.push_back(input);
  out.resize(pieces);
  return out;
}

// A private folder under $TMPDIR (or /tmp), removed with its content at
// exit. Targets that touch the disk work inside it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavo-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() { RemoveTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // Removes `path` and everything below it (links are removed, not
  // followed), at any depth; a failure stops the run, as the next input
  // would see stale files.
  static void RemoveTree(const std::string& path) {
    try {
      ::kavo::RemoveTree(path);
    } catch (const ::kavo::Exception& e) {
      std::fprintf(stderr, "cannot remove %s: %s\n", path.c_str(), e.what());
      std::abort();
    }
  }

 private:
  std::string path_;
};

// Walks everything below `root`, which must exist, at any depth (by
// descriptor: an archive can nest folders past PATH_MAX): a link anywhere
// stops the run. `visit`, when given, sees each entry too: the folder it
// is in (open for the call), its name, its path below `root` and whether
// it is a folder.
using TreeEntryVisitor =
    std::function<void(int parent, const std::string& name, const std::string& relative, bool is_folder)>;
inline void CheckNoLinks(const std::string& root, const TreeEntryVisitor& visit = {}) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  KAVO_FUZZ_CHECK(fd >= 0);
  const ::kavo::UniqueFd top(fd);
  try {
    ::kavo::WalkTree(top.get(), root,
                     {.enter = [&](int parent, const std::string& name, const std::string& relative) {
                        if (visit) visit(parent, name, relative, true);
                        return true;
                      },
                      .other = [&](int parent, const std::string& name, const std::string& relative) {
                        struct stat st {};
                        KAVO_FUZZ_CHECK(::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
                        KAVO_FUZZ_CHECK(!S_ISLNK(st.st_mode));
                        if (visit) visit(parent, name, relative, false);
                      }});
  } catch (const ::kavo::Exception& e) {
    std::fprintf(stderr, "cannot walk %s: %s\n", root.c_str(), e.what());
    std::abort();
  }
}

// Writes `bytes` to `path` in place (the scratch folder needs no atomic
// replace); a failure stops the run.
inline void WriteScratchFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || !::kavo::WriteAll(fd, bytes) || ::close(fd) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace kavo::fuzz
