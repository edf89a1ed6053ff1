#include "platform/json.h"

#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"

namespace kavo {

const Json& JsonMember(const Json& doc, std::string_view name) noexcept {
  static const Json kNull;
  if (!doc.is_object()) return kNull;
  auto it = doc.find(name);
  return it == doc.end() ? kNull : *it;
}

std::string JsonToText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string JsonToPrettyText(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> JsonTryParse(std::string_view text) {
  Json result = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded()) return std::nullopt;
  return result;
}

Json JsonParse(std::string_view text, std::string_view what) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // nlohmann's messages start with "[json.exception.parse_error.101] ".
    std::string reason = e.what();
    if (auto pos = reason.find("] "); pos != std::string::npos) reason.erase(0, pos + 2);
    throw EConvertError("Invalid JSON in " + std::string(what) + ": " + reason);
  }
}

std::string JsonValueToText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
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

double JsonGetDouble(const Json& doc, std::string_view name, double def) {
  const Json& v = JsonMember(doc, name);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return def;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end && *end == '\0') return d;
  }
  return def;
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

}  // namespace kavo
