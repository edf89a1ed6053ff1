// Service mode: the words the local agent service carries out. Most of them
// queue a task (install, remove, update, ...); the tool then follows the
// service's events and task list through the two poll threads until none of
// its tasks is running or pending. A few only ask the service something
// (tasks, list, show, search, ping) or cancel tasks.
//
// The poll threads hand their answers to this (main) thread, which runs
// OnServiceEvent and OnServiceTasks while it pumps the synchronise queue in
// the waiting loop; nothing else touches the task lists meanwhile.

#include "cli/service_mode.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>

#include "base/conversions.h"
#include "base/errors.h"
#include "platform/errors.h"
#include "base/logging.h"
#include "base/string_array.h"
#include "base/strings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/kavo_get_app.h"
#include "clients/local_service.h"
#include "clients/local_service_threads.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "platform/synchronize.h"
#include "platform/uri.h"
#include "resources/cli_messages.h"
#include "resources/service_mode_messages.h"

namespace kavo {

namespace {

using Clock = std::chrono::steady_clock;

// Words sent to the local agent service when the option service asks for it.
constexpr std::string_view kServiceWords[] = {
    "update",          "update-status", "upgrade",  "register",         "install",
    "remove",          "forget",        "audit",    "download",         "download-upgrade",
    "restart-kavoservice", "search",    "list",     "show",             "kavowua-scan",
    "kavowua-download", "kavowua-install", "checkupgrades",
};
// Words that always go to the local agent service.
constexpr std::string_view kAlwaysServiceWords[] = {"longtask", "cancel", "cancel-all", "tasks", "ping"};

// Words that queue tasks and wait for them unless waitevents says otherwise.
constexpr std::string_view kWaitingWords[] = {
    "update",   "update-status", "upgrade",      "register",         "install",         "remove",  "forget",
    "audit",    "download",      "kavowua-scan", "kavowua-download", "kavowua-install", "longtask",
};
// Words that run with the local token of the user when the caller gave no
// token: they need no login.
constexpr std::string_view kLocalTokenWords[] = {
    "update",           "update-status",   "download-upgrade", "upgrade", "kavowua-scan",
    "kavowua-download", "kavowua-install", "longtask",         "tasks",
};

constexpr int kDefaultWaitEvents = 7200;
// The waiting loop waits this long at most for an answer before it looks
// at the time-out again; an answer ends the wait at once.
constexpr int64_t kWaitStepMS = 1000;
// After waiting, the answers still coming are run until every queued
// task's end was reported (nothing this run waits for is left to come), or
// both poll threads are back in their long poll with nothing on its way
// (nothing more can come then but news), or no answer came for
// kDrainWaitMS, for at most kDrainLimitMS in all: a service that answers
// its task list at once, again and again, must not hold the run.
constexpr int64_t kDrainWaitMS = 1000;
constexpr int64_t kDrainLimitMS = 5000;

int64_t MillisecondsUntil(Clock::time_point end) {
  return std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
}

void SleepMS(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Characters of a UTF-8 text (continuation bytes not counted).
size_t Utf8Length(std::string_view text) {
  size_t length = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++length;
  }
  return length;
}

// An integer option, or `default_value` when it is absent.
int IntOption(const CommandLine& options, std::string_view name, int default_value) {
  return options.HasOption(name) ? StrToInt(options.GetOptionValue(name)) : default_value;
}

// "name=" and the URL-encoded value.
std::string Param(std::string_view name, std::string_view value) {
  return std::string(name).append("=").append(UriEncode(value));
}

// Param of the option, or of `default_value` when it is given empty.
std::string ValueParam(const CommandLine& options, std::string_view name, std::string_view default_value = {}) {
  const std::string value = options.GetOptionValue(name);
  return Param(name, value.empty() ? default_value : std::string_view(value));
}

// The parameters every request of the word carries, in their order. Every
// value is URL-encoded: a package name holding "&" or "=" must not add
// parameters of its own.
StringArray CommonParams(const CommandLine& options) {
  StringArray params;
  params.push_back(ValueParam(options, "notify_user", "1"));
  if (options.HasOption("notify_server")) params.push_back(ValueParam(options, "notify_server", "0"));
  if (options.HasOption("update")) params.push_back(ValueParam(options, "update", "0"));
  if (options.HasOption('f', "force")) params.emplace_back("force=1");
  for (const std::string_view name : {"start_not_before", "start_not_after"}) {
    if (options.HasOption(name)) {
      params.push_back(Param(name, NormalizeDateTimeParam(options.GetOptionValue(name))));
    }
  }
  if (options.HasOption("priority")) params.push_back(ValueParam(options, "priority"));
  if (options.HasOption("always_append")) params.emplace_back("always_append=1");
  if (options.HasOption("always_replace")) params.emplace_back("always_replace=1");
  return params;
}

// `base` with the named options that are given appended.
StringArray WithOptions(StringArray params, const CommandLine& options,
                        std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (options.HasOption(name)) params.push_back(ValueParam(options, name));
  }
  return params;
}

std::string PathWithQuery(std::string_view path, const StringArray& params) {
  return std::string(path).append(Join(params, "&"));
}

// The blanks after a progress line of `length` characters written over one
// of `previous_length`: enough to cover what is left of it, at least one.
size_t ProgressLineFill(size_t length, size_t previous_length) {
  return length < previous_length ? previous_length - length + 1 : 1;
}

}  // namespace

