#include "platform/json.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "resources/json_messages.h"

namespace kavo {

namespace {

// One step of a path: a member name, or an array position from "[n]".
struct PathStep {
  bool is_index = false;
  std::string_view name;
  size_t index = 0;
};

bool ParseIndex(std::string_view digits, size_t& index) {
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Splits "a.b[2].c" into its steps; false for a malformed path (empty
// names as in "a..b" or "a.", an unclosed or non-numeric "[...]").
bool ParsePath(std::string_view path, std::vector<PathStep>& steps) {
  size_t pos = 0;
  const size_t n = path.size();
  while (pos < n) {
    const size_t start = pos;
    while (pos < n && path[pos] != '.' && path[pos] != '[') ++pos;
    const std::string_view name = path.substr(start, pos - start);
    const bool has_index = pos < n && path[pos] == '[';
    if (name.empty() && !has_index) return false;
    if (!name.empty()) steps.push_back({false, name, 0});
    while (pos < n && path[pos] == '[') {
      const size_t close = path.find(']', pos);
      if (close == std::string_view::npos) return false;
      PathStep step{true, {}, 0};
      if (!ParseIndex(path.substr(pos + 1, close - pos - 1), step.index)) return false;
      steps.push_back(step);
      pos = close + 1;
    }
    if (pos == n) break;
    if (path[pos] != '.' || pos + 1 == n) return false;
    ++pos;
  }
  return true;
}

// A name step on an array selects an item when the name is a position.
bool NameAsIndex(const PathStep& step, size_t& index) {
  return !step.is_index && ParseIndex(step.name, index);
}

template <typename J>
J* FindPath(J& doc, std::string_view path) noexcept {
  std::vector<PathStep> steps;
  if (!ParsePath(path, steps)) return nullptr;
  J* current = &doc;
  for (const PathStep& step : steps) {
    size_t index = step.index;
    if (!step.is_index && current->is_object()) {
      auto it = current->find(step.name);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array() && (step.is_index || NameAsIndex(step, index))) {
      if (index >= current->size()) return nullptr;
      current = &(*current)[index];
    } else {
      return nullptr;
    }
  }
  return current;
}

// What JsonMember gives for a member that is not there: made as the
// program starts, not on first use (which may be on a thread a fork
// interrupts, leaving the child an initialisation guard taken).
const Json kNull;

}  // namespace

const Json& JsonMember(const Json& doc, std::string_view name) noexcept {
  if (!doc.is_object()) return kNull;
  auto it = doc.find(name);
  return it == doc.end() ? kNull : *it;
}

std::string JsonToText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void JsonAppendText(const Json& value, std::string& out) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

namespace {

// Writes `object` into `before` up to the member of steps[at], recursing
// into it for the steps that follow, and the rest into `after`.
bool TextAround(const Json& object, const std::vector<PathStep>& steps, size_t at, std::string& before,
                std::string& after) {
  if (!object.is_object() || steps[at].is_index) return false;
  std::string* out = &before;
  bool found = false;
  *out += '{';
  bool first = true;
  for (const auto& [name, value] : object.items()) {
    if (!first) *out += ',';
    first = false;
    JsonAppendText(Json(name), *out);
    *out += ':';
    if (!found && name == steps[at].name) {
      found = true;
      if (at + 1 < steps.size() && !TextAround(value, steps, at + 1, before, after)) return false;
      out = &after;
      continue;
    }
    JsonAppendText(value, *out);
  }
  *out += '}';
  return found;
}

}  // namespace

bool JsonTextAround(const Json& document, std::string_view path, std::string& before, std::string& after) {
  std::vector<PathStep> steps;
  before.clear();
  after.clear();
  return ParsePath(path, steps) && !steps.empty() && TextAround(document, steps, 0, before, after);
}

std::string JsonToAsciiText(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string JsonToPrettyText(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

// True when arrays and objects in `text` nest deeper than kJsonMaxDepth.
// Brackets inside strings do not count; for a text that is no JSON the
// answer does not matter, as it does not parse either way.
bool NestsTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<Json> JsonTryParse(std::string_view text) {
  // The parser takes a NUL for the end of the text: what follows it would
  // pass unread.
  if (NestsTooDeep(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  Json result = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded()) return std::nullopt;
  return result;
}

namespace {

// Walks the text's events, one set of member names per open object; stops
// at the first name met twice.
class RepeatedNameFinder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    names_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!names_.empty() && !names_.back().insert(name).second) repeated = name;
    return !repeated;
  }
  bool end_object() override {
    names_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<std::string> repeated;

 private:
  std::vector<std::set<std::string>> names_;
};

}  // namespace

std::optional<std::string> JsonRepeatedMemberName(std::string_view text) {
  if (NestsTooDeep(text)) return std::nullopt;
  RepeatedNameFinder finder;
  Json::sax_parse(text, &finder, nlohmann::detail::input_format_t::json, /*strict=*/true);
  return finder.repeated;
}

namespace {

// The numbers of `text`, a JSON text, in their order. Outside strings a
// number is the only token that starts with "-" or a digit, and it runs
// over these characters.
std::vector<std::string_view> NumberTexts(std::string_view text) {
  constexpr std::string_view kNumberCharacters = "+-.0123456789eE";
  std::vector<std::string_view> numbers;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t end = text.find_first_not_of(kNumberCharacters, i);
    if (end == std::string_view::npos) end = text.size();
    numbers.push_back(text.substr(i, end - i));
    i = end;
  }
  return numbers;
}

bool IsIntegerText(std::string_view number) { return number.find_first_of(".eE") == std::string_view::npos; }

// No JSON text parses to a binary value: this subtype marks the digits of
// an integer beyond 64 bits.
constexpr std::uint64_t kIntegerTextSubtype = 0x4b49;

// Builds the value of a text as the parser's own builder does (a name
// given twice keeps its first place and its last value), keeping an
// integer beyond 64 bits whole and noting the first number whose text is
// not its value's.
class ExactReader : public nlohmann::json_sax<Json> {
 public:
  ExactReader(std::vector<std::string_view> numbers, JsonExactReading& reading)
      : numbers_(std::move(numbers)), reading_(reading) {}

  bool null() override { return Value(Json()); }
  bool boolean(bool value) override { return Value(Json(value)); }
  bool number_integer(number_integer_t value) override { return Number(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Number(Json(value)); }
  bool number_float(number_float_t value, const string_t& text) override {
    // An integer literal arrives here only when 64 bits cannot hold it.
    return Number(IsIntegerText(text) ? JsonIntegerText(text) : Json(value));
  }
  bool string(string_t& value) override { return Value(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& name) override {
    open_.back().key = std::move(name);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct OpenContainer {
    Json* container;
    std::string key;
  };

  Json* Add(Json value) {
    if (open_.empty()) {
      reading_.value = std::move(value);
      return &reading_.value;
    }
    OpenContainer& parent = open_.back();
    if (parent.container->is_object()) {
      Json& slot = (*parent.container)[parent.key];
      slot = std::move(value);
      return &slot;
    }
    parent.container->push_back(std::move(value));
    return &parent.container->back();
  }

  bool Value(Json value) {
    Add(std::move(value));
    return true;
  }

  bool Open(Json container) {
    Json* added = Add(std::move(container));
    open_.push_back({added, {}});
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  // Where the next value goes, as JsonFindPath reads it. An array holds
  // the open container within it as its last item already.
  std::string PathOfNext() const {
    std::string path;
    for (size_t i = 0; i < open_.size(); ++i) {
      const OpenContainer& open = open_[i];
      if (open.container->is_object()) {
        if (!path.empty()) path += '.';
        path += open.key;
      } else {
        const size_t next = open.container->size();
        path += '[' + std::to_string(i + 1 < open_.size() ? next - 1 : next) + ']';
      }
    }
    return path;
  }

  bool Number(Json value) {
    const std::string_view written = next_ < numbers_.size() ? numbers_[next_] : std::string_view();
    ++next_;
    if (JsonIntegerTextOf(value) || JsonToText(value) == written) return Value(std::move(value));
    const bool integer = IsIntegerText(written);
    if (reading_.odd_number.empty()) {
      reading_.odd_number = std::string(written);
      reading_.odd_number_path = PathOfNext();
      reading_.odd_number_is_integer = integer;
    }
    if (!integer) return Value(std::move(value));
    // "-0": kept as written, so that a text written back is the text read.
    reading_.unkept_integers.push_back({PathOfNext(), std::string(written)});
    return Value(JsonIntegerText(written));
  }

  std::vector<std::string_view> numbers_;
  size_t next_ = 0;
  JsonExactReading& reading_;
  std::vector<OpenContainer> open_;
};

void AppendExactText(const Json& value, std::string& out) {
  if (const std::optional<std::string_view> digits = JsonIntegerTextOf(value)) {
    out.append(*digits);
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      JsonAppendText(Json(name), out);
      out += ':';
      AppendExactText(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& item : value) {
      if (!first) out += ',';
      first = false;
      AppendExactText(item, out);
    }
    out += ']';
  } else {
    JsonAppendText(value, out);
  }
}

}  // namespace

std::optional<std::string> JsonNumberNotAsWritten(std::string_view text) {
  if (!JsonTryParse(text)) return std::nullopt;
  for (const std::string_view number : NumberTexts(text)) {
    const Json value = Json::parse(number, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || JsonToText(value) != number) return std::string(number);
  }
  return std::nullopt;
}

Json JsonIntegerText(std::string_view digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kIntegerTextSubtype);
}

std::optional<std::string_view> JsonIntegerTextOf(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const Json::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kIntegerTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<JsonExactReading> JsonTryParseExact(std::string_view text) {
  if (NestsTooDeep(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  JsonExactReading reading;
  ExactReader reader(NumberTexts(text), reading);
  if (!Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true)) return std::nullopt;
  return reading;
}

std::string JsonToExactText(const Json& value) {
  std::string out;
  AppendExactText(value, out);
  return out;
}

const char* JsonTypeName(const Json& value) { return JsonIntegerTextOf(value) ? "number" : value.type_name(); }

namespace {

// What every reading refuses before the parser sees the text.
void CheckText(std::string_view text, std::string_view what) {
  if (NestsTooDeep(text))
    throw EConvertError("Invalid JSON in " + std::string(what) + ": arrays and objects nested deeper than " +
                        std::to_string(kJsonMaxDepth) + " levels");
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    throw EConvertError("Invalid JSON in " + std::string(what) + ": a NUL byte at offset " + std::to_string(nul));
}

[[noreturn]] void ThrowParseError(const std::exception& e, std::string_view what) {
  // nlohmann's messages start with "[json.exception.parse_error.101] ".
  std::string reason = e.what();
  if (auto pos = reason.find("] "); pos != std::string::npos) reason.erase(0, pos + 2);
  throw EConvertError("Invalid JSON in " + std::string(what) + ": " + reason);
}

// Hands every event to the reader's events, and keeps the parser's error.
class EventRelay : public nlohmann::json_sax<Json> {
 public:
  explicit EventRelay(nlohmann::json_sax<Json>& to) : to_(to) {}
  bool null() override { return to_.null(); }
  bool boolean(bool value) override { return to_.boolean(value); }
  bool number_integer(number_integer_t value) override { return to_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return to_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) override { return to_.number_float(value, text); }
  bool string(string_t& value) override { return to_.string(value); }
  bool binary(binary_t& value) override { return to_.binary(value); }
  bool start_object(std::size_t size) override { return to_.start_object(size); }
  bool key(string_t& name) override { return to_.key(name); }
  bool end_object() override { return to_.end_object(); }
  bool start_array(std::size_t size) override { return to_.start_array(size); }
  bool end_array() override { return to_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  std::optional<std::string> error;

 private:
  nlohmann::json_sax<Json>& to_;
};

}  // namespace

Json JsonParse(std::string_view text, std::string_view what) {
  CheckText(text, what);
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    ThrowParseError(e, what);
  }
}

bool JsonParseEvents(std::string_view text, nlohmann::json_sax<Json>& events, std::string_view what) {
  CheckText(text, what);
  EventRelay relay(events);
  const bool read = Json::sax_parse(text, &relay, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (relay.error) ThrowParseError(std::runtime_error(*relay.error), what);
  return read;
}

std::string JsonValueToText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::binary:
      // A number to the signed-document checks that read it as a text.
      if (const std::optional<std::string_view> digits = JsonIntegerTextOf(value)) return std::string(*digits);
      return JsonToText(value);
    default:
      return JsonToText(value);
  }
}

std::string JsonGetString(const Json& doc, std::string_view name, std::string_view def) {
  const Json& v = JsonMember(doc, name);
  if (v.is_null()) return std::string(def);
  return JsonValueToText(v);
}

int64_t JsonGetInt(const Json& doc, std::string_view name, int64_t def) {
  const Json& v = JsonMember(doc, name);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return def;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return n;
  }
  return def;
}

std::optional<int32_t> JsonInt32Setting(const Json& value, std::string_view name) {
  std::string digits;
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(number);
    digits = std::to_string(number);
  } else if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(number);
    digits = std::to_string(number);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    int32_t number = 0;
    if (ParseDecimal(text, number)) return number;
    // Digits that ParseDecimal refuses only for their size.
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    digits = text;
  } else {
    return std::nullopt;
  }
  throw ERangeError(FormatUtf8(kRsInt32SettingOutOfRange, name, digits, std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max()));
}

double JsonGetDouble(const Json& doc, std::string_view name, double def) {
  const Json& v = JsonMember(doc, name);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    // A number written as text reads the same whatever the locale.
    double d = 0;
    if (ParseDecimal(std::string_view(v.get_ref<const std::string&>()), d)) return d;
  }
  return def;
}

void JsonReserveMembers(Json& object, size_t count) {
  if (!object.is_object()) return;
  static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>()).reserve(count);
}

bool JsonGetBool(const Json& doc, std::string_view name, bool def) {
  const Json& v = JsonMember(doc, name);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "true" || s == "True" || s == "1") return true;
    if (s == "false" || s == "False" || s == "0") return false;
  }
  return def;
}

