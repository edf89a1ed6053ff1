#include "python/peer_waits.h"

#include <cstdint>
#include <utility>

#include "platform/monotonic_clock.h"
#include "platform/peer_wait.h"
#include "python/py_ref.h"

namespace kavo {
namespace {

// How often a wait on the main thread asks for the signal handlers: it
// takes the interpreter lock for that.
constexpr int64_t kSignalCheckMs = 50;

// Of the calling thread.
thread_local int t_call_depth = 0;
thread_local int64_t t_last_signal_check_ms = 0;
thread_local int t_signal_handlers = 0;
// What a handler raised while a call of this thread waited; kept until
// the call returns to Python.
struct Interruption {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local Interruption t_interruption;

// Whether this thread holds the interpreter lock now (PyGILState_Check
// answers yes to every thread once a subinterpreter was made).
bool HoldsInterpreterLock() {
  PyThreadState* const mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

void* LetGoForWait() { return HoldsInterpreterLock() ? LetGoOfInterpreterLock() : nullptr; }

bool WaitInterrupted() {
  if (t_interruption.type != nullptr) return true;
  if (t_call_depth == 0 || !OnInterpreterMainThread() || _Py_IsFinalizing() != 0) return false;
  const int64_t now = MonotonicMs();
  if (now - t_last_signal_check_ms < kSignalCheckMs) return false;
  t_last_signal_check_ms = now;
  GilGuard lock;
  if (PyErr_Occurred() != nullptr) return false;
  ++t_signal_handlers;
  const int raised = PyErr_CheckSignals();
  --t_signal_handlers;
  if (raised == 0) return false;
  PyErr_Fetch(&t_interruption.type, &t_interruption.value, &t_interruption.traceback);
  return t_interruption.type != nullptr;
}

}  // namespace

void InstallPeerWaitHooks() {
  PeerWaitHooks hooks;
  hooks.suspend = LetGoForWait;
  hooks.resume = TakeBackInterpreterLock;
  hooks.interrupted = WaitInterrupted;
  SetPeerWaitHooks(hooks);
}

PythonCallScope::PythonCallScope() { ++t_call_depth; }
PythonCallScope::~PythonCallScope() { --t_call_depth; }

int SignalHandlersUnderWay() { return t_signal_handlers; }

bool RaiseWaitInterruption() {
  if (t_interruption.type == nullptr) return false;
  Interruption taken = std::exchange(t_interruption, Interruption());
  PyErr_Restore(taken.type, taken.value, taken.traceback);
  return true;
}

}  // namespace kavo
