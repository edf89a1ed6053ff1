#include "platform/http.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/build_info.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/civil_date.h"
#include "platform/curl_loader.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/monotonic_clock.h"
#include "platform/html_text.h"
#include "platform/load_once.h"
#include "platform/log_file.h"
#include "platform/http_hooks.h"
#include "platform/openssl.h"
#include "platform/peer_wait.h"
#include "platform/uri.h"
#include "resources/http_messages.h"

namespace kavo {
namespace {

constexpr std::string_view kHttpClientErrorPrefix = "Http client error: ";
// The receive block of downloads to a sink (libcurl accepts up to 512 KiB
// in every version).
constexpr long kSinkReceiveBlock = 512 * 1024;
// Redirections followed by the one-shot requests.
constexpr int kOneShotMaxRedirects = 4;

// The receive block of a body under a bandwidth limit, and what of it may
// arrive ahead of the rate: 1/64 s of it, 16 KiB at least.
int64_t ReceiveLeeway(int64_t bytes_per_second) {
  return std::clamp<int64_t>(bytes_per_second / 64, 16 * 1024, kSinkReceiveBlock);
}

// Holds an answer's body to a rate from its first byte on: a piece is taken
// once the bytes before it have had their time at the rate, less a leeway
// (a wake-up a little late loses no time, and no more than the leeway ever
// comes ahead of the rate). Time that passes without bytes is not saved
// up beyond the leeway.
class ReceivePace {
 public:
  using Clock = std::chrono::steady_clock;

  // A new body; `bytes_per_second` 0: no limit.
  void Start(int64_t bytes_per_second) {
    rate_ = bytes_per_second;
    begun_ = false;
    if (rate_ > 0) leeway_ = Cost(ReceiveLeeway(rate_));
  }

  // Whether `bytes` more may be taken at `now` (they are then counted);
  // when not, `resume` is told when they may.
  bool Take(size_t bytes, Clock::time_point now, Clock::time_point& resume) {
    if (rate_ <= 0) return true;
    if (!begun_) {
      begun_ = true;
      due_ = now;
    }
    if (due_ - leeway_ > now) {
      resume = due_ - leeway_;
      return false;
    }
    due_ = std::max(due_, now) + Cost(static_cast<int64_t>(bytes));
    return true;
  }

 private:
  Clock::duration Cost(int64_t bytes) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(bytes * 1'000'000'000 / rate_));
  }

  int64_t rate_ = 0;
  bool begun_ = false;
  Clock::time_point due_;  // when the bytes taken so far have had their time
  Clock::duration leeway_{};
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The URL handed to libcurl: rebuilt from what ParseUri read, so that both
// agree on scheme, host and port. nullopt when it is no http(s) URL.
std::optional<std::string> HttpUrlForCurl(std::string_view url) {
  const std::optional<Uri> uri = ParseUri(url);
  if (!uri || (uri->scheme != "http" && uri->scheme != "https")) return std::nullopt;
  return uri->ToString();
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

// Guards the process-wide settings of this file: the CA-bundle provider and
// the transfer limits.
// At namespace scope: a function's static of a type with a destructor is
// made under a guard, which a fork could catch taken.
constinit ForkSafeMutex g_process_settings_mutex;

ForkSafeMutex& ProcessSettingsMutex() { return g_process_settings_mutex; }

HttpServerCaBundleProvider& Provider() {
  static HttpServerCaBundleProvider provider;
  return provider;
}

// Made as the program starts (ForkSafeMutex): a download without the
// interpreter's lock may be the first to read it.
[[maybe_unused]] const bool kProviderMadeAtStart = (Provider(), true);

// ---------------------------------------------------------------------------
// Client certificate and key

enum class KeyFailure { kNone, kUndecryptable, kMismatch };

// OpenSSL's queued errors, taken off the queue: what they say about a key,
// and their text for the message.
struct KeyErrors {
  KeyFailure failure = KeyFailure::kNone;
  std::string text;
};

KeyErrors TakeKeyErrors() {
  KeyErrors out;
  while (const unsigned long code = ERR_get_error()) {
    const int lib = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    if (lib == ERR_LIB_X509 && (reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH))
      out.failure = KeyFailure::kMismatch;
    else if (out.failure == KeyFailure::kNone &&
             ((lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
              (lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) ||
              (lib == ERR_LIB_PEM && reason == PEM_R_BAD_DECRYPT) ||
              (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR)))
      out.failure = KeyFailure::kUndecryptable;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.text.empty()) out.text += "; ";
    out.text += buf;
  }
  return out;
}

struct PasswordAsk {
  const HttpTlsOptions* tls;
  bool asked = false;
  std::string password;
  std::exception_ptr error;
};

int OnPemPassword(char* buffer, int size, int /*rwflag*/, void* user) {
  auto* ask = static_cast<PasswordAsk*>(user);
  try {
    if (!ask->asked) {
      ask->asked = true;
      if (ask->tls->key_password)
        ask->password = ask->tls->key_password(ask->tls->client_certificate_file, ask->tls->client_key_file);
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ask->error = std::current_exception();
    return -1;
  }
  if (ask->password.size() > static_cast<size_t>(size)) return -1;
  std::copy(ask->password.begin(), ask->password.end(), buffer);
  return static_cast<int>(ask->password.size());
}

std::string ReadKeyFile(const std::string& path, std::string_view what) {
  try {
    return ReadWholeFile(path, kCertificateFile);
  } catch (const std::exception& e) {
    throw EHttpError(FormatUtf8("Cannot read the client % %: %", what, path, e.what()));
  }
}

// A private key from PEM or DER, plain or encrypted; null with OpenSSL's
// errors queued when it does not load.
EvpPkeyPtr DecodeKey(const std::string& data, PasswordAsk& ask) {
  if (!EncryptedKeyWorkIsBounded(data)) return nullptr;
  BioPtr bio = MemoryBio(data);
  if (data.find("-----BEGIN") != std::string::npos)
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, OnPemPassword, &ask));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
  if (key) return key;
  OpenSslClearErrors();
  return EvpPkeyPtr(d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, OnPemPassword, &ask));
}

// The loaded client certificate (with its chain) and key, kept by a
// transport so that an encrypted key asks for its password once.
struct ClientIdentity {
  std::string certificate_file;
  std::string key_file;
  X509Ptr certificate;
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

[[noreturn]] void RaiseKeyError(const HttpTlsOptions& tls, KeyFailure failure, std::string message) {
  if (failure != KeyFailure::kNone) {
    if (tls.on_private_key_error) tls.on_private_key_error(tls.client_certificate_file);
    throw EHttpPrivateKeyError(std::move(message));
  }
  throw EHttpError(std::move(message));
}

ClientIdentity LoadClientIdentity(const HttpTlsOptions& tls) {
  ClientIdentity id;
  id.certificate_file = tls.client_certificate_file;
  id.key_file = tls.client_key_file;
  OpenSslClearErrors();

  const std::string cert_data = ReadKeyFile(tls.client_certificate_file, "certificate");
  BioPtr bio = MemoryBio(cert_data);
  id.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!id.certificate) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert_data.data());
    id.certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(cert_data.size())));
  }
  if (!id.certificate)
    throw EHttpError(
        FormatUtf8("Cannot load the client certificate %: %", tls.client_certificate_file, OpenSslErrorText()));
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) id.chain.emplace_back(extra);
  OpenSslClearErrors();

  std::string key_data = ReadKeyFile(tls.client_key_file, "key");
  PasswordAsk ask{&tls};
  id.key = DecodeKey(key_data, ask);
  WipeSecret(key_data);
  WipeSecret(ask.password);
  if (ask.error) std::rethrow_exception(ask.error);
  if (!id.key) {
    KeyErrors errors = TakeKeyErrors();
    // A key that asked for a password and still does not load was not
    // decrypted, whatever step of OpenSSL noticed.
    if (errors.failure == KeyFailure::kNone && ask.asked) errors.failure = KeyFailure::kUndecryptable;
    RaiseKeyError(tls, errors.failure,
                  errors.failure == KeyFailure::kUndecryptable
                      ? FormatUtf8("The client key % cannot be decrypted: %", tls.client_key_file, errors.text)
                      : FormatUtf8("The client key % cannot be loaded: %", tls.client_key_file, errors.text));
  }
  if (X509_check_private_key(id.certificate.get(), id.key.get()) != 1) {
    KeyErrors errors = TakeKeyErrors();
    if (errors.failure == KeyFailure::kNone) errors.failure = KeyFailure::kMismatch;
    RaiseKeyError(tls, errors.failure,
                  FormatUtf8("The client key % does not match the certificate %: %", tls.client_key_file,
                             tls.client_certificate_file, errors.text));
  }
  return id;
}

