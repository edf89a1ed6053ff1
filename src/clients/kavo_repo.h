#pragma once
// The client of one package repository (KavoRepo): its settings, its cache
// folder, the index "Packages" kept current there, the index parsed and
// filtered by the signer of each entry, and package downloads into the
// cache.
//
// Cache folder (LocalRootPath):
//   Packages                  the index zip as downloaded
//   Packages.part             the zip while it is downloaded
//   .Packages.server-date     the server's Last-Modified of the zip, as sent,
//                             written once the zip is on the disk: a zip
//                             without it is fetched again
//   update.lock               taken (flock) while ".PackagesContent" is replaced
//   .PackagesContent/         the unzipped index: "Packages" (text) and "ssl/"
//   .PackagesContent.source   what it was unzipped from (IndexSourceRecord)
//   .PackagesContent.index    the document form, parsed and filtered, in
//                             its binary form (repo_index_cache.h)
//   .PackagesContent.newest   the newest version of each package the
//                             index in place keeps, and of those earlier
//                             ones offered that it withholds, as many
//                             (OfferedVersions)
//   <stem>.<identity>.kavo    verified package files, one per index entry
//                             (PackageCacheFileName)
//   <that>.unverified         one downloaded, while it is checked
//   <that>.lock               held by the run fetching or checking it
//   <file>.part               a transfer, locked while it runs (kavo_wget.h)
//   <file>.kavo               packages of DownloadPackage, host packages
//
// Several processes may share a cache folder: the zip arrives whole under
// its final name; the unzipped copy is built in a temporary folder of the
// root and swapped in under the update lock (an advisory lock: see
// AcquireUpdateLock); readers always see a complete folder.
//
// The unzipped copy is current when the zip is the one it came from, by
// content: no time of the server's decides it. Unzipping is bounded by the
// size the index text may have (kIndexFile).
//
// Trust: the anchors are the machine's own certificates, those of
// SignersCABundlePath (public_certs_dir). The certificates of the index's
// "ssl/" folder find an entry's signer by fingerprint and complete its
// chain, but never make it trusted.
//
// The parsed index is kept compactly (PackagesIndexStore): the text and a
// few bytes per member; an entry becomes a JSON document only when it is
// handed out (GetPackages, GetPackagesDV, a selection of the next layers).
// The document form, which the command line searches, is written once per
// index, trust anchors and settings in a binary form that later runs map
// instead of parsing the text (MappedPackagesIndex). That form is built
// from the text read, parsed, filtered and written in pieces of a few
// megabytes (BuildIndexCache), so that the first run after an update holds
// a small part of the text, whatever its size. When the document form is
// what a run reads, the pieces are taken from the text while it is
// unzipped, instead of being read back once it is whole (UnzipIndex). Repositories whose signer
// store or checker comes from a callback always parse the whole text (a
// callback that gives no store excepted: every entry is kept).
//
// Threads: one re-entrant mutex per object; the index, update and download
// operations hold it for their whole duration (network included). The
// getters and setters of single settings do not.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/packages_index_store.h"
#include "clients/index_build.h"
#include "clients/repo_index_cache.h"
#include "base/progress.h"
#include "base/string_array.h"
#include "clients/http_context.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_items.h"

namespace kavo {

class KavoPackage;
class KavoSession;
class KavoSignatureChecker;
struct KavoWgetServerDate;
struct PackageRequest;
class VerifiedPackage;
class X509Store;

// The unzipped index text is not the one its source record names
// (KavoRepo::MapIndexText).
KAVO_EXCEPTION(EIndexTextDamaged, EKavoException);

// What ".PackagesContent" was unzipped from: the SHA-256 and the size of
// the index zip, and the identity of the file it was read from (device,
// inode, size and the two change times in ns). While the zip is that very
// file, unchanged, its digest is not computed again; a downloaded zip is
// always a new file.
struct IndexSourceRecord {
  std::string sha256;
  int64_t size = -1;
  std::string identity;  // empty when unknown
  // The index text unzipped from it: its size and CRC-32, the zip's own
  // figures, which the unzip checked (text_size -1 when unknown). The text
  // reaches the disk when the system writes it back: a crash before then
  // can leave it cut short or empty under a record that was flushed, and
  // such a text is unzipped again, never read as an index.
  int64_t text_size = -1;
  uint32_t text_crc32 = 0;
  // The same figures of the certificates unzipped beside it (the files
  // directly in "ssl", by name), which find and chain the index's signers:
  // one a crash emptied or lost would leave its entries out, the
  // repository listed empty. Nullopt when unknown.
  struct FileFigures {
    int64_t size = 0;
    uint32_t crc32 = 0;
    bool operator==(const FileFigures&) const = default;
  };
  std::optional<std::map<std::string, FileFigures>> certificates;