bool IsServiceWord(std::string_view word) { return StrIsOneOf(word, kServiceWords, true); }

std::span<const std::string_view> ServiceWords() { return kServiceWords; }

std::span<const std::string_view> AlwaysServiceWords() { return kAlwaysServiceWords; }

bool IsAlwaysServiceWord(std::string_view word) { return StrIsOneOf(word, kAlwaysServiceWords, true); }

std::string NormalizeDateTimeParam(std::string_view text) {
  const DateTime local = Iso8601ToDateTimeDef(text, {}, std::numeric_limits<double>::quiet_NaN());
  if (IsDateOutOfRange(local)) return {};
  IsoFormatOptions options;
  options.reject_out_of_range = true;
  options.local_to_utc = true;
  return FormatIsoDateTime(local, options);
}

void KavoGetApp::ServiceModeDispatch() {
  const int waitevents = IntOption(options_, "waitevents", StrIsOneOf(action_, kWaitingWords, true) ? kDefaultWaitEvents : -1);
  const int trycount = IntOption(options_, "trycount", 1);
  const int retrydelay = IntOption(options_, "retrydelay", 2);

  if (action_ != "ping") {
    EnsureLocalUser();
    GetServiceTokenFromOptions();
    if (local_service_token_.empty()) {
      if (StrIsOneOf(action_, kLocalTokenWords, true)) {
        local_service_token_ = GetLocalServiceToken();
      } else {
        const std::string user = local_user_;
        std::string error_text;
        // Prints why and sets ecLocalAuthFailed; nothing is rendered.
        if (!AuthenticateLocalService(user, error_text)) return;
      }
    }
  }

  if (waitevents > 0) {
    events_thread_ = std::make_unique<PollKavoserviceThread>(
        "events.json", [this](PollKavoserviceThread& sender) { OnServiceEvent(sender); }, -1, -1);
    tasks_thread_ = std::make_unique<PollKavoserviceThread>(
        "tasks.json", [this](PollKavoserviceThread& sender) { OnServiceTasks(sender); }, -1, -1);
    events_thread_->SetAuthToken(local_service_token_);
    tasks_thread_->SetAuthToken(local_service_token_);
    events_thread_->Start();
    tasks_thread_->Start();
  }

  last_event_time_ = Clock::now();
  enqueued_tasks_ = Json::array();
  running_tasks_ = nullptr;

  std::exception_ptr error;
  try {
    RunServiceWord(CommonParams(options_), trycount, retrydelay);
    if (waitevents > 0 && events_thread_ && !enqueued_tasks_.empty()) WaitForServiceTasks(waitevents);
  } catch (const std::exception& e) {
    KAVO_LOG(kError, "% %: %", action_, ExceptionClassName(e), e.what());
    SetExceptionExitCode(ExitCodeValue(KavoGetExitCode::ecTriggerLocalAgentTaskFailed));
    // The error ends the run with the outer handler's outcome: the document
    // says so, with the reason, rather than the outcome before the error.
    SetExitCode(KavoGetExitCode::ecUnexpectedError, ConsoleFormat(kRsCommandError, ExceptionClassName(e), e.what()));
    error = std::current_exception();
  }
  RenderServiceResultDocument();
  if (error) std::rethrow_exception(error);
}

