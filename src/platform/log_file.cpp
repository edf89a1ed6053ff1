#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/local_time.h"

namespace kavo {

namespace {

// Lines wait in memory until the flush rhythm says otherwise, unless this
// much piles up first.
constexpr size_t kMaxPendingBytes = 64 * 1024;

// How often the flush thread looks at the buffer.
constexpr std::chrono::seconds kFlushThreadTick{1};

constexpr std::string_view kLevelNames[kLogFileLevelCount] = {
    "info", "debug", "trace", "warn", "ERROR", "+", "-", "OSERR", "EXC", "EXCOS", "DDDER",
};

// The writer's thread id, asked once per thread; 0 until then, and again
// in a fork child, whose thread has an id of its own.
thread_local pid_t t_thread_id = 0;

pid_t CurrentThreadId() {
  if (t_thread_id == 0) t_thread_id = ::gettid();
  return t_thread_id;
}

// When a line is written, in local time: taken before the family's lock,
// as a rotation under it names its archive after the line's time.
struct LineTime {
  std::tm local{};
  int millis = 0;
};

LineTime LineTimeNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  LineTime time;
  time.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000);
  if (time.millis < 0) time.millis = 0;
  LocalTimeOf(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(), time.local);
  return time;
}

// "2024-05-01 12:34:56.789".
std::string WallClockText(const LineTime& time) {
  const std::tm& tm = time.local;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, time.millis);
  return buf;
}

// "20240501-123456" for the names of archived members.
std::string FileStampText(const std::tm& tm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatLine(LogFileLevel level, std::string_view text, const LineTime& time) {
  std::string line = WallClockText(time);
  line += ' ';
  line += std::to_string(CurrentThreadId());
  line += ' ';
  std::string_view name = LogFileLevelName(level);
  line += name;
  if (name.size() < 5) line.append(5 - name.size(), ' ');
  line += ' ';
  line.reserve(line.size() + text.size() + 2);
  for (char c : text) {
    if (c == '\r') continue;
    line += c;
    if (c == '\n') line += '\t';
  }
  line += '\n';
  return line;
}

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Packs `file` as the member `member` into a new zip archive `zip_path`.
// libzip writes the archive under a temporary name and renames it into
// place on success, so a failure leaves no partial archive.
bool ZipOneFile(const std::string& file, const std::string& zip_path, const std::string& member,
                std::string* error) {
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    *error = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return false;
  }
  zip_source_t* source = zip_source_file(archive.get(), file.c_str(), 0, -1);
  if (!source) {
    *error = zip_strerror(archive.get());
    return false;
  }
  const zip_int64_t index = zip_file_add(archive.get(), member.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    *error = zip_strerror(archive.get());
    zip_source_free(source);
    return false;
  }
  if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
    *error = zip_strerror(archive.get());
    return false;
  }
  if (zip_close(archive.get()) != 0) {
    *error = zip_strerror(archive.get());
    return false;
  }
  archive.release();  // zip_close freed it
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view LogFileLevelName(LogFileLevel level) {
  const auto index = static_cast<size_t>(level);
  return index < std::size(kLevelNames) ? kLevelNames[index] : "?";
}

std::string LogFileLevelsText(LogFileLevels levels) {
  std::string text;
  for (int i = 0; i < kLogFileLevelCount; ++i) {
    const auto level = static_cast<LogFileLevel>(i);
    if (!levels.Contains(level)) continue;
    if (!text.empty()) text += ',';
    text += LogFileLevelName(level);
  }
  return text;
}

LogFamily::LogFamily(std::string name) : name_(std::move(name)) { JoinForks(); }

LogFamily::~LogFamily() {
  LeaveForks();
  ShutDown();
  std::lock_guard lock(mutex_);
  CloseLocked();
}

void LogFamily::SetLevels(LogFileLevels levels) noexcept {
  if (levels.Contains(LogFileLevel::kLeave)) levels = levels.With(LogFileLevel::kEnter);
  levels_.store(levels.bits(), std::memory_order_relaxed);
}

LogFileSettings LogFamily::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void LogFamily::Configure(LogFileSettings settings) {
  std::lock_guard lock(mutex_);
  FlushLocked();
  CloseLocked();
  settings_ = std::move(settings);
  open_failed_ = false;
  failure_reported_ = false;
}

std::string LogFamily::FilePath() const {
  std::lock_guard lock(mutex_);
  return FilePathLocked();
}

std::string LogFamily::FilePathLocked() const {
  return settings_.destination_path + settings_.custom_file_name + ".log";
}

LogFamily::Clock::time_point LogFamily::NowLocked() const { return clock_ ? clock_() : Clock::now(); }

