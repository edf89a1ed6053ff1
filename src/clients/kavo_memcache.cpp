#include "clients/kavo_memcache.h"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "packaging/crypto.h"
#include "packaging/x509.h"
#include "platform/aes.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/path_parts.h"
#include "platform/uri.h"
#include "resources/memcache_messages.h"

namespace kavo {

namespace {

constexpr std::string_view kBinaryType = "application/octet-stream";
constexpr std::string_view kTokenFileName = "memcachetoken";

// Entries whose lifetime is over that one operation drops at most, besides
// its own: many that end in the same second go over the next requests
// rather than all in one.
constexpr size_t kExpiredPerOperation = 16;

// malloc arenas the process may have (see the server's constructor).
constexpr int kMemcacheArenas = 4;
// How much memory is freed before it is given back to the system while
// more is being freed.
constexpr uint64_t kMemcacheTrimAfter = uint64_t{32} << 20;

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- HS256 JSON Web Tokens of the server's own key.

// Why a token did not verify: the number "Token verification failed %"
// reports.
enum class JwtVerdict { kValid = 0, kMalformed = 1, kWrongAlgorithm = 2, kInvalidSignature = 3, kInvalidPayload = 4 };

std::string JwtSign(std::string_view key, const Json& payload) {
  std::string token = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  token.append(".").append(Base64UrlEncode(payload.dump()));
  const std::string signature = HmacSha256(key, token);
  return token.append(".").append(Base64UrlEncode(signature));
}

JwtVerdict JwtVerify(std::string_view key, std::string_view token) {
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return JwtVerdict::kMalformed;
  const auto header = Base64UrlDecode(token.substr(0, first));
  const auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  const auto signature = Base64UrlDecode(token.substr(second + 1));
  if (!header || !payload || !signature) return JwtVerdict::kMalformed;
  const Json header_json = Json::parse(*header, nullptr, false);
  if (!header_json.is_object() || header_json.value("alg", "") != "HS256") return JwtVerdict::kWrongAlgorithm;
  const std::string expected = HmacSha256(key, token.substr(0, second));
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return JwtVerdict::kInvalidSignature;
  if (!Json::parse(*payload, nullptr, false).is_object()) return JwtVerdict::kInvalidPayload;
  return JwtVerdict::kValid;
}

// ---- Local users.

struct LocalUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

std::optional<LocalUser> FindUser(const std::string* name, uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int error = name != nullptr ? ::getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found)
                                    : ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || found == nullptr) return std::nullopt;
  return LocalUser{entry.pw_uid, entry.pw_gid, entry.pw_name ? entry.pw_name : "", entry.pw_dir ? entry.pw_dir : ""};
}

// Whether a Host header names this machine's loopback service: localhost,
// 127.0.0.1 or [::1], with the service's port or none.
bool IsLoopbackHost(std::string_view host, uint16_t port) {
  std::string_view name = host;
  const size_t colon = host.rfind(':');
  // The colons of "[::1]" are not a port's.
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    uint32_t number = 0;
    if (!ParseDecimal(host.substr(colon + 1), number) || number != port) return false;
    name = host.substr(0, colon);
  }
  return EqualsNoCase(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool IsSafeUserName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || IsBlankOrControl(c) || c == '\x7f') return false;
  return true;
}

