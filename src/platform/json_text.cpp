#include "platform/json_text.h"

#include <charconv>
#include <cmath>

#include "platform/json.h"
#include "platform/unicode.h"

namespace kavo {

void JsonAppendString(std::string_view text, std::string& out) {
  // Most texts need no escape and are UTF-8: copied as they are, which is
  // what the serializer writes for them; the others take its own way.
  bool ascii = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') {
      JsonAppendText(Json(text), out);
      return;
    }
    ascii = ascii && byte < 0x80;
  }
  if (!ascii && !IsValidUtf8(text)) {
    JsonAppendText(Json(text), out);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void JsonAppendInteger(int64_t value, std::string& out) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

void JsonAppendDouble(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The serializer's own number writer.
  char digits[64];
  const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace kavo
