#include "platform/termination_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/load_once.h"

namespace kavo {
namespace {

constexpr int kSlotCount = 32;
constexpr size_t kMaxPath = 4096;

// A slot is free (0), being written (1) or holds a path (2) that the
// process `owner` registered: the handler reads only the paths of full
// slots of its own process, with nothing but atomic loads, getpid and
// unlink, all safe in a signal handler. A fork child has a copy of the
// table: the files of its parent's slots are its parent's, and a slot of
// another process is free for the child's own.
struct Slot {
  std::atomic<int> state{0};
  std::atomic<pid_t> owner{0};
  char path[kMaxPath] = {};

  bool HeldBy(pid_t process) const {
    return state.load(std::memory_order_acquire) == 2 && owner.load(std::memory_order_relaxed) == process;
  }
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

Slot g_slots[kSlotCount];
// Writers only; a download's thread, without the interpreter's lock, is one.
constinit ForkSafeMutex g_mutex;
bool g_installed = false;

void OnTerminationSignal(int signal_number) {
  const int saved_errno = errno;
  const pid_t me = ::getpid();
  for (Slot& slot : g_slots)
    if (slot.HeldBy(me)) ::unlink(slot.path);
  errno = saved_errno;
  // The action is back to the default (SA_RESETHAND); the signal, blocked
  // while this runs, ends the process once the handler returns.
  ::raise(signal_number);
}

void InstallHandlers() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

void RemoveOnTerminationSignal(const std::string& path) {
  if (path.empty() || path.size() >= kMaxPath) return;
  std::lock_guard<ForkSafeMutex> lock(g_mutex);
  if (!g_installed) {
    InstallHandlers();
    g_installed = true;
  }
  const pid_t me = ::getpid();
  for (Slot& slot : g_slots)
    if (slot.HeldBy(me) && path == slot.path) return;
  for (Slot& slot : g_slots) {
    if (slot.HeldBy(me) || slot.state.load(std::memory_order_relaxed) == 1) continue;
    slot.state.store(1, std::memory_order_relaxed);
    slot.owner.store(me, std::memory_order_relaxed);
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.state.store(2, std::memory_order_release);
    return;
  }
}

void KeepOnTerminationSignal(const std::string& path) {
  std::lock_guard<ForkSafeMutex> lock(g_mutex);
  const pid_t me = ::getpid();
  for (Slot& slot : g_slots)
    if (slot.HeldBy(me) && path == slot.path) slot.state.store(0, std::memory_order_release);
}

}  // namespace kavo
