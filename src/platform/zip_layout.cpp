#include "platform/zip_layout.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string_view>

#include "platform/unicode.h"

namespace kavo {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralEntrySignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;

constexpr uint64_t kEndSize = 22;
constexpr uint64_t kZip64EndSize = 56;
constexpr uint64_t kZip64LocatorSize = 20;
constexpr uint64_t kCentralEntrySize = 46;
constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kMaxComment = 0xFFFF;
// The tail libzip searches for end records: the longest comment, the end
// record and a zip64 locator before it.
constexpr uint64_t kLibzipTail = kMaxComment + kEndSize + kZip64LocatorSize;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kFlagMaskedHeaders = 0x2000;
// The flags zip writers set on what they write: the deflate level (bits 1
// and 2, which Info-ZIP also sets on stored members), a data descriptor,
// a UTF-8 name. Readers differ on the others (CPython's zipfile refuses to
// read a member with bit 5, patched data), or they mean encryption.
constexpr uint16_t kFlagsWritersSet = 0x0002 | 0x0004 | kFlagDataDescriptor | kFlagUtf8;

// "Version needed to extract": its low byte is the version, as CPython's
// zipfile and Info-ZIP's unzip read it; 4.5 is what zip64 values need,
// stored and deflated members need less, and unzip skips a member that
// needs more than it knows (4.6). The high byte names a system: unzip asks
// before it extracts a member that names VMS, and skips it when nobody
// answers.
constexpr uint8_t kMaxVersionNeeded = 45;
constexpr uint8_t kSystemVms = 2;
// The system of "version made by" whose names every reader takes as they
// are: unzip reads the name of a member made on MS-DOS, OS/2 or Windows NT
// (by its numbering) through code page 437 even when it is flagged UTF-8.
constexpr uint8_t kSystemUnix = 3;

constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kNtfsTimesExtra = 0x000a;
constexpr uint16_t kUnixTimesExtra = 0x5455;
constexpr uint16_t kUnicodePathExtra = 0x7075;
// The NTFS field: 4 reserved bytes, then its one attribute (tag 1) of
// three 8-byte times.
constexpr uint64_t kNtfsTimesSize = 4 + 4 + 24;

// The file type and the setuid, setgid and sticky bits of a Unix mode, as
// the high half of the external attributes holds it; and the MS-DOS
// folder attribute of the low half.
constexpr uint32_t kModeType = 0170000;
constexpr uint32_t kModeRegular = 0100000;
constexpr uint32_t kModeFolder = 0040000;
constexpr uint32_t kModeSpecialBits = 07000;
constexpr uint32_t kDosFolder = 0x10;

// The signatures of every zip record: none may hide in the comment, where
// a reader that looks for the end backwards would find it first.
constexpr std::array<std::string_view, 6> kRecordSignatures = {
    std::string_view("PK\x01\x02", 4), std::string_view("PK\x03\x04", 4), std::string_view("PK\x05\x06", 4),
    std::string_view("PK\x06\x06", 4), std::string_view("PK\x06\x07", 4), std::string_view("PK\x07\x08", 4)};

// Headers are read through a window this large, so that walking thousands
// of small members costs few reads; data a block at a time.
constexpr uint64_t kWindowSize = 256 * 1024;
constexpr uint64_t kBlockSize = 256 * 1024;
// A deflated member whose compressed and inflated sizes are both at most
// this is inflated whole (libdeflate, faster); a larger one a block at a
// time (zlib).
constexpr uint64_t kWholeInflateLimit = 4 * 1024 * 1024;

constexpr std::string_view kBytesAfterDeflateStream = "bytes follow the end of its deflate stream";
constexpr std::string_view kDeflateStreamWithoutEnd = "its deflate stream has no end marker";

uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t Get32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}
uint64_t Get64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(Get32(b, at)) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32);
}

std::string Hex(uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
  return out;
}

std::string VersionText(uint8_t version) { return std::to_string(version / 10) + "." + std::to_string(version % 10); }

// A name in a message, whatever its bytes: control bytes, and the bytes
// above 0x7F of a name that is not UTF-8, shown as "?" (a message must be
// valid UTF-8 to be written into a JSON result).
std::string Quoted(std::string_view text) {
  const bool utf8 = IsValidUtf8(text);
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F || (byte > 0x7F && !utf8) ? '?' : c;
  }
  return out + '"';
}

// The archive's bytes through a window that moves forward with the reads.
class Window {
 public:
  Window(const ZipByteReader& read_at, uint64_t size) : read_at_(read_at), size_(size) {}

