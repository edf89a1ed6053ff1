/*
 * Turns one level word into the settings of a log family, and prints console lines on a stream or
 * hands them to a callback. Set-up runs in a fixed order: word to level set, then folder, then
 * file name, and the finished settings reach the family in one Configure call. The console
 * functions share one process-wide state: the threshold is read without a lock, while callback and
 * stream are read and changed under the mutex.
 */
#include "base/logging.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/cmd_params.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/load_once.h"
#include "platform/local_time.h"
#include "platform/format.h"

namespace kavo {

namespace {

using L = LogFileLevel;

// The level sets of the `loglevel` words.
constexpr LogFileLevels kTraceLevels = LogFileLevels::All();
// This set does not contain the whole info set: kExceptionOS is absent here and present there.
constexpr LogFileLevels kDebugLevels = LogFileLevels::All().Without(L::kTrace).Without(L::kExceptionOS);
constexpr LogFileLevels kInfoLevels = {L::kInfo,      L::kWarning,     L::kError,   L::kLastError,
                                       L::kException, L::kExceptionOS, L::kDDDError};
constexpr LogFileLevels kWarningLevels = {L::kWarning,   L::kError,       L::kLastError,
                                          L::kException, L::kExceptionOS, L::kDDDError};
constexpr LogFileLevels kCriticalLevels = {L::kError, L::kLastError, L::kException};
constexpr LogFileLevels kOtherLevels = {L::kError, L::kLastError, L::kException, L::kExceptionOS, L::kDDDError};

constexpr int64_t kRotateFileSizeKb = 4096;
constexpr int kRotateFileCount = 5;

std::string WithTrailingSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The result no longer depends on the current directory: with "/a" current, "x/../logs" becomes
// "/a/logs/". If the path cannot be made absolute, the folder is kept as given.
std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  return WithTrailingSlash(ec ? folder : absolute.lexically_normal().string());
}

// Console logger state.
struct ConsoleLoggerState {
  // Guards callback and stream; the threshold is atomic so that LoggerEnabled can test it without
  // locking.
  ForkSafeMutex mutex;
  std::atomic<int> threshold{static_cast<int>(LogLevel::kWarning)};
  LoggerCallback callback;
  std::FILE* stream = nullptr;  // nullptr: standard output
};

ConsoleLoggerState& LoggerState() {
  static ConsoleLoggerState state;
  return state;
}

// Made as the program starts (ForkSafeMutex): any thread may log first.
[[maybe_unused]] const bool kLoggerStateMadeAtStart = (LoggerState(), true);

std::string ConsoleTimeText() {
  std::tm tm{};
  LocalTimeOf(std::time(nullptr), tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::optional<LogFileLevels> LogLevelsFromWord(std::string_view word) {
  if (word.empty()) return std::nullopt;
  if (word == "trace") return kTraceLevels;
  if (word == "debug") return kDebugLevels;
  if (word == "info") return kInfoLevels;
  if (word == "warning") return kWarningLevels;
  if (word == "critical") return kCriticalLevels;
  return kOtherLevels;
}

// Climbs from the folder to its nearest existing ancestor and lets that one decide. For "/tmp/a/b"
// with only "/tmp" present, two lookups fail with ENOENT and "/tmp" is tested. Adding an entry to
// a folder takes both write and search permission, hence W_OK with X_OK. An empty folder means the
// current one.
bool IsFolderWritable(const std::string& folder) {
  std::filesystem::path path = std::filesystem::absolute(folder.empty() ? "." : folder).lexically_normal();
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK | X_OK) == 0;
    // Only a folder that does not exist yet may be created; any other
    // failure (a file in the way, no search permission) means no.
    if (errno != ENOENT) return false;
    // The root has no relative part and is its own parent, so climbing further would loop forever.
    if (!path.has_relative_path()) return false;
    path = path.parent_path();
  }
}

std::string SystemLogFolder() {
  if (IsFolderWritable("/var/log")) return "/var/log/";
  std::string cache;
  // A relative XDG_CACHE_HOME is ignored and HOME is used instead. Only one candidate is kept:
  // when the chosen cache folder is not writable, the temporary folder follows.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    cache = std::string(home) + "/.cache";
  }
  if (!cache.empty() && IsFolderWritable(cache)) return WithTrailingSlash(cache);
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return WithTrailingSlash(ec ? "/tmp" : temp.string());
}

