/*
 * Joins and tests paths, lists folders by mask, unpacks archives, finds executable versions and
 * builds per-user and temporary names. The public functions rest on a few private helpers: one
 * joiner serves both the path and the URL forms, and one recursive walk does the file search. The
 * only state kept is the user's language, taken at start-up; everything else reads the environment
 * and the file system afresh at each call. Lookups answer a missing path with false, an empty text
 * or an empty list, while functions that have to create something throw when they cannot.
 */
#include "base/files.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ascii.h"
#include "platform/build_info.h"
#include "platform/file_io.h"
#include "platform/path_parts.h"
#include "platform/pe_version.h"
#include "platform/zip.h"
#include "resources/files_messages.h"

namespace kavo {

namespace {

// The static is built at the first call, so start-up code in another source file may ask for the
// language before this file's own constants are set and still get a finished value.
const UserLanguage& StartLanguage() {
  static const UserLanguage language = ReadUserLanguage();
  return language;
}

// Like the rest of the process-wide state, the language is taken when the
// program starts, before anything can change the environment.
[[maybe_unused]] const bool kLanguageReadAtStart = (StartLanguage(), true);

// Unset and empty variables give the same answer, so callers cover both with one empty() test. The
// null check is needed because a std::string cannot be built from a null pointer.
std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string TrimControls(std::string_view text) { return std::string(TrimBlanksAndControls(text)); }

// Serves lists of views and lists of strings alike, since each part is turned into a view first.
// Only the ends of the parts are looked at; delimiters inside a part stay as they are.
template <typename Parts>
std::string JoinPath(const Parts& parts, bool with_final_delimiter, char delimiter) {
  std::string result;
  bool first = true;
  for (const auto& part_value : parts) {
    const std::string_view part(part_value);
    // An empty part neither gets a delimiter nor leaves one behind: for "a", "", "b" the result
    // stays "a" after the second part, and "b" then adds the single "/" to give "a/b".
    if (!first && !part.empty() && part.front() != delimiter && !result.empty() && result.back() != delimiter)
      result += delimiter;
    result.append(part);
    first = false;
  }
  // The ending is settled on the joined text, so a lone "/" without a final delimiter becomes
  // empty.
  if (with_final_delimiter) {
    if (result.empty() || result.back() != delimiter) result += delimiter;
  } else if (!result.empty() && result.back() == delimiter) {
    result.pop_back();
  }
  return result;
}

// "*" any run of characters, "?" any one; everything else literal and
// case-sensitive.
bool MatchesMask(std::string_view name, std::string_view mask) {
  // n and m walk the name and the mask; star is where the latest "*" stands, and resume is how far
  // into the name its run reaches.
  size_t n = 0, m = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // A mismatch after a "*" lets that "*" take one more character and tries the rest of the
      // mask again. With "a.txt" and "*.t?t", "a" fails against ".", so resume becomes 1 and
      // ".txt" then matches ".t?t".
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // The name is used up, so the mask must be too; an empty mask therefore matches only an empty
  // name.
  return m == mask.size();
}

// Closes the listing on every way out of the scope. unique_ptr does not call it for a null
// pointer, so a failed opendir needs no care here.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in `folder` other than "." and "..", in listing order; empty
// when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // The name is copied because the entry's storage may be reused by the next readdir.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// The attributes a directory entry shows, links followed; nullopt when it
// cannot be examined (a dangling link).
std::optional<int> EntryAttributes(const std::string& path, std::string_view name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The type comes from the link's target but the hidden mark from the entry's own name, so a link
  // to a folder counts as a folder.
  int attributes = S_ISDIR(st.st_mode) ? kFaDirectory : kFaArchive;
  if (!name.empty() && name.front() == '.') attributes |= kFaHidden;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
    attributes |= kFaSysFile;
  return attributes;
}

bool Admitted(int entry_attributes, int wanted) {
  // Only these three bits can keep an entry out. A hidden folder has 0x12 of them; with only
  // kFaDirectory (0x10) wanted, 0x02 remains and it is refused. A plain file has none and passes
  // even when wanted is 0.
  constexpr int kRestricted = kFaDirectory | kFaHidden | kFaSysFile;
  return (entry_attributes & kRestricted & ~wanted) == 0;
}

// Uses lstat, so a link to a folder is not taken for one; the recursive search depends on this to
// end.
bool IsRealFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void FindFilesInto(std::vector<std::string>& result, const std::string& folder, const std::string& mask,
                   bool with_path, bool recursive, int attributes) {
  const std::string prefix = WithFinalSlash(folder);
  // One listing feeds both passes below: matches first, then sub-folders. The mask is not applied
  // to the folders entered, so "*.txt" still finds files below "sub".
  const std::vector<std::string> names = ListFolder(prefix);
  for (const std::string& name : names) {
    if (!MatchesMask(name, mask)) continue;
    std::optional<int> found = EntryAttributes(prefix + name, name);
    if (found && Admitted(*found, attributes)) result.push_back(with_path ? prefix + name : name);
  }
  if (!recursive) return;
  for (const std::string& name : names) {
    // Hidden folders are not searched, and a link to a folder is not
    // entered: a link to a parent would make the search endless.
    if (name.front() == '.') continue;
    const std::string path = prefix + name;
    if (IsRealFolder(path)) FindFilesInto(result, path, mask, with_path, recursive, attributes);
  }
}

// The running executable's file name without folder and extension.
std::string ExecutableName() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return program_invocation_short_name;
  // readlink adds no terminating zero; the count it returns is the only sign of where the path
  // ends.
  path.resize(static_cast<size_t>(n));
  std::string name = LeafOf(path);
  const size_t dot = name.find_last_of('.');
  // A dot in first place is not an extension, so a name such as ".tool" is kept whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string HomeWithSlash() { return WithFinalSlash(EnvOrEmpty("HOME")); }

bool IsRunningExecutable(const struct stat& file) {
  struct stat self {};
  // Device and inode together identify a file, so any path or link leading to the running program
  // is recognized.
  return ::stat("/proc/self/exe", &self) == 0 && self.st_dev == file.st_dev && self.st_ino == file.st_ino;
}

// The run-time's temporary folder: TEMP, TMP, TMPDIR, else /tmp.
std::string TempFolder() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    std::string value = EnvOrEmpty(name);
    if (!value.empty()) return WithFinalSlash(value);
  }
  return "/tmp/";
}

}  // namespace