void KavoGetApp::RunServiceWord(const StringArray& query, int trycount, int retrydelay) {
  const std::string& word = action_;
  if (word == "ping") {
    ServicePing(trycount, retrydelay);
    return;
  }
  auto get = [this](const std::string& path) {
    return KAVOLocalJsonGetSO(path, local_service_token_, {}, {}, 0);
  };
  auto get_variant = [this](const std::string& path, bool& parsed) {
    return KAVOLocalJsonGetVariant(path, local_service_token_, {}, {}, 0, parsed);
  };

  if (options_.HasOption('u', "update")) ParseEnqueuedTask(get(PathWithQuery("update.json?", query)));

  if (word == "longtask") {
    ParseEnqueuedTask(get(PathWithQuery("longtask.json?", query)));
  } else if (word == "update") {
    ParseEnqueuedTask(get(PathWithQuery("update.json?", query)));
  } else if (word == "download-upgrade") {
    ParseEnqueuedTask(get(PathWithQuery("download_upgrade.json?", WithOptions(query, options_, {"only_priorities"}))));
  } else if (word == "update-status") {
    ParseEnqueuedTask(get(PathWithQuery("update_status.json?", query)));
  } else if (word == "audit" || word == "download") {
    StringArray params = query;
    if (!arguments_.empty()) params.push_back(Param("package", Join(arguments_, ",")));
    ParseEnqueuedTask(get(PathWithQuery(std::string(word).append(".json?"), params)));
  } else if (word == "register") {
    ParseEnqueuedTask(get(PathWithQuery("register.json?", query)));
  } else if (word == "restart-kavoservice") {
    ParseEnqueuedTask(get("kavoservicerestart.json"));
  } else if (word == "install" || word == "remove" || word == "forget") {
    const StringArray params = WithOptions(query, options_, {"only_priorities", "only_if_not_process_running"});
    for (const std::string& package : arguments_) {
      StringArray with_package = params;
      with_package.push_back(Param("package", package));
      ParseEnqueuedTask(get(PathWithQuery(std::string(word).append(".json?"), with_package)));
    }
  } else if (word == "upgrade") {
    const Json answer =
        get(PathWithQuery("upgrade.json?", WithOptions(query, options_, {"only_priorities", "only_if_not_process_running"})));
    Logger(kLogUpgradeEnqueued, LogLevel::kDebug);
    ParseEnqueuedTask(answer);
  } else if (word == "kavowua-scan") {
    ParseEnqueuedTask(get(PathWithQuery("trigger_kavowua_scan?", query)));
  } else if (word == "kavowua-download" || word == "kavowua-install") {
    const std::string path = word == "kavowua-download" ? "trigger_kavowua_download?" : "trigger_kavowua_install?";
    ParseEnqueuedTask(get(PathWithQuery(path, WithOptions(query, options_, {"uuids"}))));
  } else if (word == "cancel" || word == "cancel-all") {
    // An empty answer: nothing was running.
    const Json answer = get(PathWithQuery(word == "cancel" ? "cancel_running_task.json?" : "cancel_all_tasks.json?", query));
    result_["result"] = answer;
    if (answer.is_null()) {
      ConsoleWriteLine(kRsNoRunningTask);
    } else if (word == "cancel") {
      ConsoleWriteLine(FormatStr(kRsCanceledTask, ConsoleSafeText(JsonGetString(answer, "description"))));
    } else if (answer.is_array()) {
      for (const Json& task : answer) {
        ConsoleWriteLine(FormatStr(kRsCanceledTask, ConsoleSafeText(JsonGetString(task, "description"))));
      }
    }
  } else if (word == "tasks") {
    result_["result"] = get(PathWithQuery("tasks.json?", query));
  } else if (word == "show") {
    for (const std::string& package : arguments_) {
      StringArray params = query;
      params.push_back(Param("package", package));
      bool parsed = false;
      Json answer = get_variant(PathWithQuery("package_details.json?", params), parsed);
      if (!parsed) continue;
      Json& list = result_["result"];
      if (!list.is_array()) list = Json::array();
      list.push_back(std::move(answer));
    }
  } else if (word == "list") {
    StringArray params = query;
    if (!arguments_.empty()) params.push_back(Param("q", Join(arguments_, " ")));
    bool parsed = false;
    Json answer = get_variant(PathWithQuery("status.json?", params), parsed);
    if (parsed) result_["result"] = std::move(answer);
  } else if (word == "checkupgrades") {
    ParseEnqueuedTask(get(PathWithQuery("checkupgrades.json?", query)));
  } else if (word == "search") {
    StringArray params = query;
    if (!arguments_.empty()) params.push_back(Param("q", Join(arguments_, ",")));
    params.emplace_back(options_.HasOption("newest") ? "latest=1" : "latest=0");
    bool parsed = false;
    Json answer = get_variant(PathWithQuery("packages.json?", params), parsed);
    if (parsed) result_["result"] = std::move(answer);
  }
}

