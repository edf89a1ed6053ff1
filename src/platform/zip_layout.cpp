#include "platform/zip_layout.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/unicode.h"

namespace kavo {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralEntrySignature = 0x02014b50;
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

// The newest "version needed to extract" CPython's zipfile opens (6.3),
// which the installation scripts unpack packages with: it refuses an
// archive that names a higher one.
constexpr uint16_t kMaxVersionNeeded = 63;

constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kNtfsTimesExtra = 0x000a;
constexpr uint16_t kExtendedTimestampExtra = 0x5455;
constexpr uint16_t kUnicodePathExtra = 0x7075;
// The extra fields an archive may hold: zip64 values and a Unicode path
// (both checked here), and times, which only date a file. Readers act on
// others in ways of their own: bsdtar turns a member into a link, a folder
// or a device through its 0x6c78 field and gives it the owners of a 0x7875
// field, where other readers see a regular file.
constexpr std::array<uint16_t, 4> kKnownExtras = {kZip64Extra, kNtfsTimesExtra, kExtendedTimestampExtra,
                                                  kUnicodePathExtra};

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

uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t Get32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}
uint64_t Get64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(Get32(b, at)) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32);
}

std::string Hex16(uint16_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
  return out;
}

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

// The parsed extra fields of one header: the zip64 values and the name of a
// Unicode-path field, when present.
struct Extras {
  std::optional<std::string> zip64;
  std::optional<std::string> unicode_path;
};

class LayoutReader {
 public:
  LayoutReader(const ZipByteReader& read_at, uint64_t size, const std::string& name)
      : read_at_(read_at), size_(size), name_(name) {}

  ZipLayout Read() {
    FindEnd();
    RefuseOtherEnds();
    ReadCentralDirectory();
    ReadMembers();
    return std::move(layout_);
  }

 private:
  [[noreturn]] void Refuse(const std::string& why) const {
    throw EZipLayoutError(why, "Refused zip file " + Quoted(name_) + ": " + why);
  }
  [[noreturn]] void RefuseMember(const ZipLayoutMember& member, const std::string& why) const {
    Refuse("member " + Quoted(member.name) + ": " + why);
  }

  std::string Read(uint64_t offset, uint64_t length) const {
    std::string out;
    if (offset > size_ || length > size_ - offset || !read_at_(offset, length, out) || out.size() != length)
      Refuse("it ends before the " + std::to_string(length) + " bytes at offset " + std::to_string(offset));
    return out;
  }

