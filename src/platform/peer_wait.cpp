#include "platform/peer_wait.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace kavo {
namespace {

constinit std::atomic<void* (*)()> g_suspend{nullptr};
constinit std::atomic<void (*)(void*)> g_resume{nullptr};
constinit std::atomic<bool (*)()> g_interrupted{nullptr};

// Waits on threads of their own, those left behind included: a name
// server that never answers makes each lookup last the resolver's whole
// time-out, and a caller that tries again and again must not pile up
// threads without end. Past the limit a wait runs on its caller's thread.
constexpr int kMaxDetachedWaits = 64;
constinit std::atomic<int> g_detached{0};

// A fork child has none of those threads.
[[maybe_unused]] const int kDetachedCountedPerProcess =
    ::pthread_atfork(nullptr, nullptr, [] { g_detached.store(0, std::memory_order_relaxed); });

}  // namespace

void SetPeerWaitHooks(const PeerWaitHooks& hooks) {
  g_suspend.store(hooks.suspend, std::memory_order_release);
  g_resume.store(hooks.resume, std::memory_order_release);
  g_interrupted.store(hooks.interrupted, std::memory_order_release);
}

void* SuspendForPeerWait() {
  void* (*suspend)() = g_suspend.load(std::memory_order_acquire);
  return suspend != nullptr ? suspend() : nullptr;
}

void ResumeAfterPeerWait(void* state) {
  void (*resume)(void*) = g_resume.load(std::memory_order_acquire);
  if (resume != nullptr) resume(state);
}

bool PeerWaitInterrupted() {
  bool (*interrupted)() = g_interrupted.load(std::memory_order_acquire);
  return interrupted != nullptr && interrupted();
}

bool PeerWaitsCanBeInterrupted() { return g_interrupted.load(std::memory_order_acquire) != nullptr; }

PeerWaitEnd PollPeer(std::span<pollfd> fds, const PeerDeadline& deadline) {
  bool failed = false;
  const PeerWaitEnd end = WaitInSlices(deadline, [&](int ms) {
    const int ready = ::poll(fds.data(), fds.size(), ms);
    if (ready < 0 && errno != EINTR) failed = true;
    return ready > 0 || failed;
  });
  return end == PeerWaitEnd::kReady && failed ? PeerWaitEnd::kFailed : end;
}

namespace peer_wait_internal {

bool StartDetached(const std::function<void()>& body) {
  if (g_detached.fetch_add(1) >= kMaxDetachedWaits) {
    --g_detached;
    return false;
  }
  // The new thread takes the mask of the thread that makes it.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  bool started = ::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
  if (started) {
    try {
      std::thread([body] {
        body();
        --g_detached;
      }).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (!started) --g_detached;
  return started;
}

}  // namespace peer_wait_internal

}  // namespace kavo
