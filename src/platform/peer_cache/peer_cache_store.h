#pragma once
// The files the peer download cache holds, in two folders: the temporary
// one (downloads of this machine, evicted by age and by total size) and
// the permanent one (never evicted). A file is named by its lower-case
// hexadecimal digest and nothing else, so the one thing of a peer's
// request that reaches the file system is a checked digest; a file enters
// only after its digest was verified, through a temporary name and a
// rename, so no reader ever sees a partial or unverified file. Each file
// that joins the temporary folder trims it to its limits at once, so the
// folder never holds more than its cap for longer than one addition.
//
// A file being written is "<digest>.tmp<pid>_<random hex>" in the folder
// it joins (PeerCacheTemporary), locked by its writer for as long as it is
// written: the trimming removes such a file once its lock is free (its
// writer died: killed, or the machine stopped), and counts it against the
// size cap while it is written.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/hash_algo.h"

namespace kavo {

// A file being written into the cache folder `folder`: created new under
// a name of its own and locked (flock) as long as this object lives, so
// that a later run tells the file of a writer that died from one still
// being written, whatever became of its process number. Removed with the
// object unless Released after it was renamed into the cache.
class PeerCacheTemporary {
 public:
  // Raises EFCreateError naming the file.
  PeerCacheTemporary(const std::string& folder, std::string_view digest_hexa);
  ~PeerCacheTemporary();
  PeerCacheTemporary(const PeerCacheTemporary&) = delete;
  PeerCacheTemporary& operator=(const PeerCacheTemporary&) = delete;

  const std::string& path() const { return path_; }
  // Open for writing (and reading).
  int fd() const { return fd_.get(); }
  // The file is no longer the writer's (renamed into the cache): it is
  // closed and left where it is.
  void Release();

 private:
  std::string path_;
  UniqueFd fd_;
  bool released_ = false;
};

// Removes `path`, a temporary of the cache, when no writer holds its lock;
// true when it was removed.
bool RemoveTemporaryOfDeadWriter(const std::string& path);

struct PeerCacheStoreOptions {
  std::string temp_path;
  int64_t temp_min_bytes = 2048;  // smaller files are not kept
  int64_t temp_max_mb = 1000;     // total size kept, oldest evicted first; 0 or less: none
  int64_t temp_max_minutes = 60;  // older files are evicted; 0 or less: none
  std::string perm_path;          // empty: none
  int64_t perm_min_bytes = 2048;
};

// The algorithm of a digest of that length (HashAlgoOfHexDigest); raises
// EArgumentException for another length.
HashAlgo PeerHashAlgoOf(std::string_view like_hexa);

// The lower-case hexadecimal digest of `file`'s content, its algorithm by
// the length of `like_hexa` (32 MD5, 40 SHA-1, 64 SHA-256). Raises
// EFOpenError naming the file.
std::string PeerFileDigestHexa(const std::string& file, std::string_view like_hexa);

class PeerCacheStore {
 public:
  explicit PeerCacheStore(PeerCacheStoreOptions options) : options_(std::move(options)) {}

  // The path of the cached file of `digest_hexa` (permanent folder first),
  // or empty: also for a text that is not a digest.
  std::string Find(std::string_view digest_hexa) const;

  // Copies `file` into the cache (the permanent folder when asked and set)
  // when its size qualifies and its content has `digest_hexa`; true when
  // the cache holds it afterwards. A file with another digest is refused
  // (false), never stored. A file larger than the temporary folder's whole
  // cap does not qualify for it: it would only push everything else out.
  bool Add(std::string_view digest_hexa, const std::string& file, bool permanent = false);

  // Moves `temporary`, a file of the temporary folder whose content the
  // caller verified to have `digest_hexa`, to its cache name when its size
  // qualifies; true when it was moved (false: the caller still owns it).
  bool AdoptVerified(std::string_view digest_hexa, const std::string& temporary);

  // Removes what the temporary folder holds beyond its age and size limits
  // (`now`: seconds since 1970): the newest files are kept up to the size
  // cap, less what the files still being written hold. Temporaries whose
  // writer is gone are removed, those still being written kept whatever
  // their age; other names are not the cache's and stay.
  void Evict(time_t now) const;

  // The temporary folder's size cap in bytes; -1 when it has none.
  int64_t TempCapBytes() const;

  const PeerCacheStoreOptions& options() const { return options_; }

 private:
  bool FitsTempCap(int64_t size) const;

  PeerCacheStoreOptions options_;
};

}  // namespace kavo