UserLanguage ReadUserLanguage() {
  UserLanguage result;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    result.language = EnvOrEmpty(name);
    if (!result.language.empty()) break;
  }
  // substr(0, 2) accepts shorter texts: "C" stays "C" and an empty language gives an empty code.
  result.fallback = result.language.substr(0, 2);
  return result;
}

const std::string& Language() { return StartLanguage().language; }
const std::string& FallbackLanguage() { return StartLanguage().fallback; }

std::string ExpandPath(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

std::string WithFinalSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The size test keeps the root: "///" shrinks to "/", not to an empty path.
std::string WithoutFinalSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsExistingFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsExistingFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ForceFolders(const std::string& dir, mode_t mode) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading "/". For "/a/b" the levels are "/a" and then, with
    // pos at npos, the whole path, which also ends the loop.
    pos = dir.find('/', pos + 1);
    const std::string level = dir.substr(0, pos);
    if (level.empty() || IsExistingFolder(level)) continue;
    // EEXIST is accepted because another process may have made the folder since the check. If
    // something else holds the name, the next level's mkdir or the check after the loop reports
    // it.
    if (::mkdir(level.c_str(), mode) == 0 || errno == EEXIST) continue;
    throw EInOutError(FormatUtf8("Cannot create folder \"%\": %", level, ErrnoText(errno)));
  }
  if (!IsExistingFolder(dir))
    throw EInOutError(FormatUtf8("Cannot create folder \"%\": a file of that name exists", dir));
}

