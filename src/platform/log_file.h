#pragma once
// The operational log: leveled lines appended to one file per log family,
// buffered in memory and written by a background flush thread, rotated into
// zip archives when the file grows too large.
//
// Most code only uses the macros:
//
//   KAVO_LOG(kDebug, "Get Packages index from Repo % into %", url, zip_file);
//   KAVO_LOG_SCOPE("TKavoServer.HttpRequest %", url);  // entry and leave
//
// A disabled level costs one relaxed atomic load: the arguments are neither
// evaluated nor formatted. The main family (MainLog) records nothing until
// its levels are set (see SetupLogging in base/logging.h).
//
// Every family writes one file for all threads; each line carries the time,
// the writer's thread id and the level:
//   2024-05-01 12:34:56.789 4711 info  the message
// Continuation lines of a multi-line message start with a tab, so a message
// can never pass itself off as a line of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/format.h"
#include "platform/load_once.h"

namespace kavo {

// What one log line records.
enum class LogFileLevel : uint8_t {
  kInfo,
  kDebug,
  kTrace,
  kWarning,
  kError,
  kEnter,        // entry into a traced method
  kLeave,        // leave of a traced method
  kLastError,    // a failed system call
  kException,
  kExceptionOS,  // a hardware or signal-level exception
  kDDDError,     // a failed domain rule
};
inline constexpr int kLogFileLevelCount = 11;

// Short name of a level as written in the file ("info", "ERROR", ...).
std::string_view LogFileLevelName(LogFileLevel level);

// A set of levels.
class LogFileLevels {
 public:
  constexpr LogFileLevels() = default;
  constexpr LogFileLevels(std::initializer_list<LogFileLevel> levels) {
    for (LogFileLevel l : levels) bits_ |= Bit(l);
  }
  static constexpr LogFileLevels FromBits(uint32_t bits) {
    LogFileLevels s;
    s.bits_ = bits & kAllBits;
    return s;
  }
  static constexpr LogFileLevels All() { return FromBits(kAllBits); }

