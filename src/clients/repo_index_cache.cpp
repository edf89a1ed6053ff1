#include "clients/repo_index_cache.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "clients/package_request.h"
#include "clients/package_selection.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/json_text.h"
#include "platform/large_buffer.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"

namespace kavo {

namespace {

constexpr char kMagic[8] = {'K', 'A', 'V', 'O', 'I', 'D', 'X', '\n'};
constexpr uint32_t kByteOrder = 0x01020304;
constexpr uint64_t kChunkSize = 64 * 1024;
constexpr size_t kHotCount = kHotKeys.size();
// The members whose texts, joined by blanks, a keyword search reads.
constexpr std::string_view kKeywordKeys[] = {"package_uuid", "package", "name",
                                             "version",      "description", "_localized_description"};
static_assert(kHotKeys[static_cast<size_t>(EntryMember::kPackageUuid)] == "package_uuid");
static_assert(kHotKeys[static_cast<size_t>(EntryMember::kMaxOsVersion)] == "max_os_version");
static_assert(kEntryMemberCount == 10);
// The names follow the record table aligned.
static_assert(sizeof(MappedPackagesIndex::Record) % 8 == 0);

uint32_t Crc(const void* data, size_t size) {
  return static_cast<uint32_t>(libdeflate_crc32(0, data, size));
}

constexpr uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
// The first byte after the header: the members section.
constexpr uint64_t kBody = Align8(sizeof(MappedPackagesIndex::Header));

// The entry-order members of one stored record, read once: sorting
// compares them many times.
struct StoredEntry {
  std::array<std::string_view, kEntryMemberCount> values;
  std::string_view Text(EntryMember member) const { return values[static_cast<size_t>(member)]; }
};

// Appends to the file through a buffer and keeps the chunk sums of
// everything written from its start (a chunk boundary) until FinishSums.
// The sums are taken of whole chunks in the buffer, not of each small
// write.
class ChunkedWriter {
 public:
  // `path` names the file in errors.
  ChunkedWriter(int fd, uint64_t start, std::string path) : fd_(fd), position_(start), path_(std::move(path)) {
    if (lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) Failed("seek");
    Grow(kFlushAt + kChunkSize);
  }
  // `size` bytes more at the end of the buffer, to be filled by the
  // caller; valid until the next Append.
  char* Append(size_t size) {
    if (capacity_ - size_ < size) Grow(size_ + size);
    char* at = buffer_.get() + size_;
    size_ += size;
    position_ += size;
    return at;
  }
  void Write(const void* data, size_t size) {
    if (size > 0) std::memcpy(Append(size), data, size);
    Wrote();
  }
  void Write(std::string_view text) { Write(text.data(), text.size()); }
  template <typename T>
  void Put(const T& value) {
    Write(&value, sizeof(value));
  }
  // Where the next byte goes in the buffer, and the bytes appended since
  // (valid until the next Append).
  size_t Mark() const { return size_; }
  char* At(size_t mark) { return buffer_.get() + mark; }
  std::string_view Since(size_t mark) const { return {buffer_.get() + mark, size_ - mark}; }
  // Flushes once the buffer is full.
  void Wrote() {
    if (size_ >= kFlushAt) Flush(false);
  }
  void PadTo8() {
    static const char kZeros[8] = {};
    Write(kZeros, Align8(position_) - position_);
  }
  uint64_t position() const { return position_; }
  // Ends the summed part: the last partial chunk gets its sum.
  std::vector<uint32_t> FinishSums() {
    Flush(true);
    summing_ = false;
    return std::move(sums_);
  }
  void Flush() { Flush(true); }

 private:
  // A few chunks, as the spools': the members stream through it, and a
  // buffer that stays in the processor's cache is copied to the file as
  // fast as a megabyte one, with fewer pages.
  static constexpr size_t kFlushAt = 4 * kChunkSize;

