#include "platform/openssl.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace kavo {

std::string OpenSslErrorText() {
  std::string text;
  for (;;) {
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags);
    if (code == 0) break;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    if (data && (flags & ERR_TXT_STRING) && *data) {
      text += " (";
      text += data;
      text += ")";
    }
  }
  return text;
}

void OpenSslClearErrors() { ERR_clear_error(); }

void ThrowOpenSslError(std::string_view what) {
  std::string reasons = OpenSslErrorText();
  std::string message(what);
  if (!reasons.empty()) message += ": " + reasons;
  throw EOpenSslError(message);
}

BioPtr MemoryBio(std::string_view data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) throw EOpenSslError("Data too large for a memory BIO");
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) ThrowOpenSslError("BIO_new_mem_buf");
  return bio;
}

BioPtr NewMemoryBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) ThrowOpenSslError("BIO_new");
  return bio;
}

std::string BioContent(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || !data) return {};
  return std::string(data, static_cast<size_t>(len));
}

std::string CryptoRandom(size_t count) {
  std::string out(count, '\0');
  size_t done = 0;
  while (done < count) {
    size_t chunk = std::min<size_t>(count - done, 1 << 20);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1)
      ThrowOpenSslError("RAND_bytes failed");
    done += chunk;
  }
  return out;
}

void WipeSecret(std::string& secret) noexcept {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string HexLower(std::string_view bytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

namespace {

std::string LibraryOf(const void* symbol, const char* what) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || !info.dli_fname || !*info.dli_fname)
    throw EOpenSslError(std::string("Unable to locate the ") + what + " library of this process");
  return info.dli_fname;
}

}  // namespace

OpenSslLibraries LoadedOpenSslLibraries() {
  OpenSslLibraries libs;
  libs.crypto = LibraryOf(reinterpret_cast<const void*>(&OpenSSL_version_num), "libcrypto");
  libs.ssl = LibraryOf(reinterpret_cast<const void*>(&SSL_new), "libssl");
  return libs;
}

std::string OpenSslVersionText() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace kavo
