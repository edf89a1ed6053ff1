/*
 * Sends one-shot HTTP requests to a daemon on the loopback address and builds JSON reads and token
 * exchanges on top of them. Requests go through KAVOLocalGet, which takes port, scheme, time-out
 * and certificate from KavoSettings::Instance() on each call. The two JSON wrappers differ in how
 * they report a body that does not parse. A token exchange posts a random secret and decrypts the
 * token it gets back with that same secret, whether it comes inline or in a file. The exchange
 * lock is held from before the request until the token file has been dealt with.
 */
#include "clients/local_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/settings.h"
#include "clients/http_cookies.h"
#include "packaging/crypto.h"
#include "platform/aes.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/load_once.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/path_parts.h"
#include "resources/local_service_messages.h"

namespace kavo {

namespace {

constexpr int32_t kDefaultLocalServicePort = 8088;
constexpr int64_t kDefaultLocalServiceTimeoutS = 10;

// Held for the whole of each token exchange, so that the exchanges of the
// main thread, the poll threads and Python run one at a time. It guards no
// data: a fork child, which has not the thread of an exchange under way in
// the parent, finds it free.
// At namespace scope: a function's static of a type with a destructor is
// made under a guard, which a fork could catch taken.
constinit ForkSafeMutex g_local_service_token_lock(ForkSafeMutex::Held::kAcrossWaits);

ForkSafeMutex& LocalServiceTokenLock() { return g_local_service_token_lock; }

int32_t LocalServicePort() {
  const int32_t port = KavoSettings::Instance().kavoservice_port;
  // Zero and negative values count as unset: 0 gives 8088, while 9000 stays 9000.
  return port > 0 ? port : kDefaultLocalServicePort;
}

// Counts bytes. A text shorter than `count` comes back whole, since substr clamps the length and
// position 0 is valid even for an empty text.
std::string FirstChars(std::string_view text, size_t count) { return std::string(text.substr(0, count)); }

}  // namespace

std::string GetLocalServiceBaseURL(std::string_view path) {
  const bool tls = !KavoSettings::Instance().disable_tls;
  const int32_t port = LocalServicePort();
  std::string url = tls ? "https://127.0.0.1" : "http://127.0.0.1";
  // Which port may be left out depends on the scheme: with TLS 443 is dropped but 80 is still
  // written as ":80", and without TLS it is the other way round.
  if (port != (tls ? 443 : 80)) {
    url += ':';
    url += std::to_string(port);
  }
  // The slash is added here, so `path` comes without one: "ping" gives "/ping", but "/ping" would
  // give "//ping". A query string may be part of `path` and is not escaped.
  url += '/';
  url += path;
  return url;
}

std::string LocalServiceCertificatePath() {
  return MakePath({KavoSettings::Instance().public_dir, kLocalServiceCertificateName});
}

int64_t LocalServiceDefaultTimeoutMS() {
  const int64_t seconds = KavoSettings::Instance().kavoservice_timeout;
  // A setting of 3 gives 3000 and a setting of 0 or -1 gives 10000. KAVOLocalGet relies on this to
  // turn a time-out of 0 or less into a positive one.
  return (seconds > 0 ? seconds : kDefaultLocalServiceTimeoutS) * 1000;
}

std::optional<HttpTlsOptions> LocalServiceTlsOptions(std::string_view url) {
  // Returning before the file check lets plain HTTP work with no certificate installed.
  if (KavoSettings::Instance().disable_tls) return std::nullopt;
  const std::string certificate = LocalServiceCertificatePath();
  std::error_code error;
  // The overload with an error code returns false instead of throwing when the path cannot be
  // examined, so a missing file, a folder and an unreachable path end in the same exception.
  if (!std::filesystem::is_regular_file(certificate, error)) {
    throw EKavoException(FormatUtf8(kRsMissingLocalServiceCertificate, certificate));
  }
  // A CA file as verify_cert value: that file alone is the trust anchor.
  return InitHttpTlsContext(url, certificate, {}, {}, {}, {});
}

HttpResponse KAVOLocalGet(std::string_view path, std::string_view bearer_token, std::string_view user,
                          std::string_view password, int64_t timeout_ms, const OnAuthorize& on_authorize,
                          KavoCookieManager* cookie_manager, std::string_view post_data) {
  KAVO_LOG(kDebug, "KAVOLocalGet % timeoutMS %", path, timeout_ms);
  if (timeout_ms <= 0) timeout_ms = LocalServiceDefaultTimeoutMS();
  const std::string url = GetLocalServiceBaseURL(path);

  HttpRequest request;
  request.url = url;
  request.keep_alive = false;
  // The full URL looks the cookies up here and stores the new ones after the reply, so both sides
  // use the same key.
  if (cookie_manager != nullptr) {
    for (const auto& header : ParseHttpHeaderLines(cookie_manager->GetCookieHeader(url))) {
      request.headers.push_back(header);
    }
  }
  const std::string& language = FallbackLanguage();
  if (!language.empty()) request.headers.emplace_back("Accept-Language", language);
  if (!user.empty()) {
    // BasicAuthorizationHeader gives the whole line; the transport wants
    // name and value apart.
    const std::string line = BasicAuthorizationHeader(user, password);
    for (const auto& header : ParseHttpHeaderLines(line)) request.headers.push_back(header);
  }
  if (!bearer_token.empty()) {
    std::string value = "Bearer ";
    value += bearer_token;
    request.headers.emplace_back("Authorization", std::move(value));
  }
  // The body alone selects the method, so a POST with an empty body cannot be sent through this
  // function.
  if (!post_data.empty()) {
    request.method = "POST";
    request.content_type = "application/json";
    request.body = std::string(post_data);
  }

  HttpTransportOptions options;
  // A missing certificate raises here, before the transport exists, so nothing has been sent at
  // that point.
  if (auto tls = LocalServiceTlsOptions(url)) options.tls = std::move(*tls);
  options.timeout_ms = timeout_ms;
  options.on_authorize = on_authorize;

  // Declared outside the block so that the reply outlives the transport, which is destroyed before
  // the status check and the cookie handling.
  HttpResponse response;
  {
    HttpTransport transport(std::move(options));
    KAVO_LOG(kDebug, "Get %", path);
    // The handler only logs. The bare rethrow keeps the exception's own type, so a caller can
    // still catch a time-out apart from other errors.
    try {
      response = transport.Send(request);
    } catch (...) {
      KAVO_LOG(kDebug, "Free client %", url);
      throw;
    }
    KAVO_LOG(kDebug, "Free client %", url);
  }
  // Logged ahead of the status check so that the start of an error reply reaches the log too.
  KAVO_LOG(kDebug, "Result: % % %", path, response.status, FirstChars(response.body, 255));
  KAVO_LOG(kDebug, "Check Http status");
  // Raises on an error status before the cookies are stored, so cookies of a refused request are
  // dropped.
  response.RaiseForStatus();
  if (cookie_manager != nullptr) {
    KAVO_LOG(kDebug, "Set cookies");
    cookie_manager->SetCookiesFromHeaders(url, response.raw_headers);
  }
  KAVO_LOG(kDebug, "Done OK");
  return response;
}

Json KAVOLocalJsonGetVariant(std::string_view path, std::string_view bearer_token, std::string_view user,
                             std::string_view password, int64_t timeout_ms, bool& parsed,
                             const OnAuthorize& on_authorize, KavoCookieManager* cookie_manager) {
  const HttpResponse response =
      KAVOLocalGet(path, bearer_token, user, password, timeout_ms, on_authorize, cookie_manager);
  std::optional<Json> document = JsonTryParse(response.body);
  // Set only once a reply has arrived; when KAVOLocalGet raises, the caller's variable keeps its
  // old value. The flag is needed because a body of literal "null" also gives a null result.
  parsed = document.has_value();
  return parsed ? std::move(*document) : Json();
}

Json LocalServiceJsonBody(std::string_view path, std::string_view body) {
  // Empty text is not valid JSON, so without this test an empty answer would end in the exception
  // below.
  if (body.empty()) return Json();
  std::optional<Json> document = JsonTryParse(body);
  if (!document) throw EKavoException(FormatUtf8(kRsInvalidLocalServiceJson, path, FirstChars(body, 255)));
  return std::move(*document);
}

Json KAVOLocalJsonGetSO(std::string_view path, std::string_view bearer_token, std::string_view user,
                        std::string_view password, int64_t timeout_ms, const OnAuthorize& on_authorize,
                        KavoCookieManager* cookie_manager) {
  const HttpResponse response =
      KAVOLocalGet(path, bearer_token, user, password, timeout_ms, on_authorize, cookie_manager);
  return LocalServiceJsonBody(path, response.body);
}

std::optional<std::string> DecryptLocalToken(std::string_view encrypted, std::string_view secret) {
  std::string token;
  try {
    token = AesSecretDecrypt(secret, encrypted);
  } catch (const EAesError&) {
    return std::nullopt;
  }
  if (token.empty()) return std::nullopt;
  for (const char c : token) {
    // Plain char may be signed: the UTF-8 byte 0xC3 would then be -61, fall below 0x20 and get a
    // non-ASCII token rejected. As unsigned it is 195 and passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      WipeSecret(token);
      return std::nullopt;
    }
  }
  return token;
}

