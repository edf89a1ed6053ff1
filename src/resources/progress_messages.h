#pragma once
// Message texts of progress reporting and cancellation.

#include <string_view>

namespace kavo {

// An operation stopped through the cancel flag of its progress step.
inline constexpr std::string_view kRsKavoUserCanceled = "Action canceled by user";

}  // namespace kavo
