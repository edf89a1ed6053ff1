#pragma once
// Helpers for unit tests: a throw-away folder, scoped environment
// variables, file and folder contents, shell commands. Production code
// never includes this.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace kavo::testing {

// The message of what `call` throws, an exception of class E (or of a class
// derived from it); "(nothing thrown)" when it returns. Other exceptions
// pass through.
template <class E = std::exception>
std::string ThrownMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Path of `relative` inside the folder.
  std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the
// object and restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets TZ for the life of the object and makes the C library read it.
// The rules of a zone written out (kParisTimeZone) need no time-zone
// database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};
inline constexpr const char* kParisTimeZone = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kSydneyTimeZone = "AEST-10AEDT,M10.1.0,M4.1.0/3";

// This process's LC_NUMERIC set, for the life of the object, to a locale
// whose decimal point is a comma (1,5), as a script's
// locale.setlocale(locale.LC_ALL, "de_DE.UTF-8") sets it: compiled by
// localedef from a definition of LC_NUMERIC alone into a folder of the
// object's own, found through LOCPATH. The previous LC_NUMERIC and LOCPATH
// come back afterwards. why_not() says why it could not be made here
// (empty when it was).
class ScopedCommaDecimalLocale {
 public:
  ScopedCommaDecimalLocale();
  ~ScopedCommaDecimalLocale();
  ScopedCommaDecimalLocale(const ScopedCommaDecimalLocale&) = delete;
  ScopedCommaDecimalLocale& operator=(const ScopedCommaDecimalLocale&) = delete;

  const std::string& why_not() const { return why_not_; }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> locpath_;
  std::string previous_;
  std::string why_not_;
};

// Makes `dir` the current folder for the life of the object and goes back
// to the previous one afterwards.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// Points one of this process's standard files (STDIN_FILENO, ...) at `path`,
// opened with `flags`, until destroyed (POSIX only). Under a test runner
// standard input may be /dev/null already, which would hide a child given
// /dev/null instead of the caller's input.
class ScopedStdFile {
 public:
  ScopedStdFile(int fd, const std::string& path, int flags);
  ~ScopedStdFile();
  ScopedStdFile(const ScopedStdFile&) = delete;
  ScopedStdFile& operator=(const ScopedStdFile&) = delete;

 private:
  int fd_;
  int saved_;
};

// Writes `content` to `path`, creating parent folders.
void WriteFile(const std::string& path, const std::string& content);
// Whole content of `path`; throws std::runtime_error when unreadable.
std::string ReadFile(const std::string& path);

// What was written to `file` (a std::tmpfile standing in for a console
// stream), which is then emptied for the next check.
std::string TakeContent(std::FILE* file);

// Every path below `root`, relative to it, links not followed; empty when
// `root` does not exist.
std::set<std::string> TreeOf(const std::filesystem::path& root);
// The names of the entries directly in `dir`.
std::set<std::string> FolderContent(const std::filesystem::path& dir);

// Runs `call` on a thread of its own whose effective capabilities are
// dropped, so that file permissions bind it as they bind any account, root
// included (a read-only folder is read-only for it). What `call` throws is
// thrown again here. Capabilities belong to a thread: the caller's stay.
void RunWithoutPrivileges(const std::function<void()>& call);

// Runs a shell command; returns its exit status (-1 when it did not exit)
// and puts its standard output and error, together, into `output`.
int RunCommand(const std::string& command, std::string* output = nullptr);

// The message of the kavo::Exception that `call` raises; "" when it raises
// none (anything else passes through).
std::string ThrownMessage(const std::function<void()>& call);

// Folder of the source tree (KAVO_SOURCE_DIR set by CTest, else derived
// from this file's location).
std::string SourceDir();

}  // namespace kavo::testing