  // The `length` bytes at `offset`, valid until the next call; false when
  // the archive ends before them or they cannot be read.
  bool At(uint64_t offset, uint64_t length, std::string_view& out) {
    if (offset > size_ || length > size_ - offset) return false;
    if (offset < start_ || offset + length > start_ + buffer_.size()) {
      const uint64_t wanted = std::max(length, std::min(kWindowSize, size_ - offset));
      if (!read_at_(offset, wanted, buffer_) || buffer_.size() != wanted) {
        buffer_.clear();
        return false;
      }
      start_ = offset;
    }
    out = std::string_view(buffer_).substr(static_cast<size_t>(offset - start_), static_cast<size_t>(length));
    return true;
  }

 private:
  const ZipByteReader& read_at_;
  const uint64_t size_;
  std::string buffer_;
  uint64_t start_ = 0;
};

// One entry of a central directory, as it stores it (32-bit fields that
// hold all ones not replaced by their zip64 values).
struct CentralEntry {
  uint16_t made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint32_t disk = 0;
  uint32_t external_attributes = 0;
  uint64_t header_offset = 0;
  std::string name;
  std::string extra;
  uint64_t record_size = 0;
};

enum class EntryRead { kRead, kNoEntry, kTooShort };

// The entry at `offset` of a central directory that ends at `end`.
EntryRead ReadCentralEntry(Window& window, uint64_t offset, uint64_t end, CentralEntry& entry) {
  std::string_view head;
  if (end < offset || end - offset < kCentralEntrySize || !window.At(offset, kCentralEntrySize, head))
    return EntryRead::kTooShort;
  if (Get32(head, 0) != kCentralEntrySignature) return EntryRead::kNoEntry;
  entry.made_by = Get16(head, 4);
  entry.version_needed = Get16(head, 6);
  entry.flags = Get16(head, 8);
  entry.method = Get16(head, 10);
  entry.crc = Get32(head, 16);
  entry.compressed_size = Get32(head, 20);
  entry.size = Get32(head, 24);
  const uint64_t name_length = Get16(head, 28);
  const uint64_t extra_length = Get16(head, 30);
  const uint64_t comment_length = Get16(head, 32);
  entry.disk = Get16(head, 34);
  entry.external_attributes = Get32(head, 38);
  entry.header_offset = Get32(head, 42);
  entry.record_size = kCentralEntrySize + name_length + extra_length + comment_length;
  std::string_view variable;
  if (end - offset < entry.record_size ||
      !window.At(offset + kCentralEntrySize, name_length + extra_length, variable))
    return EntryRead::kTooShort;
  entry.name = std::string(variable.substr(0, name_length));
  entry.extra = std::string(variable.substr(name_length));
  return EntryRead::kRead;
}

struct ExtraField {
  uint16_t id;
  std::string_view data;
};

// The extra fields of a header, in order; false when they do not parse
// (a field longer than what is left, or bytes left that hold no field).
bool SplitExtras(std::string_view extra, std::vector<ExtraField>& fields) {
  for (size_t at = 0; at < extra.size();) {
    if (extra.size() - at < 4) return false;
    const uint16_t length = Get16(extra, at + 2);
    if (extra.size() - at - 4 < length) return false;
    fields.push_back({Get16(extra, at), extra.substr(at + 4, length)});
    at += 4 + length;
  }
  return true;
}

using DecompressorPtr = std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)>;

class LayoutReader {
 public:
  LayoutReader(const ZipByteReader& read_at, uint64_t size, const std::string& name)
      : read_at_(read_at), size_(size), name_(name), window_(read_at, size) {}

  ZipLayout Read() {
    FindEnd();
    RefuseOtherEnds();
    ReadCentralDirectory();
    WalkLocalHeaders();
    ReadData();
    return std::move(layout_);
  }

 private:
  [[noreturn]] void Refuse(const std::string& why, const std::string& member = {}) const {
    throw EZipLayoutError(member, why, "Refused zip file " + Quoted(name_) + ": " + why);
  }
  [[noreturn]] void RefuseMember(const ZipLayoutMember& member, const std::string& why) const {
    Refuse("member " + Quoted(member.name) + ": " + why, member.name);
  }

  std::string Read(uint64_t offset, uint64_t length) const {
    std::string out;
    if (offset > size_ || length > size_ - offset || !read_at_(offset, length, out) || out.size() != length)
      RefuseShort(offset, length);
    return out;
  }
  // Through the window: valid until the next call.
  std::string_view Bytes(uint64_t offset, uint64_t length) {
    std::string_view out;
    if (!window_.At(offset, length, out)) RefuseShort(offset, length);
    return out;
  }
  [[noreturn]] void RefuseShort(uint64_t offset, uint64_t length) const {
    Refuse("it ends before the " + std::to_string(length) + " bytes at offset " + std::to_string(offset));
  }

