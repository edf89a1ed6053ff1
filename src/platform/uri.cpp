/*
 * Splits a URL into its parts and puts the parts together again. ParseUri settles the scheme
 * first, cuts the authority at the first "/", "?" or "#", has ParseAuthority fill in user,
 * password, host and port, and then takes fragment, query and path from the rest. User and
 * password are held decoded, while path, query and fragment keep their escapes, and the path loses
 * its leading slash. The Uri methods rely on these forms when they build addresses.
 */
#include "platform/uri.h"

#include <arpa/inet.h>

#include <charconv>

#include "platform/ascii.h"

namespace kavo {

namespace {

// Blank, control character or DEL: never part of a URL we accept.
bool IsForbiddenByte(char c) {
  // Without the cast, bytes from 0x80 up could be negative and count as control characters.
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7F;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of "scheme://" at the start of `s`, 0 when there is none. A scheme
// starts with a letter and goes on with letters, digits, "+", "-" or ".".
size_t SchemePrefixLength(std::string_view s) {
  if (s.empty() || !IsAsciiAlpha(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && (IsAsciiAlpha(s[i]) || IsAsciiDigit(s[i]) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.'))
    ++i;
  if (s.substr(i, 3) != "://") return 0;
  return i;
}

// Characters that cannot stand in a host name written without brackets.
bool IsBadHostChar(char c) {
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|':
    case '}': case '[': case ']': case '%': case '@':
      return true;
    default:
      return false;
  }
}

bool IsValidIpv6(std::string_view text) {
  // A zone ("fe80::1%eth0") follows the address; only the address is checked.
  std::string address(text.substr(0, text.find('%')));
  in6_addr buf{};
  return inet_pton(AF_INET6, address.c_str(), &buf) == 1;
}

// Parses a decimal port 1..65535 into its normalised text ("0080" -> "80").
bool ParsePort(std::string_view text, std::string& out) {
  // Five digits at most keep the sum below 100000, so it cannot overflow; it also refuses
  // "000080".
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!IsAsciiDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  out = std::to_string(value);
  return true;
}

// Needs uri.scheme to be set, as the default port comes from it. On false, `uri` may be partly
// filled, and ParseUri drops it.
bool ParseAuthority(std::string_view authority, Uri& uri) {
  // The last "@" ends the user part: "a@b@host" gives user "a@b" and host "host".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const size_t colon = userinfo.find(':');
    // Decoded after the split, so an escaped colon does not divide: "u%3Ax:p" gives user "u:x" and
    // password "p".
    uri.user = UriDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) uri.password = UriDecode(userinfo.substr(colon + 1));
  }

  std::string_view port_text;
  bool has_port_separator = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inside = authority.substr(1, close - 1);
    if (!IsValidIpv6(inside)) return false;
    uri.host = std::string(inside);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // Only a port may follow the closing bracket.
      if (rest.front() != ':') return false;
      has_port_separator = true;
      port_text = rest.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" leaves ":1" as its port, which
    // ParsePort refuses.
    const size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    for (char c : host)
      if (IsBadHostChar(c)) return false;
    uri.host = std::string(host);
    if (colon != std::string_view::npos) {
      has_port_separator = true;
      port_text = authority.substr(colon + 1);
    }
  }

  // "host:" with nothing after the colon means the default port.
  if (has_port_separator && !port_text.empty()) {
    if (!ParsePort(port_text, uri.port)) return false;
    // Set even when the port written equals the scheme's default.
    uri.explicit_port = true;
  } else {
    uri.port = std::string(DefaultPortOfScheme(uri.scheme));
  }
  return true;
}

}  // namespace

// The views returned point to literals, so they outlive `s`. An unknown scheme gives an empty
// view, which leaves a URL without a port with an empty port text.
std::string_view DefaultPortOfScheme(std::string_view scheme) {
  const std::string s = AsciiLowerText(scheme);
  if (s == "http" || s == "ws") return "80";
  if (s == "https" || s == "wss") return "443";
  if (s == "ldap") return "389";
  if (s == "ldaps") return "636";
  return {};
}

std::optional<Uri> ParseUri(std::string_view text) {
  text = TrimBlanksAndControls(text);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (IsForbiddenByte(c)) return std::nullopt;

  Uri uri;
  if (const size_t len = SchemePrefixLength(text); len > 0) {
    uri.scheme = AsciiLowerText(text.substr(0, len));
    uri.explicit_scheme = true;
    text.remove_prefix(len + 3);
  } else {
    uri.scheme = "http";
  }

  const size_t authority_end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, authority_end);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view{} : text.substr(authority_end);
  if (!ParseAuthority(authority, uri)) return std::nullopt;
  // Only a file URL may go without a host.
  if (uri.host.empty() && !uri.IsFile()) return std::nullopt;

  // The fragment goes first because a "?" after "#" belongs to it: "a#b?c" has fragment "b?c" and
  // no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    uri.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    uri.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // One slash only, which RequestPath puts back; a path "//x" is held as "/x".
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  uri.path = std::string(rest);
  return uri;
}

// A colon in the host can only come from an IPv6 address, which needs its brackets back before a
// port can follow.
std::string Uri::HostForUrl() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

uint16_t Uri::PortNumber() const {
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // 0 stands for no usable port: empty text, trailing characters or a value out of range.
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

// Comparing text works because ParsePort has already turned "0080" into "80".
bool Uri::IsDefaultPort() const { return port == DefaultPortOfScheme(scheme); }

std::string Uri::Root() const {
  std::string out = scheme + "://" + HostForUrl();
  if (!port.empty() && !IsDefaultPort()) out += ":" + port;
  return out;
}

std::string Uri::RequestPath() const { return "/" + path; }

std::string Uri::Address() const {
  // An empty query loses its "?", so "a?" comes back as "a".
  if (query.empty()) return path;
  return path + "?" + query;
}

std::string Uri::FilePath() const {
  std::string file_path = "/";
  // Decoding happens here, so "a%20b" names the file "/a b".
  file_path += UriDecode(path);
  return file_path;
}

std::string Uri::ToString() const {
  std::string out = scheme + "://";
  if (!user.empty() || !password.empty()) {
    // User and password are encoded again, or a "@" or ":" in them would be read as a separator.
    // The result thus carries the password, which Root leaves out.
    out += UriEncode(user);
    if (!password.empty()) {
      out += ':';
      out += UriEncode(password);
    }
    out += "@";
  }
  out += HostForUrl();
  if (!port.empty() && !IsDefaultPort()) out += ":" + port;
  out += '/';
  out += Address();
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string UriEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // The unsigned value keeps both table indexes within 0 to 15; byte C3 gives "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string UriDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays as it is, as in "100%" or "%zz". Decoded text is
    // not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace kavo
