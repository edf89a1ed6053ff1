/*
 * Keeps slow calls to the local service off the main thread. In the polling class, Execute loops
 * over CheckEvents, which goes through Request, then stores the answer with SetResult and hands it
 * over with Notify. The worker writes result fields without a lock, because Notify blocks it while
 * the main-thread callback reads them; lock_ covers just the token, the transport and the abort
 * flag. The one-shot classes hold a shared pointer to themselves, set before their thread starts
 * and released as the last step of Execute. The watchdog stands apart and shares no state with the
 * others.
 */
#include "clients/local_service_threads.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "base/errors.h"
#include "base/processes.h"
#include "base/settings.h"
#include "clients/http_cookies.h"
#include "clients/local_service.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/monotonic_clock.h"
#include "resources/local_service_messages.h"

namespace kavo {

namespace {

// Used when the setting is zero or negative, so a missing value cannot produce a poll without
// waiting time.
constexpr int64_t kDefaultPollTimeoutS = 50;
// Added to the poll time-out for the connection's keep-alive: a poll of 50000 ms gives 60000 ms,
// so the connection outlasts one full poll.
constexpr int64_t kKeepAliveMarginMS = 10000;
constexpr int64_t kRequestTimeoutMarginMS = 1000;

// Marks a long poll under way for the owner's main thread, which waits for
// both poll threads to be back in theirs before it stops listening: the
// mark is set (and the main thread woken) before the request, and cleared
// when it returned, before its answer is handed over.
class LongPollMark {
 public:
  LongPollMark(std::atomic<bool>& flag, bool long_poll) : flag_(flag), set_(long_poll) {
    if (!set_) return;
    // The flag goes up before the wake; in the other order the main thread could wake, still read
    // false and go back to waiting.
    flag_.store(true);
    WakeMainThread();
  }
  ~LongPollMark() {
    if (set_) flag_.store(false);
  }
  // A copy would clear the flag a second time, possibly while another poll is under way.
  LongPollMark(const LongPollMark&) = delete;
  LongPollMark& operator=(const LongPollMark&) = delete;

 private:
  std::atomic<bool>& flag_;
  bool set_;
};

}  // namespace

// ---------------------------------------------------------------------------
// PollKavoserviceThread

PollKavoserviceThread::PollKavoserviceThread(std::string url, OnPollNotify on_notify, int64_t request_timeout_ms,
                                             int64_t poll_timeout_ms, OnGetAuthToken on_get_auth_token)
    : url_(std::move(url)), on_notify_(std::move(on_notify)), on_get_auth_token_(std::move(on_get_auth_token)) {
  // The poll time-out is settled first because the lower bound of the request time-out is computed
  // from it.
  if (poll_timeout_ms < 0) {
    const int64_t seconds = KavoSettings::Instance().kavoservice_poll_timeout;
    poll_timeout_ms = (seconds > 0 ? seconds : kDefaultPollTimeoutS) * 1000;
  }
  if (request_timeout_ms < 0) request_timeout_ms = LocalServiceDefaultTimeoutMS();
  // The client must wait longer than the service holds the poll, or it would give up before the
  // answer. With poll 50000 and request 10000, 51000 >= 10000 raises the request time-out to
  // 51000; with 120000 it stays as it is.
  if (poll_timeout_ms + kRequestTimeoutMarginMS >= request_timeout_ms) {
    request_timeout_ms = poll_timeout_ms + kRequestTimeoutMarginMS;
  }
  request_timeout_ms_ = request_timeout_ms;
  poll_timeout_ms_ = poll_timeout_ms;
}

PollKavoserviceThread::~PollKavoserviceThread() {
  // thread_, the last member, goes first: it aborts and joins the thread
  // (or detaches it when this runs on that thread) while the fields it
  // uses still exist.
  KAVO_LOG(kDebug, "TPollKavoserviceThread.Destroy for %", url_);
}

void PollKavoserviceThread::Start() {
  thread_.Start([this](WorkerThread&) { Execute(); }, [this] { OnAbort(); });
}

void PollKavoserviceThread::SetAuthToken(const std::string& token) {
  std::lock_guard lock(lock_);
  // Setting the same token again returns early and so keeps the open connection.
  if (token == auth_token_) return;
  auth_token_ = token;
  // A request under way keeps its own reference and ends normally.
  transport_.reset();
}

std::string PollKavoserviceThread::AuthToken() const {
  std::lock_guard lock(lock_);
  return auth_token_;
}

void PollKavoserviceThread::Abort() { thread_.Abort(); }

void PollKavoserviceThread::OnAbort() {
  // Setting aborted_ under the lock means Pause cannot miss the wake between testing its predicate
  // and sleeping, and Request sees either the flag or an already aborted transport.
  std::lock_guard lock(lock_);
  aborted_ = true;
  if (transport_) transport_->Abort();
  wake_.notify_all();
}

bool PollKavoserviceThread::Pause(int64_t ms) {
  std::unique_lock lock(lock_);
  // wait_for returns the predicate's value, so a full sleep yields true and an abort, even one
  // made before the call, yields false at once.
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return aborted_; });
}