std::string ProcessUserName() {
  const auto user = FindUser(nullptr, ::geteuid());
  return user ? user->name : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// MemcacheStore

MemcacheStore::MemcacheStore(int64_t lifetime_seconds, MemcacheClock clock, uint64_t max_bytes)
    : lifetime_(lifetime_seconds),
      clock_(clock ? std::move(clock) : MemcacheClock(SteadySeconds)),
      max_bytes_(max_bytes) {}

void MemcacheStore::EraseLocked(Order::iterator it) {
  bytes_ -= it->key.size() + it->value->size();
  freed_bytes_ += it->key.size() + it->value->size();
  entries_.erase(it->key);
  order_.erase(it);
}

void MemcacheStore::ExpireLocked(int64_t now, size_t limit) {
  for (size_t done = 0; done < limit && !order_.empty(); ++done) {
    ++examined_;
    if (order_.front().expires_at > now) return;
    EraseLocked(order_.begin());
  }
}

bool MemcacheStore::Set(const std::string& key, std::string value) {
  auto shared = std::make_shared<const std::string>(std::move(value));
  const uint64_t size = key.size() + shared->size();
  // Declared before the lock: a replaced value is freed after it is let go.
  std::shared_ptr<const std::string> replaced;
  std::lock_guard lock(mutex_);
  const int64_t now = clock_();
  ExpireLocked(now, kExpiredPerOperation);
  auto it = entries_.find(key);
  // A replaced value makes room for its successor.
  const auto others = [&] { return bytes_ - (it == entries_.end() ? 0 : key.size() + it->second->value->size()); };
  if (size <= max_bytes_ && others() > max_bytes_ - size) {
    // Entries whose lifetime is over may still hold the room: each goes
    // once, so this costs no more than their stores did.
    ExpireLocked(now, order_.size());
    it = entries_.find(key);
  }
  if (size > max_bytes_ || others() > max_bytes_ - size) {
    freed_bytes_ += shared->size();  // the value refused
    return false;
  }
  if (it != entries_.end()) freed_bytes_ += it->second->value->size();
  bytes_ = others() + size;
  if (it == entries_.end()) {
    order_.push_back(Entry{key, std::move(shared), now + lifetime_});
    entries_.emplace(order_.back().key, std::prev(order_.end()));
  } else {
    replaced = std::exchange(it->second->value, std::move(shared));
    it->second->expires_at = now + lifetime_;
    order_.splice(order_.end(), order_, it->second);
  }
  return true;
}

std::shared_ptr<const std::string> MemcacheStore::Find(const std::string& key) {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_();
  ExpireLocked(now, kExpiredPerOperation);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second->expires_at <= now) return nullptr;
  return it->second->value;
}

std::optional<std::string> MemcacheStore::Get(const std::string& key) {
  if (auto value = Find(key)) return *value;
  return std::nullopt;
}

bool MemcacheStore::Refresh(const std::string& key) {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_();
  ExpireLocked(now, kExpiredPerOperation);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second->expires_at <= now) return false;
  it->second->expires_at = now + lifetime_;
  order_.splice(order_.end(), order_, it->second);
  return true;
}

bool MemcacheStore::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_();
  ExpireLocked(now, kExpiredPerOperation);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const bool live = it->second->expires_at > now;
  EraseLocked(it->second);
  return live;
}

size_t MemcacheStore::Count() {
  std::lock_guard lock(mutex_);
  ExpireLocked(clock_(), order_.size());
  return entries_.size();
}

uint64_t MemcacheStore::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void MemcacheStore::Purge() {
  std::lock_guard lock(mutex_);
  ExpireLocked(clock_(), order_.size());
}

uint64_t MemcacheStore::TakeFreedBytes() {
  std::lock_guard lock(mutex_);
  return std::exchange(freed_bytes_, 0);
}

uint64_t MemcacheStore::EntriesExamined() const {
  std::lock_guard lock(mutex_);
  return examined_;
}

// ---------------------------------------------------------------------------
// KavoMemcacheServer

