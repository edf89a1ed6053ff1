#pragma once
// The binary form of a repository's parsed and filtered index, written once
// after the index text is unzipped and its signers checked, and mapped by
// every later run: a search then reads a few columns of the file instead of
// parsing the whole text again.
//
// The file holds the kept entries only, in index order:
//   header      magic, format version, the three key digests, the time the
//               signer verdicts stay valid, the sections and a checksum
//               (written last, once the sections are known)
//   members     per entry every member in the parser's order (read, not
//               mapped, each record with a CRC-32 of its own); first, so
//               that the largest column streams to the file as the
//               entries come
//   hot         per entry the values of kHotKeys, side by side (read, not
//               mapped, each record with a CRC-32 of its own)
//   keywords    per entry the search text ("package_uuid package name
//               version description _localized_description"), once as it
//               is and once folded to lower case, records ended by NUL
//   records     per entry: where its members, hot values and keywords lie,
//               its rank in the entry order and its build group
//   by name     the entries sorted by package name (binary search)
//   keys        the member names of the index
//   verdicts    the keys of the kept entries whose control signature was
//               verified (ControlRecordChecker), sorted: the next index
//               checks again only the entries whose key is not among them
//   chunk sums  a CRC-32 of each 64 KiB of everything after the header
//
// Nothing in a file is believed before it is checked: the header (and the
// chunk sums) when the file is mapped, each chunk on its first use, a
// record's members each time they are read, its hot values the first time.
// A file that is missing, truncated, of another format or version, made for
// another index, other anchors or other settings, whose verdicts may have
// changed since (a certificate date passed), or that fails a check is never
// read: the caller builds it again from the text. A chunk that fails later
// raises ERepoIndexCacheCorrupt before any of its bytes is used.
//
// Written to a temporary file and renamed into place: a reader sees a whole
// file or none. Of builders racing for a missing file the first rename
// wins and the others map its file.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/packages_index_store.h"
#include "packaging/control_record_check.h"
#include "platform/file_io.h"
#include "platform/json.h"

namespace kavo {

// A check of the mapped file failed while it was read.
KAVO_EXCEPTION(ERepoIndexCacheCorrupt, EKavoException);

// The members kept side by side per entry, for the entry tests, the order
// and the downloads. The first ten are the EntryMember order.
inline constexpr std::array<std::string_view, 15> kHotKeys = {
    "package_uuid", "package",        "version",   "section",        "architecture",
    "maturity",     "locale",         "target_os", "min_os_version", "max_os_version",
    "depends",      "filename",       "md5sum",    "signature_date", "signer_fingerprint"};

// What a binary form was made from and for. A file answers only the
// request of the same three digests.
struct RepoIndexCacheKey {
  std::string zip_sha256;            // hex digest of the index zip
  std::vector<std::string> anchors;  // fingerprints of the trusted certificates
  std::string settings;              // name, URL, language, checks: anything the records depend on

  // The SHA-256 of each of the three, raw.
  std::array<std::string, 3> Digests() const;
};

class MappedPackagesIndex {
 public:
  // 7: versions ranked by CompareVersionOrder, every version kept.
  // 8: verdict keys name the lines of text a record was read from (those
  // of 7 named its members), so none of 7 is ever taken for one of 8.
  static constexpr uint32_t kFormatVersion = 8;

  ~MappedPackagesIndex();
  MappedPackagesIndex(const MappedPackagesIndex&) = delete;
  MappedPackagesIndex& operator=(const MappedPackagesIndex&) = delete;

  // Writes the binary form of the records `kept` of `store` (a document
  // form) to `path` through a temporary file (MappedPackagesIndexWriter). The signer verdicts hold
  // until `valid_until` (Unix seconds). Returns false, with nothing left
  // behind, when a file was renamed into place meanwhile by another
  // builder and `path` now holds a usable file for `key`; true when ours
  // is in place. Throws EKavoException when the file cannot be written.
  static bool Write(const std::string& path, const PackagesIndexStore& store, const std::vector<uint32_t>& kept,
                    const RepoIndexCacheKey& key, int64_t valid_until,
                    const std::vector<RecordVerdictKey>& verdicts = {});
  // The mapped file, or null (with the reason in `why`) when it is not
  // usable for `key` at `now` (Unix seconds).
  static std::shared_ptr<const MappedPackagesIndex> Open(const std::string& path, const RepoIndexCacheKey& key,
                                                         int64_t now, std::string* why = nullptr);
  // The verdict keys of the file at `path`, whatever index, anchors or
  // time it was made for (each key names its own: see
  // packaging/control_record_check.h), sorted; empty, with the reason in
  // `why`, when the file is missing or fails any check of Open or of the
  // chunks that hold them. A damaged file thus costs the checks it would
  // have saved, never a verdict.
  static std::vector<RecordVerdictKey> ReadVerdicts(const std::string& path, std::string* why = nullptr);

