#pragma once
// A repository index kept for selection and search: the index text itself
// and, per record, a short list of fields pointing into it. Tens of
// thousands of records cost a few bytes each besides the text, instead of
// one JSON object per record with a string per member; a record becomes a
// JSON document only when a caller asks for it (RecordToJson).
//
// The records are exactly those of ParsePackagesIndex or
// ParsePackagesIndexDV (the same parser fills both): RecordToJson of record
// i equals element i of the array the matching function returns for the
// same text and arguments. Values of one line are views into the kept
// text; values built from several lines, and the added members ("_repo",
// "_repo_url"), are copied once into an arena of the store.
//
// A loaded store does not change; it may be read from several threads.

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/packages_index.h"
#include "platform/file_io.h"
#include "platform/json.h"

namespace kavo {

class ProgressNotification;

class PackagesIndexStore {
 public:
  PackagesIndexStore() = default;
  PackagesIndexStore(const PackagesIndexStore&) = delete;
  PackagesIndexStore& operator=(const PackagesIndexStore&) = delete;

  // Parses `text` in `form` and keeps it; what the store held before is
  // dropped. Arguments as ParsePackagesIndex. A cancel from the progress
  // step raises EKavoUserCanceled and leaves the store empty. Returns what
  // ParsePackagesIndexInto returns: false when the text ended early.
  bool Load(std::string text, PackagesIndexForm form, std::string_view repo_name = {},
            std::string_view repo_url = {}, std::string_view language = {},
            ProgressNotification* progress = nullptr);
  // The same over a mapped file, which the store keeps mapped.
  bool Load(MappedFile text, PackagesIndexForm form, std::string_view repo_name = {},
            std::string_view repo_url = {}, std::string_view language = {},
            ProgressNotification* progress = nullptr);
  // The same over `text`, held elsewhere (a piece of a text held in memory):
  // the caller keeps it unchanged while the store is read.
  bool LoadView(std::string_view text, PackagesIndexForm form, std::string_view repo_name = {},
                std::string_view repo_url = {}, std::string_view language = {},
                ProgressNotification* progress = nullptr);

  size_t size() const { return record_starts_.empty() ? 0 : record_starts_.size() - 1; }
  // A number no other load in this process has: what is known of one load
  // of a store (its member ids) is told from what was known of another.
  uint64_t serial() const { return serial_; }
  bool empty() const { return size() == 0; }
  PackagesIndexForm form() const { return form_; }

