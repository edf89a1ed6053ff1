#pragma once
// The tool's one small HTTP server: the key/value cache service, the
// loopback callback of an OpenID Connect login and the peer cache serve
// through it.
//
// The server itself lives in the module kavo-http-server.so beside the
// executable, opened by the first StartHttpServer (linked, the server
// library and OpenSSL's TLS set-up made every start of the tool slower;
// see http_server_module.cpp). A module that cannot be opened raises
// EHttpServerError naming it.
//
// One handler sees every request, whatever its method and path (unknown
// paths and methods included); it fills the answer. An exception leaving
// the handler is logged (its class and message, with the request and the
// client's address) and answered 500 with a fixed text: its message may
// name what a client must not learn, local paths for one.
// Connections are served by a few worker threads, each multiplexing many
// connections: the handler is called from several threads at once, and a
// handler (or stream reader) that blocks holds up the other connections of
// its thread, so it should not wait long.
//
// What a client can make the server hold is bounded: a connection idle
// between requests is closed after `keep_alive_ms`, a request's header
// must arrive within `read_timeout_ms` once begun, and its body may pause
// no longer than that and must keep a pace of 64 KiB per `read_timeout_ms`
// over the last few of them (so one dripping a byte at a time is cut, also
// after it sent much at first). An answer is held to the same: the client
// must take some of it within `read_timeout_ms` of each wait, and keep that
// pace, so that a slow reader is served to the end and one that takes
// nothing, or a byte now and then, is cut. Every part of a request is
// bounded where it is read, counted in bytes received: the head (request
// line and fields) and the trailer of a chunked body 64 KiB each (431), a
// chunk-size line with its extensions 64 KiB (400); a request past one of
// these is answered and closed with nothing more read. A body larger than
// `max_body_size` is refused with 413 as soon as that many bytes are
// announced or received, whatever its framing, and the buffers allocated
// for the bodies being received by all connections together stay within
// `max_bodies_in_flight`; what a body announces takes no share of it, so
// clients that announce much and send little hold little, and its buffer
// grows with what arrived, ending at the body's own size. A body that
// needs more than the budget has left takes it from the bodies arriving
// slower than it does or that have stopped (nothing for a second), which
// are cut (their connections closed); only when
// none is slower is it refused with 503. So clients that send many bodies
// slowly cannot keep one that arrives at once from being received.
//
// The connections it serves are capped, as nginx does it: past
// `max_connections_per_address` from one client address a new connection
// from there is closed at once; past `max_connections` in all, a
// connection is closed to make room for the new one: the one idle longest
// (waiting for its first request, or between two), else the one whose
// request head (or TLS handshake) began longest ago and is still not
// whole, so that clients which send a byte and no more cannot hold every
// seat; among the oldest few, one from the address holding the most
// connections goes first, so that a flood from a few addresses loses its
// own before another client's handshake. When no connection is either,
// the new one is closed at once. A
// request whose head is whole is never cut for another. Past
// `max_connections` − `trusted_connections` connections of clients that
// have not proved themselves (see HttpServerResponse::trusted_client), one
// of those is closed in the same way: the seats left stay for clients that
// did, and such a client's connection is closed for another only while it
// is idle. All the servers of the process together also leave it a quarter
// of its descriptors (256 at least, but never more than half) for its own
// files and sockets, so that no client can make the run's own opens fail.
//
// A request has one reading: a Transfer-Encoding other than exactly
// "chunked", or a second Host field, is refused (400), and an absolute-form
// target that names another server than this one gets 421
// (platform/http_request_reader.h says more).
//
// The server listens from the moment StartHttpServer returns, which first
// raises the process's soft descriptor limit to the hard one
// (platform/descriptor_limit.h). Stopping it
// (Stop or the destructor) refuses new connections, lets the handlers
// under way return and ends every connection.

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace kavo {

// The server could not be started (port taken, address not local, TLS
// material refused...).
KAVO_EXCEPTION(EHttpServerError, Exception);

struct HttpServerRequest {
  std::string method;  // as sent ("GET", "PATCH" ...)
  // The path as sent, up to "?" (not decoded).
  std::string path;
  // What follows "?" as sent (not decoded); empty without one.
  std::string query;
  // The header fields, without those of a chunked body's trailer. For an
  // absolute-form target ("http://host:port/path"), which must name this
  // server, its authority stands as the Host field.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_address;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned http_version = 11;

  // Value of the first header named `name` (ASCII case ignored), or empty.
  std::string Header(std::string_view name) const;
  // Whether a header named `name` is present, even with an empty value.
  bool HasHeader(std::string_view name) const;
  // Value of the first query parameter whose name equals `name` without
  // regard to ASCII case, percent-decoded; empty when absent.
  std::string QueryValue(std::string_view name) const;
};

// Produces a streamed body: appends to `out` the bytes that start at
// `offset` (at most `max` of them, at least one). False, an exception or
// no byte ends the answer and closes the connection, so the client sees a
// body shorter than announced rather than a wrong one.
using HttpServerBodyReader = std::function<bool(uint64_t offset, size_t max, std::string& out)>;

struct HttpServerResponse {
  int status = 200;
  // Sent as Content-Type when not empty; a streamed or shared body without
  // one goes as application/octet-stream.
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is `stream_size` bytes asked from `stream` piece by
  // piece as the connection takes them (`body` is not sent): a large body
  // is never held in memory whole. The reader runs on the request's
  // worker thread after the handler returned, and is destroyed (with what
  // it holds) when the answer is over.
  HttpServerBodyReader stream;
  uint64_t stream_size = 0;
  // When set (and `stream` is not), the body is this buffer, written as it
  // is rather than copied: a stored value sent to many readers at once.
  // The answer holds it until it is written.
  std::shared_ptr<const std::string> shared_body;
  // The client proved who it is (a valid token, say): from this answer on
  // its connection counts among those for which the server keeps
  // `trusted_connections` seats.
  bool trusted_client = false;

  void SetText(int code, std::string text) {
    status = code;
    content_type = "text/plain;charset=utf-8";
    body = std::move(text);
  }
  // Answers 200 with the regular file at `path`, streamed. The file is
  // opened here (EFOpenError naming it when it cannot be) and stays open
  // until the answer is over, so it may be renamed or removed meanwhile.
  void SetFile(const std::string& path, std::string type);
};

// The request is the handler's to change: it may take the body away rather
// than copy it.
using HttpServerHandler = std::function<void(HttpServerRequest& request, HttpServerResponse& response)>;

struct HttpServerOptions {
  // Numeric address to listen on; servers of this tool listen on loopback.
  std::string address = "127.0.0.1";
  // 0: a free port the system picks (see HttpServer::port).
  uint16_t port = 0;
  // Worker threads; 0: the number of logical processors.
  int thread_count = 0;
  // Connections waiting to be accepted (the kernel may cap it lower).
  int backlog = 10000;
  // A connection idle between two requests is closed after this.
  int64_t keep_alive_ms = 5000;
  // A request begun must be whole within this (its header), and its body
  // may pause no longer than this; a TLS handshake and each piece of an
  // answer have the same time. Otherwise the connection is closed.
  int64_t read_timeout_ms = 5000;
  // The connection closes after this many answers (the last says so).
  int max_requests_per_connection = 1000;
  // A request whose body is larger is refused with 413.
  size_t max_body_size = size_t{64} << 20;
  // Bytes allocated for the bodies being received by all connections at
  // once; a request whose body would pass it is refused with 503.
  uint64_t max_bodies_in_flight = uint64_t{256} << 20;
  // Connections served at once (nginx's worker_connections), and from one
  // client address (0: no cap of its own); see above.
  size_t max_connections = 512;
  size_t max_connections_per_address = 0;
  // Of max_connections, the seats that connections of clients that have
  // not proved themselves cannot take; see above.
  size_t trusted_connections = 0;
  // What the answers of all connections together send, in bytes a second
  // (0: no limit). Each connection counts what its socket took and waits
  // its turn on a timer of its own: the worker threads never sleep, so the
  // other connections of a worker go on meanwhile.
  uint64_t max_send_bytes_per_second = 0;
  // Told the bytes of memory the server lets go of: request bodies once
  // handled or refused, and what a connection held once it ends. A
  // process that gives freed memory back to the system counts them. Called
  // from the worker threads; must not raise.
  std::function<void(uint64_t bytes)> on_freed;
  // Called once an answer has been written to the client (from the worker
  // thread): a server that stops after one request (the redirect catcher
  // of an OpenID Connect login) waits for this, so its stopping does not
  // cut the answer short. Must not raise.
  std::function<void(const HttpServerRequest& request, int status)> on_answered;
  // TLS when both are set: the server's certificate and its key. Both stay
  // the caller's (the server takes references of its own).
  X509* certificate = nullptr;
  EVP_PKEY* private_key = nullptr;
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // The port listened on (the chosen one when the options asked for 0).
  virtual uint16_t port() const = 0;
  virtual bool tls() const = 0;
  // Idempotent; the destructor calls it.
  virtual void Stop() = 0;
};

inline constexpr const char* kHttpServerModuleName = "kavo-http-server.so";

// Where the module is looked up when no server was started yet; without a
// call, beside the executable. For tests, whose executables are elsewhere.
void SetHttpServerModulePath(std::string path);

// What StartHttpServer hands the module besides the caller's options and
// handler. The module uses nothing of the tool, so what it has to say
// comes back through here.
struct HttpServerModuleHooks {
  // A line for the log at debug level (a connection ended by an error).
  std::function<void(const std::string& line)> debug;
  // A line for the log at error level: a fault of the server itself that
  // it survived (an error that left a worker's loop, a connection it could
  // not take on).
  std::function<void(const std::string& line)> error;
};

// Starts listening and serving. Raises EHttpServerError naming the address
// and port and the reason when it cannot.
std::unique_ptr<HttpServer> StartHttpServer(const HttpServerOptions& options, HttpServerHandler handler);

}  // namespace kavo
