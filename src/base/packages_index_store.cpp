#include "base/packages_index_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/errors.h"
#include "platform/format.h"
#include "resources/files_messages.h"

namespace kavo {

class PackagesIndexStore::Builder : public PackagesIndexSink {
 public:
  explicit Builder(PackagesIndexStore& store) : store_(store) { store_.record_starts_.push_back(0); }

  static std::array<uint32_t, 256> MakeNoKeys() {
    std::array<uint32_t, 256> keys;
    keys.fill(kNoKey);
    return keys;
  }

  void Put(std::string_view key, const PackagesIndexValue& value) override {
    Field field;
    const uint32_t key_id = KeyIdAt(store_.fields_.size() - store_.record_starts_.back(), key);
    uint32_t tag = key_id | (static_cast<uint32_t>(value.kind) << kKindShift);
    if (value.kind == PackagesIndexValue::kInteger) {
      field.data = Checked(store_.integers_.size());
      store_.integers_.push_back(value.integer);
    } else if (value.kind == PackagesIndexValue::kText) {
      field.length = static_cast<uint32_t>(value.text.size());
      if (value.in_source) {
        field.data = static_cast<uint32_t>(value.text.data() - store_.text_.data());
      } else {
        tag |= kArenaBit;
        field.data = ArenaCopy(key_id, value.text);
      }
    }
    field.tag = tag;
    auto& fields = store_.fields_;
    // A key seen before in this record (rare) is searched for and replaced.
    const uint32_t record = static_cast<uint32_t>(store_.record_starts_.size());
    if (key_id >= seen_in_record_.size()) seen_in_record_.resize(key_id + 1, 0);
    if (seen_in_record_[key_id] == record) {
      for (size_t i = store_.record_starts_.back(); i < fields.size(); ++i) {
        if (fields[i].key() == key_id) {
          fields[i] = field;
          return;
        }
      }
    }
    seen_in_record_[key_id] = record;
    fields.push_back(field);
  }

  std::optional<PackagesIndexValue> Find(std::string_view key) const override {
    const auto it = store_.key_ids_.find(key);
    if (it == store_.key_ids_.end()) return std::nullopt;
    const auto& fields = store_.fields_;
    for (size_t i = store_.record_starts_.back(); i < fields.size(); ++i) {
      if (fields[i].key() == it->second) return store_.ValueOf(fields[i]);
    }
    return std::nullopt;
  }

  void RecordText(std::string_view text) override {
    store_.record_texts_.emplace_back(static_cast<uint32_t>(text.data() - store_.text_.data()),
                                      Checked(text.size()));
  }

  void CloseRecord() override { store_.record_starts_.push_back(Checked(store_.fields_.size())); }

 private:
  static uint32_t Checked(size_t n) {
    if (n > UINT32_MAX) throw EKavoException("The packages index is too large to be kept");
    return static_cast<uint32_t>(n);
  }

  // A text that is not a view into the index text: a value of several
  // lines, an added member, a member copied from another. The same bytes as
  // the last copy made for that key (the repository's name and URL in every
  // record) or bytes of the arena itself are shared, not copied again.
  uint32_t ArenaCopy(uint32_t key_id, std::string_view text) {
    const std::string_view arena = store_.arena_;
    if (!arena.empty() && text.data() >= arena.data() && text.data() + text.size() <= arena.data() + arena.size()) {
      return static_cast<uint32_t>(text.data() - arena.data());
    }
    if (key_id < last_copy_.size()) {
      const auto [offset, length] = last_copy_[key_id];
      if (length == text.size() && arena.substr(offset, length) == text) return offset;
    } else {
      last_copy_.resize(key_id + 1, {0, UINT32_MAX});
    }
    const uint32_t offset = Checked(store_.arena_.size());
    Checked(store_.arena_.size() + text.size());
    store_.arena_.append(text);
    last_copy_[key_id] = {offset, static_cast<uint32_t>(text.size())};
    return offset;
  }