bool IsExistingNonFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string FileNameWithoutExtension(std::string_view path) {
  std::string name = LeafOf(path);
  // Unlike ExecutableName, this cuts at a leading dot too: ".ini" gives an empty name.
  if (const size_t dot = name.find_last_of('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

std::string MakePath(std::initializer_list<std::string_view> parts, bool with_final_delimiter,
                     char delimiter) {
  return JoinPath(parts, with_final_delimiter, delimiter);
}

std::string MakePath(const std::vector<std::string>& parts, bool with_final_delimiter, char delimiter) {
  return JoinPath(parts, with_final_delimiter, delimiter);
}

std::string MakeUrlPath(std::initializer_list<std::string_view> parts, bool with_final_delimiter) {
  return JoinPath(parts, with_final_delimiter, '/');
}

std::string MakeUrlPath(const std::vector<std::string>& parts, bool with_final_delimiter) {
  return JoinPath(parts, with_final_delimiter, '/');
}

std::vector<std::string> FindFiles(const std::string& folder, const std::string& mask, bool with_path,
                                   bool recursive, int attributes) {
  std::vector<std::string> result;
  std::string start = folder;
  if (start.empty() && with_path) {
    // With a null buffer getcwd allocates the text by malloc, hence std::free as the deleter. It
    // gives null when the current folder cannot be told, and the list is then empty.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return result;
    start = cwd.get();
  }
  FindFilesInto(result, start, mask, with_path, recursive, attributes);
  return result;
}

void UnzipFile(const std::string& zip_file, const std::string& dest_dir) {
  // Opened outside the try, so the reader's own errors reach the caller unchanged; only a failure
  // tied to a member is reworded below.
  const ZipReader zip = ZipReader::OpenFile(zip_file);
  try {
    SafeExtract(zip, dest_dir);
  } catch (const EZipMemberError& e) {
    throw Exception(std::string(kRsErrorExtractingFileFromZip) + e.Member() + ": " + e.Reason() +
                    " (zip file \"" + zip_file + "\")");
  }
}

std::string GetApplicationVersion(const std::string& file_name) {
  if (file_name.empty()) return TrimControls(KAVO_VERSION_TEXT);
  struct stat st {};
  if (::stat(file_name.c_str(), &st) != 0) return "";
  // Must come before the PE reader: the running program's version is the one built in, not one
  // read from its file.
  if (IsRunningExecutable(st)) return TrimControls(KAVO_VERSION_TEXT);
  // Only a plain file can hold a version: anything else (a folder, a pipe,
  // a device) has none, and is not worth opening at all.
  if (!S_ISREG(st.st_mode)) return "";
  const std::optional<PeVersionInfo> info = ReadPeVersionInfo(file_name);
  return info ? TrimControls(info->String("FileVersion")) : "";
}

std::string GetUserAppDir(const std::string& app_name) {
  return HomeWithSlash() + (app_name.empty() ? ExecutableName() : app_name);
}

std::string GetAppConfigFileName(const std::string& app_name) {
  // The folder is named after the executable, and app_name goes into the file name only. mkdir
  // makes this one level, so the home folder itself must exist.
  const std::string folder = GetUserAppDir();
  if (!IsExistingFolder(folder) && ::mkdir(folder.c_str(), 0777) != 0)
    throw EInOutError("Unable to create folder \"" + folder + "\": " + ErrnoText(errno));
  return MakePath({folder, ".config", (app_name.empty() ? ExecutableName() : app_name) + ".ini"});
}

std::string GetUserConfigDir() { return MakePath({HomeWithSlash(), ".config"}); }

std::string GetUniqueTempName(const std::string& prefix) {
  const std::string base = TempFolder() + (prefix.empty() ? "TMP" : prefix);
  for (unsigned counter = 0;; ++counter) {
    std::string digits = std::to_string(counter);
    // Pads 7 to "00007"; the size test keeps the unsigned subtraction from wrapping once the
    // counter has more than five digits.
    if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
    std::string name = base + digits + ".tmp";
    // The name is claimed by creating the file: a name merely checked
    // could be taken, or planted as a link, before the caller opens it.
    if (CreateNewEmptyFile(name, 0600)) return name;
  }
}

std::string LoadResourceText(const std::string& name) {
  throw EResNotFound("Resource \"" + name + "\" not found");
}

// Compares instead of subtracting, since the difference of two distant values would overflow.
int CompareInt64(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

void ZeroFill(void* buffer, int64_t count) {
  // A negative count turned into size_t would become a huge length, so it has to be stopped before
  // the cast.
  if (count > 0) ::explicit_bzero(buffer, static_cast<size_t>(count));
}

}  // namespace kavo
