#pragma once
// Credentials and prompts of the front end.
//
// A secret is looked up on the command line (with Base64 forms of the
// option names), then in the environment, the configuration or the current
// user, and as the last resort asked at a prompt. The credential getters
// themselves are members of KavoGetApp (defined in credentials.cpp); this
// header holds the two primitives they share with every other reader of a
// secret: the option lookup and the console input.
//
// Prompts, the echo of hidden input and the line end after it go to
// standard error, so that standard output keeps the result document alone.
// Answers are read from standard input with read(2), one byte at a time and
// without a buffer: a visible answer and a hidden one may follow each other
// on the same input, and hidden input switches the terminal mode under the
// reader's feet.
//
// End of input (standard input closed, exhausted or hung up) never makes a
// prompt wait: hidden input ends with the bytes read so far, and a prompt
// that cannot go on without an answer raises EKavoException "No answer on
// standard input for: <prompt>". A script run without a terminal and
// without the secret it needs therefore fails at once instead of hanging.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavo {

class CommandLine;

// --- option lookup -----------------------------------------------------------

// For each of `names` in order, the first of these that is present on the
// command line wins, even with an empty value:
//   1. the option `name` itself: its value, decoded from Base64 when `name`
//      ends in "64";
//   2. `name` with every "_" replaced by "-": its value as given;
//   3. `name` followed by "_64": its value decoded from Base64.
// A value that is not Base64 decodes to "". nullopt when no form of any
// name is present.
std::optional<std::string> FindOptionValueOrBase64(const CommandLine& options,
                                                   std::initializer_list<std::string_view> names);
// The same, with `default_value` when no form of any name is present.
std::string GetOptionValueOrBase64(const CommandLine& options, std::initializer_list<std::string_view> names,
                                   std::string_view default_value = {});

// The text up to its first line break (CR or LF); all of it without one.
std::string FirstLine(std::string_view text);

// The value of the environment variable `name`; empty when it is unset.
std::string EnvironmentValue(const char* name);

// --- console input -----------------------------------------------------------

// One line of standard input as typed (the terminal echoes it), without its
// line end (LF, or CR LF). False at end of input when not a byte was read;
// a last line without line end counts as a line.
bool ReadConsoleLine(std::string& line);

// Hidden input: standard input in raw mode (no echo, no line editing, no
// signal keys) while one byte at a time is read. A byte of 32 or more (127
// and the bytes of multi-byte characters included) is kept and echoed as
// "*" on standard error; byte 8 drops the last byte kept, if any, and is
// echoed as it is; 13 or 10 ends the input; 3 (Ctrl+C) or 27 (Escape)
// raise EKavoException "Ctrl+C"; other bytes are ignored. The terminal's
// attributes are restored on every way out. Standard input that is no
// terminal is read as it comes. Writes no prompt and no line end: the
// caller does. `end_of_input`, when given, tells whether the input ended
// without a line end.
std::string ReadConsolePassword(bool* end_of_input = nullptr);

// `prompt` on standard error, then one line of standard input; "" at end of
// input. For an answer that may be empty (a one-time code, ...).
std::string AskLine(std::string_view prompt);
// `prompt` on standard error, hidden input, a line end on standard error;
// the answer, empty or not, is asked once.
std::string AskPassword(std::string_view prompt);
// AskPassword repeated while the answer is empty. End of input with nothing
// typed raises "No answer on standard input for: <prompt>" followed by
// `way_out` (what to give instead, as without a terminal).
std::string AskPasswordUntilGiven(std::string_view prompt, std::string_view way_out = {});

// The error of a prompt that needs an answer when standard input is at its
// end: "No answer on standard input for: " and the prompt without its
// trailing ": ", then `way_out`.
[[noreturn]] void RaiseNoAnswer(std::string_view prompt, std::string_view way_out = {});

// --- secrets kept for the run ---------------------------------------------------


}  // namespace kavo
