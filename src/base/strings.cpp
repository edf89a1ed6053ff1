/*
 * Implements byte-wise text helpers: comparing, searching, cutting, splitting, replacing, padding,
 * escaping, scanning words and reading or writing whole files. Texts come in as views, and results
 * are mostly new strings; a few functions change a caller's string in place. Positions in a text
 * are 1-based with 0 for "not found", while list indexes are 0-based with -1 for none; StartIndex
 * and ToPosition convert between the outer positions and the inner offsets. Functions taking a set
 * of characters or a validator wrap it in a small functor and share one template. Scanners keep
 * their progress in the caller's position or view, so nothing is remembered between calls.
 */
#include "base/strings.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "resources/strings_messages.h"

namespace kavo {

namespace {

constexpr size_t npos = std::string_view::npos;

// Goes through unsigned char so that bytes from 0x80 up become 128 to 255 even where plain char is
// signed. The differences in StrCompare and the control-byte test in StrStringToEscaped depend on
// that.
int Byte(char c) { return static_cast<unsigned char>(c); }

// A difference of two lengths may not fit an int; clamping keeps its sign, which a plain cast
// could flip.
int ClampToInt(std::ptrdiff_t v) {
  return static_cast<int>(std::clamp<std::ptrdiff_t>(v, INT_MIN, INT_MAX));
}

// 0-based index of a 1-based start position; positions below 1 count as 1.
size_t StartIndex(size_t start) { return start == 0 ? 0 : start - 1; }

// Reads n bytes from both pointers without knowing any size, so the caller must have checked the
// lengths. With n of 0 it returns true, which is how FindFolded accepts a one-byte `sub` after
// testing its first byte.
bool EqualFolded(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (CharUpper(a[i]) != CharUpper(b[i])) return false;
  return true;
}

bool EqualFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualFolded(a.data(), b.data(), a.size());
}

// 0-based index of the first folded occurrence of `sub` at or after `from`.
size_t FindFolded(std::string_view text, std::string_view sub, size_t from) {
  // Both tests protect the lines below: the subtraction would wrap around for a longer `sub`, and
  // sub[0] needs a byte to read. An empty `sub` is therefore never found.
  if (sub.empty() || sub.size() > text.size()) return npos;
  const size_t last = text.size() - sub.size();
  // Both case forms of the first byte are computed once, so a position that cannot match is
  // rejected without calling EqualFolded.
  const char first_upper = CharUpper(sub[0]);
  const char first_lower = CharLower(sub[0]);
  // A `from` beyond `last` simply skips the loop, so callers may pass a start position past the
  // end of the text.
  for (size_t i = from; i <= last; ++i) {
    const char c = text[i];
    if (c != first_upper && c != first_lower) continue;
    if (EqualFolded(text.data() + i + 1, sub.data() + 1, sub.size() - 1)) return i;
  }
  return npos;
}

// Shifting by one frees 0 to mean "not found": index 0 becomes position 1, npos becomes 0.
size_t ToPosition(size_t index) { return index == npos ? 0 : index + 1; }

// The two forms of the character-class functions share one implementation.
struct InChars {
  // Only a view of the caller's set, so the functor must not outlive the call it is built for.
  std::string_view chars;
  bool operator()(char c) const { return chars.find(c) != npos; }
};
struct ByValidator {
  CharValidator accept;
  bool operator()(char c) const { return accept(c); }
};

// `keep` selects which side survives: true keeps the accepted bytes, false removes them. One loop
// thus serves both the StrKeepChars and the StrRemoveChars functions.
template <typename Accept>
std::string KeepIf(std::string_view text, Accept accept, bool keep) {
  std::string result;
  result.reserve(text.size());
  for (char c : text)
    if (accept(c) == keep) result.push_back(c);
  return result;
}

// With `replace_accepted` false the test is inverted and the bytes outside the class are
// overwritten, which is what StrReplaceButChars needs. The length never changes.
template <typename Accept>
std::string ReplaceIf(std::string_view text, Accept accept, bool replace_accepted, char replacement) {
  std::string result(text);
  for (char& c : result)
    if (accept(c) == replace_accepted) c = replacement;
  return result;
}

template <typename Accept>
size_t CountIf(std::string_view text, Accept accept) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), accept));
}

template <typename Accept>
std::string TrimLeftIf(std::string_view text, Accept accept) {
  size_t i = 0;
  while (i < text.size() && accept(text[i])) ++i;
  return std::string(text.substr(i));
}

template <typename Accept>
std::string TrimRightIf(std::string_view text, Accept accept) {
  size_t n = text.size();
  while (n > 0 && accept(text[n - 1])) --n;
  return std::string(text.substr(0, n));
}

// `position` is 1-based on entry and on return, and ends on the first byte not accepted or one
// past the end. Skipping blanks in "  x" moves it from 1 to 3. A position already past the end
// stays where it is.
template <typename Accept>
void SkipIf(std::string_view text, size_t& position, Accept accept) {
  size_t i = StartIndex(position);
  while (i < text.size() && accept(text[i])) ++i;
  position = i + 1;
}

template <typename Accept>
void SkipIf(std::string_view& rest, Accept accept) {
  size_t i = 0;
  while (i < rest.size() && accept(rest[i])) ++i;
  rest.remove_prefix(i);
}

