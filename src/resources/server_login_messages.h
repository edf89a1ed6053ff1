#pragma once
// Messages of the central-server login.

#include <string_view>

namespace kavo {

// Raised for a login method name that is not known (the text as given).
inline constexpr std::string_view kRsUnknownLoginMethod = "Unknown login method: %";

// The server client asked for the user's password before a login stored one.
inline constexpr std::string_view kRsNoPasswordAvailableYet = "No password available yet";
// Log line at the start of a login: server URL and user.
inline constexpr std::string_view kRsLoginServerLog = "Login server:% user:% ";

// Front end: the login and its outcome.
inline constexpr std::string_view kRsInvalidKavoServerUrl = "Invalid Kavoserver URL: %";
inline constexpr std::string_view kRsTotpCodePrompt = "TOTP code: ";
inline constexpr std::string_view kRsAuthenticatedAs = "Authenticated as % using method %";
inline constexpr std::string_view kRsUnableToLogin = "Unable to login with provided credentials: %";
inline constexpr std::string_view kRsAuthenticationRequired = "Authentication required for server.";
inline constexpr std::string_view kRsAuthenticationFailed = "Authentication on server failed";
// Raised in its place when the login was answered 404 by no central server
// (the server URL, the URL answered, the configuration file).
inline constexpr std::string_view kRsNotACentralServer =
    "% is not a central server: % answered 404 Not Found. Set kavo_server in % (or give --server_url=) to the "
    "URL of the central server";
inline constexpr std::string_view kRsRecreatesSocket = "Recreates socket with client ssl auth and auth cookie.";


// server-login and testperf.
inline constexpr std::string_view kRsServerLoginMessage = "% kavoserver login:";
inline constexpr std::string_view kRsFailedLogin = "Failed login";
inline constexpr std::string_view kRsSetKavoBaseDir = "SET KAVOBASEDIR=%";
inline constexpr std::string_view kRsSetKavoServerUrl = "SET KAVOSERVER_URL=%";
inline constexpr std::string_view kRsSetKavoServerUser = "SET KAVOSERVER_USER=%";
inline constexpr std::string_view kRsSetKavoServerToken = "SET KAVOSERVER_TOKEN=%";
inline constexpr std::string_view kRsTestPerfResponseLen = "%: Response len:%";
inline constexpr std::string_view kRsTestPerfResultLen = "Result len: %";
inline constexpr std::string_view kRsTestPerfRequestTime = "Request time: % s";
inline constexpr std::string_view kRsTestPerfActionTime = "Action time: % ms";
inline constexpr std::string_view kRsTestPerfSeparator = "-------";
inline constexpr std::string_view kRsTestPerfTime = "Time: %";
// A loop_count that is no integer (the text as given).
inline constexpr std::string_view kRsNotAnInteger = "'%' is not a valid integer value";

}  // namespace kavo
