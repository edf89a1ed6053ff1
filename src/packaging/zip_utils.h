#pragma once
// What the package code puts on top of the zip layer: reading single
// members, packing a sources folder (exclusions, stored extensions,
// progress and cancel), the one exclusion rule shared by packing, manifests
// and re-signing, and the digests of data and files.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"
#include "platform/hash_algo.h"
#include "platform/zip.h"

namespace kavo {

// ---- Digests ------------------------------------------------------------------

// "md5", "sha1", "sha256", "sha384", "sha512", "sha3_256", "sha3_512"
// exactly; anything else (another letter case too) gives kMd5.
HashAlgo HashAlgoFromName(std::string_view name);

// Lower-case hexadecimal digests of `data` (the empty input has one too).
std::string HashHex(HashAlgo algo, std::string_view data);
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// The digest of the file's content in lower-case hexadecimal, read in
// blocks of 1 MiB (memory does not grow with the file). With `progress`:
// Progress("Hashing file <name>", 0, size) first, SetProgress(bytes read)
// at most every 500 ms, Finish at the end, also on failure.
// A file that cannot be opened or read to its end raises EInOutError
// naming it: an empty digest stands for a folder in a manifest, so it must
// never stand for a file that could not be read.
std::string HashFile(const std::string& file_name, HashAlgo algo,
                     const std::shared_ptr<ProgressNotification>& progress = nullptr);
// The same for the file open on `fd`, from its first byte (`file_name`
// names it in messages and progress). Read with pread: the descriptor's
// offset is neither used nor moved, so a reader of the same open file
// (ZipReader::Descriptor) may go on at once.
std::string HashOpenFile(int fd, const std::string& file_name, HashAlgo algo,
                         ProgressNotification* progress = nullptr);

// The 32 characters after the "_" that precedes the last 37 characters of
// a name ending with ".kavo" (exact case), as in tool_1.0-1_<md5>.kavo;
// empty otherwise. The name may carry a folder.
std::string Md5FromPackageFileName(std::string_view file_name);

// ---- Exclusions -----------------------------------------------------------------

// Whether `text` matches the wildcard `mask` as a whole, case-sensitively,
// byte by byte: "*" any run (with "/"), "?" one character, "[abc]",
// "[a-z]" and "[!abc]" one character of or outside a set; no escape.
// Without `with_sets`, "[" is a character like any other.
bool MatchesMask(std::string_view text, std::string_view mask, bool with_sets = true);

// The one exclusion rule of packing, manifests and re-signing: `path`
// ("/"-separated, relative, as given) equals one of `exact_paths`
// (case-sensitive) or matches one of `masks`.
bool IsExcludedPath(std::string_view path, const std::vector<std::string>& masks,
                    const std::vector<std::string>& exact_paths);


// ---- Reading members ---------------------------------------------------------------

// Members larger than this are not read into memory.
inline constexpr uint64_t kMaxZipEntryInMemory = 268435456;  // 256 MiB

// The uncompressed bytes of `member_name` (ASCII case ignored) into
// `data`; false, with `data` empty, when the archive has no such member.
// A member above kMaxZipEntryInMemory raises EZipError. A file that is no
// archive raises EZipError.
bool ReadZipEntry(const std::string& zip_file_name, std::string_view member_name, std::string& data);
// The same from an archive already open.
bool ReadZipEntry(const ZipReader& zip, std::string_view member_name, std::string& data);
// The same as text; empty when the member is missing.
std::string ReadZipEntryText(const std::string& zip_file_name, std::string_view member_name);
// Extracts `member_name` below `dest_dir` under its own relative name
// (SafeExtract's checks); false when the archive has no such member.
bool ExtractZipEntry(const std::string& zip_file_name, std::string_view member_name,
                     const std::string& dest_dir);

// ---- Packing a sources folder ---------------------------------------------------------

// Extensions packed without compression, compared with the lower-cased
// extension of the name.
inline constexpr std::array<std::string_view, 14> kStoredExtensions = {".msi", ".jpg", ".zip", ".z",   ".7z",
                                                                       ".gz",  ".png", ".mp4", ".exe", ".cab",
                                                                       ".bz2", ".deb", ".rpm", ".msix"};

// The part of the file name from its last "." (a dot that starts the name
// does not count), lower-cased; empty when there is none.
std::string LowerFileExtension(std::string_view file_name);
// Whether a file of that name is stored rather than deflated.
bool IsStoredFileName(std::string_view file_name);

enum class SourceEntryKind { kFile, kFolder };
struct SourceEntry {
  std::string name;
  SourceEntryKind kind;
};

// The entries of `dir` in the order the folder lists them, "." and ".."
// left out, hidden ones included. Only what may go into a package is
// listed: files (a link to a file counts as the file) and real folders.
// A link to a folder is left out, so no walk ever follows one (a link to
// "/" does not pack the system, a loop does not recurse forever); so are
// dangling links, pipes, sockets and devices. A folder that cannot be
// read raises EInOutError naming it.
std::vector<SourceEntry> ListSourceEntries(const std::string& dir);

// Prefix + name of every entry ListSourceEntries gives for `dir`, folders
// included without a final "/"; with `recursive` each folder's own list
// (prefix + name + "/") follows its name.
std::vector<std::string> ListFilesRecursive(const std::string& dir, bool recursive,
                                            const std::string& prefix = "");

// Adds the tree under `dir` to `zip`, member names relative to `base_dir`
// (`dir` itself or a folder above it, without final "/"). A file not
// excluded goes in stored or deflated at level 6 (IsStoredFileName) and
// its full path is appended to `added`; an excluded folder is skipped
// whole; a folder that ends up with nothing added becomes a folder entry
// "<relative>/" and its relative path is appended to `added`.
// The walk every packer of a sources folder makes, in this order: each
// entry of `dir` (ListSourceEntries) whose path relative to `base_dir` is
// not excluded; a file goes to `on_file` and its full path is appended to
// `added`; a folder is walked first, and when nothing below it was added it
// goes to `on_empty_folder` and its relative path is appended to `added`.
void WalkSourcesFolder(
    std::vector<std::string>& added, const std::string& dir, const std::string& base_dir,
    const std::vector<std::string>& masks, const std::vector<std::string>& exact_paths,
    const std::function<void(const SourceEntry& entry, const std::string& relative, const std::string& full)>& on_file,
    const std::function<void(const std::string& relative, const std::string& full)>& on_empty_folder);

void ZipAddDirectory(std::vector<std::string>& added, ZipWriter& zip, const std::string& dir,
                     const std::string& base_dir, const std::vector<std::string>& masks,
                     const std::vector<std::string>& exact_paths);

// Writes the archive `zip_file_name` holding the tree under `dir` (a final
// "/" of `dir` is dropped) and returns what ZipAddDirectory added. With
// `progress`, the writing is reported to it and a cancel set on it stops
// with "Canceled by user". On any failure or cancel the target is left as
// it was (a file already there stays) and no partial file is left.
std::vector<std::string> ZipDirectory(const std::string& zip_file_name, const std::string& dir,
                                      const std::vector<std::string>& masks,
                                      const std::vector<std::string>& exact_paths,
                                      const std::shared_ptr<ProgressNotification>& progress = nullptr);

// ---- Progress relay -----------------------------------------------------------------

// Relays the progress of a zip reader or writer to a progress step: below
// 100 % Progress(description, percent, 100), at 100 % Finish; then, when
// the step was cancelled, Exception "Canceled by user", which stops the
// zip operation. The relay never refers to the zip object after it was
// built: either may go first. Once the relay is gone, the zip object's
// reports go nowhere.
class ZipProgressProxy {
 public:
  ZipProgressProxy(ZipReader& zip, std::shared_ptr<ProgressNotification> notification);
  ZipProgressProxy(ZipWriter& zip, std::shared_ptr<ProgressNotification> notification);
  ~ZipProgressProxy();
  ZipProgressProxy(const ZipProgressProxy&) = delete;
  ZipProgressProxy& operator=(const ZipProgressProxy&) = delete;

  const std::shared_ptr<ProgressNotification>& Notification() const;

 private:
  struct Link;
  ZipProgressCallback Callback();
  std::shared_ptr<Link> link_;
};

}  // namespace kavo