  // Records of an index list their members in much the same order: the key
  // at a position is most often the one the previous record had there,
  // which a comparison confirms faster than a hash lookup.
  uint32_t KeyIdAt(size_t position, std::string_view key) {
    if (position < predicted_.size() && store_.keys_[predicted_[position]] == key) return predicted_[position];
    const uint32_t id = RecentKeyId(key);
    if (position >= predicted_.size()) predicted_.resize(position + 1);
    predicted_[position] = id;
    return id;
  }

  // An index has a few dozen member names: most are found in a small
  // table by their length and end bytes, without hashing the whole name.
  uint32_t RecentKeyId(std::string_view key) {
    const size_t slot =
        key.empty() ? 0
                    : (key.size() * 31 + static_cast<uint8_t>(key.front()) * 7 + static_cast<uint8_t>(key.back())) &
                          (recent_.size() - 1);
    uint32_t& cached = recent_[slot];
    if (cached != kNoKey && store_.keys_[cached] == key) return cached;
    cached = store_.KeyId(key);
    return cached;
  }

  static constexpr uint32_t kNoKey = UINT32_MAX;
  PackagesIndexStore& store_;
  std::array<uint32_t, 256> recent_ = MakeNoKeys();
  std::vector<uint32_t> predicted_;  // per position in a record: a key id
  // Per key id: the number of the record (record_starts_.size() while it is
  // built) that last stored it.
  std::vector<uint32_t> seen_in_record_;
  std::vector<std::pair<uint32_t, uint32_t>> last_copy_;  // per key id: offset, length
};

namespace {

// The offset just past the last empty line of `text` that starts at or
// after `from` (a line end, LF or CR LF, at the start of a line: where a
// record ends); 0 when there is none.
size_t PastLastEmptyLine(std::string_view text, size_t from) {
  for (size_t lf = text.size(); lf > from;) {
    lf = text.rfind('\n', lf - 1);
    if (lf == std::string_view::npos || lf < from) return 0;
    size_t line = lf;
    if (line > 0 && text[line - 1] == '\r') --line;
    if (line == 0 || text[line - 1] == '\n') return lf + 1;
  }
  return 0;
}

// The number of lines of `text` (line ends + 1). memchr skips a line in
// one vectorised step, where a byte-wise count (std::count does not
// vectorise here) costs twice as much over an index of 100 MB.
size_t LineCount(std::string_view text) {
  size_t count = 1;
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
    ++count;
  return count;
}

}  // namespace

bool PackagesIndexStore::Load(std::string text, PackagesIndexForm form, std::string_view repo_name,
                              std::string_view repo_url, std::string_view language,
                              ProgressNotification* progress) {
  mapped_text_.Reset();
  owned_text_ = std::move(text);
  text_ = owned_text_;
  return Parse(form, repo_name, repo_url, language, progress);
}

bool PackagesIndexStore::Load(MappedFile text, PackagesIndexForm form, std::string_view repo_name,
                              std::string_view repo_url, std::string_view language,
                              ProgressNotification* progress) {
  owned_text_.clear();
  owned_text_.shrink_to_fit();
  mapped_text_ = std::move(text);
  text_ = mapped_text_.view();
  return Parse(form, repo_name, repo_url, language, progress);
}

bool PackagesIndexStore::LoadView(std::string_view text, PackagesIndexForm form, std::string_view repo_name,
                                  std::string_view repo_url, std::string_view language,
                                  ProgressNotification* progress) {
  mapped_text_.Reset();
  owned_text_.clear();
  text_ = text;
  return Parse(form, repo_name, repo_url, language, progress);
}

bool PackagesIndexStore::Parse(PackagesIndexForm form, std::string_view repo_name, std::string_view repo_url,
                               std::string_view language, ProgressNotification* progress) {
  static std::atomic<uint64_t> serials{0};
  serial_ = ++serials;
  form_ = form;
  arena_.clear();
  integers_.clear();
  keys_.clear();
  key_ids_.clear();
  fields_.clear();
  record_starts_.clear();
  record_texts_.clear();
  // Every member read starts a line, and the parser adds at most three
  // ("_repo", "_repo_url", "_localized_description") to each record: with
  // a quarter more than the line count the field table of an index whose
  // records hold a dozen lines or more is allocated once, instead of
  // doubling (and copying 20 MB) while the index is read. Pages of the
  // reserve never written are never touched.
  // A store loaded again (a piece of a text read in pieces) keeps the room
  // of its last load: counting the lines of each piece would read every
  // byte once more.
  if (fields_.capacity() == 0) {
    const size_t lines = LineCount(text_);
    fields_.reserve(lines + lines / 4);
  }
  bool whole = false;
  try {
    Builder builder(*this);
    whole = ParsePackagesIndexInto(builder, form, text_, repo_name, repo_url, language, progress);
  } catch (...) {
    text_ = {};
    owned_text_.clear();
    mapped_text_.Reset();
    arena_.clear();
    fields_.clear();
    record_starts_.clear();
    record_texts_.clear();
    throw;
  }
  // A whole index gives back what its tables reserved; the tables of a
  // piece keep it for the next.
  if (!mapped_text_.view().empty()) {
    integers_.shrink_to_fit();
    record_starts_.shrink_to_fit();
    record_texts_.shrink_to_fit();
    arena_.shrink_to_fit();
  }
  return whole;
}

PackagesIndexPieces::PackagesIndexPieces(const std::string& path, const FileKind& kind, size_t piece_size)
    : path_(path), kind_(kind), piece_size_(std::max<size_t>(piece_size, 1)) {
  struct stat st {};
  fd_ = OpenRegularFile(path, &st);
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ > kind.max_size) {
    throw FileTooLargeError(path, kind);
  }
}