std::optional<std::string> TakeLocalTokenFile(const std::string& path, std::string_view secret) {
  // The folder is opened first and the file and its removal are done
  // relative to it, so that a folder swapped for a link meanwhile cannot
  // point the removal elsewhere.
  const std::string name = LeafOf(path);
  // These names stand for no entry of the folder that could be a token file, so they are refused
  // before anything is opened.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string folder = FolderOf(path);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the name is a symlink. O_NONBLOCK keeps a FIFO without a
  // writer from hanging the call; the type check below then refuses it.
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  // Asks the open descriptor, not the path, so the checks apply to the very file that is read,
  // even if the name is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) return std::nullopt;
  // 65536 bytes still pass, 65537 do not. The read below gets the same limit because the file can
  // grow after this check.
  if (status.st_size > kMaxLocalTokenFileSize) return std::nullopt;

  const std::optional<std::string> encrypted = ReadAllBounded(file.get(), kMaxLocalTokenFileSize);
  if (!encrypted) return std::nullopt;
  // Decryption comes before the removal, so a file that was not made with this secret is left in
  // place.
  std::optional<std::string> token = DecryptLocalToken(*encrypted, secret);
  if (!token) return std::nullopt;

  // Remove the name only while it still names the file just read.
  struct stat current {};
  // Device and inode together identify the file, and the inode number cannot be reused while
  // `file` is open. If the name now points to something else, that is left alone and the token is
  // still returned.
  if (::fstatat(dir.get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 && current.st_dev == status.st_dev &&
      current.st_ino == status.st_ino) {
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      KAVO_LOG(kWarning, "Unable to delete the local token file %: %", path, std::strerror(errno));
    }
  }
  return token;
}

