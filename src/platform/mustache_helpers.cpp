// The standard helpers of the mustache engine (documented in mustache.h).

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/civil_date.h"
#include "platform/format.h"
#include "platform/mustache.h"
#include "platform/openssl.h"
#include "platform/regex.h"
#include "platform/uri.h"
#include "resources/mustache_messages.h"

namespace kavo {
namespace {

// ---------------------------------------------------------------------------
// Small text helpers

// Bytes of multi-byte UTF-8 characters count as letters, so words in other
// scripts stay whole.
bool IsWordByte(char c) {
  // The cast matters where char is signed: byte 0xC3 would otherwise be negative and fail the
  // comparison with 0x80.
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || static_cast<unsigned char>(c) >= 0x80;
}

// Two-argument helpers receive an array of exactly two items.
bool IsArgList(const Json& v, size_t n) { return v.is_array() && v.size() == n; }

// Exact integer view of a JSON number. Floating-point values give nullopt even when whole, such as
// 2.0, and so do texts, so callers decide whether to fall back to double or give null.
std::optional<int64_t> AsInteger(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Dates

struct DateTime {
  // The zero defaults let a date written without a time stand for midnight.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
};

// Sets the date fields and leaves the time of day as it is. The day count runs from 1970-01-01,
// not from day 0 of the day-count date-times.
void SetCivilDate(int64_t days, DateTime& dt) {
  const CivilDate date = CivilFromDays(days);
  dt.year = date.year;
  dt.month = date.month;
  dt.day = date.day;
}

// Day 0 of the day-count date-times is 1899-12-30, 25569 days before 1970.
constexpr int64_t kUnixEpochDays = 25569;
constexpr double kMaxDays = 2958466;  // 9999-12-31

// Splits a count of milliseconds since 1970 into a day number and the time within that day. Years
// outside 1 to 9999 give nullopt, which keeps the four-digit year of the text forms.
std::optional<DateTime> FromUnixMilliseconds(int64_t ms) {
  DateTime dt;
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  // Division truncates toward zero, so a moment before 1970 has to borrow a day. For ms = -1 the
  // first results are day 0 and rest -1; they become day -1 and rest 86399999, which is 1969-12-31
  // 23:59:59.999.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  SetCivilDate(days, dt);
  if (dt.year < 1 || dt.year > 9999) return std::nullopt;
  dt.hour = static_cast<int>(rest / 3600000);
  dt.minute = static_cast<int>(rest / 60000 % 60);
  dt.second = static_cast<int>(rest / 1000 % 60);
  dt.msec = static_cast<int>(rest % 1000);
  return dt;
}

// Reads exactly `count` digits. `pos` moves on success alone, but `value` may already be
// overwritten when the result is false, so callers drop it on failure.
bool ReadDigits(std::string_view s, size_t& pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!IsAsciiDigit(s[pos + i])) return false;
    value = value * 10 + (s[pos + i] - '0');
  }
  pos += count;
  return true;
}

// Accepts "YYYY-MM-DD", optionally followed by 'T' or a blank and "HH:MM", then seconds, a
// fraction and a zone. The text must be used up completely: leading blanks or trailing characters
// give nullopt.
std::optional<DateTime> ParseIsoDateTime(std::string_view s) {
  DateTime dt;
  size_t pos = 0;
  // The order within the condition matters: the length test stands before each `s[pos++]`, so a
  // text that ends early, like "2023-", is rejected without reading past its end.
  if (!ReadDigits(s, pos, 4, dt.year) || pos >= s.size() || s[pos++] != '-' || !ReadDigits(s, pos, 2, dt.month) ||
      pos >= s.size() || s[pos++] != '-' || !ReadDigits(s, pos, 2, dt.day))
    return std::nullopt;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    ++pos;
    if (!ReadDigits(s, pos, 2, dt.hour) || pos >= s.size() || s[pos++] != ':' || !ReadDigits(s, pos, 2, dt.minute))
      return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!ReadDigits(s, pos, 2, dt.second)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // The scale gives the first digit after the point the weight of 100 ms, then 10, then 1.
        // ".5" becomes 500 and ".1239" becomes 123, because from the fourth digit on the scale is
        // 0.
        int scale = 100;
        if (pos >= s.size() || !IsAsciiDigit(s[pos])) return std::nullopt;
        while (pos < s.size() && IsAsciiDigit(s[pos])) {
          dt.msec += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
      }
    }
    // The zone is accepted and ignored: the value is shown as written.
    if (pos < s.size() && s[pos] == 'Z') {
      ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int zh = 0, zm = 0;
      ++pos;
      if (!ReadDigits(s, pos, 2, zh)) return std::nullopt;
      // The colon in the offset is optional, so "+02:00" and "+0200" both pass, while "+02" fails
      // for want of minutes.
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (!ReadDigits(s, pos, 2, zm)) return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  // The month is checked before it goes into the day count below. The day has no upper limit here,
  // because that depends on the month and is settled by the round trip.
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.hour > 23 || dt.minute > 59 || dt.second > 59)
    return std::nullopt;
  // Converting to a day number and back moves a day that doesn't exist into the next month:
  // February 30 of 2023 comes back as March 2, which differs from the input.
  const CivilDate check = CivilFromDays(DaysFromCivil(dt.year, dt.month, dt.day));
  if (check.day != dt.day || check.month != dt.month) return std::nullopt;  // 2023-02-30
  return dt;
}

