#pragma once
// The interpreter's side of the waits on a peer (platform/peer_wait.h).
//
// A native function called from Python that waits for a server, a
// directory or a name lookup lets go of the interpreter lock for the wait,
// so the script's other threads run on, and takes it back after. On the
// main thread, where Python runs its signal handlers, the wait also asks
// for them every few tens of milliseconds: when one raises (Ctrl-C's
// KeyboardInterrupt), the wait ends, the operation fails at once (and so
// does every wait after it in the same call), and the exception is raised
// when the call returns to Python, in place of whatever the call gave.
//
// The entry points of the program's functions and types mark the calls
// (PythonCallScope) and finish them with RaiseWaitInterruption(): signals
// are heard only inside such a call, where what a handler raises has a way
// back to Python.

namespace kavo {

// Sets the hooks of platform/peer_wait.h; once, before the interpreter
// starts.
void InstallPeerWaitHooks();

// The thread runs one of the program's functions called from Python.
class PythonCallScope {
 public:
  PythonCallScope();
  ~PythonCallScope();
  PythonCallScope(const PythonCallScope&) = delete;
  PythonCallScope& operator=(const PythonCallScope&) = delete;
};

// How many signal handlers that waits of the calling thread ran are under
// way on it (0: none). A handler runs in the middle of the call whose wait
// ran it: the records that call holds refuse the handler's calls (see
// RecordUse in py_type.h).
int SignalHandlersUnderWay();

// At the end of a call from Python: when a signal handler raised while the
// call waited, makes that exception the pending Python error (replacing
// any other) and answers true, the call then answering as failed.
bool RaiseWaitInterruption();

}  // namespace kavo