  size_t size() const { return count_; }
  // Device and inode of the mapped file.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  // The value of hot key `slot` (kHotKeys) of `record`; empty when absent.
  // The view stays valid while the index lives.
  std::string_view Hot(uint32_t record, size_t slot) const;
  // fn(record, values) for every record in order, `values` holding its
  // hot values (HotValue reads one); read a piece at a time and not kept,
  // where Hot keeps every record it reads.
  void ForEachHotValues(const std::function<void(uint32_t record, std::string_view values)>& fn) const;
  // The same for `records`, one record at a time, in their order.
  void ForEachHotValuesOf(const std::vector<uint32_t>& records,
                          const std::function<void(uint32_t record, std::string_view values)>& fn) const;
  // The value of hot key `slot` in `values`, as ForEachHotValues hands it.
  std::string_view HotValue(std::string_view values, size_t slot) const;
  // The text of member `key`: a hot one directly, another from the
  // record's members; empty when absent or not a text.
  std::string_view Text(uint32_t record, std::string_view key) const;
  // The entry as a JSON object, members in the parser's order.
  Json RecordToJson(uint32_t record) const;
  // Appends the members of that object as its JSON text holds them
  // (JsonAppendText), without the braces and without the members named in
  // `leave_out`: for a writer that makes the entry's text straight from
  // the file. Returns how many members it wrote.
  size_t AppendMembersText(uint32_t record, std::string& out, std::span<const std::string_view> leave_out = {}) const;
  // The search text of `record`, as it is.
  std::string_view Keywords(uint32_t record) const;
  // Hands the folded search texts, each followed by a NUL, in record
  // order to `fn(texts, offset)`, a few whole records at a time; `offset`
  // is that of texts[0] in the column of all of them. The column is read,
  // not mapped: a search looks at each byte once, and its pages would
  // only swell the process.
  void ForEachFoldedPiece(const std::function<void(std::string_view texts, size_t offset)>& fn) const;
  // The record whose folded search text holds offset `offset` of the
  // column ForEachFoldedPiece reads.
  uint32_t RecordAtKeywordOffset(size_t offset) const;
  // Position of the record's class in the descending entry order: entries
  // that compare equal share it, a better entry has a lower one.
  uint32_t Rank(uint32_t record) const;
  // Entries of one build key (the package key attributes) share a group.
  uint32_t Group(uint32_t record) const;
  // The records whose "package" is `package`, in index order.
  std::vector<uint32_t> RecordsNamed(std::string_view package) const;
  // Checks the bytes of `record`'s members, so that RecordToJson of it
  // cannot fail later.
  void CheckRecord(uint32_t record) const;

  // The file's layout, in the byte order of the machine that wrote it:
  // the header at its start, and one record per entry in the record table.
  struct Header {
    char magic[8];
    uint32_t version;
    uint32_t header_size;
    uint32_t byte_order;
    uint32_t chunk_size;
    uint64_t file_size;
    uint8_t digests[3][32];
    int64_t built_at;
    int64_t valid_until;
    uint64_t count;
    uint64_t records, names, keys, keys_size, hot, hot_size, keywords, keywords_size, folded, members, members_size;
    uint64_t verdicts, verdict_count;
    uint64_t chunk_sums, chunk_count;
    uint32_t sums_crc;
    uint32_t header_crc;  // of every byte above
  };
  struct Record {
    uint64_t members;  // offset in the members section
    uint32_t members_size;
    uint32_t members_crc;  // CRC-32 of the record's members
    uint32_t hot;          // offset in the hot section
    uint32_t keywords;     // offset in both keyword sections
    uint32_t keywords_size;
    uint32_t rank;
    uint32_t group;
    uint32_t hot_crc;  // CRC-32 of the record's hot values
  };

