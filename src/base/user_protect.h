#pragma once
// Protection of the secrets a user's settings keep on disk (a repository's
// client and proxy passwords): AES-256-GCM under a random 32-byte key that
// lives in the user's configuration folder of the application
// (GetUserAppConfigDir() + kUserProtectKeyName, mode 0600), created on first
// use. Only that user on that machine reads the values back; a value
// written with another key (another user, another machine, another
// program) does not decipher.
//
// Stored form: Base64 of nonce (12 bytes), cipher text and tag (16 bytes).
// The empty text stays empty in both directions.

#include <string>
#include <string_view>

namespace kavo {

inline constexpr std::string_view kUserProtectKeyName = "protect.key";

// The key file of the current user (whether it exists or not).
std::string UserProtectKeyFile();
// Throws EKavoException kRsUserKeyUnusable when the key file cannot be
// created or read, or is not a private regular file of 32 bytes.
std::string ProtectForUser(std::string_view plain);
// Throws EKavoException kRsUserSecretUnreadable when `stored` is not Base64
// or does not decipher with the user's key.
std::string UnprotectForUser(std::string_view stored);

}  // namespace kavo
