#pragma once
// One HTTP GET run on a thread of its own for an HTTP context, its answer
// handed to the main thread through the synchronise queue.
//
//   auto thread = HttpRequestThread::Create(url, context, on_response);
//   ... CheckSynchronize(100) on the main thread runs on_response ...
//   thread->Abort(); thread->WaitFor();   // or let it end
//
// The request follows up to 4 redirections, accepts gzip, sends no
// keep-alive and takes TLS, proxy, time-out, key callbacks and the 401
// authorizer from the context. A failure does not raise: the response
// carries it (status 400, body "Http client error: " + the message) and
// OnResponse still runs. OnResponse is not called once the thread was
// aborted.
//
// With `free_on_terminate` the thread keeps itself alive until it ended:
// the caller may drop its reference at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clients/http_context.h"
#include "platform/http.h"
#include "platform/synchronize.h"

namespace kavo {

// (RequestID, Response)
using OnHttpResponseEvent = std::function<void(const std::string& request_id, const HttpResponse& response)>;

inline constexpr int kRequestThreadMaxRedirects = 4;

class HttpRequestThread : public std::enable_shared_from_this<HttpRequestThread> {
 public:
  // Raises EKavoException "Bad URL <url>" when `url` does not parse, before
  // any thread starts.
  static std::shared_ptr<HttpRequestThread> Create(const std::string& url, std::shared_ptr<KavoHttpContext> context,
                                                   OnHttpResponseEvent on_response, bool free_on_terminate = false);
  ~HttpRequestThread();

  // A new random UUID per thread.
  const std::string& RequestID() const { return request_id_; }
  const std::string& Url() const { return url_; }
  // Read once Finished() (or after WaitFor).
  const HttpResponse& Response() const { return response_; }
  int64_t StartTick() const { return start_tick_; }
  int64_t EndTick() const { return end_tick_; }

  // Ends a request under way at once; OnResponse is then not called.
  void Abort();
  void WaitFor();
  bool Finished() const { return thread_.Finished(); }

 private:
  HttpRequestThread(std::string url, std::shared_ptr<KavoHttpContext> context, OnHttpResponseEvent on_response);
  void Execute();

  const std::string url_;
  std::shared_ptr<KavoHttpContext> context_;
  OnHttpResponseEvent on_response_;
  const std::string request_id_;
  HttpResponse response_;
  int64_t start_tick_ = 0;
  int64_t end_tick_ = 0;
  std::mutex transport_mutex_;  // Abort against the transport's creation
  std::unique_ptr<HttpTransport> transport_;
  bool aborted_ = false;
  // Last: destroyed (aborted and joined) before the fields it uses.
  WorkerThread thread_;
};

}  // namespace kavo