  void Grow(size_t at_least) {
    const size_t capacity = std::max(at_least, capacity_ * 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }

  // Writes the buffer out: only whole chunks unless `all` (the rest waits
  // for its sum at the front of the buffer).
  void Flush(bool all) {
    const char* data = buffer_.get();
    size_t done = 0;
    if (summing_) {
      for (; size_ - done >= kChunkSize; done += kChunkSize) sums_.push_back(Crc(data + done, kChunkSize));
      if (all && done < size_) {
        sums_.push_back(Crc(data + done, size_ - done));
        done = size_;
      }
    } else {
      done = size_;
    }
    if (!WriteAll(fd_, std::string_view(data, done))) Failed("write");
    std::memmove(buffer_.get(), data + done, size_ - done);
    size_ -= done;
  }

  [[noreturn]] void Failed(std::string_view what) const {
    throw EFCreateError(FormatUtf8("Unable to % the binary index being written to \"%\": %", what, path_,
                                   ErrnoText(errno)));
  }

  int fd_;
  uint64_t position_;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool summing_ = true;
  std::vector<uint32_t> sums_;
};

// 32 raw bytes of a hexadecimal digest; zeros for a text that is not one.
std::string HexToRaw(std::string_view hex) {
  std::string raw = hex.size() == 64 ? StrHexToBytes(hex) : std::string();
  return raw.size() == 32 ? raw : std::string(32, '\0');
}

// The members the columns are made of: the hot keys, then the search
// text's members that are not hot.
constexpr size_t kSlotCount = kHotCount + 3;
using SlotTexts = std::array<std::string_view, kSlotCount>;
constexpr std::array<std::string_view, kSlotCount - kHotCount> kColdKeywordKeys = {"name", "description",
                                                                                  "_localized_description"};
// kKeywordKeys as slots.
constexpr size_t kKeywordSlots[] = {0, 1, kHotCount, 2, kHotCount + 1, kHotCount + 2};
static_assert(kHotKeys[0] == kKeywordKeys[0] && kHotKeys[1] == kKeywordKeys[1] && kHotKeys[2] == kKeywordKeys[3]);
static_assert(std::size(kKeywordSlots) == std::size(kKeywordKeys));

// The slot of each member name of a store, kNoSlot for one no column
// takes: the members are read once per record, and each lands in its
// column as it passes.
constexpr uint8_t kNoSlot = 0xff;
std::vector<uint8_t> SlotsOf(const PackagesIndexStore& store) {
  std::vector<uint8_t> slot_of(store.KeyCount(), kNoSlot);
  for (size_t slot = 0; slot < kSlotCount; ++slot) {
    const std::string_view name = slot < kHotCount ? kHotKeys[slot] : kColdKeywordKeys[slot - kHotCount];
    if (const auto id = store.FindKeyId(name)) slot_of[*id] = static_cast<uint8_t>(slot);
  }
  return slot_of;
}

// The entry-order members of every entry written, in blocks that are
// never moved (a growing array would hold its old and new copies at
// once), for the sort, the ranks and the build groups made at the end.
class EntryColumn {
 public:
  void Add(const SlotTexts& texts) {
    size_t size = 0;
    for (size_t m = 0; m < kEntryMemberCount; ++m) size += 2 + std::min<size_t>(texts[m].size(), UINT16_MAX);
    if (blocks_.empty() || blocks_.back().first.size() - blocks_.back().second < size)
      blocks_.emplace_back(LargeBuffer(std::max<size_t>(kBlockSize, size), !blocks_.empty()), 0);
    auto& [block, used] = blocks_.back();
    starts_.push_back((static_cast<uint64_t>(blocks_.size() - 1) << 32) | used);
    char* at = block.data() + used;
    for (size_t m = 0; m < kEntryMemberCount; ++m) {
      const auto length = static_cast<uint16_t>(std::min<size_t>(texts[m].size(), UINT16_MAX));
      std::memcpy(at, &length, 2);
      if (length > 0) std::memcpy(at + 2, texts[m].data(), length);
      at += 2 + length;
    }
    used += size;
  }
  size_t size() const { return starts_.size(); }
  // The first `count` members of entry `i`.
  StoredEntry Entry(size_t i, size_t count = kEntryMemberCount) const {
    StoredEntry entry;
    // Add wrote every length and its bytes into the block.
    const char* at = blocks_[starts_[i] >> 32].first.data() + (starts_[i] & UINT32_MAX);
    for (size_t m = 0; m < count; ++m) {
      uint16_t length;
      std::memcpy(&length, at, 2);
      entry.values[m] = std::string_view(at + 2, length);
      at += 2 + length;
    }
    return entry;
  }
  // The package name of every entry, in order.
  std::vector<std::string_view> Names() const {
    constexpr auto kPackage = static_cast<size_t>(EntryMember::kPackage);
    std::vector<std::string_view> names(size());
    for (size_t i = 0; i < names.size(); ++i) names[i] = Entry(i, kPackage + 1).values[kPackage];
    return names;
  }

 private:
  // Huge pages where the system gives them: a fresh page of 4 KiB costs a
  // fault, and the columns of a large index are megabytes. The first block
  // goes without: most indexes fill a small part of it.
  static constexpr size_t kBlockSize = 2 << 20;
  std::deque<std::pair<LargeBuffer, size_t>> blocks_;  // and the bytes used
  std::deque<uint64_t> starts_;  // per entry: block number, offset
};

// The entries in order of package name, ties in index order. Sixteen
// bytes of each name, taken after the prefix all names share, order
// nearly every pair as two numbers, without reading the names again.
std::vector<uint32_t> SortedByName(const std::vector<std::string_view>& names) {
  const auto name = [&](size_t i) { return names[i]; };
  size_t common = names.empty() ? 0 : name(0).size();
  for (size_t i = 1; i < names.size() && common > 0; ++i) {
    const std::string_view a = name(0).substr(0, common);
    const std::string_view b = name(i);
    size_t same = 0;
    while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
    common = same;
  }
  struct Key {
    uint64_t high, low;
    uint32_t entry;
  };
  std::vector<Key> keys(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view text = name(i).substr(common);
    const auto byte = [&](size_t b) -> uint64_t { return b < text.size() ? static_cast<uint8_t>(text[b]) : 0; };
    uint64_t high = 0, low = 0;
    for (size_t b = 0; b < 8; ++b) {
      high = (high << 8) | byte(b);
      low = (low << 8) | byte(8 + b);
    }
    keys[i] = {high, low, static_cast<uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    const int c = name(a.entry).compare(name(b.entry));
    return c != 0 ? c < 0 : a.entry < b.entry;
  });
  std::vector<uint32_t> order(names.size());
  for (size_t i = 0; i < names.size(); ++i) order[i] = keys[i].entry;
  return order;
}

// Ranks: classes of equal entries in descending entry order. The entry
// order compares the package name first, so each run of one name in
// `by_name` is ordered on its own; in the descending order of all entries
// it comes after the runs of every greater name. Build groups: the key
// attributes with their defaults, each compared byte by byte; the name is
// one of them, so a run's groups are its own.
void RankAndGroup(const EntryColumn& entries, const std::vector<std::string_view>& names,
                  const std::vector<uint32_t>& by_name, std::deque<MappedPackagesIndex::Record>& records) {
  const size_t n = by_name.size();
  std::vector<StoredEntry> run;    // the entries of one name, as in by_name
  std::vector<uint32_t> order;     // positions in `run`, best first
  std::unordered_map<std::string, uint32_t> groups;
  std::string group_key;
  uint32_t group_count = 0;
  for (size_t begin = 0; begin < n;) {
    const std::string_view name = names[by_name[begin]];
    size_t end = begin + 1;
    while (end < n && names[by_name[end]] == name) ++end;
    if (end == begin + 1) {
      // A name of one entry, as most are: a class and a group of its own.
      MappedPackagesIndex::Record& record = records[by_name[begin]];
      record.rank = static_cast<uint32_t>(n - end);
      record.group = group_count++;
      begin = end;
      continue;
    }
    run.clear();
    order.clear();
    for (size_t i = begin; i < end; ++i) {
      order.push_back(static_cast<uint32_t>(run.size()));
      run.push_back(entries.Entry(by_name[i]));
    }
    const auto compare = [&](uint32_t a, uint32_t b) { return CompareEntries(run[a], run[b], true); };
    // Stable: a merge stays in bounds even when versions from outside do
    // not compare consistently, which std::sort does not promise.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return compare(a, b) > 0; });
    const auto first = static_cast<uint32_t>(n - end);
    uint32_t rank = first;
    for (size_t j = 0; j < order.size(); ++j) {
      if (j > 0 && compare(order[j - 1], order[j]) != 0) rank = first + static_cast<uint32_t>(j);
      records[by_name[begin + order[j]]].rank = rank;
    }
    groups.clear();
    for (size_t j = 0; j < run.size(); ++j) {
      group_key.clear();
      for (const EntryMember member : kEntryKeyAttributes) {
        group_key += KeyValueWithDefault(member, run[j].Text(member));
        group_key += '\0';
      }
      auto it = groups.find(group_key);
      if (it == groups.end()) it = groups.emplace(group_key, group_count++).first;
      records[by_name[begin + j]].group = it->second;
    }
    begin = end;
  }
}

// A column kept while the entries come, in blocks of memory up to a bound
// and beyond it in an anonymous temporary file, and copied into the
// binary form at the end. The columns of an index of some tens of
// thousands of entries stay in memory: written to a file, read back and
// freed, they cost more than their copy.
class ColumnSpool {
 public:
  explicit ColumnSpool(std::string folder) : folder_(std::move(folder)) {}
  // `size` bytes more, to be filled by the caller; valid until the next
  // Append. Not zeroed first: the caller writes every byte.
  char* Append(size_t size) {
    if (buffer_.size() - size_ < size) Retire(size);
    char* at = buffer_.data() + size_;
    size_ += size;
    return at;
  }
  uint64_t position() const { return retired_ + size_; }
  // Once copied: the spool's file, if any, is closed on a thread of its
  // own.
  void CloseInBackground() {
    if (file_) kavo::CloseInBackground(file_->TakeFd());
  }
  // Appends the column to `out`; folded to lower case with `fold`.
  void CopyTo(ChunkedWriter& out, bool fold = false) {
    const auto copy = [&](const char* from, size_t n) {
      char* const to = out.Append(n);
      if (fold) {
        std::transform(from, from + n, to, AsciiLower);
      } else {
        std::memcpy(to, from, n);
      }
      out.Wrote();
    };
    constexpr size_t kPiece = 4 * kChunkSize;
    if (file_) {
      for (uint64_t at = 0; at < file_->size(); at += kPiece) {
        const size_t n = std::min<uint64_t>(kPiece, file_->size() - at);
        // Read straight into the writer's buffer.
        char* const to = out.Append(n);
        file_->ReadAt(at, to, n);
        if (fold) std::transform(to, to + n, to, AsciiLower);
        out.Wrote();
      }
    }
    for (const auto& [block, size] : held_)
      for (size_t at = 0; at < size; at += kPiece) copy(block.data() + at, std::min(kPiece, size - at));
    for (size_t at = 0; at < size_; at += kPiece) copy(buffer_.data() + at, std::min(kPiece, size_ - at));
  }

