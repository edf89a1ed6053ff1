#pragma once
// Exceptions of the base library shared by every layer above it.

#include <exception>
#include <new>
#include <system_error>

#include "platform/errors.h"

namespace kavo {

// The system's own base exception.
KAVO_EXCEPTION(EKavoException, Exception);
// A long operation stopped because the user asked for it (the progress
// notifier's cancel flag).
KAVO_EXCEPTION(EKavoUserCanceled, EKavoException);
// An operation this tool does not carry out (named in the message).
KAVO_EXCEPTION(ENotImplemented, Exception);

// Whether `error` is a fault of this machine, not of what was being read
// or checked: no memory, a file or folder that cannot be opened, read,
// written or renamed, an operation stopped on purpose. A check that meets
// one has judged nothing: it says what happened, never that it refused.
inline bool IsLocalFailure(const std::exception& error) noexcept {
  return dynamic_cast<const std::bad_alloc*>(&error) != nullptr ||
         dynamic_cast<const std::system_error*>(&error) != nullptr ||
         dynamic_cast<const EInOutError*>(&error) != nullptr ||
         dynamic_cast<const EKavoUserCanceled*>(&error) != nullptr || dynamic_cast<const EAbort*>(&error) != nullptr;
}

}  // namespace kavo
