#include "platform/utf16.h"

#include <cstdint>

namespace kavo {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `at` and moves past it; an ill-formed sequence
// gives U+FFFD and moves one byte.
char32_t NextUtf8(std::string_view s, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  if (at + length > s.size()) {
    ++at;
    return kReplacement;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
    ++at;
    return kReplacement;
  }
  at += length;
  return cp;
}

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUnit(uint16_t unit, std::string& out) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

std::string Utf8ToUtf16Le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (size_t at = 0; at < utf8.size();) {
    const char32_t cp = NextUtf8(utf8, at);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      AppendUnit(static_cast<uint16_t>(0xD800 + (v >> 10)), out);
      AppendUnit(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)), out);
    } else {
      AppendUnit(static_cast<uint16_t>(cp), out);
    }
  }
  return out;
}

std::string Utf16LeToUtf8(std::string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  const size_t units = utf16.size() / 2;
  const auto unit = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(utf16[2 * i]) | (static_cast<uint8_t>(utf16[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    const uint16_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      AppendUtf8(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00), out);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      AppendUtf8(kReplacement, out);
    } else {
      AppendUtf8(u, out);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t before = at;
    if (NextUtf8(text, at) == kReplacement) {
      // U+FFFD written out is fine; a decoding failure moved one byte.
      if (at - before != 3) return false;
    }
  }
  return true;
}

}  // namespace kavo
