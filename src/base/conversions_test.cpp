/*
 * Checks the date, name, URL and text conversions of base/conversions.h against tables of literal
 * inputs and expected results. A typical test walks its table under SCOPED_TRACE, so a failure
 * names the row, and an empty optional or null expected value marks input that must be refused.
 * Dates are compared as doubles when both sides come from the same parts or whole seconds, and
 * through a millisecond-rounding helper elsewhere. Tests that depend on local time hold a scoped
 * time zone object while they convert, because the conversions read the zone in force at the call.
 * Tests that need files build them in a temporary folder of their own.
 */
#include "base/conversions.h"

#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

using testing::ScopedTimeZone;
// Europe/Paris and Australia/Sydney, without the time-zone database.
constexpr const char* kParis = testing::kParisTimeZone;
// A southern zone next to a northern one: Sydney is 11 hours ahead of UTC in January and 10 in
// July, the reverse of the Paris pattern, so code that ties summer time to the middle of the year
// fails on one of them.
constexpr const char* kSydney = testing::kSydneyTimeZone;

// Dates compared to the millisecond, the precision DateTime promises.
void ExpectSameInstant(DateTime actual, DateTime expected) {
  // Both sides are scaled to milliseconds and rounded because equal instants reached by different
  // arithmetic can differ in the last bits of the double. The texts after << are built on failure,
  // and they show whole seconds, so two dates a few milliseconds apart print alike.
  EXPECT_EQ(std::llround(actual * 86400000.0), std::llround(expected * 86400000.0))
      << FormatIsoDateTime(actual) << " vs " << FormatIsoDateTime(expected);
}

TEST(DateTimeTest, EncodeAndDecode) {
  // The rows cover the zero date, a negative count, a leap day, a last millisecond and both ends
  // of the range. The value -0.25 is a quarter of a day before day 0, hence 18:00 on the day
  // before, not 06:00.
  const struct {
    DateTimeParts parts;
    DateTime value;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2024, 3, 5, 14, 30, 0, 0}, 45356.0 + 14.5 / 24},
      {{2000, 2, 29, 23, 59, 59, 999}, 36585.0 + 86399999.0 / 86400000.0},
      {{1899, 12, 29, 18, 0, 0, 0}, -0.25},
      {{1, 1, 1, 0, 0, 0, 0}, kMinDateTime},
      {{9999, 12, 31, 23, 59, 59, 999}, kMaxDateTime},
  };
  for (const auto& c : cases) {
    const auto& p = c.parts;
    SCOPED_TRACE(c.value);
    // Starts at a value that no row expects, so an encoder that returned true without writing its
    // result would be caught.
    DateTime value = -1;
    ASSERT_TRUE(TryEncodeDateTime(p, value));
    EXPECT_DOUBLE_EQ(value, c.value);
    const DateTimeParts back = DecodeDateTime(value);
    // DateTimeParts has no comparison operator, so std::tie compares the seven fields as tuples.
    // This shows that encoding then decoding loses nothing, down to the millisecond.
    EXPECT_EQ(std::tie(back.year, back.month, back.day, back.hour, back.minute, back.second,
                       back.millisecond),
              std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond));
  }

  // Each row breaks one part and keeps the others valid, so a missing range check shows up as one
  // precise failure. 2023 is not a leap year, second 60 is refused even as a leap second, and
  // years 0 and 10000 lie just outside the range.
  const DateTimeParts impossible[] = {
      {2023, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0},
      {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0},
      {2024, 1, 1, 0, 0, 60, 0}, {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0},
  };
  for (const auto& p : impossible) {
    DateTime value = 0;
    EXPECT_FALSE(TryEncodeDateTime(p, value)) << p.year << "-" << p.month << "-" << p.day;
  }
  EXPECT_THROW(EncodeDateTime(2023, 2, 29), EConvertError);
  EXPECT_THROW(DecodeDateTime(kMaxDateTime + 1), EConvertError);
  // NaN has to be refused explicitly: it compares false with both limits, so a plain "below
  // minimum or above maximum" test would let it through.
  EXPECT_THROW(DecodeDateTime(NAN), EConvertError);
}

