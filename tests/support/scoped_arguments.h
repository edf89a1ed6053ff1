#pragma once
// Puts the given process arguments (those after the executable) in place
// of the real ones for the life of the object. Header-only: the test
// binaries link the base library; the support library does not.

#include <utility>

#include "base/cmd_params.h"

namespace kavo::testing {

class ScopedArguments {
 public:
  explicit ScopedArguments(StringArray arguments) : previous_(ReplaceCmdArguments(std::move(arguments))) {}
  ~ScopedArguments() { ReplaceCmdArguments(std::move(previous_)); }
  ScopedArguments(const ScopedArguments&) = delete;
  ScopedArguments& operator=(const ScopedArguments&) = delete;

 private:
  StringArray previous_;
};

}  // namespace kavo::testing
