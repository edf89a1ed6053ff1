#include "platform/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/file_tree.h"
#include "platform/format.h"
#include "resources/zip_messages.h"

namespace kavo {

namespace {

constexpr size_t kCopyBlockSize = 64 * 1024;

// A deflated member is inflated here from its compressed bytes rather
// than by libzip (which is asked only why a member is refused); one at
// least this large on a thread of its own while the caller takes what is
// inflated (InflatingReader).
constexpr uint64_t kInflatingReaderMinSize = 1024 * 1024;
std::atomic<bool> inflating_reader_enabled{true};
std::atomic<uint64_t> inflating_thread_min_size{kInflatingReaderMinSize};

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out += '"';
  return out;
}

// libzip's text for its error `code`; `zlib_code`, zlib's error behind a
// ZIP_ER_ZLIB.
std::string LibzipErrorText(int code, int zlib_code = 0) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  if (zlib_code != 0) zip_error_set(&error, code, zlib_code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The member named `name`, ASCII case ignored, an exact match first;
// deleted members (of an archive being changed) are passed over.
std::optional<uint64_t> FindMember(zip_t* archive, std::string_view name) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::optional<uint64_t> folded;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* member = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (!member) continue;
    std::string_view candidate(member);
    if (candidate == name) return static_cast<uint64_t>(i);
    if (!folded && candidate.size() == name.size() &&
        std::equal(candidate.begin(), candidate.end(), name.begin(), [](char a, char b) {
          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
          return lower(a) == lower(b);
        }))
      folded = static_cast<uint64_t>(i);
  }
  return folded;
}

}  // namespace

struct ZipReader::State {
  std::string name;
  zip_t* archive = nullptr;
  // A second descriptor on the very file libzip reads, for the layout
  // reader.
  UniqueFd raw_fd;
  uint64_t size = 0;
  // The bytes of an archive opened from memory; libzip reads them in place,
  // so they live on the heap where moving the reader does not move them.
  std::unique_ptr<std::string> memory;
  ZipProgressCallback progress;
  // The outcome of the layout walk, once walked.
  std::optional<ZipLayout> layout;
  std::optional<EZipLayoutError> layout_refusal;

  ~State() {
    if (archive) zip_discard(archive);
  }

  // Reads `length` bytes at `offset` of the archive's bytes; false when
  // they are not all there.
  bool ReadAt(uint64_t offset, uint64_t length, std::string& out) const {
    if (offset > size || length > size - offset) return false;
    out.resize(static_cast<size_t>(length));
    if (memory) {
      std::memcpy(out.data(), memory->data() + offset, static_cast<size_t>(length));
      return true;
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n =
          ::pread(raw_fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string MemberName(uint64_t index) const {
    const char* name = zip_get_name(archive, index, 0);
    return name ? name : "#" + std::to_string(index);
  }
};

ZipReader::ZipReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

ZipReader ZipReader::OpenFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in the place of a package must not block the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw EFOpenError("Unable to open zip file " + Quoted(path) + ": " + ErrnoText(errno));
  return OpenDescriptor(fd.get(), path);
}

ZipReader ZipReader::OpenDescriptor(int fd, std::string name) {
  auto fail = [&](const std::string& why) {
    return EZipError("Unable to open zip file " + Quoted(name) + ": " + why);
  };
  // What this machine could not do (a folder or a device in the file's
  // place, a full descriptor table, no memory) is no verdict on the
  // archive's bytes: it keeps the class of a local failure, so that a
  // caller never reports it as a refused file.
  auto local_failure = [&](const std::string& why) {
    return EFOpenError("Unable to open zip file " + Quoted(name) + ": " + why);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw local_failure(ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) throw local_failure(ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) throw local_failure("it is not a regular file");
  // libzip takes an empty file for an empty archive; it is no archive.
  if (st.st_size == 0) throw fail(LibzipErrorText(ZIP_ER_NOZIP));

  auto state = std::make_shared<State>();
  state->name = name;
  state->size = static_cast<uint64_t>(st.st_size);
  state->raw_fd = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (state->raw_fd.get() < 0) throw local_failure(ErrnoText(errno));
  UniqueFd libzip_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (libzip_fd.get() < 0) throw local_failure(ErrnoText(errno));
  // From the first byte, whatever the caller's offset.
  if (::lseek(libzip_fd.get(), 0, SEEK_SET) != 0) throw local_failure(ErrnoText(errno));
  int code = 0;
  state->archive = zip_fdopen(libzip_fd.get(), 0, &code);
  if (!state->archive) {
    if (code == ZIP_ER_MEMORY || code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_TELL ||
        code == ZIP_ER_OPEN)
      throw local_failure(LibzipErrorText(code));
    throw fail(LibzipErrorText(code));
  }
  libzip_fd.Release();  // libzip owns it now
  return ZipReader(std::move(state));
}

ZipReader ZipReader::OpenMemory(std::string data, std::string display_name) {
  auto fail = [&](const std::string& why) {
    return EZipError("Unable to open zip file " + Quoted(display_name) + ": " + why);
  };
  if (data.empty()) throw fail(LibzipErrorText(ZIP_ER_NOZIP));
  auto state = std::make_shared<State>();
  state->name = std::move(display_name);
  state->memory = std::make_unique<std::string>(std::move(data));
  state->size = state->memory->size();

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(state->memory->data(), state->size, 0, &error);
  if (!source) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw fail(why);
  }
  state->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!state->archive) {
    zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw EZipError("Unable to open zip file " + Quoted(state->name) + ": " + why);
  }
  zip_error_fini(&error);
  return ZipReader(std::move(state));
}

const std::string& ZipReader::Name() const { return state_->name; }

int ZipReader::Descriptor() const { return state_->memory ? -1 : state_->raw_fd.get(); }

uint64_t ZipReader::Count() const {
  zip_int64_t count = zip_get_num_entries(state_->archive, 0);
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

ZipEntry ZipReader::Entry(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(state_->archive, index, 0, &st) != 0)
    throw EZipError("Unable to read member #" + std::to_string(index) + " of zip file " +
                    Quoted(state_->name) + ": " + zip_strerror(state_->archive));
  ZipEntry entry;
  entry.index = index;
  if (st.valid & ZIP_STAT_NAME) entry.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) entry.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) entry.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) entry.compression_method = st.comp_method;
  if (st.valid & ZIP_STAT_CRC) entry.crc = st.crc;
  if (st.valid & ZIP_STAT_MTIME) entry.mtime = st.mtime;

  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(state_->archive, index, 0, &opsys, &attributes) != 0)
    throw EZipError("Unable to read the attributes of " + Quoted(entry.name) + " in zip file " +
                    Quoted(state_->name) + ": " + zip_strerror(state_->archive));
  const auto high = static_cast<mode_t>(attributes >> 16);
  if (opsys == ZIP_OPSYS_UNIX) entry.unix_mode = high;
  // Whatever system the archive claims to come from: a member marked as a
  // link is one to refuse, not to guess about.
  entry.is_symlink = (high & S_IFMT) == S_IFLNK;
  return entry;
}

std::vector<ZipEntry> ZipReader::Entries() const {
  std::vector<ZipEntry> entries;
  const uint64_t count = Count();
  entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) entries.push_back(Entry(i));
  return entries;
}

std::optional<uint64_t> ZipReader::Find(std::string_view name) const {
  return FindMember(state_->archive, name);
}

void ZipReader::SetProgress(ZipProgressCallback callback) { state_->progress = std::move(callback); }

namespace {

// Maps the progress within one member onto the caller's range
// [base, base + span) and calls the callback only when the percentage
// moved, so a large member does not flood it.
class MemberProgress {
 public:
  MemberProgress(const ZipProgressCallback& callback, std::string description, double base, double span,
                 uint64_t size)
      : callback_(callback), description_(std::move(description)), base_(base), span_(span), size_(size) {}