KavoMemcacheServer::KavoMemcacheServer(const std::string& port, bool use_tls, bool require_auth,
                                       MemcacheServerSettings settings)
    : require_auth_(require_auth),
      settings_(std::move(settings)),
      store_(kMemcacheTimeoutSeconds, settings_.clock, settings_.max_store_bytes) {
  HttpServerOptions options;
  uint32_t number = 0;
  if (!ParseDecimal(std::string_view(port), number) || number == 0 || number > 65535)
    throw EHttpServerError(FormatUtf8("Cannot listen on 127.0.0.1:%: not a port number", port));
  options.port = static_cast<uint16_t>(number);
  port_ = options.port;
  // The processes of the machine are its clients, all from 127.0.0.1:
  // many of them, each with connections kept alive (bench/memcache holds
  // 2,000 open at once).
  options.max_connections = 4096;
  options.on_freed = [this](uint64_t bytes) { http_freed_bytes_.fetch_add(bytes, std::memory_order_relaxed); };
  // Values come and go by thousands a second. glibc gives memory back
  // (madvise) as soon as 128 KiB lie free at the top of a thread's arena,
  // and the next value faults it in again; in a virtual machine each give-
  // back also interrupts every CPU to flush its TLB. bench/memcache, 64 KiB
  // POSTs from 128 clients: 4,700 requests/s with glibc's defaults, 11,000
  // to 14,000 with the give-back at 8 MiB and values of 1 MiB or more in
  // mappings of their own, returned whole when freed (a fixed threshold
  // also stops glibc from raising it after a large value is freed, which
  // left later large values in the arenas after their deletion).
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Each worker thread would otherwise get an arena of its own, and each
  // arena keeps what its thread freed: after a churn of values from 100 B
  // to 4 MiB, 8 arenas held 35 to 45 MB each with the store empty. Fewer
  // arenas, and a trim once the store shrank (GiveMemoryBack), return it.
  ::mallopt(M_ARENA_MAX, kMemcacheArenas);
  {
    std::string password = RandomBytes(20);
    jwt_key_ = Pbkdf2HmacSha256(password, {}, 10000);
    WipeSecret(password);
  }
  X509CertificatePtr certificate;
  if (use_tls) {
    CertGenerateParams params;
    params.common_name = "127.0.0.1";
    params.subjects = "IP:127.0.0.1,DNS:localhost";
    params.is_server_auth = true;
    params.validity_days = 3650;
    certificate = X509Certificate::Generate(params);
    options.certificate = certificate->GetX509();
    options.private_key = certificate->GetPrivateKey();
  }
  http_server_ = StartHttpServer(options, [this](HttpServerRequest& request, HttpServerResponse& response) {
    HandleRequest(request, response);
  });
  KAVO_LOG(kInfo, "KavoMemcacheServer listening on 127.0.0.1:% (tls %, auth %)", port, use_tls, require_auth);
  // Last: nothing after it may raise, or the thread would outlive the
  // object.
  give_back_thread_ = std::thread([this] { GiveMemoryBack(); });
}

KavoMemcacheServer::~KavoMemcacheServer() {
  if (http_server_) http_server_->Stop();
  {
    std::lock_guard lock(give_back_mutex_);
    stopping_ = true;
  }
  give_back_wake_.notify_all();
  if (give_back_thread_.joinable()) give_back_thread_.join();
  WipeSecret(jwt_key_);
}

// glibc keeps freed memory in its arenas, in the middle of their heaps,
// until malloc_trim gives the free pages back. What frees memory here is
// counted: values that leave the store (deleted, replaced, expired) and
// what the HTTP server lets go of (bodies refused or not stored, the
// buffers of closed connections). Once a second this trims when 32 MiB
// were freed since the last trim, or when anything was and the last
// second freed nothing: once an attack or a burst ends, what it held goes
// back within a few seconds. Values replaced by others of their size leave
// memory that the next values take, so a steady load is trimmed no more
// than once a second: a trim walks every arena under its lock, and the
// pages it returns are faulted in again by the next values.
void KavoMemcacheServer::GiveMemoryBack() {
  uint64_t pending = 0;  // freed since the last trim
  std::unique_lock lock(give_back_mutex_);
  while (!give_back_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    const uint64_t freed = store_.TakeFreedBytes() + http_freed_bytes_.exchange(0, std::memory_order_relaxed);
    pending += freed;
    if (pending >= kMemcacheTrimAfter || (pending > 0 && freed == 0)) {
      ::malloc_trim(0);
      pending = 0;
    }
  }
}

uint16_t KavoMemcacheServer::port() const { return http_server_->port(); }

std::string KavoMemcacheServer::LastToken() const {
  std::lock_guard lock(token_mutex_);
  return last_token_;
}