bool KavoGetApp::ParseEnqueuedTask(const Json& answer) {
  if (answer.is_null()) throw EKavoException(std::string(kRsNoResultFromKavoservice));
  PrintFmt("%", JsonValueToText(JsonMember(answer, "msg")));
  const Json& tasks = JsonMember(answer, "tasks");
  if (!tasks.is_array()) {
    PrintLine(kRsNoTaskEnqueued);
    SetExitCode(KavoGetExitCode::ecLocalAgentTaskError);
    return false;
  }
  std::lock_guard lock(task_list_lock_);
  for (const Json& task : tasks) {
    enqueued_tasks_.push_back(task);
    if (LoggerEnabled(LogLevel::kDebug)) {
      Logger(FormatUtf8(kLogTaskAddedToQueue, ConsoleSafeText(JsonValueToText(JsonMember(task, "id")))),
             LogLevel::kDebug);
    }
  }
  return true;
}

void KavoGetApp::WaitForServiceTasks(int64_t waitevents) {
  {
    std::lock_guard lock(task_list_lock_);
    first_task_list_ = true;
    awaited_task_ids_.clear();
    ended_task_ids_.clear();
  }
  auto done = [this] {
    std::lock_guard lock(task_list_lock_);
    if (!running_tasks_.is_array() || !running_tasks_.empty()) return false;
    return std::ranges::all_of(awaited_task_ids_, [this](const Json& id) {
      return std::ranges::find(ended_task_ids_, id) != ended_task_ids_.end();
    });
  };
  try {
    while (!done() && !events_thread_->Finished()) {
      if (Clock::now() - last_event_time_ > std::chrono::seconds(waitevents)) {
        throw EKavoException(std::string(kRsTimeoutWaitingForEvents));
      }
      // Sleeps until an answer is handed over (or a thread wakes this one),
      // then runs what is queued; the end is tested right after.
      if (CheckSynchronize(kWaitStepMS)) {
        while (CheckSynchronize(0)) {
        }
      }
    }
  } catch (const std::exception& e) {
    // The tasks did not end as far as this run knows: not a success.
    const std::string line = FormatStr(kRsCanceledTask, ConsoleSafeText(e.what()));
    ConsoleWriteLine(line);
    SetExitCode(KavoGetExitCode::ecLocalAgentTaskError, line);
  }
  DrainServiceAnswers();
}