 private:
  // Huge pages where the system gives them, past the first block (see
  // EntryColumn).
  static constexpr size_t kBlock = 2 << 20;
  // Per column: about what an index of 30,000 entries holds.
  static constexpr uint64_t kHeldInMemory = 16 << 20;

  // Puts the buffer's bytes aside, in memory or in the file, to make room
  // for `size` bytes.
  void Retire(size_t size) {
    if (size_ > 0) {
      if (!file_ && retired_ + size_ <= kHeldInMemory) {
        held_.emplace_back(std::move(buffer_), size_);
      } else {
        if (!file_) {
          // Past the bound: what is held goes first, then all the rest.
          file_.emplace(folder_);
          for (const auto& [block, held] : held_) file_->Write(std::string_view(block.data(), held));
          held_.clear();
        }
        file_->Write(std::string_view(buffer_.data(), size_));
      }
      retired_ += size_;
      size_ = 0;
    }
    if (buffer_.size() < size) buffer_ = LargeBuffer(std::max(size, kBlock), retired_ > 0);
  }

  std::string folder_;
  std::optional<SpoolFile> file_;
  std::vector<std::pair<LargeBuffer, size_t>> held_;
  uint64_t retired_ = 0;  // bytes held or in the file
  LargeBuffer buffer_;
  size_t size_ = 0;
};

// Offsets within a column are 32-bit.
uint32_t OffsetIn(uint64_t position) {
  if (position > UINT32_MAX) throw EKavoException("The packages index is too large for its binary form");
  return static_cast<uint32_t>(position);
}

}  // namespace

struct MappedPackagesIndexWriter::Columns {
  explicit Columns(const std::string& path)
      : file(path, 0644), out(file.fd(), kBody, file.TempPath()), hot(FolderOf(path)), keywords(FolderOf(path)) {}
  // The members, the largest column by far (about the size of the index
  // text), go straight to the file, first after the header, as the entries
  // come; the other columns wait in spools until the members end. The
  // folded search texts are the keywords made lower case on their copy.
  ReplacementFile file;
  ChunkedWriter out;
  std::vector<std::string> key_names;
  std::unordered_map<std::string, uint16_t> key_ids;
  std::deque<MappedPackagesIndex::Record> records;
  EntryColumn entries;
  ColumnSpool hot, keywords;
  std::vector<RecordVerdictKey> verdicts;
  std::vector<size_t> verdict_runs;  // where each sorted run of `verdicts` starts
};

std::array<std::string, 3> RepoIndexCacheKey::Digests() const {
  std::string anchors_text;
  for (const std::string& a : anchors) anchors_text += a + "\n";
  return {HexToRaw(zip_sha256), HexToRaw(Sha256Hex(anchors_text)), HexToRaw(Sha256Hex(settings))};
}

MappedPackagesIndex::~MappedPackagesIndex() {
  if (data_) munmap(const_cast<char*>(data_), file_size_);
}

bool MappedPackagesIndex::Write(const std::string& path, const PackagesIndexStore& store,
                                const std::vector<uint32_t>& kept, const RepoIndexCacheKey& key,
                                int64_t valid_until, const std::vector<RecordVerdictKey>& verdicts) {
  MappedPackagesIndexWriter writer(path, key, valid_until);
  writer.Add(store, kept);
  writer.AddVerdicts(verdicts);
  return writer.Finish();
}

MappedPackagesIndexWriter::MappedPackagesIndexWriter(std::string path, RepoIndexCacheKey key, int64_t valid_until)
    : path_(std::move(path)),
      key_(std::move(key)),
      valid_until_(valid_until),
      columns_(std::make_unique<Columns>(path_)) {}

MappedPackagesIndexWriter::~MappedPackagesIndexWriter() = default;

size_t MappedPackagesIndexWriter::size() const { return columns_ ? columns_->records.size() : 0; }

void MappedPackagesIndexWriter::Add(const PackagesIndexStore& store, const std::vector<uint32_t>& kept) {
  Columns& c = *columns_;
  if (c.records.size() + kept.size() >= UINT32_MAX) {
    throw EKavoException("The packages index is too large for its binary form");
  }
  // The store's member names as ours: the pieces of one index name the
  // same members, each store in the order it met them.
  std::vector<uint16_t> id_of(store.KeyCount());
  for (uint32_t id = 0; id < store.KeyCount(); ++id) {
    const std::string name(store.KeyName(id));
    auto it = c.key_ids.find(name);
    if (it == c.key_ids.end()) {
      if (c.key_names.size() > UINT16_MAX) {
        throw EKavoException("The packages index has too many member names");
      }
      it = c.key_ids.emplace(name, static_cast<uint16_t>(c.key_names.size())).first;
      c.key_names.push_back(name);
    }
    id_of[id] = it->second;
  }
  const std::vector<uint8_t> slot_of = SlotsOf(store);
  SlotTexts texts;
  ChunkedWriter& out = c.out;
  for (const uint32_t record : kept) {
    MappedPackagesIndex::Record r{};
    // Per member: its name's id, its kind, then a text's length and bytes
    // or an integer's eight bytes; after the member count. One pass over
    // the record's members writes them and picks the texts of the other
    // columns: a slot whose member the record lacks, or holds as no text,
    // stays empty.
    texts.fill({});
    r.members = out.position() - kBody;
    const size_t mark = out.Mark();
    out.Append(4);
    uint32_t count = 0;
    store.ForEachMember(record, [&](uint32_t key_id, const PackagesIndexValue& value) {
      ++count;
      const uint16_t id = id_of[key_id];
      const auto kind = static_cast<uint8_t>(value.kind);
      char* m;
      if (value.kind == PackagesIndexValue::kText) {
        if (slot_of[key_id] != kNoSlot) texts[slot_of[key_id]] = value.text;
        const auto length = static_cast<uint32_t>(value.text.size());  // a store's texts are 32-bit
        m = out.Append(7 + size_t{length});
        std::memcpy(m + 3, &length, 4);
        if (length > 0) std::memcpy(m + 7, value.text.data(), length);
      } else if (value.kind == PackagesIndexValue::kInteger) {
        m = out.Append(11);
        std::memcpy(m + 3, &value.integer, 8);
      } else {
        m = out.Append(3);
      }
      std::memcpy(m, &id, 2);
      std::memcpy(m + 2, &kind, 1);
    });
    const std::string_view bytes = out.Since(mark);
    if (bytes.size() > UINT32_MAX) {
      throw EKavoException("A record of the packages index is too large for its binary form");
    }
    std::memcpy(out.At(mark), &count, 4);
    r.members_size = static_cast<uint32_t>(bytes.size());
    r.members_crc = Crc(bytes.data(), bytes.size());
    out.Wrote();
    c.entries.Add(texts);

    // The parser keeps far less than a 16-bit length in one line.
    r.hot = OffsetIn(c.hot.position());
    size_t block = 0;
    for (size_t slot = 0; slot < kHotCount; ++slot) block += 2 + std::min<size_t>(texts[slot].size(), UINT16_MAX);
    char* const start = c.hot.Append(block);
    char* p = start;
    for (size_t slot = 0; slot < kHotCount; ++slot) {
      const auto size = static_cast<uint16_t>(std::min<size_t>(texts[slot].size(), UINT16_MAX));
      std::memcpy(p, &size, 2);
      if (size > 0) std::memcpy(p + 2, texts[slot].data(), size);  // an absent value has no bytes
      p += 2 + size;
    }
    r.hot_crc = Crc(start, block);

    // The search text, its members joined by blanks, then the end mark.
    size_t length = std::size(kKeywordSlots) - 1;
    for (const size_t slot : kKeywordSlots) length += texts[slot].size();
    r.keywords = OffsetIn(c.keywords.position());
    r.keywords_size = OffsetIn(length);
    char* k = c.keywords.Append(length + 1);
    for (size_t i = 0; i < std::size(kKeywordSlots); ++i) {
      if (i > 0) *k++ = ' ';
      const std::string_view text = texts[kKeywordSlots[i]];
      if (!text.empty()) std::memcpy(k, text.data(), text.size());
      k += text.size();
    }
    *k = '\0';
    c.records.push_back(r);
  }
}

void MappedPackagesIndexWriter::AddVerdicts(const std::vector<RecordVerdictKey>& keys) {
  // Sorted as they come, a piece at a time while the next is read, in
  // runs merged two of a like size at a time: each key is moved a few
  // times, where merging every piece into all the keys before it moved
  // each of them once per piece (hundreds of times over a large index).
  // Finish merges what runs are left and drops the doubles.
  Columns& c = *columns_;
  std::vector<RecordVerdictKey>& all = c.verdicts;
  const size_t added = all.size();
  all.insert(all.end(), keys.begin(), keys.end());
  std::sort(all.begin() + static_cast<std::ptrdiff_t>(added), all.end());
  c.verdict_runs.push_back(added);
  MergeVerdictRuns(false);
}

void MappedPackagesIndexWriter::MergeVerdictRuns(bool all_of_them) {
  Columns& c = *columns_;
  std::vector<size_t>& runs = c.verdict_runs;
  const auto at = [&](size_t offset) { return c.verdicts.begin() + static_cast<std::ptrdiff_t>(offset); };
  while (runs.size() >= 2) {
    const size_t last = c.verdicts.size() - runs.back();
    const size_t before = runs.back() - runs[runs.size() - 2];
    if (!all_of_them && before > 2 * last) break;
    std::inplace_merge(at(runs[runs.size() - 2]), at(runs.back()), c.verdicts.end());
    runs.pop_back();
  }
}

bool MappedPackagesIndexWriter::Finish() {
  using Header = MappedPackagesIndex::Header;
  using Record = MappedPackagesIndex::Record;
  Columns& c = *columns_;
  const size_t n = c.records.size();
  // The order by name, the ranks and the build groups need only the
  // entries, and go after the columns: made on another thread while the
  // columns are copied.
  std::vector<uint32_t> by_name;
  const auto order = [&] {
    const std::vector<std::string_view> names = c.entries.Names();
    by_name = SortedByName(names);
    RankAndGroup(c.entries, names, by_name, c.records);
    c.entries = EntryColumn();
  };
  std::future<void> ordering;
  try {
    ordering = std::async(std::launch::async, order);
  } catch (const std::system_error& e) {
    KAVO_LOG(kDebug, "Binary index entries ordered before the columns are copied: %", e.what());
    order();
  }

  ReplacementFile& file = c.file;
  ChunkedWriter& out = c.out;
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof(kMagic));
  header.version = MappedPackagesIndex::kFormatVersion;
  header.header_size = sizeof(Header);
  header.byte_order = kByteOrder;
  header.chunk_size = kChunkSize;
  const auto digests = key_.Digests();
  for (size_t d = 0; d < 3; ++d) std::memcpy(header.digests[d], digests[d].data(), 32);
  header.built_at = time(nullptr);
  header.valid_until = valid_until_;
  header.count = n;
  header.members = kBody;
  header.members_size = out.position() - kBody;
  header.hot = out.position();
  c.hot.CopyTo(out);
  header.hot_size = out.position() - header.hot;
  header.keywords = out.position();
  c.keywords.CopyTo(out);
  header.keywords_size = out.position() - header.keywords;
  header.folded = out.position();
  c.keywords.CopyTo(out, true);
  out.PadTo8();
  if (ordering.valid()) ordering.get();  // raises what the ordering raised
  header.records = out.position();
  for (const Record& record : c.records) out.Put(record);
  header.names = out.position();
  out.Write(by_name.data(), by_name.size() * sizeof(uint32_t));
  out.PadTo8();
  header.keys = out.position();
  const auto put_u32 = [&](uint32_t v) { out.Put(v); };
  put_u32(static_cast<uint32_t>(c.key_names.size()));
  for (const std::string& name : c.key_names) {
    put_u32(static_cast<uint32_t>(name.size()));
    out.Write(name);
  }
  header.keys_size = out.position() - header.keys;
  out.PadTo8();
  // Sorted (AddVerdicts) for a binary search; inside the summed part, so
  // that a flipped byte fails a chunk's sum before any key is believed.
  MergeVerdictRuns(true);
  c.verdicts.erase(std::unique(c.verdicts.begin(), c.verdicts.end()), c.verdicts.end());
  header.verdicts = out.position();
  header.verdict_count = c.verdicts.size();
  out.Write(c.verdicts.data(), c.verdicts.size() * sizeof(RecordVerdictKey));
  const std::vector<uint32_t> sums = out.FinishSums();
  header.chunk_sums = out.position();
  header.chunk_count = sums.size();
  header.sums_crc = Crc(sums.data(), sums.size() * sizeof(uint32_t));
  out.Write(sums.data(), sums.size() * sizeof(uint32_t));
  out.Flush();
  header.file_size = out.position();
  header.header_crc = Crc(&header, offsetof(Header, header_crc));
  if (!PwriteAll(file.fd(), std::string_view(reinterpret_cast<const char*>(&header), sizeof(header)), 0)) {
    file.Fail("Unable to write", errno);
  }
  // No flush to disk: a file a crash tore fails its checks and is made
  // again, which costs less than a flush of every build.
  const std::string temp = file.TempPath();
  if (!RenameNoReplace(temp, path_)) {
    if (errno != EEXIST) file.Fail("Unable to create file", errno);
    // Another builder was first, or a file that cannot serve is in the way.
    if (MappedPackagesIndex::Open(path_, key_, time(nullptr))) {
      columns_.reset();  // ours is removed
      return false;
    }
    if (!ReplaceFreeingInBackground(temp, path_)) file.Fail("Unable to replace file", errno);
  }
  // Their pages are freed beside the mapping and the search that follow.
  c.hot.CloseInBackground();
  c.keywords.CloseInBackground();
  columns_.reset();
  return true;
}

std::shared_ptr<const MappedPackagesIndex> MappedPackagesIndex::Open(const std::string& path,
                                                                     const RepoIndexCacheKey& key, int64_t now,
                                                                     std::string* why) {
  return OpenFile(path, &key, now, why);
}

std::vector<RecordVerdictKey> MappedPackagesIndex::ReadVerdicts(const std::string& path, std::string* why) {
  const std::shared_ptr<const MappedPackagesIndex> index = OpenFile(path, nullptr, 0, why);
  if (!index) return {};
  try {
    const char* bytes = index->Bytes(index->verdicts_, index->verdict_count_ * sizeof(RecordVerdictKey));
    std::vector<RecordVerdictKey> keys(index->verdict_count_);
    if (!keys.empty()) std::memcpy(keys.data(), bytes, keys.size() * sizeof(RecordVerdictKey));
    // The writer sorts them: a file that holds them otherwise was not
    // written by it.
    if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end())
      index->Corrupt("verdict order");
    return keys;
  } catch (const ERepoIndexCacheCorrupt& e) {
    if (why) *why = e.what();
    return {};
  }
}

