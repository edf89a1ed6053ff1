#pragma once
// The tool's one HTTP client transport, over libcurl.
//
// HttpTransport is one client object: the connections it opens are kept
// between its requests (HTTP/1.1 keep-alive) while the server keeps them
// open and for at most `keep_alive_ms` of idleness, and are closed with the
// object. A request with `keep_alive` false is sent with "Connection:
// close" and its connection is not reused.
//
// What the transport does, and what it leaves to its callers:
// - Only http and https are spoken, redirections included; redirections are
//   followed up to `max_redirects` (none by default). Requests go out as
//   HTTP/1.1 with TCP no-delay and a user agent (GetHttpUserAgent unless the
//   options name one); gzip answers are asked for and decoded when
//   `accept_gzip` is set.
// - Proxies come only from the options: the environment's http_proxy,
//   no_proxy and friends are ignored, so what a request does never depends
//   on who runs it. A proxy that refuses the connection raises
//   EHttpProxyRefused, so that a caller can retry through another one.
// - TLS goes through OpenSSL: the server certificate is verified against a
//   given CA bundle (alone: the system's CA folder is not consulted), or
//   the system's default store, or not at all when asked. A client
//   certificate and key are loaded by the transport itself; an encrypted
//   key asks the options' key-password callback (once per transport), and a
//   key that cannot be decrypted or does not match the certificate calls
//   `on_private_key_error` with the certificate path before the request
//   fails with EHttpPrivateKeyError.
// - Time-outs: `timeout_ms` bounds connecting (TCP, proxy, TLS) and, once
//   connected, the time without a single byte moving either way. Two more
//   limits (HttpTransferLimits) keep a peer that drips its bytes from
//   holding a request for ever: a floor on the average rate of a transfer
//   under way, and an overall time for requests whose answer is small. A
//   transfer that keeps moving above the floor is never cut, however long
//   it runs.
// - Answer headers: a header line or a header block too large for libcurl
//   fails the request with a message that says so.
// - Authentication is the caller's: libcurl's own schemes and cookie engine
//   stay off. A 401 answer goes to the options' authorizer, which may change
//   the request (its headers) and asks for it to be sent again. Only
//   credentials written in the URL itself ("http://user:pw@host/") are sent
//   as Basic authorization, to that host alone.
// - Bodies: a request body is in memory or read from an HttpBodySource
//   (files, multipart forms) with upload progress; an answer body is kept in
//   memory (up to `max_body_size`) or handed chunk by chunk to an
//   HttpBodySink (downloads to a file).
// - Abort() may be called from any thread: the request under way ends at
//   once with EHttpAborted, even when it waits on a silent server.
//
// The answer is returned whatever its HTTP status; callers decide what a
// 4xx or 5xx status means for them (HttpResponse::RaiseForStatus). Failures
// to get any answer raise EHttpError (or one of its subclasses below)
// naming the method, the URL and the reason.
//
// URLs are read by ParseUri (platform/uri.h), the one URL parser: what it
// refuses, the transport refuses ("<url> is not a valid URL").
//
// libcurl is opened by the first transport (see platform/curl_loader.h);
// when it cannot be, that use raises EHttpError naming the library.
//
// The connections belong to the process that opened them: in a fork child
// a transport of its parent leaves them (their descriptors closed, nothing
// sent on them, the parent's exchanges untouched) and its next request
// connects anew.
//
// HttpGetRequest and HttpSendData are the one-shot forms: one request over a
// connection of its own, closed afterwards.

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace kavo {

// No answer: bad URL, refused connection, TLS failure, time-out...
KAVO_EXCEPTION(EHttpError, Exception);
// The connect time-out or the stall limit ran out.
KAVO_EXCEPTION(EHttpTimeout, EHttpError);
// HttpTransport::Abort ended the request.
KAVO_EXCEPTION(EHttpAborted, EHttpError);
// The proxy of the options refused the TCP connection.
KAVO_EXCEPTION(EHttpProxyRefused, EHttpError);
// The client key could not be decrypted or does not match the certificate.
KAVO_EXCEPTION(EHttpPrivateKeyError, EHttpError);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The status the client side gives a request it could not carry out.
inline constexpr int kHttpClientSideError = 666;

struct HttpResponse {
  // The URL of the request, and the URL of the last answer after
  // redirections.
  std::string url;
  std::string effective_url;
  int status = 0;
  std::string content_type;  // the Content-Type header as received
  // The answer body; empty when an HttpBodySink took it.
  std::string body;
  HttpHeaders headers;  // of the final answer, in order received
  // The header lines of the final answer as received (status line left
  // out), each ending with CR LF.
  std::string raw_headers;
  // The Content-Length of the answer; the size of the body when the answer
  // gave none; -1 when neither is known.
  int64_t content_length = -1;
  // Set only when this side made the answer up because no answer of the
  // peer came (SetFromError): the failure's own message. Callers that must
  // tell a transport failure from a real 400 or 401 look here, never at the
  // body, which the peer may word the same way.
  std::optional<std::string> client_error;

  // Back to an empty answer.
  void Clear() { *this = HttpResponse(); }
  // The answer of a request that failed on this side: status 400, the
  // body "Http client error: " followed by the error's message, and that
  // message in client_error.
  void SetFromError(std::string_view request_url, const std::exception& error);

  int64_t ContentLength() const { return content_length; }
  // True only when the content type is exactly "application/json" (a
  // charset or other parameter makes it false).
  bool IsJson() const { return content_type == "application/json"; }
  // True only when the content type is exactly "text/html;charset=utf-8".
  bool IsHtml() const { return content_type == "text/html;charset=utf-8"; }
  // 400 to 499, and 666.
  bool IsClientError() const { return IsClientErrorStatus(status); }
  // 500 to 599.
  bool IsServerError() const { return IsServerErrorStatus(status); }
  // 400 and above.
  bool IsErrorStatus() const { return status >= 400; }
  // The body as text: valid UTF-8, each invalid sequence replaced by U+FFFD
  // (a server's text ends up in messages and result documents).
  std::string GetText() const;
  // The body parsed as JSON when IsJson(); otherwise, or when the body is
  // not valid JSON, an empty object.
  Json AsDocVariant() const;
  // Value of the first header named `name` (ASCII case ignored), or empty.
  std::string Header(std::string_view name) const;
  // The header Last-Modified as Unix time; 0 when absent or not an HTTP
  // date.
  int64_t LastModified() const;
  // "Error <reason> (<status>): <body as plain text> for url: <url>".
  std::string StatusMessage() const;
  // Why the server refused, on one line: the member "msg" of a JSON answer,
  // else the body as plain text on one line (HtmlToOneLine), else (an
  // empty body) "HTTP status <status> <reason>".
  std::string ErrorText() const;
  // Raises EHTTPException for a client error ("Client " + StatusMessage())
  // or a server error ("Server " + StatusMessage()); nothing otherwise.
  void RaiseForStatus() const;

  static bool IsClientErrorStatus(int status) {
    return (status >= 400 && status <= 499) || status == kHttpClientSideError;
  }
  static bool IsServerErrorStatus(int status) { return status >= 500 && status <= 599; }
};

// An error status, raised by HttpResponse::RaiseForStatus; carries a copy of
// the answer.
class EHTTPException : public Exception {
 public:
  EHTTPException(std::string message, HttpResponse response)
      : Exception(std::move(message)), response_(std::move(response)) {}
  const char* ClassName() const noexcept override { return "EHTTPException"; }
  const HttpResponse& Response() const noexcept { return response_; }

 private:
  HttpResponse response_;
};

// The standard reason phrase of an HTTP status ("Not Found"); 666 gives
// "Client Side Connection Error"; an unknown status gives "".
std::string_view HttpStatusReason(int status);

// For 400 to 499 raises "<status> Client Error: <reason> for url: <url>",
// for 500 to 599 "<status> Server Error: ..." (as EHttpError); nothing
// otherwise.
void RaiseHttpStatusError(int status, std::string_view reason, std::string_view url);

// An HTTP date (RFC 1123, "Sun, 06 Nov 1994 08:49:37 GMT", also with "-"
// between day, month and year as cookies write it) as Unix time; nullopt
// when the text is not one.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// The URL with "/" appended unless it ends with one.
std::string IncludeTrailingUrlSlash(std::string_view url);

// "Authorization: Basic " + Base64 of "user:password"; empty when `user` is
// empty.
std::string BasicAuthorizationHeader(std::string_view user, std::string_view password);

// The tool's user agent: the executable's file name without extension, "/",
// the file version and "L" (the one-letter code of a Linux system), as
// "%s/%s%s". Computed once.
const std::string& GetHttpUserAgent();

// ---------------------------------------------------------------------------
// Request bodies and answer sinks

// A request body read as it is sent.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Total size in bytes; -1 when unknown (sent chunked).
  virtual int64_t Size() const = 0;
  // Up to `size` bytes into `buffer`; 0 at the end. Raises on failure.
  virtual size_t Read(char* buffer, size_t size) = 0;
  // Back to the first byte (the body is sent again after a 401 or a
  // redirection).
  virtual void Rewind() = 0;
};

