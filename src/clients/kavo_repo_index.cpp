// The parsed forms of a repository's index: the text read (mapped) and
// filtered by the signer checks, the binary form written and mapped, and
// the signer store those checks use.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/version_compare.h"
#include "clients/kavo_repo.h"
#include "clients/package_request.h"
#include "clients/package_selection.h"
#include "packaging/control_record_check.h"
#include "packaging/package.h"
#include "packaging/parallel_work.h"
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

// A megabyte at a time: the parsed piece, its verdicts and the columns
// written are all the first run after an update holds, whatever the size
// of the index. Small pieces also keep the stages that follow the unzip
// close behind it: the first piece is checked sooner, and less is left to
// do once the last byte is unzipped (4 MiB pieces made the run about a
// tenth slower).
constexpr size_t kIndexPieceSize = kMiB;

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

std::optional<std::string> KavoRepo::UnreadableEntryReason(const PackagesIndexStore& store, uint32_t i) {
  // An entry without a file name names no file: it can be listed, and a
  // download of it is refused.
  if (const std::string_view file_name = store.GetText(i, "filename"); !file_name.empty())
    if (std::optional<std::string> why = PackageFileNameProblem(file_name)) return why;
  return TargetOsTextProblem(store.GetText(i, "target_os"));
}

void KavoRepo::FilterIndex(RepoPackagesIndex& index, bool json_form, FilterRun& run) {
  std::shared_ptr<ProgressNotification> progress;
  if (progress_notifications_) {
    progress = progress_notifications_->StartProgress(kRsRepoParsingIndex, "");
  }
  FilterRecords(*index.store, json_form, run, index.kept, json_form ? &index.trusted : nullptr, progress.get());
  LogSignatureChecks(run);
  if (progress) progress->Finish();
}

void KavoRepo::LogSignatureChecks(const FilterRun& run) {
  if (!check_control_signature_) return;
  KAVO_LOG(kDebug, "Index of repository %: % control signatures checked, % verdicts carried over", GetRepoURL(),
           run.signatures_checked.load(), run.verdicts_carried.load());
}

void KavoRepo::CarryVerdicts(const RepoIndexCacheKey& key, const std::string& cache_file, FilterRun& run) {
  run.verdict_context = VerdictContext(key);
  run.carried = CarriedVerdicts(cache_file);
}

std::string KavoRepo::VerdictContext(const RepoIndexCacheKey& key) {
  // The anchors and the settings the verdicts are made under: a key of
  // another set never matches (see packaging/control_record_check.h).
  const auto digests = key.Digests();
  return "kavo index record text verdict\n" + digests[1] + digests[2];
}

CarriedVerdictKeys KavoRepo::CarriedVerdicts(const std::string& cache_file) {
  std::string why;
  std::vector<RecordVerdictKey> carried = MappedPackagesIndex::ReadVerdicts(cache_file, &why);
  if (carried.empty() && !why.empty() && why != "missing")
    KAVO_LOG(kDebug, "No verdicts carried over from the binary index %: %", cache_file, why);
  return CarriedVerdictKeys(std::move(carried));
}

