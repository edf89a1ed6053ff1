#include "cli/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    case ConsoleColor::kLightGray:
      return "\x1b[37m";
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

// Colours go to a terminal only, and not even there when the user set
// NO_COLOR (whatever its value): some terminals and screen readers do
// not cope with them.
bool WantsColour(std::FILE* stream) { return std::getenv("NO_COLOR") == nullptr && IsTerminal(stream); }

// `text` then `line_end` on the console stream, coloured on a terminal.
void WriteConsoleText(std::string_view text, ConsoleColor color, std::string_view line_end) {
  std::FILE* stream = State().json ? Err() : Out();
  // A progress line left open on the terminal (or on the same stream) would
  // have this text run into it.
  if (stream == Err() || IsTerminal(stream)) EndProgressLine();
  const std::string_view sequence = ColorSequence(color);
  std::string line;
  if (!sequence.empty() && WantsColour(stream)) {
    // Back to the terminal's own colour afterwards.
    line.append(sequence).append(text).append("\x1b[0m").append(line_end);
  } else {
    line.append(text).append(line_end);
  }
  Write(stream, line);
}

}  // namespace

bool StandardStreamsAreTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

bool StandardErrorIsTerminal() { return IsTerminal(Err()); }

bool ConsoleStreamIsTerminal() { return IsTerminal(State().json ? Err() : Out()); }

void SetConsoleJsonMode(bool json) {
  State().json = json;
  SetLoggerStream(json ? Err() : Out());
}

bool ConsoleJsonMode() { return State().json; }

std::FILE* ConsoleStream() { return State().json ? Err() : Out(); }

void ConsoleWriteLine(std::string_view text, ConsoleColor color) { WriteConsoleText(text, color, "\n"); }

void ConsoleWrite(std::string_view text, ConsoleColor color) { WriteConsoleText(text, color, ""); }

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
