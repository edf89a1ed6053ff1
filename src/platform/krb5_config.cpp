/*
 * Finds the default realm by scanning profile text line by line, without building a tree of it.
 * Krb5DefaultRealm walks the file list, reads one file at a time and hands its text to
 * Krb5ProfileValue, which passes the first matching value through Unquote. Nothing is kept between
 * calls, so a changed file counts from the next call on.
 */
#include "platform/krb5_config.h"

#include <cstdlib>

#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"

namespace kavo {
namespace {

std::string Unquote(std::string_view value) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    // A backslash right before the closing quote has nothing to escape and is copied as it stands.
    if (value[i] == '\\' && i + 2 < value.size()) {
      const char next = value[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

std::string Krb5ProfileValue(std::string_view text, std::string_view section, std::string_view tag) {
  bool in_section = false;
  int depth = 0;  // subsections opened inside the current section
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = TrimBlanksAndControls(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // A header without "]" opens no section, so the relations below it match nothing.
      in_section = close != std::string_view::npos && line.substr(1, close - 1) == section;
      // A subsection left unclosed ends here; otherwise its depth would hide the relations of the
      // sections that follow.
      depth = 0;
      continue;
    }
    if (line.front() == '}') {
      if (depth > 0) --depth;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = TrimBlanksAndControls(line.substr(0, equals));
    if (!name.empty() && name.back() == '*') name = TrimBlanksAndControls(name.substr(0, name.size() - 1));
    const std::string_view value = TrimBlanksAndControls(line.substr(equals + 1));
    if (value == "{") {
      ++depth;
      continue;
    }
    // The first match decides even when its value is empty; Krb5DefaultRealm then goes on to the
    // next file.
    if (in_section && depth == 0 && name == tag) return Unquote(value);
  }
  return {};
}

std::string Krb5ConfigPath() {
  const char* variable = std::getenv("KRB5_CONFIG");
  return variable != nullptr && *variable != '\0' ? std::string(variable) : std::string(kKrb5ConfigFile);
}

std::string Krb5DefaultRealm(const std::string& path) {
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string file(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (file.empty()) continue;
    try {
      std::string realm = Krb5ProfileValue(ReadWholeFile(file, kConfigFile), "libdefaults", "default_realm");
      if (!realm.empty()) return realm;
    } catch (const EInOutError&) {
      // A file of the list that is missing or unreadable is skipped, as
      // the library skips it.
    }
  }
  return {};
}

}  // namespace kavo
