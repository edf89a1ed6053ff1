#pragma once
// Messages of the key/value cache service and its client.

#include <string_view>

namespace kavo {

// Server answers.
inline constexpr std::string_view kRsMemcacheStored = "OK %";
inline constexpr std::string_view kRsMemcacheDeleted = "DELETED %";
inline constexpr std::string_view kRsMemcacheNotFound = "NOT_FOUND %";
inline constexpr std::string_view kRsMemcacheMissingKey = "Missing key argument";
// The bearer token did not verify (the verification result number).
inline constexpr std::string_view kRsMemcacheTokenVerificationFailed = "Token verification failed %";
inline constexpr std::string_view kRsMemcacheMissingUserOrSecret = "Missing username or secret";
inline constexpr std::string_view kRsMemcacheInvalidTokenDir = "Invalid token dir %";
inline constexpr std::string_view kRsMemcacheUnsafeUserName = "Unsafe username %";
inline constexpr std::string_view kRsMemcacheUnknownLocalUser = "Unknown local username %";
inline constexpr std::string_view kRsMemcacheUnknownHomeDir = "Unknown homedir for username %";
// A value that would make the store pass its maximum (the key, the maximum).
inline constexpr std::string_view kRsMemcacheStoreFull = "Cannot store %: the store would pass its limit of % bytes";
// A request for another host name (the port), and one sent by a web page.
inline constexpr std::string_view kRsMemcacheMisdirected =
    "Misdirected request: this service answers only for localhost, 127.0.0.1 or [::1] on port %";
inline constexpr std::string_view kRsMemcacheFromWebPage = "Forbidden: requests from web pages are refused";
// Client.
inline constexpr std::string_view kRsMemcacheUnauthorized = "Unauthorized";
inline constexpr std::string_view kRsMemcacheHttpErrorGetting = "Http Error getting %: %";
inline constexpr std::string_view kRsMemcacheUnableToConnect = "Unable to connect to memcache server: %";
inline constexpr std::string_view kRsMemcacheNoAuthToken = "Unable to get auth token";
inline constexpr std::string_view kRsMemcacheTokenFileMissing = "Token file % does not exist";
// Front end.
inline constexpr std::string_view kRsMemcacheServerStarted = "KavoMemcache server started on port ";
inline constexpr std::string_view kRsMemcacheKeysCount = "Keys Count %";

}  // namespace kavo
