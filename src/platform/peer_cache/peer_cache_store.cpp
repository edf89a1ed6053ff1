#include "platform/peer_cache/peer_cache_store.h"

#include <fcntl.h>
#include <sys/file.h>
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

// A temporary's name: "<digest>.tmp" then the writer's details.
constexpr std::string_view kTemporaryMark = ".tmp";

// Copies the open file `in` to the temporary `to`, digesting it on the
// way; the digest in lower-case hexadecimal.
std::string CopyDigesting(int in, const PeerCacheTemporary& to, HashAlgo algo) {
  const int out = to.fd();
  Hasher hasher(algo);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError("Cannot read the file copied to \"" + to.path() + "\": " + ErrnoText(errno));
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<size_t>(n));
    hasher.Update(piece);
    if (!WriteAll(out, piece)) throw EInOutError("Cannot write \"" + to.path() + "\": " + ErrnoText(errno));
  }
  if (::fsync(out) != 0) throw EInOutError("Cannot flush \"" + to.path() + "\": " + ErrnoText(errno));
  return hasher.FinalHex();
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

PeerCacheTemporary::PeerCacheTemporary(const std::string& folder, std::string_view digest_hexa) {
  const std::string stem = (fs::path(folder) / std::string(digest_hexa)).string() + std::string(kTemporaryMark) +
                           std::to_string(::getpid()) + "_";
  for (int attempt = 0;; ++attempt) {
    path_ = stem + HexLower(CryptoRandom(4));
    fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd_.get() < 0) {
      const int error = errno;
      if (error == EEXIST && attempt < 8) continue;
      throw EFCreateError("Cannot create \"" + path_ + "\": " + ErrnoText(error));
    }
    // Another run's trimming may take the new file for a dead writer's
    // between its creation and its lock: it then holds the lock, or has
    // removed the file, and a new one is made.
    struct stat by_fd {}, by_name {};
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      if (::fstat(fd_.get(), &by_fd) == 0 && ::lstat(path_.c_str(), &by_name) == 0 && SameFile(by_fd, by_name)) return;
    } else if (errno != EWOULDBLOCK) {
      const int error = errno;
      ::unlink(path_.c_str());
      throw EFCreateError("Cannot lock \"" + path_ + "\": " + ErrnoText(error));
    }
    fd_.Reset();
    if (attempt >= 8) throw EFCreateError("Cannot create \"" + path_ + "\": the cache's trimming keeps removing it");
  }
}

PeerCacheTemporary::~PeerCacheTemporary() {
  // Removed while still locked: no trimming takes it meanwhile.
  if (!released_) ::unlink(path_.c_str());
}

void PeerCacheTemporary::Release() {
  released_ = true;
  fd_.Reset();
}

bool RemoveTemporaryOfDeadWriter(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Removed under the lock: a writer that creates a file by this name
  // meanwhile finds it gone once it holds the lock, and makes another.
  return ::unlink(path.c_str()) == 0;
}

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
  {
    PeerCacheTemporary temporary(folder, digest_hexa);
    if (CopyDigesting(in.get(), temporary, PeerHashAlgoOf(digest_hexa)) != digest_hexa) return false;
    // Another process may have stored the same file meanwhile: its copy
    // has the same verified content.
    if (RenameNoReplace(temporary.path(), target)) {
      temporary.Release();
    } else if (const int err = errno; err != EEXIST) {
      throw EFCreateError("Cannot rename \"" + temporary.path() + "\" to \"" + target + "\": " + ErrnoText(err));
    }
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
  };
  std::vector<Entry> entries;
  // What the files still being written hold: theirs while they are.
  int64_t being_written = 0;
  std::error_code error;
  for (fs::directory_iterator it(options_.temp_path, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    struct stat status {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // Only files the cache names, and the temporaries of a writer.
    const size_t mark = name.find(kTemporaryMark);
    if (mark != std::string::npos && IsPeerCacheDigestHexa(name.substr(0, mark))) {
      if (!RemoveTemporaryOfDeadWriter(path)) being_written += status.st_size;
      continue;
    }
    if (!IsPeerCacheDigestHexa(name)) continue;
    entries.push_back({path, status.st_mtim, status.st_size});
  }
  // Newest first; within one second the finer time decides, so a file that
  // has just joined is not taken for an older one.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  const int64_t max_bytes = TempCapBytes();
  int64_t kept = being_written;
  for (const Entry& entry : entries) {
    const bool too_old = options_.temp_max_minutes > 0 && entry.mtime.tv_sec < now - options_.temp_max_minutes * 60;
    const bool too_much = max_bytes >= 0 && kept + entry.size > max_bytes;
    if (too_old || too_much)
      ::unlink(entry.path.c_str());
    else
      kept += entry.size;
  }
}

}  // namespace kavo