  Json ToJson() const;
  // Nullopt for a text that is not such a record.
  static std::optional<IndexSourceRecord> FromJson(const Json& doc);
};

class KavoRepo : public KavoHttpContext {
 public:
  // May change the URL and the proxy of one request; true to use them.
  using OnGetRepoURLCallback = std::function<bool(KavoRepo& repo, std::string& url, std::string& proxy)>;
  using GetSignatureCheckerCallback = std::function<std::shared_ptr<KavoSignatureChecker>()>;
  using GetX509StoreCallback = std::function<std::shared_ptr<X509Store>()>;

  static constexpr int32_t kDefaultTimeOutMS = 4000;
  // Beside a cache file: its download while it is checked, and the lock
  // of the run at it (DownloadVerifiedPackage).
  static constexpr std::string_view kUnverifiedSuffix = ".unverified";
  static constexpr std::string_view kEntryLockSuffix = ".lock";
  // The most bytes a package transfer may take when the configuration
  // says nothing (key max_package_size_mb).
  static constexpr int64_t kDefaultMaxPackageSize = int64_t{4096} << 20;

  explicit KavoRepo(const std::string& repo_url = {}, bool include_unknown_signers_in_index = false);
  // Deletes the cached "*.kavo" files the held JSON index no longer lists
  // (CleanupPackagesCache), then drops the caches.
  ~KavoRepo() override;
  KavoRepo(const KavoRepo&) = delete;
  KavoRepo& operator=(const KavoRepo&) = delete;

  // --- KavoHttpContext
  std::string GetClientCertificatePath() const override;
  std::string GetClientPrivateKeyPath() const override;
  // The effective proxy (what GetRepoURL decided last).
  std::string GetHttpProxy() const override;
  OnAuthorize GetOnAuthorize() const override;
  OnGetPrivateKeyPassword GetOnGetPrivateKeyPassword() const override;
  OnPrivateKeyError GetOnPrivateKeyError() const override;
  OnProxyConnectionRefused GetOnProxyConnectionRefused() const override;
  std::string GetServerCABundle() const override;
  std::shared_ptr<KavoSession> GetSession() override;
  int32_t GetDefaultTimeOutMS() const override;
  std::string GetSPNDomain() const override;
  // GetRepoURL.
  std::string GetBaseURL() const override;
  // The session's secret under AuthTokenKey (session with a user only).
  std::string GetAuthToken() const override;
  void SetClientCertificatePath(const std::string& path) override;
  void SetClientPrivateKeyPath(const std::string& path) override;
  void SetHttpProxy(const std::string& proxy) override;
  void SetOnAuthorize(OnAuthorize callback) override;
  void SetOnGetPrivateKeyPassword(OnGetPrivateKeyPassword callback) override;
  void SetOnPrivateKeyError(OnPrivateKeyError callback) override;
  void SetOnProxyConnectionRefused(OnProxyConnectionRefused callback) override;
  void SetServerCABundle(const std::string& value) override;
  void SetSession(std::shared_ptr<KavoSession> session) override;
  void SetDefaultTimeOutMS(int32_t timeout_ms) override;
  void SetSPNDomain(const std::string& domain) override;
  void SetAuthToken(const std::string& token) override;