  // The end record: the last end signature of the file, whose comment
  // reaches exactly to the end of the file.
  void FindEnd() {
    if (size_ < kEndSize) Refuse("it is too short to be a zip archive");
    const uint64_t tail_size = std::min(size_, kEndSize + kMaxComment);
    const uint64_t tail_start = size_ - tail_size;
    const std::string tail = Read(tail_start, tail_size);
    const size_t at = tail.rfind(std::string_view("PK\x05\x06", 4), tail.size() - kEndSize);
    if (at == std::string::npos) Refuse("it has no end-of-central-directory record");
    end_offset_ = tail_start + at;
    const uint64_t comment_length = Get16(tail, at + 20);
    if (end_offset_ + kEndSize + comment_length != size_) {
      Refuse(end_offset_ + kEndSize + comment_length < size_
                 ? "bytes follow its end-of-central-directory record"
                 : "its end-of-central-directory record declares a comment longer than the file");
    }
    layout_.comment = tail.substr(at + kEndSize);
    for (const std::string_view signature : kRecordSignatures)
      if (layout_.comment.find(signature) != std::string::npos) Refuse("its comment holds a zip record");

    const std::string_view end(tail.data() + at, kEndSize);
    if (Get16(end, 4) != 0 || Get16(end, 6) != 0) Refuse("it spans several disks");
    entries_ = Get16(end, 10);
    if (Get16(end, 8) != entries_) Refuse("it spans several disks");
    uint64_t cd_size = Get32(end, 12);
    uint64_t cd_offset = Get32(end, 16);
    directory_end_ = end_offset_;

    if (end_offset_ >= kZip64LocatorSize) {
      const std::string locator = Read(end_offset_ - kZip64LocatorSize, kZip64LocatorSize);
      if (Get32(locator, 0) == kZip64LocatorSignature) {
        if (Get32(locator, 4) != 0 || Get32(locator, 16) > 1) Refuse("it spans several disks");
        const uint64_t record_offset = Get64(locator, 8);
        // Readers find the zip64 end record either where the locator says
        // or right before the locator: both must be the same place.
        if (end_offset_ < kZip64LocatorSize + kZip64EndSize ||
            record_offset != end_offset_ - kZip64LocatorSize - kZip64EndSize)
          Refuse("its zip64 end-of-central-directory record is not right before its locator");
        const std::string record = Read(record_offset, kZip64EndSize);
        if (Get32(record, 0) != kZip64EndSignature || Get64(record, 4) != kZip64EndSize - 12)
          Refuse("its zip64 end-of-central-directory record is not one");
        if (Get32(record, 16) != 0 || Get32(record, 20) != 0 || Get64(record, 24) != Get64(record, 32))
          Refuse("it spans several disks");
        // The 32-bit fields hold the value, or say that the zip64 record
        // does: readers differ on which one wins otherwise.
        const auto agree = [&](uint64_t narrow, uint64_t all_ones, uint64_t wide) {
          if (narrow != all_ones && narrow != wide)
            Refuse("its end-of-central-directory records disagree with each other");
        };
        agree(entries_, 0xFFFF, Get64(record, 32));
        agree(cd_size, 0xFFFFFFFF, Get64(record, 40));
        agree(cd_offset, 0xFFFFFFFF, Get64(record, 48));
        entries_ = Get64(record, 32);
        cd_size = Get64(record, 40);
        cd_offset = Get64(record, 48);
        directory_end_ = record_offset;
      }
    }
    if (cd_offset > directory_end_ || cd_size != directory_end_ - cd_offset)
      Refuse("its central directory does not end where its end records begin");
    layout_.central_directory_offset = cd_offset;
    layout_.central_directory_size = cd_size;
    if (entries_ > cd_size / kCentralEntrySize) Refuse("its central directory is too short for its entries");
  }

  // Another end record before the real one, whose central directory a
  // reader could read, is one libzip may prefer. An end record of no entry
  // is none it would prefer to an archive that has members.
  void RefuseOtherEnds() const {
    const uint64_t window_start = size_ > kLibzipTail ? size_ - kLibzipTail : 0;
    const std::string window = Read(window_start, end_offset_ - window_start);
    for (size_t at = window.find(std::string_view("PK\x05\x06", 4)); at != std::string::npos;
         at = window.find(std::string_view("PK\x05\x06", 4), at + 1)) {
      const uint64_t offset = window_start + at;
      if (size_ - offset < kEndSize) break;
      const std::string end = Read(offset, kEndSize);
      if (Get32(end, 4) != 0 || Get16(end, 8) != Get16(end, 10)) continue;
      if (Get16(end, 20) > size_ - offset - kEndSize) continue;
      bool readable = false;
      if (offset >= kZip64LocatorSize &&
          Get32(Read(offset - kZip64LocatorSize, kZip64LocatorSize), 0) == kZip64LocatorSignature) {
        readable = true;
      } else if (Get16(end, 10) > 0) {
        const uint64_t cd_size = Get32(end, 12);
        const uint64_t cd_offset = Get32(end, 16);
        readable = cd_offset + cd_size <= offset && offset - cd_offset >= 4 &&
                   Get32(Read(cd_offset, 4), 0) == kCentralEntrySignature;
      }
      if (readable) Refuse("it holds a second end-of-central-directory record, at offset " + std::to_string(offset));
    }
  }