// Turns a JSON value into a date-time: a text is parsed as ISO, a number is taken as a day count
// with the time as its fraction. Other types give nullopt, which the date helpers turn into null.
std::optional<DateTime> AsDateTime(const Json& v) {
  if (v.is_string()) return ParseIsoDateTime(v.get_ref<const std::string&>());
  if (v.is_number()) {
    const double days = v.get<double>();
    // The range test must come before llround, whose result is unspecified for a value that
    // doesn't fit its type. It also turns away infinities and NaN.
    if (!std::isfinite(days) || days < -kUnixEpochDays || days > kMaxDays) return std::nullopt;
    // Rounding to whole milliseconds absorbs the binary error of the day fraction; truncating
    // could show a time one second early. 25569.5 becomes 43200000 ms, noon on 1970-01-01.
    const auto ms = static_cast<int64_t>(std::llround((days - kUnixEpochDays) * 86400000.0));
    return FromUnixMilliseconds(ms);
  }
  return std::nullopt;
}

std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string DateText(const DateTime& dt) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt.year, dt.month, dt.day);
  return buf;
}

std::string DateTimeText(const DateTime& dt) {
  return DateText(dt) + " " + TwoDigits(dt.hour) + ":" + TwoDigits(dt.minute) + ":" + TwoDigits(dt.second);
}

// Lowers `s` alone, so `token` must already be in lower case.
bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view token) {
  if (pos + token.size() > s.size()) return false;
  for (size_t i = 0; i < token.size(); ++i)
    if (AsciiLower(s[pos + i]) != token[i]) return false;
  return true;
}

