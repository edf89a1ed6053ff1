#pragma once
// Messages of the local agent service client and its threads.

#include <string_view>

namespace kavo {

// The pinned certificate of the service is missing (its full path).
inline constexpr std::string_view kRsMissingLocalServiceCertificate = "Missing local service certificate %";
inline constexpr std::string_view kRsInvalidLocalTokenResponse =
    "Invalid service response for GetLocalServiceToken, no token.";
// A service answer that should be JSON is not (the path, the start of the
// body).
inline constexpr std::string_view kRsInvalidLocalServiceJson = "Invalid JSON answer of the local service for %: %";
// The restart command failed (its exit code and output).
inline constexpr std::string_view kRsKavoserviceRestartFailed = "sudo systemctl restart kavoservice ended with exit code %: %";
// Poll threads: the polled path and the error's message.
inline constexpr std::string_view kRsUnexpectedKavoserviceError = "Unexpected http error while requesting kavoservice %: %";
inline constexpr std::string_view kRsWaitingForKavoservice = "Waiting for kavoservice";
// Service restart states.
inline constexpr std::string_view kRswssStarting = "KAVOService is starting";
inline constexpr std::string_view kRswssRunning = "KAVOService is running";
inline constexpr std::string_view kRswssStopping = "KAVOService is stopping";
inline constexpr std::string_view kRswssStopped = "KAVOService stopped";

// Authentication on the service (front end).
inline constexpr std::string_view kRsUnableToAuthenticateLocalService = "Unable to authenticate on local service";
// Followed by the error text.
inline constexpr std::string_view kRsUnableToAuthenticateLocalServiceColon = "Unable to authenticate on local service: ";
inline constexpr std::string_view kRsFailedKerberosLogin = "Failed to login with Kerberos: %";
inline constexpr std::string_view kRsEmptyLocalServiceToken = "Unable to get a token from local service. Empty token";
inline constexpr std::string_view kRsLocalAuthenticationError = "Authentication error: %";
inline constexpr std::string_view kRsMissingRelativeLocalUrl = "Missing relative local URL";
inline constexpr std::string_view kLogLocalServiceUser = "User: % UserGroups: %";

}  // namespace kavo
