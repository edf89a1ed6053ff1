#pragma once
// Zip archives over libzip: the one place that reads and writes them.
//
// ZipReader owns an archive opened for reading, from a file or from bytes
// in memory: list its members, look one up (ASCII case ignored), stream a
// member's content. SafeExtract is the project's only routine that writes
// archive members to disk; every member is checked before the first byte
// is written, and nothing is ever written outside the destination folder.
//
// ZipWriter creates an archive, or changes one in place: add files or
// bytes (stored or deflated), add folders, delete members, copy members of
// another archive as they are stored. Nothing reaches the target until
// Commit, which writes a temporary file in the target's folder and renames
// it into place: a failed or cancelled write leaves the target as it was
// and no partial file behind.
//
// Long operations report to a ZipProgressCallback; the callback stops the
// operation by throwing, and its exception leaves the operation unchanged
// once the archive has been put back in order.
//
// A reader or writer is used by one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/zip_layout.h"

namespace kavo {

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
  // The CRC-32 the archive gives the content (ReadEntry checks it).
  uint32_t crc = 0;
  time_t mtime = 0;
  // st_mode of the member when the archive was made on Unix, else 0.
  mode_t unix_mode = 0;
  // The external attributes mark the member as a symbolic link.
  bool is_symlink = false;

  bool IsDirectory() const { return !name.empty() && name.back() == '/'; }
};

// Progress of a long zip operation: `fraction` goes from 0 to 1 (1 when
// the operation is complete), `description` says in one line what is done.
// Throwing stops the operation; the exception reaches its caller.
using ZipProgressCallback = std::function<void(double fraction, std::string_view description)>;

class ZipWriter;
struct SafeExtractOptions;

class ZipReader {
 public:
  // Throws EZipError naming the file ("Not a zip archive", "No such file").
  static ZipReader OpenFile(const std::string& path);
  // Reads the archive open on `fd` (a regular file; `name` stands for it
  // in messages). The reader keeps descriptors of its own on that open
  // file, which share its offset: the caller may go on using `fd` for
  // what needs no offset (fstat, pread, flock), not for read.
  static ZipReader OpenDescriptor(int fd, std::string name);
  // Reads an archive held in memory; `display_name` stands for it in
  // messages.
  static ZipReader OpenMemory(std::string data, std::string display_name = "<memory>");

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // Another handle on this very archive (the same open file, the same
  // libzip state): for a holder that keeps the file it read, while others
  // read it too. All handles are used by one thread at a time.
  ZipReader Share() const { return ZipReader(state_); }
  // A descriptor of the file read, -1 for an archive in memory: for
  // fstat, pread or flock, never for read (the reader moves its offset).
  // Valid while a handle lives.
  int Descriptor() const;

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
  // The same, reporting the progress within the member as the part
  // [base, base + span) of a longer operation over several members.
  void ReadEntry(uint64_t index, const std::function<void(std::string_view)>& sink, double base,
                 double span) const;
  std::string ReadEntryToString(uint64_t index) const;
  // The member's content read into `out`, which holds its declared size
  // (`size`): the content ReadEntry gives, accepted and refused as it
  // does, for its reasons, inflated straight into `out` (no block passed
  // on). `inflated(bytes so far)` is called after each part, its CRC
  // taken; what the caller makes of the bytes counts only once this
  // returns, the member's CRC and size checked. Throws EZipMemberError
  // naming the member, or what `inflated` threw.
  void ReadEntryInto(uint64_t index, char* out, uint64_t size,
                     const std::function<void(uint64_t inflated)>& inflated = {}) const;

  // Member names exactly as the central directory stores them, NUL bytes
  // included (libzip shows a NUL as a blank): those of the layout when it
  // was read (ReadLayout), else read by the layout reader
  // (ReadZipStoredNames) from the directory libzip read. Throws EZipError
  // when no directory of the archive matches what libzip read.
  std::vector<std::string> StoredNames() const;

