/*
 * Converts between UTF-8 and UTF-16 and builds caseless keys for names. Reading UTF-8 rests on
 * NextCodePoint, which refuses bad bytes without moving on, so each caller decides what becomes of
 * them; AppendUtf8 is the writing side. The key is made on a vector of code points: decode,
 * decompose, fold, decompose again, encode. The lookups behind it are binary searches, so the
 * included tables must stay sorted by code.
 */
#include "platform/unicode.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace kavo {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

}  // namespace

// The first byte gives the length, and a narrowed range for the second byte rules out the invalid
// forms. `pos` and `cp` are written only on success, so a caller that goes on after false must
// advance `pos` itself.
bool NextCodePoint(std::string_view text, size_t& pos, uint32_t& cp) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  if (pos >= text.size()) return false;
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  }
  size_t len;
  uint32_t value;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    // E0 with a second byte below A0 would be an overlong value under 0x800; ED with one above 9F
    // would be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    // F0 90 starts at U+10000, and F4 8F ends at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  // `pos` is below the size here, so the subtraction cannot wrap.
  if (len > text.size() - pos) return false;
  for (size_t i = 1; i < len; ++i) {
    const uint8_t b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  pos += len;
  return true;
}

bool IsValidUtf8(std::string_view text) {
  uint32_t cp;
  for (size_t pos = 0; pos < text.size();)
    if (!NextCodePoint(text, pos, cp)) return false;
  return true;
}

// Does not check `code`: a surrogate would be encoded as it stands, so Utf16ToUtf8 replaces lone
// ones first. U+00E9 gives C3 A9.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: four bytes give at most two units when valid, and a bad byte
  // gives one.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    uint32_t cp = 0;
    if (!NextCodePoint(text, pos, cp)) {
      cp = kReplacement;
      // Only one byte is skipped, so the next may start a valid sequence; a cut E2 82 gives two
      // replacements.
      ++pos;
    }
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits give D83D and its low ten bits DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      unit = kReplacement;
    }
    AppendUtf8(out, unit);
  }
  return out;
}

