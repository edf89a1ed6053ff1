#pragma once
// One central-server request run on a thread of its own
// (KavoServer::HttpRequestAsync), its answer handed to the main thread
// through the synchronise queue (platform/synchronize.h).
//
// The thread works on a private copy of the caller's server object
// (AssignFrom: same settings and session, its own connection and request
// lock), so it never waits for the caller's requests. A failure does not
// raise: the answer carries it (status 400, body "Http client error: ...").
// The callback runs on the main thread once it pumps the queue, unless the
// thread was aborted first. The thread keeps its answer after it ended.

#include <cstdint>
#include <memory>
#include <string>

#include "clients/http_request_thread.h"
#include "platform/http.h"
#include "platform/synchronize.h"

namespace kavo {

class KavoServer;

class ServerRequestThread {
 public:
  // Starts at once. `query` is the ready query text (no "?"); `data` is
  // sent, as JSON, by a POST only.
  ServerRequestThread(KavoServer& server, std::string path, std::string query, OnHttpResponseEvent on_response,
                      std::string method, std::string data);
  ~ServerRequestThread();
  ServerRequestThread(const ServerRequestThread&) = delete;
  ServerRequestThread& operator=(const ServerRequestThread&) = delete;

  // Whether this thread runs the same request.
  bool IsSameRequest(std::string_view method, std::string_view path, std::string_view query,
                     std::string_view data) const;

  const std::string& RequestID() const { return request_id_; }
  // Read once Finished() (or after WaitFor).
  const HttpResponse& Response() const { return response_; }
  int64_t StartTick() const { return start_tick_; }
  int64_t EndTick() const { return end_tick_; }

  void Abort() { thread_.Abort(); }
  void WaitFor() { thread_.Join(); }
  bool Finished() const { return thread_.Finished(); }

 private:
  void Execute();

  std::unique_ptr<KavoServer> server_;
  const std::string server_url_;
  const std::string path_;
  const std::string query_;
  OnHttpResponseEvent on_response_;
  const std::string request_id_;
  const std::string method_;
  const std::string data_;
  HttpResponse response_;
  int64_t start_tick_ = 0;
  int64_t end_tick_ = 0;
  // Last: destroyed (aborted and joined) before the fields it uses.
  WorkerThread thread_;
};

}  // namespace kavo
