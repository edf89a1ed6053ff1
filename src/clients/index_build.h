#pragma once
// The index build: the records of a repository's index text kept or left
// out by the signer checks, written in pieces into the binary form of the
// document form (MappedPackagesIndex), and the newest version of each
// package compared with what the indexes before offered. KavoRepo decides
// when a build runs, on which text and under which key; what a build does
// with the text is here.
//
// The text is read, parsed, filtered and written a piece of a megabyte at
// a time, each stage on a thread of its own (ParsedIndexPieces parses
// ahead, IndexWriteStage writes behind, VersionsCompareStage compares
// beside): the first run after an update holds a small part of the text,
// whatever its size.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/packages_index_store.h"
#include "base/progress.h"
#include "clients/repo_index_cache.h"
#include "packaging/control_record_check.h"
#include "packaging/parallel_work.h"
#include "platform/json.h"
#include "platform/large_buffer.h"

namespace kavo {

class KavoSignatureChecker;
class X509Store;

// A megabyte at a time: the parsed piece, its verdicts and the columns
// written are all the first run after an update holds, whatever the size
// of the index. Small pieces also keep the stages that follow the unzip
// close behind it: the first piece is checked sooner, and less is left to
// do once the last byte is unzipped (4 MiB pieces made the run about a
// tenth slower).
inline constexpr size_t kIndexPieceSize = 1024 * 1024;

// One parsed form of the index: every record of the text, and which of
// them the signer checks kept, in order.
struct RepoPackagesIndex {
  std::shared_ptr<const PackagesIndexStore> store;
  std::vector<uint32_t> kept;
  // Per kept entry: the signer verdict ("trusted_signer"); empty when no
  // signer check ran (no trust store).
  std::vector<bool> trusted;
  // Instead of the three above: the kept entries in their binary form
  // (document form only), entry i being its record i.
  std::shared_ptr<const MappedPackagesIndex> mapped;

  size_t size() const { return mapped ? mapped->size() : kept.size(); }
  // The kept entry `i` as a JSON object, with "trusted_signer" when a check
  // ran and `with_trusted`.
  Json EntryToJson(size_t i, bool with_trusted) const;
};

// What the checks and the build take of the repository they serve, as it
// stood when they started.
struct IndexBuildSettings {
  std::string repo_url;   // names the repository in the log and the warnings
  std::string repo_name;  // "_repo" of each record
  std::string language;   // the user's, for "_localized_description"
  bool check_control_signature = false;
  // The JSON form keeps the entries of signers not trusted (marked so).
  bool include_unknown_signers = false;
  // A checker of the program's own, which then decides alone; empty: a
  // checker over the signer store.
  std::function<std::shared_ptr<KavoSignatureChecker>()> signature_checker;
  std::shared_ptr<ProgressNotifications> progress_notifications;
};

// What the pieces of one read of the index share.
struct IndexFilterRun {
  // The signer store of the index read; null: the repository's.
  std::shared_ptr<X509Store> signers;
  // The verdict on each signer met so far, by fingerprint.
  std::unordered_map<std::string, bool> signer_verdicts;
  // The control signature checks, each signer judged once (made on
  // first use).
  std::unique_ptr<ControlRecordChecker> checker;
  // Bytes every verdict key includes (the binary form's anchors and
  // settings digests); empty: no key is made or looked up.
  std::string verdict_context;
  // The verdict keys of the binary form before, and those of the
  // records kept now (appended by each piece, taken by the caller).
  CarriedVerdictKeys carried;
  std::vector<RecordVerdictKey> verified;
  // Records whose signature was computed, and records whose verdict was
  // carried over.
  std::atomic<size_t> signatures_checked{0};
  std::atomic<size_t> verdicts_carried{0};
};

// Why record `i` of a parsed index cannot serve, or nullopt.
std::optional<std::string> UnreadableEntryReason(const PackagesIndexStore& store, uint32_t i);

// Appends to `kept` the records of `store` that are readable and whose
// signature (or signer) the checks trust, in order, and with `json_form`
// their signer verdicts to `trusted`. Every record left out is said in the
// log. `signers`: the store the checks trust (null: every readable record
// is kept). The checks run on `pool`'s threads, or on threads of their own.
void FilterIndexRecords(const IndexBuildSettings& settings, const std::shared_ptr<X509Store>& signers,
                        const PackagesIndexStore& store, bool json_form, IndexFilterRun& run,
                        std::vector<uint32_t>& kept, std::vector<bool>* trusted, ProgressNotification* progress,
                        WorkerPool* pool = nullptr);
// Says in the debug log what the signature checks of a read cost.
void LogSignatureChecks(const IndexBuildSettings& settings, const IndexFilterRun& run);

// The context the verdicts of `key` are made under, and the verdicts of
// the binary form at `cache_file` (none when it cannot serve).
std::string VerdictContext(const RepoIndexCacheKey& key);
CarriedVerdictKeys CarriedVerdicts(const std::string& cache_file);
// A run that carries the verdicts of the binary form at `cache_file`
// (made for an earlier index) over to the index `key` names.
void CarryVerdicts(const RepoIndexCacheKey& key, const std::string& cache_file, IndexFilterRun& run);

// The last moment the signer verdicts of `store` hold: the first date of
// one of its certificates after now (none without a store).
int64_t SignerVerdictsValidUntil(const X509Store* store);

// The newest version of each package one index offers (Offer, in the
// index's order), compared with the newest the indexes before offered
// (the file `file`), as SayOlderVersionsOffered says. The texts offered
// stay valid until Finish returns.
class OfferedVersions {
 public:
  // Packages the index in place withholds that the file keeps, at least:
  // beyond as many as the index offers, those withheld longest go.
  static constexpr size_t kWithheldKept = 1024;

