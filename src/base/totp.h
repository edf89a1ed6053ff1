#pragma once
// Time-based one-time codes (RFC 6238 over RFC 4226): HMAC-SHA-1, steps of
// 30 seconds from 1970-01-01 00:00:00 UTC, 6 digits. Secrets are RFC 4648
// Base32 texts ("A"-"Z", "2"-"7", lower case accepted, "=" padding to a
// multiple of 8 characters).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

// The code (0 to 999999) of `secret` for `step`, or for the current step
// when `step` is -1. A secret that is not valid Base32 (length not a
// positive multiple of 8, a character outside the alphabet, misplaced
// padding) raises EConvertError: a code computed from no key at all would
// be predictable by anyone.
int32_t TotpCalculate(std::string_view secret, int32_t step = -1);

// True when `code` is the code of a step from step - window to
// step + window (`step` negative: the current step). A negative window, or
// a secret that is not valid Base32, gives false.
bool TotpValidate(std::string_view secret, int32_t code, int32_t window, int32_t step = -1);

// A new secret of `length` random bytes (20 when below 1) as upper-case
// Base32 with "=" padding.
std::string TotpGenerateSecret(int32_t length = 20);

// "otpauth://totp/<issuer>:<account>?secret=<secret>&issuer=<issuer>&digits=6&period=30"
// with the issuer and account name percent-encoded (every byte except
// letters, digits and "-", ".", "_", "~").
std::string TotpBuildRegisterUrl(std::string_view issuer, std::string_view account_name, std::string_view secret);

// RFC 4648 Base32 (raises EConvertError on invalid input; see TotpCalculate).
std::vector<uint8_t> Base32Decode(std::string_view text);
std::string Base32Encode(const std::vector<uint8_t>& data);

}  // namespace kavo