// A body held in a string.
class HttpStringBody : public HttpBodySource {
 public:
  explicit HttpStringBody(std::string data) : data_(std::move(data)) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  size_t Read(char* buffer, size_t size) override;
  void Rewind() override { position_ = 0; }

 private:
  std::string data_;
  size_t position_ = 0;
};

// A body read from a file, opened at construction (EFOpenError naming it).
class HttpFileBody : public HttpBodySource {
 public:
  explicit HttpFileBody(const std::string& path);
  ~HttpFileBody() override;
  int64_t Size() const override { return size_; }
  size_t Read(char* buffer, size_t size) override;
  void Rewind() override;

 private:
  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// A multipart/form-data body built from texts and files; the files are read
// while the body is sent.
class HttpMultipartBody : public HttpBodySource {
 public:
  HttpMultipartBody();
  ~HttpMultipartBody() override;
  // A form field.
  void AddField(const std::string& name, const std::string& value, const std::string& content_type = {});
  // A file part named `name`, with the file name of `path` (without its
  // folder) and the content type "application/octet-stream". The file is
  // opened now (EFOpenError naming it).
  void AddFile(const std::string& name, const std::string& path);
  // "multipart/form-data; boundary=...": the request's content type.
  std::string ContentType() const;

  int64_t Size() const override;
  size_t Read(char* buffer, size_t size) override;
  void Rewind() override;

