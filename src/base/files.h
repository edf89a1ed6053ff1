#pragma once
// Everyday file-system and text helpers of the whole tool: the one path and
// URL joiner, file lists by mask, unzipping, executable versions, "%"
// formatting and the user's language read once at start.

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/format.h"

namespace kavo {

// A resource asked from the executable does not exist (Linux executables
// carry none).
KAVO_EXCEPTION(EResNotFound, Exception);

// ---- The user's language ----------------------------------------------

// The first of LC_ALL, LC_MESSAGES, LANG that is set and not empty, as it
// is ("fr_FR.UTF-8"); empty when none is. Read once when the program starts.
const std::string& Language();
// The first two characters of Language() ("fr"); this is the code the
// tool uses for locales, descriptions and template names.
const std::string& FallbackLanguage();

struct UserLanguage {
  std::string language;
  std::string fallback;
};
// The same two values from the environment as it is now.
UserLanguage ReadUserLanguage();

// ---- Paths ----------------------------------------------------------------

// Joins the parts with `delimiter`, adding one only where neither side has
// one: "a/" + "b" gives "a/b", but "a/" + "/b" keeps both ("a//b"); empty
// parts add nothing. With `with_final_delimiter` the result ends with the
// delimiter ("/" for no parts); without, one final delimiter is removed.
std::string MakePath(std::initializer_list<std::string_view> parts, bool with_final_delimiter = false,
                     char delimiter = '/');
std::string MakePath(const std::vector<std::string>& parts, bool with_final_delimiter = false,
                     char delimiter = '/');
// Absolute (against the current folder) with "." and ".." resolved by name,
// links not followed; a final "/" is kept.
std::string ExpandPath(const std::string& path);
// The path with a final "/" added when it has none ("/" for "").
std::string WithFinalSlash(std::string path);
// The path without its final "/"s; "/" stays "/".
std::string WithoutFinalSlash(std::string path);

// True when `path` names a plain file (links followed); false for "".
bool IsExistingFile(const std::string& path);
// True when `path` names a folder (links followed); false for "".
bool IsExistingFolder(const std::string& path);
// True when `path` names anything but a folder (links followed): a plain
// file, a device, a pipe; false for "".
bool IsExistingNonFolder(const std::string& path);
// Creates `dir` and its missing parents with `mode` (less the umask).
// Throws EInOutError naming the folder that cannot be created, or when a
// file stands where a folder should be.
void ForceFolders(const std::string& dir, mode_t mode = 0700);

// True when anything is at `path`, a link counting as itself (a dangling
// link too); false for "".
bool PathExists(const std::string& path);

// The file name of `path` without folder (after the last "/") and without
// the part from its last "." ("/etc/a.b.ini" gives "a.b").
std::string FileNameWithoutExtension(std::string_view path);

// MakePath with "/", for URLs.
std::string MakeUrlPath(std::initializer_list<std::string_view> parts, bool with_final_delimiter = false);
std::string MakeUrlPath(const std::vector<std::string>& parts, bool with_final_delimiter = false);

// ---- File lists -----------------------------------------------------------

// File attributes as FindFiles takes them.
inline constexpr int kFaReadOnly = 0x01;
inline constexpr int kFaHidden = 0x02;   // names starting with "."
inline constexpr int kFaSysFile = 0x04;  // devices, pipes, sockets
inline constexpr int kFaVolumeId = 0x08;
inline constexpr int kFaDirectory = 0x10;
inline constexpr int kFaArchive = 0x20;
inline constexpr int kFaNormal = 0x80;  // plain, non-hidden files
inline constexpr int kFaSymLink = 0x400;
inline constexpr int kFaAnyFile = 0x3F;

// Names of the entries of `folder` matching `mask` ("*" and "?",
// case-sensitive) in the order the directory lists them. Plain files are
// always admitted; folders, hidden entries and special files only when
// `attributes` holds kFaDirectory, kFaHidden or kFaSysFile. With
// `with_path` each name is preceded by the folder and "/" (an empty folder
// then means the current one; without path it means "/"). With `recursive`
// the results of each non-hidden sub-folder follow those of the folder;
// a link to a folder is never entered. A missing folder gives an empty list.
std::vector<std::string> FindFiles(const std::string& folder, const std::string& mask, bool with_path,
                                   bool recursive, int attributes);

// ---- Archives and executables ---------------------------------------------

// Extracts every member of the zip file below `dest_dir` with its stored
// path (see SafeExtract in platform/zip.h: unsafe names and link members
// refuse the whole archive before anything is written). A member that
// fails or is refused raises Exception "Error extracting file from zip "
// followed by its name and the reason; members after it are not
// extracted. A file that is not a zip raises EZipError.
void UnzipFile(const std::string& zip_file, const std::string& dest_dir);

// The version text of an executable, trimmed of blanks and control
// characters: for the running program (empty `file_name`, or a path to it)
// the version it was built with; for a Windows executable its
// "FileVersion" string. Empty when the file does not exist (links
// followed) or holds no such text.
std::string GetApplicationVersion(const std::string& file_name = "");

// ---- Texts -----------------------------------------------------------------

// FormatUtf8 under the name the rest of the tool knows: each "%" takes the
// next argument.
template <typename... Args>
std::string FormatPercent(std::string_view format, const Args&... args) {
  return FormatUtf8(format, args...);
}

// ---- Per-user folders -------------------------------------------------------

// $HOME with a final "/" followed by `app_name` (the executable's file name
// without extension when empty).
std::string GetUserAppDir(const std::string& app_name = "");
// Creates GetUserAppDir() when missing (EInOutError when it cannot), then
// gives that folder joined with ".config" and `app_name` + ".ini".
std::string GetAppConfigFileName(const std::string& app_name = "");
// $HOME joined with ".config".
std::string GetUserConfigDir();
// The temporary folder + `prefix` ("TMP" when empty) + a five-digit
// counter + ".tmp", the first such name that is free, created as an empty
// file of mode 0600 (a name taken by anything, a link included, is
// skipped). Throws EFCreateError naming the file when it cannot be made.
std::string GetUniqueTempName(const std::string& prefix = "");

// ---- Small things ------------------------------------------------------------

// The executable's raw-data resource `name`. Linux executables carry none,
// so this raises EResNotFound.
std::string LoadResourceText(const std::string& name);
// -1, 0 or 1.
int CompareInt64(int64_t a, int64_t b);
// Sets `count` bytes to 0 when `count` is positive, in a way the compiler
// cannot leave out (it wipes secrets).
void ZeroFill(void* buffer, int64_t count);

}  // namespace kavo