TEST(DateTimeTest, UnixTimeAndRange) {
  EXPECT_DOUBLE_EQ(UnixTimeToDateTime(0), kUnixEpochDateTime);
  EXPECT_DOUBLE_EQ(UnixTimeToDateTime(86400 + 43200), kUnixEpochDateTime + 1.5);
  // Worked by hand: 2024-03-05 is day 45356, and 45356 - 25569 = 19787 days, or 1709596800
  // seconds; 14:30 adds 52200, which gives 1709649000.
  EXPECT_EQ(DateTimeToUnixTime(EncodeDateTime(2024, 3, 5, 14, 30)), 1709649000);
  // Near day 45356 neighbouring doubles are less than a microsecond apart, so rounding to the
  // millisecond recovers the 123 exactly; cutting instead of rounding could return 122.
  EXPECT_EQ(DateTimeToUnixMs(UnixMsToDateTime(1709649000123)), 1709649000123);
  // Half a second before the epoch is -0.5 s and must go down to -1. Integer division, which cuts
  // toward zero, would give 0 and put the instant after the epoch.
  EXPECT_EQ(DateTimeToUnixTime(EncodeDateTime(1969, 12, 31, 23, 59, 59, 500)), -1);

  const DateTime now = NowUtc();
  // The two clock readings are taken one after the other, so the second may tick over between
  // them; the tolerance of 2 absorbs that.
  EXPECT_NEAR(DateTimeToUnixTime(now), static_cast<int64_t>(::time(nullptr)), 2);

  EXPECT_FALSE(IsDateOutOfRange(0));
  EXPECT_FALSE(IsDateOutOfRange(kMinDateTime));
  EXPECT_FALSE(IsDateOutOfRange(kMaxDateTime));
  // 0.001 day is 86.4 seconds, enough to be a distinct double at both ends of the range, where the
  // limits themselves must still be accepted.
  EXPECT_TRUE(IsDateOutOfRange(kMinDateTime - 0.001));
  EXPECT_TRUE(IsDateOutOfRange(kMaxDateTime + 0.001));
  EXPECT_TRUE(IsDateOutOfRange(NAN));
  EXPECT_TRUE(IsDateOutOfRange(INFINITY));
}