  explicit OfferedVersions(std::string file) : file_(std::move(file)) {}
  void Offer(std::string_view package, std::string_view version);
  // After the offers: reads the file, says for the repository `url` the
  // packages offered only in an older version than the file remembers,
  // and writes the file for this index, unless the file names the index
  // zip `sha256` already (this index, read again).
  void Finish(const std::string& url, const std::string& sha256);

 private:
  // A package of the offers or of the file: the newest version it is
  // offered in (a view into the offers' texts) and the version the file
  // remembers (Keep's).
  struct Package {
    std::string_view name;
    std::string_view remembered;
    std::string_view offered;
    size_t hash = 0;
    bool in_file = false;
    bool is_offered = false;
  };
  static constexpr size_t kNone = SIZE_MAX;
  // The entry of `name`, made when new: one table for the offers and the
  // file, open addressing over a flat array, so that an index of tens of
  // thousands of packages costs one probe each and no allocation.
  Package& Find(std::string_view name);
  // Its index in packages_, kNone when there is none.
  size_t Lookup(std::string_view name) const;
  // The file read a block at a time: the packages offered get the version
  // it remembers, and the first of those it names beyond them are kept.
  // False when it was written for the index zip `sha256`.
  bool ReadBefore(std::string_view sha256);
  // A copy of `text` that lives as long as this object.
  std::string_view Keep(std::string_view text);

  std::string file_;
  std::vector<Package> packages_;     // offered, then withheld, in the order they came
  std::vector<uint32_t> slots_;       // per slot: index in packages_ + 1, 0 when free
  std::vector<uint32_t> file_order_;  // the packages of the file kept, in its order
  static constexpr size_t kKeptBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> kept_;  // blocks of Keep's copies
  char* kept_at_ = nullptr;
  size_t kept_left_ = 0;
};

// Runs an OfferedVersions on a thread of its own while the index is
// read: each piece's offers are taken as they come, and Finish leaves the
// file's read, the comparison and the write. Dropped before Finish, it
// stops and says and writes nothing.
class VersionsCompareStage {
 public:
  explicit VersionsCompareStage(std::string file);
  ~VersionsCompareStage();
  VersionsCompareStage(const VersionsCompareStage&) = delete;
  VersionsCompareStage& operator=(const VersionsCompareStage&) = delete;
  // The package and version of each record kept by one piece, in order,
  // each text after its 32-bit size; kept until the end.
  void Add(std::string offered);
  // Compares and writes for the repository `url` and the index zip
  // `sha256`, on the stage's thread.
  void Finish(std::string url, std::string sha256);
  // Waits for Finish's work; what failed, or null.
  std::exception_ptr Wait();