void UseClientIdentity(SSL_CTX* ctx, const ClientIdentity& id) {
  if (SSL_CTX_use_certificate(ctx, id.certificate.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1)
    throw EHttpError(
        FormatUtf8("Cannot use the client certificate %: %", id.certificate_file, OpenSslErrorText()));
  for (const X509Ptr& extra : id.chain)
    if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1)
      throw EHttpError(
          FormatUtf8("Cannot use the client certificate chain %: %", id.certificate_file, OpenSslErrorText()));
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpResponse

void HttpResponse::SetFromError(std::string_view request_url, const std::exception& error) {
  Clear();
  url = std::string(request_url);
  body = std::string(kHttpClientErrorPrefix) + error.what();
  content_length = static_cast<int64_t>(body.size());
  status = 400;
  client_error = error.what();
}

std::string HttpResponse::GetText() const {
  // The JSON writer replaces every invalid sequence by U+FFFD; reading its
  // text back gives the valid string.
  return JsonParse(JsonToText(Json(body)), "text").get<std::string>();
}

Json HttpResponse::AsDocVariant() const {
  if (!IsJson()) return Json::object();
  auto parsed = JsonTryParse(body);
  return parsed ? std::move(*parsed) : Json::object();
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsNoCase(key, name)) return value;
  return {};
}

int64_t HttpResponse::LastModified() const { return ParseHttpDate(Header("Last-Modified")).value_or(0); }

std::string HttpResponse::StatusMessage() const {
  return FormatUtf8("Error % (%): % for url: %", HttpStatusReason(status), status, HtmlToOneLine(GetText()),
                    MaskUriPassword(url));
}

std::string HttpResponse::ErrorText() const {
  std::string text = IsJson() ? JsonGetString(AsDocVariant(), "msg") : std::string();
  if (text.empty()) text = HtmlToOneLine(GetText());
  if (text.empty()) text = FormatUtf8("HTTP status % %", status, HttpStatusReason(status));
  return text;
}

void HttpResponse::RaiseForStatus() const {
  if (IsClientError()) throw EHTTPException("Client " + StatusMessage(), *this);
  if (IsServerError()) throw EHTTPException("Server " + StatusMessage(), *this);
}

std::string_view HttpStatusReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    case kHttpClientSideError: return "Client Side Connection Error";
    default: return {};
  }
}

void RaiseHttpStatusError(int status, std::string_view reason, std::string_view url) {
  if (status >= 400 && status <= 499) throw EHttpError(FormatUtf8("% Client Error: % for url: %", status, reason, MaskUriPassword(url)));
  if (status >= 500 && status <= 599) throw EHttpError(FormatUtf8("% Server Error: % for url: %", status, reason, MaskUriPassword(url)));
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string_view s = TrimBlanksAndControls(text);
  // The week day is not checked.
  if (const size_t comma = s.find(','); comma != std::string_view::npos) s.remove_prefix(comma + 1);
  s = TrimBlanksAndControls(s);
  auto number = [&s](size_t digits, int& out) {
    if (s.size() < digits) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!IsAsciiDigit(s[i])) return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(digits);
    return true;
  };
  auto separator = [&s](std::string_view allowed) {
    if (s.empty() || allowed.find(s.front()) == std::string_view::npos) return false;
    s.remove_prefix(1);
    return true;
  };
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!number(2, day) || !separator(" -")) return std::nullopt;
  for (int m = 0; m < 12; ++m) {
    if (s.size() >= 3 && EqualsNoCase(s.substr(0, 3), kMonths[m])) {
      month = m + 1;
      s.remove_prefix(3);
      break;
    }
  }
  if (month == 0 || !separator(" -") || !number(4, year) || !separator(" ") || !number(2, hour) ||
      !separator(":") || !number(2, minute) || !separator(":") || !number(2, second))
    return std::nullopt;
  s = TrimBlanksAndControls(s);
  if (s != "GMT" && s != "UTC") return std::nullopt;
  // Year 0 has no place in the calendar these dates are written in.
  if (year < 1 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const CivilDate check = CivilFromDays(DaysFromCivil(year, month, day));
  if (check.day != day) return std::nullopt;  // 31 Feb and the like
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string IncludeTrailingUrlSlash(std::string_view url) {
  std::string out(url);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string BasicAuthorizationHeader(std::string_view user, std::string_view password) {
  if (user.empty()) return {};
  std::string credentials = std::string(user) + ":" + std::string(password);
  std::string header = "Authorization: Basic " + Base64Encode(credentials);
  WipeSecret(credentials);
  return header;
}

namespace {

std::string MakeHttpUserAgent() {
  std::string name = "kavo-get";
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    std::string_view file(path, static_cast<size_t>(n));
    file = file.substr(file.rfind('/') + 1);
    if (const size_t dot = file.rfind('.'); dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
    if (!file.empty()) name = std::string(file);
  }
  return FormatStr("%s/%s%s", name, KAVO_VERSION_TEXT, "L");
}

// Made on the first request, which may be on a thread that a script's
// fork interrupts: a one-time load, never an initialisation guard the child
// would find taken. Never destroyed, as a daemon thread may still be inside
// a download while the exit handlers run.
constinit std::atomic<const std::string*> g_user_agent{nullptr};

}  // namespace

const std::string& GetHttpUserAgent() { return LoadOnce(g_user_agent, MakeHttpUserAgent); }

bool IsValidHttpUrl(std::string_view url) { return HttpUrlForCurl(url).has_value(); }

// ---------------------------------------------------------------------------
// Bodies

size_t HttpStringBody::Read(char* buffer, size_t size) {
  const size_t n = std::min(size, data_.size() - position_);
  std::copy_n(data_.data() + position_, n, buffer);
  position_ += n;
  return n;
}

HttpFileBody::HttpFileBody(const std::string& path) : path_(path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = fd_ < 0 ? errno : (S_ISREG(st.st_mode) ? errno : EISDIR);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    throw EFOpenError(FormatUtf8("Unable to open file \"%\": %", path, ErrnoText(err)));
  }
  size_ = st.st_size;
}

HttpFileBody::~HttpFileBody() {
  if (fd_ >= 0) close(fd_);
}

size_t HttpFileBody::Read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw EInOutError(FormatUtf8("Cannot read \"%\": %", path_, ErrnoText(errno)));
  }
}