std::u16string Utf16FromLittleEndian(std::string_view bytes) {
  // The bytes are widened through uint8_t, since a negative char would fill the upper bits with
  // ones.
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                   (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string Utf16ToLittleEndian(std::u16string_view text) {
  std::string out(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<char>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return out;
}

// While the first byte left out is a continuation byte, the cut lies inside a sequence and moves
// back. For "ab" and C3 A9 with max_bytes 3, text[3] is A9, so the size becomes 2.
size_t Utf8PrefixSize(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

namespace {

// Only the first `length` entries of `sequence` count.
struct Decomposition {
  uint32_t code;
  uint8_t length;
  std::array<uint32_t, 4> sequence;
};
// Both ends of the range belong to it.
struct CombiningRange {
  uint32_t first;
  uint32_t last;
  uint8_t combining_class;
};
struct Folding {
  uint32_t code;
  uint32_t folded;
};

#include "platform/unicode_fold_tables.inc"

static_assert(kLongestDecomposition <= 4);

// Hangul syllables decompose by their formula, not by the tables.
constexpr uint32_t kHangulFirst = 0xAC00;
// 19 leads by 21 vowels by 28 trails.
constexpr uint32_t kHangulCount = 11172;
constexpr uint32_t kHangulLeadFirst = 0x1100;
constexpr uint32_t kHangulVowelFirst = 0x1161;
// One below the first trailing letter, because trail index 0 means that there is none.
constexpr uint32_t kHangulTrailFirst = 0x11A7;
constexpr uint32_t kHangulVowels = 21;
constexpr uint32_t kHangulTrails = 28;

// A byte that starts no UTF-8 sequence, carried beside the code points.
constexpr uint32_t kRawByte = 0x110000;

// Finds the last range that starts at or before `code`, then checks that `code` does not lie in
// the gap after it. Raw bytes have class 0, so marks are never sorted across them.
uint8_t CombiningClass(uint32_t code) {
  if (code < 0x300 || code >= kRawByte) return 0;
  const auto* it = std::upper_bound(std::begin(kCombiningClasses), std::end(kCombiningClasses), code,
                                    [](uint32_t c, const CombiningRange& r) { return c < r.first; });
  if (it == std::begin(kCombiningClasses)) return 0;
  --it;
  return code <= it->last ? it->combining_class : 0;
}

void AppendDecomposed(std::vector<uint32_t>& out, uint32_t code) {
  if (code < 0xC0 || code >= kRawByte) {
    out.push_back(code);
    return;
  }
  // U+D55C has index 10588: lead 18 is U+1112, vowel 0 is U+1161 and trail 4 is U+11AB.
  if (code >= kHangulFirst && code < kHangulFirst + kHangulCount) {
    const uint32_t index = code - kHangulFirst;
    out.push_back(kHangulLeadFirst + index / (kHangulVowels * kHangulTrails));
    out.push_back(kHangulVowelFirst + (index % (kHangulVowels * kHangulTrails)) / kHangulTrails);
    if (index % kHangulTrails != 0) out.push_back(kHangulTrailFirst + index % kHangulTrails);
    return;
  }
  const auto* it = std::lower_bound(std::begin(kDecompositions), std::end(kDecompositions), code,
                                    [](const Decomposition& d, uint32_t c) { return d.code < c; });
  if (it == std::end(kDecompositions) || it->code != code) {
    out.push_back(code);
    return;
  }
  // The sequence is not decomposed again, so a table entry must hold the full decomposition.
  out.insert(out.end(), it->sequence.begin(), it->sequence.begin() + it->length);
}

// The canonical order: each run of combining marks sorted by class, marks
// of one class keeping their order.
void ReorderMarks(std::vector<uint32_t>& codes) {
  for (size_t start = 0; start < codes.size();) {
    if (CombiningClass(codes[start]) == 0) {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < codes.size() && CombiningClass(codes[end]) != 0) ++end;
    const auto first = codes.begin() + static_cast<std::ptrdiff_t>(start);
    // The sort must be stable, as the order of two marks of one class tells texts apart.
    std::stable_sort(first, codes.begin() + static_cast<std::ptrdiff_t>(end),
                     [](uint32_t a, uint32_t b) { return CombiningClass(a) < CombiningClass(b); });
    start = end;
  }
}

std::vector<uint32_t> Decomposed(const std::vector<uint32_t>& codes) {
  std::vector<uint32_t> out;
  out.reserve(codes.size());
  for (const uint32_t code : codes) AppendDecomposed(out, code);
  // Runs after all codes are appended, since a mark out of one decomposition may have to be sorted
  // with marks that follow it in the input.
  ReorderMarks(out);
  return out;
}

uint32_t Folded(uint32_t code) {
  if (code < 0x80) return code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code;
  const auto* it = std::lower_bound(std::begin(kSimpleFolding), std::end(kSimpleFolding), code,
                                    [](const Folding& f, uint32_t c) { return f.code < c; });
  return it != std::end(kSimpleFolding) && it->code == code ? it->folded : code;
}

}  // namespace

std::string CaselessNameKey(std::string_view text) {
  std::vector<uint32_t> codes;
  codes.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    uint32_t code = 0;
    // A bad byte FF is carried as 0x1100FF, above all code points, so it stays distinct from real
    // characters and from other bad bytes.
    if (!NextCodePoint(text, pos, code)) code = kRawByte + static_cast<uint8_t>(text[pos++]);
    codes.push_back(code);
  }
  codes = Decomposed(codes);
  for (uint32_t& code : codes) code = Folded(code);
  // A folded code may itself have a decomposition or another combining class, so the form is
  // restored.
  codes = Decomposed(codes);
  std::string key;
  key.reserve(text.size());
  for (const uint32_t code : codes) {
    // AppendUtf8 would write four bytes for a carried raw byte; taking off the offset gives back
    // the one byte.
    if (code >= kRawByte) key += static_cast<char>(code - kRawByte);
    else AppendUtf8(key, code);
  }
  return key;
}

}  // namespace kavo
