#include "base/kavo_mustache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <ctime>
#include <limits>
#include <locale.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/conversions.h"
#include "base/json_values.h"
#include "base/strings.h"
#include "base/totp.h"
#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/expression.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/uri.h"
#include "resources/template_messages.h"

namespace kavo {
namespace {

// ---------------------------------------------------------------------------
// Process-wide settings of the HTTP helpers

std::atomic<bool> g_http_disabled{false};

std::mutex& ProxyMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& Proxy() {
  static std::string proxy;
  return proxy;
}

// ---------------------------------------------------------------------------
// Values

std::string TextForm(const Json& v) {
  // The engine writes a double as JSON ("2.0"); helpers print the shortest
  // decimal form ("2").
  if (v.is_number_float()) return DoubleToText(v.get<double>());
  return MustacheTextForm(v);
}

std::optional<int64_t> IntegerOf(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

bool IsDocument(const Json& v) { return v.is_array() || v.is_object(); }

bool IsArgs(const Json& v, size_t n) { return v.is_array() && v.size() == n; }

bool IsNonEmptyText(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// The items of an array, or the member values of an object, in order.
std::vector<const Json*> ValuesOf(const Json& doc) {
  std::vector<const Json*> values;
  if (doc.is_array()) {
    for (const Json& item : doc) values.push_back(&item);
  } else if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) values.push_back(&it.value());
  }
  return values;
}

std::string JoinTexts(const std::vector<const Json*>& values, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    out += TextForm(*values[i]);
  }
  return out;
}

std::string JoinNames(const Json& object, std::string_view separator) {
  std::string out;
  bool first = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!first) out += separator;
    out += it.key();
    first = false;
  }
  return out;
}

// The value at a dotted path: object members by name, array items by
// index (negative counting from the end). nullptr when nothing is there.
const Json* FindDotted(const Json& doc, std::string_view path) {
  const Json* current = &doc;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    const std::string_view step = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (current->is_object()) {
      auto it = current->find(step);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      int64_t index = 0;
      const bool negative = !step.empty() && step.front() == '-';
      const std::string_view digits = negative ? step.substr(1) : step;
      if (digits.empty() || digits.size() > 18) return nullptr;
      for (char c : digits) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + (c - '0');
      }
      const int64_t size = static_cast<int64_t>(current->size());
      if (negative) index = size - index;
      if (index < 0 || index >= size) return nullptr;
      current = &(*current)[static_cast<size_t>(index)];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// Number of UTF-8 characters: a lead byte of 0xC0 or more starts a
// character as long as its leading one bits say; any other byte is one.
size_t CharLength(unsigned char lead) { return lead >= 0xC0 ? static_cast<size_t>(std::countl_one(lead)) : 1; }

size_t Utf8Count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += CharLength(static_cast<unsigned char>(s[i]));
  return count;
}