  // --- Settings
  // The effective URL of one request: OnGetRepoURL decides URL and proxy
  // when it returns true, else the configured ones hold.
  std::string GetRepoURL() const;
  std::string GetConfiguredRepoURL() const;
  // Trailing "/" removed; marks the settings changed even when unchanged.
  void SetRepoURL(const std::string& url);
  // The name, derived from the configured URL on first read and kept.
  std::string GetName();
  void SetName(const std::string& name);
  // The cache folder: GetUserAppConfigDir()/cache/<DefaultRepoName> unless
  // set. Throws EKavoException kRsRepoNameNotSafe.
  std::string GetLocalRootPath();
  void SetLocalRootPath(const std::string& path);
  std::string GetSignersCABundlePath() const;
  void SetSignersCABundlePath(const std::string& path);
  std::string GetClientToken() const;
  void SetClientToken(const std::string& token);
  std::string GetClientUser() const;
  void SetClientUser(const std::string& user);
  // Passwords are held in their protected form (base/user_protect.h);
  // the getters decipher, the setters encipher.
  std::string GetClientPassword() const;
  void SetClientPassword(const std::string& password);
  std::string GetProxyUser() const;
  void SetProxyUser(const std::string& user);
  std::string GetProxyPassword() const;
  void SetProxyPassword(const std::string& password);
  // The most bytes a package transfer may take, whatever size the index
  // gives (an index entry's size is not signed).
  int64_t GetMaxPackageSize() const;
  void SetMaxPackageSize(int64_t bytes);
  bool GetCheckControlSignature() const;
  void SetCheckControlSignature(bool value);
  bool GetIncludeUnknownSignersInIndex() const;
  void SetIncludeUnknownSignersInIndex(bool value);
  bool GetIsSettingsUpdated() const;
  // Going from false to true drops the caches.
  void SetIsSettingsUpdated(bool value);
  std::string GetAlternatePackagesIndexURL() const;
  void SetAlternatePackagesIndexURL(const std::string& value);
  std::string GetAlternateImportEndpoint() const;
  void SetAlternateImportEndpoint(const std::string& value);
  std::string GetAlternateStatusEndpoint() const;
  void SetAlternateStatusEndpoint(const std::string& value);
  std::string GetAlternateAuthToken() const;
  void SetAlternateAuthToken(const std::string& value);
  std::string GetAlternateImportTemplate() const;
  void SetAlternateImportTemplate(const std::string& value);

  OnGetRepoURLCallback GetOnGetRepoURL() const;
  void SetOnGetRepoURL(OnGetRepoURLCallback callback);
  GetSignatureCheckerCallback GetOnGetSignatureChecker() const;
  void SetOnGetSignatureChecker(GetSignatureCheckerCallback callback);
  GetX509StoreCallback GetOnGetX509Store() const;
  // Drops the cached signer store.
  void SetOnGetX509Store(GetX509StoreCallback callback);
  std::shared_ptr<ProgressNotifications> GetProgressNotifications() const;
  void SetProgressNotifications(std::shared_ptr<ProgressNotifications> notifications);

  // "token_<sha256 hex of the URL's root + "/">_<session user>"; empty when
  // the URL does not parse.
  std::string AuthTokenKey() const;

  // Reads the settings from `section` of the ini file (empty: GetName).
  void LoadFromIni(const std::string& ini_file_name, const std::string& section = {}, bool reset_before = false);
  // Writes them (client_token excepted); throws kRsRepoSaveNoSection.
  void SaveToIni(const std::string& ini_file_name, const std::string& section = {});
  Json SettingsAsDocVariant();

  // --- Cache folder
  std::string GetPackagesIndexURL() const;
  std::string GetPackagesFilename();
  // Throw EKavoException kRsRepoRootPathEmpty when the root is empty.
  std::string GetPackagesContentDir();
  std::string GetIndexCertificatesDir();
  std::string GetPackagesIndexFilename();
  // Drops the signer store and both parsed forms.
  void ClearPackagesCache();
  // Deletes the regular "*.kavo" files directly in the root that the held
  // JSON index does not list, under an entry's file name or its cache
  // name (PackageCacheFileName); names compared without regard to case.
  void CleanupPackagesCache();
  // Deletes the partial downloads ("<file>.part") and the package files
  // never checked ("<file>.unverified") a failed run left in the root:
  // those older than a day, and those the document index no longer names
  // (after a minute). A file a live transfer or check holds locked is
  // never removed. Runs whenever the document index is read.
  void RemoveStalePartialDownloads();