 private:
  void Run();

  // Let go on the stage's thread once written.
  std::optional<OfferedVersions> versions_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;  // never moved: the offers are views into them
  size_t next_ = 0;                 // the first piece not offered yet
  std::optional<std::string> url_;  // set by Finish
  std::string sha256_;              // set by Finish
  bool stop_ = false;
  bool done_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Compares the newest version of each package that `index` keeps with
// the newest any index read before offered (the file `file`), says once
// on standard error and in the log which packages it offers only in an
// older version, and records its own where they are newer. The index has
// no signed date: an older genuine index served in place of a newer one
// cannot be refused, only said; and a package withheld for a while is
// still remembered when an older version comes back. `sha256`: the index
// zip's, so that the same index read again (its binary form made again)
// says nothing.
void SayOlderVersionsOffered(const RepoPackagesIndex& index, const std::string& file, const std::string& url,
                             const std::string& sha256);
// The same, a failure said in the log only: the index serves anyway.
void SayOlderVersionsOfferedLogged(const RepoPackagesIndex& index, const std::string& file, const std::string& url,
                                   const std::string& sha256);

// Writes the pieces of a build into its writer on a thread of its own,
// one piece at a time, while the caller filters the next; each store
// goes back to its pieces once written. After a failure nothing more is
// written: the failure is raised by the next Write or Wait.
class IndexWriteStage {
 public:
  IndexWriteStage(MappedPackagesIndexWriter& writer, ParsedIndexPieces& pieces);
  // Waits for the piece being written.
  ~IndexWriteStage();
  IndexWriteStage(const IndexWriteStage&) = delete;
  IndexWriteStage& operator=(const IndexWriteStage&) = delete;
  // Waits as Wait does, then starts writing the records `kept` of
  // `store` and the verdict keys `verdicts`: both are taken (left empty
  // of what they held), and `store` stays unchanged until written.
  void Write(const PackagesIndexStore* store, std::vector<uint32_t>& kept, std::vector<RecordVerdictKey>& verdicts);
  // Waits for the piece being written; raises what writing any piece
  // raised.
  void Wait();

 private:
  void Run();

  MappedPackagesIndexWriter& writer_;
  ParsedIndexPieces& pieces_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const PackagesIndexStore* store_ = nullptr;  // to write while busy_
  std::vector<uint32_t> kept_;
  std::vector<RecordVerdictKey> verdicts_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// A binary form being written from the index text read in pieces.
struct IndexPiecesBuild {
  IndexPiecesBuild(RepoIndexCacheKey key, std::string cache_file, IndexFilterRun& run)
      : key(std::move(key)), cache_file(std::move(cache_file)), run(run) {}

  // Makes the writer and starts the progress; then the pieces of `text`
  // are read and parsed, one ahead of AddPiece. `signers`: the store the
  // checks trust; `versions_file`: the versions the indexes before
  // offered (OfferedVersions).
  // `done`: as ParsedIndexPieces has it.
  void Start(IndexBuildSettings build_settings, std::shared_ptr<X509Store> signers, PackagesIndexPieces text,
             std::string versions_file, std::function<void(uint64_t end)> done = {});
  // Parses, filters and writes the next piece; false once the text is all
  // read.
  bool AddPiece();
  // Puts the file in place and maps it, the versions compared, when
  // `is_current()` (asked once the last piece is written) says the text
  // read is still the one the key names; null otherwise: another process
  // unzipped a newer index meanwhile.
  std::shared_ptr<const MappedPackagesIndex> Finish(const std::function<bool()>& is_current);

