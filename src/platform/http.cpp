#include "platform/http.h"

#include <exception>
#include <mutex>

#include "platform/curl_loader.h"
#include "platform/format.h"

namespace kavo {
namespace {

constexpr std::string_view kNotValidUrl = " is not a valid URL";
constexpr std::string_view kUnsupportedMethod = "Unsupported method %s";

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};
struct CurlFreeDeleter {
  void operator()(char* p) const { Curl().free(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};

// Scheme (lower case) of a URL that parses and has a host; empty otherwise.
std::string UrlScheme(std::string_view url) {
  const CurlApi& curl = Curl();
  std::unique_ptr<CURLU, CurlUrlDeleter> h(curl.url());
  if (!h) throw std::bad_alloc();
  const std::string text(url);
  if (curl.url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* raw = nullptr;
  if (curl.url_get(h.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlFreeDeleter> host(raw);
  if (!host || !*host) return {};
  raw = nullptr;
  if (curl.url_get(h.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlFreeDeleter> scheme(raw);
  return scheme ? std::string(scheme.get()) : std::string();
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::mutex& ProviderMutex() {
  static std::mutex mutex;
  return mutex;
}

HttpServerCaBundleProvider& Provider() {
  static HttpServerCaBundleProvider provider;
  return provider;
}

}  // namespace

struct HttpTransport::Handle {
  struct CurlDeleter {
    void operator()(CURL* c) const { Curl().easy_cleanup(c); }
  };
  std::unique_ptr<CURL, CurlDeleter> curl;
  // What the callbacks of the request under way write to.
  HttpResponse* response = nullptr;
  const HttpTlsOptions* tls = nullptr;
  std::exception_ptr callback_error;
  char error_buffer[CURL_ERROR_SIZE] = {};

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    try {
      self->response->body.append(data, size * count);
      return size * count;
    } catch (...) {
      self->callback_error = std::current_exception();  // raised again after curl returns
      return 0;
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    try {
      std::string_view line(data, size * count);
      if (line.starts_with("HTTP/")) {
        // A new answer begins (after "100 Continue" or a proxy's CONNECT):
        // only the final answer's headers are kept.
        self->response->headers.clear();
      } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        self->response->headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                             std::string(TrimBlanks(line.substr(colon + 1))));
      }
      return size * count;
    } catch (...) {
      self->callback_error = std::current_exception();
      return 0;
    }
  }

  static CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Handle*>(user);
    try {
      self->tls->configure_ssl_ctx(static_cast<SSL_CTX*>(ssl_ctx));
      return CURLE_OK;
    } catch (...) {
      self->callback_error = std::current_exception();
      return CURLE_ABORTED_BY_CALLBACK;
    }
  }
};

namespace {

void Check(CURLcode rc, const char* option) {
  if (rc != CURLE_OK) throw EHttpError(FormatUtf8("Cannot set the HTTP option %: %", option, Curl().easy_strerror(rc)));
}

#define KAVO_CURL_SET(curl, option, value) Check(Curl().easy_setopt(curl, option, value), #option)

}  // namespace

HttpTransport::HttpTransport(HttpTransportOptions options)
    : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  handle_->curl.reset(Curl().easy_init());
  if (!handle_->curl) throw EHttpError("Cannot create an HTTP connection handle");
}

HttpTransport::~HttpTransport() = default;

HttpResponse HttpTransport::Send(const HttpRequest& request) {
  const std::string scheme = UrlScheme(request.url);
  if (scheme != "http" && scheme != "https") throw EHttpError(request.url + std::string(kNotValidUrl));

  const CurlApi& api = Curl();
  CURL* curl = handle_->curl.get();
  // Options of the previous request go; its live connection stays.
  api.easy_reset(curl);
  HttpResponse response;
  handle_->response = &response;
  handle_->tls = &options_.tls;
  handle_->callback_error = nullptr;
  handle_->error_buffer[0] = '\0';

  KAVO_CURL_SET(curl, CURLOPT_URL, request.url.c_str());
  KAVO_CURL_SET(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  KAVO_CURL_SET(curl, CURLOPT_NOSIGNAL, 1L);
  KAVO_CURL_SET(curl, CURLOPT_ERRORBUFFER, handle_->error_buffer);
  KAVO_CURL_SET(curl, CURLOPT_WRITEFUNCTION, &Handle::OnBody);
  KAVO_CURL_SET(curl, CURLOPT_WRITEDATA, handle_.get());
  KAVO_CURL_SET(curl, CURLOPT_HEADERFUNCTION, &Handle::OnHeader);
  KAVO_CURL_SET(curl, CURLOPT_HEADERDATA, handle_.get());
  // An empty proxy (rather than none) also keeps libcurl from reading the
  // environment's proxy variables.
  const bool use_proxy = !options_.proxy.empty() && !UrlScheme(options_.proxy).empty();
  KAVO_CURL_SET(curl, CURLOPT_PROXY, use_proxy ? options_.proxy.c_str() : "");
  if (options_.timeout_ms > 0) KAVO_CURL_SET(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout_ms));
  if (options_.connect_timeout_ms > 0)
    KAVO_CURL_SET(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout_ms));

  const HttpTlsOptions& tls = options_.tls;
  KAVO_CURL_SET(curl, CURLOPT_SSL_VERIFYPEER, tls.verify_peer ? 1L : 0L);
  KAVO_CURL_SET(curl, CURLOPT_SSL_VERIFYHOST, tls.verify_peer ? 2L : 0L);
  if (tls.verify_peer && !tls.ca_bundle_file.empty()) {
    // The bundle alone decides: the system's CA folder is not consulted.
    KAVO_CURL_SET(curl, CURLOPT_CAINFO, tls.ca_bundle_file.c_str());
    KAVO_CURL_SET(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (tls.configure_ssl_ctx) {
    KAVO_CURL_SET(curl, CURLOPT_SSL_CTX_FUNCTION, &Handle::OnSslCtx);
    KAVO_CURL_SET(curl, CURLOPT_SSL_CTX_DATA, handle_.get());
  }

  curl_slist* raw_list = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = api.slist_append(raw_list, line.c_str());
    if (!next) throw std::bad_alloc();
    raw_list = next;
    header_list.release();
    header_list.reset(raw_list);
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  if (!request.content_type.empty()) add_header("Content-Type: " + request.content_type);
  add_header("Expect:");  // no "100-continue" round trip before a body
  KAVO_CURL_SET(curl, CURLOPT_HTTPHEADER, raw_list);

  const std::string& method = request.method;
  const bool send_body = method == "POST" || method == "PUT" || !request.body.empty();
  if (method == "GET") {
    KAVO_CURL_SET(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    KAVO_CURL_SET(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") KAVO_CURL_SET(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (send_body && method != "HEAD") {
    KAVO_CURL_SET(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    KAVO_CURL_SET(curl, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode rc = api.easy_perform(curl);
  handle_->response = nullptr;
  if (handle_->callback_error) std::rethrow_exception(handle_->callback_error);
  if (rc != CURLE_OK) {
    const char* reason = handle_->error_buffer[0] ? handle_->error_buffer : api.easy_strerror(rc);
    throw EHttpError(FormatUtf8("HTTP % request to % failed: %", method, request.url, reason));
  }
  long status = 0;
  const char* content_type = nullptr;
  if (api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      api.easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) != CURLE_OK)
    throw EHttpError(FormatUtf8("HTTP % request to %: cannot read the answer's status", method, request.url));
  response.status = static_cast<int>(status);
  if (content_type) response.content_type = content_type;
  return response;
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

bool IsValidHttpUrl(std::string_view url) {
  const std::string scheme = UrlScheme(url);
  return scheme == "http" || scheme == "https";
}

void SetHttpServerCaBundleProvider(HttpServerCaBundleProvider provider) {
  std::lock_guard<std::mutex> lock(ProviderMutex());
  Provider() = std::move(provider);
}

HttpTlsOptions TlsOptionsForCertificateMode(std::string_view mode, std::string_view url) {
  HttpTlsOptions tls;
  if (mode == "0") {
    tls.verify_peer = false;
  } else if (mode == "1") {
    HttpServerCaBundleProvider provider;
    {
      std::lock_guard<std::mutex> lock(ProviderMutex());
      provider = Provider();
    }
    if (provider) tls.ca_bundle_file = provider(url);
  } else {
    tls.ca_bundle_file = std::string(mode);
  }
  return tls;
}

namespace {

HttpResponse OneShot(std::string_view url, std::string_view method, std::string_view proxy,
                     std::string_view certificate_mode, int64_t timeout_ms, const std::string* body,
                     std::string_view content_type) {
  HttpTransportOptions options;
  options.proxy = std::string(proxy);
  options.tls = TlsOptionsForCertificateMode(certificate_mode, url);
  options.timeout_ms = timeout_ms;
  HttpTransport transport(std::move(options));
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  if (body) {
    request.body = *body;
    request.content_type = std::string(content_type);
  }
  return transport.Send(request);
}

}  // namespace

HttpResponse HttpGetRequest(std::string_view url, std::string_view proxy, std::string_view method,
                            std::string_view certificate_mode, int64_t timeout_ms) {
  if (method != "GET" && method != "HEAD" && method != "DELETE")
    throw EHttpError(FormatStr(kUnsupportedMethod, method));
  return OneShot(url, method, proxy, certificate_mode, timeout_ms, nullptr, {});
}

HttpResponse HttpSendData(std::string_view url, std::string_view body, std::string_view method, std::string_view proxy,
                          std::string_view content_type, std::string_view certificate_mode, int64_t timeout_ms) {
  if (method != "POST" && method != "PUT" && method != "DELETE")
    throw EHttpError(FormatStr(kUnsupportedMethod, method));
  const std::string data(body);
  return OneShot(url, method, proxy, certificate_mode, timeout_ms, &data, content_type);
}

}  // namespace kavo
