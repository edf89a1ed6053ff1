#pragma once
// ASCII-only text primitives shared by every layer: case of the letters
// A-Z, trimming of blanks and control characters, control characters made
// safe for a terminal, strict decimal numbers.
// Bytes of 128 and above are never letters here, so UTF-8 text passes
// through unchanged.

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace kavo {

constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "A".."Z" mapped to "a".."z"; every other byte unchanged.
constexpr char AsciiLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
// "a".."z" mapped to "A".."Z"; every other byte unchanged.
constexpr char AsciiUpper(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// The text with its ASCII letters lower-cased (upper-cased).
std::string AsciiLowerText(std::string_view text);
std::string AsciiUpperText(std::string_view text);

// Same length and the same bytes once ASCII letters are lower-cased.
bool EqualsNoCase(std::string_view a, std::string_view b);

// True for bytes 0 to 32: the blank and every control character but DEL.
constexpr bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The text without the bytes 0 to 32 at both ends.
std::string_view TrimBlanksAndControls(std::string_view text);

// Text from outside (messages from archives, indexes, servers, the command
// line) on its way to a terminal: control characters could drive it
// (escape sequences, a carriage return overwriting the line), so each one
// is shown as "?": bytes 0 to 31, DEL, and the C1 controls U+0080 to
// U+009F in their UTF-8 form (one "?" for the two bytes). A message keeps
// its line structure: line feeds and tabs stay, and a carriage return
// before a line feed is dropped (CR LF becomes LF).
void AppendConsoleText(std::string& out, std::string_view text);
std::string ConsoleSafeText(std::string_view text);

// The same for a text shown on one line (a file or member name, a progress
// line written in place): line feeds and tabs are shown as "?" too, so a
// name cannot start a line of its own.
void AppendConsoleLine(std::string& out, std::string_view text);
std::string ConsoleSafeLine(std::string_view text);

// Strict reading of a number: an optional sign ("+" or "-"), then what
// std::from_chars reads for T (for an integer type, decimal digits within
// T's range), nothing else (no blanks). False otherwise, `out` then being
// unspecified.
template <typename T>
bool ParseDecimal(std::string_view text, T& out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return false;
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace kavo