// An error raised here reaches the HTTP server's guard, which logs it with
// the request and the client and answers 500 with a fixed text: the
// message could name what a client must not learn.
int KavoMemcacheServer::HandleRequest(HttpServerRequest& request, HttpServerResponse& response) {
  // A web page in a browser of this machine can reach the loopback too:
  // it sends its own Origin, and even when its name is made to resolve
  // to 127.0.0.1 (DNS rebinding) its own name as Host. Processes of the
  // machine name the service as they reach it; one without Host at all
  // is what a local script speaking HTTP/1.0 sends (a browser always
  // names a host).
  const bool without_host = request.http_version == 10 && !request.HasHeader("Host");
  if (!without_host && !IsLoopbackHost(request.Header("Host"), port_)) {
    KAVO_LOG(kWarning, "KavoMemcacheServer refused a request from % for the host \"%\"", request.remote_address,
             request.Header("Host"));
    response.SetText(421, FormatUtf8(kRsMemcacheMisdirected, port_));
    return response.status;
  }
  if (request.HasHeader("Origin")) {
    KAVO_LOG(kWarning, "KavoMemcacheServer refused a request from % sent by the web page %", request.remote_address,
             request.Header("Origin"));
    response.SetText(403, std::string(kRsMemcacheFromWebPage));
    return response.status;
  }
  if (request.path == "/login") return HandleLogin(request, response);
  if (require_auth_) {
    const std::string authorization = request.Header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.size() <= kBearer.size() || !EqualsNoCase(authorization.substr(0, kBearer.size()), kBearer)) {
      response.SetText(401, "");
      return response.status;
    }
    const std::string token = authorization.substr(kBearer.size());
    if (token != LastToken()) {
      const JwtVerdict verdict = JwtVerify(jwt_key_, token);
      if (verdict != JwtVerdict::kValid) {
        response.SetText(401, FormatUtf8(kRsMemcacheTokenVerificationFailed, static_cast<int>(verdict)));
        return response.status;
      }
      std::lock_guard lock(token_mutex_);
      last_token_ = token;
    }
  }
  const std::string key = request.QueryValue("KEY");
  if (key.empty()) {
    response.SetText(400, std::string(kRsMemcacheMissingKey));
    return response.status;
  }
  const std::string_view method = std::string_view(request.method).substr(0, 4);
  if (method == "DELE") {
    response.SetText(200, FormatUtf8(store_.Delete(key) ? kRsMemcacheDeleted : kRsMemcacheNotFound, key));
  } else if (method == "POST") {
    if (store_.Set(key, std::move(request.body)))
      response.SetText(200, FormatUtf8(kRsMemcacheStored, key));
    else
      response.SetText(507, FormatUtf8(kRsMemcacheStoreFull, key, store_.max_bytes()));
  } else if (method == "HEAD") {
    response.status = store_.Refresh(key) ? 200 : 404;
  } else if (key == kMemcacheCountKey) {
    response.status = 200;
    response.content_type = kBinaryType;
    response.body = std::to_string(store_.Count());
  } else if (auto value = store_.Find(key)) {
    // Sent from the stored value itself: many readers of a large value
    // do not each make a copy of it. Its type is the server's default
    // for such a body (application/octet-stream).
    response.status = 200;
    response.shared_body = std::move(value);
  } else {
    response.status = 404;
  }
  return response.status;
}

int KavoMemcacheServer::HandleLogin(const HttpServerRequest& request, HttpServerResponse& response) {
  if (!require_auth_) {
    response.SetText(200, "");
    return response.status;
  }
  const std::string user = request.QueryValue("USER");
  std::string secret = request.QueryValue("SECRET");
  if (user.empty() || secret.empty()) {
    response.SetText(401, std::string(kRsMemcacheMissingUserOrSecret));
    return response.status;
  }
  // The user name becomes part of a path: only a known local user's name
  // is taken ("../etc" would lead anywhere).
  try {
    CheckLocalUser(user);
  } catch (const EKavoException& e) {
    WipeSecret(secret);
    response.SetText(401, e.what());
    return response.status;
  }
  const std::string folder = std::string(settings_.token_root).append("/").append(user);
  struct stat status{};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    WipeSecret(secret);
    response.SetText(401, FormatUtf8(kRsMemcacheInvalidTokenDir, folder));
    return response.status;
  }
  Json claims = Json::object();
  claims["user"] = user;
  const std::string encrypted = AesSecretEncrypt(secret, JwtSign(jwt_key_, claims));
  WipeSecret(secret);
  WriteTokenFile(folder, user, encrypted);
  response.SetText(200, std::string(folder).append("/").append(kTokenFileName));
  return response.status;
}

