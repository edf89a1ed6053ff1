#pragma once
// Waits on a peer: an answer, a connection, a name lookup.
//
// The program that embeds the tool's functions (the Python tier) calls
// them holding a lock of its own, the interpreter's. A function that waits
// for a server must not keep it meanwhile, or every other thread of the
// script stops for as long as the server is silent; nor may the wait
// ignore Ctrl-C, which the interpreter acts on only once the function
// returns. So every wait on a peer goes through WaitOnPeer, which lets the
// host let go of its lock for the wait and take it back after, and a wait
// that may last asks PeerWaitInterrupted() between slices of at most
// kPeerWaitSliceMs (and after a signal cut a slice short): once it answers
// true, the operation ends at once as a failure of its own ("interrupted")
// and the host raises what stopped it when the call returns to it.
//
// Without a host (native commands) the hooks are not set: WaitOnPeer only
// runs the wait and PeerWaitInterrupted() answers false.
//
// What runs inside WaitOnPeer must not call back into the host: no
// callback, no log hook of its; only the wait itself.

#include <cxxabi.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>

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

// Runs `wait` with the host's lock let go (RunLettingGo).
template <typename Wait>
auto WaitOnPeer(Wait&& wait) -> std::invoke_result_t<Wait&> {
  return RunLettingGo(SuspendForPeerWait, ResumeAfterPeerWait, wait);
}

}  // namespace kavo
