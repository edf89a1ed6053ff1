#include "platform/load_once.h"

#include <pthread.h>
#include <unistd.h>

#include <new>

namespace kavo {

// The joined participants, in the order they joined.
struct ForkParticipants {
  // Taken by fork() after the load lock, for as long as it calls them.
  static constinit std::mutex mutex;
  static constinit ForkParticipant* first;
  static constinit ForkParticipant* last;

  static void Join(ForkParticipant& participant) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (participant.joined_.load(std::memory_order_relaxed)) return;
    participant.previous_ = last;
    participant.next_ = nullptr;
    (last ? last->next_ : first) = &participant;
    last = &participant;
    participant.joined_.store(true, std::memory_order_release);
  }

  static void Leave(ForkParticipant& participant) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!participant.joined_.load(std::memory_order_relaxed)) return;
    (participant.previous_ ? participant.previous_->next_ : first) = participant.next_;
    (participant.next_ ? participant.next_->previous_ : last) = participant.previous_;
    participant.previous_ = participant.next_ = nullptr;
    participant.joined_.store(false, std::memory_order_release);
  }

  static void BeforeFork() {
    for (ForkParticipant* p = first; p != nullptr; p = p->next_) p->BeforeFork();
  }

  static void AfterFork(bool in_child) {
    for (ForkParticipant* p = last; p != nullptr; p = p->previous_) p->AfterFork(in_child);
  }
};

constinit std::mutex ForkParticipants::mutex;
constinit ForkParticipant* ForkParticipants::first = nullptr;
constinit ForkParticipant* ForkParticipants::last = nullptr;

namespace {

// Constant-initialised: no guard of its own for a fork to catch half set.
constinit std::mutex g_load_mutex;

void TakeBeforeFork() {
  g_load_mutex.lock();
  ForkParticipants::mutex.lock();
  ForkParticipants::BeforeFork();
}

void ReleaseAfterFork(bool in_child) {
  ForkParticipants::AfterFork(in_child);
  ForkParticipants::mutex.unlock();
  g_load_mutex.unlock();
}

void ReleaseInParent() { ReleaseAfterFork(false); }
void ReleaseInChild() { ReleaseAfterFork(true); }

// Registered as the program starts, before any thread exists.
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(TakeBeforeFork, ReleaseInParent, ReleaseInChild);

}  // namespace

std::unique_lock<std::mutex> OneTimeLoadLock() { return std::unique_lock<std::mutex>(g_load_mutex); }

void ForkParticipant::JoinForks() noexcept {
  if (!joined_.load(std::memory_order_acquire)) ForkParticipants::Join(*this);
}

void ForkParticipant::LeaveForks() noexcept {
  if (joined_.load(std::memory_order_acquire)) ForkParticipants::Leave(*this);
}

void ForkSafeMutex::BeforeFork() noexcept {
  if (held_ == Held::kBriefly) mutex_.lock();
}

void ForkSafeMutex::AfterFork(bool in_child) noexcept {
  if (held_ == Held::kBriefly) {
    mutex_.unlock();
  } else if (in_child) {
    // A holder in the parent is a thread the child has not.
    new (&mutex_) std::mutex();
  }
}

MadeInProcess::MadeInProcess() noexcept : pid_(::getpid()) {}

bool MadeInProcess::Here() const noexcept { return pid_ == ::getpid(); }

void MadeInProcess::Claim() noexcept { pid_ = ::getpid(); }

namespace load_once_internal {

namespace {
// Taken by fork(): a renewal is never half done in a child.
constinit ForkSafeMutex g_renew_mutex;
}  // namespace

pid_t ThisProcess() noexcept { return ::getpid(); }

void RenewForThisProcess(std::atomic<pid_t>& owner, void* mutex, void (*renew)(void*)) noexcept {
  const pid_t me = ::getpid();
  const std::lock_guard<ForkSafeMutex> lock(g_renew_mutex);
  // Another thread of this process may have renewed it meanwhile; no
  // thread of this one can hold it before that.
  if (owner.load(std::memory_order_relaxed) == me) return;
  renew(mutex);
  owner.store(me, std::memory_order_release);
}

}  // namespace load_once_internal

}  // namespace kavo
