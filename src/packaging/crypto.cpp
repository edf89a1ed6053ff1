#include "packaging/crypto.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "packaging/zip_utils.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "resources/crypto_messages.h"

namespace kavo {

namespace {

[[noreturn]] void ThrowUnableToLoadOpenSsl(const std::string& base_dir) {
  std::string dir;
  if (const char* env = std::getenv("KAVO_LIBCRYPTO_BASE_DIR"); env && *env) dir = env;
  else dir = base_dir.empty() || base_dir.back() == '/' ? base_dir + "lib" : base_dir + "/lib";
  OpenSslClearErrors();
  throw Exception(FormatStr(kMsgUnableToLoadOpenSsl, dir + "/libcrypto.so"));
}

}  // namespace

// The libraries are linked; what can still go wrong is an older OpenSSL
// picked up through the run path, or an initialisation that fails.
//
// OpenSSL is told never to clean itself up at exit: it initialises on
// first use, in the middle of a run, so its exit handler would run before
// the destructors of objects made earlier (function-local statics that
// later came to hold certificates, keys or connections), which would then
// free their handles into a library already torn down. The process's end
// releases its memory anyway.
void CheckOpenSSL(const std::string& base_dir) {
  if (OpenSSL_version_num() < 0x30000000UL || OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
    ThrowUnableToLoadOpenSsl(base_dir);
}

std::vector<std::string> LoadOpenSSL(const std::string& base_dir) {
  CheckOpenSSL(base_dir);
  if (OPENSSL_init_ssl(0, nullptr) != 1) ThrowUnableToLoadOpenSsl(base_dir);
  OpenSslLibraries libs = LoadedOpenSslLibraries();
  return {libs.crypto, libs.ssl};
}

namespace {

// Indexed by the low 7 bits of a random byte: letters, digits and some
// punctuation, without the look-alike capitals I and O.
constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyz"
    "ABCDEFGH[JKLMN0PQRSTUVWXYZ"
    "0123456789"
    ":bcd.fgh(jklmn)pqrst?vwx_z"
    "+BCD%FGH!JKLMN/PQRST@VWX#Z"
    "$.:()?%!,;*/]#";
static_assert(kPasswordAlphabet.size() == 128);

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiPunct(unsigned char c) { return c > 32 && c < 127 && !IsAsciiLetter(c) && !IsAsciiDigit(c); }

}  // namespace

std::string RandomBytes(int count) {
  if (count <= 0) return {};
  for (;;) {
    std::string text = CryptoRandom(static_cast<size_t>(count));
    bool has_upper = false;
    bool has_other = false;
    for (char& ch : text) {
      ch = kPasswordAlphabet[static_cast<unsigned char>(ch) & 127];
      auto c = static_cast<unsigned char>(ch);
      if (c >= 'A' && c <= 'Z') has_upper = true;
      if (!IsAsciiLetter(c) && !IsAsciiDigit(c)) has_other = true;
    }
    if (count < 5 || (has_upper && has_other)) return text;
    WipeSecret(text);
  }
}

void InitPasswordRules(PasswordRules& rules, bool strong) {
  if (strong) {
    rules.min_upper_count = 1;
    rules.min_alpha_count = 1;
    rules.min_length = 20;
    rules.max_length = 200;
    rules.min_digit_count = 1;
  } else {
    rules.min_upper_count = 0;
    rules.min_alpha_count = 0;
    rules.min_length = 10;
    rules.max_length = 200;
    rules.min_digit_count = 0;
    rules.min_punct_count = 0;
  }
}

bool ValidatePassword(const PasswordRules& rules, std::string_view password, std::string* error) {
  int length = 0, alpha = 0, digit = 0, punct = 0, lower = 0, upper = 0, space = 0;
  for (char ch : password) {
    auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++length;  // continuation bytes are not characters
    if (IsAsciiLetter(c)) ++alpha;
    if (IsAsciiDigit(c)) ++digit;
    if (IsAsciiPunct(c)) ++punct;
    if (c >= 'a' && c <= 'z') ++lower;
    if (c >= 'A' && c <= 'Z') ++upper;
    if (c == ' ') ++space;
  }
  auto fail = [&](std::string_view fmt, int n) {
    if (error) *error = FormatUtf8(fmt, n);
    return false;
  };
  if (length < rules.min_length) return fail("The password must have at least % characters", rules.min_length);
  if (length > rules.max_length) return fail("The password must have at most % characters", rules.max_length);
  if (alpha < rules.min_alpha_count) return fail("The password must have at least % letters", rules.min_alpha_count);
  if (digit < rules.min_digit_count) return fail("The password must have at least % digits", rules.min_digit_count);
  if (punct < rules.min_punct_count)
    return fail("The password must have at least % punctuation characters", rules.min_punct_count);
  if (lower < rules.min_lower_count)
    return fail("The password must have at least % lower-case letters", rules.min_lower_count);
  if (upper < rules.min_upper_count)
    return fail("The password must have at least % upper-case letters", rules.min_upper_count);
  if (space < rules.min_space_count) return fail("The password must have at least % blanks", rules.min_space_count);
  if (space > rules.max_space_count) return fail("The password must have at most % blanks", rules.max_space_count);
  if (error) error->clear();
  return true;
}

std::string FileSha1Hex(const std::string& file_name) { return HashFile(file_name, HashAlgo::kSha1); }
std::string FileSha256Hex(const std::string& file_name) { return HashFile(file_name, HashAlgo::kSha256); }

namespace {

// An empty digest stands for a folder in a manifest. An unreadable file
// never matches: its digest is unknown, which is not the digest recorded.
bool FileMatchesDigest(const std::string& path, const std::string& recorded) {
  if (recorded.empty()) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
  }
  try {
    return FileSha256Hex(path) == recorded;
  } catch (const EInOutError& e) {
    KAVO_LOG(kDebug, "ChangedManifestFiles: %", e.Message());
    return false;
  }
}

}  // namespace

std::string ChangedManifestFiles(std::string_view manifest_json) {
  std::optional<Json> doc = JsonTryParse(manifest_json);
  if (!doc || !(doc->is_array() || doc->is_object())) return {};
  std::string result;
  for (const Json& entry : *doc) {
    if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string()) continue;
    const std::string path = entry[0].get<std::string>();
    const std::string recorded = entry[1].is_string() ? entry[1].get<std::string>() : std::string();
    if (!FileMatchesDigest(path, recorded)) {
      if (!result.empty()) result += "\r\n";
      result += path;
    }
  }
  return result;
}

}  // namespace kavo