// Stops at the first match, so the earlier list entry wins when several fit. The prefix, suffix
// and equality lookups below all depend on this order.
template <typename Match>
int FirstIndex(TextList list, Match match) {
  for (size_t i = 0; i < list.size(); ++i)
    if (match(list[i])) return static_cast<int>(i);
  return -1;
}

// Number of UTF-8 characters: a lead byte above 191 starts a character as
// long as its leading one bits say; every other byte counts as one.
size_t Utf8Length(std::string_view s) {
  size_t count = 0;
  // "é" is the bytes C3 A9: C3 has two leading one bits, so `i` moves by 2 and the count by 1. A
  // character cut off at the end of the text still counts as one, because `i` may step past the
  // size.
  for (size_t i = 0; i < s.size(); ++count) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    i += b >= 0xC0 ? static_cast<size_t>(std::countl_one(b)) : 1;
  }
  return count;
}

bool IsSpaceCrLf(char c) { return c == ' ' || c == '\r' || c == '\n'; }

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

}  // namespace

// ---------------------------------------------------------------------------
// Characters

bool ArrayContainsChar(std::string_view chars, char c) { return chars.find(c) != npos; }

// Unlike the two-argument form this one searches from the right, so `index` is the last
// occurrence: 'a' in "abca" gives 3. Without a match `index` becomes -1.
bool ArrayContainsChar(std::string_view chars, char c, int& index) {
  const size_t i = chars.rfind(c);
  index = i == npos ? -1 : static_cast<int>(i);
  return i != npos;
}

// ---------------------------------------------------------------------------
// Comparing and searching

int StrCompare(std::string_view a, std::string_view b, bool case_sensitive) {
  // Length decides before content, so this is not dictionary order: "b" against "aa" gives -1.
  // Only texts of equal length reach the byte loop, which can therefore index both with the same
  // `i`.
  if (a.size() != b.size())
    return ClampToInt(static_cast<std::ptrdiff_t>(a.size()) - static_cast<std::ptrdiff_t>(b.size()));
  for (size_t i = 0; i < a.size(); ++i) {
    const int x = Byte(case_sensitive ? a[i] : CharLower(a[i]));
    const int y = Byte(case_sensitive ? b[i] : CharLower(b[i]));
    if (x != y) return x - y;
  }
  return 0;
}

// Compares the same 1-based range of both texts. `count` is first cut to what `b` has left from
// `start`, and the range must then lie inside `a`, or the result is -2. With "abcd", "xbc", start
// 2 and count 5, two bytes remain in `b`, "bc" equals "bc", and the result is 0.
int StrCompareRange(std::string_view a, std::string_view b, size_t start, int count, bool case_sensitive) {
  if (a.empty() || b.empty()) return -1;
  if (start == 0) return -2;
  const size_t first = start - 1;
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  n = std::min(n, b.size() > first ? b.size() - first : 0);
  // The second test matters when `n` is 0 and `first` equals the size of `a`: the sum alone would
  // still pass, although the range starts past the last byte.
  if (first + n > a.size() || first >= a.size()) return -2;
  for (size_t i = first; i < first + n; ++i) {
    const int x = Byte(case_sensitive ? a[i] : CharLower(a[i]));
    const int y = Byte(case_sensitive ? b[i] : CharLower(b[i]));
    if (x != y) return x - y;
  }
  return 0;
}

int StrIndex(std::string_view text, TextList list, bool case_sensitive) {
  return FirstIndex(list, [&](std::string_view item) { return StrCompare(text, item, case_sensitive) == 0; });
}

bool StrIsOneOf(std::string_view text, TextList list, bool case_sensitive) {
  return StrIndex(text, list, case_sensitive) >= 0;
}

// Ignores letter case through FindFolded; StrSearch below is the exact counterpart with the same
// argument order.
size_t StrFind(std::string_view sub, std::string_view text, size_t start) {
  return ToPosition(FindFolded(text, sub, StartIndex(start)));
}

size_t StrIPos(std::string_view sub, std::string_view text) { return StrFind(sub, text, 1); }

size_t StrSearch(std::string_view sub, std::string_view text, size_t start) {
  const size_t from = StartIndex(start);
  // string_view::find reports an empty `sub` as found at `from`; returning early makes it "not
  // found", in line with StrFind.
  if (sub.empty() || from >= text.size()) return 0;
  return ToPosition(text.find(sub, from));
}

// Each search restarts one byte after the previous hit, not after its end, so occurrences may
// overlap: the second "aa" in "aaa" is at 2. A count below 1 never enters the loop and gives 0.
size_t StrNPos(std::string_view text, std::string_view sub, int n) {
  size_t position = 0;
  for (int i = 0; i < n; ++i) {
    position = StrSearch(sub, text, position + 1);
    if (position == 0) return 0;
  }
  return position;
}

size_t StrNIPos(std::string_view text, std::string_view sub, int n) {
  size_t position = 0;
  for (int i = 0; i < n; ++i) {
    position = StrFind(sub, text, position + 1);
    if (position == 0) return 0;
  }
  return position;
}

size_t StrLastPos(std::string_view sub, std::string_view text) {
  // rfind would report an empty `sub` at the very end of the text, which would come out as a
  // position past the last byte.
  if (sub.empty()) return 0;
  return ToPosition(text.rfind(sub));
}