void LogFamily::Write(LogFileLevel level, std::string_view text) noexcept {
  if (!Enabled(level)) return;
  try {
    const LineTime time = LineTimeNow();
    std::string line = FormatLine(level, text, time);
    std::lock_guard lock(mutex_);
    if (open_failed_) return;
    if (fd_ < 0 && !OpenLocked()) return;
    const bool rotating = settings_.rotate_file_count > 0 && settings_.rotate_file_size_kb > 0;
    const int64_t buffered = file_size_ + static_cast<int64_t>(pending_.size());
    if (rotating && buffered > 0 && buffered + static_cast<int64_t>(line.size()) > rotate_at_) {
      FlushLocked();
      RotateLocked(time.local);
      if (fd_ < 0) return;
    }
    if (pending_.empty()) oldest_pending_ = NowLocked();
    pending_ += line;
    if (shut_down_ || pending_.size() >= kMaxPendingBytes) {
      FlushLocked();
    } else {
      StartFlushThreadLocked();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to write to log %s: %s\n", ConsoleSafeLine(name_).c_str(),
                 ConsoleSafeText(e.what()).c_str());
  }
}

void LogFamily::Flush() noexcept {
  std::lock_guard lock(mutex_);
  FlushLocked();
}

void LogFamily::ShutDown() noexcept {
  std::unique_lock lock(mutex_);
  StopFlushThread(lock);
  FlushLocked();
  shut_down_ = true;
}

void LogFamily::FlushLocked() noexcept {
  if (pending_.empty()) return;
  if (fd_ < 0 && !OpenLocked()) {
    pending_.clear();
    return;
  }
  if (!WriteAll(fd_, pending_)) {
    const int error = errno;
    ReportFailureLocked("Unable to write log file \"" + FilePathLocked() + "\": " + ErrnoText(error));
    // A full disk must not make the buffer grow without bound; resync the
    // size with what really reached the file.
    struct stat st {};
    if (::fstat(fd_, &st) == 0) file_size_ = st.st_size;
  } else {
    file_size_ += static_cast<int64_t>(pending_.size());
  }
  pending_.clear();
}

bool LogFamily::OpenLocked() {
  const std::string path = FilePathLocked();
  if (!settings_.destination_path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(settings_.destination_path, ec);
    if (ec) {
      ReportFailureLocked("Unable to create log folder \"" + settings_.destination_path + "\": " + ec.message());
      open_failed_ = true;
      return false;
    }
  }
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (!settings_.append) flags |= O_TRUNC;
  fd_ = ::open(path.c_str(), flags, 0640);
  if (fd_ < 0) {
    ReportFailureLocked("Unable to open log file \"" + path + "\": " + ErrnoText(errno));
    open_failed_ = true;
    return false;
  }
  struct stat st {};
  file_size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  rotate_at_ = settings_.rotate_file_size_kb * 1024;
  return true;
}

void LogFamily::CloseLocked() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  file_size_ = 0;
}

