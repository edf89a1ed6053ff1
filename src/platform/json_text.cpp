#include "platform/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/json.h"
#include "platform/unicode.h"

namespace kavo {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether one of the 8 bytes of `word` is one a JSON string does not hold
// as it is: a control character, '"' or '\\'. Each test finds exactly
// whether some byte equals or is below a value (bytes beyond ASCII never
// do), so that a text is looked at a word at a time, byte by byte only
// where one is.
bool WordNeedsAnEscape(uint64_t word) {
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  const uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const uint64_t is_quote = (quote - kOnes) & ~quote;
  const uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | is_quote | is_backslash) & kHighBits) != 0;
}

bool NeedsAnEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The escape of an ASCII byte the string does not hold as it is, as the
// serializer writes it.
void AppendEscape(unsigned char byte, std::string& out) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void JsonAppendString(std::string_view text, std::string& out) {
  // UTF-8 is copied as it is but for the escapes, which is what the
  // serializer writes for it; a text that is no UTF-8 takes the
  // serializer's own way (its replacement characters).
  const char* const data = text.data();
  const size_t size = text.size();
  const size_t start = out.size();
  out += '"';
  size_t copied = 0;  // bytes of `text` written so far
  const auto escape = [&](size_t i) {
    out.append(data + copied, i - copied);
    AppendEscape(static_cast<unsigned char>(data[i]), out);
    copied = i + 1;
  };
  // Checked once, from the first byte beyond ASCII: the bytes before it
  // are characters of their own.
  bool utf8_checked = false;
  const auto no_utf8_from = [&](size_t i) {
    utf8_checked = true;
    return !IsValidUtf8(text.substr(i));
  };
  const auto serializers = [&] {
    out.resize(start);
    JsonAppendText(Json(std::string(text)), out);
  };
  for (size_t i = 0; i < size; i += 8) {
    // The last word is filled up with blanks, which need nothing.
    const size_t count = std::min<size_t>(8, size - i);
    uint64_t word = kOnes * ' ';
    std::memcpy(&word, data + i, count);
    if (!utf8_checked && (word & kHighBits) != 0 && no_utf8_from(i)) return serializers();
    if (!WordNeedsAnEscape(word)) continue;
    for (size_t j = i; j < i + count; ++j) {
      if (NeedsAnEscape(static_cast<unsigned char>(data[j]))) escape(j);
    }
  }
  out.append(data + copied, size - copied);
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
