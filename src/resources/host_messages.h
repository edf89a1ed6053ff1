#pragma once
// Messages of the host, process and system helpers.

#include <string_view>

namespace kavo {

// WaitForConnection: the descriptor wait failed (followed by the reason),
// ran out of time, or the socket's pending error could not be read
// (followed by the reason).
inline constexpr std::string_view kRsWaitSelectError = "error within fpselect: ";
inline constexpr std::string_view kRsWaitSelectTimeout = "WaitForConnection: fpselect() timeout";
inline constexpr std::string_view kRsWaitGetSockOptFailed = "WaitForConnection: fpgetsockopt() failed: ";

// NetOfflineJoinProvision: the provisioning command failed (exit code, output).
inline constexpr std::string_view kRsNetOfflineJoinFailed =
    "\"net offlinejoin PROVISION\" command exit with error: %. Message: %";

// The pending-reboot marker file of Debian-based systems.
inline constexpr std::string_view kRebootRequiredFile = "/var/run/reboot-required";

}  // namespace kavo
