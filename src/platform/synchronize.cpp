#include "platform/synchronize.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace kavo {

struct WorkerThread::State {
  WorkerThread* owner = nullptr;  // null once the object went (detached)
  Body body;
  std::mutex abort_mutex;  // guards on_abort
  std::function<void()> on_abort;
  std::atomic<bool> terminated{false};
  std::atomic<bool> finished{false};
  std::exception_ptr error;
};

namespace {

// Static initialisation runs on the thread that loads the program.
const std::thread::id kMainThread = std::this_thread::get_id();

struct PendingCall {
  const std::function<void()>* call = nullptr;
  const WorkerThread::State* owner = nullptr;
  bool done = false;     // ran (or threw)
  bool dropped = false;  // its thread was aborted first
  std::exception_ptr error;
};

struct Queue {
  std::mutex mutex;
  std::condition_variable posted;    // the main thread waits here
  std::condition_variable finished;  // workers wait here
  std::deque<PendingCall*> calls;
  // Set by WakeMainThread, cleared by the CheckSynchronize it ends (or the
  // next one, when it came between two: a wake is never lost).
  bool wake = false;
};

Queue& TheQueue() {
  static Queue queue;
  return queue;
}

}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == kMainThread; }

WorkerThread::WorkerThread() : state_(std::make_shared<State>()) { state_->owner = this; }

WorkerThread::~WorkerThread() {
  if (!started_ || joined_) return;
  if (pthread_equal(pthread_self(), thread_)) {
    // The body dropped the last reference to its own object: the thread
    // runs on with its shared state and ends by itself.
    pthread_detach(thread_);
    return;
  }
  Abort();
  Join();
}

void WorkerThread::Start(Body body, std::function<void()> on_abort, size_t stack_size) {
  if (started_) throw std::logic_error("WorkerThread started twice");
  state_->body = std::move(body);
  {
    std::lock_guard<std::mutex> lock(state_->abort_mutex);
    state_->on_abort = std::move(on_abort);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  auto* shared = new std::shared_ptr<State>(state_);
  const int rc = pthread_create(&thread_, &attr, &WorkerThread::Run, shared);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete shared;
    throw std::system_error(rc, std::generic_category(), "cannot start a thread");
  }
  started_ = true;
}

void* WorkerThread::Run(void* arg) {
  const std::shared_ptr<State> state = std::move(*static_cast<std::shared_ptr<State>*>(arg));
  delete static_cast<std::shared_ptr<State>*>(arg);
  // The body may end the owning object: it is moved out first and only the
  // shared state is touched afterwards.
  Body body = std::move(state->body);
  try {
    body(*state->owner);
  } catch (...) {
    state->error = std::current_exception();
  }
  body = nullptr;
  state->finished.store(true);
  return nullptr;
}

bool WorkerThread::Terminated() const { return state_->terminated.load(); }
bool WorkerThread::Finished() const { return state_->finished.load(); }
std::exception_ptr WorkerThread::Error() const { return state_->error; }

void WorkerThread::Abort() {
  Queue& q = TheQueue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    state_->terminated.store(true);
    for (auto it = q.calls.begin(); it != q.calls.end();) {
      if ((*it)->owner == state_.get()) {
        (*it)->dropped = true;
        it = q.calls.erase(it);
      } else {
        ++it;
      }
    }
  }
  q.finished.notify_all();
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(state_->abort_mutex);
    action = state_->on_abort;
  }
  if (action) action();
}

void WorkerThread::Join() {
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

bool WorkerThread::Synchronize(const std::function<void()>& call) {
  if (IsMainThread()) {
    call();
    return true;
  }
  Queue& q = TheQueue();
  PendingCall pending;
  pending.call = &call;
  pending.owner = state_.get();
  std::unique_lock<std::mutex> lock(q.mutex);
  // Checked under the queue's lock: an Abort either came before (nothing is
  // queued) or comes after and finds the call to drop.
  if (state_->terminated.load()) return false;
  q.calls.push_back(&pending);
  q.posted.notify_all();
  q.finished.wait(lock, [&] { return pending.done || pending.dropped; });
  if (pending.dropped) return false;
  if (pending.error) std::rethrow_exception(pending.error);
  return true;
}

bool CheckSynchronize(int64_t timeout_ms) {
  Queue& q = TheQueue();
  std::vector<PendingCall*> batch;
  {
    std::unique_lock<std::mutex> lock(q.mutex);
    if (q.calls.empty() && timeout_ms > 0) {
      q.posted.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !q.calls.empty() || q.wake; });
    }
    q.wake = false;
    batch.assign(q.calls.begin(), q.calls.end());
    q.calls.clear();
  }
  for (PendingCall* p : batch) {
    // The worker waits for this call, so `p` and its function stay valid
    // until `done` is set below. An Abort meanwhile no longer finds it in
    // the queue: a call the main thread took runs to its end.
    try {
      (*p->call)();
    } catch (...) {
      p->error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      p->done = true;
    }
    q.finished.notify_all();
  }
  return !batch.empty();
}

void WakeMainThread() {
  Queue& q = TheQueue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.wake = true;
  }
  q.posted.notify_all();
}

void SetCurrentThreadName(std::string_view name) {
  constexpr size_t kMaxThreadNameBytes = 15;
  const std::string text(name.substr(0, kMaxThreadNameBytes));
  pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace kavo
