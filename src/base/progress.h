#pragma once
// Progress reporting of long operations (index parsing, package building,
// signing, hashing, zipping, downloads and uploads).
//
// An operation starts a nested step on the process-wide notifier (or on the
// step its caller gave it), reports into that step, checks its cancel flag
// between units of work and finishes it:
//
//   auto step = ProgressNotifier()->StartProgress("Building package x", "");
//   for (...) {
//     step->Progress("Hashing", done, total);
//     CheckCanceled(*step);
//   }
//   step->Finish();
//
// The console notifier draws one self-overwriting line per step on
// standard error (never on standard output, which may carry a JSON
// document); the quiet notifier prints nothing and only hands its texts to
// the console logger at DEBUG level.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kavo {

class ProgressNotification;

// What can start a nested step.
class ProgressNotifications {
 public:
  virtual ~ProgressNotifications() = default;
  // A new step named `name`; `message` is shown at once when not empty.
  // `max_progress` is the total, -1 when unknown.
  virtual std::shared_ptr<ProgressNotification> StartProgress(std::string_view name, std::string_view message,
                                                              int64_t max_progress = -1) = 0;
};

// One step. In every call a negative position or maximum means "not given".
class ProgressNotification : public ProgressNotifications {
 public:
  virtual bool GetCanceled() const = 0;
  // May be called from another thread than the one reporting.
  virtual void SetCanceled(bool value) = 0;
  virtual void SetProgress(int64_t current, int64_t max) = 0;
  virtual void Progress(std::string_view message, int64_t current, int64_t max) = 0;
  virtual void Finish() = 0;
};

// The console notifier. Redraws at most every 200 milliseconds, and only
// when the message, position or maximum changed.
class DefaultProgressNotification : public ProgressNotification {
 public:
  DefaultProgressNotification(std::string_view name, std::string_view message, int64_t max_progress);
  ~DefaultProgressNotification() override;

  std::shared_ptr<ProgressNotification> StartProgress(std::string_view name, std::string_view message,
                                                      int64_t max_progress = -1) override;
  bool GetCanceled() const override { return canceled_.load(std::memory_order_relaxed); }
  void SetCanceled(bool value) override { canceled_.store(value, std::memory_order_relaxed); }
  void SetProgress(int64_t current, int64_t max) override;
  void Progress(std::string_view message, int64_t current, int64_t max) override;
  void Finish() override;

  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }
  int64_t current_progress() const { return current_progress_; }
  int64_t max_progress() const { return max_progress_; }
  const std::string& indent() const { return indent_; }
  const std::string& blank_line() const { return blank_line_; }

 protected:
  // Keeps the last message and the positions that were given.
  void Store(std::string_view message, int64_t current, int64_t max);
  void set_indent(std::string indent) { indent_ = std::move(indent); }

 private:
  const std::string name_;
  std::string message_;
  int64_t current_progress_ = -1;
  int64_t max_progress_ = -1;
  std::string indent_;
  std::string blank_line_;
  std::atomic<bool> canceled_{false};
  int64_t last_display_tick_ = 0;
};

// The notifier of quiet mode: nothing reaches the console.
class QuietProgressNotification : public DefaultProgressNotification {
 public:
  using DefaultProgressNotification::DefaultProgressNotification;

  std::shared_ptr<ProgressNotification> StartProgress(std::string_view name, std::string_view message,
                                                      int64_t max_progress = -1) override;
  void Progress(std::string_view message, int64_t current, int64_t max) override;
  void Finish() override;
};

// Throws EKavoUserCanceled ("Action canceled by user") when the step was
// canceled.
void CheckCanceled(const ProgressNotification& step);

// Ends a progress line left without its line end on standard error, so
// that the next console text (an outcome line, a message on the same
// terminal) starts on a line of its own. Does nothing when none is open.
void EndProgressLine();

// Columns of the terminal on standard output; 80 when it is no terminal or
// reports fewer than 10 columns.
int ConsoleWidth();

// The process-wide notifier: from the start a console notifier when
// standard error is a terminal, else a quiet one (a file or a pipe would
// keep every redraw), whatever runs the process (the tool's commands, the
// interpreter mode). Quiet mode puts a quiet one in its place before any
// operation runs.
std::shared_ptr<ProgressNotification> ProgressNotifier();
void SetProgressNotifier(std::shared_ptr<ProgressNotification> notifier);
// Root notifiers: no name, no message, nothing printed until a step starts.
std::shared_ptr<ProgressNotification> NewConsoleProgressNotifier();
std::shared_ptr<ProgressNotification> NewQuietProgressNotifier();

// Test hooks: the monotonic clock (milliseconds) the console notifier
// reads to pace its redraws, and a reset to a fresh console notifier with
// the real clock and a console with no open progress line.
void SetProgressClockForTesting(std::function<int64_t()> clock_ms);
void ResetProgressForTesting();

}  // namespace kavo