bool PollKavoserviceThread::Notify() {
  if (thread_.Terminated()) return false;
  return thread_.Synchronize([this] {
    if (on_notify_) on_notify_(*this);
  });
}

void PollKavoserviceThread::SetResult(bool ok, std::string message, Json events) {
  is_ok_ = ok;
  message_ = std::move(message);
  events_ = std::move(events);
}

// Stores the token directly rather than through SetAuthToken, which would drop the transport that
// Request has just picked up. The provider, too, is called without the lock, so it may call
// AuthToken or SetAuthToken without deadlock.
std::string PollKavoserviceThread::TakeAuthToken() {
  if (on_get_auth_token_) {
    std::string token = on_get_auth_token_();
    std::lock_guard lock(lock_);
    auth_token_ = token;
    return token;
  }
  {
    std::lock_guard lock(lock_);
    if (!auth_token_.empty()) return auth_token_;
  }
  // The exchange may take a request time-out: not under the lock.
  std::string token = GetLocalServiceToken();
  std::lock_guard lock(lock_);
  auth_token_ = token;
  return token;
}

HttpResponse PollKavoserviceThread::Request(const std::string& path, const std::string& post_data) {
  HttpResponse response;
  if (thread_.Terminated()) return response;
  KAVO_LOG(kDebug, "CheckEvents.KAVOLocalGet % timeoutMS %", path, request_timeout_ms_);
  const std::string url = GetLocalServiceBaseURL(path);
  std::shared_ptr<HttpTransport> transport;
  try {
    {
      std::lock_guard lock(lock_);
      // Created on first use and again after SetAuthToken or a failed request has dropped it;
      // otherwise the same transport serves the next poll.
      if (!transport_) {
        HttpTransportOptions options;
        if (auto tls = LocalServiceTlsOptions(url)) options.tls = std::move(*tls);
        options.timeout_ms = request_timeout_ms_;
        options.keep_alive_ms = poll_timeout_ms_ + kKeepAliveMarginMS;
        transport_ = std::make_shared<HttpTransport>(std::move(options));
      }
      transport = transport_;
      // An abort between the check above and here still reaches this
      // transport: it is marked before the request starts.
      if (aborted_) transport->Abort();
    }
    // Runs after the block above has released lock_, since TakeAuthToken locks the same
    // non-recursive mutex.
    const std::string token = TakeAuthToken();
    HttpRequest request;
    request.url = url;
    if (!post_data.empty()) {
      request.method = "POST";
      request.content_type = "application/json";
      request.body = post_data;
    }
    if (!token.empty()) {
      std::string value = "Bearer ";
      value += token;
      request.headers.emplace_back("Authorization", std::move(value));
    }
    try {
      // Sent without holding lock_: OnAbort needs that lock to reach the transport and end this
      // call.
      response = transport->Send(request);
    } catch (const EHttpAborted&) {
      KAVO_LOG(kDebug, "Aborted OK");
      // An abort is turned into an empty 204, so callers see a null answer instead of an exception
      // and no error is notified.
      response.Clear();
      response.url = url;
      response.status = 204;
      return response;
    }
    KAVO_LOG(kDebug, "Result: % % %", path, response.status, response.body.substr(0, 255));
    // A 404 on an aborted transport counts as part of the abort and is let through; other error
    // statuses become exceptions that Execute sorts out.
    if (!(response.status == 404 && transport->Aborted())) response.RaiseForStatus();
    return response;
  } catch (const std::exception& error) {
    KAVO_LOG(kDebug, "Error %", error.what());
    std::lock_guard lock(lock_);
    // Drops the transport just used, but not a newer one that may have been stored after
    // SetAuthToken ran during the request.
    if (transport_ == transport) transport_.reset();
    throw;
  }
}

Json PollKavoserviceThread::CheckEvents(const std::string& path) {
  return LocalServiceJsonBody(path, Request(path, {}).body);
}

