#pragma once
// The one reader of a zip archive's structure. An archive is accepted when
// it has a single reading: walked front to back the way a streaming reader
// walks it, it yields exactly the members its central directory lists, in
// that order, with the same names, sizes, CRCs and bytes, and nothing
// between them.
//
// A zip says what it holds twice. Readers that seek (libzip, CPython's
// zipfile, Info-ZIP's unzip) go by the central directory at the end; a
// reader that streams (bsdtar reading a pipe) goes by the local headers
// from the first byte: a local header, its name and extra fields, the data,
// which ends where the local header's size says, or for a deflated member
// where its deflate stream ends, and a member with a data descriptor by the
// descriptor after its data, whose signature it looks for and whose width
// (32 or 64-bit sizes) the local zip64 field gives. The walk here reads the
// archive that way and holds every step to the central directory, so the
// two kinds of reader cannot see different members:
// - one end-of-central-directory record, and it ends the file; its comment
//   holds no zip record signature; zip64 end records, when there are, sit
//   right before it; one disk; no other end record a reader could prefer;
// - from the first byte to the central directory, each member in the
//   central directory's order: its local header at the offset its entry
//   gives, repeating the entry (version needed, flags, method, name, CRC and
//   sizes), its data, and its data descriptor; then the next member at once;
// - a deflated member's bytes are one deflate stream that ends with them,
//   and inflate to the size and CRC its headers declare; a stored member's
//   bytes have that CRC (an empty member's CRC is 0);
// - a data descriptor only on a deflated member (a streaming reader can
//   find the end of no other), with its signature and the width its local
//   zip64 field gives;
// - stored or deflated, never encrypted; no flag but those writers set
//   (deflate level, data descriptor, UTF-8 name); "version needed to
//   extract" at most 4.5 (what stored, deflated and zip64 members need;
//   Info-ZIP's unzip skips newer ones), read from its low byte as readers
//   do, its high byte no system but the one that made it (unzip asks
//   before it extracts a member that names VMS);
// - every reader names a member alike: ASCII, or flagged UTF-8, valid, and
//   made on Unix (unzip reads the name of a member made on MS-DOS, OS/2 or
//   Windows NT through code page 437, whatever its flag); no NUL byte; no
//   ";" and digits at the end, which unzip drops as a VMS version;
// - a member is what its name says: a regular file, or a folder when its
//   name ends with "/", empty with CRC 0 (stored without data, or deflated
//   as the two bytes of an empty stream); its attributes give it no
//   other type (link, device, FIFO, socket), no setuid, setgid or sticky
//   bit, and the MS-DOS folder attribute only to a folder;
// - its extra fields are of the kinds no reader acts on in a way of its
//   own (zip64 values, NTFS and Unix times), each once, each with the
//   length and content its definition gives: zip64 values exactly where a
//   32-bit field holds all ones (the local field both sizes), the NTFS field
//   its one attribute of three times, the Unix field its flags and the times
//   they name. A Unicode-path field is refused: the names accepted need
//   none, and unzip refuses an archive where one comes with a data
//   descriptor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace kavo {

// An archive that cannot be opened, read or written (not a zip, truncated,
// bad CRC, a failed write).
KAVO_EXCEPTION(EZipError, Exception);

// An archive refused for its layout. Reason() says why, without the
// archive's name, so that callers can word their own message around it;
// Member() is the stored name of the member it is about, empty when it is
// about the archive as a whole.
class EZipLayoutError : public EZipError {
 public:
  EZipLayoutError(std::string member, std::string reason, const std::string& message)
      : EZipError(message), member_(std::move(member)), reason_(std::move(reason)) {}
  const char* ClassName() const noexcept override { return "EZipLayoutError"; }
  const std::string& Member() const noexcept { return member_; }
  const std::string& Reason() const noexcept { return reason_; }

 private:
  std::string member_;
  std::string reason_;
};

struct ZipLayoutMember {
  std::string name;  // the stored bytes of the name
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t header_offset = 0;  // its local header
  uint64_t data_offset = 0;    // its data
  uint64_t end_offset = 0;     // just past its data and data descriptor
  uint8_t made_by_system = 0;  // the high byte of "version made by"
  uint32_t external_attributes = 0;
};

struct ZipLayout {
  std::vector<ZipLayoutMember> members;  // in central-directory order
  uint64_t central_directory_offset = 0;
  uint64_t central_directory_size = 0;
  std::string comment;
};

// Reads `length` bytes at `offset` into `out`; false when they are not all
// there.
using ZipByteReader = std::function<bool(uint64_t offset, uint64_t length, std::string& out)>;

// The layout of the archive of `size` bytes that `read_at` reads, or
// EZipLayoutError saying why it has no single reading. `display_name`
// stands for the archive in the message. Every header is judged before any
// data is read; then every member's data is read once, a block at a time,
// and a deflated member inflated to nothing.
ZipLayout ReadZipLayout(const ZipByteReader& read_at, uint64_t size, const std::string& display_name);

// The names the central directory of an archive stores, NUL bytes included,
// for an archive that need not have a single reading (libzip shows a NUL as
// a blank and gives no way to see the stored bytes): the directory of the
// last end record whose `count` entries `seen_alike(index, stored name,
// whether it has a Unicode-path field)` all accept, as the entries a reader
// read. Nullopt when no end record gives such a directory.
std::optional<std::vector<std::string>> ReadZipStoredNames(
    const ZipByteReader& read_at, uint64_t size, uint64_t count,
    const std::function<bool(uint64_t index, const std::string& stored, bool unicode_path)>& seen_alike);

}  // namespace kavo
