#pragma once
// The system's text toolbox.
//
// Texts are byte strings holding UTF-8; lengths, positions and counts are in
// bytes unless a function says characters. Positions are 1-based and 0 means
// not found; list indexes are 0-based and -1 means none. Character classes
// and case maps work on single bytes: an ASCII byte is classified as its
// character, a byte of 128 or more on its own is no letter, digit, blank,
// space or control character. "Folded" comparisons ignore the case of the
// ASCII letters only. Functions never change the caller's text unless they
// take it by non-const reference.
//
// Functions that take a list of characters (`chars`) test whether a byte is
// in it; their CharValidator forms test with the given function instead.
// The only errors raised are EJclStringError (StrReplace, StrMatches,
// StrEscapedToString) and the platform's file errors (FileToString,
// StringToFile).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/string_array.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"

namespace kavo {

KAVO_EXCEPTION(EJclStringError, Exception);

// A test on one byte.
using CharValidator = bool (*)(char);

// Options of StrReplace; combine with "|".
enum class ReplaceFlags : unsigned { kNone = 0, kReplaceAll = 1, kIgnoreCase = 2 };
constexpr ReplaceFlags operator|(ReplaceFlags a, ReplaceFlags b) {
  return static_cast<ReplaceFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasFlag(ReplaceFlags set, ReplaceFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

// ---------------------------------------------------------------------------
// Characters (one byte each)

// "A".."Z" mapped to "a".."z"; every other byte unchanged.
constexpr char CharLower(char c) { return AsciiLower(c); }
// "a".."z" mapped to "A".."Z"; every other byte unchanged.
constexpr char CharUpper(char c) { return AsciiUpper(c); }
// Lower-case letters upper-cased and upper-case letters lower-cased.
constexpr char CharToggleCase(char c) {
  return c >= 'a' && c <= 'z' ? CharUpper(c) : c >= 'A' && c <= 'Z' ? CharLower(c) : c;
}
// Equal bytes, or letters equal once lower-cased.
constexpr bool CharEqualNoCase(char a, char b) { return CharLower(a) == CharLower(b); }
// "A".."Z".
constexpr bool CharIsUpper(char c) { return IsAsciiUpper(c); }
// "a".."z".
constexpr bool CharIsLower(char c) { return IsAsciiLower(c); }
// An ASCII letter.
constexpr bool CharIsAlpha(char c) { return IsAsciiAlpha(c); }
// "0".."9".
constexpr bool CharIsDigit(char c) { return IsAsciiDigit(c); }
// An ASCII letter or digit.
constexpr bool CharIsAlphaNum(char c) { return CharIsAlpha(c) || CharIsDigit(c); }
// Bytes 0 to 31 and 127.
constexpr bool CharIsControl(char c) {
  return static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) == 127;
}
// Not a control byte.
constexpr bool CharIsPrintable(char c) { return !CharIsControl(c); }
// ASCII punctuation (the symbols $ + < = > ^ ` | ~ are not punctuation).
constexpr bool CharIsPunctuation(char c) {
  return std::string_view("!\"#%&'()*,-./:;?@[\\]_{}").find(c) != std::string_view::npos;
}
// Bytes 9 to 13 and 32 (white space).
constexpr bool CharIsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// A white-space character: bytes 9 to 13 and 32.
constexpr bool CharIsSpace(char c) { return CharIsWhiteSpace(c); }
// Space or tab.
constexpr bool CharIsBlank(char c) { return c == ' ' || c == '\t'; }
// CR or LF.
constexpr bool CharIsReturn(char c) { return c == '\r' || c == '\n'; }
// Byte 8.
constexpr bool CharIsBackspace(char c) { return c == '\b'; }
// "0".."9", "A".."F", "a".."f".
constexpr bool CharIsHexDigit(char c) {
  return CharIsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// A digit or the decimal separator ".".
constexpr bool CharIsNumber(char c) { return CharIsDigit(c) || c == '.'; }
// A digit, ".", "+" or "-".
constexpr bool CharIsNumberChar(char c) { return CharIsNumber(c) || c == '+' || c == '-'; }
// A digit or ".".
constexpr bool CharIsFracDigit(char c) { return CharIsDigit(c) || c == '.'; }
// "0".."9", "A".."Z", "a".."z" or "_".
constexpr bool CharIsValidIdentifierLetter(char c) { return CharIsAlphaNum(c) || c == '_'; }
// "*" or "?".
constexpr bool CharIsWildcard(char c) { return c == '*' || c == '?'; }
// Value 0..15 of a hexadecimal digit, 255 for any other byte.
constexpr uint8_t CharHex(char c) {
  return CharIsDigit(c) ? static_cast<uint8_t>(c - '0')
         : (c >= 'A' && c <= 'F') ? static_cast<uint8_t>(c - 'A' + 10)
         : (c >= 'a' && c <= 'f') ? static_cast<uint8_t>(c - 'a' + 10)
                                  : uint8_t{255};
}
// True when `c` is in `chars`.
bool ArrayContainsChar(std::string_view chars, char c);
// As above; `index` receives the 0-based index of its last occurrence, -1 when absent.
bool ArrayContainsChar(std::string_view chars, char c, int& index);

// ---------------------------------------------------------------------------
// Comparing and searching

// 0 when equal; else length of A minus length of B when they differ; else the
// difference of the first unequal bytes (compared lower-cased unless `case_sensitive`).
int StrCompare(std::string_view a, std::string_view b, bool case_sensitive);
// Compares A and B at positions start..start+count-1 (count cut to what B holds):
// 0 equal, else the first byte difference; -1 when a text is empty, -2 when the range passes A.
int StrCompareRange(std::string_view a, std::string_view b, size_t start, int count, bool case_sensitive);
// Index of the first entry of `list` that StrCompare finds equal to `text`, -1 when none.
int StrIndex(std::string_view text, TextList list, bool case_sensitive);
// True when StrIndex finds `text` in `list`.
bool StrIsOneOf(std::string_view text, TextList list, bool case_sensitive);

// First folded occurrence of `sub` at or after `start`; 0 when absent or `sub` is empty.
size_t StrFind(std::string_view sub, std::string_view text, size_t start = 1);
// First folded occurrence of `sub` in `text`; 0 when absent or `sub` is empty.
size_t StrIPos(std::string_view sub, std::string_view text);
// First exact occurrence of `sub` at or after `start`; 0 when absent or start is past the text.
size_t StrSearch(std::string_view sub, std::string_view text, size_t start = 1);
// Position of the n-th exact occurrence (each search one byte after the previous hit); 0 when fewer.
size_t StrNPos(std::string_view text, std::string_view sub, int n);
// As StrNPos, folded.
size_t StrNIPos(std::string_view text, std::string_view sub, int n);
// Position of the last exact occurrence of `sub`; 0 when none.
size_t StrLastPos(std::string_view sub, std::string_view text);
// Position of the last folded occurrence of `sub`; 0 when none.
size_t StrILastPos(std::string_view sub, std::string_view text);
// First position at or after `start` of the byte `c`.
size_t CharPos(std::string_view text, char c, size_t start = 1);
// As CharPos, ignoring the case of ASCII letters.
size_t CharIPos(std::string_view text, char c, size_t start = 1);
// Last position of `c`, searching from the end down to `start`.
size_t CharLastPos(std::string_view text, char c, size_t start = 1);

// Index of the first entry that begins `text` (an empty entry matches any text); -1 when none.
int StrPrefixIndex(std::string_view text, TextList prefixes);
// As StrPrefixIndex, folded.
int StrIPrefixIndex(std::string_view text, TextList prefixes);
// Index of the first entry that ends `text` (an empty entry matches any text); -1 when none.
int StrSuffixIndex(std::string_view text, TextList suffixes);
// As StrSuffixIndex, folded.
int StrISuffixIndex(std::string_view text, TextList suffixes);
// True when StrPrefixIndex finds an entry.
bool StrHasPrefix(std::string_view text, TextList prefixes);
// True when StrIPrefixIndex finds an entry.
bool StrIHasPrefix(std::string_view text, TextList prefixes);
// True when StrSuffixIndex finds an entry.
bool StrHasSuffix(std::string_view text, TextList suffixes);
// True when StrISuffixIndex finds an entry.
bool StrIHasSuffix(std::string_view text, TextList suffixes);

// First position at or after `start` where `pattern` fits, "*" and "?" each matching one byte; 0 when none.
size_t StrMatch(std::string_view pattern, std::string_view text, size_t start = 1);
// True when the text from `start` matches the whole pattern ("*" any run, "?" one byte).
// Throws EJclStringError for an empty pattern or a start outside a non-empty text.
bool StrMatches(std::string_view pattern, std::string_view text, size_t start = 1);

// Number of bytes equal to `c`.
size_t StrCharCount(std::string_view text, char c);
// Number of bytes in `chars`.
size_t StrCharsCount(std::string_view text, std::string_view chars);
// Number of bytes `accept` accepts.
size_t StrCharsCount(std::string_view text, CharValidator accept);
// Number of (overlapping) occurrences of `sub`; 0 when either is empty.
size_t StrStrCount(std::string_view text, std::string_view sub);

// ---------------------------------------------------------------------------
// Pieces of a text

// The first n bytes.
std::string StrLeft(std::string_view text, int n);
// The last n bytes.
std::string StrRight(std::string_view text, int n);
// n bytes from `start`.
std::string StrMid(std::string_view text, size_t start, int n);
// The bytes from `start` to the end.
std::string StrRestOf(std::string_view text, size_t start);
// The text without its last `count` bytes; empty when count is the length or more.
std::string StrChopRight(std::string_view text, int count);
// The text after the first folded occurrence of `sub`; empty when absent.
std::string StrAfter(std::string_view sub, std::string_view text);
// The text before the first folded occurrence of `sub`; the whole text when absent.
std::string StrBefore(std::string_view sub, std::string_view text);
// The bytes between the first `start` byte and the next `stop` byte; empty when either is missing.
std::string StrBetween(std::string_view text, char start, char stop);
// The text without `prefix` when it begins with it.
std::string StrRemovePrefix(std::string_view prefix, std::string_view text);
// The text without `suffix` when it ends with it.
std::string StrRemoveSuffix(std::string_view suffix, std::string_view text);
// The text with `prefix` added unless it already begins with it.
std::string StrEnsurePrefix(std::string_view prefix, std::string_view text);
// The text with `suffix` added unless it already ends with it.
std::string StrEnsureSuffix(std::string_view suffix, std::string_view text);

// ---------------------------------------------------------------------------
// Splitting and joining

// On a folded match of `separator`: left and right of it, true; else both empty, false.
bool StrSplitFirst(std::string_view separator, std::string_view text, std::string& left, std::string& right);
// Cuts from `text` the part before the first exact `separator` (and the separator);
// with no separator the whole text is returned and `text` becomes empty.
std::string StrToken(std::string& text, std::string_view separator);
// StrToken on a scan position: `rest` moves past the separator (or to the end).
std::string_view StrTokenAt(std::string_view& rest, std::string_view separator);
// Every StrToken piece of `text` in order, empty pieces included.
StringArray StrTokens(std::string_view text, std::string_view separator);
// `text` cut at every `separator`: n separators give n + 1 pieces, empty
// ones included ("" gives one empty piece, "a," gives "a" and "").
StringArray StrSplitAtEvery(std::string_view text, char separator);
// Appends `text` to `items`.
void StrArrayAppend(StringArray& items, std::string_view text);
// The non-empty StrToken pieces (trimmed of bytes 0..32 with `trim`); with a
// `max_count` above 0, the text left after that many items becomes one more item.
StringArray StrSplit(std::string_view text, std::string_view separator, bool trim = false, int max_count = 0);
// The non-empty lines; CR LF, CR and LF each end a line; lines are not trimmed.
StringArray StrSplitLines(std::string_view text);
// The items with `separator` between consecutive ones; "" for no items.
std::string StrJoin(std::string_view separator, TextList items);

// ---------------------------------------------------------------------------
// Changing a text

// Replaces the first (with kReplaceAll every) occurrence of `search` in place; matches never
// overlap. An empty search turns an empty text into `replacement` and throws EJclStringError otherwise.
void StrReplace(std::string& text, std::string_view search, std::string_view replacement,
                ReplaceFlags flags = ReplaceFlags::kNone);
// Copy with every byte `from` replaced by `to`.
std::string StrReplaceChar(std::string_view text, char from, char to);
// Replaces every byte `from` by `to` in place; the number of replacements (0 when from == to).
size_t CharReplace(std::string& text, char from, char to);
// Copy with every byte in `chars` replaced by `replacement`.
std::string StrReplaceChars(std::string_view text, std::string_view chars, char replacement);
// Copy with every byte `accept` accepts replaced by `replacement`.
std::string StrReplaceChars(std::string_view text, CharValidator accept, char replacement);
// Copy with every byte not in `chars` replaced by `replacement`.
std::string StrReplaceButChars(std::string_view text, std::string_view chars, char replacement);
// Copy with every byte `accept` rejects replaced by `replacement`.
std::string StrReplaceButChars(std::string_view text, CharValidator accept, char replacement);
// Copy without the bytes in `chars`.
std::string StrRemoveChars(std::string_view text, std::string_view chars);
// Copy without the bytes `accept` accepts.
std::string StrRemoveChars(std::string_view text, CharValidator accept);
// Copy with only the bytes in `chars`.
std::string StrKeepChars(std::string_view text, std::string_view chars);
// Copy with only the bytes `accept` accepts.
std::string StrKeepChars(std::string_view text, CharValidator accept);
// Only the digits, "+", "-" and ".".
std::string StrStripNonNumberChars(std::string_view text);

// Without the leading run of `c`.
std::string StrTrimCharLeft(std::string_view text, char c);
// Without the trailing run of `c`.
std::string StrTrimCharRight(std::string_view text, char c);
// Without the leading run of bytes in `chars`.
std::string StrTrimCharsLeft(std::string_view text, std::string_view chars);
// Without the leading run of bytes `accept` accepts.
std::string StrTrimCharsLeft(std::string_view text, CharValidator accept);
// Without the trailing run of bytes in `chars`.
std::string StrTrimCharsRight(std::string_view text, std::string_view chars);
// Without the trailing run of bytes `accept` accepts.
std::string StrTrimCharsRight(std::string_view text, CharValidator accept);
// Same as StrTrimCharsLeft.
std::string StrRemoveLeadingChars(std::string_view text, std::string_view chars);
// Same as StrTrimCharsLeft.
std::string StrRemoveLeadingChars(std::string_view text, CharValidator accept);
// Same as StrTrimCharsRight.
std::string StrRemoveEndChars(std::string_view text, std::string_view chars);
// Same as StrTrimCharsRight.
std::string StrRemoveEndChars(std::string_view text, CharValidator accept);

// `count` copies of `c`; empty when count is 0 or less.
std::string StrFillChar(char c, int count);
// The text `n` times; empty when n is 0 or less.
std::string StrRepeat(std::string_view text, int n);
// Fill before the text up to `width` UTF-8 characters; a wider text is returned whole.
std::string StrPadLeft(std::string_view text, int width, char fill = ' ');
// Fill after the text up to `width` UTF-8 characters; a wider text is returned whole.
std::string StrPadRight(std::string_view text, int width, char fill = ' ');
// Pads to `width` bytes, half the missing count (rounded down) before, the rest after.
std::string StrCenter(std::string_view text, int width, char fill = ' ');
// The bytes in reverse order.
std::string StrReverse(std::string_view text);
// Reverses the bytes of `text` in place.
void StrReverseInPlace(std::string& text);
// The first byte upper-cased.
std::string StrUpperFirst(std::string_view text);
// ASCII letters lower-cased, then the first byte upper-cased.
std::string StrProper(std::string_view text);
// The byte at `position` upper-cased; unchanged when the position is outside.
std::string StrUpperCharAt(std::string_view text, size_t position);
// The byte at `position` lower-cased; unchanged when the position is outside.
std::string StrLowerCharAt(std::string_view text, size_t position);
// The first byte and each byte after one of `delimiters` (not itself one) upper-cased.
std::string StrSmartCase(std::string_view text, std::string_view delimiters);
// Lower-case identifier with underscores at word boundaries ("XMLReader" gives "xml_reader").
std::string StrToSnakeCase(std::string_view text);
// `quote` added at the start and at the end where not already there; "" stays "".
std::string StrQuote(std::string_view text, char quote);
// The text between two double quotes.
std::string StrDoubleQuote(std::string_view text);
// The text between two single quotes.
std::string StrSingleQuote(std::string_view text);
// Without one enclosing pair of equal quotes (single or double).
std::string StrTrimQuotes(std::string_view text);
// Copies `count` bytes of `source` from `source_pos` over `dest` at `dest_pos` when both
// ranges lie inside their texts (true); otherwise changes nothing (false).
bool StrMove(std::string& dest, std::string_view source, size_t dest_pos, size_t source_pos, int count);
// Bytes from pairs of hex digits (odd length: a leading "0" is assumed); "" on any other byte.
std::string StrHexToBytes(std::string_view hex);
// C-style escapes for bytes 7..13, double quote and backslash; "\xNN" for other bytes below 32.
std::string StrStringToEscaped(std::string_view text);
// Reads C-style escapes back; throws EJclStringError for an octal value above 255.
std::string StrEscapedToString(std::string_view text);
// The path with "/" appended unless it is empty or ends with "/" or "\".
std::string IncludeTrailingSlash(std::string_view path);

// ---------------------------------------------------------------------------
// Words and identifiers

// Reads the word at `position` up to the next space, CR, LF or the end, and leaves
// `position` on that byte; true when the end was reached.
bool StrWord(std::string_view text, size_t& position, std::string& word);
// As above on a scan position, after skipping bytes 9..13 and 32.
bool StrWord(std::string_view& rest, std::string& word);
// Reads the run of identifier bytes at `position` and leaves `position` after it;
// true when the end was reached.
bool StrIdent(std::string_view text, size_t& position, std::string& ident);
// As above on a scan position, after skipping the bytes that are no identifier bytes.
bool StrIdent(std::string_view& rest, std::string& ident);
// Moves `position` past the run of bytes in `chars` that starts there.
void StrSkipChars(std::string_view text, size_t& position, std::string_view chars);
// Moves `position` past the run of bytes `accept` accepts that starts there.
void StrSkipChars(std::string_view text, size_t& position, CharValidator accept);
// Moves the scan position past the run of bytes in `chars` that starts there.
void StrSkipChars(std::string_view& rest, std::string_view chars);
// Moves the scan position past the run of bytes `accept` accepts that starts there.
void StrSkipChars(std::string_view& rest, CharValidator accept);

// ---------------------------------------------------------------------------
// Whole files

// The whole content of the file, a regular file no larger than its kind
// allows (ReadWholeFile); throws EFOpenError naming it otherwise.
std::string FileToString(const std::string& file_name, const FileKind& kind);
// Writes `content` to the file: appended with `append` (the file is created when missing),
// else replacing the file atomically. Throws EFCreateError naming the file.
void StringToFile(const std::string& file_name, std::string_view content, bool append = false);

}  // namespace kavo