void PollKavoserviceThread::HandleError(const std::exception& error) {
  // Emptying the token also closes the connection, so the retry authenticates afresh, as needed
  // after a 401.
  SetAuthToken({});
  // The short pause gives an abort time to arrive, in which case the error is neither logged nor
  // notified.
  if (!Pause(kPollErrorPauseMS) || thread_.Terminated()) return;
  KAVO_LOG(kError, kRsUnexpectedKavoserviceError, url_, error.what());
  std::string message = ExceptionClassName(error);
  message += ' ';
  message += error.what();
  SetResult(false, std::move(message), Json());
  Notify();
  // Reset after Notify, so the callback still reads the id at which polling failed; -1 makes the
  // next request use the first form.
  last_event_id_ = -1;
  Pause(kPollRetryPauseMS);
}

void PollKavoserviceThread::Execute() {
  while (!thread_.Terminated()) {
    try {
      // Clears the previous events but keeps is_ok_, so a waiting thread still shows the outcome
      // of its last poll.
      SetResult(is_ok_, std::string(kRsWaitingForKavoservice), Json());
      // Zero is a valid id and leads to a long poll; only negative values mean that no event is
      // known.
      const bool long_poll = last_event_id_ >= 0;
      std::string path =
          long_poll ? FormatUtf8("%?last_read_event_id=%&timeout=%", url_, last_event_id_, poll_timeout_ms_)
                    : FormatUtf8("%?max_events_count=1", url_);
      Json answer;
      {
        LongPollMark mark(in_long_poll_, long_poll);
        answer = CheckEvents(path);
      }
      // An aborted request also returns null; leaving here keeps it from being reported as a
      // successful answer.
      if (thread_.Terminated()) break;
      // The last element supplies the next id: [{"id":40},{"id":41}] gives 41. An empty array
      // leaves the id as it was.
      if (answer.is_array() && !answer.empty()) {
        const Json& last = answer.back();
        if (last.is_object() && last.contains("id") && last["id"].is_number_integer()) {
          last_event_id_ = last["id"].get<int32_t>();
        }
      } else if (answer.is_object() && answer.contains("last_event_id") &&
                 answer["last_event_id"].is_number_integer()) {
        last_event_id_ = answer["last_event_id"].get<int32_t>();
      }
      SetResult(true, message_, std::move(answer));
      KAVO_LOG(kDebug, "TPollKavoserviceThread.Execute for %: notify GUI", url_);
      if (Notify()) Pause(kPollNotifyPauseMS);
    } catch (const EHTTPException& error) {
      // The id and token are kept, so the same long poll is repeated without notification or
      // pause.
      if (error.Response().status == 408) continue;
      HandleError(error);
    } catch (const std::exception& error) {
      HandleError(error);
    }
  }
}

// ---------------------------------------------------------------------------
// CheckKavoservice

std::shared_ptr<CheckKavoservice> CheckKavoservice::Create(std::string url, OnPollNotify on_notify,
                                                           int64_t request_timeout_ms,
                                                           OnGetAuthToken on_get_auth_token) {
  std::shared_ptr<CheckKavoservice> check(new CheckKavoservice(
      std::move(url), std::move(on_notify), request_timeout_ms, kPollTimeoutMS, std::move(on_get_auth_token)));
  check->self_ = check;
  // Started only once the object is complete and self_ is set: Execute is virtual, and its end
  // moves self_ out.
  check->Start();
  return check;
}

void CheckKavoservice::Execute() {
  try {
    const std::string token = TakeAuthToken();
    Json events = KAVOLocalJsonGetSO(Url(), token, {}, {}, RequestTimeoutMS());
    SetResult(true, Message(), std::move(events));
  } catch (const std::exception& error) {
    SetResult(false, error.what(), Json());
    SetAuthToken({});
  }
  KAVO_LOG(kDebug, "CheckKavoservice running:%", IsOK() ? 1 : 0);
  Notify();
  // The last reference may be this one: the thread detaches itself then.
  std::shared_ptr<CheckKavoservice> self = std::move(self_);
}

// ---------------------------------------------------------------------------
// RunKavoService

const StringArray& RunKavoService::RestartCommand() {
  static const StringArray command = {"sudo", "systemctl", "restart", "kavoservice"};
  return command;
}

std::shared_ptr<RunKavoService> RunKavoService::Create(OnNotify on_notify, bool restart) {
  std::shared_ptr<RunKavoService> run(new RunKavoService(std::move(on_notify), restart));
  run->self_ = run;
  // A raw pointer is enough here, as self_ keeps the object alive until Execute lets go of it.
  run->thread_.Start([raw = run.get()](WorkerThread&) { raw->Execute(); });
  return run;
}

void RunKavoService::Notify() {
  thread_.Synchronize([this] {
    if (on_notify_) on_notify_(*this);
  });
}

