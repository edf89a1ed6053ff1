#include "clients/index_build.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/files.h"
#include "base/version_compare.h"
#include "clients/kavo_repo.h"
#include "clients/package_request.h"
#include "packaging/control_record_check.h"
#include "packaging/package.h"
#include "packaging/parallel_work.h"
#include "packaging/signer.h"
#include "packaging/x509_store.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "resources/files_messages.h"
#include "resources/repo_messages.h"

namespace kavo {
namespace {

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Json RepoPackagesIndex::EntryToJson(size_t i, bool with_trusted) const {
  if (mapped) return mapped->RecordToJson(static_cast<uint32_t>(i));
  Json entry = store->RecordToJson(kept[i]);
  if (with_trusted && !trusted.empty()) entry["trusted_signer"] = static_cast<bool>(trusted[i]);
  return entry;
}

std::optional<std::string> UnreadableEntryReason(const PackagesIndexStore& store, uint32_t i) {
  // An entry without a file name names no file: it can be listed, and a
  // download of it is refused.
  if (const std::string_view file_name = store.GetText(i, "filename"); !file_name.empty())
    if (std::optional<std::string> why = KavoRepo::PackageFileNameProblem(file_name)) return why;
  return TargetOsTextProblem(store.GetText(i, "target_os"));
}

void FilterIndexRecords(const IndexBuildSettings& settings, const std::shared_ptr<X509Store>& signers,
                        const PackagesIndexStore& store, bool json_form, IndexFilterRun& run,
                        std::vector<uint32_t>& kept, std::vector<bool>* trusted, ProgressNotification* progress,
                        WorkerPool* pool) {
  const size_t count = store.size();
  const auto left_out = [&](uint32_t i, std::string_view why) {
    KAVO_LOG(kWarning, "Entry % (version %) of the index of repository % left out: %", store.GetText(i, "package"),
             store.GetText(i, "version"), settings.repo_url, why);
  };
  // An entry the selection could not read would fail every request that
  // comes across it: it goes, the others serve.
  const auto readable = [&](uint32_t i) {
    const std::optional<std::string> why = UnreadableEntryReason(store, i);
    if (why) left_out(i, *why);
    return !why;
  };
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
  if (settings.check_control_signature) {
    // Each entry's own signature: what its signer signed, not only who
    // the signer is. The checks are independent, and a large index is
    // checked on every processor. A checker of the program's own decides
    // alone; otherwise the record's fields are checked as they are, each
    // signer once, and only a record that check is unsure of is made a
    // package and checked in full (its verdict and its message).
    const std::shared_ptr<KavoSignatureChecker> checker = settings.signature_checker
                                                              ? settings.signature_checker()
                                                              : KavoSignatureChecker::CreateWithStore(signers);
    if (!settings.signature_checker && !run.checker)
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
  const bool keep_unknown = json_form && settings.include_unknown_signers && !settings.check_control_signature;
  for (uint32_t i = 0; i < count; ++i) {
    if (verdict[i] != kTrusted && !(keep_unknown && verdict[i] == kUntrusted)) continue;
    kept.push_back(i);
    if (trusted) trusted->push_back(verdict[i] == kTrusted);
  }
}

void LogSignatureChecks(const IndexBuildSettings& settings, const IndexFilterRun& run) {
  if (!settings.check_control_signature) return;
  KAVO_LOG(kDebug, "Index of repository %: % control signatures checked, % verdicts carried over", settings.repo_url,
           run.signatures_checked.load(), run.verdicts_carried.load());
}

void CarryVerdicts(const RepoIndexCacheKey& key, const std::string& cache_file, IndexFilterRun& run) {
  run.verdict_context = VerdictContext(key);
  run.carried = CarriedVerdicts(cache_file);
}

std::string VerdictContext(const RepoIndexCacheKey& key) {
  // The anchors and the settings the verdicts are made under: a key of
  // another set never matches (see packaging/control_record_check.h).
  const auto digests = key.Digests();
  return "kavo index record text verdict\n" + digests[1] + digests[2];
}

CarriedVerdictKeys CarriedVerdicts(const std::string& cache_file) {
  std::string why;
  std::vector<RecordVerdictKey> carried = MappedPackagesIndex::ReadVerdicts(cache_file, &why);
  if (carried.empty() && !why.empty() && why != "missing")
    KAVO_LOG(kDebug, "No verdicts carried over from the binary index %: %", cache_file, why);
  return CarriedVerdictKeys(std::move(carried));
}

int64_t SignerVerdictsValidUntil(const X509Store* store) {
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

void IndexPiecesBuild::Start(IndexBuildSettings build_settings, std::shared_ptr<X509Store> store,
                             PackagesIndexPieces text, std::string versions_file,
                             std::function<void(uint64_t end)> done) {
  settings = std::move(build_settings);
  signers = std::move(store);
  if (settings.progress_notifications) {
    progress = settings.progress_notifications->StartProgress(kRsRepoParsingIndex, "");
    progress->Progress(kRsRepoFilteringIndex, 0, static_cast<int64_t>(text.size() / kMiB));
  }
  writer.emplace(cache_file, key, SignerVerdictsValidUntil(signers.get()));
  if (settings.check_control_signature && signers) {
    starting_checkers =
        std::async(std::launch::async, [] { return std::make_unique<WorkerPool>(UsableCpuCount()); });
  }
  pieces.emplace(std::move(text), PackagesIndexForm::kDocument, settings.repo_name, settings.repo_url,
                 settings.language, std::move(done));
  stage.emplace(*writer, *pieces);
  // The file before is read while the first piece is parsed.
  versions.emplace(std::move(versions_file));
}

bool IndexPiecesBuild::AddPiece() {
  const PackagesIndexStore* store = pieces->Next();
  if (!store) return false;
  if (carried.valid()) run.carried = carried.get();
  if (starting_checkers.valid()) checkers = starting_checkers.get();
  kept.clear();
  FilterIndexRecords(settings, signers, *store, false, run, kept, nullptr, nullptr, checkers.get());
  offered.clear();
  // The two members by their ids in this piece, not by their names.
  const uint32_t package_id = store->FindKeyId("package").value_or(UINT32_MAX);
  const uint32_t version_id = store->FindKeyId("version").value_or(UINT32_MAX);
  for (const uint32_t record : kept) {
    std::string_view texts[2];
    store->ForEachMemberIf(
        record, [&](uint32_t id) { return id == package_id || id == version_id; },
        [&](uint32_t id, const PackagesIndexValue& value) {
          if (value.kind == PackagesIndexValue::kText) texts[id == package_id ? 0 : 1] = value.text;
        });
    for (const std::string_view text : texts) {
      const auto size = static_cast<uint32_t>(text.size());
      offered.append(reinterpret_cast<const char*>(&size), sizeof(size)).append(text);
    }
  }
  versions->Add(std::move(offered));
  // Written while the next piece is filtered.
  stage->Write(store, kept, run.verified);
  if (progress) progress->SetProgress(static_cast<int64_t>(pieces->read() / kMiB), -1);
  return true;
}

std::shared_ptr<const MappedPackagesIndex> IndexPiecesBuild::Finish(const std::function<bool()>& is_current) {
  stage->Wait();
  // Only for the text read: another process may have unzipped a newer
  // index meanwhile, which the key of this text must not name.
  const bool current = is_current();
  LogSignatureChecks(settings, run);
  if (current) {
    // The versions offered are compared with those of the index before,
    // and the result written, on the stage's thread while the file is
    // written: both read only what the pieces gave.
    const std::string& url = settings.repo_url;
    versions->Finish(url, key.zip_sha256);
    try {
      writer->Finish();
    } catch (...) {
      versions->Wait();
      throw;
    }
    if (const std::exception_ptr failure = versions->Wait()) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        KAVO_LOG(kWarning, "Versions of the index of repository % not compared with the index before: %", url,
                 e.what());
      }
    }
  }
  if (progress) progress->Finish();
  if (!current) return nullptr;
  // Another builder's file, when it was first, serves as well as ours.
  return MappedPackagesIndex::Open(cache_file, key, NowSeconds());
}

void SayOlderVersionsOfferedLogged(const RepoPackagesIndex& index, const std::string& file, const std::string& url,
                                   const std::string& sha256) {
  try {
    SayOlderVersionsOffered(index, file, url, sha256);
  } catch (const std::exception& e) {
    KAVO_LOG(kWarning, "Versions of the index of repository % not compared with the index before: %", url,
             e.what());
  }
}

void SayOlderVersionsOffered(const RepoPackagesIndex& index, const std::string& file, const std::string& url,
                             const std::string& sha256) {
  OfferedVersions versions(file);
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
  versions.Finish(url, sha256);
}

namespace {

// Whether `version` ranks after `than`, in the order that picks the
// newest whatever the order of the offers. The same text is the same
// version: most packages keep theirs from one index to the next, and no
// version is parsed for them.
bool IsNewer(std::string_view version, std::string_view than) {
  return version != than && CompareVersionOrder(version, than) > 0;
}

// The lines of a file read a block at a time, never held whole: a line
// stays valid until the next is asked for.
class LineReader {
 public:
  LineReader(int fd, const std::string& path) : fd_(fd), path_(path), buffer_(kBlock, '\0') {}