// Expands the format from left to right: quoted text is copied without its quotes, tokens become
// zero-padded numbers, and other characters are copied. The month is "mm" and the minute "nn", so
// "hh:nn" is a time of day. A letter such as 'd' in unquoted text is read as a token.
std::string FormatDate(const DateTime& dt, std::string_view fmt) {
  struct Token {
    std::string_view name;
    int value;
    int width;
  };
  // The first match wins, so a longer name must stand before its own prefix: with "yy" ahead of
  // "yyyy", the year 2024 would come out as "2424". The width is a minimum: "m" gives 3 for March
  // but 12 for December.
  const Token tokens[] = {
      {"yyyy", dt.year, 4}, {"zzz", dt.msec, 3},  {"yy", dt.year % 100, 2}, {"mm", dt.month, 2}, {"dd", dt.day, 2},
      {"hh", dt.hour, 2},   {"nn", dt.minute, 2}, {"ss", dt.second, 2},     {"m", dt.month, 1},  {"d", dt.day, 1},
      {"h", dt.hour, 1},    {"n", dt.minute, 1},  {"s", dt.second, 1},
  };
  std::string out;
  size_t pos = 0;
  while (pos < fmt.size()) {
    if (fmt[pos] == '"') {
      size_t close = fmt.find('"', pos + 1);
      // An opening quote without a partner takes the rest of the format. `pos` then ends one past
      // the size, which the loop condition handles.
      if (close == std::string_view::npos) close = fmt.size();
      out.append(fmt.substr(pos + 1, close - pos - 1));
      pos = close + 1;
      continue;
    }
    bool matched = false;
    for (const Token& t : tokens) {
      if (StartsWithNoCase(fmt, pos, t.name)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%0*d", t.width, t.value);
        out += buf;
        pos += t.name.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += fmt[pos++];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Light markup to HTML

bool SafeLinkTarget(std::string_view url) {
  // A link target with a scheme must be a web or mail address: anything else
  // ("javascript:") would run in the reader's browser.
  size_t colon = url.find(':');
  // A colon after the first slash belongs to the path, not to a scheme: "docs/a:b" counts as a
  // relative link and is accepted.
  size_t slash = url.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return true;
  // Schemes are case-insensitive, so "HTTPS:" has to be lowered before it is compared.
  std::string scheme = AsciiLowerText(std::string(url.substr(0, colon)));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// `inner_html` must already be HTML, since it is inserted as it stands; only the URL is escaped
// here. A refused target keeps its text and loses the link.
std::string Link(std::string_view url, const std::string& inner_html) {
  if (!SafeLinkTarget(url)) return inner_html;
  return "<a href=\"" + HtmlEscape(url) + "\">" + inner_html + "</a>";
}

// Length of a bare http(s) link starting at `pos`, 0 when there is none.
size_t BareLinkLength(std::string_view s, size_t pos) {
  if (pos > 0 && IsWordByte(s[pos - 1])) return 0;
  size_t start = pos;
  if (s.compare(pos, 7, "http://") == 0)
    pos += 7;
  else if (s.compare(pos, 8, "https://") == 0)
    pos += 8;
  else
    return 0;
  size_t end = pos;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != '\r' && s[end] != '<' &&
         s[end] != '>' && s[end] != '"')
    ++end;
  while (end > pos && std::string_view(".,;:!?)'").find(s[end - 1]) != std::string_view::npos) --end;
  return end > pos ? end - start : 0;
}

// kMarkdown and kWiki go through BlockMarkupToHtml for their lines and Inline for the text within
// them. kSimple uses Inline alone, where it gets bare links, line breaks and escaping.
enum class Markup { kMarkdown, kWiki, kSimple };

std::string Inline(std::string_view s, Markup markup);

// Text between `open` at `pos` and the next `close`, when there is a non-empty one.
std::optional<std::string_view> Delimited(std::string_view s, size_t pos, std::string_view open,
                                          std::string_view close) {
  // `pos` may equal the size of `s`, where compare sees an empty text; a larger value would throw.
  // Inline depends on this when "[text]" ends the input and it looks for "(" after it.
  if (s.compare(pos, open.size(), open) != 0) return std::nullopt;
  size_t from = pos + open.size();
  size_t end = s.find(close, from);
  if (end == std::string_view::npos || end == from) return std::nullopt;
  return s.substr(from, end - from);
}

// Tries the constructs of the markup at the current position, from the most specific on, and
// otherwise emits one character. Each match moves `pos` past both delimiters. Nested text is
// handled by recursion on a strictly shorter view, so the recursion ends. An opener with no closer
// falls through and appears literally.
std::string Inline(std::string_view s, Markup markup) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (markup != Markup::kSimple) {
      // Code comes first and is escaped rather than passed to Inline, so that stars or brackets
      // inside it stay as written.
      if (auto code = Delimited(s, pos, "`", "`")) {
        out += "<code>" + HtmlEscape(*code) + "</code>";
        pos += code->size() + 2;
        continue;
      }
      if (markup == Markup::kMarkdown) {
        // "**" must be tried before "*". Otherwise "**a**" would find an empty single-star span at
        // its start, emit a literal star and continue with "*a*" as emphasis.
        if (auto bold = Delimited(s, pos, "**", "**")) {
          out += "<strong>" + Inline(*bold, markup) + "</strong>";
          pos += bold->size() + 4;
          continue;
        }
        std::optional<std::string_view> em;
        if (!(em = Delimited(s, pos, "*", "*"))) em = Delimited(s, pos, "_", "_");
        if (em) {
          out += "<em>" + Inline(*em, markup) + "</em>";
          pos += em->size() + 2;
          continue;
        }
        if (auto text = Delimited(s, pos, "[", "]")) {
          // The target must follow the closing bracket directly. If it doesn't, nothing is
          // consumed and the bracket is emitted as text further down.
          size_t after = pos + text->size() + 2;
          if (auto url = Delimited(s, after, "(", ")")) {
            out += Link(*url, Inline(*text, markup));
            pos = after + url->size() + 2;
            continue;
          }
        }
      } else {
        if (auto bold = Delimited(s, pos, "*", "*")) {
          out += "<strong>" + Inline(*bold, markup) + "</strong>";
          pos += bold->size() + 2;
          continue;
        }
        if (auto em = Delimited(s, pos, "+", "+")) {
          out += "<em>" + Inline(*em, markup) + "</em>";
          pos += em->size() + 2;
          continue;
        }
        if (auto link = Delimited(s, pos, "[", "]")) {
          size_t blank = link->find(' ');
          std::string_view url = link->substr(0, blank);
          std::string_view text = blank == std::string_view::npos ? url : link->substr(blank + 1);
          out += Link(url, HtmlEscape(text));
          pos += link->size() + 2;
          continue;
        }
      }
    }
    // Reached after the markup constructs, so a URL inside a code span or a bracketed link has
    // been consumed before it could be linked here a second time.
    if (size_t n = BareLinkLength(s, pos)) {
      out += Link(s.substr(pos, n), HtmlEscape(s.substr(pos, n)));
      pos += n;
      continue;
    }
    if (c == '\n') {
      // HTML shows a plain newline as a blank, so Markdown lines flow together, while wiki and
      // simple text keep their line breaks.
      out += markup == Markup::kMarkdown ? "\n" : "<br>";
    } else if (c != '\r') {
      out += HtmlEscape(std::string_view(&c, 1));
    }
    ++pos;
  }
  return out;
}

// The views point into `s`, which must outlive the result. An empty text gives one empty line, and
// a final newline gives an empty last line; a carriage return before the newline is dropped.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

bool IsBlankLine(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// Heading level of a line ("# x" or, in wiki text, "= x ="), 0 when none.
int HeadingLevel(std::string_view line, Markup markup, std::string_view& text) {
  const char mark = markup == Markup::kMarkdown ? '#' : '=';
  size_t n = 0;
  while (n < line.size() && line[n] == mark) ++n;
  // The marks must be followed by a blank, so "#tag" and a bare "##" are ordinary text. HTML has
  // six heading levels, so seven marks aren't a heading either. `text` is set on success only.
  if (n == 0 || n > 6 || n >= line.size() || line[n] != ' ') return 0;
  text = line.substr(n + 1);
  if (markup == Markup::kWiki) {
    while (!text.empty() && (text.back() == '=' || text.back() == ' ')) text.remove_suffix(1);
  }
  return static_cast<int>(n);
}

// List item marker: 1 for an unordered item, 2 for an ordered one.
int ListItem(std::string_view line, Markup markup, std::string_view& text) {
  // The blank in second place tells an item from emphasis: "* a" is an item, while "**a** b" is a
  // paragraph with bold text.
  if (line.size() >= 2 && line[1] == ' ' &&
      (line[0] == '*' || (markup == Markup::kMarkdown && (line[0] == '-' || line[0] == '+')))) {
    text = line.substr(2);
    return 1;
  }
  if (markup == Markup::kMarkdown) {
    size_t n = 0;
    while (n < line.size() && IsAsciiDigit(line[n])) ++n;
    // For "12. x" n is 2, the dot stands at 2 and the blank at 3, so the text begins at 4. The
    // number itself isn't kept.
    if (n > 0 && n + 1 < line.size() && line[n] == '.' && line[n + 1] == ' ') {
      text = line.substr(n + 2);
      return 2;
    }
  }
  return 0;
}

// Walks the lines once, and the first line of a block selects the branch that consumes the block.
// Every branch moves `i` forward, which is what ends the loop. Lines that fit no other kind are
// gathered into a paragraph.
std::string BlockMarkupToHtml(std::string_view source, Markup markup) {
  const std::vector<std::string_view> lines = Lines(source);
  std::string out;
  size_t i = 0;
  std::string_view text;
  // Tells where a paragraph ends. It has to agree with the branches of the loop below: a new kind
  // of block missing here would be swallowed by a paragraph directly above it.
  auto starts_block = [&](std::string_view line) {
    std::string_view unused;
    return IsBlankLine(line) || HeadingLevel(line, markup, unused) || ListItem(line, markup, unused) ||
           (markup == Markup::kMarkdown && (line.starts_with("```") || line.starts_with("> ")));
  };
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (IsBlankLine(line)) {
      ++i;
    } else if (markup == Markup::kMarkdown && line.starts_with("```")) {
      std::string code;
      // Lines inside the fence are taken literally, blank ones included, and whatever follows the
      // opening backticks is dropped. Without a closing fence the code runs to the end of the
      // source; `i` then passes the line count by one, which ends the outer loop.
      for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) {
        code.append(lines[i]);
        code += '\n';
      }
      ++i;  // the closing fence
      out += "<pre><code>" + HtmlEscape(code) + "</code></pre>\n";
    } else if (int level = HeadingLevel(line, markup, text)) {
      std::string tag = "h";
      tag += std::to_string(level);
      out += "<" + tag + ">" + Inline(text, markup) + "</" + tag + ">\n";
      ++i;
    } else if (int kind = ListItem(line, markup, text)) {
      const char* tag = kind == 1 ? "ul" : "ol";
      out += std::string("<") + tag + ">\n";
      // This call also sets `text` for the current item. A change of kind ends the list, so "* a"
      // followed by "1. b" gives a "ul" and then an "ol".
      while (i < lines.size() && ListItem(lines[i], markup, text) == kind) {
        out += "<li>" + Inline(text, markup) + "</li>\n";
        ++i;
      }
      out += std::string("</") + tag + ">\n";
    } else if (markup == Markup::kMarkdown && line.starts_with("> ")) {
      // The quoted lines are joined before Inline runs, so emphasis or a link may span several of
      // them.
      std::string quoted;
      while (i < lines.size() && lines[i].starts_with("> ")) {
        if (!quoted.empty()) quoted += '\n';
        quoted.append(lines[i].substr(2));
        ++i;
      }
      out += "<blockquote><p>" + Inline(quoted, markup) + "</p></blockquote>\n";
    } else {
      std::string para(line);
      // The first line is taken without a test and the test applies from the second on.
      for (++i; i < lines.size() && !starts_block(lines[i]); ++i) {
        para += '\n';
        para.append(lines[i]);
      }
      out += "<p>" + Inline(para, markup) + "</p>\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Words

std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!IsWordByte(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before it is filled
      // again.
      word.clear();
      continue;
    }
    if (!word.empty() && IsAsciiUpper(c)) {
      const char prev = word.back();
      const bool next_lower = i + 1 < s.size() && IsAsciiLower(s[i + 1]);
      // "myVar" and "v2Beta" split before the capital; "HTTPServer" splits
      // before the capital that begins the next word.
      if (!IsAsciiUpper(prev) || next_lower) {
        words.push_back(std::move(word));
        word.clear();
      }
    }
    word += c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Shared by the snake, kebab and dot case helpers. "HTTPServer2Go" with '_' gives
// "http_server2_go". The separator goes between words alone, so leading or doubled punctuation
// leaves no trace.
std::string JoinLowerWords(std::string_view s, char separator) {
  std::string out;
  for (const std::string& word : SplitWords(s)) {
    if (!out.empty()) out += separator;
    out += AsciiLowerText(word);
  }
  return out;
}

// Cuts the text into runs of digits and words, sets blanks between them, then lowers capitals in a
// second pass. "HTTPServer" becomes "HTTP Server" and then "HTTP server"; "Max_Size" becomes "Max
// - size".
std::string UnCamelCaseText(std::string_view s) {
  std::string out;
  bool after_separator = true;  // no blank before the first word nor after " - " or ": "
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '_') {
      const bool twice = i + 1 < s.size() && s[i + 1] == '_';
      out += twice ? ": " : " - ";
      i += twice ? 2 : 1;
      after_separator = true;
      continue;
    }
    const size_t start = i;
    if (IsAsciiDigit(s[i])) {
      while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    } else {
      // The first character is a whole UTF-8 sequence: a blank between its
      // bytes would leave invalid UTF-8 in the rendered text.
      ++i;
      if (static_cast<unsigned char>(s[start]) >= 0xC0)
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      const size_t first_end = i;
      while (i < s.size() && IsAsciiUpper(s[i])) ++i;
      if (i > first_end && i < s.size()) --i;  // that capital begins the next word
      while (i < s.size() && IsAsciiLower(s[i])) ++i;
    }
    if (!after_separator) out += ' ';
    out.append(s.substr(start, i - start));
    after_separator = false;
  }
  // A capital inside the text that begins a lower-case word is lowered
  // ("On Line" -> "On line"); runs of capitals ("LINE") keep theirs.
  for (size_t k = out.size() >= 2 ? out.size() - 2 : 0; k >= 1 && k < out.size(); --k) {
    if (IsAsciiUpper(out[k]) && out[k + 1] != ' ' && !IsAsciiUpper(out[k + 1])) out[k] = AsciiLower(out[k]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Matching

bool GlobMatch(std::string_view text, std::string_view pattern, bool ignore_case) {
  auto eq = [&](char a, char b) { return ignore_case ? AsciiLower(a) == AsciiLower(b) : a == b; };
  auto char_len = [](std::string_view s, size_t pos) {
    size_t n = 1;
    while (pos + n < s.size() && (static_cast<unsigned char>(s[pos + n]) & 0xC0) == 0x80) ++n;
    return n;
  };
  size_t t = 0, p = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first matches nothing. For text "aab" and pattern "*ab" the first try fails at
      // the second 'a'; the star then takes one 'a' and "ab" fits.
      star_p = p++;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += char_len(text, t);
    } else if (p < pattern.size() && eq(pattern[p], text[t])) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      star_t += char_len(text, star_t);
      t = star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so what is left of the pattern must be empty once trailing stars,
  // which match nothing, are skipped.
  return p == pattern.size();
}

bool RegexMatch(const std::string& text, const std::string& pattern, bool ignore_case, const char* helper) {
  uint32_t options = kRegexUtf | kRegexMatchInvalidUtf;
  if (ignore_case) options |= kRegexCaseless;
  // The pattern comes from the template's data, so its errors are reported as a mustache error
  // that names the pattern and the helper.
  try {
    return Regex(pattern, options).Matches(text);
  } catch (const ERegexError& e) {
    throw EMustacheError(FormatUtf8(kMustacheBadRegex, pattern, helper, e.Reason()));
  }
}

// ---------------------------------------------------------------------------
// Comparisons

// -1, 0 or 1: numbers by value, anything else by text form.
int Compare(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    auto ia = AsInteger(a), ib = AsInteger(b);
    // Integers are compared as integers because a double can't tell neighbours above 2^53 apart:
    // 9007199254740992 and 9007199254740993 would come out equal.
    if (ia && ib) return *ia < *ib ? -1 : (*ia > *ib ? 1 : 0);
    const double da = a.get<double>(), db = b.get<double>();
    return da < db ? -1 : (da > db ? 1 : 0);
  }
  // A number beside a text is compared as text too, byte by byte: the text "10" sorts before the
  // number 9.
  const int c = MustacheTextForm(a).compare(MustacheTextForm(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numbers go first because 1 and 1.0 have different JSON types but the same value. Differing types
// are compared by text form when both are scalars and at least one is a text: 5 equals "5", but
// true doesn't equal 1, and null equals nothing but null.
bool JsonEquals(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return Compare(a, b) == 0;
  if (a.type() == b.type()) return a == b;
  const bool scalar_a = a.is_string() || a.is_number() || a.is_boolean();
  const bool scalar_b = b.is_string() || b.is_number() || b.is_boolean();
  if (scalar_a && scalar_b && (a.is_string() || b.is_string())) return MustacheTextForm(a) == MustacheTextForm(b);
  return false;
}

// ---------------------------------------------------------------------------

// Wraps a helper taking one value: a null or missing argument gives null.
MustacheHelper OnValue(std::function<Json(const Json&)> fn) {
  return [fn = std::move(fn)](const Json& v) -> Json { return v.is_null() ? Json() : fn(v); };
}

// Wraps a helper taking one text: the argument's text form.
MustacheHelper OnText(std::function<Json(const std::string&)> fn) {
  // Built on OnValue, so a null argument gives null and isn't turned into text first.
  return OnValue([fn = std::move(fn)](const Json& v) { return fn(MustacheTextForm(v)); });
}

// A value that AsDateTime can't read gives null rather than an error, so the template still
// renders.
MustacheHelper OnDate(std::function<std::string(const DateTime&)> fn) {
  return OnValue([fn = std::move(fn)](const Json& v) -> Json {
    auto dt = AsDateTime(v);
    return dt ? Json(fn(*dt)) : Json();
  });
}

Json HumanBytes(const Json& v) {
  double bytes;
  if (v.is_number()) {
    bytes = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't reset it on success, so a value left from an
    // earlier call would look like a failure.
    errno = 0;
    long long n = std::strtoll(s.c_str(), &end, 10);
    // The number must reach the end of the text: "12 KB" and "1.5" give null.
    if (s.empty() || errno != 0 || *end != '\0') return Json();
    bytes = static_cast<double>(n);
  } else {
    return Json();
  }
  if (!std::isfinite(bytes) || bytes < 0) return Json();
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return FormatUtf8("% B", static_cast<int64_t>(bytes));
  size_t unit = 0;
  // Stops at the last unit, so larger values grow in EB instead of running off the table. 1536
  // gives "1.5 KB" and 10240 gives "10 KB", since the decimal is shown below 10 alone.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  // The locale-independent formatter: a decimal point whatever the locale.
  return FormatStr(bytes < 10 ? "%.1f %s" : "%.0f %s", bytes, kUnits[unit]);
}

Json Sub(const Json& v) {
  if (!IsArgList(v, 2) || !v[0].is_number() || !v[1].is_number()) return Json();
  auto a = AsInteger(v[0]), b = AsInteger(v[1]);
  int64_t r;
  // Integer subtraction keeps large values exact. If it would overflow, or an operand has a
  // fraction, the result is computed in double: 5 and 2.5 give 2.5.
  if (a && b && !__builtin_sub_overflow(*a, *b, &r)) return r;
  return v[0].get<double>() - v[1].get<double>();
}

Json If(const Json& v) {
  // Three items mean left side, operator and right side. Anything else, including an array of
  // another length, is judged as a whole by its truthiness.
  if (!v.is_array() || v.size() != 3) return MustacheTruthy(v);
  if (!v[1].is_string()) return Json();
  const std::string& op = v[1].get_ref<const std::string&>();
  if (op == "=" || op == "==") return JsonEquals(v[0], v[2]);
  if (op == "<>" || op == "!=") return !JsonEquals(v[0], v[2]);
  // The ordering operators share one comparison. An operator that isn't known reaches the end and
  // gives null.
  const int c = Compare(v[0], v[2]);
  if (op == "<") return c < 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  if (op == ">=") return c >= 0;
  return Json();
}

Json NewGuid(const Json&) { return NewUuid(); }

MustacheHelper MatchHelper(bool glob, bool ignore_case, const char* name) {
  // The lambda copies the `name` pointer, not its text, so `name` must live as long as the helper;
  // the callers pass string literals. The argument is text first, pattern second.
  return [=](const Json& v) -> Json {
    if (!IsArgList(v, 2) || v[0].is_null() || !v[1].is_string()) return Json();
    const std::string text = MustacheTextForm(v[0]);
    const std::string& pattern = v[1].get_ref<const std::string&>();
    return glob ? GlobMatch(text, pattern, ignore_case) : RegexMatch(text, pattern, ignore_case, name);
  };
}

// Drops a lower-case prefix that stands before a capital: "optVerbose" gives "Verbose". With no
// capital right after it, as in "plain" or "v2Beta", the text stays whole.
std::string EnumTrim(const std::string& s) {
  size_t n = 0;
  while (n < s.size() && IsAsciiLower(s[n])) ++n;
  return n < s.size() && IsAsciiUpper(s[n]) ? s.substr(n) : s;
}

}  // namespace

// Builds the table of names that templates use. The wrapper chosen for a helper sets its null
// handling: OnValue, OnText and OnDate answer null with null, while helpers registered without
// them check their own arguments.
MustacheHelpers MustacheHelpers::Standard() {
  MustacheHelpers h;
  h.Register("DateTimeToText", OnDate(DateTimeText));
  h.Register("DateToText", OnDate(DateText));
  // Takes the value and the format as a pair, which the one-value OnDate wrapper can't pass on.
  h.Register("DateFmt", [](const Json& v) -> Json {
    if (!IsArgList(v, 2) || !v[1].is_string()) return Json();
    auto dt = AsDateTime(v[0]);
    return dt ? Json(FormatDate(*dt, v[1].get_ref<const std::string&>())) : Json();
  });
  h.Register("TimeLogToText", OnValue([](const Json& v) -> Json {
               auto seconds = AsInteger(v);
               // The limits are tested before multiplying by 1000, since signed overflow is
               // undefined. The argument is in seconds since 1970: 86400 gives "1970-01-02
               // 00:00:00".
               if (!seconds || *seconds > std::numeric_limits<int64_t>::max() / 1000 ||
                   *seconds < std::numeric_limits<int64_t>::min() / 1000)
                 return Json();
               auto dt = FromUnixMilliseconds(*seconds * 1000);
               return dt ? Json(DateTimeText(*dt)) : Json();
             }));
  h.Register("JsonQuote", OnText([](const std::string& s) -> Json { return JsonToText(Json(s)); }));
  // Quoting comes before the percent encoding, so decoding the URI component yields a complete
  // JSON string.
  h.Register("JsonQuoteUri", OnText([](const std::string& s) -> Json { return UriEncode(JsonToText(Json(s))); }));
  // Unlike JsonQuote it keeps the type: the number 5 stays 5, where JsonQuote gives it in quotes.
  h.Register("ToJson", OnValue([](const Json& v) -> Json { return JsonToText(v); }));
  h.Register("MarkdownToHtml",
             OnText([](const std::string& s) -> Json { return BlockMarkupToHtml(s, Markup::kMarkdown); }));
  h.Register("SimpleToHtml", OnText([](const std::string& s) -> Json { return Inline(s, Markup::kSimple); }));
  h.Register("WikiToHtml", OnText([](const std::string& s) -> Json { return BlockMarkupToHtml(s, Markup::kWiki); }));
  h.Register("BlobToBase64", OnText([](const std::string& s) -> Json { return Base64Encode(s); }));
  h.Register("EnumTrim", OnText([](const std::string& s) -> Json { return EnumTrim(s); }));
  // Trims the prefix first so that it doesn't become a word: "optStackTrace" gives "Stack trace".
  h.Register("EnumTrimRight", OnText([](const std::string& s) -> Json { return UnCamelCaseText(EnumTrim(s)); }));
  h.Register("PowerOfTwo", OnValue([](const Json& v) -> Json {
               auto n = AsInteger(v);
               // 62 is the largest exponent whose power fits a signed 64-bit integer.
               if (!n || *n < 0 || *n > 62) return Json();
               return int64_t{1} << *n;
             }));
  h.Register("Equals", [](const Json& v) -> Json {
    if (!IsArgList(v, 2)) return Json();
    return JsonEquals(v[0], v[1]);
  });
  h.Register("If", If);
  h.Register("NewGuid", NewGuid);
  h.Register("ExtractFileName", OnText([](const std::string& s) -> Json {
               // Both separators count whatever the platform. A path that ends in one gives an
               // empty text.
               size_t sep = s.find_last_of("/\\");
               return sep == std::string::npos ? s : s.substr(sep + 1);
             }));
  h.Register("HumanBytes", OnValue(HumanBytes));
  h.Register("Sub", Sub);
  h.Register("Values", OnValue([](const Json& v) -> Json {
               // An array already is its list of values and passes unchanged, whereas Keys gives
               // null for it.
               if (v.is_array()) return v;
               if (!v.is_object()) return Json();
               Json out = Json::array();
               for (const auto& item : v.items()) out.push_back(item.value());
               return out;
             }));
  h.Register("Keys", OnValue([](const Json& v) -> Json {
               if (!v.is_object()) return Json();
               Json out = Json::array();
               for (const auto& item : v.items()) out.push_back(item.key());
               return out;
             }));
  h.Register("Match", MatchHelper(false, false, "Match"));
  h.Register("MatchI", MatchHelper(false, true, "MatchI"));
  h.Register("Glob", MatchHelper(true, false, "Glob"));
  h.Register("GlobI", MatchHelper(true, true, "GlobI"));
  h.Register("Lower", OnText([](const std::string& s) -> Json { return AsciiLowerText(s); }));
  h.Register("Upper", OnText([](const std::string& s) -> Json { return AsciiUpperText(s); }));
  h.Register("CamelCase", OnText([](const std::string& s) -> Json {
               std::string out;
               bool word_start = true;
               for (char c : s) {
                 if (!IsWordByte(c)) {
                   word_start = true;
                   continue;
                 }
                 // Raises the first letter of a word and leaves the others, so capitals already
                 // inside are kept: "my_varName" gives "MyVarName".
                 out += word_start ? AsciiUpper(c) : c;
                 word_start = false;
               }
               return out;
             }));
  // Unlike the other text helpers it takes null as its text form "null".
  h.Register("UnCamelCase", [](const Json& v) -> Json { return UnCamelCaseText(MustacheTextForm(v)); });
  h.Register("SnakeCase", OnText([](const std::string& s) -> Json { return JoinLowerWords(s, '_'); }));
  h.Register("KebabCase", OnText([](const std::string& s) -> Json { return JoinLowerWords(s, '-'); }));
  h.Register("DotCase", OnText([](const std::string& s) -> Json { return JoinLowerWords(s, '.'); }));
  return h;
}

}  // namespace kavo
