/*
 * Holds the user, cookies and secrets of one login behind a single lock. A secret is enciphered on
 * its way into the map and deciphered on its way out, with a SessionKey built for that one call.
 * Changing the user goes through the same clearing as Clear, so nothing of one user is left for
 * the next.
 */
#include "clients/session_state.h"

#include <openssl/evp.h>

#include "base/paths.h"
#include "platform/aes.h"
#include "platform/openssl.h"
#include "platform/hash_algo.h"

namespace kavo {
namespace {

// The in-memory protection key: SHA-256 of the process's random key. It is
// derived for each use and wiped afterwards, so it lies in memory only
// while a secret is enciphered or read.
class SessionKey {
 public:
  // The 32 bytes are the size of a SHA-256 digest, which EVP_Digest writes straight into the
  // string.
  SessionKey() : bytes_(32, '\0') {
    const auto key = ProcessRandomKey();
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), reinterpret_cast<unsigned char*>(bytes_.data()), &length, DigestOf(HashAlgo::kSha256),
                   nullptr) != 1)
      ThrowOpenSslError("Cannot derive the session key");
  }
  ~SessionKey() { WipeSecret(bytes_); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// AES-256-CBC with a fresh random vector in front.
std::string Encipher(std::string_view secret) { return AesCbcPkcs7Encrypt(SessionKey().bytes(), secret); }

// The temporary SessionKey lives until the end of the full expression, so its key is wiped only
// after the cipher call has returned.
std::string Decipher(std::string_view stored) { return AesCbcPkcs7Decrypt(SessionKey().bytes(), stored); }

}  // namespace

KavoSession::~KavoSession() {
  for (auto& [key, value] : secrets_) WipeSecret(value);
}

std::shared_ptr<KavoCookieManager> KavoSession::GetCookieManager() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!cookies_) cookies_ = std::make_shared<KavoCookieManager>();
  return cookies_;
}

void KavoSession::Clear() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ClearLocked();
}

// The caller must hold lock_. The cookie store is emptied in place, not replaced, so holders of
// the shared pointer see it emptied too.
void KavoSession::ClearLocked() {
  if (cookies_) cookies_->Clear();
  for (auto& [key, value] : secrets_) WipeSecret(value);
  secrets_.clear();
  user_.clear();
}

void KavoSession::RemovePassword(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return;
  // Wiped before the erase, which frees the memory with whatever it still contains.
  WipeSecret(it->second);
  secrets_.erase(it);
}

std::string KavoSession::GetSessionUser() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return user_;
}

void KavoSession::SetSessionUser(const std::string& user) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (user == user_) return;
  ClearLocked();
  user_ = user;
}

void KavoSession::SetPassword(const std::string& key, std::string_view secret) {
  // Enciphered before the lock is taken: other threads do not wait for it, and a throw leaves the
  // old secret in place.
  std::string stored = Encipher(secret);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::string& slot = secrets_[key];
  WipeSecret(slot);
  slot = std::move(stored);
}

bool KavoSession::GetPassword(const std::string& key, std::string& secret) const {
  // Wiped first, so that no failing path leaves the caller with an earlier secret.
  WipeSecret(secret);
  if (key.empty()) return false;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return false;
  secret = Decipher(it->second);
  return true;
}

bool KavoSession::HasPassword(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return secrets_.contains(key);
}

size_t KavoSession::PasswordsCount() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return secrets_.size();
}

Json KavoSession::AsDocVariant() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Json doc = Json::object();
  doc["SessionUser"] = user_;
  doc["CookieManager"] = cookies_ ? JsonParse(cookies_->AsJson(), "cookies") : Json::object();
  doc["PasswordsCount"] = secrets_.size();
  return doc;
}

}  // namespace kavo
