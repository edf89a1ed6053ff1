#include "cli/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/logging.h"
#include "base/progress.h"
#include "platform/errors.h"
#include "platform/file_io.h"

namespace kavo {

namespace {

// Set on the main thread at start (and by tests) before anything prints.
struct ConsoleState {
  bool json = false;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
};

ConsoleState& State() {
  static ConsoleState state;
  return state;
}

std::FILE* Out() { return State().out != nullptr ? State().out : stdout; }
std::FILE* Err() { return State().err != nullptr ? State().err : stderr; }

std::string_view StreamName(std::FILE* stream) {
  if (stream == Err()) return "standard error";
  return "standard output";
}

void Write(std::FILE* stream, std::string_view text) {
  if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) ||
      std::fflush(stream) != 0) {
    const int err = errno;
    std::clearerr(stream);
    throw EInOutError("Unable to write to " + std::string(StreamName(stream)) + ": " + ErrnoText(err));
  }
}

std::string_view ColorSequence(ConsoleColor color) {
  switch (color) {
    case ConsoleColor::kLightRed:
      return "\x1b[91m";
    case ConsoleColor::kLightGreen:
      return "\x1b[92m";
    case ConsoleColor::kLightCyan:
      return "\x1b[96m";
    case ConsoleColor::kDefault:
      break;
  }
  return {};
}

bool IsTerminal(std::FILE* stream) {
  const int fd = ::fileno(stream);
  return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace

void SetConsoleJsonMode(bool json) {
  State().json = json;
  SetLoggerStream(json ? Err() : Out());
}

bool ConsoleJsonMode() { return State().json; }

std::FILE* ConsoleStream() { return State().json ? Err() : Out(); }

void ConsoleWriteLine(std::string_view text, ConsoleColor color) {
  std::FILE* stream = ConsoleStream();
  // A progress line left open on the terminal (or on the same stream) would
  // have this line run into it.
  if (stream == Err() || IsTerminal(stream)) EndProgressLine();
  const std::string_view sequence = ColorSequence(color);
  std::string line;
  if (!sequence.empty() && IsTerminal(stream)) {
    // Back to the terminal's own colour afterwards.
    line.append(sequence).append(text).append("\x1b[0m\n");
  } else {
    line.append(text).append("\n");
  }
  Write(stream, line);
}

void ErrorWriteLine(std::string_view text) {
  EndProgressLine();
  std::string line(text);
  line += '\n';
  Write(Err(), line);
}

void ErrorWrite(std::string_view text) { Write(Err(), text); }

void OutputWrite(std::string_view text) { Write(Out(), text); }

void SetConsoleStreamsForTesting(std::FILE* out, std::FILE* err) {
  State().out = out;
  State().err = err;
  SetLoggerStream(State().json ? Err() : Out());
}

}  // namespace kavo
