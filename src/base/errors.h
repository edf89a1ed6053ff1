#pragma once
// Exceptions of the base library shared by every layer above it.

#include "platform/errors.h"

namespace kavo {

// The system's own base exception.
KAVO_EXCEPTION(EKavoException, Exception);
// A long operation stopped because the user asked for it (the progress
// notifier's cancel flag).
KAVO_EXCEPTION(EKavoUserCanceled, EKavoException);
// An operation this tool does not carry out (named in the message).
KAVO_EXCEPTION(ENotImplemented, Exception);

}  // namespace kavo
