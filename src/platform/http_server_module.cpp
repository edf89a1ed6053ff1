// The HTTP server module kavo-http-server.so: the server of
// platform/http_server.h over Boost.Beast and Boost.Asio (OpenSSL for TLS),
// loaded on first use. Linked into kavo-get, a server library and OpenSSL's
// TLS set-up made every start of the tool slower (bench/startup). The module
// uses nothing of the tool but the declarations of platform/http_server.h,
// and no exception leaves it: errors come back as text.
//
// Each worker thread runs an event loop of its own; accepted connections
// are dealt to the loops in turn, and each connection is one coroutine on
// its loop. An idle or half-sent connection therefore costs a socket and a
// few kilobytes, never a thread: a handful of clients that keep their
// connections open cannot hold up the others.
#include "platform/http_server.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace kavo {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Pieces a streamed body is asked for and written in.
constexpr size_t kStreamPiece = size_t{256} << 10;
// A request line with its header fields; more is refused (431).
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Bytes read at a time while a connection waits for its next request.
constexpr size_t kFirstRead = 4096;
// A body must keep this pace on the whole: this many bytes more per read
// time-out (about 13 KB/s with the 5 s default). Only a client that drips
// it is cut.
constexpr uint64_t kBodyPace = 64 * 1024;
// A body that announces its length gets a buffer of that length at once up
// to this size; a larger one once this much has arrived.
constexpr uint64_t kReservedAtOnce = 1 << 20;
// Pieces of a body of unknown length: from this size, growing with the
// body up to the largest.
constexpr uint64_t kFirstPiece = 4096;
constexpr uint64_t kLargestPiece = 1 << 20;

std::string_view View(beast::string_view text) { return std::string_view(text.data(), text.size()); }

std::chrono::milliseconds Milliseconds(int64_t value) { return std::chrono::milliseconds(std::max<int64_t>(1, value)); }

// A request's form is wrong (as opposed to the connection ending): 400.
bool IsMalformed(const error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// A request body as it arrives, ending in a buffer of its exact size. A
// string grown by doubling kept up to twice its size, and kept it in the
// store; a chunked body therefore arrives in pieces joined once at its end,
// and one of known length gets its buffer at once (a large one once it has
// shown it is really being sent).
struct ArrivingBody {
  struct value_type {
    std::string text;
    std::vector<std::string> pieces;
    uint64_t size = 0;  // bytes so far
    boost::optional<uint64_t> length;
  };

  class reader {
   public:
    template <bool kIsRequest, class Fields>
    reader(http::header<kIsRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length, error_code& error) {
      error = {};
      body_.length = length;
      if (length) body_.text.reserve(static_cast<size_t>(std::min(*length, kReservedAtOnce)));
    }

    template <class Buffers>
    size_t put(const Buffers& buffers, error_code& error) {
      error = {};
      size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        Append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      return taken;
    }

    void finish(error_code& error) {
      error = {};
      if (body_.pieces.empty()) return;
      std::string whole;
      whole.reserve(static_cast<size_t>(body_.size));
      whole.append(body_.text);
      for (std::string& piece : body_.pieces) {
        whole.append(piece);
        std::string().swap(piece);  // the peak stays near the body's size
      }
      body_.pieces.clear();
      body_.text = std::move(whole);
    }

   private:
    void Append(const char* data, size_t n) {
      body_.size += n;
      std::string& text = body_.text;
      if (body_.length) {
        // The parser never lets more than the announced length through. A
        // new string: one grown in place is given twice its old capacity
        // when that is more than asked.
        if (text.capacity() - text.size() < n) {
          std::string whole;
          whole.reserve(static_cast<size_t>(*body_.length));
          whole.append(text);
          text.swap(whole);
        }
        text.append(data, n);
        return;
      }
      if (body_.pieces.empty() && text.capacity() - text.size() >= n) {
        text.append(data, n);
        return;
      }
      while (n > 0) {
        if (body_.pieces.empty() || body_.pieces.back().size() == body_.pieces.back().capacity()) {
          body_.pieces.emplace_back().reserve(static_cast<size_t>(std::clamp(body_.size, kFirstPiece, kLargestPiece)));
        }
        std::string& piece = body_.pieces.back();
        const size_t take = std::min(n, piece.capacity() - piece.size());
        piece.append(data, take);
        data += take;
        n -= take;
      }
    }

    value_type& body_;
  };
};

using Clock = std::chrono::steady_clock;

// A connection: its stream and the deadline by which what it waits for
// must have come (or gone), past which it is closed. The deadline moves on
// with every step while one timer watches it, set again only when it fires
// before the deadline or the deadline moves earlier: a timer armed and
// cancelled around every read and write (as beast::tcp_stream does) cost
// more than the rest of a small request, two timer-queue changes and two
// cancelled waits to run each time.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  explicit Connection(tcp::socket socket, Args&... args)
      : stream(std::move(socket), args...), timer_(socket_of().get_executor()) {}

  Stream stream;

  tcp::socket& socket_of() { return beast::get_lowest_layer(stream); }
  bool timed_out() const { return timed_out_; }

  void CutAt(Clock::time_point at) {
    deadline_ = at;
    if (at < armed_) Arm();
  }
  void CutAfter(Clock::duration wait) { CutAt(Clock::now() + wait); }

  // The connection is over: the watch ends and the socket closes.
  void End() {
    ended_ = true;
    timer_.cancel();
    error_code ignored;
    socket_of().close(ignored);
  }

 private:
  void Arm() {
    armed_ = deadline_;
    // A wait under way ends with operation_aborted, and its handler leaves
    // the watch to this one.
    timer_.expires_at(armed_);
    timer_.async_wait([self = this->shared_from_this()](const error_code& error) { self->Fired(error); });
  }

  void Fired(const error_code& error) {
    if (error || ended_) return;
    if (Clock::now() < deadline_) {
      Arm();
      return;
    }
    // What the connection waits for ends with an error.
    timed_out_ = true;
    error_code ignored;
    socket_of().close(ignored);
  }

  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool ended_ = false;
  bool timed_out_ = false;
};