PackagesIndexPieces::PackagesIndexPieces(std::string name, const FileKind& kind, size_t piece_size, uint64_t size,
                                         Reader read)
    : path_(std::move(name)),
      kind_(kind),
      piece_size_(std::max<size_t>(piece_size, 1)),
      reader_(std::move(read)),
      size_(size) {}

PackagesIndexPieces::PackagesIndexPieces(std::string name, const FileKind& kind, size_t piece_size, uint64_t size,
                                         HeldText held)
    : path_(std::move(name)),
      kind_(kind),
      piece_size_(std::max<size_t>(piece_size, 1)),
      held_(std::move(held)),
      size_(size) {
  if (size_ > kind.max_size) throw FileTooLargeError(path_, kind_);
}

bool PackagesIndexPieces::NextView(std::string_view& piece) {
  if (read_ >= size_) return false;
  // As Next cuts a text read a piece at a time: after the last empty line
  // of a piece's bytes, or of more when one record is longer.
  size_t searched = 0;
  for (uint64_t window = piece_size_;; window += piece_size_) {
    const uint64_t want = std::min<uint64_t>(read_ + window, size_);
    const std::string_view rest = held_(want).substr(static_cast<size_t>(read_), static_cast<size_t>(want - read_));
    const size_t cut = want == size_ ? rest.size() : PastLastEmptyLine(rest, searched);
    if (cut > 0) {
      piece = rest.substr(0, cut);
      read_ += cut;
      return true;
    }
    searched = rest.size();
  }
}

bool PackagesIndexPieces::Next(std::string& piece) {
  // Bytes of rest_ before `searched` hold no record end: a record end is
  // found at the line end that completes it, which a later read adds.
  size_t searched = 0;
  for (;;) {
    if (!at_end_ && rest_size_ < piece_size_) {
      ReadMore();
      continue;
    }
    const std::string_view rest(rest_.data(), rest_size_);
    const size_t cut = at_end_ ? rest.size() : PastLastEmptyLine(rest, searched);
    if (cut > 0) {
      // The tail goes to the front of the caller's buffer, which takes
      // over as rest_; the buffer read into is handed out. Neither buffer
      // shrinks: a buffer grown again is filled with zeros only past what
      // it held, and on this path most of a piece would be zeroed only to
      // be overwritten by the read.
      const size_t tail = rest.size() - cut;
      if (piece.size() < tail) piece.resize(tail);
      if (tail > 0) std::memcpy(piece.data(), rest.data() + cut, tail);
      piece.swap(rest_);
      piece.resize(cut);
      rest_size_ = tail;
      return true;
    }
    if (at_end_) return false;
    // One record longer than a piece: read on.
    searched = rest_size_;
    ReadMore();
  }
}

