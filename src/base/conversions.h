#pragma once
// Dates, file times, package and file names made from texts and URLs, and a
// few text conversions (Python literals, durations, sizes, list matching).
//
// ---------------------------------------------------------------------------
// DateTime: the one date-time representation of the whole tool.
//
// A DateTime is a double counting days since 1899-12-30 00:00, the time of
// day being the fraction (0.5 is noon, 25569.0 is 1970-01-01 00:00). It is
// UTC unless a name or comment says "local".
//
// Why this and not std::chrono: every stored and exchanged date of the
// system is already this number (settings and package dates, signature
// checks that print "the day number", the Python and JSON conversions),
// and the rules built on it are plain arithmetic on it: "0 means no date",
// "a date <= 0", "equal to 25569", "1/1440 day (60 seconds)", "TTL days".
// Keeping the number avoids a conversion at every one of those places.
//
// Exactness: the precision is one millisecond. Every conversion to parts,
// text, Unix time or file time rounds to the nearest millisecond first, so
// a value made from parts (EncodeDateTime, ISO text, Unix time) always
// gives the same parts back, and two values made from the same parts are
// equal. Compare instants to the millisecond or coarser, never with == on
// values produced by different arithmetic.
//
// Range: 0001-01-01 (kMinDateTime) to 9999-12-31 23:59:59.999
// (kMaxDateTime). Before 1899-12-30 the count simply goes negative
// (-0.25 is 1899-12-29 18:00).
//
// Local time: UtcToLocal and LocalToUtc use the offset in force at the date
// converted (summer or winter time), taken from the system's time zone
// (TZ). Nothing caches an offset.
// ---------------------------------------------------------------------------

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace kavo {

using DateTime = double;

inline constexpr DateTime kUnixEpochDateTime = 25569.0;
inline constexpr DateTime kMinDateTime = -693593.0;
inline constexpr int64_t kMillisecondsPerDay = 86400000;
// 9999-12-31 23:59:59.999, computed as every DateTime is made from
// milliseconds, so that encoding that instant gives exactly this value.
inline constexpr DateTime kMaxDateTime =
    static_cast<double>(2958465LL * kMillisecondsPerDay + 86399999) / kMillisecondsPerDay;

struct DateTimeParts {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// False when a part is out of its range (month 13, 30 February, hour 24...)
// or the year is not 1 to 9999.
bool TryEncodeDateTime(const DateTimeParts& parts, DateTime& out);
// As TryEncodeDateTime; throws EConvertError for an impossible date.
DateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0, int millisecond = 0);
// Throws EConvertError when the value is out of range or not a number.
DateTimeParts DecodeDateTime(DateTime value);

DateTime UnixTimeToDateTime(int64_t seconds);
DateTime UnixMsToDateTime(int64_t milliseconds);
// Rounded to the millisecond, then down to the second.
int64_t DateTimeToUnixTime(DateTime value);
int64_t DateTimeToUnixMs(DateTime value);

// The current time, UTC, to the millisecond.
DateTime NowUtc();
// Shift by the local offset in force at that instant (daylight-saving time
// included). A value out of range is returned unchanged.
DateTime UtcToLocal(DateTime utc);
// A local time that does not exist (skipped by a spring change) or exists
// twice (autumn change) is resolved the way mktime resolves it. A value out
// of range is returned unchanged.
DateTime LocalToUtc(DateTime local);

// "2024-03-05 14:30:00"; the date alone at midnight ("2024-03-05"). The
// tool's default human-readable date text.
std::string DateTimeToText(DateTime value);

// True below kMinDateTime, above kMaxDateTime, or not a number.
bool IsDateOutOfRange(DateTime value);

struct DateReadOptions {
  // Throw EConvertError for a text that does not convert; otherwise the
  // default is returned.
  bool raise_on_error = false;
  // Convert the UTC value read (or the default returned after a failure)
  // to local time.
  bool to_local = false;
};

// "yyyy-MM-dd" from characters 1-10, plus "hh:mm:ss" (or "hh:mm") from
// characters 12-19 when the text is longer than 11 characters. Character
// 11 ("T" or a blank) and everything after character 19 (a fraction, a
// zone) are not read. An empty text gives the default as it is.
DateTime Iso8601ToDateTimeDef(std::string_view text, DateReadOptions options,
                              DateTime default_value);
// "yyyyMMdd" with optionally "-hhmmss" ("20240305-143000"). A part that is
// not a number counts as 0, so a malformed text is an impossible date. An
// empty text gives the default as it is.
DateTime CompactDateTimeToDateTime(std::string_view text, DateReadOptions options,
                                   DateTime default_value);

struct IsoFormatOptions {
  // An out-of-range date gives the empty text (otherwise EConvertError).
  bool reject_out_of_range = false;
  // Append ".000000".
  bool microseconds = false;
  bool local_to_utc = false;
  bool utc_to_local = false;
};
// "2024-03-05T14:30:00" (19 characters), with ".000000" when asked. A zero
// date means now (UTC), shifted afterwards like any other date when asked.
std::string FormatIsoDateTime(DateTime value, IsoFormatOptions options = {});

// Trimmed text; "" for an empty text or one starting with "9999-12-31" or
// "31/12/9999"; else the UTC ISO date read and shown as local
// DateTimeToText; the input unchanged when it does not convert.
std::string NormalizeDateText(std::string_view text);
// "" for a date <= 0 or equal to 1970-01-01 00:00; else DateTimeToText of
// the date in local time.
std::string UtcToLocalDateText(DateTime utc);

// Modification time of the file as UTC, to the second; 0 when the file
// does not exist or cannot be read.
DateTime FileDateUtc(const std::string& file_name);
// Sets the file's modification time to that UTC instant (the access time is
// left alone). False, with errno set, when the file cannot be changed or
// the date is out of range.
bool SetFileDateUtc(const std::string& file_name, DateTime utc);

// Latin-1 letters of UTF-8 text (and S, Z, Y with caron or diaeresis)
// replaced by their ASCII letter; with `expand_ligatures` also the
// ligatures and sharp s ("Æ" -> "AE", "ß" -> "ss", "Œ" -> "OE"). Other
// sequences are copied; the result is never longer than the input.
std::string RemoveAccents(std::string_view text, bool expand_ligatures);
// Accents removed, blank -> "~", one of # * , / : ? \ | -> "_", keeps
// - . 0-9 = A-Z _ a-z ~, drops every other byte ("Café Crème/2" ->
// "Cafe~Creme_2").
std::string MakeValidPackageName(std::string_view text);
// Safe as one file name: every ".." -> "_", the characters / \ | : < > * ?
// ; ` " DEL and controls removed, blanks trimmed ("../a:b" -> "_ab"); a
// result of "." or ".." (from "./." for instance) becomes "_".
std::string SanitizeFileName(std::string_view text);
// A name that can only name an entry of the folder it is joined to: not
// empty, not "." or "..", and without "/", "\", NUL or other control
// characters.
bool IsPlainFileName(std::string_view name);

// "host-path", or "host-port-path" when the port is neither 80 nor 443,
// made a valid package name and then a safe file name. Throws
// EKavoException "invalid URL: <url>" for a text that does not parse.
std::string UrlToDirName(std::string_view url);
// The text unchanged when it is not a URL; the host alone for an empty
// path; else host + "_" + path with every "/" turned into "_".
std::string UrlToCacheKey(std::string_view url);
// The host of a URL, "" when the text is not a URL.
std::string UrlHost(std::string_view url);
// The hexadecimal digest a cached file carries in its name
// ("pkg_<32|40|64 characters>.kavo"), "" when there is none.
std::string HashFromFileName(std::string_view file_name);

// True when <dir>/KAVO/control is a file.
bool IsPackageSourceDir(const std::string& dir);
// The package source folder a path points into (the folder itself, its
// KAVO folder or a file in it), absolute; "" when it is not one.
std::string GetPackageSourceDir(const std::string& path);

// A Python literal such as "{'a': 1}" turned into JSON by swapping the
// quotes, when that gives valid JSON; otherwise the text unchanged.
std::string PyReprToJson(std::string_view text);

// "90s", "5m", "2h", "1d", "1w" in seconds; a bare number counts minutes;
// "" gives 0. Throws EConvertError for anything else.
int64_t DurationToSeconds(std::string_view text);
// "10kB", "3Mo", "2GB" (powers of 1000; "o" or "B" exact case, the
// multiplier letter any case); "10B" is 10; a bare number is bytes; "" gives
// 0. Throws EConvertError for anything else, an overflow included.
int64_t SizeToBytes(std::string_view text);
// "512 B", "1.5 KB", "3 MB", ... in units of 1024 with one decimal digit
// (rounded down); "1.5KB" with `no_blank`; "/s" appended with `per_second`
// (not for bytes).
std::string FormatSize(int64_t bytes, bool no_blank = false, bool per_second = false);

// True when an entry of `wanted` (lower-cased, cut before "(") is "all" or
// empty, or matches an entry of `offered` (lower-cased, cut before "(",
// trimmed), or that offered entry is "all" or empty. False when either is
// not an array or `wanted` is empty.
bool ListMatchesAny(const Json& wanted, const Json& offered);
// null -> ""; an array -> "[a|b|c]" (numbers in decimal, booleans "True" or
// "False", texts as they are, nested arrays and objects as JSON); other
// values as their text.
std::string VariantToText(const Json& value);
// Sorts items 0..highest_index in byte order (nothing when it is < 1).
void SortStrings(std::vector<std::string>& items, int highest_index);

}  // namespace kavo
