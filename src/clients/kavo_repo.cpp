#include "clients/kavo_repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/ini_file.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/user_protect.h"
#include "clients/kavo_wget.h"
#include "clients/package_request.h"
#include "clients/session_state.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "packaging/x509_store.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/curl_loader.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/path_parts.h"
#include "platform/uri.h"
#include "platform/zip.h"
#include "resources/repo_messages.h"

namespace kavo {
namespace {

constexpr std::string_view kPackagesName = "Packages";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kPackageExtension = ".kavo";
constexpr std::string_view kLockName = "update.lock";
constexpr std::string_view kContentName = ".PackagesContent";
constexpr std::string_view kSslName = "ssl";
constexpr std::string_view kSourceRecordSuffix = ".source";
constexpr std::string_view kIndexCacheSuffix = ".index";
constexpr std::string_view kNewestVersionsSuffix = ".newest";
constexpr int kLockBudgetMs = 1000;
constexpr int64_t kStalePartSeconds = 120;
constexpr int64_t kPartWaitMs = 30000;
// A partial download older than this is no longer resumed.
constexpr int64_t kStalePartialDownloadSeconds = 86400;
// A partial file modified this recently may be another process's download.
constexpr int64_t kPartBeingWrittenSeconds = 60;

// The framework's safe-file-name test: empty is safe; a leading "/", any
// ":", a double backslash or a ".." segment is not.
bool IsSafeFileName(std::string_view name) {
  if (name.empty()) return true;
  if (name.front() == '/' || name.find(':') != std::string_view::npos ||
      name.find("\\\\") != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool HasExplicitScheme(const std::string& name) {
  const auto uri = ParseUri(name);
  return uri && uri->explicit_scheme;
}

// Modification time in whole seconds, or nullopt when the file is missing.
std::optional<int64_t> FileMtime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// The server's Last-Modified of the zip downloaded last, kept beside it
// with the file it came with. The zip itself is dated no later than now,
// so that a server whose clock is ahead would look changed on every run if
// its date were compared with the zip's; a file put in the zip's place
// since (another process's download) is not taken for the one dated.
// It is written only once the zip is on the disk: a zip without it is
// fetched again, so that one a crash left unfinished is never kept.
// Hidden, as the cache's own files are: no package file takes its name.
std::string ServerDateFileOf(const std::string& zip) {
  const size_t slash = zip.rfind('/') + 1;  // 0 without a folder
  return zip.substr(0, slash) + "." + zip.substr(slash) + ".server-date";
}

void RecordServerDate(const std::string& zip, const KavoWgetServerDate& date) {
  const std::string file = ServerDateFileOf(zip);
  if (date.last_modified > 0) {
    Json record = Json::object();
    record["last_modified"] = date.last_modified;
    record["device"] = date.device;
    record["inode"] = date.inode;
    record["size"] = date.size;
    record["mtime"] = date.mtime;
    try {
      WriteFileAtomic(file, JsonToText(record));
      return;
    } catch (const std::exception& e) {
      KAVO_LOG(kWarning, "Unable to write %: %", file, e.what());
    }
  }
  // Without it the zip's own date is compared: at worst one more download.
  if (unlink(file.c_str()) != 0 && errno != ENOENT)
    KAVO_LOG(kWarning, "Unable to delete % : %", file, ErrnoText(errno));
}

// Flushes to the disk the zip a transfer renamed into place unflushed:
// true when `zip` is still the file `date` describes and is on the disk
// now, so that its date may be recorded.
bool FlushDownloadedZip(const std::string& zip, const KavoWgetServerDate& date) {
  const UniqueFd fd(open(zip.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || st.st_dev != date.device || st.st_ino != date.inode) return false;
  if (fsync(fd.get()) != 0 && errno != EINVAL) {
    KAVO_LOG(kWarning, "Unable to write file \"%\": %", zip, ErrnoText(errno));
    return false;
  }
  return true;
}

// The server's date recorded for `zip` while it is the file `st`
// describes; nullopt otherwise.
std::optional<int64_t> RecordedServerDate(const std::string& zip, const struct stat& st) {
  const std::string file = ServerDateFileOf(zip);
  if (!IsExistingFile(file)) return std::nullopt;
  try {
    const std::optional<Json> record = JsonTryParse(ReadWholeFile(file, kConfigFile));
    if (!record || !record->is_object()) return std::nullopt;
    const auto number = [&record](const char* name) -> std::optional<int64_t> {
      const Json& value = JsonMember(*record, name);
      if (!value.is_number_integer()) return std::nullopt;
      return value.get<int64_t>();
    };
    const std::optional<int64_t> date = number("last_modified");
    if (!date || *date <= 0) return std::nullopt;
    const bool same_file = number("device") == static_cast<int64_t>(st.st_dev) &&
                           number("inode") == static_cast<int64_t>(st.st_ino) &&
                           number("size") == static_cast<int64_t>(st.st_size) &&
                           number("mtime") == static_cast<int64_t>(st.st_mtim.tv_sec);
    return same_file ? date : std::nullopt;
  } catch (const std::exception& e) {
    KAVO_LOG(kWarning, "Unable to read %: %", file, e.what());
    return std::nullopt;
  }
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The lock of ".PackagesContent" replacements between processes (and
// between repository objects of one process: flock locks belong to the
// open file, not the process).
//
// Linux has no share modes, so the lock is an advisory flock on
// "update.lock" (OpenLockedFile). The holder deletes the file when done,
// while the lock is still held; a waiter that locked the deleted file
// starts again on the new one.
class UpdateLock {
 public:
  explicit UpdateLock(std::string path) : path_(std::move(path)) {}
  ~UpdateLock() { Release(); }
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

  bool Acquire(int budget_ms) {
    if (fd_.valid()) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    for (;;) {
      if (TryOnce()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      SleepMs(100 + static_cast<int64_t>(CryptoRandomBelow(10)));
    }
  }

  bool held() const { return fd_.valid(); }

  void Release() {
    if (!fd_.valid()) return;
    unlink(path_.c_str());
    fd_.Reset();
  }

 private:
  bool TryOnce() {
    // A lock file swapped under us is opened again at once: that is
    // progress of another process, not contention.
    try {
      fd_ = OpenLockedFile(path_, O_RDWR | O_CREAT, 0644, false);
    } catch (const EInOutError& e) {
      KAVO_LOG(kDebug, "%", e.what());
    }
    return fd_.valid();
  }

  std::string path_;
  UniqueFd fd_;
};

// Removes a folder tree without following links; nothing when missing.
bool RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

// Puts `tmp` in place of `target`: an atomic exchange when `target`
// exists (readers see the old folder or the new one, never none), then the
// old one is deleted.
bool SwapFolderInto(const std::string& tmp, const std::string& target) {
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // The old index text, tens of megabytes, is freed beside the work
    // that follows rather than before it.
    UniqueFd old_text(open(MakePath({tmp, kPackagesName}).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    const bool removed = RemoveTree(tmp);
    CloseInBackground(std::move(old_text));
    return removed;
  }
  if (errno == ENOENT && !PathExists(target)) return rename(tmp.c_str(), target.c_str()) == 0;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without exchange: delete, then rename.
  if (PathExists(target) && !RemoveTree(target)) return false;
  return rename(tmp.c_str(), target.c_str()) == 0;
}

std::string EntryText(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Each "/"-separated segment of a file name percent-encoded, the "/" kept.
std::string EncodePathSegments(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    out += UriEncode(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Whether the protected `stored` value holds `plain`. A value this user
// cannot read back (written with another key) is never the same: setting a
// new password over it must work.
bool SameSecret(const std::string& stored, const std::string& plain) {
  try {
    return UnprotectForUser(stored) == plain;
  } catch (const EKavoException&) {
    return false;
  }
}

}  // namespace

Json IndexSourceRecord::ToJson() const {
  Json doc = Json::object();
  doc["zip_sha256"] = sha256;
  doc["zip_size"] = size;
  if (!identity.empty()) doc["zip_file"] = identity;
  if (text_size >= 0) {
    doc["text_size"] = text_size;
    doc["text_crc32"] = text_crc32;
  }
  if (certificates) {
    Json files = Json::object();
    for (const auto& [name, figures] : *certificates) files[name] = Json::array({figures.size, figures.crc32});
    doc["certificates"] = std::move(files);
  }
  return doc;
}

std::optional<IndexSourceRecord> IndexSourceRecord::FromJson(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto digest = doc.find("zip_sha256");
  const auto size = doc.find("zip_size");
  if (digest == doc.end() || !digest->is_string() || digest->get_ref<const std::string&>().size() != 64 ||
      size == doc.end() || !size->is_number_integer())
    return std::nullopt;
  const auto identity = doc.find("zip_file");
  IndexSourceRecord record{digest->get<std::string>(), size->get<int64_t>(),
                           identity != doc.end() && identity->is_string() ? identity->get<std::string>() : ""};
  const auto text_size = doc.find("text_size");
  const auto text_crc32 = doc.find("text_crc32");
  if (text_size != doc.end() && text_size->is_number_integer() && text_size->get<int64_t>() >= 0 &&
      text_crc32 != doc.end() && text_crc32->is_number_unsigned() && text_crc32->get<uint64_t>() <= UINT32_MAX) {
    record.text_size = text_size->get<int64_t>();
    record.text_crc32 = static_cast<uint32_t>(text_crc32->get<uint64_t>());
  }
  if (const auto files = doc.find("certificates"); files != doc.end() && files->is_object()) {
    std::map<std::string, IndexSourceRecord::FileFigures> certificates;
    for (const auto& [name, figures] : files->items()) {
      if (!figures.is_array() || figures.size() != 2 || !figures[0].is_number_integer() || figures[0].get<int64_t>() < 0 ||
          !figures[1].is_number_unsigned() || figures[1].get<uint64_t>() > UINT32_MAX)
        return record;
      certificates[name] = {figures[0].get<int64_t>(), static_cast<uint32_t>(figures[1].get<uint64_t>())};
    }
    record.certificates = std::move(certificates);
  }
  return record;
}

// ---------------------------------------------------------------------------
// Construction

KavoRepo::KavoRepo(const std::string& repo_url, bool include_unknown_signers_in_index) {
  SetRepoURL(repo_url);
  default_timeout_ms_ = kDefaultTimeOutMS;
  server_ca_bundle_ = "1";
  is_settings_updated_ = false;
  include_unknown_signers_in_index_ = include_unknown_signers_in_index;
}

KavoRepo::~KavoRepo() {
  try {
    CleanupPackagesCache();
  } catch (const std::exception& e) {
    KAVO_LOG(kWarning, "Repository % : cache clean-up failed: %", repo_url_, e.what());
  }
  ClearPackagesCache();
}

// ---------------------------------------------------------------------------
// HTTP context

std::string KavoRepo::GetClientCertificatePath() const { return client_certificate_path_; }
std::string KavoRepo::GetClientPrivateKeyPath() const { return client_private_key_path_; }
std::string KavoRepo::GetHttpProxy() const { return effective_proxy_; }
OnAuthorize KavoRepo::GetOnAuthorize() const { return on_authorize_; }
OnGetPrivateKeyPassword KavoRepo::GetOnGetPrivateKeyPassword() const { return on_get_private_key_password_; }
OnPrivateKeyError KavoRepo::GetOnPrivateKeyError() const { return on_private_key_error_; }
OnProxyConnectionRefused KavoRepo::GetOnProxyConnectionRefused() const { return on_proxy_connection_refused_; }
std::string KavoRepo::GetServerCABundle() const { return server_ca_bundle_; }
std::shared_ptr<KavoSession> KavoRepo::GetSession() { return session_; }
int32_t KavoRepo::GetDefaultTimeOutMS() const { return default_timeout_ms_; }
std::string KavoRepo::GetSPNDomain() const { return spn_domain_; }
std::string KavoRepo::GetBaseURL() const { return GetRepoURL(); }

std::string KavoRepo::GetAuthToken() const {
  if (!session_ || session_->GetSessionUser().empty()) return {};
  std::string token;
  session_->GetPassword(AuthTokenKey(), token);
  return token;
}

void KavoRepo::SetAuthToken(const std::string& token) {
  if (!session_ || session_->GetSessionUser().empty()) return;
  if (token.empty()) {
    session_->RemovePassword(AuthTokenKey());
  } else {
    session_->SetPassword(AuthTokenKey(), token);
  }
}

void KavoRepo::MarkChanged() { SetIsSettingsUpdated(true); }

void KavoRepo::SetClientCertificatePath(const std::string& path) {
  if (path == client_certificate_path_) return;
  client_certificate_path_ = path;
  MarkChanged();
}

void KavoRepo::SetClientPrivateKeyPath(const std::string& path) {
  if (path == client_private_key_path_) return;
  client_private_key_path_ = path;
  MarkChanged();
  ClearPackagesCache();
}

void KavoRepo::SetHttpProxy(const std::string& proxy) {
  http_proxy_ = proxy;
  effective_proxy_ = proxy;
}

void KavoRepo::SetOnAuthorize(OnAuthorize callback) { on_authorize_ = std::move(callback); }
void KavoRepo::SetOnGetPrivateKeyPassword(OnGetPrivateKeyPassword callback) {
  on_get_private_key_password_ = std::move(callback);
}
void KavoRepo::SetOnPrivateKeyError(OnPrivateKeyError callback) { on_private_key_error_ = std::move(callback); }
void KavoRepo::SetOnProxyConnectionRefused(OnProxyConnectionRefused callback) {
  on_proxy_connection_refused_ = std::move(callback);
}

void KavoRepo::SetServerCABundle(const std::string& value) {
  if (value == server_ca_bundle_) return;
  server_ca_bundle_ = value;
  MarkChanged();
}

void KavoRepo::SetSession(std::shared_ptr<KavoSession> session) {
  if (session != session_) session_ = std::move(session);
}

void KavoRepo::SetDefaultTimeOutMS(int32_t timeout_ms) {
  if (timeout_ms == default_timeout_ms_) return;
  default_timeout_ms_ = timeout_ms;
  MarkChanged();
}

void KavoRepo::SetSPNDomain(const std::string& domain) {
  spn_domain_ = domain;
  ClearPackagesCache();
}

// ---------------------------------------------------------------------------
// Settings

std::string KavoRepo::GetRepoURL() const {
  std::string url = repo_url_;
  std::string proxy = http_proxy_;
  if (on_get_repo_url_ && on_get_repo_url_(const_cast<KavoRepo&>(*this), url, proxy)) {
    effective_proxy_ = proxy;
    return url;
  }
  effective_proxy_ = http_proxy_;
  return repo_url_;
}

std::string KavoRepo::GetConfiguredRepoURL() const { return repo_url_; }

void KavoRepo::SetRepoURL(const std::string& url) {
  std::string value = url;
  while (!value.empty() && value.back() == '/') value.pop_back();
  repo_url_ = value;
  MarkChanged();
}

std::string KavoRepo::DefaultRepoName() const {
  if (repo_url_.empty()) return "None";
  return UrlToDirName(repo_url_);
}

std::string KavoRepo::GetName() {
  if (name_.empty() && !repo_url_.empty()) name_ = DefaultRepoName();
  return name_;
}

void KavoRepo::SetName(const std::string& name) {
  if (name == name_) return;
  name_ = name;
  MarkChanged();
}

std::string KavoRepo::GetLocalRootPath() {
  if (local_root_path_.empty()) {
    const std::string name = DefaultRepoName();
    if (!IsSafeFileName(name)) throw EKavoException(FormatStr(kRsRepoNameNotSafe, name));
    local_root_path_ = MakePath({GetUserAppConfigDir(), "cache", name});
  }
  return local_root_path_;
}

void KavoRepo::SetLocalRootPath(const std::string& path) {
  if (path == local_root_path_) return;
  local_root_path_ = path;
  MarkChanged();
}

std::string KavoRepo::GetSignersCABundlePath() const { return signers_ca_bundle_path_; }

void KavoRepo::SetSignersCABundlePath(const std::string& path) {
  if (on_get_x509_store_ && !path.empty()) {
    throw EKavoException(FormatUtf8(kRsRepoSignersCallback, GetRepoURL(), path));
  }
  if (path == signers_ca_bundle_path_) return;
  signers_ca_bundle_path_ = path;
  MarkChanged();
  ClearPackagesCache();
}

std::string KavoRepo::GetClientToken() const { return client_token_; }
void KavoRepo::SetClientToken(const std::string& token) {
  if (token == client_token_) return;
  client_token_ = token;
  MarkChanged();
}

std::string KavoRepo::GetClientUser() const { return client_user_; }
void KavoRepo::SetClientUser(const std::string& user) {
  if (user == client_user_) return;
  client_user_ = user;
  MarkChanged();
}

std::string KavoRepo::GetClientPassword() const { return UnprotectForUser(client_password_); }
void KavoRepo::SetClientPassword(const std::string& password) {
  if (SameSecret(client_password_, password)) return;
  client_password_ = ProtectForUser(password);
  MarkChanged();
}

std::string KavoRepo::GetProxyUser() const { return proxy_user_; }
void KavoRepo::SetProxyUser(const std::string& user) {
  if (user == proxy_user_) return;
  proxy_user_ = user;
  MarkChanged();
}

std::string KavoRepo::GetProxyPassword() const { return UnprotectForUser(proxy_password_); }
void KavoRepo::SetProxyPassword(const std::string& password) {
  if (SameSecret(proxy_password_, password)) return;
  proxy_password_ = ProtectForUser(password);
  MarkChanged();
}

int64_t KavoRepo::GetMaxPackageSize() const { return max_package_size_; }
void KavoRepo::SetMaxPackageSize(int64_t bytes) { max_package_size_ = bytes; }

bool KavoRepo::GetCheckControlSignature() const { return check_control_signature_; }
void KavoRepo::SetCheckControlSignature(bool value) {
  check_control_signature_ = value;
  ClearPackagesCache();
}

bool KavoRepo::GetIncludeUnknownSignersInIndex() const { return include_unknown_signers_in_index_; }
void KavoRepo::SetIncludeUnknownSignersInIndex(bool value) {
  include_unknown_signers_in_index_ = value;
  ClearPackagesCache();
}

bool KavoRepo::GetIsSettingsUpdated() const { return is_settings_updated_; }
void KavoRepo::SetIsSettingsUpdated(bool value) {
  const bool was = is_settings_updated_;
  is_settings_updated_ = value;
  if (value && !was) ClearPackagesCache();
}

std::string KavoRepo::GetAlternatePackagesIndexURL() const { return alternate_packages_index_url_; }
void KavoRepo::SetAlternatePackagesIndexURL(const std::string& value) {
  alternate_packages_index_url_ = value;
  is_settings_updated_ = true;
}
std::string KavoRepo::GetAlternateImportEndpoint() const { return alternate_import_endpoint_; }
void KavoRepo::SetAlternateImportEndpoint(const std::string& value) {
  alternate_import_endpoint_ = value;
  is_settings_updated_ = true;
}
std::string KavoRepo::GetAlternateStatusEndpoint() const { return alternate_status_endpoint_; }
void KavoRepo::SetAlternateStatusEndpoint(const std::string& value) {
  alternate_status_endpoint_ = value;
  is_settings_updated_ = true;
}
std::string KavoRepo::GetAlternateAuthToken() const { return alternate_auth_token_; }
void KavoRepo::SetAlternateAuthToken(const std::string& value) {
  alternate_auth_token_ = value;
  is_settings_updated_ = true;
}
std::string KavoRepo::GetAlternateImportTemplate() const { return alternate_import_template_; }
void KavoRepo::SetAlternateImportTemplate(const std::string& value) {
  alternate_import_template_ = value;
  is_settings_updated_ = true;
}

KavoRepo::OnGetRepoURLCallback KavoRepo::GetOnGetRepoURL() const { return on_get_repo_url_; }
void KavoRepo::SetOnGetRepoURL(OnGetRepoURLCallback callback) { on_get_repo_url_ = std::move(callback); }
KavoRepo::GetSignatureCheckerCallback KavoRepo::GetOnGetSignatureChecker() const {
  return on_get_signature_checker_;
}
void KavoRepo::SetOnGetSignatureChecker(GetSignatureCheckerCallback callback) {
  on_get_signature_checker_ = std::move(callback);
}
KavoRepo::GetX509StoreCallback KavoRepo::GetOnGetX509Store() const { return on_get_x509_store_; }
void KavoRepo::SetOnGetX509Store(GetX509StoreCallback callback) {
  on_get_x509_store_ = std::move(callback);
  signers_store_.reset();
  signers_store_built_ = false;
}
std::shared_ptr<ProgressNotifications> KavoRepo::GetProgressNotifications() const { return progress_notifications_; }
void KavoRepo::SetProgressNotifications(std::shared_ptr<ProgressNotifications> notifications) {
  progress_notifications_ = std::move(notifications);
}

std::string KavoRepo::AuthTokenKey() const {
  const auto uri = ParseUri(GetRepoURL());
  if (!uri) return {};
  const std::string root = uri->Root() + "/";
  const std::string user = session_ ? session_->GetSessionUser() : std::string();
  return FormatUtf8("token_%_%", Sha256Hex(root), user);
}

void KavoRepo::LoadFromIni(const std::string& ini_file_name, const std::string& section_arg, bool reset_before) {
  std::lock_guard lock(mutex_);
  const std::string section = section_arg.empty() ? GetName() : section_arg;
  if (reset_before) {
    SetRepoURL("");
    SetHttpProxy("");
    SetServerCABundle("1");
    SetSignersCABundlePath("");
    SetDefaultTimeOutMS(kDefaultTimeOutMS);
    is_settings_updated_ = false;
    SetClientCertificatePath("");
    SetClientPrivateKeyPath("");
    SetClientToken("");
    SetClientUser("");
    client_password_.clear();
    SetProxyUser("");
    proxy_password_.clear();
    SetSPNDomain("");
    alternate_packages_index_url_.clear();
    alternate_import_endpoint_.clear();
    max_package_size_ = kDefaultMaxPackageSize;
  }
  if (section.empty()) return;
  ZuvIniFile ini(ini_file_name);
  if (ini.ValueExists(section, "repo_url")) SetRepoURL(ini.ReadString(section, "repo_url", ""));
  bool use_proxy;
  if (ini.ValueExists(section, "use_http_proxy_for_repo")) {
    use_proxy = ini.ReadBool(section, "use_http_proxy_for_repo", false);
  } else {
    use_proxy = !StrIsOneOf(section, {"global"}, true) && ini.ValueExists(section, "http_proxy");
  }
  SetHttpProxy(use_proxy ? ini.ReadString(section, "http_proxy", "") : std::string());
  if (ini.ValueExists(section, "verify_cert")) SetServerCABundle(ini.ReadString(section, "verify_cert", ""));
  if (ini.ValueExists(section, "public_certs_dir")) {
    SetSignersCABundlePath(ini.ReadString(section, "public_certs_dir", ""));
  }
  int32_t timeout = ini.ReadInteger(section, "timeout", ini.ReadInteger("global", "timeout", default_timeout_ms_));
  SetDefaultTimeOutMS(timeout);
  if (timeout <= 10) {
    timeout *= 1000;
    SetDefaultTimeOutMS(timeout);
    ini.WriteInteger(section, "timeout", timeout);
  }
  if (ini.ValueExists(section, "client_certificate")) {
    SetClientCertificatePath(ini.ReadString(section, "client_certificate", ""));
  }
  if (ini.ValueExists(section, "client_private_key")) {
    SetClientPrivateKeyPath(ini.ReadString(section, "client_private_key", ""));
  }
  if (ini.ValueExists(section, "client_token")) SetClientToken(ini.ReadString(section, "client_token", ""));
  if (ini.ValueExists(section, "client_user")) SetClientUser(ini.ReadString(section, "client_user", ""));
  if (ini.ValueExists(section, "client_password")) client_password_ = ini.ReadString(section, "client_password", "");
  if (ini.ValueExists(section, "proxy_user")) SetProxyUser(ini.ReadString(section, "proxy_user", ""));
  if (ini.ValueExists(section, "proxy_password")) proxy_password_ = ini.ReadString(section, "proxy_password", "");
  if (ini.ValueExists(section, "spn_domain")) spn_domain_ = ini.ReadString(section, "spn_domain", "");
  if (ini.ValueExists(section, "alternate_packages_index_url")) {
    alternate_packages_index_url_ = ini.ReadString(section, "alternate_packages_index_url", "");
  }
  if (ini.ValueExists(section, "alternate_import_endpoint")) {
    alternate_import_endpoint_ = ini.ReadString(section, "alternate_import_endpoint", "");
  }
  if (ini.ValueExists(section, "alternate_status_endpoint")) {
    alternate_status_endpoint_ = ini.ReadString(section, "alternate_status_endpoint", "");
  }
  // The bound of a package transfer is the machine's: an index entry's
  // size is not signed, and a repository must not be able to fill the disk.
  if (ini.ValueExists(section, "max_package_size_mb")) {
    const int64_t mb = ini.ReadInt64(section, "max_package_size_mb", 0);
    if (mb > 0 && mb <= (INT64_MAX >> 20)) {
      max_package_size_ = mb << 20;
    } else {
      KAVO_LOG(kWarning, "max_package_size_mb of section [%] of % is no positive number of MiB: % bytes hold",
               section, ini_file_name, max_package_size_);
    }
  }
  if (ini.ValueExists(section, "alternate_import_template")) {
    alternate_import_template_ =
        Base64Decode(ini.ReadString(section, "alternate_import_template", ""), Base64Blanks::kSkip).value_or("");
  }
  is_settings_updated_ = false;
}

void KavoRepo::SaveToIni(const std::string& ini_file_name, const std::string& section_arg) {
  std::lock_guard lock(mutex_);
  const std::string section = section_arg.empty() ? GetName() : section_arg;
  if (section.empty()) throw EKavoException(std::string(kRsRepoSaveNoSection));
  ZuvIniFile ini(ini_file_name);
  IniWriteStringIfChanged(ini, section, "repo_url", repo_url_, "");
  IniWriteStringIfChanged(ini, section, "http_proxy", GetHttpProxy(), "");
  IniWriteBoolIfChanged(ini, section, "use_http_proxy_for_repo", !GetHttpProxy().empty(), false);
  IniWriteStringIfChanged(ini, section, "verify_cert", server_ca_bundle_, "");
  IniWriteStringIfChanged(ini, section, "public_certs_dir", signers_ca_bundle_path_, "");
  IniWriteStringIfChanged(ini, section, "client_certificate", client_certificate_path_, "");
  IniWriteStringIfChanged(ini, section, "client_private_key", client_private_key_path_, "");
  IniWriteIntegerIfChanged(ini, section, "timeout", default_timeout_ms_, kDefaultTimeOutMS);
  IniWriteStringIfChanged(ini, section, "client_user", client_user_, "");
  IniWriteStringIfChanged(ini, section, "client_password", client_password_, "");
  IniWriteStringIfChanged(ini, section, "proxy_user", proxy_user_, "");
  IniWriteStringIfChanged(ini, section, "proxy_password", proxy_password_, "");
  IniWriteStringIfChanged(ini, section, "spn_domain", spn_domain_, "");
  IniWriteStringIfChanged(ini, section, "alternate_packages_index_url", alternate_packages_index_url_, "");
  IniWriteStringIfChanged(ini, section, "alternate_import_endpoint", alternate_import_endpoint_, "");
  IniWriteStringIfChanged(ini, section, "alternate_status_endpoint", alternate_status_endpoint_, "");
  IniWriteStringIfChanged(ini, section, "alternate_import_template", Base64Encode(alternate_import_template_), "");
  is_settings_updated_ = false;
}

Json KavoRepo::SettingsAsDocVariant() {
  Json result = Json::object();
  result["name"] = GetName();
  result["repo_url"] = repo_url_;
  result["verify_cert"] = server_ca_bundle_;
  result["client_certificate"] = client_certificate_path_;
  result["client_private_key"] = client_private_key_path_;
  result["http_proxy"] = GetHttpProxy();
  result["local_root_path"] = local_root_path_;
  result["public_certs_dir"] = signers_ca_bundle_path_;
  return result;
}

// ---------------------------------------------------------------------------
// Cache folder

std::string KavoRepo::GetPackagesIndexURL() const {
  if (!alternate_packages_index_url_.empty()) return alternate_packages_index_url_;
  return MakeUrlPath({GetRepoURL(), kPackagesName});
}

std::string KavoRepo::GetPackagesFilename() { return MakePath({GetLocalRootPath(), kPackagesName}); }

std::string KavoRepo::GetPackagesContentDir() {
  const std::string root = GetLocalRootPath();
  if (root.empty()) throw EKavoException(std::string(kRsRepoRootPathEmpty));
  return MakePath({root, kContentName});
}

std::string KavoRepo::GetIndexCertificatesDir() { return MakePath({GetPackagesContentDir(), kSslName}); }

std::shared_ptr<X509Store> KavoRepo::MakeSignersStore(const std::string& content_dir) {
  std::shared_ptr<X509Store> store = X509Store::CreateFromDirectory(signers_ca_bundle_path_);
  // The index's own certificates come from whoever serves the index:
  // they find a signer by fingerprint and complete its chain, never
  // anchor it.
  store->AddPemFromDirectory(MakePath({content_dir, kSslName}), false, false);
  return store;
}
std::string KavoRepo::GetIndexSourceRecordFilename() {
  return GetPackagesContentDir() + std::string(kSourceRecordSuffix);
}
std::string KavoRepo::GetIndexCacheFilename() { return GetPackagesContentDir() + std::string(kIndexCacheSuffix); }
std::string KavoRepo::GetNewestVersionsFilename() {
  return GetPackagesContentDir() + std::string(kNewestVersionsSuffix);
}
std::string KavoRepo::GetPackagesIndexFilename() { return MakePath({GetPackagesContentDir(), kPackagesName}); }

std::optional<std::string> KavoRepo::PackageFileNameProblem(std::string_view file_name) {
  const auto problem = [&](std::string_view why) { return FormatUtf8(kRsRepoBadFileName, file_name, why); };
  // A path under the repository: its URL stays there, and the cache file
  // is named from the entry (PackageCacheFileName), never from the path.
  std::string_view last;
  for (size_t start = 0;;) {
    const size_t slash = file_name.find('/', start);
    last = file_name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!IsPlainFileName(last)) return problem("is no plain file name nor a path of plain names");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The last name would be the file's name in the cache folder, beside
  // the index's own files, for the downloads that keep it (DownloadFile).
  if (last.front() == '.') return problem("is hidden, as the cache's own files are");
  if (EqualsNoCase(last, kPackagesName) || EqualsNoCase(last, kLockName))
    return problem("is a file of the cache folder");
  if (StrIHasSuffix(last, {kPartSuffix}) || StrIHasSuffix(last, {kUnverifiedSuffix}))
    return problem("names a partial download");
  if (StrIHasSuffix(last, {kEntryLockSuffix})) return problem("names a download's lock");
  return std::nullopt;
}

namespace {

// The readable part of a package file's name in the cache: the last
// segment of the index's file name, made safe, without ".kavo", shortened
// on a character boundary.
std::string CacheStemOf(std::string_view file_name) {
  constexpr size_t kMaxStem = 120;
  std::string stem = SanitizeFileName(LeafOf(file_name));
  if (StrIHasSuffix(stem, {kPackageExtension})) stem.resize(stem.size() - kPackageExtension.size());
  while (!stem.empty() && stem.front() == '.') stem.erase(0, 1);
  if (stem.size() > kMaxStem) {
    size_t cut = kMaxStem;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem.empty() ? std::string("package") : stem;
}

// A name PackageCacheFileName made: "<stem>.<32 hex>.kavo"; its stem, or
// nullopt for any other name.
std::optional<std::string_view> CacheStemOfCacheName(std::string_view name) {
  constexpr size_t kDigits = 32;
  if (!StrHasSuffix(name, {kPackageExtension})) return std::nullopt;
  name.remove_suffix(kPackageExtension.size());
  if (name.size() < kDigits + 2 || name[name.size() - kDigits - 1] != '.') return std::nullopt;
  for (const char c : name.substr(name.size() - kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return name.substr(0, name.size() - kDigits - 1);
}

}  // namespace

std::string KavoRepo::PackageCacheFileName(const Json& entry) {
  // Each member with its length before it: no two identities give one
  // text.
  std::string identity;
  for (const std::string_view key : {"package", "version", "signature", "signer_fingerprint", "filename"}) {
    const std::string text = EntryText(entry, key);
    identity.append(std::to_string(text.size())).append(":").append(text);
  }
  // And what the index says of the file: a file is checked against them
  // when it takes the name, so the name holds a file that has them, and
  // an index that names other bytes names another file.
  const Json& size = JsonMember(entry, "size");
  for (const std::string& text : {AsciiLowerText(EntryText(entry, "md5sum")),
                                  size.is_number_integer() ? std::to_string(size.get<int64_t>()) : std::string()})
    identity.append(std::to_string(text.size())).append(":").append(text);
  return CacheStemOf(EntryText(entry, "filename")) + "." + Sha256Hex(identity).substr(0, 32) +
         std::string(kPackageExtension);
}

void KavoRepo::ClearPackagesCache() {
  std::lock_guard lock(mutex_);
  signers_store_.reset();
  signers_store_built_ = false;
  index_.reset();
  packages_.clear();
  packages_built_ = false;
  index_dv_.reset();
  packages_dv_set_ = Json();
  DropSelectionCaches(true, true);
}

void KavoRepo::CleanupPackagesCache() {
  std::lock_guard lock(mutex_);
  if (!packages_built_ && !index_) return;
  if (local_root_path_.empty() && repo_url_.empty()) return;
  const std::string root = GetLocalRootPath();
  if (!IsExistingFile(MakePath({root, kPackagesName}))) return;
  std::set<std::string> listed;
  auto add = [&listed](std::string_view name) { listed.insert(AsciiLowerText(name)); };
  // A package file is kept under the entry's file name (DownloadPackage)
  // or under the name of its identity (DownloadVerifiedPackage).
  const auto add_entry = [&](const Json& entry) {
    add(EntryText(entry, "filename"));
    add(PackageCacheFileName(entry));
  };
  if (packages_built_) {
    for (const auto& entry : packages_) add_entry(*entry);
  } else {
    for (uint32_t record : index_->kept) add_entry(index_->store->RecordToJson(record));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return;
  std::vector<std::string> doomed;
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (!StrIHasSuffix(name, {".kavo"})) continue;
    struct stat st {};
    // Never through a link: only regular files of the root itself.
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (listed.count(AsciiLowerText(name)) == 0) doomed.push_back(name);
  }
  for (const auto& name : doomed) {
    if (unlinkat(dirfd(dir.get()), name.c_str(), 0) != 0) {
      KAVO_LOG(kWarning, "Unable to delete obsolete package % : %", MakePath({root, name}), ErrnoText(errno));
    }
  }
}

void KavoRepo::RemoveStalePartialDownloads() {
  std::lock_guard lock(mutex_);
  const std::string root = GetLocalRootPath();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return;
  const int64_t now = NowSeconds();
  struct Leftover {
    std::string name;
    std::string file_name;  // the name of the file it was to become
    int64_t age;
  };
  std::vector<Leftover> leftovers;
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    // The index's own partial file is its download's business.
    if (name == std::string(kPackagesName) + std::string(kPartSuffix)) continue;
    const bool part = StrHasSuffix(name, {kPartSuffix});
    // A download's lock is a killed run's once nobody holds it.
    const bool lock = name != kLockName && StrHasSuffix(name, {kEntryLockSuffix});
    if (!part && !lock && !StrHasSuffix(name, {kUnverifiedSuffix})) continue;
    struct stat st {};
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string file_name = name;
    for (const std::string_view suffix : {kPartSuffix, kEntryLockSuffix, kUnverifiedSuffix})
      if (StrHasSuffix(file_name, {suffix})) file_name.resize(file_name.size() - suffix.size());
    // A part's time is that of its last block; an unverified file carries
    // the server's date, and the time it was made is that of its rename.
    const int64_t when = part ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
    leftovers.push_back({name, std::move(file_name), now - when});
  }
  if (leftovers.empty()) return;
  // The names the index gives, read only when a recent leftover needs
  // them: the file names as they are, and the stems of the names of their
  // identities.
  struct Named {
    std::set<std::string> file_names;
    std::set<std::string> stems;
  };
  std::optional<Named> named;
  const auto index_names = [&](const std::string& file_name) {
    if (!named) {
      named.emplace();
      const auto add = [&](std::string_view name) {
        named->file_names.insert(SanitizeFileName(name));
        named->stems.insert(CacheStemOf(name));
      };
      if (const RepoPackagesIndex* index = index_dv_.get()) {
        if (const MappedPackagesIndex* mapped = index->mapped.get()) {
          // In one pass over the column: Text would keep every entry's
          // hot values.
          const size_t slot = static_cast<size_t>(
              std::find(kHotKeys.begin(), kHotKeys.end(), std::string_view("filename")) - kHotKeys.begin());
          mapped->ForEachHotValues([&](uint32_t, std::string_view values) { add(mapped->HotValue(values, slot)); });
        } else {
          for (const uint32_t record : index->kept) add(index->store->GetText(record, "filename"));
        }
      }
    }
    if (const std::optional<std::string_view> stem = CacheStemOfCacheName(file_name))
      return named->stems.count(std::string(*stem)) != 0;
    return named->file_names.count(file_name) != 0;
  };
  for (const Leftover& leftover : leftovers) {
    const bool stale = leftover.age > kStalePartialDownloadSeconds ||
                       (leftover.age > kPartBeingWrittenSeconds && !index_names(leftover.file_name));
    if (!stale) continue;
    const std::string path = MakePath({root, leftover.name});
    try {
      if (RemoveUnlessLocked(path)) {
        KAVO_LOG(kInfo, "Partial download % removed from the cache", path);
      } else {
        KAVO_LOG(kDebug, "Partial download % left alone: a transfer is writing it", path);
      }
    } catch (const std::exception& e) {
      KAVO_LOG(kWarning, "%", e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// Freshness and update

std::string KavoRepo::RemoteUrl(const std::string& remote_name) const {
  if (HasExplicitScheme(remote_name)) return remote_name;
  return MakeUrlPath({GetRepoURL(), remote_name});
}

bool KavoRepo::NeedUpdate() {
  KAVO_LOG(kInfo, "NeedUpdate %", repo_url_);
  const std::string zip = GetPackagesFilename();
  if (!IsExistingFile(zip)) return true;
  const bool result = FileIsNewerOrDifferentOnServer(std::string(kPackagesName), zip);
  KAVO_LOG(kDebug, "% needs update: %", repo_url_, result);
  return result;
}

bool KavoRepo::FileIsNewerOrDifferentOnServer(const std::string& remote_name, const std::string& local_file_name) {
  std::lock_guard lock(mutex_);
  KAVO_LOG(kInfo, "FileIsNewerOrDifferentOnServer % %", remote_name, local_file_name);
  struct stat local {};
  if (stat(local_file_name.c_str(), &local) != 0) return true;
  const int64_t local_date = local.st_mtim.tv_sec;
  std::string url;
  if (remote_name == kPackagesName) {
    url = GetPackagesIndexURL();
  } else if (HasExplicitScheme(remote_name)) {
    url = remote_name;
  } else {
    url = MakeUrlPath({GetRepoURL(), remote_name});
    if (!HasExplicitScheme(url)) return true;
  }
  // The server's date as it gave it with the zip, when the zip is that
  // download: compared with its own earlier word, a date in the future
  // costs one download, not one per run.
  int64_t given_date = local_date;
  if (local_file_name == GetPackagesFilename()) {
    // Without its date the zip may be one a crash cut short.
    const std::optional<int64_t> recorded = RecordedServerDate(local_file_name, local);
    if (!recorded) return true;
    given_date = *recorded;
  }
  const auto uri = ParseUri(url);
  if (uri && uri->IsFile()) {
    const auto remote = FileMtime(uri->FilePath());
    return !remote || std::llabs(*remote - given_date) >= 2;
  }
  HttpResponse response;
  if (!HeadRequest(url, response, true)) return true;
  const int64_t remote_date = response.LastModified();
  if (std::llabs(remote_date - given_date) >= 2) return true;
  return response.ContentLength() != static_cast<int64_t>(local.st_size);
}

int64_t KavoRepo::GetLastModified(const std::string& remote_name) {
  std::lock_guard lock(mutex_);
  HttpResponse response;
  if (!HeadRequest(RemoteUrl(remote_name), response, false)) return 0;
  return response.LastModified();
}

std::optional<IndexSourceRecord> KavoRepo::ReadIndexSourceRecord() {
  const std::string path = GetIndexSourceRecordFilename();
  if (!IsExistingFile(path)) return std::nullopt;
  try {
    const std::optional<Json> doc = JsonTryParse(ReadWholeFile(path, kConfigFile));
    return doc ? IndexSourceRecord::FromJson(*doc) : std::nullopt;
  } catch (const std::exception& e) {
    KAVO_LOG(kWarning, "Unable to read %: %", path, e.what());
    return std::nullopt;
  }
}

void KavoRepo::RequireUnzippedIndexText(const IndexSourceRecord& record, uint64_t size, uint32_t crc) {
  if (static_cast<int64_t>(size) != record.text_size || crc != record.text_crc32)
    throw EIndexTextDamaged(FormatUtf8(kRsRepoIndexTextDamaged, GetPackagesIndexFilename(), GetRepoURL(), size, crc,
                                       record.text_size, record.text_crc32));
}

void KavoRepo::ProveIndexCertificates(const IndexSourceRecord& record) {
  if (!record.certificates) return;
  const std::string folder = GetIndexCertificatesDir();
  const auto damaged = [&](const std::string& name, const std::string& why) {
    return EIndexTextDamaged(FormatUtf8(kRsRepoIndexCertificateDamaged, MakePath({folder, name}), GetRepoURL(), why));
  };
  std::map<std::string, IndexSourceRecord::FileFigures> found;
  if (std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir); dir) {
    while (const dirent* e = readdir(dir.get())) {
      struct stat st {};
      if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      const std::string name = e->d_name;
      const auto recorded = record.certificates->find(name);
      if (recorded == record.certificates->end()) throw damaged(name, "it was not unzipped");
      // Read only when it has the size unzipped: a certificate is small.
      if (!S_ISREG(st.st_mode) || st.st_size != recorded->second.size)
        throw damaged(name, FormatUtf8("it has % bytes, where % were unzipped", static_cast<int64_t>(st.st_size),
                                       recorded->second.size));
      const std::string bytes = ReadWholeFile(MakePath({folder, name}), kIndexFile);
      found[name] = {static_cast<int64_t>(bytes.size()),
                     static_cast<uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()))};
      if (found[name] != recorded->second)
        throw damaged(name, FormatUtf8("its CRC-32 is %, where % was unzipped", found[name].crc32,
                                       recorded->second.crc32));
    }
  }
  for (const auto& [name, figures] : *record.certificates)
    if (found.count(name) == 0) throw damaged(name, "it is missing");
}

MappedFile KavoRepo::MapIndexText() {
  MappedFile text = MapWholeFile(GetPackagesIndexFilename(), kIndexFile);
  if (const std::optional<IndexSourceRecord> record = ReadIndexSourceRecord(); record && record->text_size >= 0) {
    const std::string_view bytes = text.view();
    RequireUnzippedIndexText(*record, bytes.size(),
                             static_cast<uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size())));
    ProveIndexCertificates(*record);
  }
  return text;
}

void KavoRepo::ProveIndexText() {
  const std::optional<IndexSourceRecord> record = ReadIndexSourceRecord();
  if (!record || record->text_size < 0) return;
  ProveIndexCertificates(*record);
  const std::string path = GetPackagesIndexFilename();
  const UniqueFd fd = OpenRegularFile(path);
  std::string buffer(kMiB, '\0');
  uint64_t size = 0;
  uint32_t crc = 0;
  for (;;) {
    const ssize_t n = pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError(FormatUtf8("Unable to read file \"%\": %", path, ErrnoText(errno)));
    if (n == 0) break;
    crc = static_cast<uint32_t>(libdeflate_crc32(crc, buffer.data(), static_cast<size_t>(n)));
    size += static_cast<uint64_t>(n);
  }
  RequireUnzippedIndexText(*record, size, crc);
}

void KavoRepo::ReadIndexText(void (KavoRepo::*read)()) {
  try {
    (this->*read)();
    return;
  } catch (const EIndexTextDamaged& e) {
    KAVO_LOG(kWarning, "%: unzipped again", e.what());
  }
  // Without its record the content is stale: the zip is unzipped again,
  // and fetched again when it does not unzip.
  const std::string record = GetIndexSourceRecordFilename();
  if (unlink(record.c_str()) != 0 && errno != ENOENT)
    throw EInOutError(FormatUtf8("Unable to delete % : %", record, ErrnoText(errno)));
  std::string error;
  if (!UpdatePackageIndex(false, error) && !UpdatePackageIndex(true, error))
    throw EKavoException(FormatUtf8(kRsRepoGetIndexFailed, GetRepoURL(), error));
  (this->*read)();
}

void KavoRepo::RemoveLeftoverUnzipFolders() {
  const std::string root = GetLocalRootPath();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return;
  std::vector<std::string> leftovers;
  while (const dirent* e = readdir(dir.get())) {
    // The names NewTemporaryDirName gives: hexadecimal digits, ".tmp".
    const std::string_view name = e->d_name;
    const auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    if (!name.ends_with(".tmp") || name.size() == 4 || !std::all_of(name.begin(), name.end() - 4, hex_digit)) continue;
    struct stat st {};
    // Never through a link: only folders of the root itself.
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      leftovers.emplace_back(name);
  }
  for (const std::string& name : leftovers) {
    const std::string path = MakePath({root, name});
    if (RemoveTree(path)) {
      KAVO_LOG(kInfo, "Unzip folder % of an interrupted update removed", path);
    } else {
      KAVO_LOG(kWarning, "Unable to delete %", path);
    }
  }
}

namespace {

// The index text as an extraction writes it, read on another thread while
// it is written: a read gets what is written so far, or waits for more,
// until the extraction ends. What was read counts only once the
// extraction succeeded (the member's CRC is checked at its end).
class FollowedText {
 public:
  // From the extraction: `fd` reads the file being written, which now
  // holds `written` bytes.
  void Written(int fd, uint64_t written) {
    std::lock_guard lock(mutex_);
    if (!fd_.valid()) {
      fd_ = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!fd_.valid())
        throw EKavoException(FormatUtf8("Unable to read the index text being unzipped: %", ErrnoText(errno)));
    }
    written_ = written;
    // The reader is woken once for what it waits for, not for each block.
    if (written_ >= waited_for_) changed_.notify_all();
  }

  // From the extraction, at its end: null when it succeeded.
  void Ended(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
    changed_.notify_all();
  }

  // Waits until the text's first bytes are written or the extraction
  // ends; whether the text started.
  bool WaitForStart() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return fd_.valid() || ended_; });
    return fd_.valid();
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  std::exception_ptr failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // PackagesIndexPieces::Reader, from one thread: `want` bytes, fewer
  // only at the end. The end comes only when the extraction succeeded; a
  // failed one fails the read.
  size_t Read(char* out, size_t want) {
    uint64_t available;
    {
      std::unique_lock lock(mutex_);
      waited_for_ = read_ + want;
      changed_.wait(lock, [&] { return written_ >= waited_for_ || ended_; });
      if (failure_) throw EKavoException("The index text was not unzipped whole");
      available = written_ - read_;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, available));
    for (size_t done = 0; done < n;) {
      const ssize_t got = ::pread(fd_.get(), out + done, n - done, static_cast<off_t>(read_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        throw EKavoException(FormatUtf8("Unable to read the index text being unzipped: %",
                                        got < 0 ? ErrnoText(errno) : std::string("it ended early")));
      done += static_cast<size_t>(got);
    }
    read_ += n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  UniqueFd fd_;  // set once, with the first bytes
  uint64_t written_ = 0;
  uint64_t waited_for_ = 0;  // the reader waits until this much is written
  bool ended_ = false;
  std::exception_ptr failure_;
  uint64_t read_ = 0;  // the reader's own
};

// The member that becomes the index text: nullopt unless exactly one
// member names the text's path and nothing below it.
std::optional<uint64_t> IndexTextMember(const ZipReader& zip) {
  std::optional<uint64_t> text;
  for (const ZipEntry& entry : zip.Entries()) {
    const std::vector<std::string> parts = NameComponents(entry.name);
    if (parts.empty() || parts[0] != kPackagesName) continue;
    if (text || parts.size() != 1 || entry.IsDirectory()) return std::nullopt;
    text = entry.index;
  }
  return text;
}

// The index text (IndexTextMember), moved to the end of `members`: the
// index's certificates, which the checks of its records need, are then in
// place when the text's first bytes are. Nullopt, the order unchanged,
// without one.
std::optional<uint64_t> MoveIndexTextLast(const ZipReader& zip, std::vector<uint64_t>& members) {
  const std::optional<uint64_t> text = IndexTextMember(zip);
  if (!text) return std::nullopt;
  members.erase(std::find(members.begin(), members.end(), *text));
  members.push_back(*text);
  return text;
}

std::string FileIdentity(const struct stat& st) {
  return FormatUtf8("%:%:%:%.%:%.%", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                    static_cast<int64_t>(st.st_ctim.tv_nsec));
}

}  // namespace

IndexSourceRecord KavoRepo::DescribeIndexZip(const std::string& zip_file) {
  // Size, identity and digest from one descriptor: one file, whatever
  // replaces it.
  struct stat st {};
  const UniqueFd fd = OpenRegularFile(zip_file, &st);
  return DescribeOpenIndexZip(fd.get(), st, zip_file);
}

IndexSourceRecord KavoRepo::DescribeOpenIndexZip(int fd, const struct stat& st, const std::string& zip_file) {
  std::string digest = HashOpenFile(fd, zip_file, HashAlgo::kSha256);
  struct stat after {};
  // A file written while it was hashed gets no identity: its digest is
  // computed again next time.
  const bool unchanged = fstat(fd, &after) == 0 && FileIdentity(after) == FileIdentity(st);
  return IndexSourceRecord{std::move(digest), st.st_size, unchanged ? FileIdentity(st) : std::string()};
}

// Stale unless the record says the content came from this very zip, by
// its content. The times of the files decide nothing: they come from the
// server, whose clock may be wrong or hostile.
bool KavoRepo::IndexContentIsStale(const std::string& zip_file) {
  struct stat text {};
  if (!IsExistingFolder(GetPackagesContentDir()) || stat(GetPackagesIndexFilename().c_str(), &text) != 0 ||
      !S_ISREG(text.st_mode))
    return true;
  struct stat zip {};
  if (stat(zip_file.c_str(), &zip) != 0) return false;  // nothing newer to unzip
  const std::optional<IndexSourceRecord> record = ReadIndexSourceRecord();
  if (!record || record->size != zip.st_size) return true;
  // A text cut short (or emptied, or never written out) by a crash is
  // unzipped again; its content is proved when it is read whole
  // (MapIndexText), with the certificates beside it.
  if (record->text_size != text.st_size || !record->certificates) return true;
  if (!record->identity.empty() && record->identity == FileIdentity(zip)) return false;
  const IndexSourceRecord now = DescribeIndexZip(zip_file);
  if (now.sha256 != record->sha256) return true;
  // The same zip under a new identity (published again with a new date):
  // recorded, so that the next run costs a stat, not a hash of the zip. A
  // record written while another process swaps new content in names a zip
  // that is no longer there; at worst the content is unzipped once more.
  if (!now.identity.empty() && now.identity != record->identity) {
    IndexSourceRecord updated = now;
    updated.text_size = record->text_size;
    updated.text_crc32 = record->text_crc32;
    updated.certificates = record->certificates;
    try {
      WriteFileAtomic(GetIndexSourceRecordFilename(), JsonToText(updated.ToJson()));
    } catch (const std::exception& e) {
      KAVO_LOG(kWarning, "Unable to write %: %", GetIndexSourceRecordFilename(), e.what());
    }
  }
  return false;
}

bool KavoRepo::WaitForPartialIndexDownload() {
  const std::string part = GetPackagesFilename() + std::string(kPartSuffix);
  // A part that has not grown for a while is a dead process's, unless
  // its transfer still holds it (a slow one writes a block at a time).
  if (const auto mtime = FileMtime(part); mtime && NowSeconds() - *mtime > kStalePartSeconds) {
    try {
      if (RemoveUnlessLocked(part)) return true;
    } catch (const std::exception& e) {
      KAVO_LOG(kWarning, "%", e.what());
    }
  }
  SleepMs(10 + static_cast<int64_t>(CryptoRandomBelow(100)));
  const auto start = std::chrono::steady_clock::now();
  bool try_again = false;
  while (PathExists(part)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kPartWaitMs)) break;
    SleepMs(200);
    try_again = true;
  }
  return try_again;
}

void KavoRepo::UnzipIndex(const std::string& zip_file, std::string& error_message, bool& result) {
  const std::string root = GetLocalRootPath();
  const std::string content = GetPackagesContentDir();
  UpdateLock lock(MakePath({root, kLockName}));
  if (!lock.Acquire(kLockBudgetMs)) {
    if (IndexContentIsStale(zip_file)) {
      error_message = FormatUtf8(kRsRepoLockFailed, GetRepoURL());
      result = false;
    } else {
      result = true;
    }
    return;
  }
  // Another process may have swapped the content in while we waited.
  if (!IndexContentIsStale(zip_file)) {
    result = true;
    error_message = kRsRepoNoNeedToUpdate;
    return;
  }
  RemoveLeftoverUnzipFolders();
  const std::string tmp = NewTemporaryDirName(root);
  // The zip is described before it is opened: should another process
  // replace it meanwhile, the record names the older zip and the content
  // is unzipped again, never the other way round.
  IndexSourceRecord source;
  std::unique_ptr<StreamedIndexBuild> streamed;
  try {
    // Hashed while it is unzipped, from the descriptor opened first.
    struct stat zip_st {};
    const UniqueFd zip_fd = OpenRegularFile(zip_file, &zip_st);
    std::future<IndexSourceRecord> described = std::async(
        std::launch::async, [&] { return DescribeOpenIndexZip(zip_fd.get(), zip_st, zip_file); });
    const ZipReader zip = ZipReader::OpenFile(zip_file);
    std::vector<uint64_t> members(zip.Count());
    for (uint64_t i = 0; i < members.size(); ++i) members[i] = i;
    // Bounded by what the index text may hold: a small zip that inflates
    // without end is refused before it fills the disk, and the previous
    // content stays in place.
    SafeExtractOptions options{.max_total_bytes = kIndexFile.max_size};
    const std::optional<uint64_t> text_member =
        build_index_while_unzipping_ && IndexCacheAllowed() ? MoveIndexTextLast(zip, members) : std::nullopt;
    if (!text_member) {
      SafeExtractMembers(zip, members, tmp, options);
    } else {
      // The binary form is built from the text as it is inflated, on this
      // thread, while another inflates and writes it; what is left of the
      // text when the extraction ends is read once the content is in
      // place. A text of a bounded size is inflated into memory this
      // build reads from (HeldIndexText), where the system gives huge
      // pages for it; otherwise it is read back from its file as it is
      // written.
      const uint64_t text_size = zip.Entry(*text_member).size;
      std::shared_ptr<HeldIndexText> held;
      if (HeldIndexText::Holds(text_size)) {
        try {
          held = std::make_shared<HeldIndexText>(static_cast<size_t>(text_size));
        } catch (const std::bad_alloc&) {
          // Read back from the file instead, a piece at a time.
        }
      }
      const auto followed = std::make_shared<FollowedText>();
      if (held) {
        options.whole_member_room = [&](const ZipEntry& entry) {
          return entry.index == *text_member ? held->room() : nullptr;
        };
        options.on_member_inflated = [&](const ZipEntry& entry, uint64_t inflated) {
          if (entry.index == *text_member) held->Inflated(inflated);
        };
      } else {
        options.on_block_written = [&](const ZipEntry& entry, int fd, uint64_t written) {
          if (entry.index == *text_member) followed->Written(fd, written);
        };
      }
      std::thread extraction([&] {
        std::exception_ptr failure;
        try {
          SafeExtractMembers(zip, members, tmp, options);
        } catch (...) {
          failure = std::current_exception();  // raised again on this thread, below
        }
        if (held) {
          held->Ended(std::move(failure));
        } else {
          followed->Ended(std::move(failure));
        }
      });
      struct Join {
        std::thread& thread;
        HeldIndexText* held;
        ~Join() {
          if (held) held->Leave();
          if (thread.joinable()) thread.join();
        }
      } join{extraction, held.get()};
      const auto ended = [&] { return held ? held->ended() : followed->ended(); };
      const auto failure = [&] { return held ? held->failure() : followed->failure(); };
      if (held ? held->WaitForStart() : followed->WaitForStart()) {
        try {
          const std::string text_file = GetPackagesIndexFilename();
          streamed = held ? StartStreamedIndexBuild(
                                tmp,
                                PackagesIndexPieces(text_file, kIndexFile, kIndexPieceSize, text_size,
                                                    PackagesIndexPieces::HeldText([held](uint64_t want) {
                                                      return held->Wait(want);
                                                    })),
                                [held](uint64_t end) { held->DoneBefore(end); })
                          : StartStreamedIndexBuild(
                                tmp,
                                PackagesIndexPieces(text_file, kIndexFile, kIndexPieceSize, text_size,
                                                    PackagesIndexPieces::Reader([followed](char* out, size_t want) {
                                                      return followed->Read(out, want);
                                                    })),
                                {});
          while (streamed && !ended() && streamed->build.AddPiece()) {
          }
        } catch (const std::exception& e) {
          // The text is read again once in place, as when nothing was
          // built while it was unzipped.
          if (!failure())
            KAVO_LOG(kWarning, "Binary index of repository % not built while its index was unzipped: %",
                     GetRepoURL(), e.what());
          streamed.reset();
        }
      }
      // What the build has not read yet is read once the text is in place.
      if (held) held->Leave();
      extraction.join();
      if (const std::exception_ptr failed = failure()) std::rethrow_exception(failed);
    }
    if (described.valid()) source = described.get();
    // The text's figures are the zip's, which the extraction checked.
    if (const std::optional<uint64_t> text_index = IndexTextMember(zip)) {
      const ZipEntry text_entry = zip.Entry(*text_index);
      source.text_size = static_cast<int64_t>(text_entry.size);
      source.text_crc32 = text_entry.crc;
    }
    source.certificates.emplace();
    for (const ZipEntry& entry : zip.Entries()) {
      const std::vector<std::string> parts = NameComponents(entry.name);
      // The last member of a name wins, as it does on the disk.
      if (parts.size() == 2 && parts[0] == kSslName && !entry.IsDirectory())
        (*source.certificates)[parts[1]] = {static_cast<int64_t>(entry.size), entry.crc};
    }
    // The text carries the zip's time, never one later than now.
    const std::string text = MakePath({tmp, kPackagesName});
    if (const auto mtime = FileMtime(zip_file); mtime && IsExistingFile(text)) {
      const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(std::min(*mtime, NowSeconds())), 0}};
      utimensat(AT_FDCWD, text.c_str(), times, 0);
    }
  } catch (...) {
    streamed.reset();
    RemoveTree(tmp);
    unlink(zip_file.c_str());
    throw;
  }
  // Without a record the content counts as stale: the old record goes
  // before the swap, the new one comes after it, so no record ever names
  // content that is not in place.
  const std::string record_file = GetIndexSourceRecordFilename();
  if (unlink(record_file.c_str()) != 0 && errno != ENOENT) {
    error_message = FormatUtf8("Unable to delete % : %", record_file, ErrnoText(errno));
    RemoveTree(tmp);
    result = false;
    return;
  }
  if (!SwapFolderInto(tmp, content)) {
    error_message = FormatUtf8(kRsRepoRenameFailed, tmp, content);
    RemoveTree(tmp);
    result = false;
    return;
  }
  try {
    WriteFileAtomic(record_file, JsonToText(source.ToJson()));
  } catch (const std::exception& e) {
    // The content is in place; without its record it is only unzipped
    // again next time.
    KAVO_LOG(kWarning, "Unable to write %: %", record_file, e.what());
  }
  result = true;
  ClearPackagesCache();
  if (streamed) {
    // The content is in place: other processes need not wait for the
    // rest of the build.
    lock.Release();
    try {
      FinishStreamedIndexBuild(*streamed, source.sha256);
    } catch (const std::exception& e) {
      // The text is read whole when the document form is read.
      KAVO_LOG(kWarning, "Unable to write the binary index %: %", GetIndexCacheFilename(), e.what());
    }
  }
}

bool KavoRepo::UpdatePackageIndex(bool force, std::string& error_message) {
  std::lock_guard lock(mutex_);
  KAVO_LOG(kInfo, "UpdatePackageIndex %", force);
  error_message.clear();
  bool result = false;
  const std::string url = GetRepoURL();
  if (url.empty()) {
    error_message = kRsRepoNoUrl;
    return false;
  }
  // Opening the HTTP library takes longer than the rest of a look-up in a
  // current index: it opens on another thread while this one reads the
  // signers' certificates, which the look-up needs next. The thread ends
  // before this function does.
  std::jthread http_library;
  if (const auto uri = ParseUri(url); (!uri || !uri->IsFile()) && !on_get_x509_store_) {
    http_library = std::jthread([] {
      try {
        Curl();
      } catch (const std::exception&) {
        // Kept by the loader and raised to the request that needs it.
      }
    });
    try {
      GetSignersStore();
    } catch (const std::exception&) {
      // Raised again where the store is needed.
    }
  }
  bool need_it;
  try {
    need_it = force || NeedUpdate();
  } catch (const std::exception& e) {
    error_message = FormatUtf8(kRsRepoCheckDateFailed, url, e.what());
    return false;
  }
  try {
    const std::string root = GetLocalRootPath();
    std::filesystem::create_directories(root);
    const std::string zip_file = GetPackagesFilename();
    std::optional<KavoWgetServerDate> downloaded;
    if (need_it) {
      const std::string index_url = GetPackagesIndexURL();
      KAVO_LOG(kDebug, "Get Packages index from Repo % into %", index_url, zip_file);
      // The date of the zip about to be replaced goes first: left behind by
      // a run that ends before the new zip is recorded, it could match a
      // later zip given the old one's inode, size and date, one a crash
      // cut short among them, which would then never be fetched again.
      RecordServerDate(zip_file, KavoWgetServerDate{});
      for (;;) {
        try {
          KavoWgetServerDate server_date;
          DownloadFile(index_url, zip_file, "", -1, -1, &server_date, false);
          downloaded = server_date;
          break;
        } catch (const std::exception& e) {
          if (WaitForPartialIndexDownload()) continue;
          error_message = e.what();
          return false;
        }
      }
    }
    // The zip goes to the disk while it is unzipped; its date is recorded
    // once it is there.
    std::future<bool> flushed;
    if (downloaded && downloaded->last_modified > 0)
      flushed = std::async(std::launch::async, [&zip_file, date = *downloaded] { return FlushDownloadedZip(zip_file, date); });
    if (IndexContentIsStale(zip_file)) {
      UnzipIndex(zip_file, error_message, result);
    } else {
      result = true;
      error_message = kRsRepoNoNeedToUpdate;
    }
    if (downloaded) RecordServerDate(zip_file, flushed.valid() && flushed.get() ? *downloaded : KavoWgetServerDate{});
  } catch (const std::exception& e) {
    KAVO_LOG(kError, kRsRepoUpdateFailedLog, e.what());
    error_message = e.what();
    result = false;
  }
  return result;
}

bool KavoRepo::Update(bool force, std::string* error_message) {
  KAVO_LOG(kInfo, "Update % force=%", repo_url_, force);
  std::string local;
  std::lock_guard lock(mutex_);
  return UpdatePackageIndex(force, error_message ? *error_message : local);
}

// ---------------------------------------------------------------------------
// Package URLs

std::string KavoRepo::PackageUrl(const Json& entry) const {
  const std::string file_name = EntryText(entry, "filename");
  std::string base = GetRepoURL();
  if (EntryText(entry, "section") == "host" && const_cast<KavoRepo*>(this)->GetName() != "kavo-host" &&
      StrHasSuffix(base, {"/kavo"})) {
    base += "-host";
  }
  return base + "/" + EncodePathSegments(file_name);
}

}  // namespace kavo
