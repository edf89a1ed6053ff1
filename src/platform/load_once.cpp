#include "platform/load_once.h"

#include <pthread.h>

namespace kavo {
namespace {

// Constant-initialised: no guard of its own for a fork to catch half set.
constinit std::mutex g_load_mutex;

void TakeBeforeFork() { g_load_mutex.lock(); }
void ReleaseAfterFork() { g_load_mutex.unlock(); }

// Registered as the program starts, before any thread exists.
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(TakeBeforeFork, ReleaseAfterFork, ReleaseAfterFork);

}  // namespace

std::unique_lock<std::mutex> OneTimeLoadLock() { return std::unique_lock<std::mutex>(g_load_mutex); }

}  // namespace kavo
