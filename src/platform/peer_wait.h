#pragma once
// Waits on a peer: an answer, a connection, a name lookup, a KDC.
//
// The program that embeds the tool's functions (the Python tier) calls
// them holding a lock of its own, the interpreter's. A function that waits
// for a server must not keep it meanwhile, or every other thread of the
// script stops for as long as the server is silent; nor may the wait
// ignore Ctrl-C, which the interpreter acts on only once the function
// returns; nor may a peer that answers a byte now and then hold it for
// longer than the exchange may last. So every wait on a peer is one
// WaitInSlices: a deadline for the whole exchange (PeerDeadline), slices of
// at most kPeerWaitSliceMs each run with the host's lock let go
// (WaitOnPeer), and between two slices, with the lock held again, the
// question whether the operation is to stop (PeerWaitInterrupted). Once
// that answers true the operation ends at once as a failure of its own
// ("interrupted") and the host raises what stopped it when the call
// returns to it.
//
// A wait the program cannot cut into slices itself (a name lookup in the
// system's resolver, a Kerberos exchange in the GSSAPI library) runs on a
// thread of its own (RunOffThread), which the caller waits for in slices
// and leaves behind when its wait ends first: the thread finishes on its
// own and frees what it made.
//
// Without a host (native commands) the hooks are not set: the slices only
// bound the wait and PeerWaitInterrupted() answers false.
//
// What runs inside a slice must not call back into the host: no callback,
// no log hook of its; only the wait itself.

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

#include "platform/monotonic_clock.h"

struct pollfd;