TEST(DateTextTest, Iso8601ToDateTimeDef) {
  ScopedTimeZone tz("UTC0");
  // A default that matches none of the expected dates, so a row that wrongly falls back to it
  // cannot pass as a successful conversion.
  const DateTime kDefault = 12345.5;
  const DateTime when = EncodeDateTime(2024, 3, 5, 14, 30);
  const struct {
    const char* text;
    std::optional<DateTime> expected;  // nullopt: does not convert
  } cases[] = {
      {"2024-03-05T14:30:00", when},
      {"2024-03-05 14:30:00", when},
      {"2024-03-05X14:30:00", when},  // character 11 is not read
      {"2024-03-05T14:30:00.000000", when},
      {"2024-03-05T14:30:00+02:00", when},  // nothing after character 19 is read
      {"2024-03-05T14:30", when},
      {"2024-03-05", EncodeDateTime(2024, 3, 5)},
      {"2024-03-05T", EncodeDateTime(2024, 3, 5)},
      {"2024-02-29T23:59:59", EncodeDateTime(2024, 2, 29, 23, 59, 59)},
      {"2023-02-29", std::nullopt},
      {"2024-03-05T25:00:00", std::nullopt},
      {"2024-03-05T14:3", std::nullopt},
      {"2024-3-5", std::nullopt},
      {"05/03/2024", std::nullopt},
      {"20240305-143000", std::nullopt},
      {"not a date", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every row is read twice: here without raising, where a bad text yields the default, then
    // with raise_on_error, where the same text must throw and a good one must give the same date.
    const DateTime with_default = Iso8601ToDateTimeDef(c.text, {}, kDefault);
    ExpectSameInstant(with_default, c.expected.value_or(kDefault));
    if (c.expected) {
      ExpectSameInstant(Iso8601ToDateTimeDef(c.text, {.raise_on_error = true}, kDefault),
                        *c.expected);
    } else {
      EXPECT_THROW(Iso8601ToDateTimeDef(c.text, {.raise_on_error = true}, kDefault),
                   EConvertError);
    }
  }
  // An empty text gives the default as it is, even when raising is asked.
  EXPECT_DOUBLE_EQ(Iso8601ToDateTimeDef("", {.raise_on_error = true, .to_local = true}, 7.0),
                   7.0);
}

TEST(DateTextTest, CompactDateTimeToDateTime) {
  const DateTime kDefault = 3.0;
  // Missing time digits count as 0, so "20240305-14" is 14:00:00. Missing date digits count as 0
  // too, but month 0 and day 0 do not exist, which is why "2024" fails instead of giving 1
  // January.
  const struct {
    const char* text;
    std::optional<DateTime> expected;
  } cases[] = {
      {"20240305-143000", EncodeDateTime(2024, 3, 5, 14, 30)},
      {"20240305", EncodeDateTime(2024, 3, 5)},
      {"20240305-14", EncodeDateTime(2024, 3, 5, 14)},
      {"20240305T143000", EncodeDateTime(2024, 3, 5)},  // no "-": the time is not read
      {"20240305-1430xx", EncodeDateTime(2024, 3, 5, 14, 30)},  // not a number: 0
      {"2024-03-05", std::nullopt},  // its month reads as 0
      {"20241305", std::nullopt},
      {"20240305-250000", std::nullopt},
      {"2024", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectSameInstant(CompactDateTimeToDateTime(c.text, {}, kDefault),
                      c.expected.value_or(kDefault));
    if (!c.expected) {
      EXPECT_THROW(CompactDateTimeToDateTime(c.text, {.raise_on_error = true}, kDefault),
                   EConvertError);
    }
  }
  // The empty text is settled before any parsing, so it returns the default even though raising is
  // asked.
  EXPECT_DOUBLE_EQ(CompactDateTimeToDateTime("", {.raise_on_error = true}, kDefault), kDefault);
}

TEST(DateTextTest, FormatIsoDateTime) {
  ScopedTimeZone tz("UTC0");
  // The 999 milliseconds show that the text is cut to the second and not rounded up to 14:30:01.
  const DateTime when = EncodeDateTime(2024, 3, 5, 14, 30, 0, 999);
  EXPECT_EQ(FormatIsoDateTime(when), "2024-03-05T14:30:00");
  // The suffix is a fixed text, not the real fraction: the 999 milliseconds of the date still
  // print as zeros.
  EXPECT_EQ(FormatIsoDateTime(when, {.microseconds = true}), "2024-03-05T14:30:00.000000");
  EXPECT_EQ(FormatIsoDateTime(EncodeDateTime(1, 1, 1)), "0001-01-01T00:00:00");
  EXPECT_EQ(FormatIsoDateTime(kMaxDateTime + 1, {.reject_out_of_range = true}), "");
  EXPECT_EQ(FormatIsoDateTime(NAN, {.reject_out_of_range = true}), "");
  // Same value as in the first out-of-range check above, but without reject_out_of_range: the
  // option chooses between an empty text and an exception.
  EXPECT_THROW(FormatIsoDateTime(kMaxDateTime + 1), EConvertError);

  // Zero means now.
  const std::string now_text = FormatIsoDateTime(0);
  // Raising is asked so that a malformed text fails here, instead of quietly becoming the default
  // 0 and being compared with the clock.
  const DateTime now = Iso8601ToDateTimeDef(now_text, {.raise_on_error = true}, 0);
  EXPECT_NEAR(DateTimeToUnixTime(now), static_cast<int64_t>(::time(nullptr)), 2);

  // Text written and read back gives the same instant, to the second.
  const DateTime odd = EncodeDateTime(2031, 12, 31, 23, 59, 58);
  EXPECT_DOUBLE_EQ(Iso8601ToDateTimeDef(FormatIsoDateTime(odd), {}, 0), odd);
}

// Local time uses the offset in force at the date converted, not one taken
// once at start: a summer date is shifted by the summer offset even when
// the conversion runs in winter, and the reverse.
TEST(LocalTimeTest, OffsetOfTheDateConverted) {
  struct Case {
    const char* tz;
    DateTimeParts utc;
    DateTimeParts local;
  };
  // The two spring rows are one second apart in UTC but go from 01:59:59 to 03:00:00 in local
  // time. A new row must not use a local time that is skipped or that occurs twice, since the loop
  // also converts local back to UTC and expects the exact instant.
  const Case cases[] = {
      {kParis, {2024, 7, 1, 12, 0, 0, 0}, {2024, 7, 1, 14, 0, 0, 0}},
      {kParis, {2024, 1, 15, 12, 0, 0, 0}, {2024, 1, 15, 13, 0, 0, 0}},
      // Around the spring change (01:00 UTC on 31 March 2024).
      {kParis, {2024, 3, 31, 0, 59, 59, 0}, {2024, 3, 31, 1, 59, 59, 0}},
      {kParis, {2024, 3, 31, 1, 0, 0, 0}, {2024, 3, 31, 3, 0, 0, 0}},
      // Around midnight: the local date is the next day.
      {kParis, {2024, 8, 14, 22, 30, 0, 250}, {2024, 8, 15, 0, 30, 0, 250}},
      {kSydney, {2024, 1, 15, 0, 0, 0, 0}, {2024, 1, 15, 11, 0, 0, 0}},
      {kSydney, {2024, 7, 15, 0, 0, 0, 0}, {2024, 7, 15, 10, 0, 0, 0}},
      {"UTC0", {2024, 7, 1, 12, 0, 0, 0}, {2024, 7, 1, 12, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The zone changes from row to row inside one process, so an offset remembered from an earlier
    // row would give a wrong result here.
    ScopedTimeZone tz(c.tz);
    DateTime utc = 0;
    DateTime local = 0;
    ASSERT_TRUE(TryEncodeDateTime(c.utc, utc));
    ASSERT_TRUE(TryEncodeDateTime(c.local, local));
    SCOPED_TRACE(std::string(c.tz) + " " + FormatIsoDateTime(utc));
    ExpectSameInstant(UtcToLocal(utc), local);
    ExpectSameInstant(LocalToUtc(local), utc);
    EXPECT_EQ(FormatIsoDateTime(utc, {.utc_to_local = true}), FormatIsoDateTime(local));
    EXPECT_EQ(FormatIsoDateTime(local, {.local_to_utc = true}), FormatIsoDateTime(utc));
    // Compared as texts and not as instants: the ISO text holds no milliseconds, so the row with
    // 250 ms comes back without them.
    EXPECT_EQ(FormatIsoDateTime(Iso8601ToDateTimeDef(FormatIsoDateTime(utc), {.to_local = true}, 0)),
              FormatIsoDateTime(local));
  }
}

TEST(LocalTimeTest, LocalDateTexts) {
  ScopedTimeZone tz(kParis);
  // Blanks are trimmed for reading, so a text of blanks gives "", but a text that does not convert
  // is returned with its blanks intact. Year 9999 stands for "no date" in both spellings.
  const struct {
    const char* text;
    const char* expected;
  } normalize[] = {
      {"2024-07-01T12:00:00", "2024-07-01 14:00:00"},
      {"  2024-01-15 12:00:00  ", "2024-01-15 13:00:00"},
      {"2024-01-14T23:00:00", "2024-01-15"},  // local midnight: the date alone
      {"", ""},
      {"   ", ""},
      {"9999-12-31T23:59:59", ""},
      {"31/12/9999", ""},
      {"next tuesday", "next tuesday"},
      {" 2024-02-30 ", " 2024-02-30 "},  // not a date: the input unchanged
  };
  for (const auto& c : normalize) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NormalizeDateText(c.text), c.expected);
  }

  EXPECT_EQ(UtcToLocalDateText(0), "");
  EXPECT_EQ(UtcToLocalDateText(-5), "");
  // The epoch counts as "no date", as do 0 and negative values, even though all three can be
  // encoded as real dates.
  EXPECT_EQ(UtcToLocalDateText(kUnixEpochDateTime), "");
  EXPECT_EQ(UtcToLocalDateText(EncodeDateTime(2024, 7, 1, 12)), "2024-07-01 14:00:00");
  // Together with the line above, this pins the offset to the date: noon UTC becomes 14:00 in July
  // and 13:00 in December within the same zone.
  EXPECT_EQ(UtcToLocalDateText(EncodeDateTime(2024, 12, 1, 12)), "2024-12-01 13:00:00");
}

TEST(FileDateTest, SetThenReadGivesTheSecondBack) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  WriteFile(path, "[global]\n");
  // The time zone must not matter: file times are instants.
  for (const char* zone : {kParis, kSydney, "UTC0"}) {
    ScopedTimeZone tz(zone);
    // The date with 600 ms checks that the fraction is dropped: second 5 must come back, not 6.
    for (const DateTime when : {EncodeDateTime(2024, 7, 1, 12, 0, 1),
                                EncodeDateTime(2024, 1, 15, 3, 4, 5, 600),
                                EncodeDateTime(1999, 12, 31, 23, 59, 59)}) {
      SCOPED_TRACE(std::string(zone) + " " + FormatIsoDateTime(when));
      ASSERT_TRUE(SetFileDateUtc(path, when));
      const DateTime back = FileDateUtc(path);
      EXPECT_EQ(DateTimeToUnixTime(back), DateTimeToUnixTime(when));
      struct stat st {};
      // The time is also read straight from the system. An error made both when setting and when
      // reading, such as the same zone shift, would cancel out in the check above but not in this
      // one.
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, DateTimeToUnixTime(when));
    }
  }
  EXPECT_DOUBLE_EQ(FileDateUtc(dir / "missing"), 0);
  EXPECT_FALSE(SetFileDateUtc(dir / "missing", NowUtc()));
  // The file exists here, so the refusal comes from the date alone.
  EXPECT_FALSE(SetFileDateUtc(path, kMaxDateTime + 1));
}

