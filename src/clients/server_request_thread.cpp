/*
 * Runs one HTTP request in the background and keeps both its answer and its timing. The
 * constructor copies what the request needs and only then starts the worker, which runs Execute
 * once. Execute fills the response, from the server or from a caught exception, and then queues
 * the callback if there is one.
 */
#include "clients/server_request_thread.h"

#include <utility>

#include "clients/kavo_server.h"
#include "platform/format.h"
#include "platform/monotonic_clock.h"
#include "platform/openssl.h"

namespace kavo {

ServerRequestThread::ServerRequestThread(KavoServer& server, std::string path, std::string query,
                                         OnHttpResponseEvent on_response, std::string method, std::string data)
    : server_(std::make_unique<KavoServer>(server.GetApplicationName())),
      server_url_(server.GetKavoServerURL()),
      path_(std::move(path)),
      query_(std::move(query)),
      on_response_(std::move(on_response)),
      request_id_(NewUuid()),
      method_(std::move(method)),
      data_(std::move(data)) {
  // Done on the caller's thread before Start, so the worker never touches the caller's object.
  server_->AssignFrom(server);
  thread_.Start([this](WorkerThread&) { Execute(); });
}

// Defined here because the header only forward-declares KavoServer, and unique_ptr needs the
// complete type to delete it.
ServerRequestThread::~ServerRequestThread() = default;

bool ServerRequestThread::IsSameRequest(std::string_view method, std::string_view path, std::string_view query,
                                        std::string_view data) const {
  return method == method_ && path == path_ && query == query_ && data == data_;
}

void ServerRequestThread::Execute() {
  SetCurrentThreadName(FormatUtf8("ServerRequest % %", server_url_, path_));
  start_tick_ = MonotonicMs();
  try {
    ServerRequest request;
    request.path = path_;
    if (!query_.empty()) request.args = {query_};
    request.method = method_;
    if (method_ == "POST") request.data = data_;
    response_ = server_->HttpRequest(request);
  } catch (const std::exception& e) {
    response_.SetFromError(server_url_ + "/" + path_, e);
  }
  // Reached after success and failure alike, before the callback is queued.
  end_tick_ = MonotonicMs();
  if (on_response_) thread_.Synchronize([this] { on_response_(request_id_, response_); });
}

}  // namespace kavo