void KavoRepo::FilterRecords(const PackagesIndexStore& store, bool json_form, FilterRun& run,
                             std::vector<uint32_t>& kept, std::vector<bool>* trusted,
                             ProgressNotification* progress, WorkerPool* pool) {
  const size_t count = store.size();
  const auto left_out = [&](uint32_t i, std::string_view why) {
    KAVO_LOG(kWarning, "Entry % (version %) of the index of repository % left out: %", store.GetText(i, "package"),
             store.GetText(i, "version"), GetRepoURL(), why);
  };
  // An entry the selection could not read would fail every request that
  // comes across it: it goes, the others serve.
  const auto readable = [&](uint32_t i) {
    const std::optional<std::string> why = UnreadableEntryReason(store, i);
    if (why) left_out(i, *why);
    return !why;
  };
  const std::shared_ptr<X509Store> signers = run.signers ? run.signers : GetSignersStore();
  if (!signers) {
    for (uint32_t i = 0; i < count; ++i)
      if (readable(i)) kept.push_back(i);
    return;
  }
  if (progress) progress->Progress(kRsRepoFilteringIndex, 0, static_cast<int64_t>(count));
  // Per entry: unreadable (left out whatever the settings), untrusted or
  // trusted.
  enum Verdict : uint8_t { kUnreadable, kUntrusted, kTrusted };
  std::vector<Verdict> verdict(count, kUnreadable);
  if (check_control_signature_) {
    // Each entry's own signature: what its signer signed, not only who
    // the signer is. The checks are independent, and a large index is
    // checked on every processor. A checker of the program's own decides
    // alone; otherwise the record's fields are checked as they are, each
    // signer once, and only a record that check is unsure of is made a
    // package and checked in full (its verdict and its message).
    const std::shared_ptr<KavoSignatureChecker> checker =
        run.signers && !on_get_signature_checker_ ? KavoSignatureChecker::CreateWithStore(run.signers)
                                                  : GetSignatureChecker();
    if (!on_get_signature_checker_ && !run.checker)
      run.checker = std::make_unique<ControlRecordChecker>(signers, run.verdict_context);
    const bool keyed = run.checker && !run.verdict_context.empty();
    std::vector<RecordVerdictKey> keys(keyed ? count : 0);
    std::vector<uint8_t> has_key(keyed ? count : 0, 0);
    const CarriedVerdictKeys* carried = run.carried.empty() ? nullptr : &run.carried;
    std::atomic<size_t> done{0};
    // What one run of records found, added up once per run.
    struct Counts {
      size_t carried = 0;
      size_t checked = 0;
    };
    const auto check = [&](size_t i, Counts& counts) {
      const auto record = static_cast<uint32_t>(i);
      // A record kept before, the same text under the same rules, is
      // readable: its verdict is all it needs.
      bool key_made = false;
      if (carried && keyed && run.checker->CheckCarried(store, record, *carried, &keys[i], &key_made) ==
                                   ControlRecordChecker::Result::kCarried) {
        ++counts.carried;
        verdict[i] = kTrusted;
        has_key[i] = 1;
      } else if (readable(record)) {
        verdict[i] = kUntrusted;
        ControlRecordChecker::Result result = ControlRecordChecker::Result::kUnsure;
        if (run.checker) result = run.checker->Check(store, record, nullptr, keyed ? &keys[i] : nullptr, key_made);
        ++counts.checked;
        if (result != ControlRecordChecker::Result::kUnsure) {
          verdict[i] = kTrusted;
          if (keyed) has_key[i] = 1;
        } else {
          try {
            KavoPackagePtr package = KavoPackage::CreateFromDocument(store.RecordToJson(record));
            if (!package->CheckControlSignature(checker.get()).empty()) verdict[i] = kTrusted;
          } catch (const std::exception& e) {
            // A forged or unsigned entry goes; it neither shows nor
            // shadows the genuine ones.
            left_out(record, e.what());
          }
        }
      }
    };
    // The records go to the threads in runs of a few neighbours: a record
    // whose verdict is carried takes a few microseconds, about what
    // handing it out and counting it cost, and neighbours share the cache
    // lines of their verdicts and keys.
    constexpr size_t kRun = 4;
    const auto check_run = [&](size_t r) {
      Counts counts;
      const size_t end = std::min(count, (r + 1) * kRun);
      for (size_t i = r * kRun; i < end; ++i) check(i, counts);
      run.verdicts_carried.fetch_add(counts.carried, std::memory_order_relaxed);
      run.signatures_checked.fetch_add(counts.checked, std::memory_order_relaxed);
      ControlRecordChecker::CountSignatureCheck(counts.checked);
      done.fetch_add(end - r * kRun, std::memory_order_relaxed);
    };
    const auto tick = [&] {
      if (progress) progress->SetProgress(static_cast<int64_t>(done.load(std::memory_order_relaxed)), -1);
    };
    const size_t runs = (count + kRun - 1) / kRun;
    if (pool)
      pool->For(runs, check_run, tick);
    else
      ParallelFor(runs, UsableCpuCount(), check_run, tick);
    // Only kept records carry a verdict on: a refused one is checked, and
    // refused, again.
    for (size_t i = 0; i < has_key.size(); ++i)
      if (has_key[i] && verdict[i] == kTrusted) run.verified.push_back(keys[i]);
  } else {
    const size_t step = json_form ? 200 : 1000;
    // One verdict per signer: the store verifies each certificate once per
    // read, whatever the order of the entries.
    for (uint32_t i = 0; i < count; ++i) {
      if (progress && (i + 1) % step == 0) progress->SetProgress(i + 1, -1);
      if (!readable(i)) continue;
      verdict[i] = kUntrusted;
      const std::string_view fingerprint = store.GetText(i, "signer_fingerprint");
      auto it = run.signer_verdicts.find(std::string(fingerprint));
      if (it == run.signer_verdicts.end()) {
        bool verified = false;
        if (X509CertificatePtr cert = signers->GetCertificateByFingerprint(std::string(fingerprint))) {
          std::string reason;
          X509CertificatePtr failed;
          // The document form checks the dates; the JSON form keeps an
          // expired signer's entries (they are marked trusted).
          verified = signers->VerifyChain({cert}, reason, failed, json_form);
        }
        it = run.signer_verdicts.emplace(fingerprint, verified).first;
      }
      if (it->second) verdict[i] = kTrusted;
    }
  }
  const bool keep_unknown = json_form && include_unknown_signers_in_index_ && !check_control_signature_;
  for (uint32_t i = 0; i < count; ++i) {
    if (verdict[i] != kTrusted && !(keep_unknown && verdict[i] == kUntrusted)) continue;
    kept.push_back(i);
    if (trusted) trusted->push_back(verdict[i] == kTrusted);
  }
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
  FilterRun run;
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
  FilterRun run;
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
    SayOlderVersionsOfferedLogged(*index, source->sha256);
  }
  index_dv_ = std::move(index);
}