  // Each extra field of a kind accepted, once, with the length and content
  // its definition gives; returns the zip64 field's data, if any. The
  // zip64 field itself is judged by the header, which knows what it needs.
  std::optional<std::string> CheckExtras(const ZipLayoutMember& member, std::string_view extra, bool local) const {
    const std::string where = local ? "its local header's " : "its central entry's ";
    std::vector<ExtraField> fields;
    if (!SplitExtras(extra, fields)) RefuseMember(member, where + "extra fields do not parse");
    std::optional<std::string> zip64;
    std::vector<uint16_t> seen;
    for (const ExtraField& field : fields) {
      if (std::find(seen.begin(), seen.end(), field.id) != seen.end())
        RefuseMember(member, where + "extra fields hold two of kind " + Hex(field.id, 4));
      seen.push_back(field.id);
      switch (field.id) {
        case kZip64Extra:
          zip64 = std::string(field.data);
          break;
        case kNtfsTimesExtra:
          if (field.data.size() != kNtfsTimesSize || Get32(field.data, 0) != 0 || Get16(field.data, 4) != 1 ||
              Get16(field.data, 6) != 24)
            RefuseMember(member, where + "NTFS times field (0x000a) is not its one attribute of three times");
          break;
        case kUnixTimesExtra: {
          // The flags say which times the local field holds; the central
          // one holds the modification time alone.
          const uint8_t flags = field.data.empty() ? 0xFF : static_cast<uint8_t>(field.data[0]);
          const uint64_t times = local ? std::popcount(static_cast<unsigned>(flags & 7)) : (flags & 1);
          if (field.data.empty() || (flags & ~7) != 0 || field.data.size() != 1 + 4 * times)
            RefuseMember(member, where + "Unix times field (0x5455) holds other than its flags and the times they name");
          break;
        }
        case kUnicodePathExtra:
          RefuseMember(member, where + "extra fields hold a Unicode path (0x7075), which Info-ZIP's unzip misreads "
                                       "beside a data descriptor; the name needs none");
        default:
          RefuseMember(member, where + "extra fields hold one of kind " + Hex(field.id, 4) +
                                   ", which readers act on differently");
      }
    }
    return zip64;
  }

  void CheckVersionNeeded(const ZipLayoutMember& member, uint16_t version) const {
    const auto low = static_cast<uint8_t>(version & 0xFF);
    const auto system = static_cast<uint8_t>(version >> 8);
    if (low > kMaxVersionNeeded)
      RefuseMember(member, "the version needed to extract it, " + VersionText(low) +
                               ", is more than stored, deflated and zip64 members need (4.5), which unzip skips");
    if (system == kSystemVms || (system != 0 && system != member.made_by_system))
      RefuseMember(member, "its \"version needed to extract\" names the system " + std::to_string(system) +
                               (system == kSystemVms ? " (VMS), on which unzip asks before extracting it"
                                                     : ", not the one that made it"));
  }

