#pragma once
// The key/value cache that processes of this machine share over HTTP on
// 127.0.0.1, for the duration of one run of the tool (option memcache), and
// its client (the Python module kavomemcache wraps it).
//
// Wire form: key requests go to "/" with the query parameter "key"; the
// method says what to do. POST stores the body ("OK <key>"), GET reads it
// (404 with an empty body when absent; the key "_#WMC_COUNT_" gives the
// number of entries), HEAD tests it, DELETE removes it ("DELETED <key>" or
// "NOT_FOUND <key>", both 200); no key: 400 "Missing key argument". A
// method the server does not know reads. Only processes of this machine
// are served: a request whose Host is not localhost, 127.0.0.1 or [::1]
// (with the service's port or none) gets 421, one that carries an Origin
// (sent by a web page in a browser) 403. Parameter names are matched
// without regard to case; "ttl" is sent but not read: every entry lives
// 86400 s from its last store or HEAD.
//
// Authenticated mode: "/login?user=<u>&secret=<s>" writes a token for a
// local user into "<token root>/<user>/memcachetoken", encrypted with the
// secret (platform/aes.h, the token framing), readable only by that user;
// the client proves it runs as that user by reading it, and then sends the
// token as "Authorization: Bearer <token>". The token is an HS256 JSON Web
// Token with the claim "user". The front end's own server runs without it.
//
// TLS (option memcache_tls): the server makes a self-signed certificate at
// start; a client over TLS does not verify it, as nothing could be pinned:
// the channel is encrypted, not authenticated.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_server.h"

namespace kavo {

class HttpTransport;

inline constexpr std::string_view kMemcacheCountKey = "_#WMC_COUNT_";
inline constexpr int64_t kMemcacheTimeoutSeconds = 86400;
// What the values and keys of a store may add up to, unless set otherwise.
inline constexpr uint64_t kMemcacheDefaultMaxBytes = uint64_t{256} << 20;

// Seconds on a clock that only moves forward; tests inject their own.
using MemcacheClock = std::function<int64_t()>;

// Text keys (compared exactly) to byte values, each expiring `lifetime`
// seconds after it was stored or last refreshed, their sizes together
// (keys and values) at most `max_bytes`. Thread-safe.
//
// The entries are also kept in order of their deadline, so expiry takes
// them from the front of that order: an operation looks at the entries
// whose lifetime is over and at one more, never at the live ones, so its
// cost does not grow with the store.
class MemcacheStore {
 public:
  explicit MemcacheStore(int64_t lifetime_seconds = kMemcacheTimeoutSeconds, MemcacheClock clock = {},
                         uint64_t max_bytes = kMemcacheDefaultMaxBytes);

  // Stores or replaces; the lifetime starts anew. False, the store left as
  // it was, when the store would then hold more than its maximum.
  bool Set(const std::string& key, std::string value);
  // The value; does not refresh it.
  std::optional<std::string> Get(const std::string& key);
  // The same without a copy: the value stays valid however the store
  // changes meanwhile. Null when absent.
  std::shared_ptr<const std::string> Find(const std::string& key);
  // True when present; its lifetime starts anew.
  bool Refresh(const std::string& key);
  bool Delete(const std::string& key);
  // The live entries (those whose lifetime is over are dropped first).
  size_t Count();
  // Bytes of the keys and values held.
  uint64_t Bytes() const;
  // Bytes of keys and values that left the store (deleted, replaced,
  // expired) since the last call: the server gives memory back to the
  // system after it was freed.
  uint64_t TakeFreedBytes();
  uint64_t max_bytes() const { return max_bytes_; }
  // Drops every entry whose lifetime is over.
  void Purge();
  // How many entries expiry has looked at since the store was made: tests
  // watch it to prove that no operation walks the store.
  uint64_t EntriesExamined() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> value;
    int64_t expires_at = 0;
  };
  // Oldest deadline first: every entry gets the same lifetime from a clock
  // that only moves forward (read under the lock), so appending on each
  // store or refresh keeps the order.
  using Order = std::list<Entry>;
  // Drops up to `limit` entries whose lifetime is over, from the front.
  void ExpireLocked(int64_t now, size_t limit);
  void EraseLocked(Order::iterator it);