TEST(NameTest, RemoveAccents) {
  // The columns are the input, the result without ligatures and the result with them. Some
  // literals are split, as in "\x9F" "e", because a hexadecimal escape takes in every hexadecimal
  // digit that follows it; joined, the "e" would become part of the escape. The multiplication and
  // division signs sit among the accented letters in Latin-1 but are not letters, so they are
  // copied.
  const struct {
    const char* text;
    const char* plain;
    const char* expanded;
  } cases[] = {
      {"Caf\xC3\xA9 Cr\xC3\xA8me", "Cafe Creme", "Cafe Creme"},
      {"\xC3\x80\xC3\x85\xC3\x87\xC3\x91\xC3\x98\xC3\x9D\xC3\xBF", "AACNOYy", "AACNOYy"},
      {"\xC5\x92uvre", "\xC5\x92uvre", "OEuvre"},
      {"c\xC5\x93ur", "c\xC5\x93ur", "coeur"},
      {"Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e", "Strasse"},
      {"\xC3\x86sir \xC3\xA6", "\xC3\x86sir \xC3\xA6", "AEsir ae"},
      {"\xC5\xA0koda \xC5\xBD\xC5\xBE \xC5\xB8", "Skoda Zz Y", "Skoda Zz Y"},
      {"2\xC3\x97" "3\xC3\xB7", "2\xC3\x97" "3\xC3\xB7", "2\xC3\x97" "3\xC3\xB7"},  // × ÷
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xE2\x82\xAC \xF0\x9F\x98\x80"},  // € and an emoji are copied
      {"\xC4\x9F", "\xC4\x9F", "\xC4\x9F"},  // another two-byte letter is copied
      // Sequences cut short at the end are copied, nothing read past it.
      {"abc\xC3", "abc\xC3", "abc\xC3"},
      {"abc\xE2\x82", "abc\xE2\x82", "abc\xE2\x82"},
      {"abc\xF0", "abc\xF0", "abc\xF0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RemoveAccents(c.text, false), c.plain);
    EXPECT_EQ(RemoveAccents(c.text, true), c.expanded);
  }
}

TEST(NameTest, PackageAndFileNames) {
  // Accents go before the character filter runs, otherwise the bytes of "é" would be dropped and
  // "Café" would become "Caf". "Œ" has no such replacement here, so its two bytes are dropped.
  const struct {
    const char* text;
    const char* expected;
  } package_names[] = {
      {"Caf\xC3\xA9 Cr\xC3\xA8me/2", "Cafe~Creme_2"},
      {"tis-7zip+extra", "tis-7zipextra"},
      {"a#b*c,d/e:f?g\\h|i", "a_b_c_d_e_f_g_h_i"},
      {"v=1.2_x~y", "v=1.2_x~y"},
      {"\xC5\x92uvre", "uvre"},  // the ligature is not expanded, then dropped
      {"", ""},
  };
  for (const auto& c : package_names) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MakeValidPackageName(c.text), c.expected);
  }

  // ".." is replaced first, then characters are removed. In "./." the pair of dots appears only
  // once the slash is gone, so a final check has to turn the remaining ".." into "_". In "..." the
  // first two dots become "_" and the third stays.
  const struct {
    const char* text;
    const char* expected;
  } file_names[] = {
      {"../a:b", "_ab"},
      {"..\\..\\etc", "__etc"},
      {"...", "_."},
      {"a<b>c*d?e;f`g\"h|i", "abcdefghi"},
      {"  name.crt \t", "name.crt"},
      {"line\nbreak\x7f", "linebreak"},
      {"./.", "_"},
      {".", "_"},
      {"my conf", "my conf"},
  };
  for (const auto& c : file_names) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SanitizeFileName(c.text), c.expected);
  }

  // A plain name stays in the folder it is joined to.
  for (const std::string_view name : {"pkg.kavo", "a b:c", "...", ".hidden", "caf\xc3\xa9"})
    EXPECT_TRUE(IsPlainFileName(name)) << name;
  // Unlike SanitizeFileName, the check reports bad names instead of repairing them, and it is
  // narrower: "a b:c" passed above although the sanitizer would remove its colon.
  for (const std::string_view name : {"", ".", "..", "../x", "a/b", "a\\b", "/abs", "tab\tname", "del\x7f"})
    EXPECT_FALSE(IsPlainFileName(name)) << name;
  // The length is given because a string_view built from the literal alone would stop at the NUL
  // and test "nul", which is a plain name.
  EXPECT_FALSE(IsPlainFileName(std::string_view("nul\0byte", 8)));
}

