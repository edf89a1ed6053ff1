#pragma once
// Worker threads that talk to the local agent service (clients/
// local_service.h) and report to the main thread through the synchronise
// queue (platform/synchronize.h): their notify events run on the main
// thread while it pumps CheckSynchronize, with the thread waiting, so the
// state a callback reads is stable.
//
// PollKavoserviceThread long-polls one endpoint ("events.json",
// "tasks.json") on a kept connection: first "<url>?max_events_count=1",
// then "<url>?last_read_event_id=<id>&timeout=<PollTimeoutMS>". Each answer
// is notified, then the thread pauses 200 ms; a 408 (a long poll that found
// nothing) is polled again at once; any other failure drops the token,
// notifies IsOK false with "<class> <message>", starts again from
// "max_events_count=1" and pauses 3000 ms. Abort ends a pending poll at
// once (the transport's abort), drops a pending notification and cuts the
// pauses short, so that the owner's Abort and join never wait long.
//
// CheckKavoservice (one call), RunKavoService (restart of the service),
// TriggerKavoserviceAction (one call with a result) start at once and keep
// themselves alive until they ended. WatchdogThread kills the process when
// it is not kicked in time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/string_array.h"
#include "clients/http_context.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/synchronize.h"

namespace kavo {

class KavoCookieManager;
class PollKavoserviceThread;

using OnGetAuthToken = std::function<std::string()>;
using OnPollNotify = std::function<void(PollKavoserviceThread& sender)>;

inline constexpr int64_t kPollNotifyPauseMS = 200;
inline constexpr int64_t kPollErrorPauseMS = 150;
inline constexpr int64_t kPollRetryPauseMS = 3000;

class PollKavoserviceThread {
 public:
  // Created suspended (Start starts it). `poll_timeout_ms` below 0 means
  // kavoservice_poll_timeout seconds, `request_timeout_ms` below 0
  // kavoservice_timeout seconds; the request time-out is raised to
  // poll_timeout_ms + 1000 when it is not above it.
  PollKavoserviceThread(std::string url, OnPollNotify on_notify, int64_t request_timeout_ms,
                        int64_t poll_timeout_ms, OnGetAuthToken on_get_auth_token = {});
  // Aborts and joins the thread (a derived class adds no field its
  // Execute uses, or stops the thread in its own destructor).
  virtual ~PollKavoserviceThread();
  PollKavoserviceThread(const PollKavoserviceThread&) = delete;
  PollKavoserviceThread& operator=(const PollKavoserviceThread&) = delete;

  void Start();
  // A different token is stored and the kept connection closed; an empty
  // one makes the next request fetch a new local token.
  void SetAuthToken(const std::string& token);
  // Main thread only (the notify event runs there).
  void SetOnNotify(OnPollNotify on_notify) { on_notify_ = std::move(on_notify); }
  // Ends a pending poll at once and the thread soon after. Any thread.
  void Abort();
  // Waits for the thread to end (Abort first).
  void WaitFor() { thread_.Join(); }
  bool Terminated() const { return thread_.Terminated(); }
  bool Finished() const { return thread_.Finished(); }
  // True while a long poll ("last_read_event_id=") waits for the service:
  // the thread holds no answer and has none on its way to the main thread.
  // Entering it wakes the main thread (WakeMainThread). Any thread.
  bool InLongPoll() const { return in_long_poll_.load(); }

  // What the notify event reads.
  const std::string& Url() const { return url_; }
  int32_t LastEventId() const { return last_event_id_; }
  bool IsOK() const { return is_ok_; }
  const std::string& Message() const { return message_; }
  const Json& Events() const { return events_; }
  std::string AuthToken() const;
  int64_t PollTimeoutMS() const { return poll_timeout_ms_; }
  int64_t RequestTimeoutMS() const { return request_timeout_ms_; }

 protected:
  virtual void Execute();
  // Runs the notify event on the main thread and waits for it; false when
  // the thread was aborted first.
  bool Notify();
  // The token of the next request: from OnGetAuthToken when set, else the
  // stored one, else a new local token (stored).
  std::string TakeAuthToken();
  // The request on the kept connection; an empty body gives null. An abort
  // during the request gives null without error.
  Json CheckEvents(const std::string& path);
  // Sleeps unless aborted meanwhile; false when aborted.
  bool Pause(int64_t ms);
  void SetResult(bool ok, std::string message, Json events);

