#pragma once
// The session (KavoSession): the state one login produces and that a
// central-server object and the repositories made from it share: the
// session user, the cookie store and a small store of secrets (passwords,
// the bearer token, key passwords).
//
// Keys of the secret store are compared exactly (case included). Secrets
// are kept enciphered in memory with a key derived from the process's
// random key (ProcessRandomKey), so that a memory dump or a stray log of
// the store shows no password; they are overwritten with zeros when they
// go. Every operation takes the session's re-entrant lock: the session is
// shared by objects that run on other threads (request threads, a
// repository used from a worker).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clients/http_cookies.h"
#include "platform/json.h"

namespace kavo {

class KavoSession {
 public:
  KavoSession() = default;
  ~KavoSession();
  KavoSession(const KavoSession&) = delete;
  KavoSession& operator=(const KavoSession&) = delete;

  // The cookie store, created on the first call.
  std::shared_ptr<KavoCookieManager> GetCookieManager();
  // Empties the cookie store, wipes and drops every secret and clears the
  // session user.
  void Clear();
  // Wipes and drops the secret of `key`; an unknown key changes nothing.
  void RemovePassword(const std::string& key);
  std::string GetSessionUser() const;
  // A user other than the current one (exact comparison) clears the
  // session first; the same user changes nothing.
  void SetSessionUser(const std::string& user);
  // Stores `secret` under `key`, replacing an earlier one.
  void SetPassword(const std::string& key, std::string_view secret);
  // The secret of a non-empty `key` that is present; false (and `secret`
  // empty) otherwise.
  bool GetPassword(const std::string& key, std::string& secret) const;
  bool HasPassword(const std::string& key) const;
  size_t PasswordsCount() const;
  // {"SessionUser": ..., "CookieManager": {...}, "PasswordsCount": n}; the
  // secrets themselves never appear.
  Json AsDocVariant() const;

 private:
  void ClearLocked();

  mutable std::recursive_mutex lock_;
  std::shared_ptr<KavoCookieManager> cookies_;
  std::unordered_map<std::string, std::string> secrets_;  // enciphered
  std::string user_;
};

}  // namespace kavo
