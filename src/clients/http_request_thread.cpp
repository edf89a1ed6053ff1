/*
 * Runs one HTTP GET on a worker thread and hands the answer to the receiver through Synchronize.
 * Create gives the worker two functions: one runs Execute, the other handles an abort. Both touch
 * the transport, so its creation and the aborted_ flag are guarded by transport_mutex_.
 */
#include "clients/http_request_thread.h"

#include "base/errors.h"
#include "platform/monotonic_clock.h"
#include "platform/openssl.h"
#include "platform/uri.h"
#include "resources/http_messages.h"

namespace kavo {

std::shared_ptr<HttpRequestThread> HttpRequestThread::Create(const std::string& url,
                                                             std::shared_ptr<KavoHttpContext> context,
                                                             OnHttpResponseEvent on_response, bool free_on_terminate) {
  // Checked on the caller's thread, because an exception inside Execute would only become an error
  // response.
  if (!ParseUri(url)) throw EKavoException(std::string(kRsBadUrl) + url);
  std::shared_ptr<HttpRequestThread> self(
      new HttpRequestThread(url, std::move(context), std::move(on_response)));
  // A second owner held by the thread's own function. Object and thread then keep each other alive
  // until keep.reset() breaks the cycle after Execute.
  std::shared_ptr<HttpRequestThread> keep = free_on_terminate ? self : nullptr;
  self->thread_.Start(
      [raw = self.get(), keep = std::move(keep)](WorkerThread&) mutable {
        raw->Execute();
        // With free_on_terminate this may be the last reference: the object
        // goes here, on its own thread, which WorkerThread allows.
        keep.reset();
      },
      [raw = self.get()] {
        std::lock_guard<std::mutex> lock(raw->transport_mutex_);
        // Set even when there is no transport yet: Execute looks at the flag under the same lock
        // right after creating one, so an early abort is not lost.
        raw->aborted_ = true;
        if (raw->transport_) raw->transport_->Abort();
      });
  return self;
}

HttpRequestThread::HttpRequestThread(std::string url, std::shared_ptr<KavoHttpContext> context,
                                     OnHttpResponseEvent on_response)
    : url_(std::move(url)),
      context_(std::move(context)),
      on_response_(std::move(on_response)),
      request_id_(NewUuid()) {}

HttpRequestThread::~HttpRequestThread() = default;

void HttpRequestThread::Abort() { thread_.Abort(); }

void HttpRequestThread::WaitFor() { thread_.Join(); }

void HttpRequestThread::Execute() {
  start_tick_ = MonotonicMs();
  response_.url = url_;
  try {
    HttpTransportOptions options = TransportOptionsForContext(*context_, url_);
    options.max_redirects = kRequestThreadMaxRedirects;
    options.accept_gzip = true;
    {
      std::lock_guard<std::mutex> lock(transport_mutex_);
      transport_ = std::make_unique<HttpTransport>(std::move(options));
      if (aborted_) transport_->Abort();
    }
    HttpRequest request;
    request.url = url_;
    request.keep_alive = false;
    response_ = transport_->Send(request);
    // Send's result replaced the whole response, so the URL asked for is set again.
    response_.url = url_;
  } catch (const std::exception& e) {
    response_.SetFromError(url_, e);
  }
  end_tick_ = MonotonicMs();
  if (on_response_) thread_.Synchronize([this] { on_response_(request_id_, response_); });
}

}  // namespace kavo
