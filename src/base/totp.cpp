/*
 * Turns a Base32 secret and a 30-second step number into a six-digit code, and checks such codes,
 * makes new secrets and builds the registration URL. Calculation and validation both decode the
 * secret first and then run the same HMAC routine for a step, so they agree on its code. A
 * malformed secret surfaces as EConvertError from the decoder: calculation lets it through,
 * validation turns it into false. No state is kept between calls.
 */
#include "base/totp.h"

#include <chrono>

#include "platform/errors.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "platform/uri.h"

namespace kavo {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int64_t kStepSeconds = 30;

// Maps letters to 0-25 and "2"-"7" to 26-31. Everything else gives -1, including "=", so padding
// in the middle of a text is refused as a bad character.
int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

[[noreturn]] void InvalidSecret(std::string_view why) {
  // The secret itself stays out of the message: it would end up in logs.
  throw EConvertError(FormatUtf8("The one-time code secret is not valid Base32: %", why));
}

int64_t CurrentStep() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() / kStepSeconds;
}

// The step is hashed as 8 bytes, most significant first: step 1 becomes seven zero bytes and then
// 01.
int32_t CodeForStep(const std::vector<uint8_t>& key, int64_t step) {
  uint8_t message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<uint8_t>(step & 0xFF);
    step >>= 8;  // arithmetic shift: a negative step keeps its sign bits
  }
  std::string hmac;
  try {
    hmac = Hmac(HashAlgo::kSha1, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                std::string_view(reinterpret_cast<const char*>(message), sizeof message));
  } catch (const EOpenSslError&) {
  }
  // The swallowed OpenSSL error leaves `hmac` empty, so this one check covers that failure and
  // also guards the fixed indexes below.
  if (hmac.size() != 20) throw EConvertError("HMAC-SHA-1 of the one-time code failed");
  const auto* digest = reinterpret_cast<const uint8_t*>(hmac.data());
  // The low four bits of the last byte pick where to read: the offset is 0 to 15, so offset + 3 is
  // at most 18 of 19. Masking with 0x7F keeps the value within 31 bits.
  const int offset = digest[19] & 0x0F;
  const uint32_t value = (static_cast<uint32_t>(digest[offset] & 0x7F) << 24) |
                         (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                         (static_cast<uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  return static_cast<int32_t>(value % 1000000);
}

}  // namespace

std::vector<uint8_t> Base32Decode(std::string_view text) {
  if (text.empty() || text.size() % 8 != 0) InvalidSecret("its length is not a positive multiple of 8");
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  // "MZXW6===" has 5 data characters and 3 of padding; "========" has 8 of padding and is refused
  // here.
  const size_t padding = text.size() - data_len;
  // The only complete final blocks: 8, 7, 5, 4 or 2 data characters.
  if (padding != 0 && padding != 1 && padding != 3 && padding != 4 && padding != 6) InvalidSecret("wrong padding");
  std::vector<uint8_t> out;
  out.reserve(data_len * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int v = Base32Value(text[i]);
    if (v < 0) InvalidSecret(FormatUtf8("character % is outside the alphabet", i + 1));
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
      // Keeps just the bits not yet written. The five characters of "MZXW6===" hold 25 bits: three
      // bytes go out and the last bit is dropped.
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string Base32Encode(const std::vector<uint8_t>& data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(buffer >> bits) & 31];
    }
    buffer &= (1u << bits) - 1;
  }
  // Fills the last group with zero bits on the right: the single byte 0x66 gives "M" from 01100,
  // then 110 becomes 11000, "Y", and padding makes it "MY======".
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

int32_t TotpCalculate(std::string_view secret, int32_t step) {
  const std::vector<uint8_t> key = Base32Decode(secret);
  // Only -1 stands for the current step here; in TotpValidate every negative step does.
  return CodeForStep(key, step == -1 ? CurrentStep() : step);
}

bool TotpValidate(std::string_view secret, int32_t code, int32_t window, int32_t step) {
  if (window < 0) return false;
  std::vector<uint8_t> key;
  try {
    key = Base32Decode(secret);
  } catch (const EConvertError&) {
    return false;  // no key, no valid code
  }
  // 64 bits wide, so adding or subtracting an int32_t window cannot overflow.
  const int64_t center = step < 0 ? CurrentStep() : step;
  // Every step of the window is computed, matched or not, so the time taken
  // does not tell which step matched.
  bool valid = false;
  for (int64_t s = center - window; s <= center + window; ++s) valid |= CodeForStep(key, s) == code;
  return valid;
}

std::string TotpGenerateSecret(int32_t length) {
  // 20 bytes are 160 bits, exactly 32 characters without padding.
  if (length < 1) length = 20;
  const std::string random = CryptoRandom(static_cast<size_t>(length));
  return Base32Encode(std::vector<uint8_t>(random.begin(), random.end()));
}

std::string TotpBuildRegisterUrl(std::string_view issuer, std::string_view account_name, std::string_view secret) {
  const std::string encoded_issuer = UriEncode(issuer);
  return "otpauth://totp/" + encoded_issuer + ":" + UriEncode(account_name) + "?secret=" + std::string(secret) +
         "&issuer=" + encoded_issuer + "&digits=6&period=30";
}

}  // namespace kavo