std::shared_ptr<MappedPackagesIndex> MappedPackagesIndex::OpenFile(const std::string& path,
                                                                   const RepoIndexCacheKey* key, int64_t now,
                                                                   std::string* why) {
  const auto refuse = [why](std::string reason) -> std::shared_ptr<MappedPackagesIndex> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return refuse(errno == ENOENT ? "missing" : ErrnoText(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (static_cast<uint64_t>(st.st_size) < sizeof(Header)) return refuse("truncated");
  Header header{};
  if (pread(fd.get(), &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
    return refuse("unreadable header");
  }
  if (std::memcmp(header.magic, kMagic, sizeof(kMagic)) != 0) return refuse("not a binary index");
  if (header.version != kFormatVersion || header.header_size != sizeof(Header) || header.byte_order != kByteOrder ||
      header.chunk_size != kChunkSize) {
    return refuse("another format version");
  }
  if (Crc(&header, offsetof(Header, header_crc)) != header.header_crc) return refuse("header checksum");
  if (header.file_size != static_cast<uint64_t>(st.st_size)) return refuse("truncated");
  if (key) {
    const auto digests = key->Digests();
    static constexpr const char* kDigestNames[] = {"made from another index", "made with other trust anchors",
                                                   "made with other settings"};
    for (size_t d = 0; d < 3; ++d) {
      if (std::memcmp(header.digests[d], digests[d].data(), 32) != 0) return refuse(kDigestNames[d]);
    }
    if (now < header.built_at || now >= header.valid_until) return refuse("signer verdicts out of date");
  }
  // Sections: in order, inside the summed part, records, names and sums
  // aligned.
  const uint64_t body = kBody;
  const uint64_t sums_end = header.chunk_sums + header.chunk_count * sizeof(uint32_t);
  const uint64_t summed = header.chunk_sums - body;
  // No sum of offsets and sizes wraps: each lies within the file.
  const uint64_t in_file[] = {header.members_size, header.hot,     header.hot_size,  header.keywords,
                              header.keywords_size, header.folded, header.records,   header.keys,
                              header.keys_size,     header.verdicts, header.chunk_sums};
  const bool sane =
      std::all_of(std::begin(in_file), std::end(in_file), [&](uint64_t v) { return v <= header.file_size; }) &&
      header.count < UINT32_MAX && header.members == body &&
      header.hot == header.members + header.members_size && header.keywords == header.hot + header.hot_size &&
      header.folded == header.keywords + header.keywords_size &&
      header.records == Align8(header.folded + header.keywords_size) &&
      header.names == header.records + header.count * sizeof(Record) &&
      header.keys == Align8(header.names + header.count * sizeof(uint32_t)) &&
      header.verdicts == Align8(header.keys + header.keys_size) && header.verdict_count < UINT32_MAX &&
      header.chunk_sums == header.verdicts + header.verdict_count * sizeof(RecordVerdictKey) &&
      header.chunk_sums >= body &&
      header.chunk_count == (summed + kChunkSize - 1) / kChunkSize && sums_end == header.file_size &&
      header.chunk_count < (UINT64_MAX / sizeof(uint32_t));
  if (!sane) return refuse("inconsistent sections");

  void* map = mmap(nullptr, header.file_size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return refuse("mmap: " + ErrnoText(errno));
  std::shared_ptr<MappedPackagesIndex> index(new MappedPackagesIndex());
  index->path_ = path;
  index->fd_ = std::move(fd);
  index->data_ = static_cast<const char*>(map);
  index->file_size_ = header.file_size;
  index->device_ = st.st_dev;
  index->inode_ = st.st_ino;
  index->count_ = header.count;
  index->records_ = header.records;
  index->names_ = header.names;
  index->keys_ = header.keys;
  index->keys_size_ = header.keys_size;
  index->hot_ = header.hot;
  index->hot_size_ = header.hot_size;
  index->keywords_ = header.keywords;
  index->keywords_size_ = header.keywords_size;
  index->folded_ = header.folded;
  index->members_ = header.members;
  index->members_size_ = header.members_size;
  index->verdicts_ = header.verdicts;
  index->verdict_count_ = header.verdict_count;
  index->body_ = body;
  index->chunk_sums_ = reinterpret_cast<const uint32_t*>(index->data_ + header.chunk_sums);
  index->chunk_count_ = header.chunk_count;
  if (Crc(index->chunk_sums_, header.chunk_count * sizeof(uint32_t)) != header.sums_crc) {
    return refuse("chunk sums checksum");
  }
  index->checked_.reset(new std::atomic<uint8_t>[header.chunk_count]());
  try {
    // The record table and the member names serve every operation.
    index->Bytes(header.records, header.count * sizeof(Record));
    const char* keys = index->Bytes(header.keys, header.keys_size);
    uint64_t at = 0;
    const auto read_u32 = [&]() {
      if (header.keys_size - at < 4) index->Corrupt("member names");
      uint32_t v;
      std::memcpy(&v, keys + at, 4);
      at += 4;
      return v;
    };
    const uint32_t key_count = read_u32();
    if (key_count > UINT16_MAX + 1u) index->Corrupt("member names");
    for (uint32_t i = 0; i < key_count; ++i) {
      const uint32_t size = read_u32();
      if (header.keys_size - at < size) index->Corrupt("member names");
      index->key_names_.emplace_back(keys + at, size);
      at += size;
    }
  } catch (const ERepoIndexCacheCorrupt& e) {
    return refuse(e.what());
  }
  return index;
}

void MappedPackagesIndex::Corrupt(std::string_view what) const {
  throw ERepoIndexCacheCorrupt(FormatUtf8("The binary index % is damaged (%)", path_, what));
}

const char* MappedPackagesIndex::Bytes(uint64_t offset, uint64_t size) const {
  if (size == 0) return data_ + offset;
  const uint64_t summed_end = body_ + chunk_count_ * kChunkSize;
  if (offset < body_ || offset > file_size_ || size > file_size_ - offset) Corrupt("offset out of the file");
  const uint64_t first = (offset - body_) / kChunkSize;
  const uint64_t last = (offset + size - 1 - body_) / kChunkSize;
  if (last >= chunk_count_ && offset + size > summed_end) Corrupt("offset out of the file");
  const uint64_t sums_at = reinterpret_cast<const char*>(chunk_sums_) - data_;
  for (uint64_t c = first; c <= last && c < chunk_count_; ++c) {
    if (checked_[c].load(std::memory_order_relaxed)) continue;
    const uint64_t start = body_ + c * kChunkSize;
    const uint64_t end = std::min(start + kChunkSize, sums_at);
    if (Crc(data_ + start, end - start) != chunk_sums_[c]) Corrupt("checksum of bytes " + std::to_string(start));
    checked_[c].store(1, std::memory_order_relaxed);
  }
  return data_ + offset;
}

const MappedPackagesIndex::Record& MappedPackagesIndex::RecordAt(uint32_t record) const {
  if (record >= count_) Corrupt("record number");
  // The whole table was checked when the file was mapped.
  return reinterpret_cast<const Record*>(data_ + records_)[record];
}

template <typename Fn>
void MappedPackagesIndex::ForEachMember(uint32_t record, const Fn& fn) const {
  thread_local std::string bytes;
  ReadMembers(record, bytes);
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  const auto take = [&](void* out, size_t size) {
    if (static_cast<size_t>(end - p) < size) Corrupt("record members");
    std::memcpy(out, p, size);
    p += size;
  };
  uint32_t count;
  take(&count, 4);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t id;
    uint8_t kind;
    take(&id, 2);
    take(&kind, 1);
    if (id >= key_names_.size()) Corrupt("member name");
    if (kind == PackagesIndexValue::kText) {
      uint32_t size;
      take(&size, 4);
      if (static_cast<size_t>(end - p) < size) Corrupt("record members");
      fn(std::string_view(key_names_[id]), PackagesIndexValue::kText, std::string_view(p, size), int64_t{0});
      p += size;
    } else if (kind == PackagesIndexValue::kInteger) {
      int64_t value;
      take(&value, 8);
      fn(std::string_view(key_names_[id]), PackagesIndexValue::kInteger, std::string_view(), value);
    } else if (kind == PackagesIndexValue::kNull) {
      fn(std::string_view(key_names_[id]), PackagesIndexValue::kNull, std::string_view(), int64_t{0});
    } else {
      Corrupt("member kind");
    }
  }
}

void MappedPackagesIndex::ReadAt(uint64_t offset, char* out, size_t size) const {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd_.get(), out + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      Corrupt(n < 0 ? "read: " + ErrnoText(errno) : std::string("read past the end"));
    }
    done += static_cast<size_t>(n);
  }
}

// The members are read, not mapped: the entries a search hands out lie
// far apart, and touching their pages would map much of the file around
// them.
void MappedPackagesIndex::ReadMembers(uint32_t record, std::string& bytes) const {
  const Record& r = RecordAt(record);
  if (r.members > members_size_ || r.members_size > members_size_ - r.members) Corrupt("record members");
  bytes.resize(r.members_size);
  ReadAt(members_ + r.members, bytes.data(), bytes.size());
  if (Crc(bytes.data(), bytes.size()) != r.members_crc) Corrupt("checksum of a record's members");
}

// Read, not mapped, like the members: a page touched in the mapping makes
// the pages around it resident too, and the entries a search checks lie
// far apart. Each record's values are read once and kept while the file
// is open, so that the views handed out stay valid.
std::string MappedPackagesIndex::ReadHotValues(uint32_t record) const {
  const Record& r = RecordAt(record);
  const uint64_t end = record + 1 < count_ ? RecordAt(record + 1).hot : hot_size_;
  if (r.hot > end || end > hot_size_) Corrupt("hot values");
  std::string bytes(end - r.hot, '\0');
  ReadAt(hot_ + r.hot, bytes.data(), bytes.size());
  if (Crc(bytes.data(), bytes.size()) != r.hot_crc) Corrupt("checksum of a record's hot values");
  return bytes;
}

std::string_view MappedPackagesIndex::HotValues(uint32_t record) const {
  std::lock_guard lock(hot_mutex_);
  if (const auto it = hot_values_.find(record); it != hot_values_.end()) return it->second;
  return hot_values_.emplace(record, ReadHotValues(record)).first->second;
}

void MappedPackagesIndex::ForEachHotValuesOf(
    const std::vector<uint32_t>& records,
    const std::function<void(uint32_t record, std::string_view values)>& fn) const {
  for (const uint32_t record : records) {
    const std::string values = ReadHotValues(record);
    fn(record, values);
  }
}

std::string_view MappedPackagesIndex::HotValue(std::string_view values, size_t slot) const {
  size_t at = 0;
  for (size_t i = 0;; ++i) {
    if (values.size() - at < 2) Corrupt("hot values");
    uint16_t size;
    std::memcpy(&size, values.data() + at, 2);
    at += 2;
    if (values.size() - at < size) Corrupt("hot values");
    if (i == slot) return values.substr(at, size);
    at += size;
  }
}

std::string_view MappedPackagesIndex::Hot(uint32_t record, size_t slot) const {
  return HotValue(HotValues(record), slot);
}

void MappedPackagesIndex::ForEachHotValues(
    const std::function<void(uint32_t record, std::string_view values)>& fn) const {
  constexpr uint64_t kWindow = 16 * kChunkSize;
  std::string piece;
  uint64_t piece_start = 0;  // offset in the section of piece[0]
  uint64_t read_to = 0;      // of the section, read into piece
  for (uint32_t record = 0; record < count_; ++record) {
    const uint64_t begin = RecordAt(record).hot;
    const uint64_t end = record + 1 < count_ ? RecordAt(record + 1).hot : hot_size_;
    if (begin < piece_start || begin > read_to || end < begin || end > hot_size_) Corrupt("hot values");
    if (end > read_to) {
      piece.erase(0, begin - piece_start);
      piece_start = begin;
      const uint64_t to = std::max(end, std::min(hot_size_, read_to + kWindow));
      ReadChecked(hot_ + read_to, to - read_to, piece);
      read_to = to;
    }
    const std::string_view values = std::string_view(piece).substr(begin - piece_start, end - begin);
    if (Crc(values.data(), values.size()) != RecordAt(record).hot_crc) Corrupt("checksum of a record's hot values");
    fn(record, values);
  }
}

std::string_view MappedPackagesIndex::Text(uint32_t record, std::string_view key) const {
  for (size_t slot = 0; slot < kHotCount; ++slot) {
    if (kHotKeys[slot] == key) return Hot(record, slot);
  }
  std::string_view found;
  ForEachMember(record, [&](std::string_view name, PackagesIndexValue::Kind kind, std::string_view text, int64_t) {
    if (name == key && kind == PackagesIndexValue::kText) found = text;
  });
  return found;
}

Json MappedPackagesIndex::RecordToJson(uint32_t record) const {
  Json result = Json::object();
  auto& storage = static_cast<Json::object_t::Container&>(result.get_ref<Json::object_t&>());
  ForEachMember(record, [&](std::string_view name, PackagesIndexValue::Kind kind, std::string_view text,
                            int64_t integer) {
    Json value;
    if (kind == PackagesIndexValue::kText) {
      value = std::string(text);
    } else if (kind == PackagesIndexValue::kInteger) {
      value = integer;
    }
    storage.emplace_back(std::string(name), std::move(value));
  });
  return result;
}

size_t MappedPackagesIndex::AppendMembersText(uint32_t record, std::string& out,
                                              std::span<const std::string_view> leave_out) const {
  size_t written = 0;
  ForEachMember(record, [&](std::string_view name, PackagesIndexValue::Kind kind, std::string_view text,
                            int64_t integer) {
    if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) return;
    if (written++ > 0) out += ',';
    JsonAppendString(name, out);
    out += ':';
    if (kind == PackagesIndexValue::kText) {
      JsonAppendString(text, out);
    } else if (kind == PackagesIndexValue::kInteger) {
      JsonAppendInteger(integer, out);
    } else {
      out += "null";
    }
  });
  return written;
}

