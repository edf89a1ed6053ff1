#pragma once
// Conversions between UTF-8, the tool's text form, and UTF-16, which a few
// outside formats carry (offline domain-join data, directory passwords,
// Windows resources, JSON escapes).
//
// Nothing here fails: a byte sequence that is no UTF-8 and a lone
// surrogate become U+FFFD, so a hostile text converts to a text of the same
// order of length. NUL characters are ordinary characters and are kept.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavo {

// The next code point of strict UTF-8 at `pos` (overlong forms, surrogates
// and values above U+10FFFF are invalid); false when the bytes there are
// no valid sequence, `pos` then unchanged.
bool NextCodePoint(std::string_view text, size_t& pos, uint32_t& cp);

// True when all of `text` is strict UTF-8 (see NextCodePoint).
bool IsValidUtf8(std::string_view text);

// The size of the longest prefix of `text` of at most `max_bytes` bytes
// that does not end inside a UTF-8 sequence (a cut that keeps a text
// valid).
size_t Utf8PrefixSize(std::string_view text, size_t max_bytes);

// `code` (at most U+10FFFF) appended to `out` in UTF-8.
void AppendUtf8(std::string& out, uint32_t code);

// UTF-16 of `text`; each byte that starts no valid sequence gives U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// UTF-8 of `text`; surrogate pairs join, a lone surrogate gives U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// The code units of little-endian `bytes`; an odd last byte is dropped.
std::u16string Utf16FromLittleEndian(std::string_view bytes);

// The little-endian bytes of `text`.
std::string Utf16ToLittleEndian(std::u16string_view text);

// `text` in a form in which two names that a case-blind file system takes
// for one are equal: canonically decomposed (NFD), case folded (Unicode's
// simple folding), and decomposed again: "A.txt" and "a.txt", or "d\u00e9"
// composed and decomposed, give one key; "\u00df" and "ss" two, as NTFS
// keeps them. Bytes that are no UTF-8 are kept as they are.
std::string CaselessNameKey(std::string_view text);

}  // namespace kavo