void PackagesIndexPieces::ReadMore() {
  const size_t old = rest_size_;
  // No more than the file holds: the last piece, or a small index, does
  // not touch a whole piece's pages. Once the size seen at the opening is
  // read, a short read finds the end (or what was added since).
  const size_t want = read_ < size_ ? static_cast<size_t>(std::min<uint64_t>(piece_size_, size_ - read_))
                                    : std::min<size_t>(piece_size_, kEndProbe);
  // The two buffers that take turns (rest_ and the piece handed out) are
  // made once, a piece and room for the tail of a record, and serve every
  // later read.
  if (rest_.capacity() < old + want) rest_.reserve(old + want + piece_size_ / 8);
  if (rest_.size() < old + want) rest_.resize(old + want);
  ssize_t n;
  if (reader_) {
    n = static_cast<ssize_t>(reader_(rest_.data() + old, want));
  } else {
    do {
      n = ::read(fd_.get(), rest_.data() + old, want);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    const int err = errno;
    throw EFOpenError(FormatUtf8(kMsgUnableToReadFile, path_, ErrnoText(err)));
  }
  rest_size_ = old + static_cast<size_t>(n);
  read_ += static_cast<uint64_t>(n);
  if (read_ > kind_.max_size) {
    throw FileTooLargeError(path_, kind_);
  }
  if (n == 0) at_end_ = true;
}

ParsedIndexPieces::ParsedIndexPieces(PackagesIndexPieces pieces, PackagesIndexForm form, std::string repo_name,
                                     std::string repo_url, std::string language,
                                     std::function<void(uint64_t end)> done)
    : pieces_(std::move(pieces)),
      form_(form),
      repo_name_(std::move(repo_name)),
      repo_url_(std::move(repo_url)),
      language_(std::move(language)),
      size_(pieces_.size()),
      done_(std::move(done)) {
  for (int i = 0; i < kSlots; ++i) free_.push_back(std::make_unique<Slot>());
  thread_ = std::thread([this] { Run(); });
}

ParsedIndexPieces::~ParsedIndexPieces() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

const PackagesIndexStore* ParsedIndexPieces::Next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
  if (ready_.empty()) {
    if (failure_) std::rethrow_exception(failure_);
    return nullptr;
  }
  handed_out_.push_back(std::move(ready_.front()));
  ready_.pop_front();
  read_ = handed_out_.back()->read;
  return &handed_out_.back()->store;
}

void ParsedIndexPieces::HandBack(const PackagesIndexStore* store) {
  uint64_t done = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(handed_out_.begin(), handed_out_.end(),
                                 [store](const std::unique_ptr<Slot>& slot) { return &slot->store == store; });
    if (it == handed_out_.end()) return;
    if (done_) {
      // Pieces may come back in another order than they went: only the
      // text before every piece still out is done with.
      handed_back_.emplace_back((*it)->start, (*it)->read);
      for (bool moved = true; moved;) {
        moved = false;
        for (auto back = handed_back_.begin(); back != handed_back_.end(); ++back) {
          if (back->first != done_upto_) continue;
          done_upto_ = back->second;
          handed_back_.erase(back);
          moved = true;
          break;
        }
      }
      done = done_upto_;
    }
    free_.push_back(std::move(*it));
    handed_out_.erase(it);
  }
  changed_.notify_all();
  if (done > 0) done_(done);
}