  bool Next(std::string_view& line) {
    for (;;) {
      const char* start = buffer_.data() + begin_;
      if (const void* end = std::memchr(start, '\n', end_ - begin_)) {
        line = std::string_view(start, static_cast<size_t>(static_cast<const char*>(end) - start));
        begin_ += line.size() + 1;
        return true;
      }
      if (at_end_) {
        // The last line, when it has no line end.
        if (begin_ == end_) return false;
        line = std::string_view(start, end_ - begin_);
        begin_ = end_;
        return true;
      }
      // The line goes on past what was read: it moves to the front, and
      // the buffer grows only for a line longer than it.
      std::memmove(buffer_.data(), start, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == buffer_.size()) buffer_.resize(2 * buffer_.size());
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw EInOutError(FormatUtf8(kMsgUnableToReadFile, path_, ErrnoText(errno)));
      at_end_ = n == 0;
      end_ += static_cast<size_t>(n);
      read_ += static_cast<uint64_t>(n);
      if (read_ > kIndexFile.max_size) throw FileTooLargeError(path_, kIndexFile);
    }
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;
  int fd_;
  const std::string& path_;
  std::string buffer_;
  size_t begin_ = 0;  // of the lines not handed out yet, in buffer_
  size_t end_ = 0;    // of what was read, in buffer_
  uint64_t read_ = 0;
  bool at_end_ = false;
};

}  // namespace

size_t OfferedVersions::Lookup(std::string_view name) const {
  if (slots_.empty()) return kNone;
  const size_t hash = std::hash<std::string_view>()(name);
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const Package& package = packages_[slots_[slot] - 1];
    if (package.hash == hash && package.name == name) return slots_[slot] - 1;
  }
  return kNone;
}

OfferedVersions::Package& OfferedVersions::Find(std::string_view name) {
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
// the newest version an index offered, a line each (an index line holds
// no line break): first the packages of the index it was written for,
// then those the indexes before offered and it withheld, the most recently
// withheld first. A package an index withholds keeps its version for a
// while: withheld on one day and offered older on the next is said as
// well as offered older at once. For as long as the index in place offers
// as many packages (kWithheldKept at least): what an update reads and
// writes of the file stays in proportion to its own index, whatever the
// indexes before offered.
void OfferedVersions::Offer(std::string_view package, std::string_view version) {
  Package& entry = Find(package);
  if (!entry.is_offered) {
    entry.offered = version;
    entry.is_offered = true;
  } else if (IsNewer(version, entry.offered)) {
    entry.offered = version;
  }
}

std::string_view OfferedVersions::Keep(std::string_view text) {
  if (text.size() > kept_left_) {
    const size_t size = std::max(kKeptBlock, text.size());
    kept_.push_back(std::make_unique_for_overwrite<char[]>(size));
    kept_at_ = kept_.back().get();
    kept_left_ = size;
  }
  if (!text.empty()) std::memcpy(kept_at_, text.data(), text.size());
  const std::string_view kept(kept_at_, text.size());
  kept_at_ += text.size();
  kept_left_ -= text.size();
  return kept;
}

bool OfferedVersions::ReadBefore(std::string_view sha256) {
  if (!IsExistingFile(file_)) return true;
  const UniqueFd fd = OpenRegularFile(file_);
  LineReader lines(fd.get(), file_);
  std::string_view line;
  if (!lines.Next(line)) return true;
  if (line == sha256) return false;
  // The offers came first: every package the file names beyond them is
  // one this index withholds.
  const size_t withheld_room = std::max(packages_.size(), kWithheldKept);
  size_t withheld = 0;
  std::string name;
  while (lines.Next(line)) {
    name.assign(line);
    if (!lines.Next(line)) break;
    size_t at = Lookup(name);
    if (at == kNone) {
      // Beyond the room, the packages withheld longest are forgotten.
      if (withheld == withheld_room) continue;
      ++withheld;
      Find(Keep(name));
      at = packages_.size() - 1;
    }
    // A package the file names twice keeps the newer of its versions.
    Package& entry = packages_[at];
    if (!entry.in_file) {
      entry.in_file = true;
      entry.remembered = Keep(line);
      file_order_.push_back(static_cast<uint32_t>(at));
    } else if (IsNewer(line, entry.remembered)) {
      entry.remembered = Keep(line);
    }
  }
  return true;
}

void OfferedVersions::Finish(const std::string& url, const std::string& sha256) {
  if (!ReadBefore(sha256)) return;  // this index, read again
  // In the file's order.
  for (const uint32_t i : file_order_) {
    const Package& package = packages_[i];
    if (!package.is_offered) continue;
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
  size_t size = sha256.size() + 1;
  for (Package& package : packages_) {
    if (package.is_offered && (!package.in_file || IsNewer(package.offered, package.remembered)))
      package.remembered = package.offered;
    size += package.name.size() + package.remembered.size() + 2;
  }
  // The packages offered that the file held, in its order, then those new
  // to it in the order they were offered; then those withheld, in the
  // file's order, which puts the ones this index withholds first.
  std::string text;
  text.reserve(size);
  text.append(sha256).append("\n");
  const auto put = [&](const Package& package) {
    text.append(package.name).append("\n").append(package.remembered).append("\n");
  };
  for (const uint32_t i : file_order_)
    if (packages_[i].is_offered) put(packages_[i]);
  for (const Package& package : packages_)
    if (!package.in_file) put(package);
  for (const uint32_t i : file_order_)
    if (!packages_[i].is_offered) put(packages_[i]);
  WriteFileAtomic(file_, text);
}

VersionsCompareStage::VersionsCompareStage(std::string file)
    : versions_(std::in_place, std::move(file)) {
  thread_ = std::thread([this] { Run(); });
}

VersionsCompareStage::~VersionsCompareStage() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void VersionsCompareStage::Add(std::string offered) {
  {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(offered));
  }
  changed_.notify_all();
}

void VersionsCompareStage::Finish(std::string url, std::string sha256) {
  {
    std::lock_guard lock(mutex_);
    sha256_ = std::move(sha256);
    url_ = std::move(url);
  }
  changed_.notify_all();
}

std::exception_ptr VersionsCompareStage::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
  return failure_;
}

void VersionsCompareStage::Run() {
  // The file before is read once every offer is in, so that it costs
  // what the index offers and what it remembers beside them, however
  // much more it holds. A failure is said only when Finish asks for the
  // comparison (a build that ends unused says nothing).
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
  std::exception_ptr failure;
  try {
    versions_->Finish(*url_, sha256_);
  } catch (...) {
    failure = std::current_exception();  // handed to Wait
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

IndexWriteStage::IndexWriteStage(MappedPackagesIndexWriter& writer, ParsedIndexPieces& pieces)
    : writer_(writer), pieces_(pieces) {
  thread_ = std::thread([this] { Run(); });
}

IndexWriteStage::~IndexWriteStage() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void IndexWriteStage::Write(const PackagesIndexStore* store, std::vector<uint32_t>& kept,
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

void IndexWriteStage::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  if (failure_) std::rethrow_exception(failure_);
}

void IndexWriteStage::Run() {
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

bool HeldIndexText::Holds(uint64_t size) {
  if (size == 0 || size > MaxSize()) return false;
  if (testing_.load(std::memory_order_relaxed)) return true;
  // Without huge pages each fresh 4 KiB page of the room costs a fault:
  // the text is then read back from its file instead.
  return size >= kMinSize && LargeBuffer::HugePagesOffered();
}

void HeldIndexText::Inflated(uint64_t bytes) {
  std::unique_lock lock(mutex_);
  inflated_ = bytes;
  // The reader is woken once for what it waits for, not for each part.
  if (inflated_ >= waited_for_) changed_.notify_all();
  // Ahead of what the build is done with, or of what it waits for, when
  // it waits for more (a record longer than the lead).
  changed_.wait(lock, [&] {
    const uint64_t behind = std::min(std::max(done_, waited_for_), inflated_);
    return left_ || inflated_ - behind <= kLead;
  });
}

void HeldIndexText::Leave() {
  {
    std::lock_guard lock(mutex_);
    left_ = true;
  }
  changed_.notify_all();
}

void HeldIndexText::Ended(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
  }
  changed_.notify_all();
}

bool HeldIndexText::WaitForStart() {
  std::unique_lock lock(mutex_);
  waited_for_ = 1;
  changed_.wait(lock, [&] { return inflated_ > 0 || ended_; });
  return inflated_ > 0;
}

bool HeldIndexText::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::exception_ptr HeldIndexText::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::string_view HeldIndexText::Wait(uint64_t want) {
  std::unique_lock lock(mutex_);
  want = std::min<uint64_t>(want, buffer_.size());
  waited_for_ = want;
  // The extraction may wait for this reader to catch up.
  changed_.notify_all();
  changed_.wait(lock, [&] { return inflated_ >= want || ended_; });
  // The end comes only when the extraction succeeded: a failed one fails
  // the read.
  if (inflated_ < want || failure_) throw EKavoException("The index text was not unzipped whole");
  return {buffer_.data(), static_cast<size_t>(inflated_)};
}

void HeldIndexText::DoneBefore(uint64_t end) {
  std::lock_guard lock(mutex_);
  done_ = std::max(done_, end);
  // What the extraction has not written yet stays.
  buffer_.ReleaseBefore(std::min(done_, inflated_));
  changed_.notify_all();
}

}  // namespace kavo