using PlainConnection = Connection<tcp::socket>;
using TlsConnection = Connection<beast::ssl_stream<tcp::socket>>;

// Writes all of `buffers`. On a plain connection the socket is tried at
// once (it takes a small answer whole): only what it does not take waits
// in the loop.
template <class Stream, class Buffers>
net::awaitable<void> WriteAll(Stream& stream, const Buffers& buffers) {
  size_t written = 0;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    error_code error;
    written = stream.write_some(buffers, error);
    if (error && error != net::error::would_block && error != net::error::try_again)
      throw boost::system::system_error(error);
    if (written == net::buffer_size(buffers)) co_return;
  }
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  co_await net::async_write(stream, rest, net::use_awaitable);
}

// Bytes of request bodies being received by all connections together.
// A body is admitted only while the total stays within the server's
// budget, so that many clients sending large bodies at once cannot make
// the process grow beyond it.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}

  // A share of the budget a request holds until it is answered.
  class Share {
   public:
    explicit Share(BodyBudget& budget) : budget_(budget) {}
    ~Share() { budget_.used_.fetch_sub(held_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // Grows the share to `bytes`; false when the budget cannot give it.
    bool GrowTo(uint64_t bytes) {
      if (bytes <= held_) return true;
      const uint64_t more = bytes - held_;
      uint64_t used = budget_.used_.load();
      do {
        if (used + more > budget_.limit_) return false;
      } while (!budget_.used_.compare_exchange_weak(used, used + more));
      held_ = bytes;
      return true;
    }

   private:
    BodyBudget& budget_;
    uint64_t held_ = 0;
  };

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

struct Worker {
  net::io_context context{1};
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(context);
  std::thread thread;
};

class BeastServer final : public HttpServer {
 public:
  BeastServer(const HttpServerOptions& options, HttpServerHandler handler, HttpServerModuleHooks hooks)
      : options_(options),
        handler_(std::move(handler)),
        hooks_(std::move(hooks)),
        budget_(options.max_bodies_in_flight) {
    const std::string where = std::string(options.address).append(":").append(std::to_string(options.port));
    tls_ = options.certificate != nullptr && options.private_key != nullptr;
    if (tls_) {
      ssl_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
      SSL_CTX* native = ssl_->native_handle();
      SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
      if (SSL_CTX_use_certificate(native, options.certificate) != 1 ||
          SSL_CTX_use_PrivateKey(native, options.private_key) != 1 || SSL_CTX_check_private_key(native) != 1)
        throw std::runtime_error(std::string("Cannot serve TLS on ").append(where).append(": the certificate or key is refused"));
    }
    const int threads = options.thread_count > 0
                            ? options.thread_count
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());

    error_code error;
    const net::ip::address address = net::ip::make_address(options.address, error);
    if (error) throw std::runtime_error(std::string("Cannot listen on ").append(where).append(": not a numeric address"));
    const tcp::endpoint endpoint(address, options.port);
    acceptor_ = std::make_unique<tcp::acceptor>(workers_.front()->context);
    // Each step's own error: the message names the system's reason.
    if (!acceptor_->open(endpoint.protocol(), error) &&
        !acceptor_->set_option(tcp::acceptor::reuse_address(true), error) && !acceptor_->bind(endpoint, error) &&
        !acceptor_->listen(std::max(1, options.backlog), error)) {
      port_ = acceptor_->local_endpoint(error).port();
    }
    if (error) {
      std::string message = std::string("Cannot listen on ").append(where);
      const int code = error.category() == boost::system::system_category() ? error.value() : 0;
      message.append(": ").append(code != 0 ? std::strerror(code) : error.message());
      throw std::runtime_error(message);
    }
    // The socket listens already: connections made from here on wait in
    // its queue until a loop accepts them.
    net::co_spawn(workers_.front()->context, Accept(), net::detached);
    for (auto& worker : workers_) worker->thread = std::thread([&context = worker->context] { context.run(); });
  }

  ~BeastServer() override { Stop(); }

  uint16_t port() const override { return port_; }
  bool tls() const override { return tls_; }

  void Stop() override {
    std::lock_guard lock(stop_mutex_);
    if (workers_.empty()) return;
    // A loop stops between two steps of its connections: a handler under
    // way finishes first. Destroying the loops then ends every connection
    // they still hold, kept-alive or half-read.
    for (auto& worker : workers_) worker->context.stop();
    for (auto& worker : workers_)
      if (worker->thread.joinable()) worker->thread.join();
    error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
    workers_.clear();
  }

 private:
  net::awaitable<void> Accept() {
    size_t next = 0;
    net::steady_timer pause(workers_.front()->context);
    for (;;) {
      net::io_context& context = workers_[next++ % workers_.size()]->context;
      tcp::socket socket(context);
      error_code error;
      co_await acceptor_->async_accept(socket, net::redirect_error(net::use_awaitable, error));
      if (error == net::error::operation_aborted || !acceptor_->is_open()) co_return;
      if (error) {
        // Out of descriptors or memory: waiting a little lets connections
        // end rather than spinning on the same failure.
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, error));
        continue;
      }
      socket.set_option(tcp::no_delay(true), error);
      if (tls_) {
        net::co_spawn(context, Serve(std::make_shared<TlsConnection>(std::move(socket), *ssl_)), net::detached);
      } else {
        // Answers are written at once where the socket takes them (see
        // WriteAll); the loop's own operations are not affected.
        socket.non_blocking(true, error);
        net::co_spawn(context, Serve(std::make_shared<PlainConnection>(std::move(socket))), net::detached);
      }
    }
  }

  template <class Stream>
  net::awaitable<void> Serve(std::shared_ptr<Connection<Stream>> connection) {
    std::string remote;
    {
      error_code error;
      const auto endpoint = connection->socket_of().remote_endpoint(error);
      if (error) co_return;
      remote = endpoint.address().to_string();
    }
    // The connection ends; the server goes on. Clients that go away or
    // stall end here every day: a debug line says who and why.
    try {
      co_await ServeConnection(*connection, remote);
    } catch (const std::exception& e) {
      Debug(std::string("connection from ")
                .append(remote)
                .append(" ended: ")
                .append(connection->timed_out() ? "its time-out passed" : e.what()));
    } catch (...) {
      Debug(std::string("connection from ").append(remote).append(" ended by an unknown error"));
    }
    connection->End();
  }

  void Debug(const std::string& line) const {
    if (hooks_.debug) hooks_.debug(line);
  }

  template <class Stream>
  net::awaitable<void> ServeConnection(Connection<Stream>& connection, const std::string& remote) {
    auto& stream = connection.stream;
    const auto read_timeout = Milliseconds(options_.read_timeout_ms);
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      connection.CutAfter(read_timeout);
      co_await stream.async_handshake(net::ssl::stream_base::server, net::use_awaitable);
    }
    beast::flat_buffer buffer;
    error_code error;
    // More of the request from the client. What the buffer holds is parsed
    // first: only a parser that needs more bytes waits for them, so a
    // request that came in one piece takes one read.
    const auto read_more = [&] {
      return stream.async_read_some(buffer.prepare(std::max(kFirstRead, beast::read_size(buffer, 65536))),
                                    net::redirect_error(net::use_awaitable, error));
    };
    // Kept from one request to the next: their strings keep their room.
    HttpServerRequest request;
    std::string head;
    for (int served = 0;; ++served) {
      http::request_parser<ArrivingBody> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(options_.max_body_size);
      // Between requests a connection may stay idle for the keep-alive
      // time; the request itself, once begun, must come within the read
      // time-out (its header), however slowly its bytes trickle in.
      bool begun = buffer.size() > 0;
      connection.CutAfter(begun || served == 0 ? read_timeout : Milliseconds(options_.keep_alive_ms));
      while (!parser.is_header_done()) {
        if (buffer.size() > 0) {
          buffer.consume(parser.put(buffer.data(), error));
          if (!error) continue;
          if (error != http::error::need_more) break;
        }
        const size_t n = co_await read_more();
        // A client that closes between requests is done, not failing; one
        // that closes within a request leaves nothing to answer.
        if (error == net::error::eof) co_return;
        if (error) throw boost::system::system_error(error);
        buffer.commit(n);
        if (!begun) {
          begun = true;
          connection.CutAfter(read_timeout);
        }
      }
      if (error && error != http::error::need_more) {
        co_await RefuseMalformed(connection, error);
        co_return;
      }
      error = {};
      auto& header = parser.get();
      // Only what has arrived holds a share of the budget: a client that
      // announces a large body and sends little holds little.
      BodyBudget::Share share(budget_);
      if (!parser.is_done()) {
        if (beast::iequals(header[http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          connection.CutAfter(read_timeout);
          co_await WriteAll(stream, net::buffer(kContinue.data(), kContinue.size()));
        }
        // The body is counted while it arrives, whatever its framing: a
        // chunked body is refused at the cap as one with a length is. Each
        // read may wait the read time-out, and the body as a whole must
        // keep a pace (a client that sends a byte now and then to keep
        // its share is cut).
        const auto body_start = Clock::now();
        while (!parser.is_done()) {
          if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), error));
            if (error && error != http::error::need_more) break;
            if (!share.GrowTo(header.body().size)) {
              co_await Refuse(connection, 503, "Service Unavailable");
              co_return;
            }
            if (!error) continue;
          }
          const uint64_t paces = 1 + header.body().size / kBodyPace;
          const auto deadline = body_start + read_timeout * static_cast<int64_t>(std::min<uint64_t>(paces, 1u << 20));
          connection.CutAt(std::min(Clock::now() + read_timeout, deadline));
          const size_t n = co_await read_more();
          if (error == net::error::eof) co_return;
          if (error) throw boost::system::system_error(error);
          buffer.commit(n);
        }
        if (error && error != http::error::need_more) {
          co_await RefuseMalformed(connection, error);
          co_return;
        }
        error = {};
      }
      const bool keep_alive = header.keep_alive() && served + 1 < options_.max_requests_per_connection;
      const unsigned version = header.version();
      Fill(request, parser.get(), remote);
      HttpServerResponse answer;
      try {
        handler_(request, answer);
      } catch (const std::exception& e) {
        // The tool's handler logs and answers its own errors; this is for
        // what that could not (memory ran out).
        Debug(std::string("the handler failed for ").append(remote).append(": ").append(e.what()));
        answer = HttpServerResponse();
        answer.SetText(500, "Internal Server Error");
      }
      request.body.clear();
      request.body.shrink_to_fit();
      co_await Write(connection, request.method == "HEAD", answer, keep_alive, version, head, read_timeout);
      if (options_.on_answered) options_.on_answered(request, answer.status);
      if (!keep_alive) {
        // Requests sent behind the last one (pipelined) are read and
        // dropped: closed with them unread, the connection would be reset
        // and the client could lose answers it was sent.
        co_await CloseGently(connection, read_timeout);
        co_return;
      }
    }
  }

  // The request as the handler sees it, in `out`'s own strings.
  static void Fill(HttpServerRequest& out, http::request<ArrivingBody>& in, const std::string& remote) {
    out.method.assign(View(in.method_string()));
    const std::string_view target = View(in.target());
    const size_t question = target.find('?');
    out.path.assign(target.substr(0, question));
    out.query.assign(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    size_t count = 0;
    for (const auto& field : in) {
      if (count == out.headers.size()) out.headers.emplace_back();
      out.headers[count].first.assign(View(field.name_string()));
      out.headers[count].second.assign(View(field.value()));
      ++count;
    }
    out.headers.resize(count);
    out.body = std::move(in.body().text);
    out.remote_address = remote;
  }

  // Ends the sending half, then reads and drops what the client still
  // sends until it closes or `wait` passes: the client gets every answer
  // written and then the end of the connection, not a reset.
  template <class Stream>
  static net::awaitable<void> CloseGently(Connection<Stream>& connection, std::chrono::milliseconds wait) {
    auto& socket = connection.socket_of();
    error_code error;
    socket.shutdown(tcp::socket::shutdown_send, error);
    connection.CutAfter(wait);
    char sink[16384];
    while (!error) co_await socket.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, error));
  }

  // A request the parser refused: too large (413, 431) or malformed (400);
  // a connection that merely ended gets no answer.
  template <class Stream>
  static net::awaitable<void> RefuseMalformed(Connection<Stream>& connection, const error_code& error) {
    if (error == http::error::body_limit) {
      co_await Refuse(connection, 413, "Payload Too Large");
    } else if (error == http::error::header_limit) {
      co_await Refuse(connection, 431, "Request Header Fields Too Large");
    } else if (IsMalformed(error)) {
      co_await Refuse(connection, 400, "Bad Request");
    }
  }

  // The answer to a request that cannot be read to its end; the connection
  // closes after it (the rest of the request is never read).
  template <class Stream>
  static net::awaitable<void> Refuse(Connection<Stream>& connection, int status, std::string_view text) {
    HttpServerResponse answer;
    answer.SetText(status, std::string(text));
    std::string head;
    try {
      co_await Write(connection, false, answer, false, 11, head, std::chrono::seconds(1));
    } catch (const boost::system::system_error&) {
      co_return;
    }
    // A client still sending its body could lose the answer with a reset.
    co_await CloseGently(connection, std::chrono::seconds(1));
  }

  // The status line and header fields of an answer whose body has
  // `length` bytes, as Beast writes them, in `out`.
  static void Head(const HttpServerResponse& answer, uint64_t length, bool keep_alive, unsigned version,
                   std::string& out) {
    http::response<http::empty_body> response;
    response.result(static_cast<unsigned>(answer.status));
    response.version(version == 10 ? 10 : 11);
    if (!answer.content_type.empty()) {
      response.set(http::field::content_type, answer.content_type);
    } else if (answer.stream || answer.shared_body) {
      response.set(http::field::content_type, "application/octet-stream");
    }
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.keep_alive(keep_alive);
    response.content_length(length);
    http::response_serializer<http::empty_body> serializer(response);
    serializer.split(true);
    out.clear();
    error_code error;
    serializer.next(error, [&](error_code&, const auto& buffers) {
      for (const auto piece : beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(piece.data()), piece.size());
    });
  }

  // The header and a body held whole go out in one write, a shared one
  // (a stored value) from where it lies; a streamed body follows in pieces.
  // A HEAD answer is the header alone, with the length a GET would have.
  template <class Stream>
  static net::awaitable<void> Write(Connection<Stream>& connection, bool head_only, HttpServerResponse& answer,
                                    bool keep_alive, unsigned version, std::string& head,
                                    std::chrono::milliseconds timeout) {
    const bool streamed = static_cast<bool>(answer.stream);
    const std::string* whole = streamed ? nullptr : answer.shared_body ? answer.shared_body.get() : &answer.body;
    Head(answer, streamed ? answer.stream_size : whole->size(), keep_alive, version, head);
    connection.CutAfter(timeout);
    if (head_only || streamed || whole->empty()) {
      co_await WriteAll(connection.stream, net::buffer(head));
    } else {
      const std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(*whole)};
      co_await WriteAll(connection.stream, buffers);
    }
    if (head_only || !streamed) co_return;
    HttpServerBodyReader reader = std::move(answer.stream);
    std::string piece;
    for (uint64_t offset = 0; offset < answer.stream_size;) {
      piece.clear();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(answer.stream_size - offset, kStreamPiece));
      // A body that cannot be produced to its end is cut short: the
      // client sees a transfer error, never a complete-looking wrong body.
      // The reader's own error ends the connection the same way.
      if (!reader(offset, want, piece) || piece.empty()) throw std::runtime_error("the answer's body ended early");
      if (piece.size() > want) piece.resize(want);
      connection.CutAfter(timeout);
      co_await WriteAll(connection.stream, net::buffer(piece));
      offset += piece.size();
    }
  }

  const HttpServerOptions options_;
  const HttpServerHandler handler_;
  const HttpServerModuleHooks hooks_;
  BodyBudget budget_;
  std::unique_ptr<net::ssl::context> ssl_;  // before the loops: connections use it
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::mutex stop_mutex_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace

}  // namespace kavo

extern "C" __attribute__((visibility("default"))) kavo::HttpServer* KavoStartHttpServer(
    const kavo::HttpServerOptions* options, kavo::HttpServerHandler* handler, const kavo::HttpServerModuleHooks* hooks,
    std::string* error) {
  try {
    return new kavo::BeastServer(*options, std::move(*handler), *hooks);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}