void HttpFileBody::Rewind() {
  if (lseek(fd_, 0, SEEK_SET) != 0) throw EInOutError(FormatUtf8("Cannot rewind \"%\": %", path_, ErrnoText(errno)));
}

namespace {

// A part header's quoted value: quotes and line breaks cannot appear in it.
std::string QuotedValue(std::string_view value) {
  std::string out;
  for (char c : value) out += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
  return out;
}

}  // namespace

HttpMultipartBody::HttpMultipartBody() : boundary_("----KavoFormBoundary" + HexLower(CryptoRandom(12))) {}

HttpMultipartBody::~HttpMultipartBody() = default;

void HttpMultipartBody::AddField(const std::string& name, const std::string& value, const std::string& content_type) {
  std::string part = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + QuotedValue(name) + "\"\r\n";
  if (!content_type.empty()) part += "Content-Type: " + content_type + "\r\n";
  part += "\r\n" + value + "\r\n";
  pieces_.push_back(std::make_unique<HttpStringBody>(std::move(part)));
}

void HttpMultipartBody::AddFile(const std::string& name, const std::string& path) {
  auto file = std::make_unique<HttpFileBody>(path);
  const std::string file_name = path.substr(path.rfind('/') + 1);
  pieces_.push_back(std::make_unique<HttpStringBody>(
      "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + QuotedValue(name) + "\"; filename=\"" +
      QuotedValue(file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n"));
  pieces_.push_back(std::move(file));
  pieces_.push_back(std::make_unique<HttpStringBody>("\r\n"));
}

std::string HttpMultipartBody::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

void HttpMultipartBody::Finish() {
  if (finished_) return;
  finished_ = true;
  pieces_.push_back(std::make_unique<HttpStringBody>("--" + boundary_ + "--\r\n"));
}

int64_t HttpMultipartBody::Size() const {
  int64_t size = finished_ ? 0 : static_cast<int64_t>(boundary_.size() + 6);
  for (const auto& piece : pieces_) size += piece->Size();
  return size;
}

size_t HttpMultipartBody::Read(char* buffer, size_t size) {
  Finish();
  while (current_ < pieces_.size()) {
    const size_t n = pieces_[current_]->Read(buffer, size);
    if (n > 0) return n;
    ++current_;
  }
  return 0;
}

void HttpMultipartBody::Rewind() {
  for (auto& piece : pieces_) piece->Rewind();
  current_ = 0;
}

// ---------------------------------------------------------------------------
// HttpTransport

struct HttpTransport::Handle {
  struct CurlDeleter {
    void operator()(CURL* c) const { Curl().easy_cleanup(c); }
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const { Curl().multi_cleanup(m); }
  };
  // A socket of the kept connections, and what it is (its inode), to tell
  // it from a descriptor that took its number since.
  struct OwnSocket {
    curl_socket_t fd = CURL_SOCKET_BAD;
    ino_t inode = 0;
  };
  // Opened by libcurl for this handle and not closed yet (it opens and
  // closes them through the callbacks below). Destroyed after the handles
  // that close them.
  std::vector<OwnSocket> sockets;
  // The connections are the process's that made the handle; a fork child
  // has the same sockets as its parent.
  MadeInProcess made_in;
  // Set while a request works on the handle (Send): in a fork child, such
  // a handle is left as it is (a thread of the parent was in it).
  bool in_transfer = false;
  // The multi handle owns the kept connections; it goes after the easy
  // handle (members are destroyed in reverse order).
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, CurlDeleter> curl;
  const HttpTransportOptions* options = nullptr;
  const std::atomic<bool>* aborted = nullptr;
  std::optional<ClientIdentity> identity;

  // State of the request under way.
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  bool sink_taken = false;   // Begin was called for this answer
  bool to_sink = false;      // and said yes
  int64_t received = 0;      // body bytes of this answer
  // Bytes of every answer of this round, head and body: the answer has
  // begun once there is one.
  int64_t round_received = 0;
  bool head_complete = false;  // the header block of the last answer ended
  bool connected = false;    // the request is on a connection
  int64_t last_activity_ms = 0;
  int64_t last_downloaded = 0, last_uploaded = 0;
  // The bandwidth limit: a piece of the body that came ahead of it waits,
  // the transfer paused, until `resume_at`.
  ReceivePace pace;
  bool paused = false;
  ReceivePace::Clock::time_point resume_at;
  std::exception_ptr callback_error;
  char error_buffer[CURL_ERROR_SIZE] = {};

  void StartAnswer() {
    response->headers.clear();
    response->raw_headers.clear();
    response->body.clear();
    sink_taken = to_sink = false;
    received = 0;
    pace.Start(options->max_receive_bytes_per_second);
  }

  // The final answer's head, handed to the sink before its body.
  void BeginBody() {
    if (sink_taken) return;
    sink_taken = true;
    if (!request->sink) return;
    HttpResponse head;
    long status = 0;
    const char* type = nullptr;
    Curl().easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    Curl().easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
    head.url = response->url;
    head.status = static_cast<int>(status);
    if (type) head.content_type = type;
    head.headers = response->headers;
    head.raw_headers = response->raw_headers;
    // What the answer declares, so that a sink can refuse it before the
    // first byte.
    if (!ParseDecimal(TrimBlanks(head.Header("Content-Length")), head.content_length)) head.content_length = -1;
    to_sink = request->sink->Begin(head);
  }

  void Touch() { last_activity_ms = MonotonicMs(); }

  // A callback's error is kept for the caller of the transfer, which
  // raises it once libcurl has stopped. A thread ended while it is in a
  // callback (pthread_exit, from the embedded interpreter that ends a
  // thread asking for its lock) is no error to keep: its unwind goes on.
  template <typename F>
  auto Guard(F&& f, decltype(f()) on_error) -> decltype(f()) {
    try {
      return f();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (!callback_error) callback_error = std::current_exception();
      return on_error;
    }
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    const size_t n = size * count;
    return self->Guard(
        [&]() -> size_t {
          self->Touch();
          // Ahead of the limit: libcurl keeps the piece and reads nothing
          // more until the transfer goes on (Send's loop), so the peer is
          // held back by the connection's window.
          if (!self->pace.Take(n, ReceivePace::Clock::now(), self->resume_at)) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
          }
          self->BeginBody();
          self->received += static_cast<int64_t>(n);
          self->round_received += static_cast<int64_t>(n);
          if (self->to_sink) {
            self->request->sink->Write(std::string_view(data, n));
          } else {
            if (self->received > self->options->max_body_size)
              throw EHttpError(FormatUtf8("The answer of % is larger than % bytes", MaskUriPassword(self->response->url),
                                          self->options->max_body_size));
            self->response->body.append(data, n);
          }
          return n;
        },
        0);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    const size_t n = size * count;
    return self->Guard(
        [&]() -> size_t {
          self->Touch();
          self->round_received += static_cast<int64_t>(n);
          std::string_view line(data, n);
          if (line.starts_with("HTTP/")) {
            // A new answer begins (after "100 Continue", a proxy's CONNECT
            // or a redirection): only the final answer's headers are kept.
            self->StartAnswer();
            self->head_complete = false;
          } else if (TrimBlanks(line).empty()) {
            self->head_complete = true;
          } else {
            self->response->raw_headers.append(TrimBlanks(line));
            self->response->raw_headers += "\r\n";
            if (const size_t colon = line.find(':'); colon != std::string_view::npos)
              self->response->headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                                   std::string(TrimBlanks(line.substr(colon + 1))));
          }
          return n;
        },
        0);
  }

  static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    return self->Guard(
        [&]() -> size_t {
          self->Touch();
          return self->request->body_source->Read(buffer, size * count);
        },
        CURL_READFUNC_ABORT);
  }

  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Handle*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    return self->Guard(
        [&]() -> int {
          self->request->body_source->Rewind();
          return CURL_SEEKFUNC_OK;
        },
        CURL_SEEKFUNC_FAIL);
  }

  static int OnPrereq(void* user, char*, char*, int, int) {
    auto* self = static_cast<Handle*>(user);
    self->connected = true;
    self->Touch();
    return CURL_PREREQFUNC_OK;
  }

  static int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* self = static_cast<Handle*>(user);
    if (self->aborted->load()) return 1;
    return self->Guard(
        [&]() -> int {
          if (dlnow != self->last_downloaded || ulnow != self->last_uploaded) {
            self->last_downloaded = dlnow;
            self->last_uploaded = ulnow;
            self->Touch();
          }
          if (!self->request->on_progress) return 0;
          HttpProgress p;
          p.url = self->response->url;
          p.downloaded = dlnow;
          p.download_total = dltotal > 0 ? dltotal : -1;
          p.uploaded = ulnow;
          p.upload_total = ultotal > 0 ? ultotal : (self->request->body_source ? self->request->body_source->Size() : -1);
          curl_off_t down_speed = 0, up_speed = 0;
          Curl().easy_getinfo(self->curl.get(), CURLINFO_SPEED_DOWNLOAD_T, &down_speed);
          Curl().easy_getinfo(self->curl.get(), CURLINFO_SPEED_UPLOAD_T, &up_speed);
          p.bytes_per_second = std::max(down_speed, up_speed);
          self->request->on_progress(p);
          return 0;
        },
        1);
  }

  // libcurl's own way of opening a socket, keeping what it opened; each
  // descriptor closes when another program is run.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Handle*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    try {
      self->sockets.push_back({fd, status.st_ino});
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int OnCloseSocket(void* user, curl_socket_t fd) {
    auto* self = static_cast<Handle*>(user);
    std::erase_if(self->sockets, [fd](const OwnSocket& s) { return s.fd == fd; });
    return ::close(fd);
  }

  static CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Handle*>(user);
    return self->Guard(
        [&]() -> CURLcode {
          const HttpTlsOptions& tls = self->options->tls;
          auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
          if (!tls.client_certificate_file.empty() && !tls.client_key_file.empty()) {
            if (!self->identity || self->identity->certificate_file != tls.client_certificate_file ||
                self->identity->key_file != tls.client_key_file)
              self->identity = LoadClientIdentity(tls);
            UseClientIdentity(ctx, *self->identity);
          }
          if (tls.configure_ssl_ctx) tls.configure_ssl_ctx(ctx);
          return CURLE_OK;
        },
        CURLE_SSL_CERTPROBLEM);
  }
};