std::string ExecutableName() {
  std::string name = program_invocation_short_name ? program_invocation_short_name : "";
  const size_t dot = name.rfind('.');
  // The dot > 0 test keeps a name such as ".tool" whole; "tool.v1.bin" loses only its last part
  // and becomes "tool.v1".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string SetupLogging(LogFamily& family, const std::string& word, const std::string& file_name,
                         const std::string& folder, const std::string& base_dir) {
  if (const std::optional<LogFileLevels> levels = LogLevelsFromWord(word)) family.SetLevels(*levels);

  // Starts from the family's present settings, so fields not assigned below keep their values.
  LogFileSettings settings = family.Settings();
  settings.rotate_file_count = kRotateFileCount;
  settings.rotate_file_size_kb = kRotateFileSizeKb;
  settings.append = true;

  const std::filesystem::path file_path(file_name);
  std::string destination;
  if (!folder.empty()) {
    destination = folder;
  } else if (file_path.has_parent_path()) {
    destination = file_path.parent_path().string();
  } else {
    destination = (std::filesystem::path(base_dir) / "log").string();
  }
  destination = AbsoluteFolder(destination);
  if (!IsFolderWritable(destination)) destination = SystemLogFolder();
  settings.destination_path = destination;
  settings.archive_path = destination;

  std::string custom = file_path.stem().string();
  settings.custom_file_name = custom.empty() ? ExecutableName() : custom;

  if (word == "debug") {
    // The two adjacent % are two placeholders, filled with the folder, which ends in a slash, and
    // the file name. This has to come before Configure, which takes the settings by move.
    std::fputs(FormatUtf8("[DEBUG] Logging % with level=% to %%.log\n", family.name(), word,
                          ConsoleSafeLine(settings.destination_path), ConsoleSafeLine(settings.custom_file_name))
                   .c_str(),
               stderr);
    std::fflush(stderr);
  }
  // Only the exact word "debug" gets the short interval; "trace" records more but flushes every 60
  // seconds.
  settings.auto_flush_timeout_seconds = word == "debug" ? 1 : 60;
  family.Configure(std::move(settings));
  return word;
}

std::string SetupLoggingFromCmdLine(const std::vector<std::string>& args, const std::string& base_dir) {
  // Read exactly as every other option read straight from the arguments,
  // so that "/lib/x" is a path here too and not the short option l.
  return SetupLogging(MainLog(), GetCmdParamEx(args, "loglevel", "l", ""), "", "", base_dir);
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kCritical:
      return "CRITICAL";
  }
  return "?";
}

bool LoggerEnabled(LogLevel level) {
  // Relaxed order is enough: the threshold announces no other data, and callback and stream have
  // their own lock.
  return static_cast<int>(level) >= LoggerState().threshold.load(std::memory_order_relaxed);
}

void Logger(std::string_view message, LogLevel level) {
  if (!LoggerEnabled(level)) return;
  ConsoleLoggerState& state = LoggerState();
  LoggerCallback callback;
  std::FILE* stream = nullptr;
  {
    // Copies are taken so that the callback and the write run without the lock; a callback may
    // then call Logger or SetLoggerCallback itself without waiting on a mutex its own thread
    // holds.
    std::lock_guard lock(state.mutex);
    callback = state.callback;
    stream = state.stream ? state.stream : stdout;
  }
  if (callback) {
    // The callback gets the bare text: no time, no level, and control characters not replaced.
    callback(std::string(message));
    return;
  }
  // Log texts carry names and messages from outside: on the console their
  // control characters are shown as "?".
  const std::string line =
      FormatStr("%s [%s] %s\n", ConsoleTimeText(), LogLevelName(level), ConsoleSafeText(message));
  // One write per line keeps lines of several threads apart.
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0) {
    const int err = errno;
    std::clearerr(stream);
    throw EInOutError("Unable to write the console log line: " + ErrnoText(err));
  }
}

LogLevel LoggerThreshold() { return static_cast<LogLevel>(LoggerState().threshold.load()); }

void SetLoggerThreshold(LogLevel level) { LoggerState().threshold.store(static_cast<int>(level)); }

void SetLoggerCallback(LoggerCallback callback) {
  ConsoleLoggerState& state = LoggerState();
  std::lock_guard lock(state.mutex);
  state.callback = std::move(callback);
}

// The stream is not owned here and is not closed on replacement. Logger writes through a pointer
// copied earlier, so close a replaced stream only once no other thread can still be printing to
// it.
void SetLoggerStream(std::FILE* stream) {
  ConsoleLoggerState& state = LoggerState();
  std::lock_guard lock(state.mutex);
  state.stream = stream;
}

std::FILE* LoggerStream() {
  ConsoleLoggerState& state = LoggerState();
  std::lock_guard lock(state.mutex);
  return state.stream ? state.stream : stdout;
}

void PrintConsoleLine(std::string_view message) {
  std::FILE* stream = LoggerStream();
  const std::string line = std::string(message) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0) {
    const int err = errno;
    std::clearerr(stream);
    throw EInOutError("Unable to write the console log line: " + ErrnoText(err));
  }
}

void ResetLoggerForTesting() {
  SetLoggerThreshold(LogLevel::kWarning);
  SetLoggerCallback(nullptr);
  SetLoggerStream(nullptr);
}

}  // namespace kavo
