#pragma once
// One-time loads of the process (a library opened on first use), and the
// locks of process-wide state, that a fork cannot leave half done.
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
//
// So it goes with any lock that a thread without the interpreter's lock
// (a call waiting on a peer, a thread of ours) may hold while another
// forks: fork() takes a ForkSafeMutex after the one-time load lock, so a
// child finds it free and what it guards whole. Process-wide state behind
// such a lock is made as the program starts, never by a function-local
// static on first use: its initialisation guard would be the same trap.
//
// What one object holds is the process's that made it. A fork child gets
// a copy of a client's connection (the same socket as its parent's, the
// parent's message ids, TLS state and library locks), and of the object's
// own lock, maybe taken by a thread the child has not. MadeInProcess tells
// the child that what it sees is another process's: a connection counts as
// closed there (its descriptor goes without a word on the wire) and the
// next call connects anew. ProcessLocalLock is an object's lock that a
// fork child finds free.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <new>

namespace kavo {

// The lock of the one-time loads (and of what they read: a library path
// set beforehand). Held for a load, never across a wait on a peer.
std::unique_lock<std::mutex> OneTimeLoadLock();

// What `load` returns, made once per process under OneTimeLoadLock and
// kept until the process ends; later calls read it without a lock. When
// `load` raises, nothing is kept and the next call tries again. A load
// makes no other one-time load and takes no ForkSafeMutex held elsewhere
// around one.
template <class T, class Load>
const T& LoadOnce(std::atomic<const T*>& slot, Load&& load) {
  if (const T* done = slot.load(std::memory_order_acquire)) return *done;
  const std::unique_lock<std::mutex> lock = OneTimeLoadLock();
  if (const T* done = slot.load(std::memory_order_relaxed)) return *done;
  const T* made = new T(load());
  slot.store(made, std::memory_order_release);
  return *made;
}

// Something fork() must find settled. Once joined, fork() calls
// BeforeFork on the forking thread after it took the one-time load lock,
// in the order the participants joined, and AfterFork (in the parent and
// in the child) in the reverse order before that lock is let go of. Both
// run with only the forking thread going in the child: no wait there on
// anything but what BeforeFork took.
class ForkParticipant {
 public:
  ForkParticipant(const ForkParticipant&) = delete;
  ForkParticipant& operator=(const ForkParticipant&) = delete;

 protected:
  constexpr ForkParticipant() = default;
  // No destructor of its own: one that may die leaves first (LeaveForks,
  // in the destructor of the class that joined).
  ~ForkParticipant() = default;

  virtual void BeforeFork() noexcept = 0;
  virtual void AfterFork(bool in_child) noexcept = 0;

  // Both may run on any thread at any time, once or more.
  void JoinForks() noexcept;
  void LeaveForks() noexcept;

 private:
  friend struct ForkParticipants;
  std::atomic<bool> joined_{false};
  ForkParticipant* previous_ = nullptr;
  ForkParticipant* next_ = nullptr;
};

// A std::mutex of process-wide state.
// Held briefly (Held::kBriefly): fork() takes it, so the child finds what
// it guards as a holder left it. Only for steps on data in memory: never
// held while taking another ForkSafeMutex or making a one-time load, nor
// while waiting on a peer or the interpreter. Held across waits
// (Held::kAcrossWaits): only keeps threads' exchanges apart and guards no
// data; fork() does not wait for it, and the child finds it free.
class ForkSafeMutex final : private ForkParticipant {
 public:
  enum class Held { kBriefly, kAcrossWaits };

  constexpr explicit ForkSafeMutex(Held held = Held::kBriefly) : held_(held) {}
  // One that dies (a test's) is no longer fork()'s to take.
  ~ForkSafeMutex() { LeaveForks(); }

  void lock() {
    JoinForks();
    mutex_.lock();
  }
  bool try_lock() {
    JoinForks();
    return mutex_.try_lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  void BeforeFork() noexcept override;
  void AfterFork(bool in_child) noexcept override;

  std::mutex mutex_;
  const Held held_;
};

// The process an object was made in (or last claimed by).
class MadeInProcess {
 public:
  MadeInProcess() noexcept;
  // True in the process that made (or claimed) it, false in a fork child.
  bool Here() const noexcept;
  // From now on the calling process's.
  void Claim() noexcept;

 private:
  pid_t pid_;
};

namespace load_once_internal {
// Gives `mutex` a new, free lock of type M and `owner` to this process,
// unless it is this process's already; under a lock fork() takes, so that
// no fork finds it half done.
void RenewForThisProcess(std::atomic<pid_t>& owner, void* mutex, void (*renew)(void*)) noexcept;
pid_t ThisProcess() noexcept;
}  // namespace load_once_internal

// The lock of one object (a client) that may be held across waits on a
// peer: a fork child finds it free, whoever held it in the parent, as the
// thread holding it there is not in the child. M is std::mutex or
// std::recursive_mutex. Process-wide state keeps ForkSafeMutex.
template <class M>
class ProcessLocalLock {
 public:
  ProcessLocalLock() noexcept : owner_(load_once_internal::ThisProcess()) {}
  ProcessLocalLock(const ProcessLocalLock&) = delete;
  ProcessLocalLock& operator=(const ProcessLocalLock&) = delete;

  void lock() {
    Renew();
    mutex_.lock();
  }
  bool try_lock() {
    Renew();
    return mutex_.try_lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  void Renew() noexcept {
    if (owner_.load(std::memory_order_acquire) == load_once_internal::ThisProcess()) return;
    load_once_internal::RenewForThisProcess(owner_, &mutex_, [](void* m) { new (m) M(); });
  }

  std::atomic<pid_t> owner_;
  M mutex_;
};

}  // namespace kavo
