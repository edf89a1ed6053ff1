/*
 * Rewrites identifiers between snake_case and CamelCase byte by byte and looks names up in a list.
 */
#include "python/py_names.h"

#include "base/strings.h"
#include "platform/ascii.h"

namespace kavo {

std::string CamelCaseToSnakeCase(std::string_view text) { return StrToSnakeCase(text); }

std::string SnakeCaseToCamelCase(std::string_view text, bool capitalize_first) {
  std::string result;
  result.reserve(text.size());
  bool upper_next = capitalize_first;
  bool lower_next = true;
  for (const char c : text) {
    if (!IsAsciiUpper(c) && !IsAsciiLower(c) && !IsAsciiDigit(c)) {
      // Applies to leading separators too: "_name" gives "Name" even without `capitalize_first`.
      upper_next = true;
      lower_next = false;
      continue;
    }
    if (upper_next) {
      result += AsciiUpper(c);
      upper_next = false;
    } else if (lower_next) {
      result += AsciiLower(c);
    } else {
      result += c;
    }
    // Tests the input byte, so a whole upper-case run is lowered: "XMLParser" gives "xmlparser",
    // while "userName" stays as it is.
    lower_next = IsAsciiUpper(c);
    if (IsAsciiDigit(c)) upper_next = true;
  }
  return result;
}

bool StringInArray(std::string_view text, const StringArray& array) {
  return Contains(array, text);
}

}  // namespace kavo