  constexpr bool Contains(LogFileLevel level) const { return (bits_ & Bit(level)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr uint32_t bits() const { return bits_; }
  constexpr LogFileLevels With(LogFileLevel level) const { return FromBits(bits_ | Bit(level)); }
  constexpr LogFileLevels Without(LogFileLevel level) const { return FromBits(bits_ & ~Bit(level)); }
  friend constexpr bool operator==(LogFileLevels a, LogFileLevels b) { return a.bits_ == b.bits_; }

 private:
  static constexpr uint32_t kAllBits = (1u << kLogFileLevelCount) - 1;
  static constexpr uint32_t Bit(LogFileLevel l) { return 1u << static_cast<unsigned>(l); }
  uint32_t bits_ = 0;
};

// Readable form of a set for messages and test failures ("info,warn").
std::string LogFileLevelsText(LogFileLevels levels);

// Where and how a family writes. The file is
// destination_path + custom_file_name + ".log".
struct LogFileSettings {
  // Folder of the log file; ends with "/" (or is empty for the current folder).
  std::string destination_path;
  // Folder of the rotated archives.
  std::string archive_path;
  // File name without folder and extension.
  std::string custom_file_name;
  // Number of zip archives kept; 0 (or a size of 0) turns rotation off.
  int rotate_file_count = 0;
  // The file is rotated before it would grow beyond this size.
  int64_t rotate_file_size_kb = 0;
  // Keep the content of an existing file (true) or start it afresh.
  bool append = true;
  // Buffered lines reach the file at the latest this many seconds after
  // they were written.
  int auto_flush_timeout_seconds = 60;
};

// A fork takes the family's lock, so that the child finds the buffer and
// the file whole; the child starts a flush thread of its own when it next
// writes (the parent's is not there).
class LogFamily final : private ForkParticipant {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFunction = std::function<Clock::time_point()>;

  // `name` identifies the family in messages: the name of its log class
  // ("TSynLog" for the main log, "TPeercacheLog" for the peer cache's).
  explicit LogFamily(std::string name);
  // Writes what is buffered and stops the flush thread.
  ~LogFamily();
  LogFamily(const LogFamily&) = delete;
  LogFamily& operator=(const LogFamily&) = delete;

  const std::string& name() const { return name_; }

  bool Enabled(LogFileLevel level) const noexcept {
    return (levels_.load(std::memory_order_relaxed) >> static_cast<unsigned>(level)) & 1u;
  }
  LogFileLevels Levels() const noexcept {
    return LogFileLevels::FromBits(levels_.load(std::memory_order_relaxed));
  }
  // Traced methods log both their entry and their leave, so a set with the
  // leave gets the entry as well.
  void SetLevels(LogFileLevels levels) noexcept;

  LogFileSettings Settings() const;
  // Takes new settings; what is buffered goes to the previous file first.
  void Configure(LogFileSettings settings);
  // The log file (destination, name, ".log").
  std::string FilePath() const;

  // Buffers one line when `level` is enabled. Never throws: a log that
  // cannot be written is reported once on standard error and then dropped.
  void Write(LogFileLevel level, std::string_view text) noexcept;
  // Writes what is buffered now.
  void Flush() noexcept;
  // Writes what is buffered and stops the flush thread; lines written
  // afterwards go straight to the file. Run when the process ends.
  void ShutDown() noexcept;

  // Test hooks. The flush thread asks `clock` for the time; a flush cycle
  // wakes the thread and returns once it has checked (and maybe flushed)
  // the buffer. Reset flushes, closes the file, stops the thread and gives
  // back a family that records nothing, with default settings.
  void SetClockForTesting(ClockFunction clock);
  void RunFlushCycleForTesting();
  void ResetForTesting();

 private:
  void StartFlushThreadLocked();
  void StopFlushThread(std::unique_lock<std::mutex>& lock);
  void FlushThreadMain() noexcept;
  void FlushLocked() noexcept;
  bool OpenLocked();
  void CloseLocked() noexcept;
  // The archive is named after `now`, the time of the line that fills the
  // file.
  void RotateLocked(const std::tm& now);
  void ReportFailureLocked(const std::string& message) noexcept;
  std::string FilePathLocked() const;
  Clock::time_point NowLocked() const;
  void BeforeFork() noexcept override;
  void AfterFork(bool in_child) noexcept override;

  const std::string name_;
  std::atomic<uint32_t> levels_{0};

  mutable std::mutex mutex_;
  LogFileSettings settings_;
  std::string pending_;
  Clock::time_point oldest_pending_{};
  int fd_ = -1;
  int64_t file_size_ = 0;
  // Size at which the next rotation is tried; raised when archiving fails so
  // that a full disk does not make every line retry it.
  int64_t rotate_at_ = 0;
  // Failures are reported once per configuration, not once per line.
  bool failure_reported_ = false;
  ClockFunction clock_;

  std::thread flush_thread_;
  std::condition_variable wake_;
  std::condition_variable cycle_done_;
  bool stop_ = false;
  // After ShutDown: no flush thread, every line is written at once.
  bool shut_down_ = false;
  // The file could not be opened: lines are dropped until the next
  // Configure.
  bool open_failed_ = false;
  uint64_t cycles_ = 0;
  uint64_t cycle_requests_ = 0;
};

// The process's main log. It lives until the process ends; its buffer is
// written at exit.
LogFamily& MainLog();

// Logs the entry of a scope on construction and its leave on destruction.
class LogScope {
 public:
  LogScope(LogFamily& family, std::string text);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  LogFamily& family_;
  std::string text_;
};

}  // namespace kavo

#define KAVO_LOG_TO(family, level, ...)                                               \
  do {                                                                                \
    ::kavo::LogFamily& kavo_log_family_ = (family);                                   \
    if (kavo_log_family_.Enabled(::kavo::LogFileLevel::level))                        \
      kavo_log_family_.Write(::kavo::LogFileLevel::level, ::kavo::FormatUtf8(__VA_ARGS__)); \
  } while (0)

// KAVO_LOG(kInfo, "format with %", args...): one line in the main log.
#define KAVO_LOG(level, ...) KAVO_LOG_TO(::kavo::MainLog(), level, __VA_ARGS__)

#define KAVO_LOG_CONCAT_INNER(a, b) a##b
#define KAVO_LOG_CONCAT(a, b) KAVO_LOG_CONCAT_INNER(a, b)
// Logs the entry now and the leave when the enclosing scope ends.
#define KAVO_LOG_SCOPE(...)                                                                 \
  ::std::optional<::kavo::LogScope> KAVO_LOG_CONCAT(kavo_log_scope_, __LINE__);             \
  if (::kavo::MainLog().Enabled(::kavo::LogFileLevel::kEnter) ||                           \
      ::kavo::MainLog().Enabled(::kavo::LogFileLevel::kLeave))                             \
  KAVO_LOG_CONCAT(kavo_log_scope_, __LINE__).emplace(::kavo::MainLog(), ::kavo::FormatUtf8(__VA_ARGS__))
