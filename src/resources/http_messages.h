#pragma once
// Message texts of the HTTP clients.

#include <string_view>

namespace kavo {

// A transfer stopped through the cancel flag of its progress step (uploads
// say the same).
inline constexpr std::string_view kRsDlStoppedByUser = "Download stopped by the user";
// A request thread given a URL that does not parse ("Bad URL " + the URL).
inline constexpr std::string_view kRsBadUrl = "Bad URL ";

}  // namespace kavo
