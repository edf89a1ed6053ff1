/*
 * Seals and opens short texts with AES-GCM under a key kept in a file of the current user. Both
 * directions get the key from UserKey, which reads the file on each call and creates it when there
 * is none; nothing is cached in memory. If the key file is deleted, the next call makes a
 * different key, and texts stored earlier no longer decipher.
 */
#include "base/user_protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/errors.h"
#include "base/paths.h"
#include "platform/aes.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "resources/repo_messages.h"

namespace kavo {
namespace {

constexpr size_t kKeySize = 32;

[[noreturn]] void Unusable(const std::string& path, std::string_view reason) {
  throw EKavoException(FormatUtf8(kRsUserKeyUnusable, path, reason));
}

// The key of an existing file; nullopt when there is none yet.
std::optional<std::string> ReadKey(const std::string& path) {
  // O_NOFOLLOW refuses a link in the key's place and O_NONBLOCK avoids waiting on a pipe. Only
  // ENOENT means "no key yet"; other errors throw, so an unreadable key is not taken for a missing
  // one.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    Unusable(path, ErrnoText(errno));
  }
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read below.
  if (fstat(fd.get(), &st) != 0) Unusable(path, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) Unusable(path, "not a regular file");
  if (st.st_uid != geteuid()) Unusable(path, "owned by another user");
  // Any group or other permission bit is refused, not just reading: 0600 and 0400 pass, 0640 does
  // not.
  if ((st.st_mode & 077) != 0) Unusable(path, "readable by other users");
  if (st.st_size != static_cast<off_t>(kKeySize)) Unusable(path, "not a key of 32 bytes");
  std::string key(kKeySize, '\0');
  size_t done = 0;
  while (done < kKeySize) {
    const ssize_t n = read(fd.get(), key.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that the file shrank after its size was checked.
    if (n <= 0) Unusable(path, n < 0 ? ErrnoText(errno) : "not a key of 32 bytes");
    done += static_cast<size_t>(n);
  }
  return key;
}

std::string UserKey() {
  const std::string path = UserProtectKeyFile();
  if (auto key = ReadKey(path)) return std::move(*key);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) Unusable(path, ec.message());
  std::string key = CryptoRandom(kKeySize);
  try {
    WriteNewFile(path, key, 0600);
  } catch (const EFCreateError&) {
    // Another process made it first: use that one.
    WipeSecret(key);
    // If there is still no key file, the creation failed for another reason and the original error
    // goes on to the caller.
    if (auto existing = ReadKey(path)) return std::move(*existing);
    throw;
  }
  return key;
}

}  // namespace

std::string UserProtectKeyFile() { return GetUserAppConfigDir() + std::string(kUserProtectKeyName); }

std::string ProtectForUser(std::string_view plain) {
  // Returns before UserKey, so an empty text does not create a key file.
  if (plain.empty()) return {};
  std::string key = UserKey();
  const std::string sealed = AesGcmEncrypt(key, plain);
  WipeSecret(key);
  return Base64Encode(sealed);
}

std::string UnprotectForUser(std::string_view stored) {
  if (stored.empty()) return {};
  // Decoded before the key is fetched, so text that is not Base64 fails without creating a key
  // file.
  const std::optional<std::string> sealed = Base64Decode(stored);
  if (!sealed) throw EKavoException(FormatUtf8(kRsUserSecretUnreadable, "not Base64"));
  std::string key = UserKey();
  try {
    std::string plain = AesGcmDecrypt(key, *sealed);
    WipeSecret(key);
    return plain;
  } catch (const Exception& e) {
    WipeSecret(key);
    throw EKavoException(FormatUtf8(kRsUserSecretUnreadable, e.Message()));
  }
}

}  // namespace kavo
