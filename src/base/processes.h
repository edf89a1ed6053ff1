#pragma once
// Child processes, the wait for a non-blocking socket connection, a test for
// other running instances of a program, and opening a document with the
// desktop's default application.
//
// A child is always started from an argument vector (posix_spawn): no shell
// ever reads its words, so a blank, quote or ";" inside an argument is just
// part of that argument. Secrets a child needs go through its standard input
// or a private file, never through its arguments, which every user of the
// machine can read in the process list.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "base/string_array.h"
#include "platform/errors.h"

namespace kavo {

// A child process could not be started (or waited for).
KAVO_EXCEPTION(EProcess, Exception);

// The default bound of what a child may write (ProcessOptions::max_output):
// far above what the programs the tool runs print.
inline constexpr size_t kMaxProcessOutput = size_t{16} << 20;

// Receives the child's output as it arrives, in chunks of any size.
using ProcessOutputEvent = std::function<void(std::string_view chunk)>;

struct ProcessOptions {
  // Folder the child starts in; empty: the caller's.
  std::string working_dir;
  // 1 or more: the child is killed (SIGKILL) when it has not ended after
  // that many milliseconds. 0 or less: no limit.
  int timeout_ms = 0;
  // Standard error goes into `output` with standard output (in the order
  // written); otherwise into `error_output`.
  bool merge_stderr = true;
  // Written to the child's standard input, which is then closed. Without
  // it the child reads /dev/null.
  std::optional<std::string> input;
  // Called with each chunk of `output` as it arrives.
  ProcessOutputEvent on_output;
  // The child shares the caller's terminal: it inherits this process's
  // standard input, output and error, so an interactive program (a
  // terminal editor) can read keys and draw. Nothing is captured then:
  // `output` and `error_output` stay empty, and `input`, `merge_stderr`
  // and `on_output` are not used.
  bool share_terminal = false;
  // What the child may write, standard output and error together: beyond
  // it the child is killed and the run throws EProcess. A child that writes
  // without end (a runaway opener, a hostile tool on PATH) must not grow
  // this process without limit.
  size_t max_output = kMaxProcessOutput;
  // The child's environment ("NAME=value" entries); without it, this
  // process's as it is when the child starts.
  std::optional<StringArray> environment;
};

struct ProcessResult {
  std::string output;
  std::string error_output;
  // The child's exit status; 128 + the signal number when a signal ended it
  // (a time-out gives 137, SIGKILL).
  int exit_code = 0;
  bool signaled = false;
  bool timed_out = false;
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the arguments
// that follow, waits for it to end and collects what it wrote. Output the
// child's own children write after it ended is not waited for. Throws
// EProcess naming the program when it cannot be started (not found, not
// executable, missing working folder), when the wait fails, or when the
// child writes more than `max_output` bytes (it is killed first).
ProcessResult RunProcess(const StringArray& argv, const ProcessOptions& options = {});

// Runs the command with standard output and standard error merged, without
// time limit unless `timeout_ms` is 1 or more, and gives everything it
// wrote with its exit status. When `working_folder_switch` is not empty the
// child runs in the folder of argv[0]. Throws EProcess as RunProcess.
ProcessResult RunCommandOutput(const StringArray& argv, const std::string& working_folder_switch, int timeout_ms);

// The full path of the first executable file named `name` in the folders of
// PATH; `name` itself when it holds a "/" and is executable; empty when none.
std::string FindExecutableOnPath(const std::string& name);

// True when a process other than this one runs a program whose file name
// (the name part of its first command-line argument, as the process table
// shows it) equals `exe_name`, both ASCII lower-cased.
bool ProcessExists(const std::string& exe_name);

// Waits until `socket`, connecting in non-blocking mode, has connected:
// true once it has; false when the connection failed (no message), when
// `timeout_ms` ran out (-1: no limit; a line "WaitForConnection: fpselect()
// timeout" is printed) or when the wait or the error read fails (a line
// naming the failure is printed). Lines go where the console logger prints.
bool WaitForConnection(int socket, int timeout_ms);

// Prints `message` alone on one line where the console logger prints
// (standard output unless the front end turned it elsewhere) when `level`
// reaches the console logger's threshold.
void LoggerPlain(std::string_view message, LogLevel level);

// The command that opens `document` with the desktop's default
// application: the first of "xdg-open", "kfmclient exec" and "gnome-open"
// found on PATH, followed by the document; empty when none is found.
StringArray DesktopOpenerCommand(const std::string& document);

// Finds the first desktop opener on PATH and starts a detached thread that
// sleeps `delay_ms` (at least 10) milliseconds and then opens `document`
// with it, in the environment of the call, waiting for it to end. A
// document made only of blanks and control characters is not opened.
// Failures are logged, never raised.
void OpenDocumentDelayed(const std::string& document, int delay_ms);

}  // namespace kavo
