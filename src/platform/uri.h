#pragma once
// The tool's one URL parser. Every HTTP party (server, repositories, local
// service, downloads, proxies, OpenID Connect) and the URL-derived names of
// the base library read URLs through ParseUri, so "does this text parse as a
// URL" has one answer everywhere.
//
// Accepted form, after trimming blanks and control characters at both ends:
//
//   [scheme "://"] [user [":" password] "@"] host [":" port] ["/" path]
//                  ["?" query] ["#" fragment]
//
// - The scheme is optional: "proxy:3128" and "srv/kavo" parse as http URLs
//   (proxies and server names are often written that way). Callers that
//   need an absolute URL test `explicit_scheme`.
// - The host is required, except for "file" URLs ("file:///var/x").
//   An IPv6 address is written in brackets ("http://[::1]:8080/").
// - A port is 1 to 65535; without one the scheme's default is used
//   (DefaultPortOfScheme).
// - A text holding a blank, a control character or a DEL anywhere does not
//   parse: such a text would corrupt an HTTP request line or header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo {

struct Uri {
  // Lower case; "http" when the text had no scheme.
  std::string scheme;
  // The text began with "scheme://".
  bool explicit_scheme = false;
  // Credentials of the URL, percent-decoded; empty when absent.
  std::string user;
  std::string password;
  // Host name or address as written; an IPv6 address without its brackets.
  std::string host;
  // Decimal port text ("8080"); the scheme's default when the URL gives
  // none, empty for a scheme without a default port.
  std::string port;
  // The URL wrote a port of its own.
  bool explicit_port = false;
  // What follows the "/" after host and port, without that "/", up to "?"
  // or "#"; as written (not decoded).
  std::string path;
  // After "?" up to "#", without the "?"; as written.
  std::string query;
  // After "#", without the "#".
  std::string fragment;

  bool IsHttps() const { return scheme == "https"; }
  bool IsFile() const { return scheme == "file"; }
  // Host in URL form: an IPv6 address in brackets.
  std::string HostForUrl() const;
  // Port as a number; 0 when the port text is empty.
  uint16_t PortNumber() const;
  // True when the port is the scheme's default one.
  bool IsDefaultPort() const;
  // "scheme://host[:port]": the port only when it is not the scheme's
  // default. No final "/".
  std::string Root() const;
  // What an HTTP request line asks for: "/" + path, "/" without a path. The
  // query is not part of it.
  std::string RequestPath() const;
  // The path with its query: `path` followed by "?" and `query` when there
  // is one. No leading "/".
  std::string Address() const;
  // The local file a "file" URL names: "/" + path, percent-decoded.
  std::string FilePath() const;
  // The whole URL rebuilt: Root() with credentials, then "/" + Address()
  // and "#" + fragment when present.
  std::string ToString() const;
};

// Parses `text`; nullopt when it is not a URL as described above.
std::optional<Uri> ParseUri(std::string_view text);

// `text` with the password of its credentials replaced by "***"
// ("http://user:***@host/x"), for every URL that is logged, printed,
// raised in a message or stored in a result document. The credentials are
// found the way ParseUri finds them (the last "@" before the first "/", "?"
// or "#" after the scheme), so a text that does not parse as a URL (a blank
// in the password, say) is masked all the same. A text without a password
// is returned unchanged.
std::string MaskUriPassword(std::string_view text);

// "80" for http and ws, "443" for https and wss, "389" for ldap, "636" for
// ldaps; empty for any other scheme ("file" included). `scheme` is compared
// without regard to case.
std::string_view DefaultPortOfScheme(std::string_view scheme);

// Percent-encoding of every byte outside the unreserved characters
// (A-Z a-z 0-9 - . _ ~), with upper-case hexadecimal digits.
std::string UriEncode(std::string_view text);
// Reverses UriEncode: each "%" followed by two hexadecimal digits becomes
// that byte; a "%" not followed by two hexadecimal digits is kept as it is.
// "+" stays "+".
std::string UriDecode(std::string_view text);

}  // namespace kavo