  // --- Index
  bool NeedUpdate();
  bool FileIsNewerOrDifferentOnServer(const std::string& remote_name, const std::string& local_file_name);
  // Unix time of the remote Last-Modified, 0 when unknown.
  int64_t GetLastModified(const std::string& remote_name);
  bool UpdatePackageIndex(bool force, std::string& error_message);
  // Binary forms this process built while their index was unzipped.
  static uint64_t IndexesBuiltWhileUnzipped() { return builds_while_unzipping_.load(std::memory_order_relaxed); }
  bool Update(bool force, std::string* error_message = nullptr);
  // The JSON form: the index's own entries (shared, a caller may annotate
  // them), each with "trusted_signer" when a signer check ran.
  const std::vector<std::shared_ptr<Json>>& GetPackages();
  // The document form: a copy of the kept entries.
  Json GetPackagesDV();
  // The compact forms behind them, for selection and search.
  const RepoPackagesIndex& GetPackagesIndex();
  const RepoPackagesIndex& GetPackagesIndexDV();
  void SetPackages(std::vector<std::shared_ptr<Json>> packages);
  void SetPackagesDV(const Json& packages);
  void ReadAndParsePackagesIndex();
  void ReadAndParsePackagesIndexDV();
  // The machine's anchors (SignersCABundlePath), with the certificates of
  // the index's "ssl/" folder as untrusted helpers; or OnGetX509Store's.
  std::shared_ptr<X509Store> GetSignersStore();
  // The SHA-256 fingerprints of the certificates GetSignersStore trusts,
  // sorted; empty when nothing is trusted (then no entry is kept).
  std::vector<std::string> GetTrustAnchorFingerprints();
  std::shared_ptr<KavoSignatureChecker> GetSignatureChecker();
  // What the unzipped index was made from; nullopt when unknown (then it
  // is unzipped again).
  std::optional<IndexSourceRecord> ReadIndexSourceRecord();
  // The index text mapped whole, once it proved the text its source record
  // says was unzipped (size and CRC-32; a record without them proves
  // nothing). EIndexTextDamaged otherwise.
  MappedFile MapIndexText();
  // The same proof for a text read in pieces afterwards: read a megabyte
  // at a time, never held whole.
  void ProveIndexText();
  // That the index's certificates are those its source record says were
  // unzipped (a record without their figures proves nothing);
  // EIndexTextDamaged otherwise. Both proofs of the text make it.
  void ProveIndexCertificates(const IndexSourceRecord& record);
  void RequireUnzippedIndexText(const IndexSourceRecord& record, uint64_t size, uint32_t crc);
  // `read` (one of the ReadAndParse functions); when the text proves
  // damaged, the content is unzipped again (fetched again when the zip
  // does not unzip) and read once more.
  void ReadIndexText(void (KavoRepo::*read)());
  // Removes the unzip folders ("<hex>.tmp") that killed runs left in the
  // cache folder; called under the update lock, which every unzip holds
  // from the folder's creation to its removal.
  void RemoveLeftoverUnzipFolders();
  // The record of the zip as it is now (no identity when the file changed
  // while it was read).
  static IndexSourceRecord DescribeIndexZip(const std::string& zip_file);
  // The same for the zip `fd` reads, `st` its status when opened.
  static IndexSourceRecord DescribeOpenIndexZip(int fd, const struct stat& st, const std::string& zip_file);
  std::string GetIndexSourceRecordFilename();
  // The binary form of the document form (beside ".PackagesContent").
  std::string GetIndexCacheFilename();
  // The newest version of each package any index read offered (beside
  // ".PackagesContent"): what the next index is compared with.
  std::string GetNewestVersionsFilename();
  // What the binary form of the current index must have been made for;
  // nullopt when it cannot be used (a callback's store or checker decides
  // the trust, or what was unzipped is unknown).
  std::optional<RepoIndexCacheKey> IndexCacheKey();
  // After a failed check of the mapped binary form: deletes that file and
  // drops the document form, so that the next use builds both again.
  void DiscardIndexCache();
  // The body of a GET, whatever its status.
  std::string HttpGet(const std::string& remote_name);

