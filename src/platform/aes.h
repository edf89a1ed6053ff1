#pragma once
// AES in the two framings the tool exchanges with its peers, over OpenSSL's
// AES block cipher.
//
// Secret-keyed encryption (AesSecretEncrypt / AesSecretDecrypt): the key is
// PBKDF2-HMAC-SHA-256 of a secret and a salt (one 32-byte block), the data
// is encrypted with AES-256-CBC and PKCS#7 padding (1 to 16 pad bytes, each
// holding the pad length; a whole block when the data fills its blocks).
// Without a given vector a fresh one is drawn (CryptoRandom) and written in
// front of the ciphertext:
//
//   16 bytes  initialisation vector
//   rest      ciphertext, a multiple of 16 bytes
//
// The local agent service's tokens and the key/value cache's token file
// travel this way with kTokenSalt and kTokenRounds; scripts choose salt and
// rounds through kavolicences.encrypt_aes_pkcs7.
//
// Ciphertext stealing (AesCtsEncrypt / AesCtsDecrypt): AES-CBC of any data of
// 16 bytes or more, the ciphertext as long as the data (variant CS3 of NIST
// SP 800-38A: the last two blocks always swapped, as RFC 3962 writes them).
// Data of exactly 16 bytes is one AES block, whatever the vector. The vector
// is written in front as above when none is given.
//
// Keys of AesCbcPkcs7* and AesCts* are used as given: 16, 24 or 32 bytes
// choose AES-128, -192 or -256. A vector, when given, must hold at least 16
// bytes; its first 16 are used.
//
// Every failure raises EAesError with the texts of resources/crypto_messages.h.
// Keys derived here are the caller's to wipe (WipeSecret); the functions
// wipe their own copies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kavo {

KAVO_EXCEPTION(EAesError, Exception);

inline constexpr size_t kAesBlockSize = 16;
// The salt and iteration count of the local-service and cache tokens.
inline constexpr std::string_view kTokenSalt = "quib";
inline constexpr uint32_t kTokenRounds = 10000;

// The salt of a derivation given none (empty): seven fixed ASCII letters,
// the same on every side. Data encrypted by other programs with their own
// default salt does not decrypt with this one.
inline constexpr std::string_view kAesDefaultSalt = "kavsalt";

// PBKDF2-HMAC-SHA-256 of `secret` with `salt` (kAesDefaultSalt when empty):
// 32 bytes. A count below 2 runs one iteration.
std::string Pbkdf2HmacSha256(std::string_view secret, std::string_view salt, int64_t rounds);

// AES-CBC with PKCS#7 padding. Without `iv` the output starts with a new
// random vector; with it the output is the ciphertext alone.
std::string AesCbcPkcs7Encrypt(std::string_view key, std::string_view data,
                               std::optional<std::string_view> iv = std::nullopt);
// The reverse. Without `iv` the first 16 bytes of `data` are the vector.
// Ciphertext that is not a non-empty multiple of 16 bytes, or whose padding
// is not valid (every pad byte is checked), raises kRsAesDecryptPkcs7InvalidInput.
std::string AesCbcPkcs7Decrypt(std::string_view key, std::string_view data,
                               std::optional<std::string_view> iv = std::nullopt);

// Key derivation and AES-256-CBC in one step: the token framing.
std::string AesSecretEncrypt(std::string_view secret, std::string_view data, std::string_view salt = kTokenSalt,
                             int64_t rounds = kTokenRounds, std::optional<std::string_view> iv = std::nullopt);
std::string AesSecretDecrypt(std::string_view secret, std::string_view data, std::string_view salt = kTokenSalt,
                             int64_t rounds = kTokenRounds, std::optional<std::string_view> iv = std::nullopt);

// AES-CBC with ciphertext stealing (CS3). Data shorter than 16 bytes (after
// the vector, when it is read from the data) raises kRsAesEncryptCtsCount or
// kRsAesDecryptCtsCount with its length.
std::string AesCtsEncrypt(std::string_view key, std::string_view data,
                          std::optional<std::string_view> iv = std::nullopt);
std::string AesCtsDecrypt(std::string_view key, std::string_view data,
                          std::optional<std::string_view> iv = std::nullopt);

// AES-256-GCM with a 32-byte key: a fresh 12-byte nonce (CryptoRandom),
// then the ciphertext (as long as the data), then the 16-byte tag. The
// reverse raises kRsAesGcmAuthFailed when the data is shorter than nonce
// and tag, or when the tag does not match (another key, altered bytes).
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;
std::string AesGcmEncrypt(std::string_view key, std::string_view data);
std::string AesGcmDecrypt(std::string_view key, std::string_view data);

}  // namespace kavo