 private:
  struct Part;
  std::string boundary_;
  std::vector<std::unique_ptr<HttpBodySource>> pieces_;
  size_t current_ = 0;
  bool finished_ = false;
  void Finish();
};

// Receives an answer body instead of memory.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // Called when the final answer's status and headers are known, before its
  // first body byte (also for an empty body); `head.content_length` is the
  // length the answer declares, -1 when none. True: the body goes to
  // Write; false: it is kept in the response's body (an error page, say).
  // Called again for each answer when a request is sent more than once (a
  // 401 answered by the authorizer): each call starts the body anew.
  virtual bool Begin(const HttpResponse& head) = 0;
  // The next bytes of the body. Raises to end the transfer.
  virtual void Write(std::string_view data) = 0;
};

// Progress of one transfer, as the transport reports it.
struct HttpProgress {
  std::string_view url;
  int64_t downloaded = 0;
  int64_t download_total = -1;  // -1: unknown
  int64_t uploaded = 0;
  int64_t upload_total = -1;
  int64_t bytes_per_second = 0;  // of the direction that moves
};
// Called while a transfer runs (often: throttle in the callback). An
// exception thrown here ends the transfer and reaches the caller of Send.
using HttpProgressCallback = std::function<void(const HttpProgress&)>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE ...
  std::string url;
  // Extra header lines; a header the transport would add itself (Accept-
  // Encoding, User-Agent, Connection) is replaced by the one given here.
  HttpHeaders headers;
  std::string content_type;  // sent as Content-Type when not empty
  // The body: `body_source` when set, else `body`, which is sent for POST
  // and PUT, and for other methods when not empty.
  std::string body;
  HttpBodySource* body_source = nullptr;
  // Where the answer body goes; memory when null.
  HttpBodySink* sink = nullptr;
  HttpProgressCallback on_progress;
  // false: "Connection: close"; the connection is not kept afterwards.
  bool keep_alive = true;
  // The answer is a small document (a JSON reply, a probe): the whole
  // exchange is bounded by the small-answer limit. HEAD requests always
  // are.
  bool small_answer = false;
};

// ---------------------------------------------------------------------------
// Options

// Supplies the password of an encrypted client key.
using TlsKeyPasswordCallback =
    std::function<std::string(const std::string& certificate_file, const std::string& key_file)>;