  // The archive's one reading (platform/zip_layout.h: walked front to back
  // as a streaming reader walks it, and held to the central directory),
  // read from the same bytes libzip reads and held against what libzip made
  // of them: every member, in order, with the name, sizes, method and CRC
  // libzip gives it. Throws EZipLayoutError saying why the archive has no
  // single reading. The walk reads the whole archive once; its outcome is
  // kept for every handle on this archive.
  const ZipLayout& ReadLayout() const;

  // Reports the reading of members: ReadEntry reports within the member
  // (fractions below 1: one member is a part of the caller's operation),
  // SafeExtract over all the members it extracts, ending with 1. An empty
  // callback removes it.
  void SetProgress(ZipProgressCallback callback);

 private:
  friend class ZipWriter;
  friend std::vector<std::string> SafeExtractMembers(const ZipReader& zip, const std::vector<uint64_t>& indexes,
                                                     const std::string& dest_dir,
                                                     const SafeExtractOptions& options);
  struct State;
  explicit ZipReader(std::shared_ptr<State> state);
  // Throws EZipLayoutError when libzip read other members than `layout`.
  void HoldToLibzip(const ZipLayout& layout) const;
  // Shared with the writers that copy members out of this archive, which
  // read it until they commit.
  std::shared_ptr<State> state_;
};

// Deflated members are inflated here as libzip would inflate them, those
// of at least `thread_min_size` bytes on a thread of their own; tests turn
// that off to compare the readings with libzip's, or move the size.
void SetInflatingReaderForTesting(bool enabled, uint64_t thread_min_size = 1024 * 1024);

enum class ZipCompression { kStore, kDeflate };

class ZipWriter {
 public:
  static constexpr int kDefaultLevel = 6;

  // A new archive to be written at `path`; a file already there is
  // replaced on Commit only.
  static ZipWriter Create(const std::string& path);
  // The archive at `path`, to be changed in place. Members left alone are
  // copied as they are stored (no recompression).
  static ZipWriter OpenForUpdate(const std::string& path);
  // A new archive in memory; Commit returns its bytes. `display_name`
  // stands for it in messages.
  static ZipWriter CreateInMemory(std::string display_name = "<memory>");

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // Discards whatever was not committed; the target stays as it was.
  ~ZipWriter();

  const std::string& Name() const;
  // The members the archive will hold, in order: index and name.
  std::vector<std::pair<uint64_t, std::string>> Members() const;
  // As ZipReader::Find, among the members the archive will hold.
  std::optional<uint64_t> Find(std::string_view name) const;

  // Each Add replaces every member of exactly that name, so a name is
  // never held twice, and returns the new member's index. Names are
  // checked as SafeExtract checks them (no "..", no absolute path);
  // `level` is 1 (fastest) to 9 (smallest).
  uint64_t AddBytes(std::string_view name, std::string data, ZipCompression compression,
                    int level = kDefaultLevel);
  // The file is read on Commit; it is opened here once so that a missing
  // or unreadable file is reported now, by its name. Its permission bits
  // and modification time are kept.
  uint64_t AddFile(std::string_view name, const std::string& file_path, ZipCompression compression,
                   int level = kDefaultLevel);
  // A folder entry; "/" is appended to `name` when missing. Its time is
  // `mtime` (the folder's own, so that two builds of one tree give the same
  // bytes), or the current time when 0.
  uint64_t AddFolder(std::string_view name, time_t mtime = 0);
  // Copies member `index` of `source` with its compressed bytes, CRC,
  // time and attributes as stored (no recompression), under its own name
  // or `name` when given. The writer keeps `source`'s archive open until
  // it commits or is discarded.
  uint64_t CopyRaw(const ZipReader& source, uint64_t index, std::string_view name = {});
  void Delete(uint64_t index);

  // Reports the writing done by Commit.
  void SetProgress(ZipProgressCallback callback);

  // Writes the archive: a temporary file in the target's folder renamed
  // into place (an archive with no member is written as an empty archive,
  // not removed). The writer is closed afterwards, whatever the outcome.
  // Throws EZipError naming the archive, or what the progress callback
  // threw; either way the target is unchanged and no temporary file is
  // left. For an archive in memory, returns its bytes (else empty).
  std::string Commit();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  uint64_t Added(std::string_view name, void* source, uint32_t unix_mode);
  std::unique_ptr<State> state_;
};

