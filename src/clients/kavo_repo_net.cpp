// The operations of the repository that go over the network: HEAD
// requests, downloads and GET, all through the stand-alone HTTP functions
// (clients/kavo_wget.h) with the repository's context.

#include "clients/kavo_repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/peer_cache.h"
#include "clients/http_utils.h"
#include "clients/kavo_wget.h"
#include "clients/session_state.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/uri.h"
#include "resources/repo_messages.h"

namespace kavo {
namespace {

bool HasExplicitScheme(const std::string& name) {
  const auto uri = ParseUri(name);
  return uri && uri->explicit_scheme;
}

void CreateFolderOf(const std::string& file_name) {
  const std::filesystem::path folder = std::filesystem::path(file_name).parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw EKavoException(FormatUtf8("Unable to create folder % : %", folder.string(), ec.message()));
}

// A host name is used as a file name of the cache root and as one segment
// of a URL: nothing that could name another folder.
void CheckHostName(const std::string& host_name) {
  if (!IsPlainFileName(host_name)) throw EKavoException(FormatUtf8(kRsRepoBadHostName, host_name));
}

}  // namespace

bool KavoRepo::HeadRequest(const std::string& url, HttpResponse& response, bool with_proxy_refused_handler) {
  auto options = WgetOptionsForContext<KavoWgetTryOptions>(*this);
  if (with_proxy_refused_handler) options.on_proxy_connection_refused = on_proxy_connection_refused_;
  return KavoWgetTry(url, response, options);
}

std::string KavoRepo::DownloadWithContext(const std::string& url, const std::string& target, const std::string& hash,
                                          bool use_peer_cache, int64_t expected_size, int64_t max_size,
                                          KavoWgetServerDate* server_date, bool flush_before_rename) {
  auto options = WgetOptionsForContext<KavoWgetOptions>(*this);
  options.server_date = server_date;
  options.flush_before_rename = flush_before_rename;
  options.hash_hexa = hash;
  options.expected_size = expected_size;
  // Nothing a repository sends grows without bound: a file whose size the
  // index gives is cut there, any other (the index itself, a host package)
  // at the bound of an index, unless the caller has a bound of its own.
  if (max_size < 0) max_size = expected_size >= 0 ? expected_size : static_cast<int64_t>(kIndexFile.max_size);
  options.max_size = max_size;
  if (use_peer_cache) options.peer_cache = RunningPeerCacheProcess();
  std::string written = target;
  if (!KavoWget(url, written, options)) {
    throw EKavoException(FormatStr(kRsRepoDownloadFailed, url, target));
  }
  return written;
}

std::string KavoRepo::DownloadFile(const std::string& remote_name, const std::string& target_file_name,
                                   const std::string& hash, int64_t expected_size, int64_t max_size,
                                   KavoWgetServerDate* server_date, bool flush_before_rename) {
  std::lock_guard lock(mutex_);
  std::string url = remote_name;
  if (!HasExplicitScheme(url)) {
    url = MakeUrlPath({GetRepoURL(), remote_name});
    if (!HasExplicitScheme(url)) throw EKavoException(FormatStr(kRsRepoBadUrl, url));
  }
  std::string target = target_file_name;
  if (target.empty()) {
    const size_t slash = remote_name.rfind('/');
    target = MakePath({GetLocalRootPath(),
                       SanitizeFileName(slash == std::string::npos ? remote_name : remote_name.substr(slash + 1))});
  }
  CreateFolderOf(target);
  return DownloadWithContext(url, target, hash, true, expected_size, max_size, server_date, flush_before_rename);
}

void KavoRepo::FetchPackageFile(const Json& entry, const std::string& target) {
  const std::string url = PackageUrl(entry);
  const std::string md5 = entry.is_object() ? entry.value("md5sum", std::string()) : std::string();
  // The index's size is not signed: the transfer stops there, or at the
  // machine's own bound when the entry says more (or nothing).
  const Json size = entry.is_object() ? entry.value("size", Json()) : Json();
  const int64_t expected = size.is_number_integer() && size.get<int64_t>() >= 0 ? size.get<int64_t>() : -1;
  const int64_t bound = expected >= 0 ? std::min(expected, max_package_size_) : max_package_size_;
  if (expected >= 0) {
    // What it may still take: a part kept for a resume (with a digest)
    // holds the rest.
    struct stat part {};
    const int64_t held = !md5.empty() && stat((target + ".part").c_str(), &part) == 0 ? part.st_size : 0;
    const std::string folder = std::filesystem::path(target).parent_path().string();
    if (const std::optional<uint64_t> free_bytes = FreeDiskBytes(folder)) {
      if (bound - held > 0 && static_cast<uint64_t>(bound - held) > *free_bytes) {
        throw EKavoException(FormatUtf8(kRsRepoNoRoomForPackage,
                                        KavoPackage::CreateFromDocument(entry)->AsRequirement(), GetRepoURL(),
                                        bound - held, folder, *free_bytes));
      }
    } else {
      KAVO_LOG(kWarning, "Free space of % unknown: %", folder, ErrnoText(errno));
    }
  }
  DownloadFile(url, target, md5, expected, bound);
}

std::string KavoRepo::DownloadPackageNoLog(const Json& entry) {
  std::lock_guard lock(mutex_);
  const std::string root = GetLocalRootPath();
  std::filesystem::create_directories(root);
  const std::string file_name = entry.is_object() ? entry.value("filename", std::string()) : std::string();
  const std::string target = MakePath({root, SanitizeFileName(file_name)});
  FetchPackageFile(entry, target);
  if (!IsExistingFile(target)) throw EKavoException(FormatStr(kRsRepoPackageDownloadFailed, PackageUrl(entry)));
  return target;
}

namespace {

// A run's turn at one entry of the cache: "<cache file>.lock", locked from
// the look at the file there to the rename of a new one. Nothing but the
// run holding it fetches "<cache file>.unverified" or renames it, so the
// file a run checked is the file it renames. The lock file goes with the
// turn, removed under the lock (a run waiting for it takes the next one
// OpenLockedFile makes); a killed run's is swept with the partial
// downloads.
class EntryTurn {
 public:
  explicit EntryTurn(std::string path)
      : path_(std::move(path)), fd_(OpenLockedFile(path_, O_RDWR | O_CREAT, 0600, true)) {}
  ~EntryTurn() {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT)
      KAVO_LOG(kWarning, "Unable to delete % : %", path_, ErrnoText(errno));
  }
  EntryTurn(const EntryTurn&) = delete;
  EntryTurn& operator=(const EntryTurn&) = delete;

