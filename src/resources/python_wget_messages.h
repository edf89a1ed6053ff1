#pragma once
// Messages of the download functions of the Python module kavolicences.

#include <string_view>

namespace kavo {

// kavowget's cert argument has fewer than two items.
inline constexpr std::string_view kRsPyWgetCertTooShort =
    "cert must hold the client certificate file and its private key file (and optionally the key's password)";

}  // namespace kavo
