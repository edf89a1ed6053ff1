#include "clients/http_progress.h"

#include <algorithm>
#include <cstdio>

#include "platform/errors.h"
#include "platform/format.h"
#include "platform/monotonic_clock.h"
#include "resources/http_messages.h"

namespace kavo {
namespace {

std::string SizeText(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  // The locale-independent formatter: a decimal point whatever the locale.
  return FormatStr("%.1f %s", value, kUnits[unit]);
}

// The direction that matters: the upload while its body is being sent;
// afterwards the larger of the two, so that a package upload ends showing
// the package's size rather than that of the server's short answer.
void Direction(const HttpProgress& p, int64_t& done, int64_t& total) {
  const bool uploading = p.upload_total > 0 && p.uploaded < p.upload_total;
  if (p.upload_total > 0 && (uploading || p.upload_total >= std::max(p.download_total, p.downloaded))) {
    done = p.uploaded;
    total = p.upload_total;
  } else {
    done = p.downloaded;
    total = p.download_total;
  }
}

}  // namespace

HttpProgressNotificationProxy::HttpProgressNotificationProxy(std::string caption,
                                                             std::shared_ptr<ProgressNotification> notification,
                                                             int64_t min_interval_ms)
    : caption_(std::move(caption)), notification_(std::move(notification)), min_interval_ms_(min_interval_ms) {}

HttpProgressNotificationProxy::~HttpProgressNotificationProxy() {
  if (!notification_) return;
  try {
    notification_->Finish();
  } catch (...) {
    // A console that fails while the transfer unwinds has nothing left to
    // report to.
  }
}

HttpProgressCallback HttpProgressNotificationProxy::Callback() {
  return [this](const HttpProgress& progress) { OnProgress(progress); };
}

std::string HttpProgressNotificationProxy::ProgressText(const HttpProgress& progress) {
  int64_t done = 0, total = -1;
  Direction(progress, done, total);
  std::string text = SizeText(done);
  if (total > 0) text.append("/").append(SizeText(total)).append(" (").append(std::to_string(done * 100 / total)).append("%)");
  if (progress.bytes_per_second > 0) text.append(" ").append(SizeText(progress.bytes_per_second)).append("/s");
  return text;
}

void HttpProgressNotificationProxy::OnProgress(const HttpProgress& progress) {
  if (!notification_) return;
  int64_t done = 0, total = -1;
  Direction(progress, done, total);
  const int64_t now = MonotonicMs();
  const bool last = total > 0 && done >= total;
  if (last_report_ms_ < 0 || last || now - last_report_ms_ >= min_interval_ms_) {
    last_report_ms_ = now;
    notification_->Progress(caption_ + " " + ProgressText(progress), -1, -1);
    if (total > 0 && done > 0) notification_->SetProgress(done * 100 / total, 100);
  }
  if (notification_->GetCanceled()) {
    std::shared_ptr<ProgressNotification> step = std::move(notification_);
    step->Finish();
    throw EAbort(std::string(kRsDlStoppedByUser));
  }
}

}  // namespace kavo