  void Report(uint64_t done) {
    if (!callback_) return;
    const double within =
        size_ == 0 ? 0.0 : static_cast<double>(std::min(done, size_)) / static_cast<double>(size_);
    // The member's end is not the operation's end: stay below it.
    const double fraction = std::min(base_ + span_ * within, std::nextafter(base_ + span_, 0.0));
    const int percent = static_cast<int>(fraction * 100);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    callback_(fraction, description_);
  }

 private:
  const ZipProgressCallback& callback_;
  std::string description_;
  double base_;
  double span_;
  uint64_t size_;
  int last_percent_ = -1;
};


struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A deflated member is one deflate stream whose end marker ends its
// compressed bytes. libzip stops inflating at the marker, whatever follows
// it, and takes an early end of the bytes for the end of the stream; a
// reader that streams the archive goes on after the marker and finds what
// follows there (a whole member, unsigned), and unzip refuses a stream
// that does not end. Both readings below refuse either.
constexpr std::string_view kBytesAfterDeflateStream = "bytes follow the end of its deflate stream";
constexpr std::string_view kDeflateStreamWithoutEnd = "its deflate stream has no end marker";

// Inflates a deflated member as libzip does, from the compressed bytes
// libzip gives (ZIP_FL_COMPRESSED), a block of output at a time: to the
// stream's end marker, which must end the bytes. The caller checks the
// CRC, then the size, that the central directory gives, and has a member
// it refuses read again as libzip reads it, for libzip's reason.
class RawMemberInflater {
 public:
  // `raw`: the member open with ZIP_FL_COMPRESSED; `input_size`: the bytes
  // read from it at a time.
  RawMemberInflater(zip_file_t* raw, size_t input_size)
      : raw_(raw), input_(std::make_unique_for_overwrite<char[]>(input_size)), input_size_(input_size) {}
  ~RawMemberInflater() {
    if (init_ == Z_OK) inflateEnd(&stream_);
  }
  RawMemberInflater(const RawMemberInflater&) = delete;
  RawMemberInflater& operator=(const RawMemberInflater&) = delete;

  // Fills `out` (`capacity` bytes) with what the stream holds next, as far
  // as it goes: `produced` bytes, and `ended` once the stream ended where
  // the bytes end. Empty, or why the member is refused.
  std::string Fill(char* out, size_t capacity, size_t& produced, bool& ended) {
    produced = 0;
    ended = false;
    if (init_ != Z_OK) return LibzipErrorText(ZIP_ER_ZLIB, init_);
    z_stream& stream = stream_;
    while (produced < capacity) {
      if (stream.avail_in == 0 && !input_ended_ && !Read(input_size_)) return zip_file_strerror(raw_);
      stream.next_out = reinterpret_cast<Bytef*>(out + produced);
      stream.avail_out = static_cast<uInt>(capacity - produced);
      const int rc = inflate(&stream, Z_SYNC_FLUSH);
      produced = capacity - stream.avail_out;
      if (rc == Z_STREAM_END) {
        if (stream.avail_in == 0 && !input_ended_ && !Read(1)) return zip_file_strerror(raw_);
        if (!input_ended_ || stream.avail_in > 0) return std::string(kBytesAfterDeflateStream);
        ended = true;
        return {};
      }
      if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
        if (input_ended_) return std::string(kDeflateStreamWithoutEnd);
      } else if (rc != Z_OK) {
        return LibzipErrorText(ZIP_ER_ZLIB, rc);
      }
    }
    return {};
  }

 private:
  // Up to `length` more compressed bytes; false when libzip fails.
  bool Read(size_t length) {
    const zip_int64_t n = zip_fread(raw_, input_.get(), length);
    if (n < 0) return false;
    input_ended_ = n == 0;
    stream_.next_in = reinterpret_cast<Bytef*>(input_.get());
    stream_.avail_in = static_cast<uInt>(n);
    return true;
  }

  zip_file_t* raw_;
  // A raw deflate stream (no zlib or gzip wrapping, as zip members hold
  // them); `init_` is zlib's answer to its set-up.
  z_stream stream_{};
  int init_ = inflateInit2(&stream_, -MAX_WBITS);
  std::unique_ptr<char[]> input_;
  size_t input_size_;
  bool input_ended_ = false;
};

// Inflates a deflated member (RawMemberInflater) on a thread of its own
// while the caller's thread checks the CRC of what was inflated and hands
// it on (to be written, most often).
class InflatingReader {
 public:
  // `raw`: the member open with ZIP_FL_COMPRESSED, read by the inflating
  // thread only until Next reports the end.
  explicit InflatingReader(zip_file_t* raw) : raw_(raw) {
    thread_ = std::thread([this] { Inflate(); });
  }
  ~InflatingReader() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  InflatingReader(const InflatingReader&) = delete;
  InflatingReader& operator=(const InflatingReader&) = delete;

  // The next block inflated; empty at the end of the stream. Throws the
  // reason (libzip's text) as a runtime_error when the inflating failed.
  // The block stays valid until the next call.
  std::string_view Next() {
    std::unique_lock lock(mutex_);
    if (taken_) {
      // The block handed out last is free again.
      taken_ = false;
      ++consumed_;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return filled_ > consumed_ || finished_; });
    if (filled_ > consumed_) {
      taken_ = true;
      const Slot& slot = slots_[consumed_ % kSlots];
      return std::string_view(slot.data.get(), slot.size);
    }
    if (!failure_.empty()) throw std::runtime_error(failure_);
    return {};
  }

 private:
  static constexpr size_t kSlots = 4;
  static constexpr size_t kSlotSize = 256 * 1024;
  struct Slot {
    std::unique_ptr<char[]> data{new char[kSlotSize]};
    size_t size = 0;
  };

  // On the inflating thread.
  void Inflate() {
    std::string failure;
    try {
      failure = InflateAll();
    } catch (const std::exception& e) {
      failure = e.what();  // memory, most likely
    }
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
    finished_ = true;
    changed_.notify_all();
  }

  // Empty when the stream ended (or was stopped), else why it failed.
  std::string InflateAll() {
    RawMemberInflater inflater(raw_, kCopyBlockSize);
    for (bool ended = false; !ended;) {
      Slot* slot;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || filled_ - consumed_ < kSlots; });
        if (stopped_) return {};
        slot = &slots_[filled_ % kSlots];
      }
      if (std::string failure = inflater.Fill(slot->data.get(), kSlotSize, slot->size, ended); !failure.empty())
        return failure;
      std::lock_guard lock(mutex_);
      if (slot->size > 0) ++filled_;
      changed_.notify_all();
    }
    return {};
  }

  zip_file_t* raw_;
  Slot slots_[kSlots];
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t filled_ = 0;    // blocks inflated so far
  uint64_t consumed_ = 0;  // blocks the caller is done with
  bool taken_ = false;     // the caller holds block `consumed_`
  bool finished_ = false;
  bool stopped_ = false;
  std::string failure_;
  std::thread thread_;
};

// Inflates a deflated member (RawMemberInflater) into the caller's room,
// which holds its declared size, on a thread of its own, while the
// caller's thread takes each part inflated straight from the room (its
// CRC, then the caller's use): nothing is copied between the two. A
// stream that goes on past the room is refused.
class RoomInflater {
 public:
  // `raw`: the member open with ZIP_FL_COMPRESSED, read by the inflating
  // thread only until Next reports the end.
  RoomInflater(zip_file_t* raw, char* room, uint64_t size) : raw_(raw), room_(room), size_(size) {
    thread_ = std::thread([this] { Inflate(); });
  }
  ~RoomInflater() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  RoomInflater(const RoomInflater&) = delete;
  RoomInflater& operator=(const RoomInflater&) = delete;

