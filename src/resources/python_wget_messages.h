#pragma once
// Messages of the download functions of the Python module kavolicences.

#include <string_view>

namespace kavo {

// kavowget's cert argument has fewer than two items.
inline constexpr std::string_view kRsPyWgetCertTooShort =
    "cert must hold the client certificate file and its private key file (and optionally the key's password)";
// A download of a thread the interpreter is ending (the program's main
// thread has returned): nothing is left to hand the file to.
inline constexpr std::string_view kRsPyWgetInterpreterEnding =
    "The download of % stops: the Python interpreter is ending";

}  // namespace kavo
