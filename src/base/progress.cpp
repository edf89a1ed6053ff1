#include "base/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/errors.h"
#include "base/logging.h"
#include "platform/ascii.h"
#include "platform/load_once.h"
#include "platform/monotonic_clock.h"
#include "resources/progress_messages.h"

namespace kavo {

namespace {

constexpr int64_t kRedrawIntervalMs = 200;

// True while a progress line was drawn without a line end. The console is
// one for every step, so this is process-wide.
std::atomic<bool> g_console_line_open{false};

// The process-wide state below is never destroyed: a thread the process
// does not wait for (a daemon thread of a Python script, still in a
// transfer) may report progress while the process ends.
struct ProgressState {
  ForkSafeMutex clock_mutex;
  std::function<int64_t()> clock_ms;
  ForkSafeMutex notifier_mutex;
  std::shared_ptr<ProgressNotification> notifier;
  bool notifier_set = false;
};

ProgressState& State() {
  static ProgressState* const state = new ProgressState();
  return *state;
}

// Made as the program starts (ForkSafeMutex): a download without the
// interpreter's lock may be the first to report.
[[maybe_unused]] const bool kProgressStateMadeAtStart = (State(), true);

int64_t ProgressClockMs() {
  {
    ProgressState& s = State();
    std::lock_guard lock(s.clock_mutex);
    if (s.clock_ms) return s.clock_ms();
  }
  return MonotonicMs();
}

void WriteConsole(const std::string& text) {
  // Progress is a courtesy: a closed or full standard error must not stop
  // the operation that reports it.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void LogDebug(const std::string& text) noexcept {
  try {
    if (LoggerEnabled(LogLevel::kDebug)) Logger(text, LogLevel::kDebug);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to log progress \"%s\": %s\n", ConsoleSafeText(text).c_str(),
                 ConsoleSafeText(e.what()).c_str());
  }
}

}  // namespace

void EndProgressLine() {
  if (g_console_line_open.exchange(false)) WriteConsole("\n");
}

int ConsoleWidth() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 10) return 80;
  return ws.ws_col;
}

DefaultProgressNotification::DefaultProgressNotification(std::string_view name, std::string_view message,
                                                         int64_t max_progress)
    : name_(name), max_progress_(max_progress >= 0 ? max_progress : -1) {
  if (!name_.empty()) LogDebug(name_ + ": " + std::string(message));
  blank_line_.assign(static_cast<size_t>(ConsoleWidth() - 2), ' ');
}

DefaultProgressNotification::~DefaultProgressNotification() { LogDebug(name_ + ": destroy"); }

void DefaultProgressNotification::Store(std::string_view message, int64_t current, int64_t max) {
  message_ = message;
  if (current >= 0) current_progress_ = current;
  if (max >= 0) max_progress_ = max;
}

std::shared_ptr<ProgressNotification> DefaultProgressNotification::StartProgress(std::string_view name,
                                                                                 std::string_view message,
                                                                                 int64_t max_progress) {
  std::string line;
  // A progress line left without its line end keeps its text; the name
  // goes on a line of its own below it.
  if (g_console_line_open.exchange(false)) line += '\n';
  line += indent_;
  AppendConsoleLine(line, name);
  line += '\n';
  WriteConsole(line);
  auto step = std::make_shared<DefaultProgressNotification>(name, message, max_progress);
  step->set_indent(indent_ + "  ");
  step->Progress(message, -1, -1);
  return step;
}

void DefaultProgressNotification::Progress(std::string_view message, int64_t current, int64_t max) {
  const int64_t now = ProgressClockMs();
  const bool changed = message != message_ || (current >= 0 && current != current_progress_) ||
                       (max >= 0 && max != max_progress_);
  if (changed && now - last_display_tick_ > kRedrawIntervalMs) {
    std::string line;
    line.reserve(2 * blank_line_.size() + message.size() + 48);
    line += '\r';
    line += blank_line_;
    line += "\r\r";
    line += indent_;
    AppendConsoleLine(line, message);
    if (current < 0) {
      line += "...";
    } else {
      line += " (" + std::to_string(current) + " of " + std::to_string(std::max(max_progress_, max)) + ")";
    }
    WriteConsole(line);
    g_console_line_open.store(true);
    last_display_tick_ = now;
  }
  Store(message, current, max);
}

void DefaultProgressNotification::SetProgress(int64_t current, int64_t max) {
  // Through the virtual call, so a subclass's Progress is the one reached.
  Progress(message_, current, max);
}

void DefaultProgressNotification::Finish() {
  if (!message_.empty()) {
    std::string line;
    line += '\r';
    line += blank_line_;
    line += '\r';
    line += indent_;
    AppendConsoleLine(line, message_);
    line += " Done\n";
    WriteConsole(line);
    g_console_line_open.store(false);
  }
  LogDebug(name_ + ": Finish");
}

std::shared_ptr<ProgressNotification> QuietProgressNotification::StartProgress(std::string_view name,
                                                                               std::string_view message,
                                                                               int64_t max_progress) {
  LogDebug(std::string(name));
  auto step = std::make_shared<QuietProgressNotification>(name, message, max_progress);
  step->set_indent(indent() + "  ");
  step->Progress(message, -1, -1);
  return step;
}

void QuietProgressNotification::Progress(std::string_view message, int64_t current, int64_t max) {
  Store(message, current, max);
  LogDebug(std::string(message));
}

void QuietProgressNotification::Finish() { LogDebug(name() + ": Finish"); }

void CheckCanceled(const ProgressNotification& step) {
  if (step.GetCanceled()) throw EKavoUserCanceled(std::string(kRsKavoUserCanceled));
}

std::shared_ptr<ProgressNotification> NewConsoleProgressNotifier() {
  return std::make_shared<DefaultProgressNotification>("", "", -1);
}

std::shared_ptr<ProgressNotification> NewQuietProgressNotifier() {
  return std::make_shared<QuietProgressNotification>("", "", -1);
}

std::shared_ptr<ProgressNotification> ProgressNotifier() {
  ProgressState& s = State();
  std::lock_guard lock(s.notifier_mutex);
  if (!s.notifier_set) {
    s.notifier = ::isatty(STDERR_FILENO) == 1 ? NewConsoleProgressNotifier() : NewQuietProgressNotifier();
    s.notifier_set = true;
  }
  return s.notifier;
}

void SetProgressNotifier(std::shared_ptr<ProgressNotification> notifier) {
  std::shared_ptr<ProgressNotification> previous;
  {
    ProgressState& s = State();
    std::lock_guard lock(s.notifier_mutex);
    previous = std::move(s.notifier);
    s.notifier = std::move(notifier);
    s.notifier_set = true;
  }
  // `previous` goes here, outside the lock: its destructor logs.
}

void SetProgressClockForTesting(std::function<int64_t()> clock_ms) {
  ProgressState& s = State();
  std::lock_guard lock(s.clock_mutex);
  s.clock_ms = std::move(clock_ms);
}

void ResetProgressForTesting() {
  SetProgressClockForTesting(nullptr);
  SetProgressNotifier(NewConsoleProgressNotifier());
  g_console_line_open.store(false);
}

}  // namespace kavo