 private:
  std::string path_;
  UniqueFd fd_;
};

// The file open on `fd` must be `entry`'s (KavoPackage::VerifyIndexEntryFile)
// and have the size the index gives, where it gives one (not signed, yet a
// file that differs is not the one the index offers now). Its MD5 was
// checked by the transfer that fetched it: the cache name holds it.
VerifiedPackage VerifyAsIndexed(int fd, const std::string& path, const Json& entry, KavoSignatureChecker& checker) {
  const Json& size = JsonMember(entry, "size");
  struct stat st {};
  if (fstat(fd, &st) != 0) throw EInOutError(FormatUtf8("Unable to read file \"%\": %", path, ErrnoText(errno)));
  if (size.is_number_integer() && size.get<int64_t>() != static_cast<int64_t>(st.st_size))
    throw EKavoCorruptedFiles(FormatUtf8(kRsRepoFileOtherSize, static_cast<int64_t>(st.st_size), size.get<int64_t>()));
  return KavoPackage::VerifyIndexEntryFile(fd, path, entry, checker);
}

}  // namespace

VerifiedPackage KavoRepo::DownloadVerifiedPackage(const Json& entry) {
  std::lock_guard lock(mutex_);
  const KavoPackagePtr promised = KavoPackage::CreateFromDocument(entry);
  const std::string requirement = promised->AsRequirement();
  const std::string file_name = entry.is_object() ? entry.value("filename", std::string()) : std::string();
  if (const std::optional<std::string> why = PackageFileNameProblem(file_name))
    throw EKavoBadSignature(FormatUtf8(kRsRepoPackageRefused, requirement, GetRepoURL(), *why));
  const std::shared_ptr<KavoSignatureChecker> checker = GetSignatureChecker();
  // The entry first: nothing is fetched for a control that does not verify.
  promised->CheckControlSignature(checker.get(), false);
  const std::string root = GetLocalRootPath();
  std::filesystem::create_directories(root);
  // A name of its own: no other entry's file, in this run or another,
  // ever takes it.
  const std::string path = MakePath({root, PackageCacheFileName(entry)});
  const EntryTurn turn(path + std::string(kEntryLockSuffix));
  if (const UniqueFd cached(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); cached.valid()) {
    try {
      return VerifyAsIndexed(cached.get(), path, entry, *checker);
    } catch (const std::exception& e) {
      KAVO_LOG(kWarning, "% is not the package % it should be (%): downloaded again", path, requirement, e.what());
    }
  }
  // Fetched under a name of its own, checked there, and only then given
  // the name it is handed out under.
  const std::string unverified = path + std::string(kUnverifiedSuffix);
  for (int attempt = 0;; ++attempt) {
    FetchPackageFile(entry, unverified);
    // Locked: another run's clean-up leaves it alone while it is checked.
    const UniqueFd held = OpenLockedFile(unverified, O_RDONLY, 0, true);
    if (!held.valid()) {
      // Swept meanwhile as a leftover.
      if (attempt < 2) continue;
      throw EKavoException(FormatStr(kRsRepoPackageDownloadFailed, PackageUrl(entry)));
    }
    // Only the check's verdict refuses the file; a fault of this machine
    // (no memory, a file that cannot be read or renamed) is reported as
    // itself. Either way the file fetched here goes.
    const auto remove_unverified = [&] {
      if (unlink(unverified.c_str()) != 0 && errno != ENOENT)
        KAVO_LOG(kWarning, "Unable to delete % : %", unverified, ErrnoText(errno));
    };
    const auto local_failure = [&](const std::exception& e) -> std::exception_ptr {
      // Our own classes name the file and the system's error already.
      if (dynamic_cast<const Exception*>(&e) != nullptr) return std::current_exception();
      return std::make_exception_ptr(
          EInOutError(FormatUtf8(kRsRepoPackageNotChecked, requirement, unverified, GetRepoURL(), e.what())));
    };
    std::optional<VerifiedPackage> verified;
    try {
      verified.emplace(VerifyAsIndexed(held.get(), unverified, entry, *checker));
    } catch (const std::exception& e) {
      remove_unverified();
      if (IsLocalFailure(e)) std::rethrow_exception(local_failure(e));
      throw EKavoBadSignature(FormatUtf8(kRsRepoPackageNotTrusted, requirement, unverified, GetRepoURL(), e.what()));
    }
    try {
      verified->Package()->RenameBoundFile(path);
    } catch (const std::exception& e) {
      remove_unverified();
      std::rethrow_exception(local_failure(e));
    }
    return std::move(*verified);
  }
}