// The first `count` UTF-8 characters of `s`.
std::string Utf8Prefix(std::string_view s, int64_t count) {
  size_t i = 0;
  for (int64_t n = 0; n < count && i < s.size(); ++n) i += CharLength(static_cast<unsigned char>(s[i]));
  return std::string(s.substr(0, std::min(i, s.size())));
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// ---------------------------------------------------------------------------
// TOJSON2

Json ToJson2(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return JsonToText(v);
  if (IsDocument(v)) return v.dump(-1, ' ', true, Json::error_handler_t::replace);
  return TextForm(v);
}

// ---------------------------------------------------------------------------
// HTTP helpers

Json AnswerValue(const HttpResponse& response, std::string_view url) {
  if (response.IsErrorStatus()) {
    KAVO_LOG(kDebug, "Template HTTP request to % answered with status %", MaskUriPassword(url), response.status);
    return nullptr;
  }
  if (response.IsJson()) return response.AsDocVariant();
  return response.GetText();
}

MustacheHelper HttpGetHelper(std::string mode) {
  return [mode = std::move(mode)](const Json& v) -> Json {
    if (MustacheHttpDisabled() || v.is_null()) return nullptr;
    std::string url;
    if (v.is_array()) {
      for (const Json& part : v) url += TextForm(part);
    } else {
      url = TextForm(v);
    }
    try {
      return AnswerValue(HttpGetRequest(url, MustacheHttpProxy(), "GET", mode, kMustacheHttpTimeoutMs), url);
    } catch (const std::exception& e) {
      // A template renders a failed request as nothing; the log keeps why.
      KAVO_LOG(kDebug, "Template HTTP GET % failed: %", MaskUriPassword(url), e.what());
      return nullptr;
    }
  };
}

MustacheHelper HttpPostHelper(std::string mode) {
  return [mode = std::move(mode)](const Json& v) -> Json {
    if (MustacheHttpDisabled() || !IsDocument(v)) return nullptr;
    const std::vector<const Json*> values = ValuesOf(v);
    if (values.size() < 2) return nullptr;
    const std::string url = TextForm(*values[0]);
    const std::string body = TextForm(*values[1]);
    try {
      return AnswerValue(
          HttpSendData(url, body, "POST", MustacheHttpProxy(), "application/json", mode, kMustacheHttpTimeoutMs), url);
    } catch (const std::exception& e) {
      KAVO_LOG(kDebug, "Template HTTP POST % failed: %", MaskUriPassword(url), e.what());
      return nullptr;
    }
  };
}

// ---------------------------------------------------------------------------
// Joining

// JOIN: (list, separator) or (object, separator); a list with a separator
// that is empty or no text joins the list's first item with ",".
Json JoinList(const Json& v) {
  if (IsArgs(v, 2) && IsNonEmptyText(v[1])) {
    const std::string& separator = v[1].get_ref<const std::string&>();
    if (v[0].is_array()) return JoinTexts(ValuesOf(v[0]), separator);
    if (v[0].is_object()) return JoinNames(v[0], separator);
    return nullptr;
  }
  if (v.is_array()) {
    if (v.empty()) return "";
    const Json& first = v[0];
    if (first.is_object()) throw EDocVariant(std::string(kJoinExpectsArray));
    if (!first.is_array()) return "";
    return JoinTexts(ValuesOf(first), ",");
  }
  if (v.is_object()) return JoinNames(v, ",");
  return nullptr;
}

Json JoinValues(const Json& v) {
  if (v.is_array() && v.size() >= 3 && IsDocument(v[0]) && IsNonEmptyText(v[1]) && IsNonEmptyText(v[2])) {
    const std::string& member = v[2].get_ref<const std::string&>();
    std::vector<const Json*> kept;
    for (const Json* value : ValuesOf(v[0])) {
      if (!value->is_object()) continue;
      auto it = value->find(member);
      if (it != value->end()) kept.push_back(&*it);
    }
    return JoinTexts(kept, v[1].get_ref<const std::string&>());
  }
  if (IsArgs(v, 2) && v[0].is_object() && IsNonEmptyText(v[1]))
    return JoinTexts(ValuesOf(v[0]), v[1].get_ref<const std::string&>());
  return nullptr;
}

// ---------------------------------------------------------------------------
// GET, COUNT, ITEMS

Json GetPath(const Json& v) {
  if (!IsArgs(v, 3) || !v[0].is_object()) return nullptr;
  const Json* found = FindDotted(v[0], TextForm(v[1]));
  return found ? *found : v[2];
}

Json CountItems(const Json& v) {
  if (!IsDocument(v)) return nullptr;
  return static_cast<int64_t>(v.size());
}

Json Items(const Json& v) {
  if (!v.is_object()) return nullptr;
  Json out = Json::array();
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(Json{{"key", it.key()}, {"value", it.value()}});
  return out;
}

// ---------------------------------------------------------------------------
// PAD, PADLEFT

// A width: an integer, or a text holding one.
std::optional<int64_t> WidthOf(const Json& v) {
  if (auto n = IntegerOf(v)) return n;
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = n * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -n : n;
}

// `text` padded to `width` UTF-8 characters with `fill`, the first
// character of the fill text. A fill of several bytes is repeated whole:
// its first byte alone would leave invalid UTF-8 in the rendered text.
std::string PadText(const std::string& text, int width, const std::string& fill, bool left) {
  if (fill.size() == 1) return left ? StrPadLeft(text, width, fill[0]) : StrPadRight(text, width, fill[0]);
  const size_t length = Utf8Count(text);
  if (width <= 0 || length >= static_cast<size_t>(width)) return text;
  std::string padding;
  for (size_t n = length; n < static_cast<size_t>(width); ++n) padding += fill;
  return left ? padding + text : text + padding;
}

Json Pad(const Json& v, bool left) {
  if (!v.is_array() || (v.size() != 2 && v.size() != 3)) return "";
  std::string text = TextForm(v[0]);
  ReplaceAll(text, "\r\n", " ");
  std::replace(text.begin(), text.end(), left ? '\r' : '\n', ' ');
  const std::optional<int64_t> width = WidthOf(v[1]);
  const int64_t requested = width.value_or(0);
  std::string fill = " ";
  if (v.size() == 3) {
    const std::string fill_text = TextForm(v[2]);
    if (!fill_text.empty()) fill = Utf8Prefix(fill_text, 1);
  }
  const int pad_width = static_cast<int>(std::clamp<int64_t>(requested, -1, kMustacheMaxPadWidth));
  std::string padded = PadText(text, pad_width, fill, left);
  // The cut goes by the width read strictly from its text form: a width
  // that is no integer fails the render whatever the text, and a whole
  // double (5.0, text form "5") cuts at 5 rather than being called an
  // invalid integer.
  const std::string width_text = TextForm(v[1]);
  const std::optional<int64_t> cut_width = width ? width : WidthOf(Json(width_text));
  if (!cut_width) throw EConvertError(FormatUtf8(kInvalidInteger, width_text));
  if (static_cast<int64_t>(Utf8Count(padded)) > *cut_width) {
    // (A width of 0 or less keeps nothing; "width - 1" would overflow for
    // the smallest integer.)
    padded = Utf8Prefix(padded, std::max<int64_t>(*cut_width, 1) - 1) + "*";
  }
  return padded;
}

// ---------------------------------------------------------------------------
// LOCALDATETIME, LOCALDATE, LOCALTIME

std::optional<DateTime> UtcDateTimeOf(const Json& v) {
  DateTime utc;
  if (v.is_number_float()) {
    utc = v.get<double>();
  } else if (v.is_string()) {
    if (v.get_ref<const std::string&>().empty()) return std::nullopt;
    try {
      utc = Iso8601ToDateTimeDef(v.get_ref<const std::string&>(), DateReadOptions{.raise_on_error = true}, 0);
    } catch (const EConvertError&) {
      return std::nullopt;  // not a date: the helper answers null
    }
  } else {
    return std::nullopt;
  }
  if (IsDateOutOfRange(utc)) return std::nullopt;
  return utc;
}

struct LocaleDeleter {
  void operator()(locale_t locale) const { freelocale(locale); }
};
using LocalePtr = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

// The user's time formats (LC_ALL, LC_TIME, LANG); the C locale's when that
// locale is not installed.
LocalePtr UserTimeLocale() {
  LocalePtr locale(newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr)));
  if (!locale) locale.reset(newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr)));
  if (!locale) throw EConvertError("Cannot create the C locale for date formatting");
  return locale;
}