TEST(UrlNameTest, DirNamesCacheKeysAndHosts) {
  // Ports 80 and 443 are left out of the folder name whatever the scheme, as http with 443 shows.
  // The query is ignored. An empty path still leaves the dash in the folder name, while the cache
  // key is the bare host. The colons of "::1" become "_" in the folder name but stay in the cache
  // key.
  const struct {
    const char* url;
    const char* dir_name;  // nullptr: "invalid URL"
    const char* cache_key;
    const char* host;
  } cases[] = {
      {"https://srv.lan/kavo", "srv.lan-kavo", "srv.lan_kavo", "srv.lan"},
      {"http://srv.lan/kavo", "srv.lan-kavo", "srv.lan_kavo", "srv.lan"},
      {"https://srv.lan:8080/kavo", "srv.lan-8080-kavo", "srv.lan_kavo", "srv.lan"},
      {"http://srv.lan:443/kavo", "srv.lan-kavo", "srv.lan_kavo", "srv.lan"},
      {"https://srv.lan/a/b/c?x=1", "srv.lan-a_b_c", "srv.lan_a_b_c", "srv.lan"},
      {"https://srv.lan", "srv.lan-", "srv.lan", "srv.lan"},
      {"https://srv.lan/?x=1", "srv.lan-", "srv.lan", "srv.lan"},
      {"https://[::1]:8443/kavo", "__1-8443-kavo", "::1_kavo", "::1"},
      {"https://srv.lan/my repo", nullptr, "https://srv.lan/my repo", ""},
      {"", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.dir_name) {
      EXPECT_EQ(UrlToDirName(c.url), c.dir_name);
    } else {
      try {
        UrlToDirName(c.url);
        // Reached when no exception was thrown. FAIL returns from the test, so the remaining rows
        // are not run.
        FAIL() << "accepted";
      } catch (const EKavoException& e) {
        // The exception is caught by hand, not with EXPECT_THROW, so that its message can be
        // compared, including the URL repeated at its end.
        EXPECT_EQ(std::string(e.what()), std::string("invalid URL: ") + c.url);
      }
    }
    // These two calls also run for the rows that UrlToDirName refuses: a text that is not a URL
    // must come back unchanged as its own key, with an empty host and no exception.
    EXPECT_EQ(UrlToCacheKey(c.url), c.cache_key);
    EXPECT_EQ(UrlHost(c.url), c.host);
  }
}