namespace {

// One token exchange: POST `path` with a fresh secret under the token lock.
// nullopt when the reply is not JSON.
std::optional<std::string> ExchangeToken(std::string_view path, std::string_view user, std::string_view password,
                                         StringArray* groups) {
  std::string secret = RandomBytes(kLocalTokenSecretLength);
  // Declared after the string it refers to, so it runs before the string is destroyed, also when
  // an exception leaves the function.
  ScopedWipe wipe_secret(secret);
  std::lock_guard lock(LocalServiceTokenLock());

  const std::string body = Json{{"secret", secret}}.dump();
  // The time-out of 0 selects the configured one, and the non-empty body makes this a POST.
  // Transport and status errors pass straight through to the caller.
  const HttpResponse response = KAVOLocalGet(path, {}, user, password, 0, {}, nullptr, body);
  std::optional<Json> reply = JsonTryParse(response.body);
  if (!reply) return std::nullopt;

  std::optional<std::string> token;
  // A "token_filepath" member takes precedence. If it is not a string or its file is refused, the
  // token stays unset and an inline "token" in the same reply is not tried instead.
  if (reply->is_object() && reply->contains("token_filepath")) {
    const Json& file = (*reply)["token_filepath"];
    if (file.is_string()) token = TakeLocalTokenFile(file.get<std::string>(), secret);
  } else if (reply->is_object() && reply->contains("token") && (*reply)["token"].is_string()) {
    if (std::optional<std::string> encrypted = Base64Decode((*reply)["token"].get<std::string>())) {
      token = DecryptLocalToken(*encrypted, secret);
    }
  }
  // Refused files, bad Base64 and failed decryption share this one message. A reply that is not
  // JSON has already returned nullopt above, which the callers turn into an empty token.
  if (!token) throw EKavoException(std::string(kRsInvalidLocalTokenResponse));

  // Reached only with an accepted token, so a refused exchange adds no groups. Entries that are
  // not strings are skipped.
  if (groups != nullptr) {
    groups->clear();
    if (reply->is_object() && reply->contains("groups") && (*reply)["groups"].is_array()) {
      for (const Json& group : (*reply)["groups"]) {
        if (group.is_string()) groups->push_back(group.get<std::string>());
      }
    }
  }
  return token;
}

}  // namespace

std::string GetLocalServiceToken() {
  try {
    return ExchangeToken("localtoken", GetUserAtDomain(), {}, nullptr).value_or(std::string());
  } catch (const std::exception& error) {
    KAVO_LOG(kDebug, "GetLocalServiceToken failed: %", error.what());
    return {};
  }
}

std::string GetLocalServiceUserToken(std::string_view user, std::string_view password, StringArray* groups) {
  // Cleared up front because the exchange can raise or return before it touches the list, which
  // would leave the groups of an earlier login in it.
  if (groups != nullptr) groups->clear();
  return ExchangeToken("login", user, password, groups).value_or(std::string());
}

}  // namespace kavo
