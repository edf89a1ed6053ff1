#pragma once
// Relays the progress of one HTTP transfer to a progress step and lets the
// user cancel it.
//
//   HttpProgressNotificationProxy relay("Downloading x.kavo", step);
//   request.on_progress = relay.Callback();
//
// Each report shows "<caption> <progress text>" and, once the size is
// known, the percentage out of 100; reports come at most every
// `min_interval_ms` (the first and the last always). When the step says the
// user cancelled, the step is finished and the transfer ends with EAbort
// "Download stopped by the user" (uploads too). Without a step nothing is
// reported and nothing cancels. The destructor finishes the step.

#include <cstdint>
#include <memory>
#include <string>

#include "base/progress.h"
#include "platform/http.h"

namespace kavo {

class HttpProgressNotificationProxy {
 public:
  // The interval of uploads (the stream form of the proxy).
  static constexpr int64_t kStreamIntervalMs = 50;

  HttpProgressNotificationProxy(std::string caption, std::shared_ptr<ProgressNotification> notification,
                                int64_t min_interval_ms = kStreamIntervalMs);
  ~HttpProgressNotificationProxy();
  HttpProgressNotificationProxy(const HttpProgressNotificationProxy&) = delete;
  HttpProgressNotificationProxy& operator=(const HttpProgressNotificationProxy&) = delete;

  // The transport's progress callback; valid while this object lives.
  HttpProgressCallback Callback();
  void OnProgress(const HttpProgress& progress);

  // "1.5 MB/4.0 MB (37%) 512 KB/s", as shown after the caption.
  static std::string ProgressText(const HttpProgress& progress);

 private:
  std::string caption_;
  std::shared_ptr<ProgressNotification> notification_;
  int64_t min_interval_ms_;
  int64_t last_report_ms_ = -1;
};

}  // namespace kavo