  // What was inflated since the last call, in the room; empty at the end
  // of the stream. Throws the reason (libzip's text) as a runtime_error
  // when the inflating failed.
  std::string_view Next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inflated_ > taken_ || finished_; });
    if (inflated_ > taken_) {
      const std::string_view block(room_ + taken_, static_cast<size_t>(inflated_ - taken_));
      taken_ = inflated_;
      lock.unlock();
      changed_.notify_all();  // the inflating thread may wait for the caller
      return block;
    }
    if (!failure_.empty()) throw std::runtime_error(failure_);
    return {};
  }

  // The whole member into `room` on the caller's thread, `progress(bytes
  // inflated so far)` after each part: empty when the stream ended with
  // the room full, else why the member is refused. `stopped` (when given)
  // ends it early, with no failure.
  static std::string InflateAll(zip_file_t* raw, char* room, uint64_t size,
                                const std::function<void(uint64_t)>& progress,
                                const std::function<bool()>& stopped = {}) {
    RawMemberInflater inflater(raw, kCopyBlockSize);
    uint64_t at = 0;
    for (bool ended = false; !ended;) {
      if (stopped && stopped()) return {};
      size_t produced = 0;
      if (at == size) {
        // The room is full: the stream must end here.
        char probe;
        if (std::string failure = inflater.Fill(&probe, 1, produced, ended); !failure.empty()) return failure;
        if (produced > 0) return "its content is larger than the " + std::to_string(size) + " bytes its header declares";
        continue;
      }
      const size_t step = static_cast<size_t>(std::min<uint64_t>(kStep, size - at));
      if (std::string failure = inflater.Fill(room + at, step, produced, ended); !failure.empty()) return failure;
      at += produced;
      if (produced > 0) progress(at);
    }
    if (at < size) return "its content holds " + std::to_string(at) + " bytes, its header declares " + std::to_string(size);
    return {};
  }

 private:
  // What the caller is told of at a time: small enough that what follows
  // the inflating stays close behind it.
  static constexpr size_t kStep = 256 * 1024;
  // How far the inflating runs ahead of what the caller took: the caller
  // may give back what it is done with, and the room then holds about
  // this much more than the caller does.
  static constexpr uint64_t kAhead = uint64_t{4} << 20;

  // On the inflating thread.
  void Inflate() {
    std::string failure;
    try {
      failure = InflateAll(
          raw_, room_, size_,
          [&](uint64_t at) {
            std::unique_lock lock(mutex_);
            inflated_ = at;
            changed_.notify_all();
            changed_.wait(lock, [&] { return stopped_ || inflated_ - taken_ <= kAhead; });
          },
          [&] {
            std::lock_guard lock(mutex_);
            return stopped_;
          });
    } catch (const std::exception& e) {
      failure = e.what();  // memory, most likely
    }
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(failure);
      finished_ = true;
    }
    changed_.notify_all();
  }

  zip_file_t* raw_;
  char* room_;
  uint64_t size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t inflated_ = 0;  // bytes of the room inflated
  uint64_t taken_ = 0;     // bytes the caller took
  bool finished_ = false;
  bool stopped_ = false;
  std::string failure_;
  std::thread thread_;
};

// Reads `file`, opened by libzip to inflate the member, to `sink` in the
// blocks libzip gives; `done` counts them. The reason the member is
// refused, empty when it is read whole.
std::string ReadAsLibzip(zip_file_t* file, bool size_known, uint64_t declared, uint64_t& done,
                         const std::function<void(std::string_view)>& sink, MemberProgress* progress) {
  std::string buffer(kCopyBlockSize, '\0');
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return zip_file_strerror(file);
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (size_known && done > declared)
      return "its content is larger than the " + std::to_string(declared) + " bytes its header declares";
    sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (progress) progress->Report(done);
  }
  // And it gives a member whose compressed size is 0 as empty, whatever
  // its declared size and CRC say, and checks nothing.
  if (size_known && done < declared)
    return "its content holds " + std::to_string(done) + " bytes, its header declares " + std::to_string(declared);
  return {};
}

// Buffer sizes for a member of `size` bytes: no larger than it needs, a
// package may hold thousands of small ones.
size_t BufferFor(uint64_t size) { return static_cast<size_t>(std::min<uint64_t>(kCopyBlockSize - 1, size) + 1); }

// Why the compressed bytes of member `index`, which libzip inflated
// without fault, are not one deflate stream that ends where they end;
// empty when they are. libzip does not tell: they are inflated once more,
// to nothing. What the stream holds before its end is no more than libzip
// gave (and the member declares), whose sizes are `compressed_size` and
// `size` when known.
std::string DeflateStreamEndProblem(zip_t* archive, uint64_t index, std::optional<uint64_t> compressed_size,
                                    std::optional<uint64_t> size) {
  std::unique_ptr<zip_file_t, FileCloser> raw(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
  if (!raw) return zip_strerror(archive);
  RawMemberInflater inflater(raw.get(), compressed_size ? BufferFor(*compressed_size) : kCopyBlockSize);
  const size_t capacity = size ? BufferFor(*size) : kCopyBlockSize;
  const std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(capacity);
  for (bool ended = false; !ended;) {
    size_t produced = 0;
    if (std::string why = inflater.Fill(out.get(), capacity, produced, ended); !why.empty()) return why;
  }
  return {};
}

}  // namespace

void SetInflatingReaderForTesting(bool enabled, uint64_t thread_min_size) {
  inflating_reader_enabled = enabled;
  inflating_thread_min_size = thread_min_size;
}

void ZipReader::ReadEntry(uint64_t index, const std::function<void(std::string_view)>& sink) const {
  ReadEntry(index, sink, 0.0, 1.0);
}