  // --- Downloads
  // Returns the file written. `expected_size`: the size the index gives,
  // -1 unknown. The transfer is cut at `max_size`, by default there (at
  // the index bound, kIndexFile, when unknown), and what it wrote deleted
  // (EDownloadTooLarge). `server_date`, when given, receives the server's
  // date of the file.
  // `flush_before_rename`: as KavoWgetOptions has it.
  std::string DownloadFile(const std::string& remote_name, const std::string& target_file_name = {},
                           const std::string& hash = {}, int64_t expected_size = -1, int64_t max_size = -1,
                           KavoWgetServerDate* server_date = nullptr, bool flush_before_rename = true);
  std::string DownloadPackage(const Json& entry);
  std::string DownloadPackageNoLog(const Json& entry);
  // The one way a package leaves a repository for use: the entry's file
  // name must be fit (PackageFileNameProblem) and its control signature
  // verify against GetSignatureChecker before anything is fetched; the
  // file fetched must then be that very entry
  // (KavoPackage::VerifyIndexEntryFile), of the size and MD5 the index
  // gives where it gives them. It is fetched as
  // "<PackageCacheFileName>.unverified" and takes its name only once it
  // passed; one that does not is deleted, and EKavoBadSignature names the
  // package, the file and why. A file of that name already there (the
  // name says which size and MD5 it was taken with) is checked again and
  // handed out as it is when it passes, else fetched again. Runs of one entry take
  // turns ("<PackageCacheFileName>.lock"), from the look at the file there
  // to the rename of a new one. The result is bound to the file checked
  // (its LocalPath the cache file): what takes it reads that file.
  VerifiedPackage DownloadVerifiedPackage(const Json& entry);
  // The name of an entry's package file in the cache folder: the last
  // segment of its "filename", made a safe name, without ".kavo", for the
  // reader; then "." and 32 hexadecimal digits of the SHA-256 of the
  // entry's identity (package, version, signature, signer fingerprint and
  // file name) and of the size and MD5 it gives the file; then ".kavo".
  // Two entries never share a file, whatever their file names, so a file
  // verified as an entry is only ever replaced by another checked copy of
  // that same entry, of that size and MD5.
  static std::string PackageCacheFileName(const Json& entry);
  // Why an index entry's "filename" cannot name its package file, or
  // nullopt: a relative path under the repository ("sub/foo.kavo"), of
  // plain names neither "." nor "..", whose last one is none of the
  // cache's own files: "Packages", "update.lock", a hidden name (the
  // unzipped index and its companions) or a partial download (".part");
  // letter case aside.
  static std::optional<std::string> PackageFileNameProblem(std::string_view file_name);
  // Throws EKavoException kRsRepoBadHostName, before any request, for a
  // host name that is not a plain file name.
  std::string DownloadHostPackage(const std::string& host_name, const std::string& target_file_name = {});

  // --- Selection and search (kavo_repo_select.cpp)
  // Every operation holds the repository lock for its whole run; index
  // errors pass through. The JSON forms hand out the index's own entries
  // (GetPackages), the document forms copies. Entry order: CompareEntries
  // (package_selection.h). Lookups by name, uuid and version key use maps
  // built once per parsed index and dropped with it.

  // The matching entries, descending entry order.
  std::vector<std::shared_ptr<Json>> SelectPackages(const PackageRequest& request);
  // Copies of the matching entries, ascending entry order, into `output`
  // (an array); true when one matched.
  bool SelectPackagesDV(const PackageRequest& request, Json& output);
  Json SelectPackagesDVVariant(const PackageRequest& request);
  // The entry that comes first of SelectPackagesDV's output once it is
  // sorted by "signature_date", newest first, equal dates keeping their
  // order: the newest signature, then the first in ascending entry
  // order, then in index order. One document is made (into `output`,
  // null when none matches), however many entries match.
  bool SelectNewestSignedPackageDV(const PackageRequest& request, Json& output);
  // The best entry of `package` that satisfies `request` (any entry when
  // null), or null.
  std::shared_ptr<Json> GetPackageEntry(const std::string& package, const PackageRequest* request = nullptr);
  std::vector<std::shared_ptr<Json>> GetPackageEntryList(const std::string& package,
                                                         const PackageRequest* request = nullptr);
  // Package name -> its entries in descending entry order; names in
  // ascending byte order. Valid until the caches are dropped.
  const Json& IndexPackagesByName();
  // `output` points into IndexPackagesByName; null when nothing fits.
  bool FindBestPackageDV(const std::string& package, const Json*& output, const PackageRequest* request = nullptr);
  // A copy of that entry; null when not found.
  Json FindBestPackageVariant(const std::string& package, const PackageRequest* request = nullptr);
  std::shared_ptr<KavoPackage> FindBestPackage(const std::string& package, const PackageRequest* request = nullptr);
  // By "package_uuid", or FallbackPackageUUID for an entry without one.
  // The JSON form keeps the last entry of a uuid, the document form the
  // first.
  std::shared_ptr<Json> GetPackageByUUID(const std::string& uuid);
  bool GetPackageByUUIDDV(const std::string& uuid, Json& output);
  Json GetPackageByUUIDVariant(const std::string& uuid);
  // The highest version under a PackageVersionKey (without prefix); false
  // and an empty `version` when the key is unknown.
  bool GetLatestPackageVersion(const std::string& version_key, std::string& version);

