#pragma once
// Messages of the central-server login.

#include <string_view>

namespace kavo {

// Raised for a login method name that is not known (the text as given).
inline constexpr std::string_view kRsUnknownLoginMethod = "Unknown login method: %";

}  // namespace kavo
