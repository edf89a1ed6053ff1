/*
 * Splits distinguished names into components and turns them into other forms, and escapes text for
 * use in DNs and search filters. The forms all rest on one walk over the text, which cuts at
 * unescaped commas and passes on values with their escapes kept. SplitDn collects what the walk
 * finds, and the conversions build on it, while DnFirstValue uses the walk directly. Functions
 * that return a DN keep the escapes; those that return plain names decode them. Text that is not a
 * DN gives an empty result, except that DnToCanonicalName returns it unchanged.
 */
#include "directory/ldap_dn.h"

#include "platform/ascii.h"

namespace kavo {
namespace {

// Returns 0 to 15 in either case, or -1 for another character, which DecodeDnValue uses to tell a
// hex pair from an escaped character.
int HexDigit(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  const char l = AsciiLower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// Skips leading blanks, trims trailing blanks and control characters.
std::string_view TrimPart(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // A trailing blank escaped by "\" belongs to the value.
  while (!s.empty() && IsBlankOrControl(s.back()) && !(s.size() >= 2 && s[s.size() - 2] == '\\')) s.remove_suffix(1);
  return s;
}

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned char so that a byte above 127 cannot give a negative index. "*" is 0x2A and
// becomes "\2A".
void AppendHexEscape(unsigned char c, std::string& out) {
  out += '\\';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

namespace {

// fn(type, value) for each component of `dn`, both trimmed, the value as
// written (escapes kept); false, after the components before it, when a
// component holds no "=" (no DN), or when `dn` is blank.
template <typename Fn>
bool ForEachDnComponent(std::string_view dn, const Fn& fn) {
  if (TrimBlanksAndControls(dn).empty()) return false;
  size_t start = 0;
  // Runs one step past the end, so that the end of the text closes the last component just as a
  // comma would.
  for (size_t i = 0; i <= dn.size(); ++i) {
    if (i < dn.size() && dn[i] == '\\') {
      // Skipping the escaped character keeps "CN=Smith\, J" in one piece.
      if (i + 1 < dn.size()) ++i;  // the escaped character stays in the text
      continue;
    }
    if (i < dn.size() && dn[i] != ',') continue;
    const std::string_view component = dn.substr(start, i - start);
    start = i + 1;
    size_t eq = std::string_view::npos;
    for (size_t j = 0; j < component.size(); ++j) {
      if (component[j] == '\\') {
        // An escaped "=" is skipped as well, so the type ends at the first unescaped one.
        ++j;
      } else if (component[j] == '=') {
        eq = j;
        break;
      }
    }
    // A trailing comma ends up here too: "CN=a," leaves an empty last component. Since fn has
    // already seen "CN=a", callers must check the result before using what they gathered.
    if (eq == std::string_view::npos) return false;
    // Both views point into the text of `dn`, so they are valid as long as that text is.
    fn(TrimPart(component.substr(0, eq)), TrimPart(component.substr(eq + 1)));
  }
  return true;
}

}  // namespace

// Copies the views into strings, so the result does not depend on `dn`. Components gathered before
// a bad one are thrown away.
std::optional<std::vector<DnComponent>> SplitDn(std::string_view dn) {
  std::vector<DnComponent> out;
  if (!ForEachDnComponent(dn, [&](std::string_view type, std::string_view value) {
        out.push_back({std::string(type), std::string(value)});
      })) {
    return std::nullopt;
  }
  return out;
}

std::string DecodeDnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= value.size()) break;  // a final "\" is dropped
    const char next = value[i + 1];
    // Two hex digits are tried first and give one byte: "\2C" becomes a comma, and "\C3\A9" gives
    // the two UTF-8 bytes of one letter.
    if (i + 2 < value.size() && HexDigit(next) >= 0 && HexDigit(value[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(next) * 16 + HexDigit(value[i + 2]));
      i += 2;
    } else if (next == '\r' || next == '\n') {
      // An escaped line break is dropped together with the line breaks right after it, which joins
      // a folded value.
      ++i;
      while (i + 1 < value.size() && (value[i + 1] == '\r' || value[i + 1] == '\n')) ++i;
    } else {
      out += next;
      ++i;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseDn(std::string_view dn) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto components = SplitDn(dn);
  if (!components) return out;
  for (const DnComponent& c : *components) out.emplace_back(c.type, DecodeDnValue(c.value));
  return out;
}

// Groups the components as CN, then OU, then DC, keeping their order within each group:
// "dc=test,ou=Staff,cn=Ann" becomes "CN=Ann,OU=Staff,DC=test". Another type, such as O, makes the
// whole result empty.
std::string NormalizeDn(std::string_view dn) {
  const auto components = SplitDn(dn);
  if (!components) return {};
  std::string parts[3];
  static constexpr const char* kKinds[3] = {"CN", "OU", "DC"};
  for (const DnComponent& c : *components) {
    int kind = -1;
    for (int k = 0; k < 3; ++k)
      if (EqualsNoCase(c.type, kKinds[k])) kind = k;
    if (kind < 0) return {};
    if (!parts[kind].empty()) parts[kind] += ',';
    parts[kind] += std::string(kKinds[kind]) + "=" + c.value;
  }
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

std::string DnToDnsName(std::string_view dn) {
  std::string out;
  const auto components = SplitDn(dn);
  if (!components) return out;
  for (const DnComponent& c : *components) {
    if (!EqualsNoCase(c.type, "DC")) continue;
    if (!out.empty()) out += '.';
    out += DecodeDnValue(c.value);
  }
  return out;
}

std::string DnToCanonicalName(std::string_view dn) {
  const auto components = SplitDn(dn);
  if (!components) return std::string(dn);
  std::string out = DnToDnsName(dn);
  // Walks backwards because a DN starts at the leaf and a canonical name at the domain:
  // "CN=Ann,OU=Staff,DC=kavo,DC=test" becomes "kavo.test/Staff/Ann".
  for (auto it = components->rbegin(); it != components->rend(); ++it) {
    if (EqualsNoCase(it->type, "DC")) continue;
    out += '/';
    out += DecodeDnValue(it->value);
  }
  return out;
}

std::string DnWithoutDc(std::string_view dn) {
  std::string out;
  const auto components = SplitDn(dn);
  if (!components) return out;
  for (const DnComponent& c : *components) {
    if (EqualsNoCase(c.type, "DC")) continue;
    if (!out.empty()) out += ',';
    // The value goes out with its escapes, so the result can be parsed as a DN again.
    out += c.type + "=" + c.value;
  }
  return out;
}

std::string DnFirstValue(std::string_view dn) {
  // Read for every entry of an export: the components are walked, not
  // kept.
  std::optional<std::string_view> first;
  const auto take_first = [&first](std::string_view, std::string_view value) {
    if (!first) first = value;
  };
  // The walk covers the whole DN even though the first value is known early, so "CN=a,bad" gives
  // an empty string, not "a".
  return ForEachDnComponent(dn, take_first) && first ? DecodeDnValue(*first) : std::string();
}

std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!': case '&': case '(': case ')': case '*': case '/':
      case '<': case '=': case '>': case '\\': case '|': case '~':
        AppendHexEscape(c, out);
        break;
      default:
        // The comparison is on the unsigned value, so UTF-8 bytes above 127 pass through
        // unchanged. A zero byte becomes "\00".
        if (c < 32) {
          AppendHexEscape(c, out);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string EscapeDnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 4);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (static_cast<unsigned char>(c) < 0x20) {
      AppendHexEscape(static_cast<unsigned char>(c), out);
      continue;
    }
    const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '=' || c == '>' ||
                         c == '\\' || (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
    if (special) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kavo