  struct SearchOptions {
    std::string keywords;    // one text, case-insensitive; empty: any
    StringArray sections;    // empty: any
    const PackageRequest* request = nullptr;
    bool newest_only = false;
    bool add_newest_info = false;
    bool obsolete_only = false;
    StringArray depends;     // empty: any
    bool use_regexp = false;  // an expression that does not compile is a plain text
  };
  // In index order when no newest flag is set, else descending entry order
  // grouped by build key. The JSON form writes "newest_version",
  // "newest_package_uuid" and "newest" on the index's entries.
  std::vector<std::shared_ptr<Json>> SearchPackages(const SearchOptions& options);
  void SearchPackagesDV(const SearchOptions& options, Json& output);
  // The same result, each entry made a JSON document only when it is
  // read from the list (the list keeps what it needs alive).
  std::shared_ptr<const JsonItemSource> SearchPackagesList(const SearchOptions& options);
  Json SearchPackagesDVVariant(const SearchOptions& options);

  // The URL of a package entry: the repository URL (or its "-host"
  // sibling for host packages), "/", then the entry's file name with each
  // "/"-separated segment percent-encoded.
  std::string PackageUrl(const Json& entry) const;

 private:
  // A RemoteName with an explicit scheme, else joined to GetRepoURL().
  std::string RemoteUrl(const std::string& remote_name) const;
  std::string DefaultRepoName() const;
  void MarkChanged();
  bool IndexContentIsStale(const std::string& zip_file);
  bool WaitForPartialIndexDownload();
  void UnzipIndex(const std::string& zip_file, std::string& error_message, bool& result);
  // A HEAD through KavoWgetTry with the repository's context; false when
  // it reports failure.
  bool HeadRequest(const std::string& url, HttpResponse& response, bool with_proxy_refused_handler);
  // `max_size`: the transfer's bound (-1: the index bound, kIndexFile).
  std::string DownloadWithContext(const std::string& url, const std::string& target, const std::string& hash,
                                  bool use_peer_cache, int64_t expected_size = -1, int64_t max_size = -1,
                                  KavoWgetServerDate* server_date = nullptr, bool flush_before_rename = true);
  // The package file of `entry` fetched into `target` (md5sum checked):
  // cut at the smaller of the entry's size and GetMaxPackageSize, and
  // refused before any request when its size does not fit in the file
  // system of `target`.
  void FetchPackageFile(const Json& entry, const std::string& target);
  // What the index build takes of this repository, as it stands now.
  IndexBuildSettings BuildSettings();
  // Keeps the records of `index` the checks trust (FilterIndexRecords),
  // with the progress of a read of the whole text.
  void FilterIndex(RepoPackagesIndex& index, bool json_form, IndexFilterRun& run);
  // The binary form for `key`, written at `cache_file` from the index text
  // read, filtered and written in pieces, never held whole; mapped. Null
  // when the text read is no longer the one `key` names (another process
  // unzipped a newer index meanwhile). Throws when the text cannot be
  // opened or the file cannot be written.
  std::shared_ptr<const MappedPackagesIndex> BuildIndexCache(const RepoIndexCacheKey& key,
                                                             const std::string& cache_file, IndexFilterRun& run);
  // Starts `build` with this repository's settings and signer store;
  // then the pieces of `text` are read and parsed, one ahead of AddPiece.
  // `done`: as ParsedIndexPieces has it.
  void StartIndexBuild(IndexPiecesBuild& build, PackagesIndexPieces text,
                       std::function<void(uint64_t end)> done = {});
  // Puts the file in place and maps it, as BuildIndexCache returns it.
  std::shared_ptr<const MappedPackagesIndex> FinishIndexBuild(IndexPiecesBuild& build);
  // Whether the document form may have a binary form at all (no store
  // or checker of a callback decides the trust).
  bool IndexCacheAllowed();
  // The settings part of the binary form's key.
  std::string IndexCacheSettings();
  // The signer store of the index unzipped into `content_dir`: the
  // machine's anchors and the index's certificates as helpers.
  std::shared_ptr<X509Store> MakeSignersStore(const std::string& content_dir);
  // The binary form of the index text an extraction into `content_dir`
  // writes, built while it is written: the text comes from `text` (held
  // whole, or read as it is written), the certificates from the folder
  // (extracted first); `done` as ParsedIndexPieces has it. The zip's
  // digest, which the key names, is given at the finish: it is computed
  // while the build starts. Null when none can be built for this
  // repository.
  std::unique_ptr<StreamedIndexBuild> StartStreamedIndexBuild(const std::string& content_dir,
                                                              PackagesIndexPieces text,
                                                              std::function<void(uint64_t end)> done);
  // Ends a streamed build once its text is in place (the source record
  // written): the rest of the text read, the file put in place and
  // mapped, the versions compared with the index before, all under the
  // key of the zip `zip_sha256`. The signer store it used serves this run.
  void FinishStreamedIndexBuild(StreamedIndexBuild& build, const std::string& zip_sha256);
  struct SelectionCaches;
  SelectionCaches& Selection();
  // The parsed document form, or null when SetPackagesDV gave an array.
  const RepoPackagesIndex* DvIndex();
  // Drops the lookup structures of the JSON form, the document form or both.
  void DropSelectionCaches(bool json_form, bool dv_form);
  // fn(), run once more on a document form built again when a check of
  // the binary form fails while it runs.
  template <typename Fn>
  auto WithDvIndex(const Fn& fn) -> decltype(fn());
  // The last moment the signer verdicts of the current trust store hold:
  // the first certificate date after now.
  int64_t SignerVerdictsValidUntil();
  const Json& BuildNameIndex();