  // The end record: the last end signature of the file, whose comment
  // reaches exactly to the end of the file.
  void FindEnd() {
    if (size_ < kEndSize) Refuse("it is too short to be a zip archive");
    const uint64_t tail_size = std::min(size_, kEndSize + kMaxComment);
    tail_start_ = size_ - tail_size;
    tail_ = Read(tail_start_, tail_size);
    const size_t at = tail_.rfind(std::string_view("PK\x05\x06", 4), tail_.size() - kEndSize);
    if (at == std::string::npos) Refuse("it has no end-of-central-directory record");
    end_offset_ = tail_start_ + at;
    const uint64_t comment_length = Get16(tail_, at + 20);
    if (end_offset_ + kEndSize + comment_length != size_) {
      Refuse(end_offset_ + kEndSize + comment_length < size_
                 ? "bytes follow its end-of-central-directory record"
                 : "its end-of-central-directory record declares a comment longer than the file");
    }
    layout_.comment = tail_.substr(at + kEndSize);
    for (const std::string_view signature : kRecordSignatures)
      if (layout_.comment.find(signature) != std::string::npos) Refuse("its comment holds a zip record");

    const std::string_view end(tail_.data() + at, kEndSize);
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

  Extras ParseExtras(std::string_view extra, const std::string& where) const {
    Extras extras;
    for (size_t at = 0; at < extra.size();) {
      if (extra.size() - at < 4) Refuse(where + ": its extra fields do not parse");
      const uint16_t id = Get16(extra, at);
      const uint16_t length = Get16(extra, at + 2);
      if (extra.size() - at - 4 < length) Refuse(where + ": its extra fields do not parse");
      const std::string_view data = extra.substr(at + 4, length);
      if (std::find(kKnownExtras.begin(), kKnownExtras.end(), id) == kKnownExtras.end())
        Refuse(where + ": it has an extra field of kind " + Hex16(id) + ", which readers act on differently");
      if (id == kZip64Extra || id == kUnicodePathExtra) {
        std::optional<std::string>& slot = id == kZip64Extra ? extras.zip64 : extras.unicode_path;
        if (slot) Refuse(where + ": it has two extra fields of one kind");
        if (id == kUnicodePathExtra && data.size() < 5) Refuse(where + ": its Unicode-path field does not parse");
        slot = std::string(id == kZip64Extra ? data : data.substr(5));
      }
      at += 4 + length;
    }
    return extras;
  }

  // The 64-bit values that stand for the 32-bit fields holding all ones,
  // in the order the format gives them.
  void ResolveZip64(const Extras& extras, const std::string& where, const std::vector<uint64_t*>& fields,
                    uint32_t* disk = nullptr) const {
    size_t at = 0;
    auto take = [&](uint64_t& value) {
      if (!extras.zip64 || extras.zip64->size() < at + 8)
        Refuse(where + ": a size or offset says it is in a zip64 field that is not there");
      value = Get64(*extras.zip64, at);
      at += 8;
    };
    for (uint64_t* field : fields)
      if (*field == 0xFFFFFFFF) take(*field);
    if (disk != nullptr && *disk == 0xFFFF) {
      if (!extras.zip64 || extras.zip64->size() < at + 4)
        Refuse(where + ": its disk number says it is in a zip64 field that is not there");
      *disk = Get32(*extras.zip64, at);
    }
  }

  void CheckName(const ZipLayoutMember& member, const Extras& extras) const {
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
    if (extras.unicode_path && *extras.unicode_path != name)
      RefuseMember(member, "its Unicode-path field names another name, " + Quoted(*extras.unicode_path));
  }

  // The whole field is held against the bound: its high byte, which some
  // readers take for the system the member needs, is 0 from every writer.
  void CheckVersionNeeded(const ZipLayoutMember& member, uint16_t version, const std::string& where) const {
    if (version > kMaxVersionNeeded)
      RefuseMember(member, where + "the version needed to extract it, " + std::to_string(version / 10) + "." +
                               std::to_string(version % 10) + ", is newer than readers open");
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

  void ReadCentralDirectory() {
    layout_.members.reserve(static_cast<size_t>(entries_));
    uint64_t at = layout_.central_directory_offset;
    const uint64_t end = directory_end_;
    for (uint64_t i = 0; i < entries_; ++i) {
      if (end - at < kCentralEntrySize) Refuse("its central directory is too short for its entries");
      const std::string head = Read(at, kCentralEntrySize);
      if (Get32(head, 0) != kCentralEntrySignature)
        Refuse("entry " + std::to_string(i + 1) + " of its central directory is not one");
      ZipLayoutMember member;
      member.made_by_system = static_cast<uint8_t>(Get16(head, 4) >> 8);
      member.flags = Get16(head, 8);
      member.method = Get16(head, 10);
      member.crc = Get32(head, 16);
      member.compressed_size = Get32(head, 20);
      member.size = Get32(head, 24);
      const uint64_t name_length = Get16(head, 28);
      const uint64_t extra_length = Get16(head, 30);
      const uint64_t comment_length = Get16(head, 32);
      uint32_t disk = Get16(head, 34);
      member.external_attributes = Get32(head, 38);
      member.header_offset = Get32(head, 42);
      const uint64_t record = kCentralEntrySize + name_length + extra_length + comment_length;
      if (end - at < record) Refuse("its central directory is too short for its entries");
      const std::string variable = Read(at + kCentralEntrySize, name_length + extra_length);
      member.name = variable.substr(0, name_length);
      const std::string where = "member " + Quoted(member.name);
      const Extras extras = ParseExtras(std::string_view(variable).substr(name_length), where);
      ResolveZip64(extras, where, {&member.size, &member.compressed_size, &member.header_offset}, &disk);
      if (disk != 0) Refuse("it spans several disks");
      CheckName(member, extras);
      if (member.flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedHeaders))
        RefuseMember(member, "it is encrypted");
      if (const uint16_t others = member.flags & ~kFlagsWritersSet)
        RefuseMember(member, "its general-purpose flags " + Hex16(others) + " are none a zip writer sets");
      CheckVersionNeeded(member, Get16(head, 6), "");
      CheckAttributes(member);
      if (member.method != 0 && member.method != 8)
        RefuseMember(member, "it is compressed with method " + std::to_string(member.method) +
                                 ", neither stored nor deflated");
      if (member.method == 0 && member.compressed_size != member.size)
        RefuseMember(member, "it is stored, yet its data and its content differ in size");
      layout_.members.push_back(std::move(member));
      at += record;
    }
    if (at != end) Refuse("its central directory holds more than its entries");
  }

  // Reads the local header of `member` and checks it against the central
  // entry; sets the member's data offset.
  void ReadLocalHeader(ZipLayoutMember& member) const {
    const std::string head = Read(member.header_offset, kLocalHeaderSize);
    if (Get32(head, 0) != kLocalHeaderSignature) RefuseMember(member, "it has no local header where it says");
    CheckVersionNeeded(member, Get16(head, 4), "in its local header, ");
    if (Get16(head, 6) != member.flags) RefuseMember(member, "its local header has other flags");
    if (Get16(head, 8) != member.method) RefuseMember(member, "its local header has another compression method");
    const uint64_t name_length = Get16(head, 26);
    const uint64_t extra_length = Get16(head, 28);
    const std::string variable = Read(member.header_offset + kLocalHeaderSize, name_length + extra_length);
    if (std::string_view(variable).substr(0, name_length) != member.name)
      RefuseMember(member, "its local header names " + Quoted(variable.substr(0, name_length)));
    const std::string where = "member " + Quoted(member.name);
    const Extras extras = ParseExtras(std::string_view(variable).substr(name_length), where);
    if (extras.unicode_path && *extras.unicode_path != member.name)
      RefuseMember(member, "its local Unicode-path field names another name, " + Quoted(*extras.unicode_path));
    uint32_t crc = Get32(head, 14);
    uint64_t compressed_size = Get32(head, 18);
    uint64_t size = Get32(head, 22);
    ResolveZip64(extras, where, {&size, &compressed_size});
    // With a data descriptor the local header may leave the values at 0.
    const bool deferred = member.flags & kFlagDataDescriptor;
    const auto same = [&](uint64_t local, uint64_t central) { return local == central || (deferred && local == 0); };
    if (!same(crc, member.crc) || !same(compressed_size, member.compressed_size) || !same(size, member.size))
      RefuseMember(member, "its local header declares other sizes or another CRC");
    member.data_offset = member.header_offset + kLocalHeaderSize + name_length + extra_length;
  }

  // The bytes after the data of `member` that repeat its CRC and sizes,
  // ending at `next` (the next member or the central directory).
  uint64_t DescriptorEnd(const ZipLayoutMember& member, uint64_t data_end, uint64_t next) const {
    if (next < data_end) RefuseMember(member, "its data overlaps what follows it");
    const uint64_t available = std::min<uint64_t>(next - data_end, 24);
    const std::string bytes = Read(data_end, available);
    for (const bool signed_form : {true, false}) {
      for (const uint64_t width : {4, 8}) {
        const uint64_t length = (signed_form ? 4 : 0) + 4 + 2 * width;
        if (length != available) continue;
        size_t at = 0;
        if (signed_form) {
          if (Get32(bytes, 0) != kDescriptorSignature) continue;
          at = 4;
        }
        const uint64_t compressed = width == 4 ? Get32(bytes, at + 4) : Get64(bytes, at + 4);
        const uint64_t uncompressed = width == 4 ? Get32(bytes, at + 4 + width) : Get64(bytes, at + 4 + width);
        if (Get32(bytes, at) == member.crc && compressed == member.compressed_size && uncompressed == member.size)
          return data_end + length;
      }
    }
    RefuseMember(member, "its data descriptor does not repeat its central entry, or bytes follow it");
  }

  // A streaming reader (bsdtar reading a pipe) knows where a stored member
  // with a data descriptor ends only by the descriptor: it takes the first
  // descriptor signature in the data for it (whose CRC matches, unless told
  // to ignore CRCs) and reads what follows as the next member. Such a
  // member's data is read here, a block at a time; no zip writer of ours
  // makes one.
  void RefuseDescriptorInStoredData(const ZipLayoutMember& member) const {
    constexpr std::string_view kSignature("PK\x07\x08", 4);
    constexpr uint64_t kBlock = uint64_t{1} << 20;
    std::string carried;  // the last bytes of the block before
    for (uint64_t done = 0; done < member.compressed_size;) {
      const uint64_t length = std::min(kBlock, member.compressed_size - done);
      const std::string block = carried + Read(member.data_offset + done, length);
      if (block.find(kSignature) != std::string::npos)
        RefuseMember(member, "it is stored with a data descriptor, and its data holds a descriptor's signature, "
                             "where a streaming reader ends it");
      carried = block.substr(block.size() - std::min<size_t>(block.size(), kSignature.size() - 1));
      done += length;
    }
  }

  void ReadMembers() {
    uint64_t expected = 0;
    std::vector<ZipLayoutMember>& members = layout_.members;
    // In the central directory's order, each member after the one before.
    for (size_t i = 1; i < members.size(); ++i)
      if (members[i].header_offset <= members[i - 1].header_offset)
        RefuseMember(members[i], "its bytes overlap or come before those of the member before it");
    for (size_t i = 0; i < members.size(); ++i) {
      ZipLayoutMember& member = members[i];
      if (member.header_offset < expected) RefuseMember(member, "its bytes overlap or come before those of the member before it");
      if (member.header_offset > expected)
        Refuse("bytes " + std::to_string(expected) + " to " + std::to_string(member.header_offset - 1) +
               " belong to no member");
      ReadLocalHeader(member);
      const uint64_t next = i + 1 < members.size() ? members[i + 1].header_offset : layout_.central_directory_offset;
      if (member.data_offset > next || member.compressed_size > next - member.data_offset)
        RefuseMember(member, "its data overlaps what follows it");
      const uint64_t data_end = member.data_offset + member.compressed_size;
      const bool descriptor = member.flags & kFlagDataDescriptor;
      if (descriptor && member.method == 0) RefuseDescriptorInStoredData(member);
      member.end_offset = descriptor ? DescriptorEnd(member, data_end, next) : data_end;
      expected = member.end_offset;
    }
    if (expected != layout_.central_directory_offset)
      Refuse("bytes " + std::to_string(expected) + " to " + std::to_string(layout_.central_directory_offset - 1) +
             " belong to no member");
  }

  const ZipByteReader& read_at_;
  const uint64_t size_;
  const std::string& name_;
  std::string tail_;
  uint64_t tail_start_ = 0;
  uint64_t end_offset_ = 0;
  uint64_t directory_end_ = 0;
  uint64_t entries_ = 0;
  ZipLayout layout_;
};

}  // namespace

ZipLayout ReadZipLayout(const ZipByteReader& read_at, uint64_t size, const std::string& display_name) {
  return LayoutReader(read_at, size, display_name).Read();
}

}  // namespace kavo