std::shared_ptr<const MappedPackagesIndex> KavoRepo::BuildIndexCache(const RepoIndexCacheKey& key,
                                                                     const std::string& cache_file, FilterRun& run) {
  // Proved before it is read in pieces.
  ProveIndexText();
  IndexPiecesBuild build(key, cache_file, run);
  StartIndexBuild(build, PackagesIndexPieces(GetPackagesIndexFilename(), kIndexFile, kIndexPieceSize));
  while (AddIndexPiece(build)) {
  }
  return FinishIndexBuild(build);
}

void KavoRepo::StartIndexBuild(IndexPiecesBuild& build, PackagesIndexPieces text) {
  if (progress_notifications_) {
    build.progress = progress_notifications_->StartProgress(kRsRepoParsingIndex, "");
    build.progress->Progress(kRsRepoFilteringIndex, 0, static_cast<int64_t>(text.size() / kMiB));
  }
  const std::shared_ptr<X509Store> signers = build.run.signers ? build.run.signers : GetSignersStore();
  build.writer.emplace(build.cache_file, build.key, SignerVerdictsValidUntil(signers.get()));
  if (check_control_signature_ && signers) {
    build.starting_checkers =
        std::async(std::launch::async, [] { return std::make_unique<WorkerPool>(UsableCpuCount()); });
  }
  build.pieces.emplace(std::move(text), PackagesIndexForm::kDocument, GetName(), GetRepoURL(), FallbackLanguage());
  build.stage.emplace(*build.writer, *build.pieces);
  // The file before is read while the first piece is parsed.
  build.versions.emplace(GetNewestVersionsFilename());
}

bool KavoRepo::AddIndexPiece(IndexPiecesBuild& build) {
  const PackagesIndexStore* store = build.pieces->Next();
  if (!store) return false;
  FilterRun& run = build.run;
  if (build.carried.valid()) run.carried = build.carried.get();
  if (build.starting_checkers.valid()) build.checkers = build.starting_checkers.get();
  build.kept.clear();
  FilterRecords(*store, false, run, build.kept, nullptr, nullptr, build.checkers.get());
  build.offered.clear();
  // The two members by their ids in this piece, not by their names.
  const uint32_t package_id = store->FindKeyId("package").value_or(UINT32_MAX);
  const uint32_t version_id = store->FindKeyId("version").value_or(UINT32_MAX);
  for (const uint32_t record : build.kept) {
    std::string_view texts[2];
    store->ForEachMemberIf(
        record, [&](uint32_t id) { return id == package_id || id == version_id; },
        [&](uint32_t id, const PackagesIndexValue& value) {
          if (value.kind == PackagesIndexValue::kText) texts[id == package_id ? 0 : 1] = value.text;
        });
    for (const std::string_view text : texts) {
      const auto size = static_cast<uint32_t>(text.size());
      build.offered.append(reinterpret_cast<const char*>(&size), sizeof(size)).append(text);
    }
  }
  build.versions->Add(std::move(build.offered));
  // Written while the next piece is filtered.
  build.stage->Write(store, build.kept, run.verified);
  if (build.progress) build.progress->SetProgress(static_cast<int64_t>(build.pieces->read() / kMiB), -1);
  return true;
}

