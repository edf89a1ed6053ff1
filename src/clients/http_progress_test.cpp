/*
 * Feeds hand-made HttpProgress values to the progress relay and checks what a recording step
 * receives: the message texts, the percentages and the number of Finish calls. No transfer runs,
 * but the relay still reads the real clock. The tests that count reports therefore use an interval
 * of 0, where each report passes, or of 60000 ms, which does not run out during a test.
 */
#include "clients/http_progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"

namespace kavo {
namespace {

using ::testing::HasSubstr;

// Records what reaches a progress step.
class RecordingStep : public ProgressNotification {
 public:
  std::shared_ptr<ProgressNotification> StartProgress(std::string_view, std::string_view, int64_t) override {
    return nullptr;
  }
  bool GetCanceled() const override { return canceled; }
  void SetCanceled(bool value) override { canceled = value; }
  // The relay reports a percentage with a max of 100, so 25 of 100 is stored as 25. A max of 0
  // would divide by zero here.
  void SetProgress(int64_t current, int64_t max) override { percents.push_back(current * 100 / max); }
  void Progress(std::string_view message, int64_t current, int64_t max) override {
    // The relay puts the amounts into the message text and sends the percentage through
    // SetProgress, so both numbers here have to stay at -1.
    EXPECT_EQ(current, -1);
    EXPECT_EQ(max, -1);
    messages.emplace_back(message);
  }
  void Finish() override { ++finished; }

  bool canceled = false;
  // A count and not a flag, so that a step finished twice would show.
  int finished = 0;
  std::vector<std::string> messages;
  std::vector<int64_t> percents;
};

HttpProgress Download(int64_t done, int64_t total) {
  HttpProgress p;
  p.downloaded = done;
  p.download_total = total;
  return p;
}

TEST(HttpProgressProxyTest, Relays) {
  auto step = std::make_shared<RecordingStep>();
  {
    HttpProgressNotificationProxy proxy("Downloading x.kavo", step, /*min_interval_ms=*/0);
    const HttpProgressCallback callback = proxy.Callback();
    // With the size unknown (-1) the text has neither a total nor a percentage, and SetProgress is
    // skipped. That is why three messages go with only two percentages below.
    callback(Download(0, -1));
    callback(Download(512 * 1024, 2 * 1024 * 1024));
    HttpProgress upload;
    upload.uploaded = 300;
    upload.upload_total = 1200;
    upload.bytes_per_second = 2048;
    // 300 of 1200 bytes are sent, so the upload is the direction shown: 1200 / 1024 gives 1.2 KB
    // and 300 * 100 / 1200 gives 25%.
    callback(upload);
    EXPECT_EQ(step->finished, 0);
  }
  EXPECT_EQ(step->finished, 1);  // the proxy's end finishes the step
  ASSERT_EQ(step->messages.size(), 3u);
  EXPECT_EQ(step->messages[0], "Downloading x.kavo 0 B");
  EXPECT_EQ(step->messages[1], "Downloading x.kavo 512.0 KB/2.0 MB (25%)");
  EXPECT_EQ(step->messages[2], "Downloading x.kavo 300 B/1.2 KB (25%) 2.0 KB/s");
  EXPECT_EQ(step->percents, (std::vector<int64_t>{25, 25}));
}

TEST(HttpProgressProxyTest, ShowsTheLargerDirectionOnceTheBodyIsSent) {
  const auto text = [](int64_t uploaded, int64_t upload_total, int64_t downloaded, int64_t download_total) {
    HttpProgress p;
    p.uploaded = uploaded;
    p.upload_total = upload_total;
    p.downloaded = downloaded;
    p.download_total = download_total;
    return HttpProgressNotificationProxy::ProgressText(p);
  };
  const int64_t gib = int64_t{1} << 30;
  // A package upload answered with a short document ends on its own size.
  EXPECT_EQ(text(gib / 2, gib, 0, -1), "512.0 MB/1.0 GB (50%)");
  EXPECT_EQ(text(gib, gib, 99, 99), "1.0 GB/1.0 GB (100%)");
  // A short request whose answer is large shows the answer.
  EXPECT_EQ(text(10, 10, 2048, 4096), "2.0 KB/4.0 KB (50%)");
  // With no download total, the 2048 bytes received so far outweigh the 10 uploaded, and the text
  // carries no percentage.
  EXPECT_EQ(text(10, 10, 2048, -1), "2.0 KB");
}

TEST(HttpProgressProxyTest, ThrottlesButAlwaysShowsTheEnd) {
  auto step = std::make_shared<RecordingStep>();
  HttpProgressNotificationProxy proxy("Up", step, 60000);
  // Only the report for i = 1 gets through, as no report came before it; the next eight fall
  // within the interval.
  for (int i = 1; i <= 9; ++i) proxy.OnProgress(Download(i, 10));
  proxy.OnProgress(Download(10, 10));
  EXPECT_EQ(step->messages.size(), 2u);  // the first and the last
}

TEST(HttpProgressProxyTest, CancelStopsTheTransfer) {
  auto step = std::make_shared<RecordingStep>();
  HttpProgressNotificationProxy proxy("Downloading", step, 60000);
  proxy.OnProgress(Download(1, 10));
  step->canceled = true;
  try {
    proxy.OnProgress(Download(2, 10));  // throttled, still checked
    ADD_FAILURE() << "not stopped";
  } catch (const EAbort& e) {
    EXPECT_EQ(e.Message(), "Download stopped by the user");
    EXPECT_STREQ(e.ClassName(), "EAbort");
  }
  // Checked while the proxy still lives, so this one Finish comes from the cancel and not from the
  // destructor.
  EXPECT_EQ(step->finished, 1);
}

TEST(HttpProgressProxyTest, WithoutANotificationNothingHappens) {
  HttpProgressNotificationProxy proxy("Downloading", nullptr);
  EXPECT_NO_THROW(proxy.OnProgress(Download(5, 10)));
  EXPECT_NO_THROW(proxy.Callback()(Download(10, 10)));
}

}  // namespace
}  // namespace kavo