// The date and/or time of `local` in the user's locale ("%x" is its short
// date, "%X" its time format).
std::string FormatLocal(DateTime local, bool with_date, bool with_time) {
  const DateTimeParts parts = DecodeDateTime(local);
  std::tm tm{};
  tm.tm_year = parts.year - 1900;
  tm.tm_mon = parts.month - 1;
  tm.tm_mday = parts.day;
  tm.tm_hour = parts.hour;
  tm.tm_min = parts.minute;
  tm.tm_sec = parts.second;
  // Fills the week day and year day, which some locales print.
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1) || gmtime_r(&t, &tm) == nullptr)
    throw EConvertError(FormatUtf8("Cannot format the date %", FormatIsoDateTime(local)));
  const LocalePtr locale = UserTimeLocale();
  const char* format = with_date && with_time ? "%x %X" : with_date ? "%x" : "%X";
  char buffer[256];
  const size_t n = strftime_l(buffer, sizeof buffer, format, &tm, locale.get());
  return std::string(buffer, n);
}

MustacheHelper LocalDateHelper(bool with_date, bool with_time) {
  return [=](const Json& v) -> Json {
    const std::optional<DateTime> utc = UtcDateTimeOf(v);
    if (!utc) return nullptr;
    // The offset in force at that date, so a summer date read in winter
    // still shows its own local time.
    const DateTime local = UtcToLocal(*utc);
    if (IsDateOutOfRange(local)) return nullptr;
    if (with_date && with_time) {
      const DateTimeParts parts = DecodeDateTime(local);
      const bool midnight = parts.hour == 0 && parts.minute == 0 && parts.second == 0 && parts.millisecond == 0;
      return FormatLocal(local, true, !midnight);
    }
    return FormatLocal(local, with_date, with_time);
  };
}