void RunKavoService::Execute() {
  try {
    if (restart_) {
      status_text_ = kRswssStarting;
      state_ = KavoServiceState::wssStarting;
      Notify();
      const ProcessResult result = RunProcess(RestartCommand());
      if (result.exit_code != 0) {
        throw EKavoException(FormatUtf8(kRsKavoserviceRestartFailed,
                                        result.exit_code, result.output));
      }
      state_ = KavoServiceState::wssRunning;
      status_text_ = kRswssRunning;
    } else {
      // The stop branch runs no command; it just reports the two states in turn.
      status_text_ = kRswssStopping;
      state_ = KavoServiceState::wssStopping;
      Notify();
      state_ = KavoServiceState::wssStopped;
      status_text_ = kRswssStopped;
    }
  } catch (const std::exception& error) {
    // A failed restart is reported through the text, while state_ keeps its last value. The
    // service is then asked to restart itself; if that fails too, it is only logged and the first
    // error stays in the text.
    status_text_ = "ERROR: ";
    status_text_ += error.what();
    try {
      if (auth_token_.empty()) auth_token_ = GetLocalServiceToken();
      KAVOLocalJsonGetSO("kavoservicerestart.json", auth_token_, {}, {}, 0);
    } catch (const std::exception& restart_error) {
      KAVO_LOG(kDebug, "kavoservicerestart.json failed: %", restart_error.what());
    }
  }
  Notify();
  std::shared_ptr<RunKavoService> self = std::move(self_);
}

// ---------------------------------------------------------------------------
// TriggerKavoserviceAction

std::shared_ptr<TriggerKavoserviceAction> TriggerKavoserviceAction::Create(
    std::string action, OnNotify on_notify, std::string auth_token, OnAuthorize on_authorize,
    std::shared_ptr<KavoCookieManager> cookie_manager, int32_t timeout_ms) {
  std::shared_ptr<TriggerKavoserviceAction> trigger(new TriggerKavoserviceAction());
  trigger->action_ = std::move(action);
  trigger->on_notify_ = std::move(on_notify);
  trigger->auth_token_ = std::move(auth_token);
  trigger->on_authorize_ = std::move(on_authorize);
  trigger->cookie_manager_ = std::move(cookie_manager);
  trigger->timeout_ms_ = timeout_ms;
  trigger->self_ = trigger;
  // Started after the fields are filled, because Execute reads them without a lock.
  trigger->thread_.Start([raw = trigger.get()](WorkerThread&) { raw->Execute(); });
  return trigger;
}

void TriggerKavoserviceAction::Execute() {
  try {
    if (auth_token_.empty()) auth_token_ = GetLocalServiceToken();
    result_ = KAVOLocalJsonGetSO(action_, auth_token_, {}, {}, timeout_ms_, on_authorize_, cookie_manager_.get());
  } catch (const std::exception& error) {
    KAVO_LOG(kDebug, "TriggerKavoserviceAction % failed: %", action_, error.what());
    // A null result marks the failure, and the callback below runs in either case.
    result_ = Json();
  }
  thread_.Synchronize([this] {
    if (on_notify_) on_notify_(*this);
  });
  std::shared_ptr<TriggerKavoserviceAction> self = std::move(self_);
}

// ---------------------------------------------------------------------------
// WatchdogThread

WatchdogThread::WatchdogThread(int64_t timeout_ms) : timeout_ms_(timeout_ms), last_kick_(MonotonicMs()) {
  thread_.Start(
      [this](WorkerThread& self) {
        SetCurrentThreadName("watchdog");
        std::unique_lock lock(lock_);
        while (!self.Terminated() && !stopping_) {
          // Tested once per interval, so the kill can come late: with a time-out of 100 ms the
          // first test passes and the next follows about 2000 ms later.
          if (MonotonicMs() - last_kick_ > timeout_ms_) {
            KAVO_LOG(kWarning, "TWatchdogThread.Harakiri");
            // SIGKILL cannot be caught and runs no cleanup, so buffered log lines must be written
            // out first.
            MainLog().Flush();
            ::kill(::getpid(), SIGKILL);
          }
          // The wait releases lock_, which lets Kick update the time; stopping_ ends it early so
          // that the destructor need not sit out the interval.
          wake_.wait_for(lock, std::chrono::milliseconds(kCheckIntervalMS), [this] { return stopping_; });
        }
      },
      [this] {
        std::lock_guard lock(lock_);
        stopping_ = true;
        wake_.notify_all();
      });
}

WatchdogThread::~WatchdogThread() {
  thread_.Abort();
  thread_.Join();
}

void WatchdogThread::Kick() {
  std::lock_guard lock(lock_);
  last_kick_ = MonotonicMs();
}

}  // namespace kavo