  // The value of `key` in record `record`; nullopt when the record has no
  // such member. The text of a value stays valid while the store lives.
  std::optional<PackagesIndexValue> Get(size_t record, std::string_view key) const;
  // The text of `key`, empty when absent or not a text.
  std::string_view GetText(size_t record, std::string_view key) const;
  // The record as a JSON object, members in the parser's order.
  Json RecordToJson(size_t record) const;
  // The lines of the text that record `record` was read from
  // (PackagesIndexSink::RecordText): with the name, URL, language and form
  // of the load, they decide all its members.
  std::string_view RecordText(size_t record) const {
    return text_.substr(record_texts_[record].first, record_texts_[record].second);
  }
  // The member names met in the text; a member refers to one by its id.
  size_t KeyCount() const { return keys_.size(); }
  std::string_view KeyName(uint32_t id) const { return keys_[id]; }
  // The id of member name `key`; nullopt when no record has it.
  std::optional<uint32_t> FindKeyId(std::string_view key) const {
    const auto it = key_ids_.find(key);
    return it == key_ids_.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  // fn(key id, value) for each member of `record`, in the parser's order.
  template <typename Fn>
  void ForEachMember(size_t record, const Fn& fn) const {
    for (uint32_t i = record_starts_[record]; i < record_starts_[record + 1]; ++i) {
      fn(fields_[i].key(), ValueOf(fields_[i]));
    }
  }

  // The same for the members whose key id passes `wanted(key id)`.
  template <typename Wanted, typename Fn>
  void ForEachMemberIf(size_t record, const Wanted& wanted, const Fn& fn) const {
    for (uint32_t i = record_starts_[record]; i < record_starts_[record + 1]; ++i) {
      if (wanted(fields_[i].key())) fn(fields_[i].key(), ValueOf(fields_[i]));
    }
  }

  // Bytes held: the text, the arena and the field tables.
  size_t MemoryBytes() const;

  // Empties the store and hands back the text it was loaded with as a
  // std::string (empty after a load of a mapped file): a reader of pieces
  // fills the same buffer again instead of allocating, and faulting in,
  // a new one per piece.
  std::string ReleaseText();

 private:
  class Builder;
  // 12 bytes per member: an index holds tens of members per record.
  struct Field {
    uint32_t data = 0;    // offset of the text, or index into integers_
    uint32_t length = 0;  // length of the text
    uint32_t tag = 0;     // key id, kind and place (see the k...Bits below)
    uint32_t key() const { return tag & kKeyMask; }
    uint8_t kind() const { return static_cast<uint8_t>((tag >> kKindShift) & 3); }
    bool in_arena() const { return (tag & kArenaBit) != 0; }
  };
  static constexpr uint32_t kKeyMask = (1u << 24) - 1;
  static constexpr int kKindShift = 24;
  static constexpr uint32_t kArenaBit = 1u << 26;

  bool Parse(PackagesIndexForm form, std::string_view repo_name, std::string_view repo_url,
             std::string_view language, ProgressNotification* progress);
  PackagesIndexValue ValueOf(const Field& field) const;
  uint32_t KeyId(std::string_view key);

  PackagesIndexForm form_ = PackagesIndexForm::kLoose;
  uint64_t serial_ = 0;
  // The index text: one of the two below.
  std::string_view text_;
  std::string owned_text_;
  MappedFile mapped_text_;
  std::string arena_;
  std::vector<int64_t> integers_;
  std::deque<std::string> keys_;
  std::unordered_map<std::string_view, uint32_t> key_ids_;  // views into keys_
  std::vector<Field> fields_;
  // Record i holds fields_[record_starts_[i], record_starts_[i + 1]).
  std::vector<uint32_t> record_starts_;
  // Per record: offset and size of its lines in text_.
  std::vector<std::pair<uint32_t, uint32_t>> record_texts_;
};

// The text of a packages index file read in pieces that end where a
// record ends (after an empty line), so that a large index is parsed and
// filtered without ever being held, or mapped, whole. Parsed one after the
// other, the pieces give the records the whole text gives. A piece holds
// at least `piece_size` bytes, except the last, and more when one record
// is longer.
class PackagesIndexPieces {
 public:
  // Opens `path`, a regular file of at most `kind.max_size` bytes. Throws
  // EFOpenError naming the file otherwise.
  PackagesIndexPieces(const std::string& path, const FileKind& kind, size_t piece_size);
  // Reads up to `want` bytes into `out`: how many it read, 0 only at the
  // end of the text. Throws when the text cannot be read.
  using Reader = std::function<size_t(char* out, size_t want)>;
  // The text `read` gives, `name` standing for it in messages; `size` is
  // what it is expected to hold (the reads do not depend on it), and
  // `kind` bounds what it may hold.
  PackagesIndexPieces(std::string name, const FileKind& kind, size_t piece_size, uint64_t size, Reader read);
  // A text that comes into memory a part at a time, where it stays, as it
  // is, while the pieces are read: `wait(want)` waits until its first
  // `want` bytes are there and gives a view of them (of more, when more
  // came); it throws when they never will be.
  using HeldText = std::function<std::string_view(uint64_t want)>;
  // The text `held` gives, of `size` bytes, handed out as views into it
  // (NextView), never copied; the other arguments as above.
  PackagesIndexPieces(std::string name, const FileKind& kind, size_t piece_size, uint64_t size, HeldText held);