// ---------------------------------------------------------------------------
// FIRST, LAST, SLICE

Json CopyItems(const Json& list, int64_t from, int64_t to) {
  Json out = Json::array();
  for (int64_t i = std::max<int64_t>(from, 0); i < to && i < static_cast<int64_t>(list.size()); ++i)
    out.push_back(list[static_cast<size_t>(i)]);
  return out;
}

Json FirstItems(const Json& v) {
  if (!IsArgs(v, 2) || !v[0].is_array()) return nullptr;
  const std::optional<int64_t> n = IntegerOf(v[1]);
  if (!n) return nullptr;
  const int64_t size = static_cast<int64_t>(v[0].size());
  return *n < size ? CopyItems(v[0], 0, *n) : v[0];
}

Json LastItems(const Json& v) {
  if (!IsArgs(v, 2) || !v[0].is_array()) return nullptr;
  const std::optional<int64_t> n = IntegerOf(v[1]);
  if (!n) return nullptr;
  const int64_t size = static_cast<int64_t>(v[0].size());
  if (*n >= size) return v[0];
  return *n <= 0 ? Json::array() : CopyItems(v[0], size - *n, size);
}

Json Slice(const Json& v) {
  if (!IsArgs(v, 3) || !v[0].is_array()) return nullptr;
  const std::optional<int64_t> start_arg = IntegerOf(v[1]), end_arg = IntegerOf(v[2]);
  if (!start_arg || !end_arg) return nullptr;
  const int64_t n = static_cast<int64_t>(v[0].size());
  int64_t s = *start_arg, e = *end_arg;
  if (s <= 0 && e >= n) return v[0];
  if (s < 0) s += n;
  if (s > n - 1) s = n - 1;
  if (e <= 0) e += n;
  if (e > n) e = n;
  // A start still before the first item (below minus the length) starts at
  // the first item; nothing outside the list is read.
  return CopyItems(v[0], std::max<int64_t>(s, 0), e);
}

// ---------------------------------------------------------------------------
// Digests, CHR

MustacheHelper DigestHelper(const EVP_MD* (*algorithm)(), const char* name) {
  return [=](const Json& v) -> Json {
    const std::string data = TextForm(v);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, algorithm(), nullptr) != 1)
      ThrowOpenSslError(FormatUtf8("% digest of a template value failed", name));
    return HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
  };
}

char ByteOf(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<char>(v.get<uint64_t>() & 0xFF);
  if (v.is_number_integer()) return static_cast<char>(static_cast<uint64_t>(v.get<int64_t>()) & 0xFF);
  return '\0';
}