const Json* JsonFindPath(const Json& doc, std::string_view path) noexcept {
  return FindPath(doc, path);
}

Json* JsonFindPath(Json& doc, std::string_view path) noexcept { return FindPath(doc, path); }

namespace {

std::string StepText(const PathStep& step) {
  return step.is_index ? "[" + std::to_string(step.index) + "]" : std::string(step.name);
}

// Walks the path without changing anything and tells why a set would fail
// ("" when it can be done), so that a refused set leaves `doc` untouched.
std::string CheckSetPath(const Json& doc, const std::vector<PathStep>& steps) {
  const Json* current = &doc;
  bool fresh = false;  // the rest of the path lies in values still to create
  for (const PathStep& step : steps) {
    if (fresh) {
      if (step.is_index && step.index != 0) {
        return "position " + std::to_string(step.index) + " lies beyond the end of a new array";
      }
      continue;
    }
    size_t index = step.index;
    if (!step.is_index && (current->is_object() || current->is_null())) {
      const Json* next = nullptr;
      if (current->is_object()) {
        auto it = current->find(step.name);
        if (it != current->end()) next = &*it;
      }
      if (next) {
        current = next;
      } else {
        fresh = true;
      }
    } else if ((current->is_array() || (step.is_index && current->is_null())) &&
               (step.is_index || NameAsIndex(step, index))) {
      const size_t size = current->is_array() ? current->size() : 0;
      if (index > size) {
        return "position " + std::to_string(index) + " lies beyond the end of an array of " +
               std::to_string(size) + " items";
      }
      if (index == size) {
        fresh = true;
      } else {
        current = &(*current)[index];
      }
    } else {
      return "step \"" + StepText(step) + "\" meets a " + current->type_name() + " value";
    }
  }
  return {};
}

}  // namespace

void JsonSetPath(Json& doc, std::string_view path, Json value) {
  std::vector<PathStep> steps;
  if (!ParsePath(path, steps)) {
    throw EArgumentException("Invalid JSON path \"" + std::string(path) + "\"");
  }
  if (std::string why = CheckSetPath(doc, steps); !why.empty()) {
    throw EArgumentException("Cannot set JSON path \"" + std::string(path) + "\": " + why);
  }
  Json* current = &doc;
  for (const PathStep& step : steps) {
    size_t index = step.index;
    if (!step.is_index && (current->is_object() || current->is_null())) {
      current = &(*current)[std::string(step.name)];
    } else {
      NameAsIndex(step, index);
      if (current->is_null()) *current = Json::array();
      if (index == current->size()) current->push_back(nullptr);
      current = &(*current)[index];
    }
  }
  *current = std::move(value);
}

}  // namespace kavo