  // Every reader decodes the name alike and keeps it as it is.
  void CheckName(const ZipLayoutMember& member) const {
    const std::string& name = member.name;
    if (name.empty()) RefuseMember(member, "its name is empty");
    if (name.find('\0') != std::string::npos) RefuseMember(member, "its name holds a NUL byte");
    const bool high = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
    if (member.flags & kFlagUtf8) {
      if (!IsValidUtf8(name)) RefuseMember(member, "its name is flagged UTF-8 but is not");
    } else if (high) {
      // Code page 437 to some, the system's character set or UTF-8 to
      // others.
      RefuseMember(member, "its name has bytes above 0x7F and is not flagged UTF-8: readers decode it differently");
    }
    if (high && member.made_by_system != kSystemUnix)
      RefuseMember(member, "its name has bytes above 0x7F and it was made on system " +
                               std::to_string(member.made_by_system) +
                               ", not Unix: unzip reads such a name through code page 437");
    // unzip takes ";" and digits at the end of a name for a VMS version
    // number, and drops them.
    const size_t semicolon = name.rfind(';');
    if (semicolon != std::string::npos &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(semicolon) + 1, name.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      RefuseMember(member, "its name ends with \";\" and digits, which unzip drops");
  }

  // A member is a regular file, or a folder when its name ends with "/":
  // bsdtar makes what the attributes say (a link, a device node, a FIFO, a
  // folder), CPython's zipfile and the package code a file or a folder by
  // the name; and bsdtar gives what it writes the setuid, setgid and sticky
  // bits.
  void CheckAttributes(const ZipLayoutMember& member) const {
    const bool folder = member.name.back() == '/';
    const uint32_t mode = member.external_attributes >> 16;
    const uint32_t type = mode & kModeType;
    if (type != 0 && type != (folder ? kModeFolder : kModeRegular))
      RefuseMember(member, "its attributes make it " + TypeName(type) + ", not a " +
                               (folder ? "folder" : "regular file"));
    if (mode & kModeSpecialBits) RefuseMember(member, "its attributes set the setuid, setgid or sticky bit");
    if (!folder && (member.external_attributes & kDosFolder))
      RefuseMember(member, "its attributes mark it as a folder, yet its name is a file's");
  }

  static std::string TypeName(uint32_t type) {
    switch (type) {
      case 0010000: return "a FIFO";
      case 0020000: return "a character device";
      case kModeFolder: return "a folder";
      case 0060000: return "a block device";
      case kModeRegular: return "a regular file";
      case 0120000: return "a symbolic link";
      case 0140000: return "a socket";
      default: return "a file of type " + std::to_string(type >> 12);
    }
  }

  // The 32-bit fields of a central entry that hold all ones take their
  // values from its zip64 field, in the order the format gives them; the
  // field holds those and nothing more.
  void ResolveCentralZip64(ZipLayoutMember& member, const std::optional<std::string>& zip64, uint32_t& disk) const {
    size_t needed = 0;
    for (const uint64_t* field : {&member.size, &member.compressed_size, &member.header_offset})
      if (*field == 0xFFFFFFFF) needed += 8;
    if (disk == 0xFFFF) needed += 4;
    if (needed == 0 && !zip64) return;
    if (!zip64 || zip64->size() != needed)
      RefuseMember(member, zip64 ? "its central zip64 field holds other than the values its 32-bit fields leave to it"
                                 : "a size or offset says it is in a zip64 field that is not there");
    size_t at = 0;
    for (uint64_t* field : {&member.size, &member.compressed_size, &member.header_offset}) {
      if (*field != 0xFFFFFFFF) continue;
      *field = Get64(*zip64, at);
      at += 8;
    }
    if (disk == 0xFFFF) disk = Get32(*zip64, at);
  }

  void ReadCentralDirectory() {
    layout_.members.reserve(static_cast<size_t>(entries_));
    uint64_t at = layout_.central_directory_offset;
    for (uint64_t i = 0; i < entries_; ++i) {
      CentralEntry entry;
      const EntryRead read = ReadCentralEntry(window_, at, directory_end_, entry);
      if (read == EntryRead::kTooShort) Refuse("its central directory is too short for its entries");
      if (read == EntryRead::kNoEntry) Refuse("entry " + std::to_string(i + 1) + " of its central directory is not one");
      ZipLayoutMember member;
      member.name = std::move(entry.name);
      member.made_by_system = static_cast<uint8_t>(entry.made_by >> 8);
      member.flags = entry.flags;
      member.method = entry.method;
      member.crc = entry.crc;
      member.compressed_size = entry.compressed_size;
      member.size = entry.size;
      member.external_attributes = entry.external_attributes;
      member.header_offset = entry.header_offset;
      CheckName(member);
      const std::optional<std::string> zip64 = CheckExtras(member, entry.extra, false);
      ResolveCentralZip64(member, zip64, entry.disk);
      if (entry.disk != 0) Refuse("it spans several disks");
      if (member.flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedHeaders))
        RefuseMember(member, "it is encrypted");
      if (const uint16_t others = member.flags & ~kFlagsWritersSet)
        RefuseMember(member, "its general-purpose flags " + Hex(others, 4) + " are none a zip writer sets");
      CheckVersionNeeded(member, entry.version_needed);
      version_needed_.push_back(entry.version_needed);
      CheckAttributes(member);
      if (member.method != 0 && member.method != 8)
        RefuseMember(member, "it is compressed with method " + std::to_string(member.method) +
                                 ", neither stored nor deflated");
      if (member.method == 0 && member.compressed_size != member.size)
        RefuseMember(member, "it is stored, yet its data and its content differ in size");
      // A streaming reader finds the end of a stored member by its size
      // alone, which a data descriptor leaves out of the local header: it
      // ends the member at the first descriptor that matches.
      if (member.method == 0 && (member.flags & kFlagDataDescriptor))
        RefuseMember(member, "it is stored with a data descriptor, whose end a streaming reader cannot find");
      // A folder holds nothing: stored without data, or deflated as the
      // two bytes of an empty deflate stream (CPython's zipfile writes one
      // so), which ReadData checks.
      if (member.name.back() == '/' &&
          (member.size != 0 || member.crc != 0 || member.compressed_size != (member.method == 0 ? 0 : 2)))
        RefuseMember(member, "it is a folder, yet it is not empty with CRC 0");
      if (member.size == 0 && member.crc != 0)
        RefuseMember(member, "it is empty, yet its CRC-32 is " + Hex(member.crc, 8) + ", not 0");
      layout_.members.push_back(std::move(member));
      at += entry.record_size;
    }
    if (at != directory_end_) Refuse("its central directory holds more than its entries");
  }

