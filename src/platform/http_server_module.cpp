// The HTTP server module kavo-http-server.so: the server of
// platform/http_server.h over cpp-httplib, loaded on first use. Linking
// cpp-httplib into kavo-get cost every start of the tool about 1 ms
// (bench/startup: four more libraries to map, and OpenSSL's full
// initialisation, which cpp-httplib runs in a static constructor). The
// module uses nothing of the tool but the declarations of
// platform/http_server.h, and no exception leaves it: errors come back as
// text.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <limits>
#include <thread>

#include "platform/ascii.h"

namespace kavo {

namespace {

// cpp-httplib routes by method before calling a handler, and its
// pre-routing hook runs before a request body is read: one catch-all
// pattern per routed method gives the handler every request with its body.
// "[\s\S]" rather than "." so that a decoded path holding a line break
// matches too.
constexpr const char* kEveryPath = R"([\s\S]*)";

// Ends the connections a server accepted on `port` and still keeps open:
// cpp-httplib's workers wait out a kept-alive connection's idle time before
// they look at the stop flag, which would hold a stopping server (and the
// end of the process) for the whole keep-alive time. A socket whose local
// port is the server's and that does not listen is one of those
// connections; shutting it down wakes its worker, which then sees the end
// of the stream and closes it.
void ShutdownAcceptedConnections(uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    if (!ParseDecimal(std::string_view(entry->d_name), fd) || fd == own) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    uint16_t local_port = 0;
    if (local.ss_family == AF_INET)
      local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    else if (local.ss_family == AF_INET6)
      local_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    else
      continue;
    int listening = 0;
    socklen_t option_length = sizeof listening;
    if (local_port != port || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &option_length) != 0 ||
        listening != 0)
      continue;
    ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(dir);
}

HttpServerRequest RequestOf(const httplib::Request& in) {
  HttpServerRequest out;
  out.method = in.method;
  const size_t question = in.target.find('?');
  out.path = in.target.substr(0, question);
  if (question != std::string::npos) out.query = in.target.substr(question + 1);
  out.headers.assign(in.headers.begin(), in.headers.end());
  out.body = in.body;
  out.remote_address = in.remote_addr;
  return out;
}

// Pieces a streamed body is asked for in.
constexpr size_t kStreamPiece = size_t{256} << 10;

void Answer(HttpServerResponse& in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [name, value] : in.headers) out.set_header(name, value);
  if (in.stream) {
    out.set_content_provider(
        static_cast<size_t>(in.stream_size), in.content_type.empty() ? "application/octet-stream" : in.content_type,
        [reader = std::move(in.stream), piece = std::string()](size_t offset, size_t length,
                                                               httplib::DataSink& sink) mutable {
          piece.clear();
          try {
            if (!reader(offset, std::min(length, kStreamPiece), piece) || piece.empty()) return false;
          } catch (...) {
            return false;
          }
          if (piece.size() > length) piece.resize(length);
          return sink.write(piece.data(), piece.size());
        });
  } else if (!in.content_type.empty())
    out.set_content(in.body, in.content_type);
  else
    out.body = in.body;
}

class HttplibServer final : public HttpServer {
 public:
  HttplibServer(const HttpServerOptions& options, HttpServerHandler handler) : handler_(std::move(handler)) {
    const bool tls = options.certificate != nullptr && options.private_key != nullptr;
    const std::string where = std::string(options.address).append(":").append(std::to_string(options.port));
    if (tls) {
      auto server = std::make_unique<httplib::SSLServer>(options.certificate, options.private_key);
      if (!server->is_valid()) throw std::runtime_error(std::string("Cannot serve TLS on ").append(where).append(": the certificate or key is refused"));
      server_ = std::move(server);
      tls_ = true;
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    const int threads = options.thread_count > 0
                            ? options.thread_count
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 1;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server_->set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>((options.keep_alive_ms + 999) / 1000)));
    server_->set_keep_alive_max_count(std::numeric_limits<int>::max());
    server_->set_payload_max_length(options.max_body_size);
    server_->set_tcp_nodelay(true);
    const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
      Serve(request, response);
    };
    server_->Get(kEveryPath, serve);  // HEAD too
    server_->Post(kEveryPath, serve);
    server_->Put(kEveryPath, serve);
    server_->Patch(kEveryPath, serve);
    server_->Delete(kEveryPath, serve);
    server_->Options(kEveryPath, serve);
    // cpp-httplib calls its logger after the answer was written.
    if (options.on_answered) {
      server_->set_logger([on_answered = options.on_answered](const httplib::Request& request,
                                                              const httplib::Response& response) {
        on_answered(RequestOf(request), response.status);
      });
    }

    errno = 0;
    bool bound = false;
    if (options.port == 0) {
      const int port = server_->bind_to_any_port(options.address);
      bound = port > 0;
      port_ = static_cast<uint16_t>(bound ? port : 0);
    } else {
      bound = server_->bind_to_port(options.address, options.port);
      port_ = options.port;
    }
    if (!bound) {
      const int error = errno;
      std::string message = std::string("Cannot listen on ").append(where);
      if (error != 0) message.append(": ").append(std::strerror(error));
      throw std::runtime_error(message);
    }
    // The socket listens already: connections made from here on wait in its
    // queue until the thread accepts them.
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      listen_returned_ = true;
    });
  }

  ~HttplibServer() override { Stop(); }

  uint16_t port() const override { return port_; }
  bool tls() const override { return tls_; }

  void Stop() override {
    if (!thread_.joinable()) return;
    // cpp-httplib's stop() does nothing before its thread has entered the
    // accept loop; the thread would then wait in accept() for ever. A
    // server stopped right after its start (a loaded machine delays the
    // thread) waits for that first.
    while (!server_->is_running() && !listen_returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    ShutdownAcceptedConnections(port_);
    thread_.join();
  }

 private:
  void Serve(const httplib::Request& request, httplib::Response& response) {
    HttpServerResponse answer;
    try {
      handler_(RequestOf(request), answer);
    } catch (const std::exception& e) {
      answer = HttpServerResponse();
      answer.SetText(500, e.what());
    }
    Answer(answer, response);
  }

  HttpServerHandler handler_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace

}  // namespace kavo

extern "C" __attribute__((visibility("default"))) kavo::HttpServer* KavoStartHttpServer(
    const kavo::HttpServerOptions* options, kavo::HttpServerHandler* handler, std::string* error) {
  try {
    return new kavo::HttplibServer(*options, std::move(*handler));
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}