void ParsedIndexPieces::Run() {
  std::exception_ptr failure;
  try {
    for (;;) {
      std::unique_ptr<Slot> slot;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || stop_; });
        if (stop_) break;
        slot = std::move(free_.back());
        free_.pop_back();
      }
      slot->start = pieces_.read();
      bool more;
      if (pieces_.held()) {
        std::string_view piece;
        if (!pieces_.NextView(piece)) break;
        more = slot->store.LoadView(piece, form_, repo_name_, repo_url_, language_);
      } else {
        // The buffer of a piece handed out before takes this one.
        std::string piece = slot->store.ReleaseText();
        if (!pieces_.Next(piece)) break;
        more = slot->store.Load(std::move(piece), form_, repo_name_, repo_url_, language_);
      }
      slot->read = pieces_.read();
      {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(slot));
      }
      changed_.notify_all();
      if (!more) break;
    }
  } catch (...) {
    failure = std::current_exception();  // raised by Next, on the caller's thread
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
  }
  changed_.notify_all();
}

uint32_t PackagesIndexStore::KeyId(std::string_view key) {
  if (const auto it = key_ids_.find(key); it != key_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(keys_.size());
  keys_.emplace_back(key);  // a deque: the views of the map stay valid
  key_ids_.emplace(keys_.back(), id);
  return id;
}

PackagesIndexValue PackagesIndexStore::ValueOf(const Field& field) const {
  switch (field.kind()) {
    case PackagesIndexValue::kInteger:
      return PackagesIndexValue::Integer(integers_[field.data]);
    case PackagesIndexValue::kText: {
      const std::string_view base = field.in_arena() ? std::string_view(arena_) : text_;
      return PackagesIndexValue::Text(base.substr(field.data, field.length), !field.in_arena());
    }
    default:
      return PackagesIndexValue::Null();
  }
}

std::optional<PackagesIndexValue> PackagesIndexStore::Get(size_t record, std::string_view key) const {
  if (record >= size()) return std::nullopt;
  const auto it = key_ids_.find(key);
  if (it == key_ids_.end()) return std::nullopt;
  for (uint32_t i = record_starts_[record]; i < record_starts_[record + 1]; ++i) {
    if (fields_[i].key() == it->second) return ValueOf(fields_[i]);
  }
  return std::nullopt;
}

std::string_view PackagesIndexStore::GetText(size_t record, std::string_view key) const {
  const auto value = Get(record, key);
  if (!value || value->kind != PackagesIndexValue::kText) return {};
  return value->text;
}

Json PackagesIndexStore::RecordToJson(size_t record) const {
  Json result = Json::object();
  if (record >= size()) return result;
  auto& storage = static_cast<Json::object_t::Container&>(result.get_ref<Json::object_t&>());
  storage.reserve(record_starts_[record + 1] - record_starts_[record]);
  for (uint32_t i = record_starts_[record]; i < record_starts_[record + 1]; ++i) {
    const PackagesIndexValue value = ValueOf(fields_[i]);
    Json v;
    if (value.kind == PackagesIndexValue::kInteger) {
      v = value.integer;
    } else if (value.kind == PackagesIndexValue::kText) {
      v = std::string(value.text);
    }
    storage.emplace_back(keys_[fields_[i].key()], std::move(v));
  }
  return result;
}

std::string PackagesIndexStore::ReleaseText() {
  std::string text = std::move(owned_text_);
  owned_text_.clear();
  mapped_text_.Reset();
  text_ = {};
  // The tables keep their room for the next load.
  arena_.clear();
  integers_.clear();
  keys_.clear();
  key_ids_.clear();
  fields_.clear();
  record_starts_.clear();
  record_texts_.clear();
  return text;
}

size_t PackagesIndexStore::MemoryBytes() const {
  return owned_text_.capacity() + mapped_text_.view().size() + arena_.capacity() +
         integers_.capacity() * sizeof(int64_t) +
         fields_.capacity() * sizeof(Field) + record_starts_.capacity() * sizeof(uint32_t) +
         record_texts_.capacity() * sizeof(record_texts_[0]);
}

}  // namespace kavo