  const int64_t lifetime_;
  MemcacheClock clock_;
  const uint64_t max_bytes_;
  mutable std::mutex mutex_;
  uint64_t bytes_ = 0;
  uint64_t freed_bytes_ = 0;
  uint64_t examined_ = 0;
  Order order_;
  // Keys are views of the entries' own keys (list nodes do not move).
  std::map<std::string_view, Order::iterator, std::less<>> entries_;
};

struct MemcacheServerSettings {
  // Folder holding one token folder per user name.
  std::string token_root = "/var/run";
  MemcacheClock clock;
  // The store's maximum (keys and values); a value that would pass it is
  // refused with 507.
  uint64_t max_store_bytes = kMemcacheDefaultMaxBytes;
};

class KavoMemcacheServer {
 public:
  // Listens on "127.0.0.1:<port>" (`port` a decimal text). Raises
  // EHttpServerError when the port is taken or not a port.
  KavoMemcacheServer(const std::string& port, bool use_tls, bool require_auth, MemcacheServerSettings settings = {});
  ~KavoMemcacheServer();
  KavoMemcacheServer(const KavoMemcacheServer&) = delete;
  KavoMemcacheServer& operator=(const KavoMemcacheServer&) = delete;

  uint16_t port() const;
  bool require_auth() const { return require_auth_; }
  // The entries (tests fill it and watch what requests cost).
  MemcacheStore& store() { return store_; }
  std::string LastToken() const;

  // Every request; returns the status it answered. A stored body is taken
  // from the request, not copied.
  int HandleRequest(HttpServerRequest& request, HttpServerResponse& response);
  int HandleLogin(const HttpServerRequest& request, HttpServerResponse& response);

  // The home folder of the local user `user_name`; raises EKavoException
  // "Unsafe username %" (empty, ".", "..", a "/" or a control character),
  // "Unknown local username %" or "Unknown homedir for username %".
  static std::string CheckLocalUser(const std::string& user_name);

 private:
  void WriteTokenFile(const std::string& folder, const std::string& user_name, std::string_view content);
  // Runs on a thread of its own until the server stops (see the
  // constructor).
  void GiveMemoryBack();

  const bool require_auth_;
  const MemcacheServerSettings settings_;
  MemcacheStore store_;
  // Known before the server listens: requests may come at once.
  uint16_t port_ = 0;
  std::string jwt_key_;
  mutable std::mutex token_mutex_;
  std::string last_token_;
  // Bytes the HTTP server freed since the give-back thread last looked.
  std::atomic<uint64_t> http_freed_bytes_{0};
  std::mutex give_back_mutex_;
  std::condition_variable give_back_wake_;
  bool stopping_ = false;
  std::thread give_back_thread_;
  std::unique_ptr<HttpServer> http_server_;  // last: stopped first
};

class KavoMemcacheClient {
 public:
  KavoMemcacheClient(std::string port, bool use_tls, int timeout_ms, bool require_auth);
  ~KavoMemcacheClient();
  KavoMemcacheClient(const KavoMemcacheClient&) = delete;
  KavoMemcacheClient& operator=(const KavoMemcacheClient&) = delete;

  bool SetValue(const std::string& key, std::string_view value, int ttl_seconds);
  // The value; `default_value` when absent or on failure.
  std::string GetValue(const std::string& key, const std::string& default_value);
  // The value; nothing when absent or on failure (LastError then says
  // why).
  std::optional<std::string> FindValue(const std::string& key);
  bool Exists(const std::string& key);
  bool Delete(const std::string& key);
  // The number of entries; 0 when the server cannot be asked.
  int64_t Count();

  const std::string& LastError() const { return last_error_; }
  const std::string& Token() const { return token_; }
  bool RequireAuth() const { return require_auth_; }

 private:
  struct Answer {
    bool connected = false;
    int status = 0;
    std::string body;
  };
  bool Connect();
  bool Login();
  Answer Request(const std::string& method, const std::string& key, std::string_view body = {});
  void Unauthorized();

  const std::string port_;
  const bool use_tls_;
  const int timeout_ms_;
  bool require_auth_;
  std::unique_ptr<HttpTransport> transport_;
  std::string token_;
  std::string last_error_;
};

}  // namespace kavo
