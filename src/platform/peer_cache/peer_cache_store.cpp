#include "platform/peer_cache/peer_cache_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/file_io.h"
#include "platform/hash_algo.h"
#include "platform/openssl.h"
#include "platform/peer_cache/peer_cache_protocol.h"

namespace kavo {

namespace {

namespace fs = std::filesystem;

// Copies the open file `in` to `to`, digesting it on the way; the digest
// in lower-case hexadecimal.
std::string CopyDigesting(int in, const std::string& to, HashAlgo algo) {
  const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) throw EFCreateError("Cannot create \"" + to + "\": " + ErrnoText(errno));
  Hasher hasher(algo);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError("Cannot read the file copied to \"" + to + "\": " + ErrnoText(errno));
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<size_t>(n));
    hasher.Update(piece);
    if (!WriteAll(out.get(), piece)) throw EInOutError("Cannot write \"" + to + "\": " + ErrnoText(errno));
  }
  if (::fsync(out.get()) != 0) throw EInOutError("Cannot flush \"" + to + "\": " + ErrnoText(errno));
  return hasher.FinalHex();
}

}  // namespace

HashAlgo PeerHashAlgoOf(std::string_view like_hexa) {
  const std::optional<HashAlgo> algo = HashAlgoOfHexDigest(like_hexa);
  if (!algo) throw EArgumentException("Not a digest: \"" + std::string(like_hexa) + "\"");
  return *algo;
}

std::string PeerFileDigestHexa(const std::string& file, std::string_view like_hexa) {
  Hasher hasher(PeerHashAlgoOf(like_hexa));
  const UniqueFd in = OpenRegularFile(file);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EFOpenError("Cannot read \"" + file + "\": " + ErrnoText(errno));
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return hasher.FinalHex();
}

std::string PeerCacheStore::Find(std::string_view digest_hexa) const {
  if (!IsPeerCacheDigestHexa(digest_hexa)) return {};
  for (const std::string* folder : {&options_.perm_path, &options_.temp_path}) {
    if (folder->empty()) continue;
    const std::string path = (fs::path(*folder) / std::string(digest_hexa)).string();
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return path;
  }
  return {};
}

bool PeerCacheStore::Add(std::string_view digest_hexa, const std::string& file, bool permanent) {
  if (!IsPeerCacheDigestHexa(digest_hexa)) return false;
  if (!Find(digest_hexa).empty()) return true;
  struct stat status {};
  const UniqueFd in = OpenRegularFile(file, &status);
  const bool to_perm = permanent && !options_.perm_path.empty();
  const std::string& folder = to_perm ? options_.perm_path : options_.temp_path;
  const int64_t min_bytes = to_perm ? options_.perm_min_bytes : options_.temp_min_bytes;
  if (folder.empty() || status.st_size < min_bytes) return false;
  if (!to_perm && !FitsTempCap(status.st_size)) return false;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw EFCreateError("Cannot create the peer cache folder \"" + folder + "\": " + error.message());
  const std::string target = (fs::path(folder) / std::string(digest_hexa)).string();
  const std::string temporary = target + ".tmp" + std::to_string(::getpid()) + "_" + HexLower(CryptoRandom(4));
  try {
    if (CopyDigesting(in.get(), temporary, PeerHashAlgoOf(digest_hexa)) != digest_hexa) {
      ::unlink(temporary.c_str());
      return false;
    }
    // Another process may have stored the same file meanwhile: its copy
    // has the same verified content.
    if (!RenameNoReplace(temporary, target)) {
      const int err = errno;
      ::unlink(temporary.c_str());
      if (err != EEXIST) throw EFCreateError("Cannot rename \"" + temporary + "\" to \"" + target + "\": " + ErrnoText(err));
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (!to_perm) Evict(::time(nullptr));
  return true;
}

bool PeerCacheStore::AdoptVerified(std::string_view digest_hexa, const std::string& temporary) {
  if (!IsPeerCacheDigestHexa(digest_hexa) || options_.temp_path.empty()) return false;
  struct stat status {};
  if (::stat(temporary.c_str(), &status) != 0 || status.st_size < options_.temp_min_bytes ||
      !FitsTempCap(status.st_size))
    return false;
  const std::string target = (fs::path(options_.temp_path) / std::string(digest_hexa)).string();
  if (!RenameNoReplace(temporary, target)) return false;
  Evict(::time(nullptr));
  return true;
}

int64_t PeerCacheStore::TempCapBytes() const {
  return options_.temp_max_mb > 0 ? options_.temp_max_mb * 1024 * 1024 : -1;
}

bool PeerCacheStore::FitsTempCap(int64_t size) const {
  const int64_t cap = TempCapBytes();
  return cap < 0 || size <= cap;
}

void PeerCacheStore::Evict(time_t now) const {
  if (options_.temp_path.empty()) return;
  struct Entry {
    std::string path;
    timespec mtime;
    int64_t size;
    bool temporary;
  };
  std::vector<Entry> entries;
  std::error_code error;
  for (fs::directory_iterator it(options_.temp_path, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    struct stat status {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // Only files the cache names, and the temporaries of a writer (one
    // still writing is young: only age removes a temporary).
    const size_t tmp = name.find(".tmp");
    const bool temporary = tmp != std::string::npos && IsPeerCacheDigestHexa(name.substr(0, tmp));
    if (!IsPeerCacheDigestHexa(name) && !temporary) continue;
    entries.push_back({path, status.st_mtim, status.st_size, temporary});
  }
  // Newest first; within one second the finer time decides, so a file that
  // has just joined is not taken for an older one.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  const int64_t max_bytes = TempCapBytes();
  int64_t kept = 0;
  for (const Entry& entry : entries) {
    const bool too_old = options_.temp_max_minutes > 0 && entry.mtime.tv_sec < now - options_.temp_max_minutes * 60;
    const bool too_much = !entry.temporary && max_bytes >= 0 && kept + entry.size > max_bytes;
    if (too_old || too_much)
      ::unlink(entry.path.c_str());
    else if (!entry.temporary)
      kept += entry.size;
  }
}

}  // namespace kavo
