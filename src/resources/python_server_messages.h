#pragma once
// Messages of the kavolicences functions for the central server, the local
// agent service and the agent's paths.

#include <string_view>

namespace kavo {

inline constexpr std::string_view kRsPyLoginFailed = "Login failed: %";
inline constexpr std::string_view kRsPyLocalJsonGetError = "Error: kavo_local_json_get %";
inline constexpr std::string_view kRsPyADirEmpty = "ADir can not be empty";
inline constexpr std::string_view kRsPyADirMissing = "ADir does not exist";
inline constexpr std::string_view kRsPyConfigFilenameMissing = "config_filename does not exist";
inline constexpr std::string_view kRsPyCertTooShort =
    "cert must hold the client certificate path and the private key path (and optionally the key password)";
// Logged when an auth_context cookie could smuggle header lines or further
// cookies into the request.
inline constexpr std::string_view kMsgPyUnsafeCookieSkipped =
    "kavoserver_request: cookie % of auth_context skipped: CR, LF or \";\" in its name or value";

}  // namespace kavo