void ZipReader::ReadEntry(uint64_t index, const std::function<void(std::string_view)>& sink, double base,
                          double span) const {
  auto fail = [&](const std::string& why) {
    const std::string member = state_->MemberName(index);
    return EZipMemberError(
        member, why,
        "Unable to read " + Quoted(member) + " from zip file " + Quoted(state_->name) + ": " + why);
  };
  // libzip inflates a member to the end of its compressed stream whatever
  // size its header declares: a member that claims a few bytes could fill
  // the disk. The declared size is the limit.
  zip_stat_t st;
  zip_stat_init(&st);
  const bool size_known = zip_stat_index(state_->archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
  const uint64_t declared = size_known ? st.size : 0;
  std::optional<MemberProgress> progress;
  if (state_->progress) {
    const uint64_t size = declared;
    progress.emplace(state_->progress, "Reading " + Quoted(state_->MemberName(index)) + " from " +
                                           Quoted(state_->name),
                     base, span, size);
    progress->Report(0);
  }
  const bool deflated = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE;
  // libzip's reading, and then whether the stream it inflated ends the
  // member's bytes.
  const auto read_as_libzip = [&](zip_file_t* opened, uint64_t& counted,
                                  const std::function<void(std::string_view)>& to, MemberProgress* report) {
    std::string why = ReadAsLibzip(opened, size_known, declared, counted, to, report);
    if (why.empty() && deflated)
      why = DeflateStreamEndProblem(
          state_->archive, index,
          (st.valid & ZIP_STAT_COMP_SIZE) ? std::optional<uint64_t>(st.comp_size) : std::nullopt,
          size_known ? std::optional<uint64_t>(declared) : std::nullopt);
    return why;
  };
  const bool own_reading = inflating_reader_enabled && size_known && deflated && (st.valid & ZIP_STAT_COMP_SIZE) &&
                           st.comp_size > 0 && (st.valid & ZIP_STAT_CRC) &&
                           (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method == ZIP_EM_NONE;
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(state_->archive, index, own_reading ? ZIP_FL_COMPRESSED : 0));
  if (!file) throw fail(zip_strerror(state_->archive));
  uint64_t done = 0;
  if (own_reading) {
    uint32_t crc = 0;
    // Takes the next block inflated; false when it is more than declared.
    const auto take = [&](std::string_view block) {
      done += block.size();
      if (done > declared) return false;
      crc = static_cast<uint32_t>(libdeflate_crc32(crc, block.data(), block.size()));
      sink(block);
      if (progress) progress->Report(done);
      return true;
    };
    bool refused = false;
    std::string inflate_failure;
    if (declared >= inflating_thread_min_size) {
      // The archive is the inflating thread's until the reader ends.
      InflatingReader reader(file.get());
      for (;;) {
        std::string_view block;
        try {
          block = reader.Next();
        } catch (const std::runtime_error& e) {
          inflate_failure = e.what();
          refused = true;
          break;
        }
        if (block.empty()) break;
        if (!take(block)) {
          refused = true;
          break;
        }
      }
    } else {
      RawMemberInflater inflater(file.get(), BufferFor(st.comp_size));
      const size_t capacity = BufferFor(declared);
      const std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(capacity);
      for (bool ended = false; !ended && !refused;) {
        size_t produced = 0;
        inflate_failure = inflater.Fill(out.get(), capacity, produced, ended);
        refused = !inflate_failure.empty() || (produced > 0 && !take(std::string_view(out.get(), produced)));
      }
    }
    if (!refused && crc == st.crc && done == declared) return;
    // Refused. How much each reading inflates before it meets the damage
    // depends on its rounds, and with it the reason (a member larger than
    // it says and damaged further on is refused for either): the member
    // is read again as libzip reads it, to nothing, and its reason given.
    std::unique_ptr<zip_file_t, FileCloser> again(zip_fopen_index(state_->archive, index, 0));
    if (!again) throw fail(zip_strerror(state_->archive));
    uint64_t counted = 0;
    const std::string why = read_as_libzip(again.get(), counted, [](std::string_view) {}, nullptr);
    if (!why.empty()) throw fail(why);
    // Read whole by libzip only: never so, as the table of damaged
    // archives in the tests shows; refused all the same.
    throw fail(inflate_failure.empty() ? LibzipErrorText(ZIP_ER_CRC) : inflate_failure);
  }
  if (const std::string why = read_as_libzip(file.get(), done, sink, progress ? &*progress : nullptr); !why.empty())
    throw fail(why);
}

std::string ZipReader::ReadEntryToString(uint64_t index) const {
  std::string content;
  ReadEntry(index, [&](std::string_view chunk) { content.append(chunk); });
  return content;
}

void ZipReader::ReadEntryInto(uint64_t index, char* out, uint64_t size,
                              const std::function<void(uint64_t inflated)>& inflated) const {
  const auto fail = [&](const std::string& why) {
    const std::string member = state_->MemberName(index);
    return EZipMemberError(
        member, why, "Unable to read " + Quoted(member) + " from zip file " + Quoted(state_->name) + ": " + why);
  };
  zip_stat_t st;
  zip_stat_init(&st);
  const bool own_reading = inflating_reader_enabled && zip_stat_index(state_->archive, index, 0, &st) == 0 &&
                           (st.valid & ZIP_STAT_SIZE) && st.size == size && (st.valid & ZIP_STAT_COMP_METHOD) &&
                           st.comp_method == ZIP_CM_DEFLATE && (st.valid & ZIP_STAT_COMP_SIZE) &&
                           st.comp_size > 0 && (st.valid & ZIP_STAT_CRC) &&
                           (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method == ZIP_EM_NONE;
  uint64_t done = 0;
  if (!own_reading) {
    // Another method, or sizes the archive does not give: as ReadEntry
    // reads it, into the room.
    ReadEntry(index, [&](std::string_view block) {
      if (block.size() > size - done)
        throw fail("its content is larger than the " + std::to_string(size) + " bytes expected");
      std::memcpy(out + done, block.data(), block.size());
      done += block.size();
      if (inflated) inflated(done);
    });
    if (done != size)
      throw fail("its content holds " + std::to_string(done) + " bytes, where " + std::to_string(size) +
                 " were expected");
    return;
  }
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(state_->archive, index, ZIP_FL_COMPRESSED));
  if (!file) throw fail(zip_strerror(state_->archive));
  uint32_t crc = 0;
  // Takes what was inflated after `done`, in the room: its CRC, then the
  // caller's turn (which may throw: that ends the reading).
  const auto take = [&](std::string_view block) {
    crc = static_cast<uint32_t>(libdeflate_crc32(crc, block.data(), block.size()));
    done += block.size();
    if (inflated) inflated(done);
  };
  std::string inflate_failure;
  bool refused = false;
  if (size >= inflating_thread_min_size) {
    // The archive is the inflating thread's until the reader ends.
    RoomInflater reader(file.get(), out, size);
    for (;;) {
      std::string_view block;
      try {
        block = reader.Next();
      } catch (const std::runtime_error& e) {
        inflate_failure = e.what();
        refused = true;
        break;
      }
      if (block.empty()) break;
      take(block);
    }
  } else {
    inflate_failure = RoomInflater::InflateAll(file.get(), out, size, [&](uint64_t at) {
      take(std::string_view(out + done, static_cast<size_t>(at - done)));
    });
    refused = !inflate_failure.empty();
  }
  if (!refused && crc == st.crc && done == size) return;
  // Refused: for libzip's reason, as ReadEntry gives it.
  std::unique_ptr<zip_file_t, FileCloser> again(zip_fopen_index(state_->archive, index, 0));
  if (!again) throw fail(zip_strerror(state_->archive));
  uint64_t counted = 0;
  std::string why = ReadAsLibzip(again.get(), true, size, counted, [](std::string_view) {}, nullptr);
  if (why.empty())
    why = DeflateStreamEndProblem(state_->archive, index, std::optional<uint64_t>(st.comp_size),
                                  std::optional<uint64_t>(size));
  throw fail(why.empty() ? (inflate_failure.empty() ? LibzipErrorText(ZIP_ER_CRC) : inflate_failure) : why);
}

std::vector<std::string> ZipReader::StoredNames() const {
  const State& s = *state_;
  if (s.layout) {
    std::vector<std::string> names;
    for (const ZipLayoutMember& member : s.layout->members) names.push_back(member.name);
    return names;
  }
  // A Unicode-path field may stand in for the stored name in libzip: only
  // names without one can be compared.
  std::optional<std::vector<std::string>> names = ReadZipStoredNames(
      [&s](uint64_t offset, uint64_t length, std::string& out) { return s.ReadAt(offset, length, out); }, s.size,
      Count(), [&s](uint64_t index, const std::string& stored, bool unicode_path) {
        if (unicode_path) return true;
        const char* seen = zip_get_name(s.archive, index, ZIP_FL_ENC_RAW);
        std::string blanked = stored;
        std::replace(blanked.begin(), blanked.end(), '\0', ' ');
        return seen != nullptr && blanked == seen;
      });
  if (!names)
    throw EZipError("Unable to read zip file " + Quoted(s.name) + ": its central directory is inconsistent");
  return std::move(*names);
}

const ZipLayout& ZipReader::ReadLayout() const {
  State& s = *state_;
  if (s.layout) return *s.layout;
  if (s.layout_refusal) throw *s.layout_refusal;
  try {
    ZipLayout layout = ReadZipLayout(
        [&s](uint64_t offset, uint64_t length, std::string& out) { return s.ReadAt(offset, length, out); }, s.size,
        s.name);
    HoldToLibzip(layout);
    s.layout = std::move(layout);
  } catch (const EZipLayoutError& e) {
    s.layout_refusal = e;
    throw;
  }
  return *s.layout;
}

void ZipReader::HoldToLibzip(const ZipLayout& layout) const {
  const State& s = *state_;
  // libzip chooses among end records on its own; the layout leaves it one,
  // and this shows that it took that one.
  auto differs = [&](uint64_t index, const std::string& what) {
    const std::string member = index < layout.members.size() ? layout.members[index].name : std::string();
    const std::string why = "libzip reads " + what + " of member #" + std::to_string(index) + " otherwise";
    return EZipLayoutError(member, why, "Refused zip file " + Quoted(s.name) + ": " + why);
  };
  if (Count() != layout.members.size()) {
    const std::string why = "libzip reads another number of members";
    throw EZipLayoutError({}, why, "Refused zip file " + Quoted(s.name) + ": " + why);
  }
  for (uint64_t i = 0; i < layout.members.size(); ++i) {
    const ZipLayoutMember& member = layout.members[i];
    const char* name = zip_get_name(s.archive, i, ZIP_FL_ENC_RAW);
    if (!name || member.name != name) throw differs(i, "the name");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(s.archive, i, ZIP_FL_UNCHANGED, &st) != 0) throw differs(i, "the entry");
    const bool same = (st.valid & ZIP_STAT_SIZE) && st.size == member.size && (st.valid & ZIP_STAT_COMP_SIZE) &&
                      st.comp_size == member.compressed_size && (st.valid & ZIP_STAT_COMP_METHOD) &&
                      st.comp_method == member.method && (st.valid & ZIP_STAT_CRC) && st.crc == member.crc;
    if (!same) throw differs(i, "the sizes, method or CRC");
  }
}