size_t StrILastPos(std::string_view sub, std::string_view text) {
  if (sub.empty() || sub.size() > text.size()) return 0;
  // Starts one above the last offset where `sub` fits, because the condition decrements before the
  // body runs. This form also ends properly after offset 0, where an unsigned `i >= 0` would hold
  // forever.
  for (size_t i = text.size() - sub.size() + 1; i-- > 0;)
    if (EqualFolded(text.data() + i, sub.data(), sub.size())) return i + 1;
  return 0;
}

size_t CharPos(std::string_view text, char c, size_t start) {
  const size_t from = StartIndex(start);
  if (from >= text.size()) return 0;
  return ToPosition(text.find(c, from));
}

size_t CharIPos(std::string_view text, char c, size_t start) {
  const char upper = CharUpper(c);
  for (size_t i = StartIndex(start); i < text.size(); ++i)
    if (CharUpper(text[i]) == upper) return i + 1;
  return 0;
}

// `start` is the lower limit of the search, not its origin: the scan runs backwards from the end
// of the text and stops at `start`.
size_t CharLastPos(std::string_view text, char c, size_t start) {
  const size_t from = StartIndex(start);
  for (size_t i = text.size(); i-- > from;)
    if (text[i] == c) return i + 1;
  return 0;
}

// An empty prefix fits every text, so an empty entry in the list hides the entries after it. The
// same holds for the other prefix and suffix lookups.
int StrPrefixIndex(std::string_view text, TextList prefixes) {
  return FirstIndex(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

int StrIPrefixIndex(std::string_view text, TextList prefixes) {
  return FirstIndex(prefixes, [&](std::string_view p) {
    return p.size() <= text.size() && EqualFolded(text.substr(0, p.size()), p);
  });
}

int StrSuffixIndex(std::string_view text, TextList suffixes) {
  return FirstIndex(suffixes, [&](std::string_view s) { return text.ends_with(s); });
}

int StrISuffixIndex(std::string_view text, TextList suffixes) {
  return FirstIndex(suffixes, [&](std::string_view s) {
    // The size test has to come first: for a suffix longer than the text the subtraction would
    // wrap around and substr would throw.
    return s.size() <= text.size() && EqualFolded(text.substr(text.size() - s.size()), s);
  });
}

bool StrHasPrefix(std::string_view text, TextList prefixes) { return StrPrefixIndex(text, prefixes) >= 0; }
bool StrIHasPrefix(std::string_view text, TextList prefixes) { return StrIPrefixIndex(text, prefixes) >= 0; }
bool StrHasSuffix(std::string_view text, TextList suffixes) { return StrSuffixIndex(text, suffixes) >= 0; }
bool StrIHasSuffix(std::string_view text, TextList suffixes) { return StrISuffixIndex(text, suffixes) >= 0; }

// A byte accepted by CharIsWildcard stands for exactly one byte of the text, never for a run. The
// pattern may end before the text does, since this is a search that returns the position of the
// first hit.
size_t StrMatch(std::string_view pattern, std::string_view text, size_t start) {
  if (pattern.empty() || pattern.size() > text.size()) return 0;
  const size_t last = text.size() - pattern.size();
  for (size_t i = StartIndex(start); i <= last; ++i) {
    size_t k = 0;
    while (k < pattern.size() && (CharIsWildcard(pattern[k]) || pattern[k] == text[i + k])) ++k;
    if (k == pattern.size()) return i + 1;
  }
  return 0;
}

// The pattern has to cover everything from `start` to the end of the text. The order of the checks
// is part of the behaviour: "*" succeeds even for an empty text or a bad `start`, and an empty
// text returns false before `start` is checked, so only a non-empty text can raise the range
// error.
bool StrMatches(std::string_view pattern, std::string_view text, size_t start) {
  if (pattern.empty()) throw EJclStringError(std::string(kRsBlankSearchString));
  if (pattern == "*") return true;
  if (text.empty()) return false;
  if (start < 1 || start > text.size()) throw EJclStringError(std::string(kRsArgumentOutOfRange));
  size_t t = start - 1;
  size_t p = 0;
  size_t star = npos;  // pattern index of the last "*" met
  size_t mark = 0;     // text index that "*" was last tried from
  // Going back to the last "*" alone is enough, as an earlier one never needs to take more. For
  // "a*bc" on "abbc", "*" first takes nothing and "b" matches, but "c" fails on the second "b";
  // "*" then takes the first "b", and "bc" matches the rest.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != npos) {
      // Let the last "*" swallow one more byte and try again from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so the pattern matches only if nothing but "*" was left of it, as
  // with "a*" on "a".
  return p == pattern.size();
}

size_t StrCharCount(std::string_view text, char c) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

size_t StrCharsCount(std::string_view text, std::string_view chars) { return CountIf(text, InChars{chars}); }
size_t StrCharsCount(std::string_view text, CharValidator accept) { return CountIf(text, ByValidator{accept}); }

// Each search goes on one byte after the previous hit, so overlapping occurrences count: "aa" is
// in "aaa" twice.
size_t StrStrCount(std::string_view text, std::string_view sub) {
  if (text.empty() || sub.empty() || sub.size() > text.size()) return 0;
  if (sub.size() == 1) return StrCharCount(text, sub[0]);
  size_t count = 0;
  for (size_t hit = text.find(sub); hit != npos; hit = text.find(sub, hit + 1)) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Pieces of a text

std::string StrLeft(std::string_view text, int n) {
  // Must precede the cast: a negative count turned into size_t would be huge and return the whole
  // text. A count above the length is cut by substr.
  if (n <= 0) return {};
  return std::string(text.substr(0, static_cast<size_t>(n)));
}

std::string StrRight(std::string_view text, int n) {
  if (n <= 0) return {};
  const size_t k = std::min(text.size(), static_cast<size_t>(n));
  return std::string(text.substr(text.size() - k));
}

std::string StrMid(std::string_view text, size_t start, int n) {
  const size_t from = StartIndex(start);
  // substr throws for a start beyond the end, so that case is answered with an empty text first.
  if (n <= 0 || from >= text.size()) return {};
  return std::string(text.substr(from, static_cast<size_t>(n)));
}

std::string StrRestOf(std::string_view text, size_t start) {
  const size_t from = StartIndex(start);
  if (from >= text.size()) return {};
  return std::string(text.substr(from));
}

std::string StrChopRight(std::string_view text, int count) {
  if (count <= 0) return std::string(text);
  const size_t k = static_cast<size_t>(count);
  // Chopping as much as there is, or more, leaves nothing; the test also keeps the subtraction
  // below from wrapping around.
  if (k >= text.size()) return {};
  return std::string(text.substr(0, text.size() - k));
}

// Finds the first `sub` without regard to letter case. A missing `sub` gives an empty text here,
// whereas StrBefore returns the whole text, so the two results only add up when `sub` occurs.
std::string StrAfter(std::string_view sub, std::string_view text) {
  const size_t i = FindFolded(text, sub, 0);
  if (i == npos) return {};
  return std::string(text.substr(i + sub.size()));
}

std::string StrBefore(std::string_view sub, std::string_view text) {
  const size_t i = FindFolded(text, sub, 0);
  return std::string(i == npos ? text : text.substr(0, i));
}

// The search for `stop` begins after `start`, so both may be the same character: with a single
// quote for both, "a'b'c" gives "b". If either is missing the result is empty, just as for two
// adjacent delimiters.
std::string StrBetween(std::string_view text, char start, char stop) {
  const size_t i = text.find(start);
  if (i == npos) return {};
  const size_t j = text.find(stop, i + 1);
  if (j == npos) return {};
  return std::string(text.substr(i + 1, j - i - 1));
}

std::string StrRemovePrefix(std::string_view prefix, std::string_view text) {
  // Exact case, and at most one occurrence is removed: "a" taken from "aab" leaves "ab".
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

std::string StrRemoveSuffix(std::string_view suffix, std::string_view text) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

std::string StrEnsurePrefix(std::string_view prefix, std::string_view text) {
  if (text.starts_with(prefix)) return std::string(text);
  std::string result;
  result.reserve(prefix.size() + text.size());
  return result.append(prefix).append(text);
}

std::string StrEnsureSuffix(std::string_view suffix, std::string_view text) {
  if (text.ends_with(suffix)) return std::string(text);
  std::string result;
  result.reserve(suffix.size() + text.size());
  return result.append(text).append(suffix);
}

// ---------------------------------------------------------------------------
// Splitting and joining

bool StrSplitFirst(std::string_view separator, std::string_view text, std::string& left, std::string& right) {
  // The separator is matched without regard to letter case, unlike in StrTokenAt and StrToken. An
  // empty separator counts as not found, so both outputs are cleared.
  const size_t i = FindFolded(text, separator, 0);
  if (i == npos) {
    left.clear();
    right.clear();
    return false;
  }
  // `text` may view `left` or `right`: read both pieces before either changes.
  std::string after(text.substr(i + separator.size()));
  left.assign(text.substr(0, i));
  right = std::move(after);
  return true;
}

// Cuts the next piece off the front of `rest`, together with the separator behind it: "a,b" yields
// "a" and leaves "b". The piece is a view of the same storage as `rest` and lives no longer than
// that.
std::string_view StrTokenAt(std::string_view& rest, std::string_view separator) {
  // find would locate an empty separator at 0 and take nothing off `rest`, so the loops in
  // StrTokens and StrSplit would never end. Treating it as absent returns the whole rest as one
  // piece.
  const size_t i = separator.empty() ? npos : rest.find(separator);
  std::string_view piece;
  if (i == npos) {
    piece = rest;
    rest.remove_prefix(rest.size());
  } else {
    piece = rest.substr(0, i);
    rest.remove_prefix(i + separator.size());
  }
  return piece;
}

std::string StrToken(std::string& text, std::string_view separator) {
  const size_t i = separator.empty() ? npos : text.find(separator);
  // The last piece moves out and leaves `text` empty, which is how a caller can tell that no more
  // text remains.
  if (i == npos) return std::exchange(text, std::string());
  std::string piece = text.substr(0, i);
  text.erase(0, i + separator.size());
  return piece;
}

// Empty pieces between separators are kept, but the loop ends as soon as the rest is empty, so a
// closing separator adds no item: "a,,b," gives "a", "" and "b". An empty text gives no items.
StringArray StrTokens(std::string_view text, std::string_view separator) {
  StringArray result;
  while (!text.empty()) result.emplace_back(StrTokenAt(text, separator));
  return result;
}

// Unlike StrTokens, n separators always give n + 1 parts: "a," gives "a" and "", and an empty text
// gives a single empty part.
StringArray StrSplitAtEvery(std::string_view text, char separator) {
  StringArray parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

void StrArrayAppend(StringArray& items, std::string_view text) { items.emplace_back(text); }

// `max_count` limits the pieces cut off, not the size of the result: what is left follows as one
// more item with its separators intact. "a,b,c,d" with a limit of 2 gives "a", "b" and "c,d". A
// limit of 0 or less means no limit.
StringArray StrSplit(std::string_view text, std::string_view separator, bool trim, int max_count) {
  StringArray result;
  while (!text.empty()) {
    const std::string_view piece = StrTokenAt(text, separator);
    // Emptiness is tested before trimming, so a piece that trims down to nothing still becomes an
    // empty item.
    if (piece.empty()) continue;
    result.emplace_back(trim ? TrimBlanksAndControls(piece) : piece);
    if (max_count > 0 && result.size() >= static_cast<size_t>(max_count) && !text.empty()) {
      result.emplace_back(trim ? TrimBlanksAndControls(text) : text);
      break;
    }
  }
  return result;
}

StringArray StrSplitLines(std::string_view text) {
  // Every CR LF, CR and LF ends a line and empty lines are dropped, so any
  // run of CR and LF bytes simply separates two lines.
  StringArray lines;
  size_t begin = 0;
  // Runs one step past the last byte so that the end of the text closes the final line. In
  // "a\r\nb" the CR closes "a", the LF finds nothing since `begin`, and the extra step adds "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !CharIsReturn(text[i])) continue;
    if (i > begin) lines.emplace_back(text.substr(begin, i - begin));
    begin = i + 1;
  }
  return lines;
}

std::string StrJoin(std::string_view separator, TextList items) {
  if (items.empty()) return {};
  // The early return above matters here: with no items, size() - 1 would wrap around. The sum is
  // the exact final length, so the appends do not reallocate.
  size_t total = separator.size() * (items.size() - 1);
  for (std::string_view item : items) total += item.size();
  std::string result;
  result.reserve(total);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) result.append(separator);
    result.append(items[i]);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Changing a text

void StrReplace(std::string& text, std::string_view search, std::string_view replacement, ReplaceFlags flags) {
  // An empty search text is accepted only when `text` is empty too, and the replacement then
  // becomes the whole text. For a non-empty text it raises an error, as there is no defined place
  // to replace.
  if (search.empty()) {
    if (!text.empty()) throw EJclStringError(std::string(kRsBlankSearchString));
    text.assign(replacement);
    return;
  }
  const bool all = HasFlag(flags, ReplaceFlags::kReplaceAll);
  const bool ignore_case = HasFlag(flags, ReplaceFlags::kIgnoreCase);
  const std::string_view source = text;
  auto find = [&](size_t from) { return ignore_case ? FindFolded(source, search, from) : source.find(search, from); };

  size_t hit = find(0);
  if (hit == npos) return;
  // One output buffer, sized for the text and grown geometrically by append;
  // `search` and `replacement` may view `text`, which stays intact until the end.
  std::string out;
  // Cannot wrap around, because a hit exists and `search` is therefore no longer than the source.
  out.reserve(source.size() - search.size() + replacement.size());
  size_t copied = 0;
  while (hit != npos) {
    out.append(source.substr(copied, hit - copied));
    out.append(replacement);
    copied = hit + search.size();
    if (!all) break;
    // Continues in the source behind the hit, so inserted text is never searched again: replacing
    // "a" by "aa" ends, and "aaa" with "aa" replaced by "b" becomes "ba".
    hit = find(copied);
  }
  out.append(source.substr(copied));
  text = std::move(out);
}

std::string StrReplaceChar(std::string_view text, char from, char to) {
  std::string result(text);
  std::replace(result.begin(), result.end(), from, to);
  return result;
}

size_t CharReplace(std::string& text, char from, char to) {
  // Replacing a character by itself reports 0 however often it occurs, so a non-zero result means
  // that the text changed.
  if (from == to) return 0;
  size_t count = 0;
  for (char& c : text) {
    if (c == from) {
      c = to;
      ++count;
    }
  }
  return count;
}

std::string StrReplaceChars(std::string_view text, std::string_view chars, char replacement) {
  return ReplaceIf(text, InChars{chars}, true, replacement);
}
std::string StrReplaceChars(std::string_view text, CharValidator accept, char replacement) {
  return ReplaceIf(text, ByValidator{accept}, true, replacement);
}
std::string StrReplaceButChars(std::string_view text, std::string_view chars, char replacement) {
  return ReplaceIf(text, InChars{chars}, false, replacement);
}
std::string StrReplaceButChars(std::string_view text, CharValidator accept, char replacement) {
  return ReplaceIf(text, ByValidator{accept}, false, replacement);
}
std::string StrRemoveChars(std::string_view text, std::string_view chars) {
  return KeepIf(text, InChars{chars}, false);
}
std::string StrRemoveChars(std::string_view text, CharValidator accept) {
  return KeepIf(text, ByValidator{accept}, false);
}
std::string StrKeepChars(std::string_view text, std::string_view chars) { return KeepIf(text, InChars{chars}, true); }
std::string StrKeepChars(std::string_view text, CharValidator accept) {
  return KeepIf(text, ByValidator{accept}, true);
}
std::string StrStripNonNumberChars(std::string_view text) { return KeepIf(text, CharIsNumberChar, true); }

std::string StrTrimCharLeft(std::string_view text, char c) {
  return TrimLeftIf(text, [c](char x) { return x == c; });
}
std::string StrTrimCharRight(std::string_view text, char c) {
  return TrimRightIf(text, [c](char x) { return x == c; });
}
std::string StrTrimCharsLeft(std::string_view text, std::string_view chars) {
  return TrimLeftIf(text, InChars{chars});
}
std::string StrTrimCharsLeft(std::string_view text, CharValidator accept) {
  return TrimLeftIf(text, ByValidator{accept});
}
std::string StrTrimCharsRight(std::string_view text, std::string_view chars) {
  return TrimRightIf(text, InChars{chars});
}
std::string StrTrimCharsRight(std::string_view text, CharValidator accept) {
  return TrimRightIf(text, ByValidator{accept});
}
std::string StrRemoveLeadingChars(std::string_view text, std::string_view chars) {
  return StrTrimCharsLeft(text, chars);
}
std::string StrRemoveLeadingChars(std::string_view text, CharValidator accept) {
  return StrTrimCharsLeft(text, accept);
}
std::string StrRemoveEndChars(std::string_view text, std::string_view chars) {
  return StrTrimCharsRight(text, chars);
}
std::string StrRemoveEndChars(std::string_view text, CharValidator accept) {
  return StrTrimCharsRight(text, accept);
}

std::string StrFillChar(char c, int count) {
  if (count <= 0) return {};
  return std::string(static_cast<size_t>(count), c);
}

std::string StrRepeat(std::string_view text, int n) {
  if (n <= 0 || text.empty()) return {};
  std::string result;
  result.reserve(text.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) result.append(text);
  return result;
}

// `width` counts UTF-8 characters through Utf8Length, not bytes: "é" padded to 3 gets two fill
// bytes although it already takes two bytes itself. A text that is wide enough comes back uncut.
std::string StrPadLeft(std::string_view text, int width, char fill) {
  const size_t length = Utf8Length(text);
  if (width <= 0 || length >= static_cast<size_t>(width)) return std::string(text);
  std::string result(static_cast<size_t>(width) - length, fill);
  return result.append(text);
}

std::string StrPadRight(std::string_view text, int width, char fill) {
  const size_t length = Utf8Length(text);
  std::string result(text);
  if (width > 0 && length < static_cast<size_t>(width)) result.append(static_cast<size_t>(width) - length, fill);
  return result;
}

std::string StrCenter(std::string_view text, int width, char fill) {
  if (width <= 0 || text.size() >= static_cast<size_t>(width)) return std::string(text);
  const size_t missing = static_cast<size_t>(width) - text.size();
  // An odd remainder goes to the right: "ab" centred in 5 misses 3, of which 1 goes before and 2
  // after. The width is measured in bytes here.
  const size_t before = missing / 2;
  std::string result(before, fill);
  result.append(text);
  result.append(missing - before, fill);
  return result;
}

std::string StrReverse(std::string_view text) { return std::string(text.rbegin(), text.rend()); }

void StrReverseInPlace(std::string& text) { std::reverse(text.begin(), text.end()); }

std::string StrUpperFirst(std::string_view text) {
  std::string result(text);
  if (!result.empty()) result[0] = CharUpper(result[0]);
  return result;
}

std::string StrProper(std::string_view text) {
  std::string result(text);
  // Lowers everything first, then raises the first byte alone, so "hELLO wORLD" becomes "Hello
  // world".
  for (char& c : result) c = CharLower(c);
  if (!result.empty()) result[0] = CharUpper(result[0]);
  return result;
}

std::string StrUpperCharAt(std::string_view text, size_t position) {
  std::string result(text);
  if (position >= 1 && position <= result.size()) result[position - 1] = CharUpper(result[position - 1]);
  return result;
}

std::string StrLowerCharAt(std::string_view text, size_t position) {
  std::string result(text);
  if (position >= 1 && position <= result.size()) result[position - 1] = CharLower(result[position - 1]);
  return result;
}

std::string StrSmartCase(std::string_view text, std::string_view delimiters) {
  std::string result(text);
  for (size_t i = 0; i < result.size(); ++i) {
    // A letter is raised only directly behind a delimiter, and the other letters keep their case:
    // "foo-bAR" with "-" becomes "Foo-BAR". The `i > 0` test guards the look back at text[i - 1].
    const bool after_delimiter = i > 0 && ArrayContainsChar(delimiters, text[i - 1]) &&
                                 !ArrayContainsChar(delimiters, text[i]);
    if (i == 0 || after_delimiter) result[i] = CharUpper(result[i]);
  }
  return result;
}

// Walks the bytes once and puts "_" before one that begins a new word, judged by the class of the
// previous accepted byte and by whether the next byte is lower case. "HTTPServer2Go" becomes
// "http_server_2_go": the "S" begins a word because a lower-case letter follows it, while the "T"
// and "P" before it do not.
std::string StrToSnakeCase(std::string_view text) {
  std::string result;
  result.reserve(text.size() + text.size() / 2);
  bool last_lower = false;
  bool last_digit = false;
  bool gap = false;   // a dropped byte since the last accepted one
  bool hold = false;  // the previous accepted byte already marked a boundary
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool upper = CharIsUpper(c);
    const bool lower = CharIsLower(c);
    const bool digit = CharIsDigit(c);
    const bool underscore = c == '_';
    if (!upper && !lower && !digit && !underscore) {
      gap = true;
      continue;
    }
    if (i > 0 && !hold) {
      const bool next_is_lower = i + 1 < text.size() && CharIsLower(text[i + 1]);
      // In order: something was dropped, a capital after a lower-case letter or digit, a
      // lower-case letter after a digit, the first digit of a number, and the last capital of a
      // run when it leads a lower-case word.
      if (gap || (upper && (last_lower || last_digit)) || (lower && last_digit) || (digit && !last_digit) ||
          (upper && !last_lower && next_is_lower))
        result.push_back('_');
    }
    // A second underscore in a row is dropped, so "a__b" becomes "a_b".
    if (!(underscore && hold)) result.push_back(CharLower(c));
    // After a gap or an underscore the boundary is already written, so the next byte must not add
    // another: "foo 2D" becomes "foo_2d", without a break between "2" and "D".
    hold = gap || underscore;
    last_lower = lower;
    last_digit = digit;
    gap = false;
  }
  return result;
}

// Adds only the quotes that are missing at either end, so quoting a quoted text again changes
// nothing, and an empty text stays empty. StrDoubleQuote and StrSingleQuote add both quotes
// unconditionally, so there an empty text becomes a pair of quotes.
std::string StrQuote(std::string_view text, char quote) {
  if (text.empty()) return {};
  std::string result;
  result.reserve(text.size() + 2);
  if (text.front() != quote) result.push_back(quote);
  result.append(text);
  if (text.back() != quote) result.push_back(quote);
  return result;
}

std::string StrDoubleQuote(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  return result.append(1, '"').append(text).append(1, '"');
}

std::string StrSingleQuote(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  return result.append(1, '\'').append(text).append(1, '\'');
}

std::string StrTrimQuotes(std::string_view text) {
  // At least two bytes are required because a lone quote would count as both ends. Only one pair
  // is taken off, and both ends must be the same kind of quote.
  if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\''))
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

// Overwrites `count` bytes inside `dest` and never resizes it: "XY" moved to position 2 of
// "abcdef" gives "aXYdef". Both ranges are checked before a byte is written, so a false return
// leaves `dest` unchanged.
bool StrMove(std::string& dest, std::string_view source, size_t dest_pos, size_t source_pos, int count) {
  if (count <= 0 || dest_pos < 1 || source_pos < 1) return false;
  const size_t n = static_cast<size_t>(count);
  // Compared without adding to the position, which a huge position would wrap around.
  auto inside = [n](size_t pos, size_t size) { return pos - 1 <= size && n <= size - (pos - 1); };
  if (!inside(dest_pos, dest.size()) || !inside(source_pos, source.size())) return false;
  // The ranges may overlap when `source` views `dest`.
  std::memmove(dest.data() + dest_pos - 1, source.data() + source_pos - 1, n);
  return true;
}

// "abc" has an odd length, so its "a" pairs with an implied 0 and the bytes are 0A and BC. One
// byte that is not a hex digit discards the whole result, and the caller sees the same empty text
// as for empty input.
std::string StrHexToBytes(std::string_view hex) {
  std::string result;
  result.reserve(hex.size() / 2 + 1);
  size_t i = 0;
  uint8_t high = 0;
  bool have_high = hex.size() % 2 == 1;  // an odd length reads as if led by "0"
  for (; i < hex.size(); ++i) {
    const uint8_t v = CharHex(hex[i]);
    if (v == 255) return {};
    if (have_high) {
      result.push_back(static_cast<char>((high << 4) | v));
      have_high = false;
    } else {
      high = v;
      have_high = true;
    }
  }
  return result;
}

std::string StrStringToEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\a': result += "\\a"; break;
      case '\b': result += "\\b"; break;
      case '\t': result += "\\t"; break;
      case '\n': result += "\\n"; break;
      case '\v': result += "\\v"; break;
      case '\f': result += "\\f"; break;
      case '\r': result += "\\r"; break;
      case '"': result += "\\\""; break;
      case '\\': result += "\\\\"; break;
      default:
        // Only control bytes without a short form of their own get here. Byte() keeps values from
        // 0x80 up out of this branch, so UTF-8 text passes through unchanged.
        if (Byte(c) < 32) {
          // Exactly two digits are written, and StrEscapedToString reads no more than two, so a
          // hex letter that follows in the text is not mistaken for part of the number: byte 1 and
          // "a" become "\x01a" and read back as the same two bytes.
          result += "\\x";
          result.push_back(kHex[Byte(c) >> 4]);
          result.push_back(kHex[Byte(c) & 15]);
        } else {
          result.push_back(c);
        }
    }
  }
  return result;
}