std::string KavoRepo::DownloadPackage(const Json& entry) {
  std::lock_guard lock(mutex_);
  KAVO_LOG(kInfo, "DownloadPackage");
  const std::string target = DownloadPackageNoLog(entry);
  KAVO_LOG(kDebug, "package from % stored in file %", PackageUrl(entry), target);
  return target;
}

std::string KavoRepo::DownloadHostPackage(const std::string& host_name, const std::string& target_file_name) {
  std::lock_guard lock(mutex_);
  CheckHostName(host_name);
  const std::string url = MakeUrlPath({GetRepoURL() + "-host", UriEncode(host_name) + ".kavo"});
  const std::string target =
      target_file_name.empty() ? MakePath({GetLocalRootPath(), host_name + ".kavo"}) : target_file_name;
  CreateFolderOf(target);
  return DownloadWithContext(url, target, "", false);
}

std::string KavoRepo::HttpGet(const std::string& remote_name) {
  std::lock_guard lock(mutex_);
  const std::string url = RemoteUrl(remote_name);
  HttpOneShotOptions extra;
  extra.client_certificate_path = client_certificate_path_;
  extra.client_private_key_path = client_private_key_path_;
  return HttpGetRequest(url, GetHttpProxy(), "GET", "", server_ca_bundle_, session_, extra, default_timeout_ms_)
      .body;
}

}  // namespace kavo
