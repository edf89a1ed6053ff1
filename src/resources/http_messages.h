#pragma once
// Message texts of the HTTP clients.

#include <string_view>

namespace kavo {

// A transfer stopped through the cancel flag of its progress step (uploads
// say the same).
inline constexpr std::string_view kRsDlStoppedByUser = "Download stopped by the user";
// A request thread given a URL that does not parse ("Bad URL " + the URL).
inline constexpr std::string_view kRsBadUrl = "Bad URL ";

// The central server's URL is empty (formatted with the agent's ini file).
inline constexpr std::string_view kRsUndefKavoSrvInIni = "kavo_server is not defined in your %s ini file";
// The central server's URL does not parse when a connection is to be made.
inline constexpr std::string_view kRsNoKavoServerUrl = "No kavoserver url defined";
// A body sender asked for another method than POST or PUT.
inline constexpr std::string_view kRsMethodNotHandled = "Method %s not handled";
// A central-server request asked for another method than GET, DELETE or
// POST.
inline constexpr std::string_view kRsUnsupportedMethod = "Unsupported method %s";
// server-request without its argument.
inline constexpr std::string_view kRsMissingRelativeServerUrl = "Missing relative server URL";

}  // namespace kavo
