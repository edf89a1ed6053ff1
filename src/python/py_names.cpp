#include "python/py_names.h"

#include <algorithm>

namespace kavo {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c + 32) : c; }
char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string CamelCaseToSnakeCase(std::string_view text) {
  std::string result;
  result.reserve(text.size() + text.size() / 2);
  bool previous_separator = false;
  bool previous_lower = false;
  bool previous_digit = false;
  bool skipped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool upper = IsUpper(c);
    const bool lower = IsLower(c);
    const bool digit = IsDigit(c);
    const bool underscore = c == '_';
    if (!upper && !lower && !digit && !underscore) {
      skipped = true;
      continue;
    }
    const bool next_is_lower = i + 1 < text.size() && IsLower(text[i + 1]);
    if (i > 0 && !previous_separator &&
        (skipped || (upper && (previous_lower || previous_digit)) || (lower && previous_digit) ||
         (digit && !previous_digit) || (upper && !previous_lower && next_is_lower))) {
      result += '_';
    }
    if (!(underscore && previous_separator)) result += ToLower(c);
    previous_separator = underscore || skipped;
    previous_lower = lower;
    previous_digit = digit;
    skipped = false;
  }
  return result;
}

std::string SnakeCaseToCamelCase(std::string_view text, bool capitalize_first) {
  std::string result;
  result.reserve(text.size());
  bool upper_next = capitalize_first;
  bool lower_next = true;
  for (const char c : text) {
    if (!IsUpper(c) && !IsLower(c) && !IsDigit(c)) {
      upper_next = true;
      lower_next = false;
      continue;
    }
    if (upper_next) {
      result += ToUpper(c);
      upper_next = false;
    } else if (lower_next) {
      result += ToLower(c);
    } else {
      result += c;
    }
    lower_next = IsUpper(c);
    if (IsDigit(c)) upper_next = true;
  }
  return result;
}

bool StringInArray(std::string_view text, const StringArray& array) {
  return std::find(array.begin(), array.end(), text) != array.end();
}

}  // namespace kavo
