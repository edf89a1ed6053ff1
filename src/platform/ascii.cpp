/*
 * Changes case, compares and trims text byte by byte, and replaces control characters in text
 * bound for a terminal. The console functions all go through AppendFiltered, whose flag decides
 * whether line feeds and tabs survive; the two that return a string reserve the input's length,
 * which the filter never exceeds.
 */
#include "platform/ascii.h"

namespace kavo {

std::string AsciiLowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpperText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The result points into the caller's bytes and is valid only as long as they are.
std::string_view TrimBlanksAndControls(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

void AppendFiltered(std::string& out, std::string_view text, bool keep_line_breaks) {
  for (size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a byte of 0x80 or more would be negative and count as a control character
    // below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (keep_line_breaks && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (keep_line_breaks && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // The line feed that follows ends the line.
    } else if (c < 0x20 || c == 0x7f) {
      // A carriage return with no line feed after it ends up here as well.
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';
      // Skips the second byte of the pair, so C2 9B yields one "?" and not a stray 9B after it.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

void AppendConsoleText(std::string& out, std::string_view text) { AppendFiltered(out, text, true); }

void AppendConsoleLine(std::string& out, std::string_view text) { AppendFiltered(out, text, false); }

std::string ConsoleSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendConsoleText(out, text);
  return out;
}

std::string ConsoleSafeLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendConsoleLine(out, text);
  return out;
}

}  // namespace kavo