std::string StrEscapedToString(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    // A backslash at the very end has nothing to escape and is kept as an ordinary character; the
    // test also makes the read of text[i] below valid.
    if (c != '\\' || i == text.size()) {
      result.push_back(c);
      continue;
    }
    const char e = text[i];
    switch (e) {
      // `continue` resumes the outer while loop, so a simple escape never reaches the octal and
      // hex handling below the switch.
      case '"': case '\'': case '?': case '\\': result.push_back(e); ++i; continue;
      case 'a': result.push_back('\a'); ++i; continue;
      case 'b': result.push_back('\b'); ++i; continue;
      case 'f': result.push_back('\f'); ++i; continue;
      case 'n': result.push_back('\n'); ++i; continue;
      case 'r': result.push_back('\r'); ++i; continue;
      case 't': result.push_back('\t'); ++i; continue;
      case 'v': result.push_back('\v'); ++i; continue;
      default: break;
    }
    if (IsOctalDigit(e)) {
      // Up to three octal digits are taken: "\101" is 1*64 + 0*8 + 1 = 65, the letter "A". `first`
      // is the 0-based index of the first digit, and the error reports it 1-based.
      const size_t first = i;
      int value = 0;
      while (i < text.size() && i - first < 3 && IsOctalDigit(text[i])) value = value * 8 + (text[i++] - '0');
      // Three digits can reach 777 octal, or 511, so "\400" (256) no longer fits a byte and raises
      // an error. Two hex digits end at 255, which is why the hex branch has no such check.
      if (value > 255)
        throw EJclStringError(FormatStr(kRsNumericConstantTooLarge, value, static_cast<int64_t>(first + 1)));
      result.push_back(static_cast<char>(value));
    } else if (e == 'x' && i + 1 < text.size() && CharIsHexDigit(text[i + 1])) {
      ++i;
      const size_t first = i;
      int value = 0;
      while (i < text.size() && i - first < 2 && CharIsHexDigit(text[i])) value = value * 16 + CharHex(text[i++]);
      result.push_back(static_cast<char>(value));
    } else {
      // An unknown escape, or "x" without a hex digit: kept as written.
      result.push_back('\\');
      result.push_back(e);
      ++i;
    }
  }
  return result;
}

