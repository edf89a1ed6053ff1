/*
 * Converts dates, sizes and durations between values and text, and derives names, folders and
 * match results from URLs, paths and JSON values. The date code goes through a whole count of
 * milliseconds since 1899-12-30: ToMs and FromMs link it to the fractional day number,
 * TryEncodeDateTime and DecodeDateTime to calendar fields. Both text date readers end in
 * FinishDateRead, which holds the rules for errors and local time. The name builders chain
 * RemoveAccents, MakeValidPackageName and SanitizeFileName. No state is kept here, but some
 * results depend on the clock, the time zone and the file system.
 */
#include "base/conversions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/errors.h"
#include "platform/ascii.h"
#include "platform/civil_date.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/path_parts.h"
#include "platform/uri.h"

namespace kavo {

namespace {

// Milliseconds from 1899-12-30 to 1970-01-01.
constexpr int64_t kUnixEpochMs = 25569LL * kMillisecondsPerDay;

// Rounds down where C++ division rounds toward zero: FloorDiv(-1, 1000) is -1, not 0. With a
// positive b the remainder a - q * b is then never negative, which the splits of dates before an
// epoch rely on.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  // The month must already be 1..12, as it indexes the table; TryEncodeDateTime tests it before
  // calling.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// The value in milliseconds since 1899-12-30, false when out of range.
bool ToMs(DateTime value, int64_t& ms) {
  if (IsDateOutOfRange(value)) return false;
  // Rounded, not cut, because most times of day have no exact binary fraction and could otherwise
  // come out one millisecond early. The range check before it also keeps NaN away from llround.
  ms = std::llround(value * static_cast<double>(kMillisecondsPerDay));
  return true;
}

// Makes no range check. Up to the year 9999 a double resolves far less than a millisecond, so ToMs
// gets the same count back.
DateTime FromMs(int64_t ms) {
  return static_cast<double>(ms) / static_cast<double>(kMillisecondsPerDay);
}

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string FourDigits(int v) {
  std::string s = std::to_string(v);
  while (s.size() < 4) s.insert(s.begin(), '0');
  return s;
}

// Exactly `count` decimal digits.
bool ReadDigits(std::string_view s, size_t count, int& out) {
  // Callers pass substr results, which are shorter near the end of a text; this test turns such a
  // cut field into a failure.
  if (s.size() != count) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

[[noreturn]] void ThrowNotADate(std::string_view text) {
  throw EConvertError(FormatUtf8("\"%\" is not a valid date and time", text));
}

[[noreturn]] void ThrowNotAnInteger(std::string_view text) {
  throw EConvertError(FormatUtf8("\"%\" is not a valid integer value", text));
}

// Shared end of the two date readers: the value read, or the default after
// a failure, shifted to local time when asked.
DateTime FinishDateRead(std::string_view text, bool ok, DateTime value, DateReadOptions options,
                        DateTime default_value) {
  // A failed read either throws or goes on with the default, and that default is shifted to local
  // time like a value that was read. Empty text never gets here: both readers return the default
  // for it unshifted and without throwing.
  if (!ok) {
    if (options.raise_on_error) ThrowNotADate(text);
    value = default_value;
  }
  return options.to_local ? UtcToLocal(value) : value;
}

}  // namespace

// Leaves `out` untouched on failure. The order of the tests matters: the month is checked before
// DaysInMonth uses it. A second of 60 is refused.
bool TryEncodeDateTime(const DateTimeParts& p, DateTime& out) {
  if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > DaysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
      p.minute > 59 || p.second < 0 || p.second > 59 || p.millisecond < 0 ||
      p.millisecond > 999)
    return false;
  // DaysFromCivil counts from 1970-01-01, and 25569 moves the start to 1899-12-30. Noon on
  // 1970-01-01 gives 25569 days and 43200000 ms, so the result is 25569.5.
  const int64_t days = DaysFromCivil(p.year, p.month, p.day) + 25569;
  const int64_t ms_of_day =
      ((p.hour * 60LL + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  out = FromMs(days * kMillisecondsPerDay + ms_of_day);
  return true;
}

DateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond) {
  DateTime out = 0;
  if (!TryEncodeDateTime({year, month, day, hour, minute, second, millisecond}, out))
    throw EConvertError(FormatStr("Invalid date and time %04d-%02d-%02d %02d:%02d:%02d.%03d",
                                  year, month, day, hour, minute, second, millisecond));
  return out;
}

DateTimeParts DecodeDateTime(DateTime value) {
  int64_t ms = 0;
  if (!ToMs(value, ms))
    throw EConvertError(FormatUtf8("Date and time out of range: %", value));
  // Rounding down keeps the time of day non-negative before 1899-12-30: -21600000 ms becomes day
  // -1 with a rest of 64800000 ms, which is 18:00 on 1899-12-29. The fraction of a day thus counts
  // forward on both sides of zero.
  const int64_t days = FloorDiv(ms, kMillisecondsPerDay);
  int64_t rest = ms - days * kMillisecondsPerDay;
  DateTimeParts p;
  const CivilDate date = CivilFromDays(days - 25569);
  p.year = date.year;
  p.month = date.month;
  p.day = date.day;
  p.millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  p.second = static_cast<int>(rest % 60);
  rest /= 60;
  p.minute = static_cast<int>(rest % 60);
  p.hour = static_cast<int>(rest / 60);
  return p;
}

// The result is not checked here; a date beyond the allowed range shows up only when it is
// decoded, where DecodeDateTime throws.
DateTime UnixTimeToDateTime(int64_t seconds) { return FromMs(seconds * 1000 + kUnixEpochMs); }

DateTime UnixMsToDateTime(int64_t milliseconds) { return FromMs(milliseconds + kUnixEpochMs); }

int64_t DateTimeToUnixMs(DateTime value) {
  int64_t ms = 0;
  if (!ToMs(value, ms))
    throw EConvertError(FormatUtf8("Date and time out of range: %", value));
  return ms - kUnixEpochMs;
}

// One millisecond before 1970 is second -1, not second 0, so each second covers the same 1000 ms
// on both sides of the epoch.
int64_t DateTimeToUnixTime(DateTime value) { return FloorDiv(DateTimeToUnixMs(value), 1000); }

DateTime NowUtc() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
    throw Exception("clock_gettime(CLOCK_REALTIME) failed: " + ErrnoText(errno));
  return UnixMsToDateTime(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// A value that is out of range, or that localtime_r cannot convert, comes back unchanged.
DateTime UtcToLocal(DateTime utc) {
  if (IsDateOutOfRange(utc)) return utc;
  const int64_t unix_ms = DateTimeToUnixMs(utc);
  const time_t seconds = static_cast<time_t>(FloorDiv(unix_ms, 1000));
  tm local{};
  if (!localtime_r(&seconds, &local)) return utc;
  // Adding the zone's offset at that instant to the full count keeps the milliseconds, which the
  // fields of `local` do not carry. The offset is in seconds east of UTC.
  return UnixMsToDateTime(unix_ms + static_cast<int64_t>(local.tm_gmtoff) * 1000);
}

DateTime LocalToUtc(DateTime local) {
  if (IsDateOutOfRange(local)) return local;
  const DateTimeParts p = DecodeDateTime(local);
  tm fields{};
  fields.tm_year = p.year - 1900;
  fields.tm_mon = p.month - 1;
  fields.tm_mday = p.day;
  fields.tm_hour = p.hour;
  fields.tm_min = p.minute;
  fields.tm_sec = p.second;
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  fields.tm_isdst = -1;
  fields.tm_wday = -1;  // mktime sets it on success; -1 is also a valid time_t
  const time_t seconds = mktime(&fields);
  if (seconds == static_cast<time_t>(-1) && fields.tm_wday == -1) return local;
  // mktime works in whole seconds, so the milliseconds are put back here.
  return UnixMsToDateTime(static_cast<int64_t>(seconds) * 1000 + p.millisecond);
}

std::string DateTimeToText(DateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  std::string out = FourDigits(p.year) + "-" + TwoDigits(p.month) + "-" + TwoDigits(p.day);
  // Exactly midnight gives the date alone. Milliseconds are not printed but do count here: half a
  // second past midnight gives the date followed by " 00:00:00".
  if (p.hour || p.minute || p.second || p.millisecond) {
    out += ' ';
    out += TwoDigits(p.hour) + ":" + TwoDigits(p.minute) + ":" + TwoDigits(p.second);
  }
  return out;
}

bool IsDateOutOfRange(DateTime value) {
  // Written as a negation so that NaN, for which both comparisons are false, counts as out of
  // range.
  return !(value >= kMinDateTime && value <= kMaxDateTime);
}

DateTime Iso8601ToDateTimeDef(std::string_view text, DateReadOptions options,
                              DateTime default_value) {
  if (text.empty()) return default_value;
  DateTimeParts p;
  // The length is tested first, so the fixed positions below exist. Each field must have its full
  // width: "2024-5-01" fails.
  bool ok = text.size() >= 10 && ReadDigits(text.substr(0, 4), 4, p.year) && text[4] == '-' &&
            ReadDigits(text.substr(5, 2), 2, p.month) && text[7] == '-' &&
            ReadDigits(text.substr(8, 2), 2, p.day);
  // The character at position 10 may be anything, and a text that ends with it is midnight. The
  // time is "hh:mm" or "hh:mm:ss"; what follows the seconds is not looked at, so
  // "2024-05-01T10:20:30.5" reads as 10:20:30, while "2024-05-01T10:20Z" leaves six characters and
  // fails.
  if (ok && text.size() > 11) {
    const std::string_view time = text.substr(11, 8);
    p.second = 0;
    ok = (time.size() == 5 || time.size() == 8) && ReadDigits(time.substr(0, 2), 2, p.hour) &&
         time[2] == ':' && ReadDigits(time.substr(3, 2), 2, p.minute) &&
         (time.size() == 5 || (time[5] == ':' && ReadDigits(time.substr(6, 2), 2, p.second)));
  } else {
    p.hour = p.minute = p.second = 0;
  }
  DateTime value = 0;
  ok = ok && TryEncodeDateTime(p, value);
  return FinishDateRead(text, ok, value, options, default_value);
}

// Reads "20240501-102030". Since a missing part is 0, a missing month or day makes
// TryEncodeDateTime fail, while missing time parts are valid: "20240501-10" is 10:00:00.
DateTime CompactDateTimeToDateTime(std::string_view text, DateReadOptions options,
                                   DateTime default_value) {
  if (text.empty()) return default_value;
  // A part that is missing or not a number reads as 0.
  auto part = [&](size_t pos, size_t len) -> int {
    if (pos >= text.size()) return 0;
    int64_t v = 0;
    if (!ParseDecimal(text.substr(pos, len), v) || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int>(v);
  };
  DateTimeParts p;
  p.year = part(0, 4);
  p.month = part(4, 2);
  p.day = part(6, 2);
  p.hour = p.minute = p.second = 0;
  // Without the dash at position 8 the rest is ignored and the time stays midnight.
  if (text.size() > 8 && text[8] == '-') {
    p.hour = part(9, 2);
    p.minute = part(11, 2);
    p.second = part(13, 2);
  }
  DateTime value = 0;
  const bool ok = TryEncodeDateTime(p, value);
  return FinishDateRead(text, ok, value, options, default_value);
}

std::string FormatIsoDateTime(DateTime value, IsoFormatOptions options) {
  if (options.reject_out_of_range && IsDateOutOfRange(value)) return {};
  // Zero stands for the present moment, so a caller whose zero means "no date", as from
  // FileDateUtc, has to test for it first.
  if (value == 0) value = NowUtc();
  if (options.utc_to_local) value = UtcToLocal(value);
  if (options.local_to_utc) value = LocalToUtc(value);
  // Checked again because the shift between zones can push a date near either end out of range,
  // and DecodeDateTime would then throw.
  if (options.reject_out_of_range && IsDateOutOfRange(value)) return {};
  const DateTimeParts p = DecodeDateTime(value);
  std::string out = FourDigits(p.year) + "-" + TwoDigits(p.month) + "-" + TwoDigits(p.day) + "T" +
                    TwoDigits(p.hour) + ":" + TwoDigits(p.minute) + ":" + TwoDigits(p.second);
  if (options.microseconds) out += ".000000";
  return out;
}

std::string NormalizeDateText(std::string_view text) {
  const std::string_view trimmed = TrimBlanksAndControls(text);
  // The last day of 9999, in either notation, is taken as "no date", whatever time follows it.
  if (trimmed.empty() || trimmed.starts_with("9999-12-31") || trimmed.starts_with("31/12/9999"))
    return {};
  try {
    // raise_on_error is what tells an unreadable text from a date: the exception leads to the
    // handler, which returns the text as it came, untrimmed.
    return DateTimeToText(
        Iso8601ToDateTimeDef(trimmed, {.raise_on_error = true, .to_local = true}, 0));
  } catch (const EConvertError&) {
    return std::string(text);
  }
}

std::string UtcToLocalDateText(DateTime utc) {
  // Zero, negative values and the start of 1970 all count as "no date". Other values out of range
  // are printed as plain numbers, since DateTimeToText would throw on them.
  if (utc <= 0 || utc == kUnixEpochDateTime) return {};
  if (IsDateOutOfRange(utc)) return FormatUtf8("%", utc);
  return DateTimeToText(UtcToLocal(utc));
}

DateTime FileDateUtc(const std::string& file_name) {
  struct stat st {};
  // Zero means that the file could not be examined. Symbolic links are followed, and the fraction
  // of the second is dropped.
  if (::stat(file_name.c_str(), &st) != 0) return 0;
  return UnixTimeToDateTime(static_cast<int64_t>(st.st_mtim.tv_sec));
}

bool SetFileDateUtc(const std::string& file_name, DateTime utc) {
  if (IsDateOutOfRange(utc)) {
    // Sets errno so that a caller can read the reason after this failure just as after a failed
    // utimensat.
    errno = EINVAL;
    return false;
  }
  const int64_t unix_ms = DateTimeToUnixMs(utc);
  timespec times[2]{};
  // Leaves the access time as it is; only the modification time is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(FloorDiv(unix_ms, 1000));
  // tv_nsec must lie in 0..999999999 even before 1970, hence the rounding down: -1 ms becomes
  // second -1 plus 999000000 ns.
  times[1].tv_nsec = static_cast<long>((unix_ms - FloorDiv(unix_ms, 1000) * 1000) * 1000000);
  return ::utimensat(AT_FDCWD, file_name.c_str(), times, 0) == 0;
}

// Works on UTF-8 bytes: an accented Latin letter is two bytes, the first 0xC3 or 0xC5, and the
// second picks the plain letter. "é" is C3 A9 and becomes "e". Characters without a replacement
// are copied whole.
std::string RemoveAccents(std::string_view text, bool expand_ligatures) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    // ASCII, and continuation bytes that have no lead byte, are copied one at a time.
    if (b < 0xC0) {
      out += text[i++];
      continue;
    }
    if ((b == 0xC3 || b == 0xC5) && i + 1 < n) {
      const unsigned char c = byte(i + 1);
      const char* replacement = nullptr;
      if (b == 0xC3) {
        if (c >= 0x80 && c <= 0x85) replacement = "A";
        else if (c == 0x86) replacement = expand_ligatures ? "AE" : nullptr;
        else if (c == 0x87) replacement = "C";
        else if (c >= 0x88 && c <= 0x8B) replacement = "E";
        else if (c >= 0x8C && c <= 0x8F) replacement = "I";
        else if (c == 0x90) replacement = "D";
        else if (c == 0x91) replacement = "N";
        else if ((c >= 0x92 && c <= 0x96) || c == 0x98) replacement = "O";
        else if (c >= 0x99 && c <= 0x9C) replacement = "U";
        else if (c == 0x9D) replacement = "Y";
        else if (c == 0x9E) replacement = "P";
        else if (c == 0x9F) replacement = expand_ligatures ? "ss" : nullptr;
        else if (c >= 0xA0 && c <= 0xA5) replacement = "a";
        else if (c == 0xA6) replacement = expand_ligatures ? "ae" : nullptr;
        else if (c == 0xA7) replacement = "c";
        else if (c >= 0xA8 && c <= 0xAB) replacement = "e";
        else if (c >= 0xAC && c <= 0xAF) replacement = "i";
        else if (c == 0xB0) replacement = "d";
        else if (c == 0xB1) replacement = "n";
        else if ((c >= 0xB2 && c <= 0xB6) || c == 0xB8) replacement = "o";
        else if (c >= 0xB9 && c <= 0xBC) replacement = "u";
        else if (c == 0xBD || c == 0xBF) replacement = "y";
        else if (c == 0xBE) replacement = "p";
      } else {
        if (c == 0xA0) replacement = "S";
        else if (c == 0xA1) replacement = "s";
        else if (c == 0xB8) replacement = "Y";
        else if (c == 0xBD) replacement = "Z";
        else if (c == 0xBE) replacement = "z";
        else if (c == 0x92) replacement = expand_ligatures ? "OE" : nullptr;
        else if (c == 0x93) replacement = expand_ligatures ? "oe" : nullptr;
      }
      // Pairs without an entry stay as they are, such as the multiplication sign (C3 97), and so
      // do ligatures unless expand_ligatures is set.
      if (replacement) out += replacement;
      else out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    // The lead byte gives the length of the sequence; a byte above 0xF7 starts none and is copied
    // alone.
    size_t len = 1;
    if (b <= 0xDF) len = 2;
    else if (b <= 0xEF) len = 3;
    else if (b <= 0xF7) len = 4;
    len = std::min(len, n - i);  // a sequence cut short is copied as it is
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string MakeValidPackageName(std::string_view text) {
  // Ligatures are not expanded, so their bytes reach the default case below and are dropped:
  // "Æther" becomes "ther".
  const std::string plain = RemoveAccents(text, false);
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    switch (c) {
      case ' ':
        out += '~';
        break;
      case '#': case '*': case ',': case '/': case ':': case '?': case '\\': case '|':
        out += '_';
        break;
      case '-': case '.': case '=': case '_': case '~':
        out += c;
        break;
      default:
        // Bytes of characters outside ASCII match none of the ranges, so such characters vanish
        // whole.
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
        break;
    }
  }
  return out;
}

namespace {

std::string ReplaceDoubleDots(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Pairs are taken from the left without overlap: "..." becomes "_." and "...." becomes "__".
    if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      out += '_';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsFileNameForbidden(char c) {
  // As a signed char, a byte of a UTF-8 character would be negative, pass for a control character
  // and be removed.
  const auto b = static_cast<unsigned char>(c);
  if (b < 32 || b == 127) return true;
  switch (c) {
    case '/': case '\\': case '|': case ':': case '<': case '>': case '*': case '?': case ';':
    case '`': case '"':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Tells whether a name can stand as a single path component. It refuses a bad name where
// SanitizeFileName would change it.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string SanitizeFileName(std::string_view text) {
  std::string out = ReplaceDoubleDots(text);
  out.erase(std::remove_if(out.begin(), out.end(), IsFileNameForbidden), out.end());
  out = std::string(TrimBlanksAndControls(out));
  // Removing characters can bring dots together ("./." -> ".."); a name
  // that is "." or ".." would point at a folder instead of a file.
  if (out == "." || out == "..") out = "_";
  return out;
}

std::string UrlToDirName(std::string_view url) {
  const auto uri = ParseUri(url);
  if (!uri) throw EKavoException(FormatUtf8("invalid URL: %", url));
  std::string name = uri->host + "-";
  // The port is left out when it is 80 or 443, whatever the scheme, and the scheme is not part of
  // the name.
  if (uri->port != "80" && uri->port != "443") name += uri->port + "-";
  name += uri->path;
  // The order matters: MakeValidPackageName turns "/" into "_", whereas SanitizeFileName alone
  // would delete it and run the folder names together. Host "srv", port "8080" and path "a/b" give
  // "srv-8080-a_b".
  return SanitizeFileName(MakeValidPackageName(name));
}

// A text that is no URL is its own key, where UrlToDirName throws and UrlHost returns an empty
// string. Neither scheme nor port enters the key.
std::string UrlToCacheKey(std::string_view url) {
  const auto uri = ParseUri(url);
  if (!uri) return std::string(url);
  if (uri->path.empty()) return uri->host;
  std::string path = uri->path;
  std::replace(path.begin(), path.end(), '/', '_');
  return uri->host + "_" + path;
}

std::string UrlHost(std::string_view url) {
  const auto uri = ParseUri(url);
  return uri ? uri->host : std::string();
}

std::string HashFromFileName(std::string_view file_name) {
  const std::string leaf = LeafOf(file_name);
  std::string_view name = leaf;
  // Only the last extension is cut. With two of them the first stays attached to the hash, the
  // length no longer fits, and the result is empty.
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos)
    name = name.substr(0, dot);
  if (const size_t underscore = name.rfind('_'); underscore != std::string_view::npos)
    name = name.substr(underscore + 1);
  // The length is the sole test; the characters are not checked for being hexadecimal.
  if (name.size() == 32 || name.size() == 40 || name.size() == 64) return std::string(name);
  return {};
}

bool IsPackageSourceDir(const std::string& dir) {
  std::error_code ec;
  // The overload with an error code makes a missing or unreadable path count as false instead of
  // throwing.
  return std::filesystem::is_regular_file(std::filesystem::path(dir) / "KAVO" / "control", ec);
}

// Accepts the package folder, its KAVO folder or a file directly in either: "pkg/KAVO/control"
// leads to "pkg/KAVO" and then to "pkg". The result is an absolute path, or empty when that folder
// has no control file.
std::string GetPackageSourceDir(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return {};
  std::error_code ec;
  fs::path dir = fs::is_regular_file(path, ec) ? fs::path(path).parent_path() : fs::path(path);
  // This call resets `ec`, so an error from the file test above does not count; such a path is
  // simply treated as a folder.
  dir = fs::absolute(dir, ec);
  if (ec) return {};
  std::string text = dir.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.size() >= 5 && text.compare(text.size() - 5, 5, "/KAVO") == 0) {
    text.resize(text.size() - 5);
    // For "/KAVO" nothing remains after the cut, and the package folder is the root.
    if (text.empty()) text = "/";
  }
  return IsPackageSourceDir(text) ? text : std::string();
}

std::string PyReprToJson(std::string_view text) {
  if (!text.starts_with("{'") && !text.starts_with("[{'") && !text.starts_with("['"))
    return std::string(text);
  std::string swapped(text);
  std::replace(swapped.begin(), swapped.end(), '\'', '"');
  // The swap is blind to quotes inside strings, so it is kept only if the result parses: {'a':
  // "it's"} would become {"a": "it"s"}, and the original text is returned instead.
  return JsonTryParse(swapped) ? swapped : std::string(text);
}

int64_t DurationToSeconds(std::string_view text) {
  if (text.empty()) return 0;
  std::string lower = AsciiLowerText(text);
  int64_t multiplier = 60;
  switch (lower.back()) {
    case 's': multiplier = 1; break;
    case 'm': multiplier = 60; break;
    case 'h': multiplier = 3600; break;
    case 'd': multiplier = 86400; break;
    case 'w': multiplier = 604800; break;
    // Zero marks "no unit letter"; the number then counts minutes, so "90" is 5400 seconds while
    // "90s" is 90.
    default: multiplier = 0; break;
  }
  if (multiplier == 0) {
    multiplier = 60;
  } else {
    lower.erase(std::remove_if(lower.begin(), lower.end(),
                               [](char c) {
                                 return c == 's' || c == 'm' || c == 'h' || c == 'd' || c == 'w';
                               }),
                lower.end());
  }
  int64_t value = 0;
  if (!ParseDecimal(TrimBlanksAndControls(lower), value)) ThrowNotAnInteger(text);
  int64_t seconds = 0;
  // A product too large for 64 bits is reported like a malformed number, with the text as given.
  if (__builtin_mul_overflow(value, multiplier, &seconds)) ThrowNotAnInteger(text);
  return seconds;
}

int64_t SizeToBytes(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view number = text;
  int64_t multiplier = 1;
  // A unit letter counts only before a final "o" or "B". Units are powers of 1000, so "10KB" is
  // 10000, whereas FormatSize steps by 1024: 1024 prints as "1 KB", which reads back as 1000.
  if (number.back() == 'o' || number.back() == 'B') {
    number.remove_suffix(1);
    if (!number.empty()) {
      switch (AsciiLower(number.back())) {
        case 'k': multiplier = 1000LL; break;
        case 'm': multiplier = 1000000LL; break;
        case 'g': multiplier = 1000000000LL; break;
        case 't': multiplier = 1000000000000LL; break;
        case 'p': multiplier = 1000000000000000LL; break;
        default: break;
      }
      if (multiplier != 1) number.remove_suffix(1);
    }
  }
  int64_t value = 0;
  if (!ParseDecimal(TrimBlanksAndControls(number), value)) ThrowNotAnInteger(text);
  int64_t bytes = 0;
  if (__builtin_mul_overflow(value, multiplier, &bytes)) ThrowNotAnInteger(text);
  return bytes;
}

std::string FormatSize(int64_t bytes, bool no_blank, bool per_second) {
  // Negative sizes leave here too, so the conversion to unsigned below sees positive values only.
  if (bytes <= 921) return std::to_string(bytes) + (no_blank ? "B" : " B");
  // The unit is chosen from about 0.9 of it, so "0.9 KB" follows "921 B".
  static constexpr int64_t kThresholds[] = {921LL,           943718LL,
                                            966367641LL,     989560464998LL,
                                            1013309916158361LL, 1037629354146162278LL};
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  int unit = 0;
  while (unit + 1 < 6 && bytes > kThresholds[unit + 1]) ++unit;
  const auto value = static_cast<uint64_t>(bytes);
  const int shift = 10 * (unit + 1);
  uint64_t whole = value >> shift;
  // The ten bits below the unit are its fraction in 1024ths, and 102 of them make a tenth, rounded
  // down: 1536 leaves 512, and 512 / 102 = 5 gives "1.5 KB".
  uint64_t digit = ((value >> (shift - 10)) & 1023) / 102;
  // The last four fractions, 1020 to 1023, come out as ten tenths and carry over: 2047 prints as
  // "2 KB".
  if (digit == 10) {
    ++whole;
    digit = 0;
  }
  std::string out = std::to_string(whole);
  if (digit != 0) out += "." + std::to_string(digit);
  if (!no_blank) out += ' ';
  out += kUnits[unit];
  if (per_second) out += "/s";
  return out;
}

namespace {

std::string ItemText(const Json& item) {
  return item.is_string() ? item.get<std::string>() : JsonValueToText(item);
}

std::string CutBeforeParenthesis(std::string text) {
  if (const size_t p = text.find('('); p != std::string::npos) text.resize(p);
  return text;
}

std::string ScalarText(const Json& value) {
  // Booleans are capitalized, unlike in JSON.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return DoubleToText(value.get<double>());
  return JsonValueToText(value);
}

}  // namespace

bool ListMatchesAny(const Json& wanted, const Json& offered) {
  // An empty list of wishes matches nothing, and neither does a value that is no array.
  if (!wanted.is_array() || !offered.is_array() || wanted.empty()) return false;
  for (const Json& w : wanted) {
    const std::string want = CutBeforeParenthesis(AsciiLowerText(ItemText(w)));
    // A wildcard among the wanted items matches even when nothing is offered. In both lists an
    // item that is empty once its parenthesis is cut counts as "all".
    if (want.empty() || want == "all") return true;
    for (const Json& o : offered) {
      const std::string offer(TrimBlanksAndControls(CutBeforeParenthesis(AsciiLowerText(ItemText(o)))));
      if (offer.empty() || offer == "all" || offer == want) return true;
    }
  }
  return false;
}

// Joins a list with "|" inside brackets: [true, false] gives "[True|False]". Items are not
// escaped, so one that holds a "|" cannot be told from two.
std::string VariantToText(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) return ScalarText(value);
  std::string out = "[";
  bool first = true;
  for (const Json& item : value) {
    if (!first) out += '|';
    first = false;
    out += ScalarText(item);
  }
  return out + "]";
}

void SortStrings(std::vector<std::string>& items, int highest_index) {
  // Must come before the conversion to size_t, which would turn a negative index into a huge one
  // and sort the whole list.
  if (highest_index < 1 || items.empty()) return;
  // The index is inclusive: 2 sorts the first three items and leaves the rest in place, and an
  // index past the end sorts all.
  const size_t end = std::min(items.size(), static_cast<size_t>(highest_index) + 1);
  std::sort(items.begin(), items.begin() + static_cast<long>(end));
}

}  // namespace kavo
