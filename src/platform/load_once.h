#pragma once
// One-time loads of the process (a library opened on first use) that a
// fork cannot leave half done.
//
// A thread may be opening a library when another forks (Python's
// os.fork(), multiprocessing's default start): the child has only the
// forking thread, so a lock or an initialisation guard that the loading
// thread held stays taken in the child for good, and the child's first
// use of the library waits forever. Every one-time load therefore runs
// under one process-wide lock that fork() takes first (pthread_atfork) and
// lets go of on both sides: fork() waits for a load under way to end, and
// the child finds each load either done or not begun, and then does it
// itself.
//
//   constinit std::atomic<const Library*> g_library{nullptr};
//   const Library& TheLibrary() { return LoadOnce(g_library, OpenLibrary); }
//
// A load must not wait for anything the forking thread may hold (the
// embedded interpreter's lock): it opens files and libraries, nothing
// more.

#include <atomic>
#include <mutex>

namespace kavo {

// The lock of the one-time loads (and of what they read: a library path
// set beforehand). Held for a load, never across a wait on a peer.
std::unique_lock<std::mutex> OneTimeLoadLock();

// What `load` returns, made once per process under OneTimeLoadLock and
// kept until the process ends; later calls read it without a lock. When
// `load` raises, nothing is kept and the next call tries again.
template <class T, class Load>
const T& LoadOnce(std::atomic<const T*>& slot, Load&& load) {
  if (const T* done = slot.load(std::memory_order_acquire)) return *done;
  const std::unique_lock<std::mutex> lock = OneTimeLoadLock();
  if (const T* done = slot.load(std::memory_order_relaxed)) return *done;
  const T* made = new T(load());
  slot.store(made, std::memory_order_release);
  return *made;
}

}  // namespace kavo