TEST(UrlNameTest, HashFromFileName) {
  const std::string h32(32, 'a');
  const std::string h40(40, 'b');
  const std::string h64(64, 'c');
  // The digest is what lies between the last "_" of the file name and its last ".", accepted by
  // length alone. With ".tar.gz" the ".tar" stays attached, making 36 characters, so the result is
  // empty.
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"pkg_" + h32 + ".kavo", h32},
      {"/cache/pkg_1.0_" + h40 + ".kavo", h40},
      {"conf_" + h64 + ".json", h64},
      {h32, h32},  // no "_" and no "."
      {"pkg_" + std::string(31, 'a') + ".kavo", ""},
      {"pkg_" + h32 + "x.kavo", ""},
      {"pkg_" + h32 + ".tar.gz", ""},  // cut at the last "." only
      {"/folder_" + h32 + "/pkg.kavo", ""},  // the folder does not count
      {"zz_" + std::string(32, 'Z') + ".kavo", std::string(32, 'Z')},  // digits not tested
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HashFromFileName(c.name), c.expected);
  }
}

TEST(PackageSourceDirTest, FindsTheFolderFromAnyPathInIt) {
  TempDir dir;
  const std::string source = dir / "tis-demo";
  WriteFile(source + "/KAVO/control", "package: tis-demo\n");
  WriteFile(source + "/setup.py", "");
  std::filesystem::create_directories(dir / "plain");

  EXPECT_TRUE(IsPackageSourceDir(source));
  EXPECT_FALSE(IsPackageSourceDir(dir / "plain"));
  // The KAVO folder is not itself a source folder, since it would need its own KAVO/control; going
  // up from it to its parent is the job of GetPackageSourceDir.
  EXPECT_FALSE(IsPackageSourceDir(source + "/KAVO"));

  // The expected path is compared as text, so the result must have no trailing slash and no ".."
  // left in it.
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {source, source},
      {source + "/", source},
      {source + "/KAVO", source},
      {source + "/KAVO/", source},
      {source + "/KAVO/control", source},
      {source + "/setup.py", source},
      {source + "/../tis-demo", source},
      {dir / "plain", ""},
      {dir / "missing", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetPackageSourceDir(c.path), c.expected);
  }

  // A relative path is made absolute against the current folder.
  const auto previous = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back below for the tests that
  // follow. The check in between is an EXPECT, which lets the restoring line run even when it
  // fails.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(GetPackageSourceDir("tis-demo"), source);
  std::filesystem::current_path(previous);
}