namespace {

// A line feed or an escape sequence in a name would reach logs and
// terminals with every message that names the member.
bool HasControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

std::optional<std::string> UnsafeMemberNameReason(std::string_view name) {
  if (name.empty()) return "its name is empty";
  if (name.find('\0') != std::string_view::npos) return "its name contains a NUL byte";
  if (HasControlCharacter(name)) return "its name contains a control character";
  if (name.front() == '/' || name.front() == '\\') return "its name is an absolute path";
  const char first = static_cast<char>(name[0] | 0x20);
  if (name.size() >= 2 && first >= 'a' && first <= 'z' && name[1] == ':')
    return "its name starts with a drive letter";
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "its name has a \"..\" component";
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> UnsafeStoredNameReason(std::string_view stored) {
  if (stored.find('\0') != std::string_view::npos) return "its stored name contains a NUL byte";
  if (HasControlCharacter(stored)) return "its stored name contains a control character";
  return std::nullopt;
}

std::vector<std::string> NameComponents(std::string_view name, bool backslash_separates) {
  const std::string_view separators = backslash_separates ? std::string_view("/\\") : std::string_view("/");
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(separators, start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

namespace {

// `name` inside `folder`, without doubling the separator ("/" + "a").
std::string Child(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + '/' + name;
}

class Extractor {
 public:
  Extractor(const ZipReader& zip, std::string dest_dir, const SafeExtractOptions& options)
      : zip_(zip), dest_(std::move(dest_dir)), options_(options) {
    if (dest_.empty()) dest_ = ".";
    while (dest_.size() > 1 && dest_.back() == '/') dest_.pop_back();
  }

  std::vector<std::string> Run(const std::vector<uint64_t>& indexes) {
    std::vector<ZipEntry> entries;
    entries.reserve(indexes.size());
    for (uint64_t index : indexes) entries.push_back(zip_.Entry(index));
    CheckAll(entries);

    try {
      CreateDestination();
      const double span = 1.0 / static_cast<double>(std::max<size_t>(entries.size(), 1));
      for (size_t i = 0; i < entries.size(); ++i) Extract(entries[i], span * static_cast<double>(i), span);
    } catch (const std::exception& failure) {
      if (options_.remove_created_on_failure) RemoveCreatedAfter(failure.what());
      throw;
    }
    return std::move(extracted_);
  }

 private:
  // A file or folder by what it is rather than by its path: a roll-back
  // that finds another entry at a path leaves it alone.
  using Identity = std::pair<dev_t, ino_t>;

  bool IsFolderMember(const ZipEntry& entry) const {
    return entry.IsDirectory() || (options_.backslash_separates && !entry.name.empty() && entry.name.back() == '\\');
  }

  // The member's name is shown with its control characters as "?".
  EZipMemberError Refused(const ZipEntry& entry, const std::string& why) const {
    return EZipMemberError(entry.name, why,
                           "Refused to extract " + Quoted(ConsoleSafeLine(entry.name)) + " from zip file " +
                               Quoted(zip_.Name()) + ": " + why);
  }
  EZipMemberError Failed(const ZipEntry& entry, const std::string& why) const {
    return EZipMemberError(entry.name, why,
                           "Unable to extract " + Quoted(ConsoleSafeLine(entry.name)) + " from zip file " +
                               Quoted(zip_.Name()) + ": " + why);
  }

  // Every member is judged before the first byte is written, so a hostile
  // archive leaves the destination as it was.
  void CheckAll(const std::vector<ZipEntry>& entries) const {
    const std::vector<std::string> raw_names = zip_.StoredNames();
    const std::string_view separators = options_.backslash_separates ? std::string_view("/\\") : std::string_view("/");
    for (const ZipEntry& entry : entries) {
      std::optional<std::string> why = UnsafeMemberNameReason(entry.name);
      if (!why) why = UnsafeStoredNameReason(raw_names.at(entry.index));
      if (!why && entry.is_symlink) why = "it is a symbolic link";
      if (!why && !IsFolderMember(entry)) {
        const std::string_view name = entry.name;
        const size_t separator = name.find_last_of(separators);
        const std::string_view last = separator == std::string_view::npos ? name : name.substr(separator + 1);
        if (last.empty() || last == "." || NameComponents(name, options_.backslash_separates).empty())
          why = "its name does not name a file";
      }
      if (why) throw Refused(entry, *why);
    }
    if (options_.max_total_bytes == 0) return;
    uint64_t declared = 0;
    for (const ZipEntry& entry : entries) {
      if (IsFolderMember(entry)) continue;
      declared += entry.size;
      if (entry.size > options_.max_total_bytes || declared > options_.max_total_bytes)
        throw Refused(entry, TooLarge());
    }
  }

  std::string TooLarge() const {
    return "the archive's files would take more than " + std::to_string(options_.max_total_bytes) + " bytes";
  }

  // The destination with the parents it needs; those this call makes are
  // remembered so that a failure can remove them.
  void CreateDestination() {
    std::error_code ec;
    std::filesystem::path missing = std::filesystem::absolute(dest_, ec);
    if (!ec) {
      while (!missing.empty() && !std::filesystem::exists(std::filesystem::symlink_status(missing, ec)) &&
             missing != missing.parent_path()) {
        created_parents_.push_back(missing.string());
        missing = missing.parent_path();
      }
    }
    std::filesystem::create_directories(dest_, ec);
    if (ec) throw EInOutError("Unable to create folder " + Quoted(dest_) + ": " + ec.message());
    root_ = UniqueFd(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0)
      throw EInOutError("Unable to open folder " + Quoted(dest_) + ": " + ErrnoText(errno));
  }

  // Opens the folder chain below the destination, creating what is
  // missing; an existing link on the way is never followed. Notes for the
  // roll-back the folders this call creates (and the folders that lead to
  // them); sets `inside_created_` when the folder returned is one of them
  // or lies below one.
  UniqueFd OpenFolders(const ZipEntry& entry, const std::vector<std::string>& parts, size_t count,
                       std::string& shown) {
    UniqueFd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0)
      throw Failed(entry, "Unable to open folder " + Quoted(dest_) + ": " + ErrnoText(errno));
    shown = dest_;
    way_.clear();
    inside_created_ = false;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (size_t i = 0; i < count; ++i) {
      const std::string& part = parts[i];
      shown = Child(shown, part);
      int fd = ::openat(current.get(), part.c_str(), kFlags);
      bool made = false;
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(current.get(), part.c_str(), 0777) == 0) made = true;
        else if (errno != EEXIST)
          throw Failed(entry, "Unable to create folder " + Quoted(shown) + ": " + ErrnoText(errno));
        fd = ::openat(current.get(), part.c_str(), kFlags);
      }
      if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          throw Failed(entry, Quoted(shown) + " is a symbolic link");
        throw Failed(entry, "Unable to open folder " + Quoted(shown) + ": " + ErrnoText(err));
      }
      current = UniqueFd(fd);
      if (inside_created_ || !options_.remove_created_on_failure) continue;
      struct stat st {};
      if (::fstat(current.get(), &st) != 0)
        throw Failed(entry, "Unable to open folder " + Quoted(shown) + ": " + ErrnoText(errno));
      const Identity folder{st.st_dev, st.st_ino};
      if (made) NoteCreated(folder);
      inside_created_ = made || created_.count(folder) > 0;
      way_.push_back(folder);
    }
    return current;
  }

  // `made` was created by this call at the end of `way_`: what a failure
  // removes, with the folders the roll-back walks through to reach it.
  void NoteCreated(const Identity& made) {
    created_.insert(made);
    on_the_way_.insert(way_.begin(), way_.end());
  }

  void Extract(const ZipEntry& entry, double base, double span) {
    std::vector<std::string> parts = NameComponents(entry.name, options_.backslash_separates);
    std::string shown;
    if (IsFolderMember(entry)) {
      if (options_.flat) return;
      OpenFolders(entry, parts, parts.size(), shown);
      extracted_.push_back(shown);
      return;
    }
    if (options_.flat) parts.erase(parts.begin(), parts.end() - 1);
    UniqueFd folder = OpenFolders(entry, parts, parts.size() - 1, shown);
    shown = Child(shown, parts.back());
    WriteFile(entry, folder.get(), parts, shown, base, span);
    extracted_.push_back(shown);
  }

  // The content goes to a fresh temporary file (O_EXCL, never through a
  // link) that replaces the target by rename: an existing link at the
  // target is replaced, not followed, and a failure leaves nothing behind.
  void WriteFile(const ZipEntry& entry, int folder, const std::vector<std::string>& parts, const std::string& shown,
                 double base, double span) {
    static std::atomic<unsigned> counter{0};
    const std::string& leaf = parts.back();
    mode_t mode = entry.unix_mode & 0777;
    if (mode == 0) mode = 0666;
    if (!options_.keep_execute_bits) mode &= ~static_cast<mode_t>(0111);
    std::string temp;
    UniqueFd out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
      temp = ".kavo-extract-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
      out = UniqueFd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.get() < 0 && errno != EEXIST) break;
    }
    if (out.get() < 0)
      throw Failed(entry, "Unable to create a file next to " + Quoted(shown) + ": " + ErrnoText(errno));

