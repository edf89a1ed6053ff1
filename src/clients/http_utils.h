#pragma once
// Small HTTP helpers of the clients that need the layers below the
// transport: the user's language and the system CA bundle.

#include <string>
#include <string_view>

namespace kavo {

// The user's two-letter language (FallbackLanguage), the value of
// "Accept-Language: "; empty when unknown.
std::string GetHttpAcceptLanguage();

// True when a verify_cert value means verification against the system CA
// bundle (GetSystemCABundlePath of the base folder): "1" and the empty
// value (an empty verify_cert never turns verification off), the bundle's
// own path, or a file whose content equals the bundle's byte for byte.
// "0" and any other file give false.
bool VerifyCertIsSystemBundle(std::string_view value);

}  // namespace kavo