TEST(TextConversionTest, PyReprToJson) {
  // Both kinds of quotes are exchanged, so a text that is already JSON becomes invalid by the swap
  // and is therefore returned as it was. Python's True is not a JSON word, so that row stays
  // unchanged as well.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{'a': 1, 'b': ['x']}", "{\"a\": 1, \"b\": [\"x\"]}"},
      {"[{'a': 'b'}]", "[{\"a\": \"b\"}]"},
      {"['x', 'y']", "[\"x\", \"y\"]"},
      {"{'a': 'it's'}", "{'a': 'it's'}"},  // the swap is not JSON: unchanged
      {"{'a': True}", "{'a': True}"},
      {"{\"a\": 1}", "{\"a\": 1}"},
      {"plain 'text'", "plain 'text'"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PyReprToJson(c.text), c.expected);
  }
}

TEST(TextConversionTest, DurationsAndSizes) {
  // The long "w" row holds a number that fits in 64 bits by itself; it is the multiplication by
  // 604800 that overflows and must throw.
  const struct {
    const char* text;
    std::optional<int64_t> seconds;
  } durations[] = {
      {"", 0},           {"90s", 90},         {"5m", 300},     {"5M", 300},
      {"2h", 7200},      {"1d", 86400},       {"3W", 1814400}, {"10", 600},
      {"1h30m", 7800},   // every unit letter goes, the last one counts: "130" minutes
      {"-2m", -120},     {"abc", std::nullopt}, {"s", std::nullopt},
      {"5x", std::nullopt}, {"99999999999999999w", std::nullopt},
  };
  for (const auto& c : durations) {
    SCOPED_TRACE(c.text);
    if (c.seconds) EXPECT_EQ(DurationToSeconds(c.text), *c.seconds);
    else EXPECT_THROW(DurationToSeconds(c.text), EConvertError);
  }

  // The multiplier letter counts only in front of a byte suffix, so "10k" is refused. 99999 PB is
  // about 10^20 bytes, beyond the 64-bit limit of about 9.2 x 10^18.
  const struct {
    const char* text;
    std::optional<int64_t> bytes;
  } sizes[] = {
      {"", 0},
      {"1234", 1234},
      {"10B", 10},
      {"10o", 10},
      {"10kB", 10000},
      {"10Ko", 10000},
      {"3MB", 3000000},
      {"2gB", 2000000000},
      {"1TB", 1000000000000},
      {"5PB", 5000000000000000},
      {"10kb", std::nullopt},  // "b" is not the byte suffix
      {"10k", std::nullopt},
      {"B", std::nullopt},
      {"x MB", std::nullopt},
      {"99999PB", std::nullopt},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    if (c.bytes) EXPECT_EQ(SizeToBytes(c.text), *c.bytes);
    else EXPECT_THROW(SizeToBytes(c.text), EConvertError);
  }
}

