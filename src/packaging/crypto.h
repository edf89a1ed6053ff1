#pragma once
// Crypto services that are not certificate objects: making sure the OpenSSL
// the process runs with is usable, random passwords, password-strength
// rules, and file digests.

#include <climits>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

// OpenSSL is linked into the executable (its run path prefers the
// installation's "lib" folder, so an installation's own copies still win).
// Checks that the libraries are OpenSSL 3 and initialised, and returns the
// paths of the libcrypto and libssl files the process actually uses, in
// that order. `base_dir` is the installation's base folder; it and
// KAVO_LIBCRYPTO_BASE_DIR only name the folder reported when OpenSSL is
// unusable: "Unable to load OpenSSL from <dir>/libcrypto.so".
std::vector<std::string> LoadOpenSSL(const std::string& base_dir);

// The start-up form of LoadOpenSSL, for a run that may never use OpenSSL:
// the same check that the libraries are OpenSSL 3, with the same error,
// but only OpenSSL's base set-up and no path lookup. OpenSSL finishes its
// initialisation itself on first use (configuration file, algorithm and
// error-text tables), which costs some milliseconds a native command that
// does no cryptography should not pay. Both forms leave OpenSSL without
// its clean-up at exit (see crypto.cpp).
void CheckOpenSSL(const std::string& base_dir);

// A password of `count` printable characters drawn from OpenSSL's generator
// over a fixed 128-character alphabet (no "I", no "O"). With 5 characters or
// more it holds at least one upper-case letter and one character that is
// neither a letter nor a digit.
std::string RandomBytes(int count);

// Rules of a password-strength check. The defaults are those of a fresh
// validator; InitPasswordRules turns them into the strong or weak set.
struct PasswordRules {
  int min_length = 5;
  int max_length = 20;
  int min_alpha_count = 1;
  int min_digit_count = 1;
  int min_punct_count = 1;
  int min_lower_count = 1;
  int min_upper_count = 1;
  int min_space_count = 0;
  int max_space_count = 0;
};

void InitPasswordRules(PasswordRules& rules, bool strong);

// True when `password` keeps every rule; otherwise false with the first
// broken rule in `error`. Lengths count UTF-8 characters; letters, digits,
// punctuation and case are ASCII classes, a blank is the space character.
bool ValidatePassword(const PasswordRules& rules, std::string_view password, std::string* error = nullptr);

// Lower-case hexadecimal digests of a file's content (HashFile). A file
// that cannot be read raises EInOutError naming it: no digest stands for
// a file whose content is unknown.
std::string FileSha1Hex(const std::string& file_name);
std::string FileSha256Hex(const std::string& file_name);

// The paths, joined with CR LF, of the entries of a manifest (a JSON array
// of [path, sha256] pairs) whose file's SHA-256 differs from the recorded
// one; an unreadable file differs. Text that is not JSON gives "".
std::string ChangedManifestFiles(std::string_view manifest_json);

}  // namespace kavo
