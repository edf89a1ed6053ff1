/*
 * Gives tests control over process-wide state and the file system. The scoped classes save the old
 * state in the constructor, change it, and put it back in the destructor; as that state belongs to
 * the whole process, objects nested on the same state must go in reverse order. The free functions
 * cover files, folders, shell commands and exceptions, and the locale class combines several of
 * these pieces to compile and load its own locale.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/errors.h"

namespace kavo::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Some tests make read-only folders; give write access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator opens a folder when it moves on, so the permission is added in time. Links are
    // skipped because the change would reach their target, perhaps outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because a later setenv can invalidate the pointer from getenv. An unset
  // variable leaves previous_ empty, which differs from one set to an empty text.
  if (const char* old = getenv(name_.c_str())) previous_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_) setenv(name_.c_str(), previous_->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedTimeZone::ScopedTimeZone(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }

ScopedTimeZone::~ScopedTimeZone() {
  // Resetting restores TZ before tzset reads it; left to the member's own destruction, that would
  // happen after this body.
  env_.reset();
  tzset();
}

ScopedCommaDecimalLocale::ScopedCommaDecimalLocale() {
  const std::string source = dir_ / "comma.def";
  WriteFile(source, "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
  // -c: the categories left out are warned about; the locale is written.
  std::string output;
  // The exit status is ignored, and the presence of the LC_NUMERIC file decides whether it worked.
  RunCommand("localedef -c -i '" + source + "' '" + (dir_ / "kavo_comma") + "'", &output);
  if (!std::filesystem::exists(dir_ / "kavo_comma/LC_NUMERIC")) {
    why_not_ = "localedef could not make a locale here (package libc-bin, charmaps of package locales): " + output;
    return;
  }
  // LOCPATH has to be in place before setlocale looks for the name. The current locale is copied,
  // since the next setlocale call may overwrite the returned text.
  locpath_.emplace("LOCPATH", dir_.str());
  previous_ = setlocale(LC_NUMERIC, nullptr);
  if (setlocale(LC_NUMERIC, "kavo_comma") == nullptr || std::string(localeconv()->decimal_point) != ",") {
    why_not_ = "the locale localedef made does not load";
    setlocale(LC_NUMERIC, previous_.c_str());
    locpath_.reset();
    previous_.clear();
  }
}

ScopedCommaDecimalLocale::~ScopedCommaDecimalLocale() {
  if (!previous_.empty()) setlocale(LC_NUMERIC, previous_.c_str());
  locpath_.reset();
}

ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

ScopedStdFile::ScopedStdFile(int fd, const std::string& path, int flags) : fd_(fd), saved_(::dup(fd)) {
  // Buffered output is written out while fd still leads to the old target.
  std::fflush(nullptr);
  const int file = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0) << path;
  EXPECT_EQ(::dup2(file, fd), fd);
  // With `fd` closed before, the file took its number.
  if (file != fd) ::close(file);
}

ScopedStdFile::~ScopedStdFile() {
  std::fflush(nullptr);
  if (saved_ < 0) {
    // It was closed: closed again.
    ::close(fd_);
    return;
  }
  ::dup2(saved_, fd_);
  ::close(saved_);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TakeContent(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  // Truncating does not move the position, so without this the next write would leave a gap of
  // zero bytes before it.
  std::rewind(file);
  if (::ftruncate(::fileno(file), 0) != 0) throw std::runtime_error("cannot empty a captured stream");
  return text;
}

std::set<std::string> TreeOf(const std::filesystem::path& root) {
  std::set<std::string> paths;
  // With an error code a missing root ends the walk at once and gives an empty set, where the
  // plain overload would throw.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    paths.insert(std::filesystem::relative(it->path(), root).string());
  return paths;
}

std::set<std::string> FolderContent(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir)) names.insert(item.path().filename().string());
  return names;
}

void RunWithoutPrivileges(const std::function<void()>& call) {
  std::exception_ptr thrown;
  std::thread worker([&] {
    try {
      // The system call, not libcap (not installed): it changes the calling
      // thread only.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      // Version 3 splits the capabilities over two 32-bit sets, so the array is read whole and
      // only the effective bits are cleared.
      __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
      if (::syscall(SYS_capget, &header, data) != 0)
        throw std::runtime_error(std::string("capget failed: ") + std::strerror(errno));
      for (__user_cap_data_struct& set : data) set.effective = 0;
      if (::syscall(SYS_capset, &header, data) != 0)
        throw std::runtime_error(std::string("capset failed: ") + std::strerror(errno));
      call();
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is carried to the
      // caller after join.
      thrown = std::current_exception();
    }
  });
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A plain call picks this overload over the template in the header, because a non-template wins
// when both match equally; naming a class in angle brackets selects the template.
std::string ThrownMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

std::string SourceDir() {
  if (const char* dir = getenv("KAVO_SOURCE_DIR")) return dir;
  // Three steps up: /src/tests/support/test_support.cpp gives /src.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

}  // namespace kavo::testing