std::string IncludeTrailingSlash(std::string_view path) {
  std::string result(path);
  // An empty path stays empty, since adding a slash would turn it into the root directory. An
  // existing backslash counts as a trailing separator too.
  if (!result.empty() && result.back() != '/' && result.back() != '\\') result.push_back('/');
  return result;
}

// ---------------------------------------------------------------------------
// Words and identifiers

bool StrWord(std::string_view text, size_t& position, std::string& word) {
  // This form skips nothing in front of the word, so starting on a separator gives an empty word.
  const size_t begin = StartIndex(position);
  size_t i = begin;
  while (i < text.size() && !IsSpaceCrLf(text[i])) ++i;
  word.assign(begin < text.size() ? text.substr(begin, i - begin) : std::string_view());
  // Ends on the separator itself, not behind it: in "ab cd" from position 1 the word is "ab" and
  // the position becomes 3, the blank. A caller must step over it, for example with StrSkipChars,
  // or the next call returns an empty word at the same place.
  position = std::max(i, begin) + 1;
  return i >= text.size();
}

// Skips leading white space itself, so repeated calls walk from word to word. A word ends only at
// a blank, CR or LF; a tab inside it stays part of it. The result is true once `rest` is used up,
// which can happen together with a valid last word.
bool StrWord(std::string_view& rest, std::string& word) {
  SkipIf(rest, CharIsWhiteSpace);
  size_t i = 0;
  while (i < rest.size() && !IsSpaceCrLf(rest[i])) ++i;
  word.assign(rest.substr(0, i));
  rest.remove_prefix(i);
  return rest.empty();
}