std::shared_ptr<const MappedPackagesIndex> KavoRepo::FinishIndexBuild(IndexPiecesBuild& build) {
  build.stage->Wait();
  // Only for the text read: another process may have unzipped a newer
  // index meanwhile, which the key of this text must not name.
  const std::optional<IndexSourceRecord> source = ReadIndexSourceRecord();
  const bool current = source && source->sha256 == build.key.zip_sha256;
  LogSignatureChecks(build.run);
  if (current) {
    // The versions offered are compared with those of the index before,
    // and the result written, on the stage's thread while the file is
    // written: both read only what the pieces gave.
    const std::string url = GetRepoURL();
    build.versions->Finish(url, build.key.zip_sha256);
    try {
      build.writer->Finish();
    } catch (...) {
      build.versions->Wait();
      throw;
    }
    if (const std::exception_ptr failure = build.versions->Wait()) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        KAVO_LOG(kWarning, "Versions of the index of repository % not compared with the index before: %", url,
                 e.what());
      }
    }
  }
  if (build.progress) build.progress->Finish();
  if (!current) return nullptr;
  // Another builder's file, when it was first, serves as well as ours.
  return MappedPackagesIndex::Open(build.cache_file, build.key, NowSeconds());
}

bool KavoRepo::IndexCacheAllowed() {
  std::lock_guard lock(mutex_);
  // A store or a checker of the program's own decides what no key can
  // name; a callback that gives no store keeps every entry.
  if (check_control_signature_ && on_get_signature_checker_) return false;
  return !(on_get_x509_store_ && GetSignersStore());
}

std::unique_ptr<KavoRepo::StreamedIndexBuild> KavoRepo::StartStreamedIndexBuild(const std::string& content_dir,
                                                                                 uint64_t size,
                                                                                 PackagesIndexPieces::Reader read) {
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
  StartIndexBuild(build,
                  PackagesIndexPieces(GetPackagesIndexFilename(), kIndexFile, kIndexPieceSize, size, std::move(read)));
  return streamed;
}

