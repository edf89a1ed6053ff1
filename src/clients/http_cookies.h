#pragma once
// The session's cookie store and its Set-Cookie parser.
//
// The store is deliberately simple, and the central server relies on what
// it does: one cookie per host and path of the URL whose answer set it,
// whatever the cookie's name (a second cookie for the same host and path
// replaces the first); Domain always the host of that URL (the attribute
// Domain is ignored); a cookie is sent only to requests whose path equals
// its own (no prefix matching), or to every request of its host when its
// path is empty or "/"; a Secure cookie only over https. Expires is kept as
// received; a cookie whose Expires is an HTTP date earlier than now (both
// UTC) is dropped at the next store, read or clear; one whose Expires is
// empty or no date never expires.
//
// The store takes a lock of its own in every operation: the session that
// owns it is shared by a server object, its repositories and their threads.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

struct KavoCookie {
  std::string name;
  std::string value;
  std::string expires;  // the attribute text as received
  std::string domain;   // the host of the URL that set it
  std::string path;
  bool secure = false;
  bool http_only = false;

  bool operator==(const KavoCookie&) const = default;
};
using KavoCookieArray = std::vector<KavoCookie>;

// The cookies set by one answer: its header lines (`headers`, lines cut at
// LF, a CR before it dropped) that begin with "SET-COOKIE: " (any case, one
// blank after the colon). Empty when `url` does not parse.
KavoCookieArray ParseSetCookieHeader(std::string_view url, std::string_view headers);

class KavoCookieManager {
 public:
  // Drops the cookies whose Expires date has passed.
  void RemoveExpired();
  // The "Cookie: name=value" lines for a request to `url`, joined by LF
  // (none after the last); empty when `url` does not parse.
  std::string GetCookieHeader(std::string_view url);
  // Stores what an answer to `url` set (see above).
  void SetCookiesFromHeaders(std::string_view url, std::string_view headers);
  // Removes the cookies of the URL's host whose path is empty or the URL's
  // request path.
  void ClearForURL(std::string_view url);
  // {"<name>": {"Value", "Expires", "Domain", "Path", "Secure", "HttpOnly"}}
  std::string AsJson() const;

  KavoCookieArray Cookies() const;
  void Clear();

 private:
  void RemoveExpiredLocked();

  mutable std::mutex mutex_;
  KavoCookieArray cookies_;
};

}  // namespace kavo
