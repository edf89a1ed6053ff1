// The parsed forms of a repository's index: the text read (mapped) and
// filtered by the signer checks, the binary form written and mapped, and
// the signer store those checks use.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string_view>
#include <type_traits>

#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "clients/kavo_repo.h"
#include "clients/package_request.h"
#include "clients/package_selection.h"
#include "packaging/control_record_check.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "packaging/x509_store.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "resources/repo_messages.h"

namespace kavo {
namespace {

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The version of the rules FilterIndex keeps entries by (file names, the
// signer policy), for the binary form's key.
constexpr int kEntryRules = 3;

}  // namespace

// ---------------------------------------------------------------------------
// Parsed index

const RepoPackagesIndex& KavoRepo::GetPackagesIndex() {
  std::lock_guard lock(mutex_);
  if (!index_ || index_->size() == 0) {
    std::string error;
    if (!UpdatePackageIndex(false, error)) {
      throw EKavoException(FormatUtf8(kRsRepoGetIndexFailed, GetRepoURL(), error));
    }
    ReadIndexText(&KavoRepo::ReadAndParsePackagesIndex);
  }
  return *index_;
}

const RepoPackagesIndex& KavoRepo::GetPackagesIndexDV() {
  std::lock_guard lock(mutex_);
  if (!index_dv_ || index_dv_->size() == 0) {
    std::string error;
    bool updated;
    {
      // Only a read of this form has the binary form built while the
      // index is unzipped.
      build_index_while_unzipping_ = true;
      struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
      } reset{build_index_while_unzipping_};
      updated = UpdatePackageIndex(false, error);
    }
    if (!updated) {
      throw EKavoException(FormatUtf8(kRsRepoGetIndexFailed, GetRepoURL(), error));
    }
    // Built while the index was unzipped, or read now.
    if (!index_dv_ || index_dv_->size() == 0) ReadIndexText(&KavoRepo::ReadAndParsePackagesIndexDV);
    try {
      RemoveStalePartialDownloads();
    } catch (const std::exception& e) {
      KAVO_LOG(kWarning, "Partial downloads of repository % not cleaned up: %", GetRepoURL(), e.what());
    }
  }
  return *index_dv_;
}

const std::vector<std::shared_ptr<Json>>& KavoRepo::GetPackages() {
  std::lock_guard lock(mutex_);
  if (packages_built_) return packages_;
  const RepoPackagesIndex& index = GetPackagesIndex();
  packages_.clear();
  packages_.reserve(index.size());
  for (size_t i = 0; i < index.size(); ++i) packages_.push_back(std::make_shared<Json>(index.EntryToJson(i, true)));
  packages_built_ = true;
  return packages_;
}

Json KavoRepo::GetPackagesDV() {
  std::lock_guard lock(mutex_);
  if (packages_dv_set_.is_array()) return packages_dv_set_;
  const RepoPackagesIndex& index = GetPackagesIndexDV();
  Json result = Json::array();
  auto& items = result.get_ref<Json::array_t&>();
  items.reserve(index.size());
  for (size_t i = 0; i < index.size(); ++i) items.push_back(index.EntryToJson(i, false));
  return result;
}

void KavoRepo::SetPackages(std::vector<std::shared_ptr<Json>> packages) {
  std::lock_guard lock(mutex_);
  index_.reset();
  DropSelectionCaches(true, false);
  packages_ = std::move(packages);
  packages_built_ = !packages_.empty();
}

void KavoRepo::SetPackagesDV(const Json& packages) {
  std::lock_guard lock(mutex_);
  index_dv_.reset();
  DropSelectionCaches(false, true);
  packages_dv_set_ = packages.is_array() && !packages.empty() ? packages : Json();
}

IndexBuildSettings KavoRepo::BuildSettings() {
  IndexBuildSettings settings;
  settings.repo_url = GetRepoURL();
  settings.repo_name = GetName();
  settings.language = FallbackLanguage();
  settings.check_control_signature = check_control_signature_;
  settings.include_unknown_signers = include_unknown_signers_in_index_;
  settings.signature_checker = on_get_signature_checker_;
  settings.progress_notifications = progress_notifications_;
  return settings;
}

void KavoRepo::FilterIndex(RepoPackagesIndex& index, bool json_form, IndexFilterRun& run) {
  std::shared_ptr<ProgressNotification> progress;
  if (progress_notifications_) {
    progress = progress_notifications_->StartProgress(kRsRepoParsingIndex, "");
  }
  const IndexBuildSettings settings = BuildSettings();
  FilterIndexRecords(settings, run.signers ? run.signers : GetSignersStore(), *index.store, json_form, run,
                     index.kept, json_form ? &index.trusted : nullptr, progress.get());
  LogSignatureChecks(settings, run);
  if (progress) progress->Finish();
}

void KavoRepo::ReadAndParsePackagesIndex() {
  std::lock_guard lock(mutex_);
  KAVO_LOG(kInfo, "ReadAndParsePackagesIndex");
  index_.reset();
  packages_.clear();
  packages_built_ = false;
  DropSelectionCaches(true, false);
  auto store = std::make_shared<PackagesIndexStore>();
  // Mapped, not read: the index folder is only ever swapped for a new
  // one (SwapFolderInto), never rewritten in place.
  store->Load(MapIndexText(), PackagesIndexForm::kLoose, GetName(),
              GetRepoURL(), FallbackLanguage());
  auto index = std::make_unique<RepoPackagesIndex>();
  index->store = std::move(store);
  IndexFilterRun run;
  FilterIndex(*index, true, run);
  index_ = std::move(index);
}

void KavoRepo::ReadAndParsePackagesIndexDV() {
  std::lock_guard lock(mutex_);
  KAVO_LOG(kInfo, "ReadAndParsePackagesIndex");
  index_dv_.reset();
  DropSelectionCaches(false, true);
  const std::optional<RepoIndexCacheKey> key = IndexCacheKey();
  const std::string cache_file = key ? GetIndexCacheFilename() : std::string();
  if (key) {
    std::string why;
    if (auto mapped = MappedPackagesIndex::Open(cache_file, *key, NowSeconds(), &why)) {
      index_dv_ = std::make_unique<RepoPackagesIndex>();
      index_dv_->mapped = std::move(mapped);
      return;
    }
    KAVO_LOG(kDebug, "Binary index % is built again: %", cache_file, why);
  }
  bool cache_failed = false;
  IndexFilterRun run;
  if (key && check_control_signature_) CarryVerdicts(*key, cache_file, run);
  if (key) {
    try {
      if (std::shared_ptr<const MappedPackagesIndex> mapped = BuildIndexCache(*key, cache_file, run)) {
        auto index = std::make_unique<RepoPackagesIndex>();
        // The versions were compared while the file was written.
        index->mapped = std::move(mapped);
        index_dv_ = std::move(index);
        return;
      }
    } catch (const EFOpenError&) {
      throw;  // the text itself: no other way to read it
    } catch (const EIndexTextDamaged&) {
      throw;
    } catch (const std::exception& e) {
      // The text read whole serves this run; the next one tries again.
      KAVO_LOG(kWarning, "Unable to write the binary index %: %", cache_file, e.what());
      cache_failed = true;
    }
  }
  auto store = std::make_shared<PackagesIndexStore>();
  store->Load(MapIndexText(), PackagesIndexForm::kDocument, GetName(),
              GetRepoURL(), FallbackLanguage());
  auto index = std::make_unique<RepoPackagesIndex>();
  index->store = std::move(store);
  // Whatever a build in pieces that stopped had checked is checked again.
  run.verified.clear();
  run.signatures_checked = 0;
  run.verdicts_carried = 0;
  FilterIndex(*index, false, run);
  // Only for the text read: another process may have unzipped a newer
  // index meanwhile, which the key of this text must not name.
  const std::optional<IndexSourceRecord> source = ReadIndexSourceRecord();
  if (key && source && source->sha256 == key->zip_sha256) {
    try {
      // Not again when the build in pieces failed to write it.
      if (!cache_failed) {
        MappedPackagesIndex::Write(cache_file, *index->store, index->kept, *key, SignerVerdictsValidUntil(),
                                   run.verified);
        // Mapped at once: a search reads the folded column instead of
        // building each entry's text, and the parsed text is freed.
        if (auto mapped = MappedPackagesIndex::Open(cache_file, *key, NowSeconds())) {
          index->mapped = std::move(mapped);
          index->store.reset();
          index->kept.clear();
        }
      }
    } catch (const std::exception& e) {
      // The parsed form serves this run; the next one tries again.
      KAVO_LOG(kWarning, "Unable to write the binary index %: %", cache_file, e.what());
    }
    SayOlderVersionsOfferedLogged(*index, GetNewestVersionsFilename(), GetRepoURL(), source->sha256);
  }
  index_dv_ = std::move(index);
}

std::shared_ptr<const MappedPackagesIndex> KavoRepo::BuildIndexCache(const RepoIndexCacheKey& key,
                                                                     const std::string& cache_file,
                                                                     IndexFilterRun& run) {
  // Proved before it is read in pieces.
  ProveIndexText();
  IndexPiecesBuild build(key, cache_file, run);
  StartIndexBuild(build, PackagesIndexPieces(GetPackagesIndexFilename(), kIndexFile, kIndexPieceSize));
  while (build.AddPiece()) {
  }
  return FinishIndexBuild(build);
}

void KavoRepo::StartIndexBuild(IndexPiecesBuild& build, PackagesIndexPieces text,
                               std::function<void(uint64_t end)> done) {
  build.Start(BuildSettings(), build.run.signers ? build.run.signers : GetSignersStore(), std::move(text),
              GetNewestVersionsFilename(), std::move(done));
}

std::shared_ptr<const MappedPackagesIndex> KavoRepo::FinishIndexBuild(IndexPiecesBuild& build) {
  return build.Finish([&] {
    const std::optional<IndexSourceRecord> source = ReadIndexSourceRecord();
    return source && source->sha256 == build.key.zip_sha256;
  });
}

bool KavoRepo::IndexCacheAllowed() {
  std::lock_guard lock(mutex_);
  // A store or a checker of the program's own decides what no key can
  // name; a callback that gives no store keeps every entry.
  if (check_control_signature_ && on_get_signature_checker_) return false;
  return !(on_get_x509_store_ && GetSignersStore());
}

std::unique_ptr<StreamedIndexBuild> KavoRepo::StartStreamedIndexBuild(const std::string& content_dir,
                                                                       PackagesIndexPieces text,
                                                                       std::function<void(uint64_t end)> done) {
  std::lock_guard lock(mutex_);
  if (!IndexCacheAllowed()) return nullptr;
  // The store GetSignersStore makes once this content is in place; with a
  // callback, the callback's, which gives none (every entry kept).
  std::shared_ptr<X509Store> signers = on_get_x509_store_ ? nullptr : MakeSignersStore(content_dir);
  // The zip's digest comes at the finish; the verdicts carried over are
  // keyed by the anchors and settings alone.
  RepoIndexCacheKey key;
  if (signers) {
    key.anchors = signers->GetTrustedFingerprints();
    std::sort(key.anchors.begin(), key.anchors.end());
  }
  key.settings = IndexCacheSettings();
  const std::string cache_file = GetIndexCacheFilename();
  auto streamed = std::make_unique<StreamedIndexBuild>(std::move(key), cache_file);
  IndexPiecesBuild& build = streamed->build;
  build.run.signers = std::move(signers);
  // The binary form in place is still that of the index before: its
  // verdicts are read while the first piece is unzipped.
  if (check_control_signature_) {
    build.run.verdict_context = VerdictContext(build.key);
    build.carried = std::async(std::launch::async, [cache_file] { return CarriedVerdicts(cache_file); });
  }
  StartIndexBuild(build, std::move(text), std::move(done));
  return streamed;
}

void KavoRepo::FinishStreamedIndexBuild(StreamedIndexBuild& streamed, const std::string& zip_sha256) {
  std::lock_guard lock(mutex_);
  IndexPiecesBuild& build = streamed.build;
  build.key.zip_sha256 = zip_sha256;
  build.writer->SetZipSha256(zip_sha256);
  while (build.AddPiece()) {
  }
  std::shared_ptr<const MappedPackagesIndex> mapped = FinishIndexBuild(build);
  if (!mapped) return;
  // The store the build checked with is the one this content calls for;
  // the index read next is the file just written.
  if (build.run.signers) {
    signers_store_ = build.run.signers;
    signers_store_built_ = true;
    signers_store_index_ = build.key.zip_sha256;
  }
  builds_while_unzipping_.fetch_add(1, std::memory_order_relaxed);
  auto index = std::make_unique<RepoPackagesIndex>();
  index->mapped = std::move(mapped);
  index_dv_ = std::move(index);
  DropSelectionCaches(false, true);
}

std::optional<RepoIndexCacheKey> KavoRepo::IndexCacheKey() {
  std::lock_guard lock(mutex_);
  if (!IndexCacheAllowed()) return std::nullopt;
  const std::optional<IndexSourceRecord> source = ReadIndexSourceRecord();
  if (!source) return std::nullopt;
  // The store holds the certificates of the index it was built beside:
  // built before another process swapped a newer index in, its verdicts
  // must not be filed under the newer index.
  if (signers_store_built_ && !on_get_x509_store_ && signers_store_index_ != source->sha256) {
    signers_store_.reset();
    signers_store_built_ = false;
  }
  RepoIndexCacheKey key;
  key.zip_sha256 = source->sha256;
  key.anchors = GetTrustAnchorFingerprints();
  key.settings = IndexCacheSettings();
  return key;
}

std::string KavoRepo::IndexCacheSettings() {
  // Everything the kept records and their members depend on besides the
  // index and the anchors.
  // "entry_rules" names the rules that keep or leave out an entry: a file
  // made under other rules is made again.
  return FormatUtf8(
      "name=%\nurl=%\nlanguage=%\ncheck_control_signature=%\npublic_certs_dir=%\nsigners=%\nentry_rules=%\n",
      GetName(), GetRepoURL(), FallbackLanguage(), check_control_signature_ ? 1 : 0, signers_ca_bundle_path_,
      on_get_x509_store_ ? "none" : "machine", kEntryRules);
}

int64_t KavoRepo::SignerVerdictsValidUntil() { return kavo::SignerVerdictsValidUntil(GetSignersStore().get()); }

void KavoRepo::DiscardIndexCache() {
  std::lock_guard lock(mutex_);
  if (index_dv_ && index_dv_->mapped) {
    struct stat st {};
    const std::string file = GetIndexCacheFilename();
    // Only the file that failed: another process may have put a good one
    // in its place meanwhile.
    if (stat(file.c_str(), &st) == 0 && st.st_dev == index_dv_->mapped->device() &&
        st.st_ino == index_dv_->mapped->inode()) {
      unlink(file.c_str());
    }
  }
  index_dv_.reset();
  DropSelectionCaches(false, true);
}

std::shared_ptr<X509Store> KavoRepo::GetSignersStore() {
  std::lock_guard lock(mutex_);
  if (signers_store_built_) return signers_store_;
  if (on_get_x509_store_) {
    signers_store_ = on_get_x509_store_();
  } else {
    // Read first: a swap of the index while the certificates are read
    // leaves a store that names the older index, and is built again.
    const std::optional<IndexSourceRecord> source = ReadIndexSourceRecord();
    signers_store_index_ = source ? source->sha256 : std::string();
    signers_store_ = MakeSignersStore(GetPackagesContentDir());
  }
  signers_store_built_ = true;
  return signers_store_;
}

std::vector<std::string> KavoRepo::GetTrustAnchorFingerprints() {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<X509Store> store = GetSignersStore();
  if (!store) return {};
  std::vector<std::string> fingerprints = store->GetTrustedFingerprints();
  std::sort(fingerprints.begin(), fingerprints.end());
  return fingerprints;
}

std::shared_ptr<KavoSignatureChecker> KavoRepo::GetSignatureChecker() {
  if (on_get_signature_checker_) return on_get_signature_checker_();
  return KavoSignatureChecker::CreateWithStore(GetSignersStore());
}

}  // namespace kavo
