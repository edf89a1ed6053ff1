#pragma once
// Messages of the firmware (SMBIOS) information.

#include <string_view>

namespace kavo {

inline constexpr std::string_view kSmbiosUnavailable =
    "BIOS info unavailable. Perhaps you need admin rights or the platform is not supported.";

}  // namespace kavo
