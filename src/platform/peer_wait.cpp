#include "platform/peer_wait.h"

#include <atomic>

namespace kavo {
namespace {

constinit std::atomic<void* (*)()> g_suspend{nullptr};
constinit std::atomic<void (*)(void*)> g_resume{nullptr};
constinit std::atomic<bool (*)()> g_interrupted{nullptr};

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

}  // namespace kavo