TEST(TextConversionTest, FormatSize) {
  // The unit changes at nine tenths of the next one: 0.9 x 1024 = 921.6, so 921 stays in bytes and
  // 922 becomes "0.9 KB"; 0.9 x 1048576 = 943718.4 separates the KB and MB rows likewise.
  // INT64_MAX is one byte short of 8 EB and carries up to it.
  const struct {
    int64_t bytes;
    bool no_blank;
    bool per_second;
    const char* expected;
  } cases[] = {
      {0, false, false, "0 B"},
      {921, false, false, "921 B"},
      {921, true, true, "921B"},
      {922, false, false, "0.9 KB"},
      {1023, false, false, "1 KB"},  // the digit 10 carries into the whole part
      {1024, false, false, "1 KB"},
      {1536, true, false, "1.5KB"},
      {943718, false, false, "921.6 KB"},
      {943719, false, false, "0.9 MB"},
      {5 * 1048576, false, true, "5 MB/s"},
      {5 * 1048576, true, true, "5MB/s"},
      {3LL * 1073741824 + 536870912, false, false, "3.5 GB"},
      {1099511627776LL, false, false, "1 TB"},
      {1125899906842624LL, false, false, "1 PB"},
      {INT64_MAX, false, false, "8 EB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatSize(c.bytes, c.no_blank, c.per_second), c.expected);
  }
}

TEST(TextConversionTest, ListMatchesAny) {
  // The raw strings need the delimiter j because "FR(France)" contains a parenthesis followed by a
  // quote, which would end a plain raw string. The rows with null show that the array test comes
  // before the "all" rule.
  const struct {
    const char* wanted;
    const char* offered;
    bool expected;
  } cases[] = {
      {R"j(["fr"])j", R"j(["en", "FR"])j", true},
      {R"j(["FR(France)"])j", R"j([" fr (french) "])j", true},
      {R"j(["de"])j", R"j(["en", "fr"])j", false},
      {R"j(["all"])j", R"j([])j", true},
      {R"j([""])j", R"j([])j", true},
      {R"j(["de"])j", R"j(["ALL"])j", true},
      {R"j(["de"])j", R"j(["  "])j", true},
      {R"j([" fr"])j", R"j(["fr"])j", false},  // the wanted entry is not trimmed
      {R"j([])j", R"j(["all"])j", false},
      {"null", R"j(["all"])j", false},
      {R"j(["all"])j", "null", false},
      {R"j("fr")j", R"j(["fr"])j", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wanted) + " / " + c.offered);
    EXPECT_EQ(ListMatchesAny(Json::parse(c.wanted), Json::parse(c.offered)), c.expected);
  }
}

TEST(TextConversionTest, VariantToTextAndSortStrings) {
  // In the array row the null leaves an empty place between two bars, so the number of separators
  // still tells the number of items.
  const struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {"null", ""},
      {"\"text\"", "text"},
      {"42", "42"},
      {"1.5", "1.5"},
      {"true", "True"},
      {R"([1, "a", false, 2.5, null, [3]])", "[1|a|False|2.5||[3]]"},
      {"[]", "[]"},
      {R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(VariantToText(Json::parse(c.json)), c.expected);
  }

  std::vector<std::string> items = {"b", "B", "a", "\xC3\xA9", "z"};
  // The index is inclusive: items 0 to 3 are sorted and "z" keeps its place. In byte order
  // capitals come before small letters, and "é", whose first byte is 0xC3, comes after all ASCII.
  SortStrings(items, 3);
  EXPECT_EQ(items, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9", "z"}));
  // An index past the end sorts the whole list, which now moves "z" ahead of "é".
  SortStrings(items, 99);
  EXPECT_EQ(items, (std::vector<std::string>{"B", "a", "b", "z", "\xC3\xA9"}));
  std::vector<std::string> untouched = {"b", "a"};
  SortStrings(untouched, 0);
  EXPECT_EQ(untouched, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace kavo