  // From the first byte, each member's local header, data and descriptor
  // as a streaming reader finds them, and the next member right after,
  // held to the central directory; the data itself is read by ReadData.
  void WalkLocalHeaders() {
    uint64_t at = 0;
    std::vector<ZipLayoutMember>& members = layout_.members;
    for (size_t i = 0; i < members.size(); ++i) {
      ZipLayoutMember& member = members[i];
      if (member.header_offset != at) RefuseGap(i, at, member.header_offset);
      WalkMember(i);
      at = member.end_offset;
    }
    if (at != layout_.central_directory_offset) RefuseGap(members.size(), at, layout_.central_directory_offset);
  }

  // What lies at `at` is not member `index` (or, past the last, the
  // central directory) where its entry says.
  [[noreturn]] void RefuseGap(size_t index, uint64_t at, uint64_t expected) const {
    const std::vector<ZipLayoutMember>& members = layout_.members;
    if (expected < at) {
      if (index < members.size())
        RefuseMember(members[index], "its bytes overlap or come before those of the member before it");
      Refuse("its last member runs into its central directory");
    }
    const std::string after = index == 0 ? "" : ", after member " + Quoted(members[index - 1].name) + ",";
    Refuse("bytes " + std::to_string(at) + " to " + std::to_string(expected - 1) + after + " belong to no member",
           index == 0 ? std::string() : members[index - 1].name);
  }

  void WalkMember(size_t index) {
    ZipLayoutMember& member = layout_.members[index];
    const std::string head(Bytes(member.header_offset, kLocalHeaderSize));
    if (Get32(head, 0) != kLocalHeaderSignature) RefuseMember(member, "it has no local header where it says");
    if (Get16(head, 4) != version_needed_[index])
      RefuseMember(member, "its local header needs another version to extract it");
    if (Get16(head, 6) != member.flags) RefuseMember(member, "its local header has other flags");
    if (Get16(head, 8) != member.method) RefuseMember(member, "its local header has another compression method");
    const uint64_t name_length = Get16(head, 26);
    const uint64_t extra_length = Get16(head, 28);
    const std::string_view variable = Bytes(member.header_offset + kLocalHeaderSize, name_length + extra_length);
    if (variable.substr(0, name_length) != member.name)
      RefuseMember(member, "its local header names " + Quoted(variable.substr(0, name_length)));
    const std::optional<std::string> zip64 = CheckExtras(member, variable.substr(name_length), true);
    CheckLocalSizes(member, Get32(head, 14), Get32(head, 18), Get32(head, 22), zip64);
    member.data_offset = member.header_offset + kLocalHeaderSize + name_length + extra_length;
    // Where the next member begins is judged when the walk comes there.
    const uint64_t directory = layout_.central_directory_offset;
    if (member.data_offset > directory || member.compressed_size > directory - member.data_offset)
      RefuseMember(member, "its data runs into its central directory");
    member.end_offset = member.data_offset + member.compressed_size;
    if (member.flags & kFlagDataDescriptor) member.end_offset = ReadDescriptor(member, zip64.has_value());
  }

  // The local header's CRC and sizes are the central entry's (or 0, left
  // to a data descriptor), a size of all ones given by its zip64 field; a
  // local zip64 field holds both sizes.
  void CheckLocalSizes(const ZipLayoutMember& member, uint32_t crc, uint64_t compressed, uint64_t size,
                       const std::optional<std::string>& zip64) const {
    const bool deferred = member.flags & kFlagDataDescriptor;
    if (zip64 && zip64->size() != 16)
      RefuseMember(member, "its local zip64 field holds other than its two sizes");
    const uint64_t wide_size = zip64 ? Get64(*zip64, 0) : 0;
    const uint64_t wide_compressed = zip64 ? Get64(*zip64, 8) : 0;
    const auto same = [&](uint64_t local, uint64_t central) { return local == central || (deferred && local == 0); };
    const auto fits = [&](uint64_t narrow, uint64_t wide, uint64_t central) {
      if (zip64 && !same(wide, central)) return false;
      return narrow == 0xFFFFFFFF ? zip64.has_value() : same(narrow, central);
    };
    if (!same(crc, member.crc) || !fits(compressed, wide_compressed, member.compressed_size) ||
        !fits(size, wide_size, member.size))
      RefuseMember(member, "its local header declares other sizes or another CRC");
  }