// Told the client certificate path when its key cannot be used.
using TlsPrivateKeyErrorCallback = std::function<void(const std::string& certificate_file)>;

struct HttpTlsOptions {
  bool verify_peer = true;     // certificate chain and host name
  std::string ca_bundle_file;  // PEM file of trusted CAs; empty: the system's store
  // Client certificate (PEM, its chain may follow) and private key (PEM or
  // DER, plain or encrypted); used only when both are set.
  std::string client_certificate_file;
  std::string client_key_file;
  TlsKeyPasswordCallback key_password;
  TlsPrivateKeyErrorCallback on_private_key_error;
  // Called with the connection's SSL_CTX before the TLS handshake, after
  // the client certificate is loaded. An exception thrown here fails the
  // request with that exception.
  std::function<void(SSL_CTX*)> configure_ssl_ctx;
};

// Answers a 401: may change `request` (its headers, typically
// Authorization) and returns true to have it sent again; `answer` holds the
// challenge (its WWW-Authenticate header). Exceptions reach the caller of
// Send.
using HttpAuthorizer = std::function<bool(HttpRequest& request, const HttpResponse& answer)>;

// Limits on transfers that move too slowly to be of use (EHttpTimeout).
struct HttpTransferLimits {
  // The low-speed limit. It watches a transfer while bytes are due to move:
  // while the request body is being sent and once the answer has begun
  // (its status line came). A transfer that moves fewer bytes than this
  // rate over the last `low_speed_window_ms` is cut. The wait for the
  // server between the two (the server at work, a long poll) is the stall
  // limit's (`timeout_ms`) alone. 0 in either member: no floor.
  int64_t low_speed_bytes_per_second = 1024;
  int64_t low_speed_window_ms = 60000;
  // The whole exchange of a request marked `small_answer` (connecting
  // included; each answer to a 401 starts anew), never less than the
  // transport's `timeout_ms`. 0: no limit.
  int64_t small_answer_timeout_ms = 300000;
};

// The limits of every transport whose options give none (the values above
// until set; the front end sets them from the agent settings at start).
// Safe from any thread; a transport reads them when a request starts.
void SetHttpTransferLimits(const HttpTransferLimits& limits);
HttpTransferLimits GetHttpTransferLimits();

inline constexpr int64_t kHttpDefaultMaxBodySize = int64_t{256} << 20;

struct HttpTransportOptions {
  // Proxy URL ("http://proxy:3128", "proxy:3128"); empty or not a URL: a
  // direct connection.
  std::string proxy;
  HttpTlsOptions tls;
  // Connect time-out and stall limit (see above); 0: none.
  int64_t timeout_ms = 0;
  // Replaces timeout_ms for connecting when above 0.
  int64_t connect_timeout_ms = 0;
  // A kept connection idle for longer is not reused.
  int64_t keep_alive_ms = 60000;
  int max_redirects = 0;
  bool accept_gzip = false;
  std::string user_agent;  // empty: GetHttpUserAgent()
  HttpAuthorizer on_authorize;
  // An answer body kept in memory may not grow beyond this (EHttpError).
  int64_t max_body_size = kHttpDefaultMaxBodySize;
  // Bandwidth limit of answer bodies in bytes per second; 0: none. A body
  // keeps it from its first byte to its last: no more than 1/64 s of it
  // (16 KiB at least) ever arrives ahead of the rate.
  int64_t max_receive_bytes_per_second = 0;
  // The low-speed and small-answer limits; none: the process-wide ones.
  std::optional<HttpTransferLimits> limits;
};

// How many times one Send may ask the authorizer before the 401 stands.
inline constexpr int kHttpMaxAuthorizeRounds = 8;