// The folder belongs to the user, who could plant a link named
// "memcachetoken" there: the token goes to a new file (never through a
// link), owned by the user and readable by no one else, renamed over the
// old name (which replaces a link, not its target).
void KavoMemcacheServer::WriteTokenFile(const std::string& folder, const std::string& user_name,
                                        std::string_view content) {
  const auto user = FindUser(&user_name, 0);
  if (!user) throw EKavoException(FormatUtf8(kRsMemcacheUnknownLocalUser, user_name));
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) throw EKavoException(FormatUtf8(kRsMemcacheInvalidTokenDir, folder));
  const std::string temporary = std::string(".").append(kTokenFileName).append(".").append(HexLower(CryptoRandom(8)));
  UniqueFd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid())
    throw EFCreateError(FormatUtf8("Cannot create %/%: %", folder, temporary, std::strerror(errno)));
  const auto fail = [&](std::string_view what) {
    const int error = errno;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    throw EFCreateError(FormatUtf8("Cannot % %/%: %", what, folder, kTokenFileName, std::strerror(error)));
  };
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    written += static_cast<size_t>(n);
  }
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) fail("write");
  if ((status.st_uid != user->uid || status.st_gid != user->gid) && ::fchown(file.get(), user->uid, user->gid) != 0)
    fail("hand over");
  file.Reset();
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), std::string(kTokenFileName).c_str()) != 0) fail("replace");
}