 private:
  MappedPackagesIndex() = default;

  // Open without the key's tests when `key` is null.
  static std::shared_ptr<MappedPackagesIndex> OpenFile(const std::string& path, const RepoIndexCacheKey* key,
                                                       int64_t now, std::string* why);

  // `size` bytes at `offset` of the file, each chunk they touch checked.
  const char* Bytes(uint64_t offset, uint64_t size) const;
  const Record& RecordAt(uint32_t record) const;
  // fn(name, kind, text, integer) for each member of `record`, in order.
  template <typename Fn>
  void ForEachMember(uint32_t record, const Fn& fn) const;
  // Appends the `size` bytes at `offset` of the file to `out`, read, each
  // whole chunk they touch checked.
  void ReadChecked(uint64_t offset, uint64_t size, std::string& out) const;
  // The checked bytes of `record`'s members.
  void ReadMembers(uint32_t record, std::string& bytes) const;
  // The checked bytes of `record`'s hot values, kept.
  std::string_view HotValues(uint32_t record) const;
  // The same, read each time and not kept.
  std::string ReadHotValues(uint32_t record) const;
  // Reads `size` bytes at `offset` of the file.
  void ReadAt(uint64_t offset, char* out, size_t size) const;
  [[noreturn]] void Corrupt(std::string_view what) const;

  std::string path_;
  UniqueFd fd_;
  const char* data_ = nullptr;
  size_t file_size_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  size_t count_ = 0;
  // Sections (file offsets and sizes).
  uint64_t records_ = 0, names_ = 0, keys_ = 0, keys_size_ = 0, hot_ = 0, hot_size_ = 0;
  uint64_t keywords_ = 0, keywords_size_ = 0, folded_ = 0, members_ = 0, members_size_ = 0;
  uint64_t verdicts_ = 0, verdict_count_ = 0;
  uint64_t body_ = 0;  // first byte after the header
  const uint32_t* chunk_sums_ = nullptr;
  size_t chunk_count_ = 0;
  std::unique_ptr<std::atomic<uint8_t>[]> checked_;  // per chunk
  std::vector<std::string> key_names_;
  mutable std::mutex hot_mutex_;
  mutable std::unordered_map<uint32_t, std::string> hot_values_;  // per record read
};

// Writes the binary form entry by entry, as the index text is read in
// pieces: each entry's members go to the file's temporary file, its other
// columns to temporary files of the file's folder, as it comes, and only
// its record and its entry-order members stay in memory until Finish
// sorts them. The same file as MappedPackagesIndex::Write of the same
// entries. Dropped before Finish, or after a failure, it leaves nothing
// behind.
class MappedPackagesIndexWriter {
 public:
  // The signer verdicts hold until `valid_until` (Unix seconds). Throws
  // EFCreateError when the temporary files cannot be made or written.
  MappedPackagesIndexWriter(std::string path, RepoIndexCacheKey key, int64_t valid_until);
  ~MappedPackagesIndexWriter();
  MappedPackagesIndexWriter(const MappedPackagesIndexWriter&) = delete;
  MappedPackagesIndexWriter& operator=(const MappedPackagesIndexWriter&) = delete;

  // Appends the records `kept` of `store` (a document form), in order.
  void Add(const PackagesIndexStore& store, const std::vector<uint32_t>& kept);
  // Adds the verdict keys of records added (their order does not matter).
  void AddVerdicts(const std::vector<RecordVerdictKey>& keys);
  // Entries added so far.
  size_t size() const;
  // The zip the file is for, when its digest comes only after the records
  // (it is computed while they are added): the key's zip_sha256 before
  // Finish.
  void SetZipSha256(std::string zip_sha256) { key_.zip_sha256 = std::move(zip_sha256); }
  // Writes the file and puts it in place: returns as
  // MappedPackagesIndex::Write. Call once.
  bool Finish();

 private:
  struct Columns;
  // Merges the sorted runs of the verdict keys while the one before the
  // last is no more than twice as long as the last; all of them when
  // `all_of_them`.
  void MergeVerdictRuns(bool all_of_them);
  std::string path_;
  RepoIndexCacheKey key_;
  int64_t valid_until_;
  std::unique_ptr<Columns> columns_;
};

}  // namespace kavo
