/*
 * Encodes three bytes at a time into four characters and decodes them through a table built at
 * compile time. The URL functions are layers over the standard ones: they exchange two characters
 * and strip or restore the padding, leaving the rest of the checking to Base64Decode. Input that
 * is refused gives nullopt, with no partial result.
 */
#include "platform/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kavo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's sextet, -1 for a byte outside the alphabet: a signature is
// decoded for every record of an index.
constexpr std::array<int8_t, 256> kSextets = [] {
  std::array<int8_t, 256> table{};
  // Zero is a valid sextet (the letter A), so bytes outside the alphabet need a negative mark.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}();

// The cast keeps bytes of 128 and above from becoming negative indexes where char is signed.
int SextetOf(char c) { return kSextets[static_cast<uint8_t>(c)]; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four sextets: "foo" is 0x666F6F, giving
    // 25, 38, 61 and 47, or "Zm9v".
    const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: a lone "f" gives sextets 25 and 32, then two padding
    // characters, "Zg==".
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Blanks blanks) {
  std::string compact;
  if (blanks == Base64Blanks::kSkip && std::any_of(text.begin(), text.end(), IsBlank)) {
    compact.reserve(text.size());
    for (char c : text)
      if (!IsBlank(c)) compact += c;
    // From here on text views compact, which must therefore live until the function returns.
    text = compact;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  // Looks only at the last two characters. "Zg=A" counts one, which excuses just the fourth
  // character, so the "=" in third place is refused as outside the alphabet.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Every group but the last: four sextets, three bytes.
  const size_t whole = text.empty() ? 0 : text.size() - 4;
  size_t i = 0;
  for (; i < whole; i += 4) {
    const int a = SextetOf(text[i]), b = SextetOf(text[i + 1]), c = SextetOf(text[i + 2]), d = SextetOf(text[i + 3]);
    // A single -1 makes the combined value negative, so one test covers all four characters.
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto group = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    const char bytes[3] = {static_cast<char>(group >> 16), static_cast<char>((group >> 8) & 0xFF),
                           static_cast<char>(group & 0xFF)};
    out.append(bytes, 3);
  }
  // Handles the final group, the only one that may hold padding. Padding adds zero bits and its
  // bytes are not written: "Zg==" builds 0x660000 and only 0x66 comes out.
  for (; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int bits = 0;
      if (!(c == '=' && last && k >= 4 - padding)) {
        bits = SextetOf(c);
        if (bits < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(bits);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (!last || padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (!last || padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character beyond whole groups carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    // These must be refused before the exchange below, after which "+" and "/" would pass as
    // valid.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // "Zg" gets two characters of padding; the outer remainder turns 4 into 0 for whole groups.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return Base64Decode(standard);
}

}  // namespace kavo