  RepoIndexCacheKey key;
  std::string cache_file;
  IndexFilterRun& run;
  IndexBuildSettings settings;
  std::shared_ptr<X509Store> signers;
  std::optional<MappedPackagesIndexWriter> writer;
  std::shared_ptr<ProgressNotification> progress;
  std::vector<uint32_t> kept;
  // The threads that check the records of every piece, started on a
  // thread of their own while the first piece is read and parsed (a
  // thread takes a while to start): in `checkers` before that piece is
  // checked.
  std::future<std::unique_ptr<WorkerPool>> starting_checkers;
  std::unique_ptr<WorkerPool> checkers;
  // The verdicts carried over, when they are read beside the first
  // piece: in run.carried before that piece is checked.
  std::future<CarriedVerdictKeys> carried;
  // The package and version of each record kept by the piece being
  // filtered, each text after its 32-bit size, for `versions`.
  std::string offered;
  // The versions compared with those of the index before.
  std::optional<VersionsCompareStage> versions;
  // Near the end: its thread stops before the writer goes.
  std::optional<ParsedIndexPieces> pieces;
  // Last: it stops, handing its store back, before the pieces go.
  std::optional<IndexWriteStage> stage;
};

// The index text inflated into memory by the extraction that writes it
// (SafeExtractOptions::whole_member_room), and read by a build from there
// in pieces as it comes, not back from the file written: each byte is
// inflated into its place once, and copied once, to the file. What the
// build is done with goes back to the system as it goes. What the build
// read counts only once the extraction succeeded (the text's CRC is
// checked at its end).
class HeldIndexText {
 public:
  // A text up to this size is held in memory; a larger one is read back
  // from its file as it is written (memory in proportion to a piece, not
  // to the text).
  static uint64_t MaxSize() { return max_size_.load(std::memory_order_relaxed); }
  // Whether a text of `size` bytes is held: one of some megabytes up to
  // MaxSize, where the system gives huge pages for it. A small text is
  // read back from its file: the room's last huge page, filled whole at
  // its first touch, would cost it more than the read.
  static bool Holds(uint64_t size);
  // Tests read every text back from its file with 0, and hold the others
  // up to `size`, however small, whether the system gives huge pages or
  // not.
  static void SetMaxSizeForTesting(uint64_t size) {
    max_size_.store(size, std::memory_order_relaxed);
    testing_.store(true, std::memory_order_relaxed);
  }
  static void RestoreForTesting() {
    max_size_.store(kDefaultMaxSize, std::memory_order_relaxed);
    testing_.store(false, std::memory_order_relaxed);
  }

  // Throws std::bad_alloc when the memory is not there.
  explicit HeldIndexText(size_t size) : buffer_(size) {}
  // Where the extraction inflates the text.
  char* room() const { return buffer_.data(); }
  // From the extraction: the first `bytes` of the text are in the room,
  // and in its file. Waits while the text runs more than kLead ahead of
  // what the build is done with or waits for, unless the build was left
  // (Leave): what the room holds stays in proportion to a piece, even when
  // the build is slower than the inflate (every record checked).
  void Inflated(uint64_t bytes);
  // The build no longer follows the extraction (it ended, failed or never
  // started): the extraction goes on at its own pace.
  void Leave();
  // From the extraction, at its end: null when it succeeded.
  void Ended(std::exception_ptr failure);
  // Waits until the first bytes of the text are in the room or the
  // extraction ended; whether bytes came.
  bool WaitForStart();
  bool ended() const;
  std::exception_ptr failure() const;
  // PackagesIndexPieces::HeldText. Throws when the text stops short.
  std::string_view Wait(uint64_t want);
  // The build is done with the text before `end`: given back as far as
  // the file holds it.
  void DoneBefore(uint64_t end);

 private:
  static constexpr uint64_t kDefaultMaxSize = uint64_t{256} << 20;
  static inline std::atomic<uint64_t> max_size_{kDefaultMaxSize};
  static constexpr uint64_t kMinSize = uint64_t{8} << 20;
  static constexpr uint64_t kLead = uint64_t{16} << 20;
  static inline std::atomic<bool> testing_{false};
  LargeBuffer buffer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t inflated_ = 0;  // in the room and in the file
  uint64_t done_ = 0;      // the build is done with the text before this
  uint64_t waited_for_ = 0;
  bool left_ = false;
  bool ended_ = false;
  std::exception_ptr failure_;
};

// A build whose text comes from an extraction while it is written: the
// run its pieces share, beside it.
struct StreamedIndexBuild {
  StreamedIndexBuild(RepoIndexCacheKey key, std::string cache_file)
      : build(std::move(key), std::move(cache_file), run) {}
  IndexFilterRun run;
  IndexPiecesBuild build;
};

}  // namespace kavo
