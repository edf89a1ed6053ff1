/*
 * Turns the Set-Cookie lines of an answer into cookies and hands the fitting ones back for later
 * requests. The headers are parsed without the lock into a separate array, then merged into
 * cookies_ under mutex_. Storing, reading for a request and clearing by URL first drop expired
 * cookies under that same lock, while Cookies and AsJson show the store as it stands.
 */
#include "clients/http_cookies.h"

#include <ctime>
#include <optional>

#include "platform/ascii.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/uri.h"

namespace kavo {
namespace {

constexpr std::string_view kSetCookiePrefix = "SET-COOKIE: ";

struct UrlParts {
  std::string host;
  std::string path;  // "/" + path, without query and fragment
  bool https = false;
};

// On nullopt the store's methods return before they take the lock, so a URL that does not parse
// does not even drop expired cookies.
std::optional<UrlParts> PartsOf(std::string_view url) {
  const std::optional<Uri> uri = ParseUri(url);
  if (!uri) return std::nullopt;
  return UrlParts{uri->host, uri->RequestPath(), uri->IsHttps()};
}

// The comparison is strict: with now at 1000, a date of 999 has expired and one of 1000 has not.
bool IsExpired(const KavoCookie& cookie, int64_t now) {
  const std::optional<int64_t> expires = ParseHttpDate(cookie.expires);
  return expires && *expires < now;
}

}  // namespace

KavoCookieArray ParseSetCookieHeader(std::string_view url, std::string_view headers) {
  KavoCookieArray out;
  const std::optional<UrlParts> parts = PartsOf(url);
  if (!parts) return out;
  while (!headers.empty()) {
    const size_t lf = headers.find('\n');
    std::string_view line = headers.substr(0, lf);
    headers = lf == std::string_view::npos ? std::string_view{} : headers.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < kSetCookiePrefix.size() || !EqualsNoCase(line.substr(0, kSetCookiePrefix.size()), kSetCookiePrefix))
      continue;
    line.remove_prefix(kSetCookiePrefix.size());
    KavoCookie cookie;
    // Only the first '=' splits: "a=b=c; Path=/" gives the name "a" and the value "b=c".
    const size_t equals = line.find('=');
    cookie.name = std::string(line.substr(0, equals));
    std::string_view rest = equals == std::string_view::npos ? std::string_view{} : line.substr(equals + 1);
    const size_t semicolon = rest.find(';');
    cookie.value = std::string(rest.substr(0, semicolon));
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    while (!rest.empty()) {
      const size_t next = rest.find(';');
      const std::string_view piece = rest.substr(0, next);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
      const size_t eq = piece.find('=');
      // Only the attribute's name is trimmed: " path =/api" sets the path "/api", while "path=
      // /api" keeps the blank in it.
      const std::string name = AsciiUpperText(TrimBlanksAndControls(piece.substr(0, eq)));
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      if (name == "EXPIRES") {
        cookie.expires = std::string(value);
      } else if (name == "PATH") {
        cookie.path = std::string(value);
      } else if (name == "SECURE") {
        cookie.secure = true;
      } else if (name == "HTTPONLY") {
        cookie.http_only = true;
      }
    }
    cookie.domain = parts->host;
    out.push_back(std::move(cookie));
  }
  return out;
}

void KavoCookieManager::RemoveExpired() {
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveExpiredLocked();
}

// The caller must hold mutex_. It is not recursive, so a method that has the lock calls this one
// and not RemoveExpired.
void KavoCookieManager::RemoveExpiredLocked() {
  // Expires is a UTC date; time() counts UTC seconds too, so the machine's
  // time zone plays no part.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::erase_if(cookies_, [now](const KavoCookie& c) { return IsExpired(c, now); });
}

std::string KavoCookieManager::GetCookieHeader(std::string_view url) {
  const std::optional<UrlParts> parts = PartsOf(url);
  if (!parts) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveExpiredLocked();
  std::string out;
  for (const KavoCookie& c : cookies_) {
    if (!EqualsNoCase(c.domain, parts->host)) continue;
    if (!c.path.empty() && c.path != "/" && c.path != parts->path) continue;
    // A Secure cookie never travels in clear, not even to its own host.
    if (c.secure && !parts->https) continue;
    if (!out.empty()) out += '\n';
    out += "Cookie: " + c.name + "=" + c.value;
  }
  return out;
}

void KavoCookieManager::SetCookiesFromHeaders(std::string_view url, std::string_view headers) {
  if (!PartsOf(url)) return;
  KavoCookieArray parsed = ParseSetCookieHeader(url, headers);
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs before the merge, so a cookie that arrives already expired still overwrites the stored
  // one of its host and path; the next purge then drops it, which is how a server deletes a
  // cookie.
  RemoveExpiredLocked();
  for (KavoCookie& cookie : parsed) {
    bool replaced = false;
    // Searched afresh for each cookie, so those just added count too: a=1 then b=2, both with
    // Path=/, leave only b=2, in the slot a=1 had.
    for (KavoCookie& stored : cookies_) {
      if (EqualsNoCase(stored.domain, cookie.domain) && EqualsNoCase(stored.path, cookie.path)) {
        stored = cookie;
        replaced = true;
        break;
      }
    }
    if (!replaced) cookies_.push_back(std::move(cookie));
  }
}

void KavoCookieManager::ClearForURL(std::string_view url) {
  const std::optional<UrlParts> parts = PartsOf(url);
  if (!parts) return;
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveExpiredLocked();
  std::erase_if(cookies_, [&](const KavoCookie& c) {
    return EqualsNoCase(c.domain, parts->host) && (c.path.empty() || c.path == parts->path);
  });
}

std::string KavoCookieManager::AsJson() const {
  Json doc = Json::object();
  std::lock_guard<std::mutex> lock(mutex_);
  // The name is the key, so of two cookies with the same name on different paths the later one in
  // the store is shown.
  for (const KavoCookie& c : cookies_)
    doc[c.name] = Json{{"Value", c.value}, {"Expires", c.expires}, {"Domain", c.domain},
                       {"Path", c.path},   {"Secure", c.secure},   {"HttpOnly", c.http_only}};
  return JsonToText(doc);
}

KavoCookieArray KavoCookieManager::Cookies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made before the lock is released, so the caller can walk it while other threads
  // change the store.
  return cookies_;
}

void KavoCookieManager::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  cookies_.clear();
}

}  // namespace kavo