void MappedPackagesIndex::CheckRecord(uint32_t record) const {
  thread_local std::string bytes;
  ReadMembers(record, bytes);
}

std::string_view MappedPackagesIndex::Keywords(uint32_t record) const {
  const Record& r = RecordAt(record);
  if (uint64_t{r.keywords} + r.keywords_size >= keywords_size_) Corrupt("search texts");
  return std::string_view(Bytes(keywords_ + r.keywords, r.keywords_size), r.keywords_size);
}

void MappedPackagesIndex::ReadChecked(uint64_t offset, uint64_t size, std::string& out) const {
  if (size == 0) return;
  const uint64_t sums_at = reinterpret_cast<const char*>(chunk_sums_) - data_;
  if (offset < body_ || offset > sums_at || size > sums_at - offset) Corrupt("offset out of the file");
  const uint64_t first = (offset - body_) / kChunkSize;
  const uint64_t last = (offset + size - 1 - body_) / kChunkSize;
  const uint64_t start = body_ + first * kChunkSize;
  const uint64_t end = std::min(body_ + (last + 1) * kChunkSize, sums_at);
  thread_local std::string chunks;
  chunks.resize(end - start);
  ReadAt(start, chunks.data(), chunks.size());
  // What was read is checked, whatever the mapped pages were found to hold.
  for (uint64_t c = first; c <= last; ++c) {
    const size_t at = (c - first) * kChunkSize;
    const size_t n = std::min<size_t>(kChunkSize, chunks.size() - at);
    if (Crc(chunks.data() + at, n) != chunk_sums_[c]) Corrupt("checksum of bytes " + std::to_string(start + at));
  }
  out.append(chunks, offset - start, size);
}