// The full file becomes <archive>.1.zip, older archives move one number up
// and the oldest beyond the count is deleted; the log starts afresh. The
// log file is only removed once its archive is in place, so a failure at
// any step loses no line.
void LogFamily::RotateLocked(const std::tm& now) {
  const std::string path = FilePathLocked();
  const int64_t limit = settings_.rotate_file_size_kb * 1024;
  CloseLocked();

  std::string archive_folder = settings_.archive_path.empty() ? settings_.destination_path : settings_.archive_path;
  if (!archive_folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(archive_folder, ec);
  }
  const std::string archive_base = archive_folder + settings_.custom_file_name;
  const std::string new_zip = archive_base + ".new.zip";
  const std::string member = settings_.custom_file_name + "-" + FileStampText(now) + ".log";
  std::string error;
  if (!ZipOneFile(path, new_zip, member, &error)) {
    ReportFailureLocked("Unable to archive log file \"" + path + "\" into \"" + new_zip + "\": " + error);
    if (OpenLocked()) rotate_at_ = file_size_ + limit;
    return;
  }
  const int count = settings_.rotate_file_count;
  auto numbered = [&](int n) { return archive_base + "." + std::to_string(n) + ".zip"; };
  if (::unlink(numbered(count).c_str()) != 0 && errno != ENOENT)
    ReportFailureLocked("Unable to delete old log archive \"" + numbered(count) + "\": " + ErrnoText(errno));
  for (int n = count - 1; n >= 1; --n) {
    const std::string from = numbered(n);
    if (!PathExists(from)) continue;
    if (::rename(from.c_str(), numbered(n + 1).c_str()) != 0)
      ReportFailureLocked("Unable to rename log archive \"" + from + "\" to \"" + numbered(n + 1) +
                          "\": " + ErrnoText(errno));
  }
  if (::rename(new_zip.c_str(), numbered(1).c_str()) != 0) {
    ReportFailureLocked("Unable to rename log archive \"" + new_zip + "\" to \"" + numbered(1) +
                        "\": " + ErrnoText(errno));
    ::unlink(new_zip.c_str());
    if (OpenLocked()) rotate_at_ = file_size_ + limit;
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    ReportFailureLocked("Unable to delete rotated log file \"" + path + "\": " + ErrnoText(errno));
  OpenLocked();
}

void LogFamily::ReportFailureLocked(const std::string& message) noexcept {
  if (failure_reported_) return;
  failure_reported_ = true;
  std::fprintf(stderr, "%s\n", ConsoleSafeText(message).c_str());
  std::fflush(stderr);
}

void LogFamily::StartFlushThreadLocked() {
  if (flush_thread_.joinable() || shut_down_) return;
  stop_ = false;
  flush_thread_ = std::thread([this] { FlushThreadMain(); });
}

void LogFamily::StopFlushThread(std::unique_lock<std::mutex>& lock) {
  if (!flush_thread_.joinable()) return;
  stop_ = true;
  wake_.notify_all();
  std::thread thread = std::move(flush_thread_);
  lock.unlock();
  thread.join();
  lock.lock();
  stop_ = false;
  // Nobody waits for a cycle of a thread that is gone.
  cycles_ = cycle_requests_;
  cycle_done_.notify_all();
}

void LogFamily::FlushThreadMain() noexcept {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, kFlushThreadTick, [this] { return stop_ || cycles_ < cycle_requests_; });
    if (stop_) break;
    try {
      const auto timeout = std::chrono::seconds(settings_.auto_flush_timeout_seconds);
      if (!pending_.empty() && NowLocked() - oldest_pending_ >= timeout) FlushLocked();
    } catch (const std::exception& e) {
      ReportFailureLocked("Log " + name_ + " flush thread: " + e.what());
      FlushLocked();
    } catch (...) {
      ReportFailureLocked("Log " + name_ + " flush thread: unknown error");
      FlushLocked();
    }
    ++cycles_;
    cycle_done_.notify_all();
  }
}

void LogFamily::BeforeFork() noexcept { mutex_.lock(); }

void LogFamily::AfterFork(bool in_child) noexcept {
  if (in_child) {
    t_thread_id = 0;
    // The flush thread is the parent's: the child has no thread to join
    // or wake, and none waits on the conditions.
    new (&flush_thread_) std::thread();
    new (&wake_) std::condition_variable();
    new (&cycle_done_) std::condition_variable();
    stop_ = false;
    cycles_ = cycle_requests_;
    // The parent writes the lines it buffered; the child's copy of them
    // would put each in the file twice.
    pending_.clear();
  }
  mutex_.unlock();
}

void LogFamily::SetClockForTesting(ClockFunction clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void LogFamily::RunFlushCycleForTesting() {
  std::unique_lock lock(mutex_);
  StartFlushThreadLocked();
  if (!flush_thread_.joinable()) return;
  const uint64_t target = cycles_ + 1;
  if (cycle_requests_ < target) cycle_requests_ = target;
  wake_.notify_all();
  cycle_done_.wait(lock, [&] { return cycles_ >= target; });
}

void LogFamily::ResetForTesting() {
  std::unique_lock lock(mutex_);
  StopFlushThread(lock);
  FlushLocked();
  CloseLocked();
  levels_.store(0, std::memory_order_relaxed);
  settings_ = LogFileSettings{};
  pending_.clear();
  clock_ = nullptr;
  shut_down_ = false;
  open_failed_ = false;
  failure_reported_ = false;
  rotate_at_ = 0;
}

LogFamily& MainLog() {
  // Never destroyed: code running during the process's teardown may still
  // log. Its buffer is written when the process exits.
  static LogFamily* const family = [] {
    // Named after the log class the set-up line and failure messages have
    // always shown ("Logging TSynLog with level=...").
    auto* f = new LogFamily("TSynLog");
    std::atexit([] { MainLog().ShutDown(); });
    return f;
  }();
  return *family;
}

namespace {

// Made as the program starts: a first line on a thread that a fork
// interrupts would leave the child the family's guard taken.
[[maybe_unused]] const bool kMainLogMadeAtStart = (MainLog(), true);

}  // namespace

LogScope::LogScope(LogFamily& family, std::string text) : family_(family), text_(std::move(text)) {
  family_.Write(LogFileLevel::kEnter, text_);
}

LogScope::~LogScope() { family_.Write(LogFileLevel::kLeave, text_); }

}  // namespace kavo