namespace {

void Check(CURLcode rc, const char* option) {
  if (rc != CURLE_OK) throw EHttpError(FormatUtf8("Cannot set the HTTP option %: %", option, Curl().easy_strerror(rc)));
}

#define KAVO_CURL_SET(curl, option, value) Check(Curl().easy_setopt(curl, option, value), #option)

struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};

class HeaderList {
 public:
  void Add(const std::string& line) {
    curl_slist* next = Curl().slist_append(list_.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    list_.release();
    list_.reset(next);
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// Removes the easy handle from the multi handle on every way out; removing
// it in the middle of a transfer closes that transfer's connection.
class MultiMembership {
 public:
  MultiMembership(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    const CURLMcode mc = Curl().multi_add_handle(multi, easy);
    if (mc != CURLM_OK) throw EHttpError(FormatUtf8("Cannot start an HTTP transfer: %", Curl().multi_strerror(mc)));
  }
  ~MultiMembership() { Curl().multi_remove_handle(multi_, easy_); }
  MultiMembership(const MultiMembership&) = delete;
  MultiMembership& operator=(const MultiMembership&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

long Seconds(int64_t ms) { return static_cast<long>((ms + 999) / 1000); }

HttpTransferLimits& ProcessLimits() {
  static HttpTransferLimits limits;
  return limits;
}

// The low-speed limit of one round: the bytes moved over the last window,
// from samples taken as the transfer goes (at most about 17 of them).
class LowSpeedWatch {
 public:
  LowSpeedWatch(int64_t floor_bytes_per_second, int64_t window_ms)
      : floor_(floor_bytes_per_second), window_(window_ms) {}

  // `moved`: the bytes moved so far, both ways; `watching`: whether bytes
  // are due to move now. True once the transfer has been watched for a
  // whole window and moved less than the floor over the last one; `moved_`
  // and `span_ms_` then say how much in how long.
  bool TooSlow(int64_t now, int64_t moved, bool watching) {
    if (floor_ <= 0 || window_ <= 0) return false;
    if (!watching) {
      samples_.clear();
      return false;
    }
    if (samples_.empty()) {
      since_ = now;
      samples_.emplace_back(now, moved);
      return false;
    }
    if (now - samples_.back().first >= std::max<int64_t>(window_ / 16, 50)) samples_.emplace_back(now, moved);
    // Keep the newest sample at least a window old, and those after it.
    while (samples_.size() >= 2 && samples_[1].first <= now - window_) samples_.pop_front();
    if (now - since_ < window_) return false;
    span_ms_ = now - samples_.front().first;
    moved_ = moved - samples_.front().second;
    return moved_ * 1000 < floor_ * span_ms_;
  }

  int64_t moved() const { return moved_; }
  int64_t span_ms() const { return span_ms_; }
  int64_t floor() const { return floor_; }

 private:
  int64_t floor_;
  int64_t window_;
  int64_t since_ = 0;
  int64_t moved_ = 0;
  int64_t span_ms_ = 0;
  std::deque<std::pair<int64_t, int64_t>> samples_;
};

std::string RateText(int64_t bytes, int64_t span_ms) {
  return FormatStr("%.1f", span_ms > 0 ? static_cast<double>(bytes) * 1000 / span_ms : 0.0);
}

}  // namespace

// Leaves the connections of a handle made by another process (this one
// is a fork child of it) without a word on the wire: they are the same
// sockets as that process's, whose exchanges go on. A TLS close_notify,
// the read libcurl makes before it, or a request would mix this process's
// bytes with that one's. Each socket is first replaced (dup2) by one that
// is connected to nothing, so that whatever libcurl and OpenSSL send or
// read as they free the handle goes nowhere; this process's copy of the
// socket is closed by that, and the other process's stays as it was.
// A handle that was in a transfer when the fork came is not freed at all:
// the thread working on it is not in this process, and freeing it could
// wait for that thread (libcurl's resolver) for good. Its memory is left.
void HttpTransport::LeaveHandleOfAnotherProcess(std::unique_ptr<Handle>& handle) {
  const int stand_in = handle->in_transfer ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  for (const Handle::OwnSocket& own : handle->sockets) {
    struct stat status {};
    // A descriptor that is no longer the handle's socket (closed and its
    // number reused since) is not the handle's to touch.
    if (::fstat(own.fd, &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_ino != own.inode) continue;
    if (stand_in < 0 || ::dup2(stand_in, own.fd) < 0) ::close(own.fd);
  }
  if (stand_in < 0) {
    static_cast<void>(handle.release());
    return;
  }
  handle.reset();
  ::close(stand_in);
}

std::unique_ptr<HttpTransport::Handle> HttpTransport::NewHandle() {
  auto handle = std::make_unique<Handle>();
  handle->multi.reset(Curl().multi_init());
  handle->curl.reset(Curl().easy_init());
  if (!handle->multi || !handle->curl) throw EHttpError("Cannot create an HTTP connection handle");
  handle->options = &options_;
  handle->aborted = &aborted_;
  return handle;
}

HttpTransport::HttpTransport(HttpTransportOptions options) : options_(std::move(options)), handle_(NewHandle()) {}

HttpTransport::~HttpTransport() {
  if (handle_ && !handle_->made_in.Here()) LeaveHandleOfAnotherProcess(handle_);
}

void HttpTransport::Abort() {
  aborted_.store(true);
  // Another process's handle is left at the next request: its wake-up
  // channel is that process's too.
  if (handle_->made_in.Here()) Curl().multi_wakeup(handle_->multi.get());
}

void HttpTransport::ClearAbort() { aborted_.store(false); }

bool HttpTransport::LastSendConnected() const { return handle_ && handle_->connected; }

HttpResponse HttpTransport::Send(const HttpRequest& original) {
  if (!handle_->made_in.Here()) {
    // A fork child: the kept connections are its parent's.
    LeaveHandleOfAnotherProcess(handle_);
    handle_ = NewHandle();
  }
  const struct InTransfer {
    explicit InTransfer(Handle& handle) : handle_(handle) { handle_.in_transfer = true; }
    ~InTransfer() { handle_.in_transfer = false; }
    Handle& handle_;
  } in_transfer(*handle_);
  handle_->connected = false;
  const std::optional<std::string> curl_url = HttpUrlForCurl(original.url);
  if (!curl_url) throw EHttpError(MaskUriPassword(original.url) + std::string(kRsNotValidUrl));
  const std::optional<Uri> proxy_uri = options_.proxy.empty() ? std::nullopt : ParseUri(options_.proxy);
  const std::string proxy = proxy_uri ? proxy_uri->ToString() : std::string();

  HttpRequest request = original;  // the authorizer may change it
  HttpResponse response;
  for (int round = 0;; ++round) {
    response = HttpResponse();
    response.url = request.url;
    if (round > 0 && request.body_source) request.body_source->Rewind();
    if (aborted_.load())
      throw EHttpAborted(FormatUtf8("HTTP % request to % aborted", request.method, MaskUriPassword(request.url)));

    const CurlApi& api = Curl();
    CURL* curl = handle_->curl.get();
    Handle& h = *handle_;
    // Options of the previous request go; its live connections stay with
    // the multi handle.
    api.easy_reset(curl);
    h.request = &request;
    h.response = &response;
    h.StartAnswer();
    h.connected = false;
    h.last_activity_ms = MonotonicMs();
    h.last_downloaded = h.last_uploaded = 0;
    h.round_received = 0;
    h.head_complete = false;
    h.callback_error = nullptr;
    h.paused = false;
    h.error_buffer[0] = '\0';

    KAVO_CURL_SET(curl, CURLOPT_URL, curl_url->c_str());
    KAVO_CURL_SET(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    KAVO_CURL_SET(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    KAVO_CURL_SET(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    KAVO_CURL_SET(curl, CURLOPT_NOSIGNAL, 1L);
    // A request ended in its name lookup (aborted, interrupted, timed
    // out) leaves the lookup to finish on its own thread instead of
    // waiting for the resolver.
    KAVO_CURL_SET(curl, CURLOPT_QUICK_EXIT, 1L);
    KAVO_CURL_SET(curl, CURLOPT_TCP_NODELAY, 1L);
    KAVO_CURL_SET(curl, CURLOPT_ERRORBUFFER, h.error_buffer);
    KAVO_CURL_SET(curl, CURLOPT_WRITEFUNCTION, &Handle::OnBody);
    KAVO_CURL_SET(curl, CURLOPT_WRITEDATA, &h);
    KAVO_CURL_SET(curl, CURLOPT_HEADERFUNCTION, &Handle::OnHeader);
    KAVO_CURL_SET(curl, CURLOPT_HEADERDATA, &h);
    KAVO_CURL_SET(curl, CURLOPT_PREREQFUNCTION, &Handle::OnPrereq);
    KAVO_CURL_SET(curl, CURLOPT_PREREQDATA, &h);
    KAVO_CURL_SET(curl, CURLOPT_NOPROGRESS, 0L);
    KAVO_CURL_SET(curl, CURLOPT_XFERINFOFUNCTION, &Handle::OnProgress);
    KAVO_CURL_SET(curl, CURLOPT_XFERINFODATA, &h);
    // An empty proxy (rather than none) keeps libcurl from reading the
    // environment's proxy variables; an empty no-proxy list overrides the
    // environment's no_proxy.
    KAVO_CURL_SET(curl, CURLOPT_PROXY, proxy.c_str());
    KAVO_CURL_SET(curl, CURLOPT_NOPROXY, "");
    // A proxy's answer to CONNECT is no answer of the server: the low-speed
    // limit starts with the server's own.
    KAVO_CURL_SET(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const int64_t connect_ms = options_.connect_timeout_ms > 0 ? options_.connect_timeout_ms : options_.timeout_ms;
    if (connect_ms > 0) KAVO_CURL_SET(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    KAVO_CURL_SET(curl, CURLOPT_MAXAGE_CONN, Seconds(std::max<int64_t>(options_.keep_alive_ms, 1)));
    if (!request.keep_alive) KAVO_CURL_SET(curl, CURLOPT_FORBID_REUSE, 1L);
    if (options_.max_redirects > 0) {
      KAVO_CURL_SET(curl, CURLOPT_FOLLOWLOCATION, 1L);
      KAVO_CURL_SET(curl, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    }
    if (options_.accept_gzip) KAVO_CURL_SET(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Bodies streamed to a sink are large downloads: reading the socket in
    // big blocks halves the system calls per byte (the default block is
    // 16 KiB).
    // Under a receive limit the block is small: what is read at once and
    // then waits for the rate.
    const long receive_block = options_.max_receive_bytes_per_second > 0
                                   ? static_cast<long>(ReceiveLeeway(options_.max_receive_bytes_per_second))
                                   : kSinkReceiveBlock;
    if (request.sink) KAVO_CURL_SET(curl, CURLOPT_BUFFERSIZE, receive_block);
    // Bodies read from a source are large uploads (package files): the
    // same for the send side (the default block is 64 KiB).
    if (request.body_source) KAVO_CURL_SET(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSinkReceiveBlock);
    if (!HasHeader(request.headers, "User-Agent")) {
      const std::string& agent = options_.user_agent.empty() ? GetHttpUserAgent() : options_.user_agent;
      KAVO_CURL_SET(curl, CURLOPT_USERAGENT, agent.c_str());
    }

    const HttpTlsOptions& tls = options_.tls;
    KAVO_CURL_SET(curl, CURLOPT_SSL_VERIFYPEER, tls.verify_peer ? 1L : 0L);
    KAVO_CURL_SET(curl, CURLOPT_SSL_VERIFYHOST, tls.verify_peer ? 2L : 0L);
    if (tls.verify_peer && !tls.ca_bundle_file.empty()) {
      // The bundle alone decides: the system's CA folder is not consulted.
      KAVO_CURL_SET(curl, CURLOPT_CAINFO, tls.ca_bundle_file.c_str());
      KAVO_CURL_SET(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    KAVO_CURL_SET(curl, CURLOPT_SSL_CTX_FUNCTION, &Handle::OnSslCtx);
    KAVO_CURL_SET(curl, CURLOPT_SSL_CTX_DATA, &h);
    KAVO_CURL_SET(curl, CURLOPT_OPENSOCKETFUNCTION, &Handle::OnOpenSocket);
    KAVO_CURL_SET(curl, CURLOPT_OPENSOCKETDATA, &h);
    KAVO_CURL_SET(curl, CURLOPT_CLOSESOCKETFUNCTION, &Handle::OnCloseSocket);
    KAVO_CURL_SET(curl, CURLOPT_CLOSESOCKETDATA, &h);

    HeaderList header_list;
    for (const auto& [name, value] : request.headers) header_list.Add(name + ": " + value);
    if (!request.content_type.empty() && !HasHeader(request.headers, "Content-Type"))
      header_list.Add("Content-Type: " + request.content_type);
    header_list.Add("Expect:");  // no "100-continue" round trip before a body
    if (!request.keep_alive && !HasHeader(request.headers, "Connection")) header_list.Add("Connection: close");
    KAVO_CURL_SET(curl, CURLOPT_HTTPHEADER, header_list.get());

    const std::string& method = request.method;
    const std::string shown_url = MaskUriPassword(request.url);
    const bool send_body =
        request.body_source || method == "POST" || method == "PUT" || !request.body.empty();
    if (method == "GET") {
      KAVO_CURL_SET(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      KAVO_CURL_SET(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "POST") {
      KAVO_CURL_SET(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_body && method != "HEAD") {
      KAVO_CURL_SET(curl, CURLOPT_POST, 1L);
      if (request.body_source) {
        KAVO_CURL_SET(curl, CURLOPT_READFUNCTION, &Handle::OnRead);
        KAVO_CURL_SET(curl, CURLOPT_READDATA, &h);
        KAVO_CURL_SET(curl, CURLOPT_SEEKFUNCTION, &Handle::OnSeek);
        KAVO_CURL_SET(curl, CURLOPT_SEEKDATA, &h);
        KAVO_CURL_SET(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source->Size()));
      } else {
        KAVO_CURL_SET(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        KAVO_CURL_SET(curl, CURLOPT_POSTFIELDS, request.body.data());
      }
    }

    const HttpTransferLimits limits = options_.limits ? *options_.limits : GetHttpTransferLimits();
    // The body still to be sent keeps the low-speed limit watching; -1:
    // of unknown size (sent until the answer comes).
    const int64_t upload_size = !send_body || method == "HEAD" ? 0
                                : request.body_source       ? request.body_source->Size()
                                                            : static_cast<int64_t>(request.body.size());
    const bool small = request.small_answer || method == "HEAD";
    const int64_t deadline_ms = small && limits.small_answer_timeout_ms > 0
                                    ? MonotonicMs() + std::max(limits.small_answer_timeout_ms, options_.timeout_ms)
                                    : 0;
    LowSpeedWatch watch(limits.low_speed_bytes_per_second, limits.low_speed_window_ms);

    CURLcode result = CURLE_OK;
    bool stalled = false;
    bool overdue = false;
    bool too_slow = false;
    bool interrupted = false;
    {
      MultiMembership membership(h.multi.get(), curl);
      const int64_t stall_ms = options_.timeout_ms;
      for (;;) {
        if (h.paused && ReceivePace::Clock::now() >= h.resume_at) {
          // The piece kept is handed over here, and may pause it again.
          h.paused = false;
          const CURLcode rc = api.easy_pause(curl, CURLPAUSE_CONT);
          if (rc != CURLE_OK) {
            result = rc;
            break;
          }
        }
        int running = 0;
        const CURLMcode mc = api.multi_perform(h.multi.get(), &running);
        if (mc != CURLM_OK)
          throw EHttpError(
              FormatUtf8("HTTP % request to % failed: %", method, shown_url, api.multi_strerror(mc)));
        if (!running) break;
        if (aborted_.load()) break;
        const int64_t now = MonotonicMs();
        int64_t wait_ms = kPeerWaitSliceMs;
        if (stall_ms > 0 && h.connected) {
          const int64_t left = h.last_activity_ms + stall_ms - now;
          if (left <= 0) {
            stalled = true;
            break;
          }
          wait_ms = std::min(wait_ms, left);
        }
        if (deadline_ms > 0) {
          const int64_t left = deadline_ms - now;
          if (left <= 0) {
            overdue = true;
            break;
          }
          wait_ms = std::min(wait_ms, left);
        }
        if (h.paused) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(h.resume_at - ReceivePace::Clock::now());
          wait_ms = std::clamp<int64_t>(left.count(), 0, wait_ms);
        }
        const bool uploading = upload_size < 0 || h.last_uploaded < upload_size;
        const bool watching = h.connected && (h.round_received > 0 || (upload_size != 0 && uploading));
        if (watch.TooSlow(now, h.round_received + h.last_uploaded, watching)) {
          too_slow = true;
          break;
        }
        const PeerWaitEnd waited = WaitInSlices(PeerDeadline::After(wait_ms), [&](int ms) {
          api.multi_poll(h.multi.get(), nullptr, 0, ms, nullptr);
          return true;
        });
        if (waited == PeerWaitEnd::kInterrupted) {
          interrupted = true;
          break;
        }
      }
      int left = 0;
      while (CURLMsg* msg = api.multi_info_read(h.multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) result = msg->data.result;
    }
    h.request = nullptr;
    h.response = nullptr;

    if (h.callback_error) std::rethrow_exception(h.callback_error);
    if (aborted_.load())
      throw EHttpAborted(FormatUtf8("HTTP % request to % aborted", method, shown_url));
    if (interrupted) throw EHttpAborted(FormatUtf8("HTTP % request to % interrupted", method, shown_url));
    if (stalled) {
      // libcurl hands over a header line only once it is whole: bytes of a
      // line still under way are not seen here, so only the body's silence
      // can be told as "nothing received".
      const std::string_view what = h.round_received == 0 ? "no answer"
                                    : !h.head_complete    ? "no complete header line"
                                                          : "nothing received";
      throw EHttpTimeout(FormatUtf8("HTTP % request to % failed: timed out, % for % ms", method, shown_url, what,
                                    options_.timeout_ms));
    }
    if (overdue)
      throw EHttpTimeout(FormatUtf8("HTTP % request to % failed: no complete answer within % ms", method, shown_url,
                                    std::max(limits.small_answer_timeout_ms, options_.timeout_ms)));
    if (too_slow)
      throw EHttpTimeout(FormatUtf8(
          "HTTP % request to % failed: too slow, % bytes moved in the last % ms (% bytes/s, under the floor of % "
          "bytes/s)",
          method, shown_url, watch.moved(), watch.span_ms(), RateText(watch.moved(), watch.span_ms()),
          watch.floor()));
    if (result != CURLE_OK) {
      // libcurl refuses a header line over 100 KiB as if memory ran out.
      const std::string reason = result == CURLE_OUT_OF_MEMORY && !h.head_complete
                                     ? std::string("the answer's header is too large")
                                 : h.error_buffer[0] ? std::string(h.error_buffer)
                                                     : std::string(api.easy_strerror(result));
      const std::string message = FormatUtf8("HTTP % request to % failed: %", method, shown_url, reason);
      if (result == CURLE_OPERATION_TIMEDOUT) throw EHttpTimeout(message);
      long connect_code = 0;
      api.easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      if (result == CURLE_COULDNT_CONNECT && !proxy.empty() && connect_code == 0)
        throw EHttpProxyRefused(FormatUtf8("HTTP % request to % failed: the proxy % refused the connection (%)",
                                           method, shown_url, MaskUriPassword(proxy), reason));
      throw EHttpError(message);
    }

    long status = 0;
    const char* content_type = nullptr;
    const char* effective_url = nullptr;
    if (api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        api.easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) != CURLE_OK ||
        api.easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url) != CURLE_OK)
      throw EHttpError(FormatUtf8("HTTP % request to %: cannot read the answer's status", method, shown_url));
    response.status = static_cast<int>(status);
    if (content_type) response.content_type = content_type;
    response.effective_url = effective_url ? effective_url : request.url;
    int64_t declared = -1;
    if (!ParseDecimal(TrimBlanks(response.Header("Content-Length")), declared)) declared = -1;
    response.content_length = declared >= 0 ? declared : h.received;
    // An empty body still opens (and closes) the sink.
    handle_->request = &request;
    handle_->response = &response;
    try {
      handle_->BeginBody();
    } catch (...) {
      handle_->request = nullptr;
      handle_->response = nullptr;
      throw;
    }
    handle_->request = nullptr;
    handle_->response = nullptr;

    if (response.status != 401 || !options_.on_authorize || round + 1 >= kHttpMaxAuthorizeRounds) break;
    if (!options_.on_authorize(request, response)) break;
  }
  return response;
}

// ---------------------------------------------------------------------------
// TLS set-up and one-shot requests

void SetHttpTransferLimits(const HttpTransferLimits& limits) {
  std::lock_guard<ForkSafeMutex> lock(ProcessSettingsMutex());
  ProcessLimits() = limits;
}

HttpTransferLimits GetHttpTransferLimits() {
  std::lock_guard<ForkSafeMutex> lock(ProcessSettingsMutex());
  return ProcessLimits();
}

void SetHttpServerCaBundleProvider(HttpServerCaBundleProvider provider) {
  std::lock_guard<ForkSafeMutex> lock(ProcessSettingsMutex());
  Provider() = std::move(provider);
}

std::optional<HttpTlsOptions> InitHttpTlsContext(std::string_view url, std::string_view server_ca_bundle,
                                                 const std::string& client_certificate_path,
                                                 const std::string& client_private_key_path,
                                                 TlsKeyPasswordCallback key_password, std::string_view proxy) {
  KAVO_LOG_SCOPE(
      "InitHttpTlsContext(Url %, ServerCABundle %, ClientCertificatePath %, ClientPrivateKeyPath %, "
      "OnGetPrivateKeyPassword %, Proxy %)",
      MaskUriPassword(url), server_ca_bundle, client_certificate_path, client_private_key_path,
      static_cast<bool>(key_password), MaskUriPassword(proxy));
  const std::optional<Uri> uri = ParseUri(url);
  if (!uri || !uri->IsHttps()) return std::nullopt;
  HttpTlsOptions tls;
  if (server_ca_bundle == "0") {
    tls.verify_peer = false;
  } else if (server_ca_bundle == "1" || server_ca_bundle.empty()) {
    // Empty means the system's bundle exactly like "1": credentials never
    // travel over unverified TLS because a key was left blank.
    HttpServerCaBundleProvider provider;
    {
      std::lock_guard<ForkSafeMutex> lock(ProcessSettingsMutex());
      provider = Provider();
    }
    if (provider) tls.ca_bundle_file = provider(url, proxy);
  } else {
    tls.ca_bundle_file = std::string(server_ca_bundle);
  }
  if (!client_certificate_path.empty() && !client_private_key_path.empty()) {
    tls.client_certificate_file = client_certificate_path;
    tls.client_key_file = client_private_key_path;
  }
  if (key_password) {
    tls.key_password = std::move(key_password);
  } else {
    tls.key_password = [](const std::string& cert, const std::string& key) {
      const TlsKeyPasswordCallback hook = DefaultOnGetPrivateKeyPassword();
      return hook ? hook(cert, key) : std::string();
    };
  }
  tls.on_private_key_error = [](const std::string& cert) {
    if (const TlsPrivateKeyErrorCallback hook = DefaultOnPrivateKeyError()) hook(cert);
  };
  return tls;
}

namespace {

HttpResponse OneShot(std::string_view url, std::string_view method, std::string_view proxy,
                     std::string_view certificate_mode, int64_t timeout_ms, const std::string* body,
                     std::string_view content_type, const HttpOneShotOptions& extra) {
  const std::optional<Uri> uri = ParseUri(url);
  if (!uri || !IsValidHttpUrl(url)) throw EHttpError(MaskUriPassword(url) + std::string(kRsNotValidUrl));
  HttpTransportOptions options;
  options.proxy = std::string(proxy);
  options.tls = InitHttpTlsContext(url, certificate_mode, extra.client_certificate_path,
                                   extra.client_private_key_path, extra.key_password, proxy)
                    .value_or(HttpTlsOptions{});
  options.timeout_ms = timeout_ms;
  options.accept_gzip = true;
  options.max_redirects = kOneShotMaxRedirects;
  options.user_agent = extra.user_agent;
  options.on_authorize = AuthorizerOrDefault(extra.on_authorize);
  HttpTransport transport(std::move(options));
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.keep_alive = false;
  request.small_answer = extra.small_answer;
  if (extra.cookie_header) request.headers = ParseHttpHeaderLines(extra.cookie_header(url));
  if (!extra.accept_language.empty()) request.headers.emplace_back("Accept-Language", extra.accept_language);
  if (!extra.user.empty()) {
    const std::string line = BasicAuthorizationHeader(extra.user, extra.password);
    request.headers.emplace_back("Authorization", line.substr(line.find(':') + 2));
  }
  if (extra.extra_headers.empty()) {
    request.headers.emplace_back("Referer", uri->scheme + "://" + uri->HostForUrl());
  } else {
    for (auto& header : ParseHttpHeaderLines(extra.extra_headers)) request.headers.push_back(std::move(header));
  }
  if (body) {
    request.body = *body;
    request.content_type = std::string(content_type);
  }
  HttpResponse response = transport.Send(request);
  if (extra.store_cookies) extra.store_cookies(url, response.raw_headers);
  return response;
}

}  // namespace

HttpHeaders ParseHttpHeaderLines(std::string_view text) {
  HttpHeaders headers;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = TrimBlanks(line.substr(0, colon));
      if (!name.empty()) headers.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
    }
  }
  return headers;
}

HttpResponse HttpGetRequest(std::string_view url, std::string_view proxy, std::string_view method,
                            std::string_view certificate_mode, int64_t timeout_ms, const HttpOneShotOptions& extra) {
  if (method != "GET" && method != "HEAD" && method != "DELETE")
    throw EHttpError(FormatStr(kRsUnsupportedMethod, method));
  return OneShot(url, method, proxy, certificate_mode, timeout_ms, nullptr, {}, extra);
}

HttpResponse HttpSendData(std::string_view url, std::string_view body, std::string_view method, std::string_view proxy,
                          std::string_view content_type, std::string_view certificate_mode, int64_t timeout_ms,
                          const HttpOneShotOptions& extra) {
  if (method != "POST" && method != "PUT" && method != "DELETE")
    throw EHttpError(FormatStr(kRsUnsupportedMethod, method));
  const std::string data(body);
  return OneShot(url, method, proxy, certificate_mode, timeout_ms, &data, content_type, extra);
}

}  // namespace kavo