void MappedPackagesIndex::ForEachFoldedPiece(
    const std::function<void(std::string_view texts, size_t offset)>& fn) const {
  // A quarter of a megabyte at a time, cut after the last whole record;
  // the rest goes ahead of the next piece. The buffers are touched page by
  // page on their first use: a megabyte window made a search fault in more
  // pages than all else it did, to save a few reads.
  constexpr uint64_t kWindow = 4 * kChunkSize;
  std::string piece;
  piece.reserve(2 * kWindow);
  size_t piece_offset = 0;
  uint64_t at = 0;
  while (at < keywords_size_) {
    // Windows end on chunk boundaries, so that no chunk is read twice.
    const uint64_t file_at = folded_ + at;
    const uint64_t window_end = body_ + ((file_at - body_) / kChunkSize) * kChunkSize + kWindow;
    const uint64_t n = std::min<uint64_t>(window_end - file_at, keywords_size_ - at);
    ReadChecked(file_at, n, piece);
    at += n;
    const size_t whole = at == keywords_size_ ? piece.size() : piece.rfind('\0') + 1;  // npos + 1 is 0
    if (whole == 0) continue;
    fn(std::string_view(piece.data(), whole), piece_offset);
    piece.erase(0, whole);
    piece_offset += whole;
  }
}