  // The descriptor a streaming reader reads after the data of `member`: a
  // signature, the CRC, and the sizes, 64-bit with a local zip64 field.
  uint64_t ReadDescriptor(const ZipLayoutMember& member, bool wide) {
    const uint64_t data_end = member.data_offset + member.compressed_size;
    const uint64_t length = wide ? 24 : 16;
    std::string_view descriptor;
    if (!window_.At(data_end, length, descriptor) || Get32(descriptor, 0) != kDescriptorSignature)
      RefuseMember(member, "its data descriptor has no signature, which a streaming reader looks for");
    const uint64_t compressed = wide ? Get64(descriptor, 8) : Get32(descriptor, 8);
    const uint64_t size = wide ? Get64(descriptor, 16) : Get32(descriptor, 12);
    if (Get32(descriptor, 4) != member.crc || compressed != member.compressed_size || size != member.size)
      RefuseMember(member, std::string("its ") + (wide ? "64" : "32") +
                               "-bit data descriptor, as its local zip64 field makes it, does not repeat its central "
                               "entry");
    return data_end + length;
  }

  // Every member's data: a deflated member's bytes are one deflate stream
  // that ends with them (where a streaming reader ends it, and reads what
  // follows as the next member), and each member's content has the size
  // and CRC its headers declare.
  void ReadData() {
    for (const ZipLayoutMember& member : layout_.members) {
      std::string why;
      uint32_t crc = 0;
      uint64_t produced = 0;
      if (member.method == 0) {
        for (uint64_t done = 0; done < member.compressed_size;) {
          const uint64_t length = std::min(kBlockSize, member.compressed_size - done);
          const std::string_view block = Bytes(member.data_offset + done, length);
          crc = static_cast<uint32_t>(libdeflate_crc32(crc, block.data(), block.size()));
          done += length;
        }
        produced = member.size;
      } else if (member.name.back() == '/') {
        if (Bytes(member.data_offset, member.compressed_size) != std::string_view("\x03\x00", 2))
          why = "it is a folder, yet its data is not the empty deflate stream";
      } else if (!InflateWhole(member, crc, produced)) {
        why = InflateBlocks(member, crc, produced);
      }
      if (why.empty() && produced != member.size)
        why = "its content holds " + std::to_string(produced) + " bytes, its headers declare " +
              std::to_string(member.size);
      if (why.empty() && crc != member.crc)
        why = "its content's CRC-32 is " + Hex(crc, 8) + ", its headers declare " + Hex(member.crc, 8);
      if (!why.empty()) RefuseMember(member, why);
    }
  }

  // A small member inflated at once; false when it is not small, or when
  // anything is amiss, for InflateBlocks to say what.
  bool InflateWhole(const ZipLayoutMember& member, uint32_t& crc, uint64_t& produced) {
    if (member.compressed_size > kWholeInflateLimit || member.size > kWholeInflateLimit) return false;
    if (!decompressor_) decompressor_.reset(libdeflate_alloc_decompressor());
    if (!decompressor_) return false;
    const std::string input = Read(member.data_offset, member.compressed_size);
    output_.resize(static_cast<size_t>(member.size));
    size_t used = 0;
    size_t out = 0;
    if (libdeflate_deflate_decompress_ex(decompressor_.get(), input.data(), input.size(), output_.data(),
                                         output_.size(), &used, &out) != LIBDEFLATE_SUCCESS ||
        used != input.size() || out != output_.size())
      return false;
    crc = static_cast<uint32_t>(libdeflate_crc32(0, output_.data(), out));
    produced = out;
    return true;
  }