    struct TempRemover {
      int folder;
      const std::string* name;
      ~TempRemover() {
        if (name) ::unlinkat(folder, name->c_str(), 0);
      }
    } remover{folder, &temp};

    UniqueFd follower;
    if (options_.on_block_written) {
      follower = UniqueFd(::openat(folder, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (follower.get() < 0)
        throw Failed(entry, "Unable to open " + Quoted(shown) + " for reading: " + ErrnoText(errno));
    }
    char* room = options_.whole_member_room ? options_.whole_member_room(entry) : nullptr;
    if (room) {
      written_ += entry.size;
      if (options_.max_total_bytes != 0 && written_ > options_.max_total_bytes) throw Failed(entry, TooLarge());
      // Each part goes to the file as it is inflated, before the caller
      // hears of it: what it read is then in the file too.
      uint64_t member_written = 0;
      zip_.ReadEntryInto(entry.index, room, entry.size, [&](uint64_t inflated) {
        if (!WriteAll(out.get(), std::string_view(room + member_written,
                                                  static_cast<size_t>(inflated - member_written))))
          throw Failed(entry, "Unable to write " + Quoted(shown) + ": " + ErrnoText(errno));
        member_written = inflated;
        if (options_.on_member_inflated) options_.on_member_inflated(entry, inflated);
      });
    } else {
      uint64_t member_written = 0;
      zip_.ReadEntry(
          entry.index,
          [&](std::string_view chunk) {
            written_ += chunk.size();
            if (options_.max_total_bytes != 0 && written_ > options_.max_total_bytes) throw Failed(entry, TooLarge());
            if (!WriteAll(out.get(), chunk))
              throw Failed(entry, "Unable to write " + Quoted(shown) + ": " + ErrnoText(errno));
            member_written += chunk.size();
            if (follower.valid()) options_.on_block_written(entry, follower.get(), member_written);
          },
          base, span);
    }
    if (entry.mtime > 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {entry.mtime, 0}};
      if (::futimens(out.get(), times) != 0)
        throw Failed(entry, "Unable to set the time of " + Quoted(shown) + ": " + ErrnoText(errno));
    }
    struct stat written {};
    if (::fstat(out.get(), &written) != 0 || ::close(out.Release()) != 0)
      throw Failed(entry, "Unable to write " + Quoted(shown) + ": " + ErrnoText(errno));
    struct stat existing {};
    const bool replaces = ::fstatat(folder, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (::renameat(folder, temp.c_str(), folder, leaf.c_str()) != 0)
      throw Failed(entry, "Unable to replace " + Quoted(shown) + ": " + ErrnoText(errno));
    remover.name = nullptr;
    if (inside_created_ || !options_.remove_created_on_failure) return;
    // A file that replaces one this call created was created by it too.
    if (!replaces || created_.erase({existing.st_dev, existing.st_ino}) > 0)
      NoteCreated({written.st_dev, written.st_ino});
  }

  // Undoes what this call created after `failure`: a destination it made
  // goes whole with the parents made for it; otherwise a walk by
  // descriptor from the destination, through the folders that lead to
  // what it created, removes each file and folder it created (a folder
  // with everything below it), never following a link. Every removal is
  // tried; when one fails, the roll-back is an error naming the failure and
  // what stays.
  void RemoveCreatedAfter(const std::string& failure) {
    std::string problems;
    const auto attempt = [&](const std::function<void()>& step) {
      try {
        step();
      } catch (const EInOutError& e) {
        if (!problems.empty()) problems += "; ";
        problems += e.Message();
      }
    };
    if (!created_parents_.empty()) {
      attempt([&] { RemoveTree(created_parents_.back()); });
    } else if (root_.valid() && !created_.empty()) {
      const auto identity_at = [](int folder, const std::string& name) -> std::optional<Identity> {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return Identity{st.st_dev, st.st_ino};
      };
      const auto remove = [&](int folder, const std::string& name, const std::string& relative) {
        attempt([&] { RemoveTreeAt(folder, name, Child(dest_, relative)); });
      };
      attempt([&] {
        WalkTree(root_.get(), dest_,
                 {.enter = [&](int folder, const std::string& name, const std::string& relative) {
                    const std::optional<Identity> id = identity_at(folder, name);
                    if (!id) return false;
                    if (created_.count(*id) == 0) return on_the_way_.count(*id) > 0;
                    remove(folder, name, relative);
                    return false;
                  },
                  .other = [&](int folder, const std::string& name, const std::string& relative) {
                    const std::optional<Identity> id = identity_at(folder, name);
                    if (id && created_.count(*id) > 0) remove(folder, name, relative);
                  },
                  .leave = nullptr});
      });
    }
    if (!problems.empty()) throw EInOutError(FormatUtf8(kMsgUnzipRollbackFailed, failure, dest_, problems));
  }

  const ZipReader& zip_;
  std::string dest_;
  SafeExtractOptions options_;
  UniqueFd root_;
  // What this call created where nothing was (folders made inside those
  // are not listed: they go with them), and the existing folders that
  // lead there from the destination.
  std::set<Identity> created_;
  std::set<Identity> on_the_way_;
  // While a member is extracted: the folders from the destination to
  // where it goes, and whether that is in or below a folder this call made.
  std::vector<Identity> way_;
  bool inside_created_ = false;
  // The destination and the parents this call made for it, deepest first.
  std::vector<std::string> created_parents_;
  std::vector<std::string> extracted_;
  // Bytes of file content written so far.
  uint64_t written_ = 0;
};

}  // namespace

void SafeExtract(const ZipReader& zip, const std::string& dest_dir) {
  std::vector<uint64_t> all(zip.Count());
  for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
  SafeExtractMembers(zip, all, dest_dir);
}