Json Chr(const Json& v) {
  std::string out;
  if (v.is_array()) {
    for (const Json& item : v) out += ByteOf(item);
  } else {
    out += ByteOf(v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// CSV

// Written bare: 32-bit integers and doubles held by the row's member named
// exactly like the column; every other field goes between double quotes.
bool IsBareNumber(const Json& row, const std::string& column) {
  if (!row.is_object()) return false;
  auto it = row.find(column);
  if (it == row.end()) return false;
  if (it->is_number_float()) return true;
  const std::optional<int64_t> n = IntegerOf(*it);
  return n && *n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max();
}

Json Csv(const Json& v) {
  if (!v.is_array() || v.size() < 2 || !IsDocument(v[0]) || !v[1].is_string()) return nullptr;
  const std::string& separator = v[1].get_ref<const std::string&>();
  const std::vector<const Json*> rows = ValuesOf(v[0]);
  std::vector<std::string> columns;
  if (v.size() == 2) {
    for (const Json* row : rows) {
      if (!row->is_object()) continue;
      for (auto it = row->begin(); it != row->end(); ++it)
        if (std::find(columns.begin(), columns.end(), it.key()) == columns.end()) columns.push_back(it.key());
    }
  } else {
    for (size_t i = 2; i < v.size(); ++i) columns.push_back(TextForm(v[i]));
  }
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += separator;
    out += columns[i];
  }
  out += "\r\n";
  for (const Json* row : rows) {
    if (!IsDocument(*row)) continue;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += separator;
      const Json* value = FindDotted(*row, columns[i]);
      const std::string text = value ? TextForm(*value) : "null";
      if (IsBareNumber(*row, columns[i])) {
        out += text;
      } else {
        std::string quoted = text;
        ReplaceAll(quoted, "\"", "\"\"");
        out += '"' + quoted + '"';
      }
    }
    out += "\r\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// IIF

// IIF's condition is the helpers' truthiness with one exception: a
// floating-point number never holds, whatever its value (the condition
// counts only integer types as numbers), where If takes 2.5 as true.
bool Holds(const Json& v) { return !v.is_number_float() && MustacheTruthy(v); }

Json Iif(const Json& v) {
  if (!IsArgs(v, 3)) return nullptr;
  return Holds(v[0]) ? v[1] : v[2];
}

// ---------------------------------------------------------------------------
// UNCAMELCASE, UNSNAKECASE

// The engine's UnCamelCase routine already splits words the way the
// system's UNCAMELCASE does; it is taken from the standard table so that
// there is one implementation.
std::string UnCamelCase(const std::string& text) {
  static const MustacheHelper routine = [] {
    const MustacheHelpers standard = MustacheHelpers::Standard();
    const MustacheHelper* found = standard.Find("UnCamelCase");
    if (!found) throw EMustacheError("The mustache engine has no UnCamelCase helper");
    return *found;
  }();
  return TextForm(routine(Json(text)));
}

std::string UnSnakeCase(std::string_view text) {
  text = text.substr(0, 256);
  std::string camel;
  size_t i = 0;
  while (i < text.size() && CharIsAlphaNum(text[i])) camel += text[i++];
  while (i < text.size()) {
    if (!CharIsAlphaNum(text[i])) {
      ++i;
      continue;
    }
    camel += CharUpper(text[i++]);
    while (i < text.size() && CharIsAlphaNum(text[i])) camel += text[i++];
  }
  return UnCamelCase(camel);
}

// ---------------------------------------------------------------------------
// EVALUATE

ExprValue VariableOf(const Json& member) {
  switch (member.type()) {
    case Json::value_t::string:
      return member.get<std::string>();
    case Json::value_t::boolean:
      return member.get<bool>();
    case Json::value_t::number_float:
      return member.get<double>();
    case Json::value_t::number_integer:
      return member.get<int64_t>();
    case Json::value_t::number_unsigned: {
      // Whole 64-bit values are kept; only what exceeds a signed 64-bit
      // integer becomes a float.
      const std::optional<int64_t> n = IntegerOf(member);
      if (n) return *n;
      return static_cast<double>(member.get<uint64_t>());
    }
    default:
      return TextForm(member);
  }
}

Json Evaluate(const Json& v) {
  const bool is_list = v.is_array();
  const bool has_fallback = is_list && v.size() >= 3;
  ExpressionVariables variables;
  if (is_list && v.size() >= 2 && v[1].is_object()) {
    for (auto it = v[1].begin(); it != v[1].end(); ++it) variables.Set(it.key(), VariableOf(it.value()));
  }
  const std::string expression = !is_list ? TextForm(v) : v.empty() ? TextForm(v) : TextForm(v[0]);
  try {
    const ExprValue result = EvaluateExpression(expression, variables);
    return std::visit([](const auto& value) -> Json { return value; }, result);
  } catch (const std::exception& e) {
    // EVALUATE never fails a render: the fallback or the message stands in.
    if (has_fallback) return v[2];
    return FormatUtf8(kEvaluateError, e.what());
  }
}

// ---------------------------------------------------------------------------
// CALCTOTP

Json CalcTotp(const Json& v) { return static_cast<int64_t>(TotpCalculate(TextForm(v), -1)); }

}  // namespace

MustacheHelpers KavoMustache::GetMustacheHelpers() {
  MustacheHelpers helpers = MustacheHelpers::Standard();
  helpers.Register("TOJSON2", ToJson2);
  helpers.Register("HTTPGET", HttpGetHelper("0"));
  helpers.Register("HTTPGETSAFE", HttpGetHelper("1"));
  helpers.Register("HTTPPOST", HttpPostHelper("0"));
  helpers.Register("HTTPPOSTSAFE", HttpPostHelper("1"));
  helpers.Register("JOIN", JoinList);
  helpers.Register("JOINVALUES", JoinValues);
  helpers.Register("GET", GetPath);
  helpers.Register("COUNT", CountItems);
  helpers.Register("PAD", [](const Json& v) { return Pad(v, false); });
  helpers.Register("PADLEFT", [](const Json& v) { return Pad(v, true); });
  helpers.Register("LOCALDATETIME", LocalDateHelper(true, true));
  helpers.Register("LOCALDATE", LocalDateHelper(true, false));
  helpers.Register("LOCALTIME", LocalDateHelper(false, true));
  helpers.Register("FIRST", FirstItems);
  helpers.Register("LAST", LastItems);
  helpers.Register("SLICE", Slice);
  helpers.Register("B64ENCODE", [](const Json& v) -> Json { return Base64Encode(TextForm(v)); });
  helpers.Register("B64DECODE", [](const Json& v) -> Json { return Base64Decode(TextForm(v)).value_or(""); });
  helpers.Register("SHA256", DigestHelper(EVP_sha256, "SHA-256"));
  helpers.Register("SHA1", DigestHelper(EVP_sha1, "SHA-1"));
  helpers.Register("MD5", DigestHelper(EVP_md5, "MD5"));
  helpers.Register("CHR", Chr);
  helpers.Register("CSV", Csv);
  helpers.Register("ITEMS", Items);
  helpers.Register("IIF", Iif);
  helpers.Register("UNCAMELCASE", [](const Json& v) -> Json { return UnCamelCase(TextForm(v)); });
  helpers.Register("UNSNAKECASE", [](const Json& v) -> Json { return UnSnakeCase(TextForm(v)); });
  helpers.Register("EVALUATE", Evaluate);
  helpers.Register("CALCTOTP", CalcTotp);
  return helpers;
}

void SetMustacheHttpDisabled(bool disabled) { g_http_disabled = disabled; }

bool MustacheHttpDisabled() { return g_http_disabled; }

void SetMustacheHttpProxy(std::string proxy) {
  std::lock_guard<std::mutex> lock(ProxyMutex());
  Proxy() = std::move(proxy);
}

std::string MustacheHttpProxy() {
  std::lock_guard<std::mutex> lock(ProxyMutex());
  return Proxy();
}

}  // namespace kavo