  // The member inflated a block at a time, to the end of its stream; why it
  // is refused, or empty.
  std::string InflateBlocks(const ZipLayoutMember& member, uint32_t& crc, uint64_t& produced) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return "zlib could not start inflating it";
    struct Ender {
      z_stream& stream;
      ~Ender() { inflateEnd(&stream); }
    } ender{stream};
    output_.resize(static_cast<size_t>(kBlockSize));
    std::string input;
    uint64_t fed = 0;
    crc = 0;
    produced = 0;
    for (;;) {
      if (stream.avail_in == 0 && fed < member.compressed_size) {
        const uint64_t length = std::min(kBlockSize, member.compressed_size - fed);
        input = Read(member.data_offset + fed, length);
        fed += length;
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(input.size());
      }
      stream.next_out = reinterpret_cast<Bytef*>(output_.data());
      stream.avail_out = static_cast<uInt>(output_.size());
      const int rc = inflate(&stream, Z_NO_FLUSH);
      const size_t out = output_.size() - stream.avail_out;
      crc = static_cast<uint32_t>(libdeflate_crc32(crc, output_.data(), out));
      produced += out;
      if (produced > member.size)
        return "its content is larger than the " + std::to_string(member.size) + " bytes its headers declare";
      if (rc == Z_STREAM_END)
        return stream.avail_in > 0 || fed < member.compressed_size ? std::string(kBytesAfterDeflateStream)
                                                                   : std::string();
      if (rc == Z_BUF_ERROR && stream.avail_in == 0 && fed == member.compressed_size)
        return std::string(kDeflateStreamWithoutEnd);
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return std::string("its deflate stream is damaged: ") + (stream.msg ? stream.msg : "zlib error");
    }
  }

  const ZipByteReader& read_at_;
  const uint64_t size_;
  const std::string& name_;
  Window window_;
  uint64_t end_offset_ = 0;
  uint64_t directory_end_ = 0;
  uint64_t entries_ = 0;
  // Each member's "version needed to extract", which its local header
  // repeats.
  std::vector<uint16_t> version_needed_;
  DecompressorPtr decompressor_{nullptr, &libdeflate_free_decompressor};
  std::string output_;
  ZipLayout layout_;
};

// The central directory an end record at `offset` gives (zip64 values
// applied): its offset, size and entry count; false when it gives none.
bool DirectoryOfEnd(Window& window, uint64_t offset, uint64_t& cd_offset, uint64_t& cd_size, uint64_t& entries) {
  std::string_view end;
  if (!window.At(offset, kEndSize, end) || Get32(end, 0) != kEndSignature) return false;
  entries = Get16(end, 10);
  cd_size = Get32(end, 12);
  cd_offset = Get32(end, 16);
  std::string_view locator;
  if (offset < kZip64LocatorSize || !window.At(offset - kZip64LocatorSize, kZip64LocatorSize, locator) ||
      Get32(locator, 0) != kZip64LocatorSignature)
    return true;
  const uint64_t record_offset = Get64(locator, 8);
  std::string_view record;
  if (!window.At(record_offset, kZip64EndSize, record) || Get32(record, 0) != kZip64EndSignature) return false;
  entries = Get64(record, 32);
  cd_size = Get64(record, 40);
  cd_offset = Get64(record, 48);
  return true;
}

}  // namespace

ZipLayout ReadZipLayout(const ZipByteReader& read_at, uint64_t size, const std::string& display_name) {
  return LayoutReader(read_at, size, display_name).Read();
}

std::optional<std::vector<std::string>> ReadZipStoredNames(
    const ZipByteReader& read_at, uint64_t size, uint64_t count,
    const std::function<bool(uint64_t index, const std::string& stored, bool unicode_path)>& seen_alike) {
  if (size < kEndSize) return std::nullopt;
  const uint64_t tail_size = std::min(size, kEndSize + kMaxComment);
  const uint64_t tail_start = size - tail_size;
  std::string tail;
  if (!read_at(tail_start, tail_size, tail) || tail.size() != tail_size) return std::nullopt;
  Window window(read_at, size);
  // From the last end record back, as readers look for it.
  for (uint64_t at = tail_size - kEndSize + 1; at-- > 0;) {
    if (Get32(tail, static_cast<size_t>(at)) != kEndSignature) continue;
    uint64_t cd_offset = 0;
    uint64_t cd_size = 0;
    uint64_t entries = 0;
    if (!DirectoryOfEnd(window, tail_start + at, cd_offset, cd_size, entries)) continue;
    if (entries != count || cd_offset > size || cd_size > size - cd_offset || entries > cd_size / kCentralEntrySize + 1)
      continue;
    std::vector<std::string> names;
    uint64_t offset = cd_offset;
    for (uint64_t i = 0; i < entries; ++i) {
      CentralEntry entry;
      if (ReadCentralEntry(window, offset, cd_offset + cd_size, entry) != EntryRead::kRead) break;
      std::vector<ExtraField> fields;
      SplitExtras(entry.extra, fields);
      const bool unicode_path =
          std::any_of(fields.begin(), fields.end(), [](const ExtraField& f) { return f.id == kUnicodePathExtra; });
      if (!seen_alike(i, entry.name, unicode_path)) break;
      names.push_back(std::move(entry.name));
      offset += entry.record_size;
    }
    if (names.size() == count) return names;
  }
  return std::nullopt;
}

}  // namespace kavo