bool KavoGetApp::PollThreadsIdle() const {
  for (const PollKavoserviceThread* thread : {events_thread_.get(), tasks_thread_.get()}) {
    if (thread != nullptr && !thread->InLongPoll() && !thread->Finished()) return false;
  }
  return true;
}

bool KavoGetApp::QueuedTasksEnded() {
  std::lock_guard lock(task_list_lock_);
  return std::ranges::all_of(enqueued_tasks_, [this](const Json& task) {
    return std::ranges::find(ended_task_ids_, JsonMember(task, "id")) != ended_task_ids_.end();
  });
}

void KavoGetApp::AbortPollThreads() {
  for (PollKavoserviceThread* thread : {events_thread_.get(), tasks_thread_.get()}) {
    if (thread != nullptr) thread->Abort();
  }
}

void KavoGetApp::DrainServiceAnswers() {
  const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(kDrainLimitMS);
  Clock::time_point quiet_until = Clock::now() + std::chrono::milliseconds(kDrainWaitMS);
  while (true) {
    // Everything handed over by now is run before the end is tested: the
    // end event of the last task may come in the same answer as others,
    // or after the task list that showed the task gone.
    while (CheckSynchronize(0)) quiet_until = Clock::now() + std::chrono::milliseconds(kDrainWaitMS);
    if (QueuedTasksEnded() || PollThreadsIdle()) break;
    const int64_t wait_ms = MillisecondsUntil(std::min(limit, quiet_until));
    if (wait_ms <= 0) break;
    // Wakes for an answer, or when a thread enters its long poll.
    if (CheckSynchronize(wait_ms)) quiet_until = Clock::now() + std::chrono::milliseconds(kDrainWaitMS);
  }
  // Nobody listens any more: a thread pausing between polls, or holding an
  // answer that came after the end, need not wait for the next cycle.
  AbortPollThreads();
}

void KavoGetApp::ServicePing(int trycount, int retrydelay) {
  SetExitCode(KavoGetExitCode::ecLocalServiceUnreachable);
  for (int attempt = 1; attempt <= trycount; ++attempt) {
    if (trycount > 1) PrintFmt(kRsPingTrying, attempt, trycount);
    Logger(kLogCallPing, LogLevel::kDebug);
    try {
      const Json answer = KAVOLocalJsonGetSO("ping", {}, {}, {}, 0);
      if (!answer.is_null()) {
        const std::string version = JsonValueToText(JsonMember(answer, "version"));
        PrintLine(std::string(kRsKavoServiceVersion).append(ConsoleSafeText(version)));
        result_["result"] = version;
        SetExitCodeValue(0);
        return;
      }
    } catch (const std::exception& e) {
      PrintFmt(kRsPingError, e.what());
    }
    if (attempt < trycount) SleepMS(int64_t{retrydelay} * 1000);
  }
}

void KavoGetApp::OnServiceEvent(PollKavoserviceThread& sender) {
  // Runs inside the poll thread's synchronised call: nothing may escape.
  try {
    std::lock_guard lock(task_list_lock_);
    // Only an answer shows the service alive; the error notifications of a
    // service that is gone must not hold the wait open.
    if (sender.IsOK()) last_event_time_ = Clock::now();
    const Json& events = sender.Events();
    if (events.is_null()) {
      ConsoleWrite(".");
      return;
    }
    if (!events.is_array()) return;  // {"last_event_id": n}
    for (const Json& event : events) {
      try {
        HandleServiceEvent(event);
      } catch (const std::exception& e) {
        const std::string text = FormatUtf8(kRsErrorListeningToEvents, e.what());
        KAVO_LOG(kException, "%", text);
        PrintFmt("\r%", text);
      }
    }
  } catch (const std::exception& e) {
    KAVO_LOG(kException, kRsErrorListeningToEvents, e.what());
  }
}