void SafeExtractMembers(const ZipReader& zip, const std::vector<uint64_t>& indexes,
                        const std::string& dest_dir) {
  SafeExtractMembers(zip, indexes, dest_dir, SafeExtractOptions{});
}

std::vector<std::string> SafeExtractMembers(const ZipReader& zip, const std::vector<uint64_t>& indexes,
                                            const std::string& dest_dir, const SafeExtractOptions& options) {
  std::vector<std::string> extracted = Extractor(zip, dest_dir, options).Run(indexes);
  if (zip.state_->progress)
    zip.state_->progress(1.0, "Extracted " + Quoted(zip.Name()) + " to " + Quoted(dest_dir));
  return extracted;
}

// ---- Writing ----------------------------------------------------------------

namespace {

// End of central directory of an archive without members. libzip removes
// an archive that ends up empty instead of writing it; an archive we were
// asked to write must exist afterwards.
constexpr std::string_view kEmptyZip("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

// Why a name must not be written, as for extraction; a file's name must
// also name a file.
std::optional<std::string> UnwritableName(std::string_view name, bool folder) {
  if (std::optional<std::string> why = UnsafeMemberNameReason(name)) return why;
  if (!folder && (name.back() == '/' || name.back() == '\\')) return "its name does not name a file";
  return std::nullopt;
}

}  // namespace

struct ZipWriter::State {
  std::string name;  // the target path, or the display name in memory
  zip_t* archive = nullptr;
  // The buffer an archive in memory is written to (kept past zip_close).
  zip_source_t* memory_source = nullptr;
  // Bytes of AddBytes members; libzip reads them on Commit.
  std::vector<std::unique_ptr<std::string>> buffers;
  // Readers whose members are copied raw: libzip reads them on Commit.
  std::vector<std::shared_ptr<void>> sources;
  ZipProgressCallback progress;
  std::exception_ptr failure;
  // The members by exact name (as zip_get_name gives it), so that an add
  // finds the members it replaces without reading the whole directory:
  // built on first use, kept up to date by every change, and dropped
  // (to be built again) when a change fails half-way.
  std::optional<std::unordered_map<std::string, std::vector<uint64_t>>> by_name;

  ~State() {
    if (archive) zip_discard(archive);
    if (memory_source) zip_source_free(memory_source);
  }

  std::unordered_map<std::string, std::vector<uint64_t>>& Index() {
    if (!by_name) {
      by_name.emplace();
      const zip_int64_t count = zip_get_num_entries(archive, 0);
      for (zip_int64_t i = 0; i < count; ++i) {
        const char* member = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (member) (*by_name)[member].push_back(static_cast<uint64_t>(i));  // null: deleted
      }
    }
    return *by_name;
  }

  // Deletes every member named exactly `name`; false (with libzip's error
  // in the archive) when libzip refuses.
  bool DeleteNamed(const std::string& name) {
    auto& index = Index();
    const auto it = index.find(name);
    if (it == index.end()) return true;
    for (const uint64_t member : it->second) {
      if (zip_delete(archive, member) != 0) {
        by_name.reset();
        return false;
      }
    }
    index.erase(it);
    return true;
  }

  // Records the member just added at `member`.
  void Indexed(uint64_t member) {
    const char* stored = zip_get_name(archive, member, 0);
    if (by_name && stored) (*by_name)[stored].push_back(member);
    if (!stored) by_name.reset();
  }

  zip_t* Open() const {
    if (!archive) throw EZipError("Zip file " + Quoted(name) + " is already closed");
    return archive;
  }

  EZipError Error(const std::string& what) const {
    return EZipError(what + " zip file " + Quoted(name) + ": " + zip_strerror(archive));
  }

  void Discard() {
    if (archive) zip_discard(archive);
    archive = nullptr;
  }

  // libzip calls these from zip_close. An exception must not cross libzip,
  // so the callback's exception is kept, the write cancelled through the
  // cancel hook, and the exception thrown again by Commit.
  static void OnProgress(zip_t*, double fraction, void* user) noexcept {
    auto* state = static_cast<State*>(user);
    if (state->failure || !state->progress) return;
    try {
      state->progress(fraction, "Writing zip file " + Quoted(state->name));
    } catch (...) {
      state->failure = std::current_exception();
    }
  }
  static int OnCancel(zip_t*, void* user) noexcept { return static_cast<State*>(user)->failure ? 1 : 0; }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

ZipWriter ZipWriter::Create(const std::string& path) {
  auto state = std::make_unique<State>();
  state->name = path;
  int code = 0;
  // ZIP_TRUNCATE: whatever is at `path` is neither read nor touched; the
  // new archive replaces it on Commit.
  state->archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!state->archive)
    throw EZipError("Unable to create zip file " + Quoted(path) + ": " + LibzipErrorText(code));
  return ZipWriter(std::move(state));
}

ZipWriter ZipWriter::OpenForUpdate(const std::string& path) {
  auto fail = [&](const std::string& why) {
    return EZipError("Unable to open zip file " + Quoted(path) + " for update: " + why);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw fail(ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) throw fail(ErrnoText(EISDIR));
  // libzip takes an empty file for an empty archive; it is no archive.
  if (st.st_size == 0) throw fail(LibzipErrorText(ZIP_ER_NOZIP));
  auto state = std::make_unique<State>();
  state->name = path;
  int code = 0;
  state->archive = zip_open(path.c_str(), 0, &code);
  if (!state->archive) throw fail(LibzipErrorText(code));
  return ZipWriter(std::move(state));
}

ZipWriter ZipWriter::CreateInMemory(std::string display_name) {
  auto state = std::make_unique<State>();
  state->name = std::move(display_name);
  zip_error_t error;
  zip_error_init(&error);
  auto fail = [&] {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return EZipError("Unable to create zip file " + Quoted(state->name) + ": " + why);
  };
  state->memory_source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!state->memory_source) throw fail();
  state->archive = zip_open_from_source(state->memory_source, ZIP_TRUNCATE, &error);
  if (!state->archive) throw fail();  // the source is still ours, freed by State
  // zip_open_from_source took our reference; keep one to read the bytes
  // written by zip_close.
  zip_source_keep(state->memory_source);
  zip_error_fini(&error);
  return ZipWriter(std::move(state));
}

const std::string& ZipWriter::Name() const { return state_->name; }

std::vector<std::pair<uint64_t, std::string>> ZipWriter::Members() const {
  zip_t* archive = state_->Open();
  std::vector<std::pair<uint64_t, std::string>> members;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (name) members.emplace_back(static_cast<uint64_t>(i), name);  // null: deleted
  }
  return members;
}

std::optional<uint64_t> ZipWriter::Find(std::string_view name) const {
  return FindMember(state_->Open(), name);
}

uint64_t ZipWriter::Added(std::string_view name, void* source_ptr, uint32_t unix_mode) {
  State& s = *state_;
  auto* source = static_cast<zip_source_t*>(source_ptr);
  const std::string stored(name);
  if (!s.DeleteNamed(stored)) {
    zip_source_free(source);
    throw s.Error("Unable to replace " + Quoted(name) + " in");
  }
  const zip_int64_t index = zip_file_add(s.archive, stored.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    throw s.Error("Unable to add " + Quoted(name) + " to");
  }
  s.Indexed(static_cast<uint64_t>(index));
  if (zip_file_set_external_attributes(s.archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(unix_mode) << 16) != 0)
    throw s.Error("Unable to set the attributes of " + Quoted(name) + " in");
  return static_cast<uint64_t>(index);
}

namespace {

void CheckName(const std::string& archive, std::string_view name, bool folder) {
  if (std::optional<std::string> why = UnwritableName(name, folder))
    throw EZipMemberError(std::string(name), *why,
                          "Refused to add " + Quoted(ConsoleSafeLine(name)) + " to zip file " + Quoted(archive) +
                              ": " + *why);
}

void CheckLevel(int level) {
  if (level < 1 || level > 9)
    throw EArgumentException("Invalid deflate level " + std::to_string(level) + " (1 to 9)");
}

}  // namespace