class HttpTransport {
 public:
  explicit HttpTransport(HttpTransportOptions options = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  const HttpTransportOptions& options() const { return options_; }

  // Sends the request and returns the answer, whatever its status. Raises
  // EHttpError (or a subclass) when no answer comes. One request at a time
  // per transport.
  HttpResponse Send(const HttpRequest& request);

  // Ends the request under way at once, and every later one before it
  // starts (EHttpAborted), until ClearAbort. Safe from any thread while
  // the transport lives.
  void Abort();
  void ClearAbort();
  bool Aborted() const { return aborted_.load(); }

  // Whether the last Send got onto a connection (TCP, proxy tunnel and TLS
  // set up) in its last round. False after a Send that raised because no
  // connection could be opened; true when it raised later, while sending or
  // receiving. Callers that answer the two failures differently ask this.
  bool LastSendConnected() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> NewHandle();
  static void LeaveHandleOfAnotherProcess(std::unique_ptr<Handle>& handle);

  HttpTransportOptions options_;
  std::unique_ptr<Handle> handle_;
  std::atomic<bool> aborted_{false};
};

// True when `url` parses (ParseUri) as an http or https URL.
bool IsValidHttpUrl(std::string_view url);

// ---------------------------------------------------------------------------
// TLS set-up from a verify_cert value

// Supplies the path of the reduced CA bundle kept for the server of a URL,
// reached through `proxy` (empty when there is none to be had: the system's
// store is used). Set once at start by the front end.
using HttpServerCaBundleProvider = std::function<std::string(std::string_view url, std::string_view proxy)>;
void SetHttpServerCaBundleProvider(HttpServerCaBundleProvider provider);

// The TLS options of one connection to `url`, or nullopt when `url` is not
// an https URL. `server_ca_bundle` is a verify_cert value: "0" no
// verification; "1" or empty the reduced CA bundle of the server (from the
// provider above, with `proxy`; the system's store while none is set); any
// other value the path of a CA bundle file. The client certificate and key
// are set only when both paths are given. The key password comes from
// `key_password`, else from DefaultOnGetPrivateKeyPassword
// (platform/http_hooks.h) as it is when asked; key errors go to
// DefaultOnPrivateKeyError as it is then (callers with a handler of their
// own replace on_private_key_error).
std::optional<HttpTlsOptions> InitHttpTlsContext(std::string_view url, std::string_view server_ca_bundle,
                                                 const std::string& client_certificate_path,
                                                 const std::string& client_private_key_path,
                                                 TlsKeyPasswordCallback key_password, std::string_view proxy);

// Header lines of a text ("Name: value" lines cut at LF, a CR before it
// dropped); lines without a colon are left out.
HttpHeaders ParseHttpHeaderLines(std::string_view text);

// What a caller of the one-shot requests may add to the request.
struct HttpOneShotOptions {
  // Header lines ("Name: value", separated by CR LF or LF). Empty: the
  // line "Referer: <scheme>://<host>" of the URL is sent instead.
  std::string extra_headers;
  // Sent as "Accept-Language" when not empty.
  std::string accept_language;
  // Basic authorization from these when `user` is not empty, else from
  // credentials in the URL.
  std::string user;
  std::string password;
  std::string user_agent;  // empty: GetHttpUserAgent()
  // Client certificate and key (used when both are set) and the password
  // of an encrypted key (else DefaultOnGetPrivateKeyPassword).
  std::string client_certificate_path;
  std::string client_private_key_path;
  TlsKeyPasswordCallback key_password;
  // The 401 authorizer; empty: DefaultOnAuthorize.
  HttpAuthorizer on_authorize;
  // The answer is a small document (HttpRequest::small_answer).
  bool small_answer = false;
  // The cookie lines ("Cookie: n=v", joined by LF) to send to a URL, and
  // the store of an answer's header lines (Set-Cookie among them): the
  // cookie store of the caller's session.
  std::function<std::string(std::string_view url)> cookie_header;
  std::function<void(std::string_view url, std::string_view raw_headers)> store_cookies;
};

// One request over a connection of its own (gzip accepted, no keep-alive,
// at most 4 redirections): method GET, HEAD or DELETE (else EHttpError
// "Unsupported method X"). `certificate_mode` is a verify_cert value;
// `timeout_ms` the time-out. The status is not checked.
HttpResponse HttpGetRequest(std::string_view url, std::string_view proxy, std::string_view method,
                            std::string_view certificate_mode, int64_t timeout_ms,
                            const HttpOneShotOptions& extra = {});

// The same with a body of `content_type`: method POST, PUT or DELETE (else
// EHttpError "Unsupported method X").
HttpResponse HttpSendData(std::string_view url, std::string_view body, std::string_view method, std::string_view proxy,
                          std::string_view content_type, std::string_view certificate_mode, int64_t timeout_ms,
                          const HttpOneShotOptions& extra = {});

}  // namespace kavo