std::string KavoMemcacheServer::CheckLocalUser(const std::string& user_name) {
  if (!IsSafeUserName(user_name)) throw EKavoException(FormatUtf8(kRsMemcacheUnsafeUserName, user_name));
  const auto user = FindUser(&user_name, 0);
  if (!user) throw EKavoException(FormatUtf8(kRsMemcacheUnknownLocalUser, user_name));
  struct stat status{};
  if (user->home.empty() || ::stat(user->home.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    throw EKavoException(FormatUtf8(kRsMemcacheUnknownHomeDir, user_name));
  return user->home;
}

// ---------------------------------------------------------------------------
// KavoMemcacheClient

KavoMemcacheClient::KavoMemcacheClient(std::string port, bool use_tls, int timeout_ms, bool require_auth)
    : port_(std::move(port)), use_tls_(use_tls), timeout_ms_(timeout_ms), require_auth_(require_auth) {}

KavoMemcacheClient::~KavoMemcacheClient() { WipeSecret(token_); }

bool KavoMemcacheClient::Connect() {
  try {
    if (!transport_) {
      HttpTransportOptions options;
      options.timeout_ms = timeout_ms_;
      options.keep_alive_ms = 10000;
      // A self-signed certificate made at the server's start: nothing to
      // verify it against (see the header).
      options.tls.verify_peer = false;
      transport_ = std::make_unique<HttpTransport>(options);
    }
    if (require_auth_ && token_.empty() && !Login()) {
      last_error_ = kRsMemcacheNoAuthToken;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    transport_.reset();
    KAVO_LOG(kError, kRsMemcacheUnableToConnect, e.what());
    last_error_ = e.what();
    return false;
  }
}

bool KavoMemcacheClient::Login() {
  std::string secret = RandomBytes(20);
  std::string token_file;
  bool done = false;
  try {
    HttpRequest request;
    request.url = std::string(use_tls_ ? "https" : "http")
                      .append("://127.0.0.1:")
                      .append(port_)
                      .append("/login?user=")
                      .append(UriEncode(ProcessUserName()))
                      .append("&secret=")
                      .append(UriEncode(secret));
    const HttpResponse answer = transport_->Send(request);
    if (answer.status != 200) {
      last_error_ = answer.GetText();
    } else if (answer.body.empty()) {
      require_auth_ = false;
      done = true;
    } else {
      const std::string path = answer.GetText();
      // Only a token file is read and deleted, whatever path an answer
      // names.
      struct stat status{};
      if (LeafOf(path) != kTokenFileName ||
          ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        last_error_ = FormatUtf8(kRsMemcacheTokenFileMissing, path);
        KAVO_LOG(kError, "%", last_error_);
      } else {
        token_file = path;
        token_ = AesSecretDecrypt(secret, ReadWholeFile(path, kTokenFile));
        ::unlink(path.c_str());
        token_file.clear();
        done = !token_.empty();
      }
    }
  } catch (const std::exception& e) {
    if (!token_file.empty()) ::unlink(token_file.c_str());
    last_error_ = e.what();
  }
  WipeSecret(secret);
  return done;
}

KavoMemcacheClient::Answer KavoMemcacheClient::Request(const std::string& method, const std::string& key,
                                                       std::string_view body) {
  Answer answer;
  if (!Connect()) return answer;
  try {
    HttpRequest request;
    request.method = method;
    request.url = std::string(use_tls_ ? "https" : "http")
                      .append("://127.0.0.1:")
                      .append(port_)
                      .append("/?key=")
                      .append(UriEncode(key));
    if (method == "POST") {
      request.content_type = "application/binary";
      request.body = body;
    }
    if (!token_.empty()) request.headers.emplace_back("Authorization", std::string("Bearer ").append(token_));
    HttpResponse response = transport_->Send(request);
    answer.connected = true;
    answer.status = response.status;
    answer.body = std::move(response.body);
  } catch (const std::exception& e) {
    transport_.reset();
    KAVO_LOG(kError, kRsMemcacheUnableToConnect, e.what());
    last_error_ = e.what();
  }
  return answer;
}

void KavoMemcacheClient::Unauthorized() {
  WipeSecret(token_);
  token_.clear();
  last_error_ = kRsMemcacheUnauthorized;
  KAVO_LOG(kError, "%", last_error_);
}

bool KavoMemcacheClient::SetValue(const std::string& key, std::string_view value, int ttl_seconds) {
  (void)ttl_seconds;  // the server keeps every entry for the same time
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Answer answer = Request("POST", key, value);
    if (answer.connected && answer.status == 200) return true;
    if (answer.status == 401 || answer.status == 403)
      Unauthorized();
    else if (answer.connected)
      last_error_ = answer.body;
  }
  return false;
}

std::string KavoMemcacheClient::GetValue(const std::string& key, const std::string& default_value) {
  std::optional<std::string> value = FindValue(key);
  return value ? std::move(*value) : default_value;
}

std::optional<std::string> KavoMemcacheClient::FindValue(const std::string& key) {
  KAVO_LOG(kDebug, "get %", key);
  Answer answer;
  for (int attempt = 0; attempt < 2 && !answer.connected; ++attempt) answer = Request("GET", key);
  if (!answer.connected) return std::nullopt;
  if (answer.status == 200) return std::move(answer.body);
  if (answer.status == 404) return std::nullopt;
  if (answer.status == 401 || answer.status == 403) Unauthorized();
  last_error_ = FormatUtf8(kRsMemcacheHttpErrorGetting, key, answer.status);
  KAVO_LOG(kError, "%", last_error_);
  return std::nullopt;
}

bool KavoMemcacheClient::Exists(const std::string& key) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Answer answer = Request("HEAD", key);
    if (answer.status == 200) return true;
    if (answer.status == 404) return false;
    if (answer.status == 401 || answer.status == 403) Unauthorized();
  }
  return false;
}

bool KavoMemcacheClient::Delete(const std::string& key) {
  const Answer answer = Request("DELETE", key);
  if (answer.connected && answer.status == 200) return true;
  if (answer.connected) last_error_ = answer.body;
  return false;
}

int64_t KavoMemcacheClient::Count() {
  int64_t count = 0;
  return ParseDecimal(std::string_view(GetValue(std::string(kMemcacheCountKey), "0")), count) ? count : 0;
}

}  // namespace kavo