// Why a member name must not be extracted, or nullopt when it is safe:
// empty, absolute ("/x", "\x"), a drive letter ("C:"), a NUL byte or
// another control character (bytes 1 to 31 and 127), or a ".." component
// with "/" or "\" as separator. "notes..txt" is safe.
std::optional<std::string> UnsafeMemberNameReason(std::string_view name);
// Why a member must not be extracted for the bytes of its name as the
// archive stores them (ZipReader::StoredNames), or nullopt: a NUL byte or
// another control character. libzip shows a NUL as a blank and may read
// other control bytes as letters of an old code page, so the name it gives
// can look harmless when the stored one is not.
std::optional<std::string> UnsafeStoredNameReason(std::string_view stored);

// The "/"-separated components of a member name, "" and "." dropped: the
// path the name stands for below a folder (a backslash is an ordinary
// character of a name on Linux, unless `backslash_separates`).
std::vector<std::string> NameComponents(std::string_view name, bool backslash_separates = false);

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

// How SafeExtractMembers lays the members out, and what a failure undoes.
struct SafeExtractOptions {
  // Every file member goes straight into the destination under the last
  // component of its name (later members replace earlier ones of the same
  // name); folder members create nothing. A file member whose last
  // component is empty, "." or ".." is refused with the other checks.
  bool flat = false;
  // "\" separates folders in member names too, as some Windows tools write
  // them; a name ending with "\" is then a folder.
  bool backslash_separates = false;
  // After a failure, the files and folders this call created are removed
  // again (a folder with whatever came into it meanwhile), the destination
  // and the parents made for it included; a file the call replaced stays
  // replaced. They are reached by descriptor, whatever the depth, and a
  // link put in their place is left alone, never followed. A roll-back that
  // cannot finish throws EInOutError naming the failure, the destination
  // and what stays, instead of the failure.
  bool remove_created_on_failure = false;
  // The most bytes the extracted files may hold together; 0: no bound. An
  // archive whose members declare more is refused before anything is
  // written, and one whose content runs past the bound while it is written
  // (sizes it lied about) fails the member being written: a small archive
  // cannot fill the disk.
  uint64_t max_total_bytes = 0;
  // The execute bits of a member's Unix mode are given to its file. Off,
  // every file is written without them: the mode is no part of what a
  // package's signature covers, and other unpackers ignore it.
  bool keep_execute_bits = true;
  // Called after each block of a member's content is written to its file:
  // the member, a descriptor that reads that file (open for the duration
  // of the call only: dup it to keep it) and the member's bytes written so
  // far. A reader can follow a large member while it is still inflated;
  // the bytes are those the checks above accepted, and the member's CRC is
  // checked once it is whole, so what the reader made of them counts only
  // when the extraction succeeds. Throwing fails the member.
  std::function<void(const ZipEntry& entry, int read_fd, uint64_t written)> on_block_written;
  // Room in the caller's memory for the content of a file member (its
  // declared size), or null. A member given room is inflated straight
  // into it (ZipReader::ReadEntryInto), each part written to its file from
  // there: for a member the caller reads as well, which reads it from the
  // room, not back from the file. on_block_written is not called for it;
  // `on_member_inflated` is, with the bytes in the room and in the file so
  // far, as they come: what the caller makes of them counts only when the
  // extraction succeeds (the member's CRC is checked at its end).
  std::function<char*(const ZipEntry& entry)> whole_member_room;
  std::function<void(const ZipEntry& entry, uint64_t inflated)> on_member_inflated;
};

// As above, laid out as `options` say. Returns the path of each member
// extracted, in order: the destination joined with the member's path (its
// components, without "." and ""), or with its last component alone when
// flat; a folder member gives its folder's path (none when flat).
std::vector<std::string> SafeExtractMembers(const ZipReader& zip, const std::vector<uint64_t>& indexes,
                                            const std::string& dest_dir, const SafeExtractOptions& options);

}  // namespace kavo
