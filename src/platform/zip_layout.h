#pragma once
// The one reading of a zip archive: its layout read strictly from its
// bytes, so that every reader of the archive (libzip here; CPython's
// zipfile, Info-ZIP and the like wherever the archive goes next) finds the
// same members at the same bytes, or the archive is refused.
//
// A zip says what it holds twice (central directory, local headers) and
// leaves a lot to the reader: where the archive ends, which of several end
// records counts, whether bytes between members matter, which of two names
// a member has. Readers answer differently, so a file can show one set of
// members to the check that accepts it and another to whatever unpacks it.
// The layout accepted here leaves them nothing to choose:
// - one end-of-central-directory record, and it ends the file; its comment
//   holds no zip record signature; zip64 end records, when there are, sit
//   right before it; one disk;
// - the central directory fills the bytes between the last member and the
//   end records, entry after entry, as many entries as the end record says;
// - the members' byte ranges (local header, name, extra fields, data, data
//   descriptor) follow one another in the central directory's order from
//   the first byte of the file to the central directory: no gap, no
//   overlap;
// - each local header repeats its central entry: name, flags, method, CRC
//   and sizes (a member with a data descriptor: the descriptor does);
// - members are stored or deflated, none encrypted, a stored one as large
//   as its data; no flag but those zip writers set (deflate level, data
//   descriptor, UTF-8 name), no "version needed to extract" above the
//   newest CPython's zipfile opens;
// - every reader decodes a name alike: ASCII, or flagged UTF-8 and valid
//   UTF-8 (an unflagged byte above 0x7F is code page 437 to some readers
//   and UTF-8 or the system's character set to others); no NUL byte
//   (readers cut or replace it); a Unicode-path extra field (0x7075) names
//   the stored name itself;
// - a member is what its name says to every reader: a regular file, or a
//   folder when its name ends with "/"; its attributes give it no other
//   type (link, device, FIFO, socket) and no setuid, setgid or sticky bit,
//   and the MS-DOS folder attribute only to a folder;
// - extra fields parse, are of the few kinds no reader acts on in its own
//   way (zip64, Unicode path, times), and zip64 values are there wherever a
//   32-bit field says they are;
// - a stored member with a data descriptor holds no descriptor signature in
//   its data, where a streaming reader, which knows of no other end, would
//   end it and read the rest as the next member;
// - no other end record that a reader could take for the archive's: libzip
//   picks among end records the one it finds most consistent, so before
//   the real one there may be none whose central directory could be read.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/zip.h"

namespace kavo {

// An archive refused for its layout. Reason() says why, without the
// archive's name, so that callers can word their own message around it.
class EZipLayoutError : public EZipError {
 public:
  EZipLayoutError(std::string reason, const std::string& message)
      : EZipError(message), reason_(std::move(reason)) {}
  const char* ClassName() const noexcept override { return "EZipLayoutError"; }
  const std::string& Reason() const noexcept { return reason_; }

 private:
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
// stands for the archive in the message. Reads headers only (and the data
// of a stored member with a data descriptor, which no writer of ours
// makes), never inflates, and holds one central entry at a time.
ZipLayout ReadZipLayout(const ZipByteReader& read_at, uint64_t size, const std::string& display_name);

}  // namespace kavo
