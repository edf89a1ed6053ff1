// The local-service threads against the fake service
// (tests/servers/local_service.py), plain HTTP, one instance per process.

#include "clients/local_service_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/identity.h"
#include "base/settings.h"
#include "platform/monotonic_clock.h"
#include "platform/synchronize.h"
#include "support/local_service_fake.h"

namespace kavo {
namespace {

using testing::FakeLocalService;

// Pumps the synchronise queue until `done` or 30 s; false on time-out.
bool PumpUntil(const std::function<bool()>& done) {
  const int64_t deadline = MonotonicMs() + 30000;
  while (!done()) {
    if (MonotonicMs() > deadline) return false;
    CheckSynchronize(20);
  }
  return true;
}

struct Notified {
  bool ok;
  int32_t last_event_id;
  std::string message;
  Json events;
};

// A notify event that records what the sender shows.
OnPollNotify RecordInto(std::vector<Notified>& notified) {
  return [&notified](PollKavoserviceThread& sender) {
    notified.push_back({sender.IsOK(), sender.LastEventId(), sender.Message(), sender.Events()});
  };
}

class LocalServiceThreads : public testing::FakeLocalServiceTest<FakeLocalService::kPlain> {
 protected:
  // The events.json requests received.
  static std::vector<Json> PollRequests() {
    std::vector<Json> polls;
    for (const Json& request : fake_->Requests()) {
      if (request["path"] == "events.json") polls.push_back(request);
    }
    return polls;
  }
  static size_t TokenRequests() {
    size_t count = 0;
    for (const Json& request : fake_->Requests()) count += request["path"] == "localtoken" ? 1 : 0;
    return count;
  }
};

TEST_F(LocalServiceThreads, RequestTimeoutRule) {
  struct Case {
    int32_t service_timeout_s, poll_timeout_s;
    int64_t request_ms, poll_ms;
    int64_t expected_request_ms, expected_poll_ms;
  };
  const std::vector<Case> cases = {
      {10, 50, -1, -1, 51000, 50000},
      {120, 50, -1, -1, 120000, 50000},
      {10, 50, 5000, 2000, 5000, 2000},
      {10, 50, 3000, 2000, 3000, 2000},  // 2000 + 1000 is not below 3000
      {10, 50, 2000, 2000, 3000, 2000},
  };
  for (const Case& test : cases) {
    KavoSettings::Instance().kavoservice_timeout = test.service_timeout_s;
    KavoSettings::Instance().kavoservice_poll_timeout = test.poll_timeout_s;
    PollKavoserviceThread thread("events.json", {}, test.request_ms, test.poll_ms);
    EXPECT_EQ(thread.RequestTimeoutMS(), test.expected_request_ms) << test.service_timeout_s << " " << test.request_ms;
    EXPECT_EQ(thread.PollTimeoutMS(), test.expected_poll_ms);
  }
}

// The poll sequence: answers, an empty array, the object form, a 408 polled
// again at once, a 401 that drops the token and starts over.
TEST_F(LocalServiceThreads, PollSequence) {
  fake_->Events("events.json", Json::array({
                                   {{"json", Json::array({{{"id", 40}}, {{"id", 41}}})}},
                                   {{"json", Json::array()}},
                                   {{"json", {{"last_event_id", 7}}}},
                                   {{"status", 408}},
                                   {{"status", 401}, {"body", "expired"}},
                               }));
  std::vector<Notified> notified;
  PollKavoserviceThread thread("events.json", RecordInto(notified), -1, -1);
  thread.Start();
  // After the 401: a new token, then the first form again.
  ASSERT_TRUE(PumpUntil([&] { return PollRequests().size() >= 6; })) << fake_->Requests().dump();
  thread.Abort();
  thread.WaitFor();

  ASSERT_EQ(notified.size(), 4u);
  EXPECT_TRUE(notified[0].ok);
  EXPECT_EQ(notified[0].last_event_id, 41);
  EXPECT_EQ(notified[0].events.size(), 2u);
  EXPECT_TRUE(notified[1].ok);
  EXPECT_EQ(notified[1].last_event_id, 41);
  EXPECT_EQ(notified[1].events, Json::array());
  EXPECT_EQ(notified[2].last_event_id, 7);
  EXPECT_FALSE(notified[3].ok);
  EXPECT_TRUE(notified[3].events.is_null());
  EXPECT_EQ(notified[3].message.rfind("EHTTPException Client ", 0), 0u) << notified[3].message;

  const std::vector<Json> polls = PollRequests();
  const std::vector<std::string> expected = {
      "max_events_count=1",
      "last_read_event_id=41&timeout=50000",
      "last_read_event_id=41&timeout=50000",
      "last_read_event_id=7&timeout=50000",
      "last_read_event_id=7&timeout=50000",  // after the 408
      "max_events_count=1",                  // after the 401
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(polls[i]["query"], expected[i]) << i;
  const std::string bearer = "Bearer local-" + GetUserAtDomain();
  for (const Json& poll : polls) EXPECT_EQ(testing::RequestHeader(poll, "Authorization"), bearer);
  EXPECT_EQ(TokenRequests(), 2u);
  // The 408 is polled again without the pause of a notification; the 401
  // is followed by the pause of 3 s.
  EXPECT_GE(polls[5]["time"].get<double>() - polls[4]["time"].get<double>(), 3.0);
}

TEST_F(LocalServiceThreads, TokenProviderIsAskedForEachRequest) {
  int asked = 0;
  fake_->Events("events.json", Json::array({{{"json", Json::array({{{"id", 1}}})}}}));
  bool seen = false;
  PollKavoserviceThread thread(
      "events.json", [&](PollKavoserviceThread&) { seen = true; }, -1, -1,
      [&] { return "provided-" + std::to_string(++asked); });
  thread.Start();
  ASSERT_TRUE(PumpUntil([&] { return seen && PollRequests().size() >= 2; }));
  thread.Abort();
  thread.WaitFor();
  const std::vector<Json> polls = PollRequests();
  EXPECT_EQ(testing::RequestHeader(polls[0], "Authorization"), "Bearer provided-1");
  EXPECT_EQ(testing::RequestHeader(polls[1], "Authorization"), "Bearer provided-2");
  EXPECT_EQ(TokenRequests(), 0u);
  EXPECT_EQ(thread.AuthToken(), "provided-2");
}

// Abort wakes a poll waiting 50 s at the service, without an error
// notification.
TEST_F(LocalServiceThreads, AbortEndsAPendingLongPoll) {
  fake_->Events("events.json", Json::array({{{"json", Json::array({{{"id", 3}}})}}}));
  std::vector<Notified> notified;
  PollKavoserviceThread thread("events.json", RecordInto(notified), -1, -1);
  thread.Start();
  ASSERT_TRUE(PumpUntil([&] { return PollRequests().size() >= 2; }));
  const int64_t start = MonotonicMs();
  thread.Abort();
  thread.WaitFor();
  EXPECT_LT(MonotonicMs() - start, 20000);  // far below the 50 s of the poll
  while (CheckSynchronize(0)) {
  }
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_TRUE(notified[0].ok);
}

// Between its answers the thread shows its long poll under way, and
// entering it wakes the main thread: a lost wake would wait a whole day.
TEST_F(LocalServiceThreads, ALongPollUnderWayIsShownAndWakesTheMainThread) {
  constexpr int64_t kDayMS = int64_t{24} * 3600 * 1000;
  fake_->Events("events.json", Json::array({{{"json", Json::array({{{"id", 3}}})}}}));
  bool seen = false;
  bool in_long_poll_while_notifying = true;
  PollKavoserviceThread thread(
      "events.json",
      [&](PollKavoserviceThread& sender) {
        seen = true;
        in_long_poll_while_notifying = sender.InLongPoll();
      },
      -1, -1);
  EXPECT_FALSE(thread.InLongPoll());
  thread.Start();
  while (!seen || !thread.InLongPoll()) CheckSynchronize(kDayMS);
  EXPECT_FALSE(in_long_poll_while_notifying);
  ASSERT_TRUE(PumpUntil([&] { return PollRequests().size() >= 2; }));
  EXPECT_EQ(PollRequests()[1]["query"], std::string("last_read_event_id=3&timeout=50000"));
  thread.Abort();
  thread.WaitFor();
  EXPECT_FALSE(thread.InLongPoll());
}

// A thread blocked in the synchronise call (the main thread does not pump)
// is aborted and joined without a hang, again and again.
TEST_F(LocalServiceThreads, AbortWhileWaitingInSynchronize) {
  for (int round = 0; round < 20; ++round) {
    fake_->Reset();
    fake_->Events("events.json", Json::array({{{"json", Json::array({{{"id", round}}})}}}));
    bool called = false;
    auto thread = std::make_unique<PollKavoserviceThread>(
        "events.json", [&](PollKavoserviceThread&) { called = true; }, -1, -1, [] { return std::string("t"); });
    thread->Start();
    // Wait (without pumping) until the answer was received.
    const int64_t deadline = MonotonicMs() + 10000;
    while (fake_->Requests().empty() && MonotonicMs() < deadline) usleep(2000);
    if (round % 2 == 0) usleep(20000);
    thread->Abort();
    thread->WaitFor();
    thread.reset();
    while (CheckSynchronize(0)) {
    }
    EXPECT_FALSE(called) << round;
  }
}

TEST_F(LocalServiceThreads, CheckAndTrigger) {
  fake_->Script("ping", Json::array({{{"status", 200}, {"body", R"({"version":"1.0"})"}}}));
  bool checked = false;
  Json events;
  CheckKavoservice::Create(
      "ping",
      [&](PollKavoserviceThread& sender) {
        checked = sender.IsOK();
        events = sender.Events();
      },
      -1);
  ASSERT_TRUE(PumpUntil([&] { return !events.is_null(); }));
  EXPECT_TRUE(checked);
  EXPECT_EQ(events["version"], "1.0");

  Json result;
  bool done = false;
  TriggerKavoserviceAction::Create(
      "action.json?x=1",
      [&](TriggerKavoserviceAction& sender) {
        result = sender.Result();
        done = true;
      },
      "tok");
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(result["path"], "action.json");
  EXPECT_EQ(testing::RequestHeader(result, "Authorization"), "Bearer tok");

  // A refused call gives a null result.
  fake_->Script("refused.json", Json::array({{{"status", 403}}}));
  done = false;
  result = Json::object();
  TriggerKavoserviceAction::Create(
      "refused.json",
      [&](TriggerKavoserviceAction& sender) {
        result = sender.Result();
        done = true;
      },
      "tok");
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_TRUE(result.is_null());
}

TEST_F(LocalServiceThreads, StopRecordsTheStates) {
  std::vector<std::pair<KavoServiceState, std::string>> states;
  bool done = false;
  RunKavoService::Create(
      [&](RunKavoService& sender) {
        states.emplace_back(sender.State(), sender.StatusText());
        done = sender.State() == KavoServiceState::wssStopped;
      },
      false);
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].second, "KAVOService is stopping");
  EXPECT_EQ(states[1].second, "KAVOService stopped");
  EXPECT_EQ(RunKavoService::RestartCommand(), (StringArray{"sudo", "systemctl", "restart", "kavoservice"}));
}

// The watchdog kills its process when not kicked; a kicked one does not.
TEST(WatchdogThread, KillsTheProcessWhenNotKicked) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WatchdogThread watchdog(100);
    for (int i = 0; i < 30; ++i) usleep(200000);  // 6 s: far past the time-out
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }

  WatchdogThread kicked(60000);
  kicked.Kick();
}

}  // namespace
}  // namespace kavo