namespace kavo {

inline constexpr int64_t kPeerWaitSliceMs = 100;

struct PeerWaitHooks {
  // Before a wait: lets go of what the calling thread holds; what it
  // returns is handed to `resume`, after the wait.
  void* (*suspend)() = nullptr;
  void (*resume)(void* state) = nullptr;
  // Whether the operation of the calling thread is to stop now.
  bool (*interrupted)() = nullptr;
};

// Installed once by the host, before any thread of its own waits.
void SetPeerWaitHooks(const PeerWaitHooks& hooks);

void* SuspendForPeerWait();
void ResumeAfterPeerWait(void* state);
bool PeerWaitInterrupted();
// Whether a host that can stop an operation is installed.
bool PeerWaitsCanBeInterrupted();

// Runs `work` between `let_go()` and `take_back(state)`, `state` being
// what let_go returned (take_back is not called for nullptr). What `work`
// returns or raises, and errno, go on once take_back returned. A thread
// ended by its host inside `work` (pthread_exit) unwinds as it came,
// without take_back; so does one that take_back ends (which is why it is
// not a destructor's work: a second unwind would stop the process).
template <typename Work>
auto RunLettingGo(void* (*let_go)(), void (*take_back)(void*), Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  void* const state = let_go();
  std::exception_ptr failure;
  [[maybe_unused]] std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  try {
    if constexpr (std::is_void_v<Result>) {
      work();
    } else {
      result.emplace(work());
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  const int work_errno = errno;
  if (state != nullptr) take_back(state);
  errno = work_errno;
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// Runs `wait` with the host's lock let go (RunLettingGo): one slice of a
// wait. Waits go through WaitInSlices, which calls this.
template <typename Wait>
auto WaitOnPeer(Wait&& wait) -> std::invoke_result_t<Wait&> {
  return RunLettingGo(SuspendForPeerWait, ResumeAfterPeerWait, wait);
}

// When an exchange with a peer must be over: a point of the monotonic
// clock, or none.
class PeerDeadline {
 public:
  // No deadline of its own: the wait ends when what it waits for comes,
  // or when it is interrupted.
  constexpr PeerDeadline() = default;
  // `ms` from now (none left for 0 or less).
  static PeerDeadline After(int64_t ms) { return At(MonotonicMs() + std::max<int64_t>(ms, 0)); }
  static PeerDeadline At(int64_t monotonic_ms) {
    PeerDeadline deadline;
    deadline.end_ms_ = monotonic_ms;
    return deadline;
  }
  bool Unlimited() const { return !end_ms_; }
  // Milliseconds left: -1 without a deadline, 0 once it passed.
  int64_t LeftMs() const {
    if (!end_ms_) return -1;
    return std::max<int64_t>(*end_ms_ - MonotonicMs(), 0);
  }
  bool Passed() const { return LeftMs() == 0; }

 private:
  std::optional<int64_t> end_ms_;
};

enum class PeerWaitEnd {
  kReady,        // the slice answered that what it waits for is there
  kTimedOut,     // the deadline passed first
  kInterrupted,  // PeerWaitInterrupted() answered true first
  kFailed,       // the wait itself failed (errno says why)
};

// The one wait on a peer. `slice(ms)` waits at most `ms` milliseconds (1
// or more) for what is awaited and answers true once it came (or failed:
// the caller's state tells which); it runs with the host's lock let go.
// The slices go on until one answers true, the deadline passes or the
// operation is interrupted (asked before each slice, so a wait begun after
// an interruption of the same call ends at once).
template <typename Slice>
PeerWaitEnd WaitInSlices(const PeerDeadline& deadline, Slice&& slice) {
  for (;;) {
    if (PeerWaitInterrupted()) return PeerWaitEnd::kInterrupted;
    const int64_t left = deadline.LeftMs();
    if (left == 0) return PeerWaitEnd::kTimedOut;
    const int ms = static_cast<int>(left < 0 ? kPeerWaitSliceMs : std::min(left, kPeerWaitSliceMs));
    if (WaitOnPeer([&] { return slice(ms); })) return PeerWaitEnd::kReady;
  }
}

// Waits until one of `fds` shows one of its events (its revents set;
// kReady), in slices (WaitInSlices). A signal that cuts a slice short only
// ends that slice; kFailed when poll() fails otherwise, errno saying why.
PeerWaitEnd PollPeer(std::span<pollfd> fds, const PeerDeadline& deadline);

namespace peer_wait_internal {
// Starts `body` (a copy of it) on a detached thread whose signals are all
// blocked: a signal is for the waiting thread to hear. False when no
// thread can be made, or while 64 such threads still run.
bool StartDetached(const std::function<void()>& body);
}  // namespace peer_wait_internal

// Runs `work` and waits for it in slices (WaitInSlices): what it returns
// or raises, or nullopt when the wait ended first (`end` says why). `work`
// runs on a thread of its own, left to finish on its own when the wait
// ends first; so it must own all it touches (copies, shared pointers:
// nothing of the caller's stack) and what it returns must free what it
// holds when destroyed, which is then done on that thread. Without a
// deadline in a process whose waits cannot be interrupted (a native
// command), or when no thread can be made (StartDetached), `work` runs on
// the calling thread (WaitOnPeer).
template <typename Work>
auto RunOffThread(Work work, const PeerDeadline& deadline, PeerWaitEnd& end)
    -> std::optional<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  static_assert(!std::is_void_v<Result>, "the work answers something");
  end = PeerWaitEnd::kReady;
  if (deadline.Unlimited() && !PeerWaitsCanBeInterrupted()) return WaitOnPeer(work);
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Result> result;
    std::exception_ptr failure;
  };
  const auto shared = std::make_shared<Shared>();
  // The work and what it answers last as long as the longer of the
  // thread and this call (a thread's body is copied: the work is shared).
  const auto held = std::make_shared<Work>(std::move(work));
  const std::function<void()> body = [shared, held] {
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      result.emplace((*held)());
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(shared->mutex);
    if (result) shared->result.emplace(std::move(*result));
    shared->failure = failure;
    shared->done = true;
    shared->finished.notify_all();
  };
  if (!peer_wait_internal::StartDetached(body)) WaitOnPeer(body);
  end = WaitInSlices(deadline, [&](int ms) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    return shared->finished.wait_for(lock, std::chrono::milliseconds(ms), [&] { return shared->done; });
  });
  if (end != PeerWaitEnd::kReady) return std::nullopt;
  const std::lock_guard<std::mutex> lock(shared->mutex);
  if (shared->failure) std::rethrow_exception(shared->failure);
  return std::move(shared->result);
}

}  // namespace kavo
