#pragma once
// Zip archives over libzip: the one place that reads them.
//
// ZipReader owns an archive opened for reading, from a file or from bytes
// in memory: list its members, look one up (ASCII case ignored), stream a
// member's content. SafeExtract is the project's only routine that writes
// archive members to disk; every member is checked before the first byte
// is written, and nothing is ever written outside the destination folder.
//
// A reader is used by one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kavo {

// An archive that cannot be opened or read (not a zip, truncated, bad CRC).
KAVO_EXCEPTION(EZipError, Exception);

// One member could not be extracted, or was refused (unsafe name, link).
// Member() is the member's stored name, Reason() says why, without the
// member's name, so callers can word their own message around it.
class EZipMemberError : public EZipError {
 public:
  EZipMemberError(std::string member, std::string reason, const std::string& message)
      : EZipError(message), member_(std::move(member)), reason_(std::move(reason)) {}
  const char* ClassName() const noexcept override { return "EZipMemberError"; }
  const std::string& Member() const noexcept { return member_; }
  const std::string& Reason() const noexcept { return reason_; }

 private:
  std::string member_;
  std::string reason_;
};

struct ZipEntry {
  uint64_t index = 0;
  // Stored name as UTF-8 (names not flagged UTF-8 that are not valid UTF-8
  // are read as code page 437). Folders end with "/".
  std::string name;
  uint64_t size = 0;  // uncompressed
  uint64_t compressed_size = 0;
  uint16_t compression_method = 0;  // 0 stored, 8 deflated
  time_t mtime = 0;
  // st_mode of the member when the archive was made on Unix, else 0.
  mode_t unix_mode = 0;
  // The external attributes mark the member as a symbolic link.
  bool is_symlink = false;

  bool IsDirectory() const { return !name.empty() && name.back() == '/'; }
};

class ZipReader {
 public:
  // Throws EZipError naming the file ("Not a zip archive", "No such file").
  static ZipReader OpenFile(const std::string& path);
  // Reads an archive held in memory; `display_name` stands for it in
  // messages.
  static ZipReader OpenMemory(std::string data, std::string display_name = "<memory>");

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The file path, or the display name of an archive in memory.
  const std::string& Name() const;
  uint64_t Count() const;
  ZipEntry Entry(uint64_t index) const;
  std::vector<ZipEntry> Entries() const;
  // Index of the member whose name equals `name` with ASCII letters
  // compared without regard to case ("/" separates folders); an exact
  // match wins over a case-folded one.
  std::optional<uint64_t> Find(std::string_view name) const;

  // Streams the member's uncompressed content to `sink` in blocks; the
  // CRC is checked at the end. Throws EZipError naming the member.
  void ReadEntry(uint64_t index, const std::function<void(std::string_view)>& sink) const;
  std::string ReadEntryToString(uint64_t index) const;

  // Member names exactly as the central directory stores them, NUL bytes
  // included (libzip shows a NUL as a blank). Throws EZipError when the
  // directory does not match what libzip read.
  std::vector<std::string> RawNames() const;

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Why a member name must not be extracted, or nullopt when it is safe:
// empty, absolute ("/x", "\x"), a drive letter ("C:"), a NUL byte, or a
// ".." component with "/" or "\" as separator. "notes..txt" is safe.
std::optional<std::string> UnsafeMemberNameReason(std::string_view name);

// Extracts every member below `dest_dir` (created with its parents when
// missing), folders created as needed, existing files replaced.
// Before anything is written every member is checked: an unsafe name, a
// NUL byte in the stored name or a symbolic-link member refuses the whole
// archive. While writing, no existing link is followed below `dest_dir`: a
// link where a folder is needed fails the member, a link where the file
// goes is replaced by the file. Each file is written to a temporary file
// that is renamed into place, so a failure leaves no partial file; members
// extracted before a failure stay.
// Throws EZipMemberError naming the member that failed or was refused.
void SafeExtract(const ZipReader& zip, const std::string& dest_dir);
// The same for the members with the given indexes only.
void SafeExtractMembers(const ZipReader& zip, const std::vector<uint64_t>& indexes,
                        const std::string& dest_dir);

}  // namespace kavo
