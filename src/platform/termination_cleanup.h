#pragma once
// Files that must not outlive the process even when a signal ends it: the
// temporary client keys of a login. Files registered here are removed by
// the handler of SIGINT, SIGTERM and SIGHUP, which then ends the process
// by that same signal, as it would have ended without a handler (status
// and core rules unchanged). Removal at a normal exit is the caller's
// (RegisterTempFile of base/paths.h).
//
// A handler is installed, with the first file, only for a signal whose
// action is still the default: a signal that is ignored (nohup) or handled
// by someone else (the embedded Python's SIGINT) is left alone.
//
// A process removes only the files it registered itself: a fork child
// ended by one of these signals leaves its parent's files alone.
//
// Up to 32 files of up to 4095 bytes of path each; a file that does not fit
// is not covered (the sweep of dead owners removes it later). Safe from
// any thread.

#include <string>

namespace kavo {

void RemoveOnTerminationSignal(const std::string& path);
// The file is no longer removed by the handler (it is kept, or gone).
void KeepOnTerminationSignal(const std::string& path);

}  // namespace kavo