  mutable std::recursive_mutex mutex_;

  std::string local_root_path_;
  std::string name_;
  std::string repo_url_;
  bool is_settings_updated_ = false;
  std::string signers_ca_bundle_path_;
  std::string server_ca_bundle_ = "1";
  std::string client_certificate_path_;
  std::string client_private_key_path_;
  std::string client_token_;
  std::string client_user_;
  std::string client_password_;  // protected form
  std::string proxy_user_;
  std::string proxy_password_;  // protected form
  std::string http_proxy_;      // configured
  mutable std::string effective_proxy_;
  int32_t default_timeout_ms_ = kDefaultTimeOutMS;
  int64_t max_package_size_ = kDefaultMaxPackageSize;
  bool check_control_signature_ = false;
  bool include_unknown_signers_in_index_ = false;
  std::string spn_domain_;
  std::string alternate_packages_index_url_;
  std::string alternate_import_endpoint_;
  std::string alternate_status_endpoint_;
  std::string alternate_auth_token_;
  std::string alternate_import_template_;

  OnGetRepoURLCallback on_get_repo_url_;
  GetSignatureCheckerCallback on_get_signature_checker_;
  GetX509StoreCallback on_get_x509_store_;
  OnAuthorize on_authorize_;
  OnGetPrivateKeyPassword on_get_private_key_password_;
  OnPrivateKeyError on_private_key_error_;
  OnProxyConnectionRefused on_proxy_connection_refused_;
  std::shared_ptr<ProgressNotifications> progress_notifications_;
  std::shared_ptr<KavoSession> session_;

  // Caches.
  std::shared_ptr<X509Store> signers_store_;
  bool signers_store_built_ = false;
  std::string signers_store_index_;  // digest of the index zip whose certificates it holds
  std::unique_ptr<RepoPackagesIndex> index_;     // JSON form
  std::unique_ptr<RepoPackagesIndex> index_dv_;  // document form
  Json packages_dv_set_;                         // a document form given by SetPackagesDV
  std::vector<std::shared_ptr<Json>> packages_;  // JSON form handed out
  bool packages_built_ = false;
  std::shared_ptr<SelectionCaches> selection_;
  // Set while the document form is read: an index unzipped meanwhile has
  // its binary form built as it is unzipped.
  bool build_index_while_unzipping_ = false;
  static inline std::atomic<uint64_t> builds_while_unzipping_{0};
};

}  // namespace kavo