void KavoRepo::FinishStreamedIndexBuild(StreamedIndexBuild& streamed, const std::string& zip_sha256) {
  std::lock_guard lock(mutex_);
  IndexPiecesBuild& build = streamed.build;
  build.key.zip_sha256 = zip_sha256;
  build.writer->SetZipSha256(zip_sha256);
  while (AddIndexPiece(build)) {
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

void KavoRepo::SayOlderVersionsOfferedLogged(const RepoPackagesIndex& index, const std::string& sha256) {
  try {
    SayOlderVersionsOffered(index, sha256);
  } catch (const std::exception& e) {
    KAVO_LOG(kWarning, "Versions of the index of repository % not compared with the index before: %",
             GetRepoURL(), e.what());
  }
}

void KavoRepo::SayOlderVersionsOffered(const RepoPackagesIndex& index, const std::string& sha256) {
  OfferedVersions versions(GetNewestVersionsFilename());
  // Kept until Finish: the offers are views into them.
  std::deque<std::string> texts;
  if (index.mapped) {
    // In one pass over the column, not through Hot: the first run after
    // an update would keep every entry's hot values. The column is read a
    // piece at a time: the texts are kept here.
    const MappedPackagesIndex& mapped = *index.mapped;
    mapped.ForEachHotValues([&](uint32_t, std::string_view values) {
      const std::string& package =
          texts.emplace_back(mapped.HotValue(values, static_cast<size_t>(EntryMember::kPackage)));
      versions.Offer(package,
                     texts.emplace_back(mapped.HotValue(values, static_cast<size_t>(EntryMember::kVersion))));
    });
  } else {
    for (const uint32_t record : index.kept)
      versions.Offer(index.store->GetText(record, "package"), index.store->GetText(record, "version"));
  }
  versions.ReadBefore();
  versions.Finish(GetRepoURL(), sha256);
}

namespace {

// Whether `version` ranks after `than`, in the order that picks the
// newest whatever the order of the offers. The same text is the same
// version: most packages keep theirs from one index to the next, and no
// version is parsed for them.
bool IsNewer(std::string_view version, std::string_view than) {
  return version != than && CompareVersionOrder(version, than) > 0;
}

}  // namespace

KavoRepo::OfferedVersions::Package& KavoRepo::OfferedVersions::Find(std::string_view name) {
  const size_t hash = std::hash<std::string_view>()(name);
  // At most half full: a probe ends soon at a free slot.
  if (2 * (packages_.size() + 1) > slots_.size()) {
    std::vector<uint32_t> grown(std::max<size_t>(1024, 2 * slots_.size()), 0);
    const size_t mask = grown.size() - 1;
    for (size_t i = 0; i < packages_.size(); ++i) {
      size_t slot = packages_[i].hash & mask;
      while (grown[slot] != 0) slot = (slot + 1) & mask;
      grown[slot] = static_cast<uint32_t>(i + 1);
    }
    slots_ = std::move(grown);
  }
  const size_t mask = slots_.size() - 1;
  size_t slot = hash & mask;
  for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
    Package& package = packages_[slots_[slot] - 1];
    if (package.hash == hash && package.name == name) return package;
  }
  slots_[slot] = static_cast<uint32_t>(packages_.size() + 1);
  Package& added = packages_.emplace_back();
  added.name = name;
  added.hash = hash;
  return added;
}

// The file: the zip's digest on the first line, then a package name and
// the newest version any index read so far offered, a line each (an index
// line holds no line break). A package an index withholds keeps its
// version: withheld on one day and offered older on the next is said as
// well as offered older at once.
void KavoRepo::OfferedVersions::Offer(std::string_view package, std::string_view version) {
  Package& entry = Find(package);
  if (!entry.is_offered) {
    entry.offered = version;
    entry.is_offered = true;
  } else if (IsNewer(version, entry.offered)) {
    entry.offered = version;
  }
}

void KavoRepo::OfferedVersions::ReadBefore() {
  before_ = IsExistingFile(file_) ? ReadWholeFile(file_, kIndexFile) : std::string();
  const std::string_view before = before_;
  size_t start = 0;
  std::string_view name;
  for (size_t line = 0, end; start < before.size(); start = end + 1, ++line) {
    end = before.find('\n', start);
    if (end == std::string_view::npos) end = before.size();
    const std::string_view text = before.substr(start, end - start);
    if (line == 0) {
      first_line_ = text;
    } else if (line % 2 == 1) {
      name = text;
    } else {
      // A package the file names twice keeps the newer of its versions.
      Package& entry = Find(name);
      if (!entry.in_file) {
        entry.in_file = true;
        entry.remembered = text;
        file_order_.push_back(static_cast<uint32_t>(&entry - packages_.data()));
      } else if (IsNewer(text, entry.remembered)) {
        entry.remembered = text;
      }
    }
  }
}

void KavoRepo::OfferedVersions::Finish(const std::string& url, const std::string& sha256) {
  if (first_line_ == sha256) return;  // this index, read again
  for (const Package& package : packages_) {
    if (!package.is_offered || !package.in_file) continue;
    // Older as the newest is picked: in the order that ranks the entries,
    // and not the same version written otherwise (1.2.0-1 and 1.2-1).
    if (!IsNewer(package.remembered, package.offered) || IsSameVersion(package.remembered, package.offered))
      continue;
    const std::string warning =
        FormatUtf8(kRsRepoOlderVersionOffered, url, package.name, package.offered, package.remembered);
    KAVO_LOG(kWarning, "%", warning);
    std::fprintf(stderr, "%s\n", ConsoleSafeLine(warning).c_str());
  }
  std::fflush(stderr);
  for (Package& package : packages_) {
    if (!package.is_offered) continue;
    if (!package.in_file || IsNewer(package.offered, package.remembered)) package.remembered = package.offered;
  }
  // The packages of the file in its order, then those new to it in the
  // order they were offered.
  std::string text;
  text.reserve(sha256.size() + 1 + before_.size() + before_.size() / 8);
  text.append(sha256).append("\n");
  const auto put = [&](const Package& package) {
    text.append(package.name).append("\n").append(package.remembered).append("\n");
  };
  for (const uint32_t i : file_order_) put(packages_[i]);
  for (const Package& package : packages_)
    if (!package.in_file) put(package);
  WriteFileAtomic(file_, text);
}

KavoRepo::VersionsCompareStage::VersionsCompareStage(std::string file)
    : versions_(std::in_place, std::move(file)) {
  thread_ = std::thread([this] { Run(); });
}

KavoRepo::VersionsCompareStage::~VersionsCompareStage() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void KavoRepo::VersionsCompareStage::Add(std::string offered) {
  {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(offered));
  }
  changed_.notify_all();
}