// Works like the positional StrWord: no leading bytes are skipped, and the position ends on the
// first byte that is not an identifier letter.
bool StrIdent(std::string_view text, size_t& position, std::string& ident) {
  const size_t begin = StartIndex(position);
  size_t i = begin;
  while (i < text.size() && CharIsValidIdentifierLetter(text[i])) ++i;
  ident.assign(begin < text.size() ? text.substr(begin, i - begin) : std::string_view());
  position = std::max(i, begin) + 1;
  return i >= text.size();
}

// Drops everything in front of the next identifier, whatever it is. When none is left, `ident`
// comes back empty and the result is true, so a loop should use `ident` before it acts on the
// result.
bool StrIdent(std::string_view& rest, std::string& ident) {
  SkipIf(rest, [](char c) { return !CharIsValidIdentifierLetter(c); });
  size_t i = 0;
  while (i < rest.size() && CharIsValidIdentifierLetter(rest[i])) ++i;
  ident.assign(rest.substr(0, i));
  rest.remove_prefix(i);
  return rest.empty();
}

// Moves the 1-based position over the given characters, which fits between two calls of the
// positional StrWord or StrIdent.
void StrSkipChars(std::string_view text, size_t& position, std::string_view chars) {
  SkipIf(text, position, InChars{chars});
}
void StrSkipChars(std::string_view text, size_t& position, CharValidator accept) {
  SkipIf(text, position, ByValidator{accept});
}
// Same skipping for callers that scan with a shrinking view: the skipped bytes are cut off its
// front and the text itself is untouched.
void StrSkipChars(std::string_view& rest, std::string_view chars) { SkipIf(rest, InChars{chars}); }
void StrSkipChars(std::string_view& rest, CharValidator accept) { SkipIf(rest, ByValidator{accept}); }

// ---------------------------------------------------------------------------
// Whole files

std::string FileToString(const std::string& file_name, const FileKind& kind) {
  return ReadWholeFile(file_name, kind);
}

// `content` is passed on as it is, with no line break added, so callers that append lines must
// bring their own.
void StringToFile(const std::string& file_name, std::string_view content, bool append) {
  if (append) {
    AppendToFile(file_name, content);
  } else {
    // Through a temporary file renamed into place: a failed write leaves
    // the previous content, never a truncated file.
    WriteFileAtomic(file_name, content);
  }
}

}  // namespace kavo