  // The next piece; false when the whole text was handed out. Throws
  // EFOpenError naming the file when a read fails or the file grew past
  // its bound. The buffer `piece` holds on entry (a piece handed out
  // before, say) is reused for the reads that follow.
  bool Next(std::string& piece);
  // For a text held in memory (HeldText): the next piece, a view into
  // it; false when the whole text was handed out.
  bool NextView(std::string_view& piece);
  bool held() const { return static_cast<bool>(held_); }
  uint64_t size() const { return size_; }  // of the file when opened, or as given
  uint64_t read() const { return read_; }

 private:
  // Appends up to a piece of the file to rest_.
  void ReadMore();
  static constexpr size_t kEndProbe = 64 * 1024;

  std::string path_;
  FileKind kind_;
  size_t piece_size_;
  UniqueFd fd_;
  Reader reader_;  // instead of fd_
  HeldText held_;  // instead of both
  uint64_t size_ = 0;
  uint64_t read_ = 0;
  bool at_end_ = false;
  // Read, not handed out yet: its first rest_size_ bytes, in which no
  // record ends. The bytes past them are room for the next read.
  std::string rest_;
  size_t rest_size_ = 0;
};

// The pieces of a PackagesIndexPieces, each read and parsed into a store on
// a thread of its own ahead of the caller: while the caller works on a
// piece and hands the one before to be written, the next two are read and
// parsed. Four pieces are held at a time (kSlots), which bounds the memory
// of a build to about four pieces. The stores
// hold what PackagesIndexStore::Load of each piece holds; a piece whose
// parse stopped early ends the text, as it ends a parse of the whole.
class ParsedIndexPieces {
 public:
  // `done(end)`, when given, hears that every piece of the text before
  // `end` was handed back (a text held in memory may give back what lies
  // there); called from the thread that hands back.
  ParsedIndexPieces(PackagesIndexPieces pieces, PackagesIndexForm form, std::string repo_name,
                    std::string repo_url, std::string language, std::function<void(uint64_t end)> done = {});
  // Stops the thread once the read it is in returns.
  ~ParsedIndexPieces();
  ParsedIndexPieces(const ParsedIndexPieces&) = delete;
  ParsedIndexPieces& operator=(const ParsedIndexPieces&) = delete;

  // The next piece parsed, valid until it is handed back; null at the
  // end. Raises what reading or parsing it raised. While the caller holds
  // fewer than kSlots pieces the next is parsed; while it holds kSlots none
  // is, so a caller holding that many waits here for ever.
  const PackagesIndexStore* Next();
  // Gives `store`, from Next, back for a piece to come.
  void HandBack(const PackagesIndexStore* store);
  // The text's size as PackagesIndexPieces gives it, and its bytes in the
  // pieces handed out so far.
  uint64_t size() const { return size_; }
  uint64_t read() const { return read_; }

 private:
  static constexpr int kSlots = 4;
  struct Slot {
    PackagesIndexStore store;
    uint64_t start = 0;  // of the text, where this piece starts
    uint64_t read = 0;   // of the text, up to the end of this piece
  };
  void Run();

  PackagesIndexPieces pieces_;  // the thread's own
  const PackagesIndexForm form_;
  const std::string repo_name_;
  const std::string repo_url_;
  const std::string language_;
  const uint64_t size_;
  uint64_t read_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Slot>> free_;
  std::deque<std::unique_ptr<Slot>> ready_;
  std::vector<std::unique_ptr<Slot>> handed_out_;
  std::function<void(uint64_t end)> done_;
  uint64_t done_upto_ = 0;                               // of the text, the pieces handed back
  std::vector<std::pair<uint64_t, uint64_t>> handed_back_;  // pieces past done_upto_: start, end
  bool ended_ = false;  // the thread read its last piece, failed or stopped
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace kavo