void KavoRepo::VersionsCompareStage::Finish(std::string url, std::string sha256) {
  {
    std::lock_guard lock(mutex_);
    sha256_ = std::move(sha256);
    url_ = std::move(url);
  }
  changed_.notify_all();
}

std::exception_ptr KavoRepo::VersionsCompareStage::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
  return failure_;
}

void KavoRepo::VersionsCompareStage::Run() {
  // A failure stops the work; it is said only when Finish asks for the
  // comparison (a build that ends unused says nothing).
  std::exception_ptr failure;
  try {
    versions_->ReadBefore();
  } catch (...) {
    failure = std::current_exception();  // handed to Wait
  }
  for (;;) {
    const std::string* piece = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || next_ < pieces_.size() || url_; });
      if (stop_) return;
      // A deque's elements stay where they are while others are added.
      if (next_ < pieces_.size()) piece = &pieces_[next_++];
    }
    if (!piece) break;  // every piece offered, and Finish called
    if (failure) continue;
    std::string_view rest = *piece;
    const auto next = [&rest] {
      uint32_t size;
      std::memcpy(&size, rest.data(), sizeof(size));
      const std::string_view text = rest.substr(sizeof(size), size);
      rest.remove_prefix(sizeof(size) + size);
      return text;
    };
    while (!rest.empty()) {
      const std::string_view package = next();
      versions_->Offer(package, next());
    }
  }
  if (!failure) {
    try {
      versions_->Finish(*url_, sha256_);
    } catch (...) {
      failure = std::current_exception();  // handed to Wait
    }
  }
  // Its tables freed here, not by the caller; the texts it viewed with it.
  versions_.reset();
  {
    std::lock_guard lock(mutex_);
    pieces_.clear();
    failure_ = std::move(failure);
    done_ = true;
  }
  changed_.notify_all();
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

int64_t KavoRepo::SignerVerdictsValidUntil() { return SignerVerdictsValidUntil(GetSignersStore().get()); }

int64_t KavoRepo::SignerVerdictsValidUntil(const X509Store* store) {
  const int64_t now = NowSeconds();
  int64_t until = INT64_MAX;
  if (!store) return until;
  const auto seconds = [](CertTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // A verdict changes only when the time crosses a date of a certificate
  // of the store (an anchor, or a helper of the chain).
  for (const X509CertificatePtr& cert : store->GetCertificates()) {
    for (const int64_t date : {seconds(cert->GetNotBefore()), seconds(cert->GetNotAfter())}) {
      if (date > now) until = std::min(until, date);
    }
  }
  return until;
}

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

KavoRepo::IndexWriteStage::IndexWriteStage(MappedPackagesIndexWriter& writer, ParsedIndexPieces& pieces)
    : writer_(writer), pieces_(pieces) {
  thread_ = std::thread([this] { Run(); });
}

KavoRepo::IndexWriteStage::~IndexWriteStage() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void KavoRepo::IndexWriteStage::Write(const PackagesIndexStore* store, std::vector<uint32_t>& kept,
                                      std::vector<RecordVerdictKey>& verdicts) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    if (failure_) std::rethrow_exception(failure_);
    // The vectors of the piece written before keep their room for the
    // caller's next piece.
    kept_.swap(kept);
    verdicts_.swap(verdicts);
    store_ = store;
    busy_ = true;
  }
  kept.clear();
  verdicts.clear();
  changed_.notify_all();
}

void KavoRepo::IndexWriteStage::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  if (failure_) std::rethrow_exception(failure_);
}

void KavoRepo::IndexWriteStage::Run() {
  for (;;) {
    bool failed;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return busy_ || stop_; });
      if (!busy_) return;
      failed = failure_ != nullptr;
    }
    std::exception_ptr failure;
    if (!failed) {
      try {
        writer_.Add(*store_, kept_);
        writer_.AddVerdicts(verdicts_);
      } catch (...) {
        failure = std::current_exception();  // raised by Write or Wait, on the caller's thread
      }
    }
    pieces_.HandBack(store_);
    {
      std::lock_guard lock(mutex_);
      if (failure) failure_ = std::move(failure);
      store_ = nullptr;
      busy_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace kavo