uint32_t MappedPackagesIndex::RecordAtKeywordOffset(size_t offset) const {
  // The texts lie in record order: the last record starting at or before
  // the offset.
  uint32_t low = 0;
  uint32_t high = static_cast<uint32_t>(count_);
  while (high - low > 1) {
    const uint32_t mid = low + (high - low) / 2;
    if (RecordAt(mid).keywords <= offset) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

uint32_t MappedPackagesIndex::Rank(uint32_t record) const { return RecordAt(record).rank; }
uint32_t MappedPackagesIndex::Group(uint32_t record) const { return RecordAt(record).group; }

std::vector<uint32_t> MappedPackagesIndex::RecordsNamed(std::string_view package) const {
  const auto* names = reinterpret_cast<const uint32_t*>(Bytes(names_, count_ * sizeof(uint32_t)));
  const uint32_t* end = names + count_;
  // Both ends found by halving, the names read and not kept: a name may
  // have hundreds of thousands of entries.
  std::string values;
  const auto name_of = [&](uint32_t record) {
    values = ReadHotValues(record);
    return HotValue(values, static_cast<size_t>(EntryMember::kPackage));
  };
  const uint32_t* first =
      std::lower_bound(names, end, package, [&](uint32_t record, std::string_view p) { return name_of(record) < p; });
  const uint32_t* last =
      std::upper_bound(first, end, package, [&](std::string_view p, uint32_t record) { return p < name_of(record); });
  std::vector<uint32_t> result(first, last);
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace kavo