void KavoGetApp::HandleServiceEvent(const Json& event) {
  const std::string type = JsonGetString(event, "event_type");
  const Json& data = JsonMember(event, "data");
  if (type == "PRINT") {
    PrintFmt("\r%", JsonValueToText(data));
    return;
  }
  if (!type.starts_with("TASK_")) return;
  Json* task = FindTaskById(JsonMember(data, "id"));
  if (task == nullptr) return;  // a task of another run
  if (data.is_object()) task->update(data);
  const std::string kind = type.substr(5);
  if (kind == "START") {
    PrintProgressLine(JsonGetString(*task, "description"));
  } else if (kind == "PROGRESS" || kind == "STATUS") {
    const std::string label = JsonGetString(*task, kind == "PROGRESS" ? "runstatus" : "description");
    PrintProgressLine(FormatStr(kRsCompletionProgress, label, JsonGetDouble(*task, "progress")));
  } else if (kind == "FINISH" || kind == "ERROR" || kind == "CANCEL") {
    ended_task_ids_.push_back(JsonMember(*task, "id"));
    PrintLine("");
    PrintFmt("%", JsonGetString(*task, "summary"));
    if (kind != "FINISH") SetExitCode(KavoGetExitCode::ecLocalAgentTaskError);
  }
}

void KavoGetApp::OnServiceTasks(PollKavoserviceThread& sender) {
  try {
    std::lock_guard lock(task_list_lock_);
    if (sender.IsOK()) last_event_time_ = Clock::now();
    tasks_answer_ = sender.Events();
    if (tasks_answer_.is_null()) return;
    // The first list may predate the tasks (asked for while they were
    // queued) and so not show them: those it does not show are awaited
    // until their end event or a later list. The later lists were asked
    // for after it was handled, after the tasks were queued.
    const bool first = first_task_list_;
    first_task_list_ = false;
    awaited_task_ids_.clear();
    Json running_tasks = Json::array();
    const Json& running = JsonMember(tasks_answer_, "running");
    const Json& pending = JsonMember(tasks_answer_, "pending");
    for (Json& task : enqueued_tasks_) {
      const Json id = JsonMember(task, "id");
      if (id.is_null()) continue;
      bool listed = false;
      if (running.is_object() && JsonMember(running, "id") == id) {
        task.update(running);
        running_tasks.push_back(task);
        listed = true;
      }
      if (pending.is_array()) {
        for (const Json& waiting : pending) {
          if (waiting.is_object() && JsonMember(waiting, "id") == id) {
            task.update(waiting);
            running_tasks.push_back(task);
            listed = true;
            break;
          }
        }
      }
      if (first && !listed) awaited_task_ids_.push_back(id);
    }
    running_tasks_ = std::move(running_tasks);
  } catch (const std::exception& e) {
    KAVO_LOG(kException, "OnServiceTasks: %", e.what());
  }
}

Json* KavoGetApp::FindTaskById(const Json& id) {
  if (id.is_null()) return nullptr;
  for (Json& task : enqueued_tasks_) {
    if (JsonMember(task, "id") == id) return &task;
  }
  return nullptr;
}

void KavoGetApp::PrintProgressLine(std::string_view text) {
  // A file or a pipe would keep every state of the line.
  if (quiet_ || !ConsoleStreamIsTerminal()) return;
  if (output_format_ == "json") {
    PrintFmt("%", text);
    return;
  }
  // Written over the previous progress line: blanks cover what a longer
  // one left behind.
  const std::string safe = ConsoleSafeLine(text);
  const size_t length = Utf8Length(safe);
  std::string line = "\r";
  line.append(safe).append(ProgressLineFill(length, last_progress_length_), ' ').append("\r");
  ConsoleWrite(line);
  last_progress_length_ = length;
}

}  // namespace kavo
