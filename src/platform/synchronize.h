#pragma once
// Worker threads and the main thread's synchronise queue.
//
// Worker threads (the local-service poll threads, request threads, the
// server's asynchronous requests) hand their results to the main thread:
// a worker posts a call with Synchronize and blocks until the main thread
// has run it; the main thread runs the queued calls in CheckSynchronize
// (service mode pumps it while it waits). So the receivers of those results
// run on the main thread and need no locks of their own.
//
//   WorkerThread thread;
//   thread.Start([&](WorkerThread& self) {
//     while (!self.Terminated()) {
//       Answer a = Poll();
//       self.Synchronize([&] { OnAnswer(a); });   // runs on the main thread
//     }
//   }, [&] { transport.Abort(); });               // wakes a blocked Poll
//   ...
//   while (waiting) CheckSynchronize(100);         // main thread
//   thread.Abort();                                // at the end
//   thread.Join();
//
// Abort marks the thread terminated, drops its pending call (its
// Synchronize returns false at once without the call having run) and runs
// the abort action given to Start; so a main thread that aborts and joins a
// worker blocked in Synchronize never waits for itself. A call the main
// thread has already begun runs to its end.
//
// An exception thrown by a synchronised call is raised again in the worker
// by Synchronize. An exception leaving the thread body is caught and kept
// (Error()): none crosses out of the thread.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kavo {

inline constexpr size_t kWorkerThreadStackSize = size_t{4} << 20;

class WorkerThread {
 public:
  using Body = std::function<void(WorkerThread& self)>;

  WorkerThread();
  // Aborts and joins a thread still running. Destroyed on its own thread
  // (a body that drops the last reference to the object owning it), it
  // detaches the thread instead, which then ends on its own.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts `body` on a new thread with `stack_size` bytes of stack.
  // `on_abort` runs (on the aborting thread) each time Abort is called.
  // Raises std::system_error when the thread cannot be created. Once per
  // object.
  void Start(Body body, std::function<void()> on_abort = {}, size_t stack_size = kWorkerThreadStackSize);

  // Marks the thread terminated, drops its pending synchronised call and
  // runs the abort action. Safe from any thread, any number of times.
  void Abort();
  // Waits until the body returned. Not from the thread itself.
  void Join();

  bool Terminated() const;
  bool Started() const { return started_; }
  bool Finished() const;
  // The exception that left the body, if one did (read after Join).
  std::exception_ptr Error() const;

  // From the thread's body: runs `call` on the main thread and waits until
  // it ran. False, without running it, when the thread is terminated
  // before the main thread took the call. Called on the main thread itself,
  // it runs `call` at once.
  bool Synchronize(const std::function<void()>& call);

  // What the thread and its owner share; outlives the object while a
  // detached thread runs.
  struct State;

 private:
  static void* Run(void* state);

  std::shared_ptr<State> state_;
  pthread_t thread_{};
  bool started_ = false;
  bool joined_ = false;
};

// On the main thread: waits up to `timeout_ms` for a queued call, then runs
// every call queued by then. True when at least one call ran. The wait ends
// early, with nothing run, when a worker calls WakeMainThread (or called it
// since the last CheckSynchronize).
bool CheckSynchronize(int64_t timeout_ms);

// From any thread: ends the wait of CheckSynchronize without queuing a
// call, so that the main thread looks again at a state a worker changed.
void WakeMainThread();

// Names the calling thread for debuggers and process listings (the system
// keeps the first 15 bytes).
void SetCurrentThreadName(std::string_view name);

// True on the thread that initialised the process (the main thread).
bool IsMainThread();

}  // namespace kavo