  WorkerThread& thread() { return thread_; }

 private:
  HttpResponse Request(const std::string& path, const std::string& post_data);
  void OnAbort();
  void HandleError(const std::exception& error);

  const std::string url_;
  OnPollNotify on_notify_;
  OnGetAuthToken on_get_auth_token_;
  int64_t request_timeout_ms_;
  int64_t poll_timeout_ms_;

  int32_t last_event_id_ = -1;
  std::atomic<bool> in_long_poll_{false};
  bool is_ok_ = false;
  std::string message_;
  Json events_;

  mutable std::mutex lock_;  // auth_token_, transport_, aborted_
  std::string auth_token_;
  std::shared_ptr<HttpTransport> transport_;
  bool aborted_ = false;
  std::condition_variable wake_;

  // Last: aborted and joined before the fields it uses go.
  WorkerThread thread_;
};

// One call of a service endpoint (KAVOLocalJsonGetSO) on a thread; frees
// itself when done.
class CheckKavoservice : public PollKavoserviceThread {
 public:
  static constexpr int64_t kPollTimeoutMS = 60000;
  // Starts at once; the caller need not keep the result.
  static std::shared_ptr<CheckKavoservice> Create(std::string url, OnPollNotify on_notify,
                                                  int64_t request_timeout_ms, OnGetAuthToken on_get_auth_token = {});

 protected:
  void Execute() override;

 private:
  using PollKavoserviceThread::PollKavoserviceThread;
  std::shared_ptr<CheckKavoservice> self_;
};

enum class KavoServiceState { wssStopped, wssStarting, wssRunning, wssStopping };

// Restart (or the record of a stop) of the local agent service.
class RunKavoService {
 public:
  using OnNotify = std::function<void(RunKavoService& sender)>;
  // Starts at once and keeps itself alive until it ended.
  static std::shared_ptr<RunKavoService> Create(OnNotify on_notify, bool restart);
  // The command of a restart (an argument vector: no shell).
  static const StringArray& RestartCommand();

  KavoServiceState State() const { return state_; }
  bool Restart() const { return restart_; }
  const std::string& StatusText() const { return status_text_; }
  void WaitFor() { thread_.Join(); }

 private:
  RunKavoService(OnNotify on_notify, bool restart) : on_notify_(std::move(on_notify)), restart_(restart) {}
  void Execute();
  void Notify();

  OnNotify on_notify_;
  bool restart_;
  KavoServiceState state_ = KavoServiceState::wssStopped;
  std::string status_text_;
  std::string auth_token_;
  std::shared_ptr<RunKavoService> self_;
  WorkerThread thread_;
};

// One call of a service endpoint with its result.
class TriggerKavoserviceAction {
 public:
  using OnNotify = std::function<void(TriggerKavoserviceAction& sender)>;
  // Starts at once and keeps itself alive until it ended.
  static std::shared_ptr<TriggerKavoserviceAction> Create(std::string action, OnNotify on_notify,
                                                          std::string auth_token, OnAuthorize on_authorize = {},
                                                          std::shared_ptr<KavoCookieManager> cookie_manager = {},
                                                          int32_t timeout_ms = 0);
  const std::string& Action() const { return action_; }
  // The answer; null after an error.
  const Json& Result() const { return result_; }
  void WaitFor() { thread_.Join(); }

 private:
  TriggerKavoserviceAction() = default;
  void Execute();

  std::string action_;
  OnNotify on_notify_;
  std::string auth_token_;
  OnAuthorize on_authorize_;
  std::shared_ptr<KavoCookieManager> cookie_manager_;
  int32_t timeout_ms_ = 0;
  Json result_;
  std::shared_ptr<TriggerKavoserviceAction> self_;
  WorkerThread thread_;
};

// Kills the own process (SIGKILL) when Kick was not called for longer than
// the time-out; checks every 2 s.
class WatchdogThread {
 public:
  static constexpr int64_t kCheckIntervalMS = 2000;
  explicit WatchdogThread(int64_t timeout_ms);
  ~WatchdogThread();
  WatchdogThread(const WatchdogThread&) = delete;
  WatchdogThread& operator=(const WatchdogThread&) = delete;
  void Kick();

 private:
  int64_t timeout_ms_;
  std::mutex lock_;
  std::condition_variable wake_;
  int64_t last_kick_ = 0;
  bool stopping_ = false;
  WorkerThread thread_;
};

}  // namespace kavo