uint64_t ZipWriter::AddBytes(std::string_view name, std::string data, ZipCompression compression, int level) {
  State& s = *state_;
  s.Open();
  CheckName(s.name, name, false);
  CheckLevel(level);
  s.buffers.push_back(std::make_unique<std::string>(std::move(data)));
  const std::string& bytes = *s.buffers.back();
  zip_source_t* source = zip_source_buffer(s.archive, bytes.data(), bytes.size(), 0);
  if (!source) throw s.Error("Unable to add " + Quoted(name) + " to");
  const uint64_t index = Added(name, source, S_IFREG | 0644);
  if (zip_set_file_compression(
          s.archive, index, compression == ZipCompression::kStore ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
          compression == ZipCompression::kStore ? 0 : static_cast<zip_uint32_t>(level)) != 0)
    throw s.Error("Unable to set the compression of " + Quoted(name) + " in");
  return index;
}

uint64_t ZipWriter::AddFile(std::string_view name, const std::string& file_path, ZipCompression compression,
                            int level) {
  State& s = *state_;
  s.Open();
  CheckName(s.name, name, false);
  CheckLevel(level);
  auto fail = [&](const std::string& why) {
    return EZipError("Unable to add file " + Quoted(file_path) + " to zip file " + Quoted(s.name) + ": " +
                     why);
  };
  UniqueFd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw fail(ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) throw fail("it is not a regular file");
  fd.Reset();
  // Opened again by name on Commit, one file at a time: keeping every
  // file open until then would run out of descriptors on large folders.
  zip_source_t* source = zip_source_file(s.archive, file_path.c_str(), 0, -1);
  if (!source) throw fail(zip_strerror(s.archive));
  const uint64_t index = Added(name, source, S_IFREG | (st.st_mode & 0777));
  if (zip_set_file_compression(
          s.archive, index, compression == ZipCompression::kStore ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
          compression == ZipCompression::kStore ? 0 : static_cast<zip_uint32_t>(level)) != 0)
    throw s.Error("Unable to set the compression of " + Quoted(name) + " in");
  return index;
}

uint64_t ZipWriter::AddFolder(std::string_view name, time_t mtime) {
  State& s = *state_;
  s.Open();
  std::string folder(name);
  if (folder.empty() || folder.back() != '/') folder += '/';
  CheckName(s.name, folder, true);
  if (!s.DeleteNamed(folder)) throw s.Error("Unable to replace " + Quoted(folder) + " in");
  const zip_int64_t index = zip_dir_add(s.archive, folder.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) throw s.Error("Unable to add " + Quoted(folder) + " to");
  s.Indexed(static_cast<uint64_t>(index));
  if (zip_file_set_external_attributes(s.archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFDIR | 0755) << 16) != 0)
    throw s.Error("Unable to set the attributes of " + Quoted(folder) + " in");
  if (mtime > 0 && zip_file_set_mtime(s.archive, static_cast<zip_uint64_t>(index), mtime, 0) != 0)
    throw s.Error("Unable to set the time of " + Quoted(folder) + " in");
  return static_cast<uint64_t>(index);
}

uint64_t ZipWriter::CopyRaw(const ZipReader& source, uint64_t index, std::string_view name) {
  State& s = *state_;
  s.Open();
  zip_t* from = source.state_->archive;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(from, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    throw EZipError("Unable to read member #" + std::to_string(index) + " of zip file " +
                    Quoted(source.Name()) + ": " + zip_strerror(from));
  const std::string member = name.empty() ? std::string(st.name) : std::string(name);
  const bool folder = !member.empty() && member.back() == '/';
  CheckName(s.name, member, folder);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(from, index, 0, &opsys, &attributes) != 0)
    throw EZipError("Unable to read the attributes of " + Quoted(st.name) + " in zip file " +
                    Quoted(source.Name()) + ": " + zip_strerror(from));

  // The whole member (start 0, length -1) comes as its compressed bytes.
  zip_source_t* raw = zip_source_zip(s.archive, from, index, ZIP_FL_COMPRESSED, 0, -1);
  if (!raw)
    throw s.Error("Unable to copy " + Quoted(st.name) + " from zip file " + Quoted(source.Name()) + " to");
  s.sources.push_back(source.state_);
  const uint64_t added = Added(member, raw, 0);
  if (zip_file_set_external_attributes(s.archive, added, 0, opsys, attributes) != 0)
    throw s.Error("Unable to set the attributes of " + Quoted(member) + " in");
  // The method libzip would otherwise pick for a new member is deflate: a
  // stored member would be compressed on the way.
  const zip_int32_t method =
      (st.valid & ZIP_STAT_COMP_METHOD) ? static_cast<zip_int32_t>(st.comp_method) : ZIP_CM_STORE;
  if (zip_set_file_compression(s.archive, added, method, 0) != 0)
    throw s.Error("Unable to keep the compression of " + Quoted(member) + " in");
  return added;
}

void ZipWriter::Delete(uint64_t index) {
  State& s = *state_;
  const char* name = zip_get_name(s.Open(), index, 0);
  const std::string member = name ? name : "";
  if (zip_delete(s.archive, index) != 0)
    throw s.Error("Unable to delete member #" + std::to_string(index) + " of");
  if (!s.by_name) return;
  const auto it = s.by_name->find(member);
  if (it != s.by_name->end()) {
    std::erase(it->second, index);
    if (it->second.empty()) s.by_name->erase(it);
  }
}

void ZipWriter::SetProgress(ZipProgressCallback callback) { state_->progress = std::move(callback); }

std::string ZipWriter::Commit() {
  State& s = *state_;
  s.Open();
  const bool in_memory = s.memory_source != nullptr;
  if (Members().empty()) {
    s.Discard();
    if (!in_memory) WriteFileAtomic(s.name, kEmptyZip);
    if (s.progress) s.progress(1.0, "Writing zip file " + Quoted(s.name));
    return in_memory ? std::string(kEmptyZip) : std::string();
  }
  if (s.progress) {
    if (zip_register_progress_callback_with_state(s.archive, 0.01, &State::OnProgress, nullptr, &s) != 0 ||
        zip_register_cancel_callback_with_state(s.archive, &State::OnCancel, nullptr, &s) != 0)
      throw s.Error("Unable to follow the progress of");
  }
  if (zip_close(s.archive) != 0) {
    // libzip leaves the archive open and has removed its temporary file.
    const std::string why = zip_strerror(s.archive);
    s.Discard();
    if (s.failure) std::rethrow_exception(s.failure);
    throw EZipError("Unable to write zip file " + Quoted(s.name) + ": " + why);
  }
  s.archive = nullptr;
  s.buffers.clear();
  s.sources.clear();

  std::string bytes;
  if (in_memory) {
    zip_source_t* src = s.memory_source;
    auto fail = [&] {
      return EZipError("Unable to read zip file " + Quoted(s.name) +
                       " from memory: " + zip_error_strerror(zip_source_error(src)));
    };
    if (zip_source_open(src) != 0) throw fail();
    struct Closer {
      zip_source_t* src;
      ~Closer() { zip_source_close(src); }
    } closer{src};
    if (zip_source_seek(src, 0, SEEK_END) != 0) throw fail();
    const zip_int64_t size = zip_source_tell(src);
    if (size < 0 || zip_source_seek(src, 0, SEEK_SET) != 0) throw fail();
    bytes.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < bytes.size()) {
      const zip_int64_t n = zip_source_read(src, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw fail();
      done += static_cast<size_t>(n);
    }
  }
  // A callback that threw on the last report: the archive is complete,
  // but the caller asked to stop and must hear of it.
  if (s.failure) std::rethrow_exception(s.failure);
  return bytes;
}

}  // namespace kavo
