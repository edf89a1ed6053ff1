#pragma once
// The tool's one HTTP client transport, over libcurl.
//
// HttpTransport owns one connection (one curl easy handle): requests sent
// through the same object reuse the connection while the server keeps it
// open. Only http and https are spoken; redirects are not followed; proxies
// come only from the options (the environment's http_proxy and friends are
// ignored, so what a request does never depends on who runs it). TLS goes
// through OpenSSL: the server certificate is verified against the system's
// trust store or a given CA bundle, or not at all when asked; a hook
// receives the SSL_CTX before the handshake (client certificates and keys
// are loaded there by their owners).
//
// The answer is returned whatever its HTTP status; callers decide what a
// 4xx or 5xx status means for them (HttpResponse::IsErrorStatus). Failures
// to get any answer (bad URL, refused connection, TLS failure, time-out)
// raise EHttpError naming the URL and the reason.
//
// libcurl is opened by the first transport or URL check (see
// platform/curl_loader.h); when it cannot be, that use raises EHttpError
// naming the library.
//
// HttpGetRequest and HttpSendData are the one-shot forms: one request over
// a new connection.

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace kavo {

KAVO_EXCEPTION(EHttpError, Exception);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string content_type;  // the Content-Type header as received
  std::string body;
  HttpHeaders headers;  // of the final answer, in order received

  // True only when the content type is exactly "application/json" (a
  // charset or other parameter makes it false).
  bool IsJson() const { return content_type == "application/json"; }
  // The body as received.
  const std::string& GetText() const { return body; }
  // The body parsed as JSON when IsJson(); otherwise, or when the body is
  // not valid JSON, an empty object.
  Json AsDocVariant() const;
  // 400 and above.
  bool IsErrorStatus() const { return status >= 400; }
  // Value of the first header named `name` (ASCII case ignored), or empty.
  std::string Header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE ...
  std::string url;
  HttpHeaders headers;
  std::string content_type;  // sent as Content-Type when not empty
  std::string body;          // sent for POST and PUT, and for others when not empty
};

struct HttpTlsOptions {
  bool verify_peer = true;     // certificate chain and host name
  std::string ca_bundle_file;  // PEM file of trusted CAs; empty: the system's store
  // Called with the connection's SSL_CTX before the TLS handshake. An
  // exception thrown here fails the request with that exception.
  std::function<void(SSL_CTX*)> configure_ssl_ctx;
};

struct HttpTransportOptions {
  // Proxy URL ("http://proxy:3128"); empty or not a valid URL: a direct
  // connection.
  std::string proxy;
  HttpTlsOptions tls;
  int64_t timeout_ms = 0;          // whole request; 0: none
  int64_t connect_timeout_ms = 0;  // 0: libcurl's default
};

class HttpTransport {
 public:
  explicit HttpTransport(HttpTransportOptions options = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  const HttpTransportOptions& options() const { return options_; }

  // Sends the request and returns the answer, whatever its status. Raises
  // EHttpError when the URL is not an http(s) URL or no answer comes.
  HttpResponse Send(const HttpRequest& request);

 private:
  struct Handle;
  HttpTransportOptions options_;
  std::unique_ptr<Handle> handle_;
};

// True when `url` parses as an http or https URL with a host.
bool IsValidHttpUrl(std::string_view url);

// TLS options for a certificate mode: "0" no verification; "1" verification
// against the reduced CA bundle kept for the server of `url` (from the
// provider below; the system's store while no provider is set or it has no
// bundle); empty: the system's store; anything else: the path of a CA
// bundle file.
HttpTlsOptions TlsOptionsForCertificateMode(std::string_view mode, std::string_view url);

// Supplies the path of the reduced CA bundle kept for the server of a URL
// (empty when there is none). Set once at start by the certificate layer.
using HttpServerCaBundleProvider = std::function<std::string(std::string_view url)>;
void SetHttpServerCaBundleProvider(HttpServerCaBundleProvider provider);

// One request over a new connection: method GET, HEAD or DELETE (else
// EHttpError "Unsupported method X").
HttpResponse HttpGetRequest(std::string_view url, std::string_view proxy, std::string_view method,
                            std::string_view certificate_mode, int64_t timeout_ms);

// One request with a body over a new connection: method POST, PUT or
// DELETE (else EHttpError "Unsupported method X").
HttpResponse HttpSendData(std::string_view url, std::string_view body, std::string_view method, std::string_view proxy,
                          std::string_view content_type, std::string_view certificate_mode, int64_t timeout_ms);

}  // namespace kavo
