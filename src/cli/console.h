#pragma once
// The front end's printing layer: every text the tool writes to the
// console goes through here.
//
// Standard output carries the rendered result document. With JSON output a
// caller parses standard output, so in JSON mode it carries that document
// and nothing else: every other console text (the refusal of an unknown
// action, the console logger, the report of an error that ends the run)
// goes to standard error instead. Commands get this by writing through
// ConsoleWriteLine rather than to stdout.
//
// Colours are written only to a terminal, and not when NO_COLOR is set: a
// script reading a pipe gets plain text.
//
// Outside text (action words, file names, package names, server texts)
// never reaches the terminal raw: a line that echoes it is built with
// ConsoleFormat, which shows the control characters of every text argument
// as "?" (ConsoleSafeText) and keeps the format, our own text, as it is.
//
// Write failures (a closed or full standard output) throw EInOutError.

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/ascii.h"
#include "platform/format.h"

namespace kavo {

enum class ConsoleColor { kDefault, kLightRed, kLightGreen, kLightGray, kLightCyan };

// JSON mode on or off; also points the console logger at standard error
// (on) or standard output (off).
void SetConsoleJsonMode(bool json);
bool ConsoleJsonMode();

// The stream of console text: standard output, standard error in JSON mode.
std::FILE* ConsoleStream();
// `text` and a line end on the console stream, in `color` on a terminal.
void ConsoleWriteLine(std::string_view text, ConsoleColor color = ConsoleColor::kDefault);
// `text` without a line end on the console stream, in `color` on a
// terminal: the start of a line that a later write finishes.
void ConsoleWrite(std::string_view text, ConsoleColor color = ConsoleColor::kDefault);
// `text` and a line end on standard error.
void ErrorWriteLine(std::string_view text);
// `text` as it is on standard error, flushed at once: a prompt, or the
// echo of hidden input, that the answer follows on the same line.
void ErrorWrite(std::string_view text);
// `text` as it is on standard output (the rendered result document).
void OutputWrite(std::string_view text);

// The arguments of ConsoleFormat: texts made safe, other values as they are.
inline std::string ConsoleSafeArg(std::string_view text) { return ConsoleSafeText(text); }
inline std::string ConsoleSafeArg(const std::string& text) { return ConsoleSafeText(text); }
inline std::string ConsoleSafeArg(const char* text) { return ConsoleSafeText(text != nullptr ? text : ""); }
inline std::string ConsoleSafeArg(char c) { return ConsoleSafeText(std::string_view(&c, 1)); }
template <typename T>
  requires(!std::is_convertible_v<const T&, std::string_view>)
const T& ConsoleSafeArg(const T& value) {
  return value;
}

// FormatUtf8 for a console line: `format` as it is, each text argument
// through ConsoleSafeText.
template <typename... Args>
std::string ConsoleFormat(std::string_view format, const Args&... args) {
  return FormatUtf8(format, ConsoleSafeArg(args)...);
}

// True when standard input and standard output are both a terminal: a
// program that reads the keyboard and draws on the screen can run.
bool StandardStreamsAreTerminal();
// True when standard error (where progress is drawn) is a terminal.
bool StandardErrorIsTerminal();
// True when the console stream (ConsoleStream) is a terminal.
bool ConsoleStreamIsTerminal();

// Test hook: replaces standard output and standard error (nullptr: the real
// ones again).
void SetConsoleStreamsForTesting(std::FILE* out, std::FILE* err);

}  // namespace kavo
