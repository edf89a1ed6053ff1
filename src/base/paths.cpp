#include "base/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/cmd_params.h"
#include "base/files.h"
#include "base/ini_file.h"
#include "base/settings.h"
#include "base/strings.h"
#include "platform/file_io.h"
#include "platform/file_tree.h"
#include "platform/format.h"
#include "platform/load_once.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/path_parts.h"
#include "resources/settings_messages.h"

namespace kavo {

namespace {

constexpr size_t kRandomNameLength = 8;
// Letters twice as likely as digits: the table has 64 entries so that the
// low 6 bits of a random byte pick one without bias.
constexpr std::string_view kRandomNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
static_assert(kRandomNameChars.size() == 64);
// Random names collide only by extreme bad luck; this bounds the loop
// should the folder be unusable in some way that reports EEXIST.
constexpr int kMaxUniqueNameTries = 100;

// Writes to ":memory:" vanish at exit; whoever reads the log must learn
// which file was expected.
void WarnMissingDatabase(const std::string& path) { KAVO_LOG(kWarning, kLogMissingDatabase, path); }

std::string RandomNameChars() {
  std::string bytes = CryptoRandom(kRandomNameLength);
  std::string name;
  for (char b : bytes) name += kRandomNameChars[static_cast<uint8_t>(b) & 63];
  WipeSecret(bytes);
  return name;
}

void CheckNamePart(std::string_view part, std::string_view what) {
  if (part.find('/') != std::string_view::npos)
    throw EArgumentException(FormatUtf8("Temporary name % \"%\" must not hold \"/\"", what, part));
}

// A registered folder is deleted only when it lies strictly inside the
// user's temporary folder: the comparison is made on whole path components
// ("…/tmp/" is the prefix, so "…/tmpX" does not match), and "." or ".."
// components, which could lead back out, disqualify the path.
bool IsDeletableTempDir(std::string dir, const std::string& temp_root) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (temp_root.empty() || !dir.starts_with(temp_root + "/")) return false;
  for (std::string_view rest = dir; !rest.empty();) {
    const std::string_view component = StrTokenAt(rest, "/");
    if (component == "." || component == "..") return false;
  }
  const std::string last = LeafOf(dir);
  if (last.empty() || last.find(':') != std::string_view::npos ||
      last.find("\\\\") != std::string_view::npos)
    return false;
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void DeleteRegistered(const StringArray& files, const StringArray& dirs) {
  for (const std::string& file : files) {
    struct stat st;
    if (lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(file.c_str());
  }
  if (dirs.empty()) return;
  const std::string temp_root = GetUserTempDir();
  for (const std::string& dir : dirs) {
    if (!IsDeletableTempDir(dir, temp_root)) continue;
    // Never following a link, at any depth (an unzipped package may nest
    // folders past PATH_MAX); at exit, a failure only leaves the folder.
    try {
      RemoveTree(dir);
    } catch (const EInOutError&) {
    }
  }
}

struct PathsState {
  ForkSafeMutex mutex;
  std::string base_dir;
  std::string ini_file;
  std::string app_ini_file;
  std::optional<std::string> server_url;  // nullopt: not looked up yet
  std::optional<std::string> executable_override;
  // Registered by the process temp_owner: a fork child has a copy of its
  // parent's lists, and those files and folders are its parent's.
  StringArray temp_files;
  StringArray temp_dirs;
  MadeInProcess temp_owner;
  std::atomic<uint32_t> temp_dir_counter{0};

  // The lists of this process (under `mutex`).
  StringArray& TempFiles() {
    OwnTempLists();
    return temp_files;
  }
  StringArray& TempDirs() {
    OwnTempLists();
    return temp_dirs;
  }
  void OwnTempLists() {
    if (temp_owner.Here()) return;
    temp_files.clear();
    temp_dirs.clear();
    temp_owner.Claim();
  }

  // Process exit: whatever is still registered goes.
  ~PathsState() {
    if (temp_owner.Here()) DeleteRegistered(temp_files, temp_dirs);
  }
};

PathsState& State() {
  static PathsState state;
  return state;
}

// Made as the program starts (ForkSafeMutex).
[[maybe_unused]] const bool kPathsStateMadeAtStart = (State(), true);

struct RandomKey {
  std::array<uint8_t, kProcessRandomKeySize> bytes{};
  RandomKey() {
    std::string drawn = CryptoRandom(bytes.size());
    std::copy(drawn.begin(), drawn.end(), bytes.begin());
    WipeSecret(drawn);
  }
};

// Drawn by the first thread that needs it, which a fork may interrupt:
// one-time loads, never destroyed (a thread still at work while the
// process ends reads them).
constinit std::atomic<const RandomKey*> g_random_key{nullptr};
constinit std::atomic<const std::string*> g_executable_path{nullptr};

void WipeRandomKey() {
  if (const RandomKey* key = g_random_key.load(std::memory_order_acquire))
    ZeroFill(const_cast<RandomKey*>(key)->bytes.data(), static_cast<int64_t>(key->bytes.size()));
}

void AddUnique(StringArray& list, const std::string& item) {
  for (const std::string& existing : list)
    if (existing == item) return;
  list.push_back(item);
}

std::string IniOrDefault(const std::string& ini_file_name) {
  return ini_file_name.empty() ? KavoIniFilename() : ini_file_name;
}

std::string ReadExecutablePath() {
  std::vector<char> buffer(512);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ExecutablePath() {
  {
    PathsState& s = State();
    std::lock_guard lock(s.mutex);
    if (s.executable_override) return *s.executable_override;
  }
  return LoadOnce(g_executable_path, ReadExecutablePath);
}

std::string ApplicationName() {
  const std::string path = ExecutablePath();
  std::string name = LeafOf(path);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string BaseDirOfExecutable(const std::string& executable) {
  const std::string own = FolderOf(executable);
  // "/x/bin" -> "/x"; "/bin" -> "/".
  std::string dir = own;
  if (dir.ends_with("/bin")) dir.resize(std::max<size_t>(dir.size() - 4, 1));
  if (IsExistingFolder(MakePath({dir, "lib"}))) return dir;
  // An executable on its own (a build's, a copy) keeps its files beside
  // it, never in a system folder it was not installed in.
  return own;
}

std::string KavoBaseDir() {
  PathsState& s = State();
  {
    std::lock_guard lock(s.mutex);
    if (!s.base_dir.empty()) return s.base_dir;
  }
  std::string dir = GetCmdParamEx("kavobasedir", "");
  if (!dir.empty()) return dir;
  if (const char* env = getenv("KAVOBASEDIR"); env != nullptr && *env != '\0') return env;

  dir = BaseDirOfExecutable(ExecutablePath());
  if (IsExistingFolder(dir)) {
    std::lock_guard lock(s.mutex);
    if (s.base_dir.empty()) s.base_dir = dir;
    return s.base_dir;
  }
  return dir;
}

void SetKavoBaseDir(const std::string& dir) {
  {
    PathsState& s = State();
    std::lock_guard lock(s.mutex);
    s.base_dir = dir;
  }
  KavoSettings::ReapplyInstanceDefaults();
}

std::string KavoIniFilename() {
  PathsState& s = State();
  {
    std::lock_guard lock(s.mutex);
    if (!s.ini_file.empty()) return s.ini_file;
  }
  const std::string name = MakePath({KavoBaseDir(), "kavo-get.ini"});
  std::lock_guard lock(s.mutex);
  if (s.ini_file.empty()) s.ini_file = name;
  return s.ini_file;
}

void SetKavoIniFilename(const std::string& file_name) {
  PathsState& s = State();
  std::lock_guard lock(s.mutex);
  s.ini_file = file_name;
}

std::string KavoGetBinPath() { return MakePath({KavoBaseDir(), "kavo-get.bin"}); }

std::string AppIniFilename(std::string_view application_name, std::string_view default_file_name) {
  PathsState& s = State();
  {
    std::lock_guard lock(s.mutex);
    if (!s.app_ini_file.empty()) return s.app_ini_file;
  }
  const std::string app =
      application_name.empty() ? ApplicationName() : std::string(application_name);
  // "-C" is no name of this option: it opens the console of "run".
  std::string name = GetCmdParam("ConfigFilename", GetCmdParam("config"));
  if (name.empty()) name = GetCmdParamEx("", "c");
  if (name.empty()) name = default_file_name;
  if (name.empty()) name = app + ".ini";
  if (name.find('/') == std::string::npos) {
    const char* home = getenv("HOME");
    name = std::string(home != nullptr ? home : "") + "/.config/" + app + "/" + name;
  }
  const std::string file_part = LeafOf(name);
  const size_t dot = file_part.find_last_of('.');
  if (dot == std::string_view::npos || file_part.substr(dot) != ".ini") name += ".ini";

  std::lock_guard lock(s.mutex);
  if (s.app_ini_file.empty()) s.app_ini_file = name;
  return s.app_ini_file;
}

std::string GetUserAppConfigDir() {
  std::string root;
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
    root = xdg;
  else
    root = MakePath({UserHomeDir(), ".config"});
  return MakePath({root, ApplicationName()}) + "/";
}

std::string KavoDBFileName() {
  const std::string ini_name = KavoIniFilename();
  const ZuvIniFile ini(ini_name);
  std::string path = ini.ReadString("global", "dbpath", "");
  if (path.empty()) {
    const std::string base = KavoBaseDir();
    const std::string private_dir =
        ini.ReadString("global", "private_dir", MakePath({base, "private"}));
    path = MakePath({private_dir, "db", "kavodb.sqlite"});
    if (!IsExistingNonFolder(path)) {
      std::string in_base = MakePath({base, "db", "kavodb.sqlite"});
      if (IsExistingNonFolder(in_base)) path = std::move(in_base);
    }
  }
  return path;
}

std::string KavoPublicDBFileName() { return MakePath({KavoBaseDir(), "db", "kavopublicdb.sqlite"}); }

std::string KavoDBPath() {
  const std::string path = KavoDBFileName();
  if (IsExistingNonFolder(path)) return path;
  WarnMissingDatabase(path);
  return ":memory:";
}

std::string KavoPublicDBPath() {
  const std::string path = KavoPublicDBFileName();
  if (IsExistingNonFolder(path)) return path;
  WarnMissingDatabase(path);
  return ":memory:";
}

std::string GetMainRepoUrl(const std::string& ini_file_name) {
  return GetRepoUrl(ini_file_name, "kavo");
}

std::string GetRepoUrl(const std::string& ini_file_name, std::string_view section) {
  const ZuvIniFile ini(IniOrDefault(ini_file_name));
  std::string url = section == "kavo" && ini.ValueExists("kavo", "repo_url")
                        ? ini.ReadString("kavo", "repo_url", "")
                        : ini.ReadString("global", "repo_url", "");
  if (url.ends_with('/')) url.pop_back();
  return url;
}

std::string GetKavoServerUrl(const std::string& ini_file_name) {
  return IniReadString(IniOrDefault(ini_file_name), "global", "kavo_server", "");
}

std::string GetKavoServerUrlCached(const std::string& ini_file_name) {
  PathsState& s = State();
  {
    std::lock_guard lock(s.mutex);
    if (s.server_url) return *s.server_url;
  }
  const ZuvIniFile ini(IniOrDefault(ini_file_name));
  if (!ini.ValueExists("global", "kavo_server")) {
    std::lock_guard lock(s.mutex);
    s.server_url = std::string();
    return {};
  }
  std::string url = ini.ReadString("global", "kavo_server", "");
  if (!url.empty()) {
    std::lock_guard lock(s.mutex);
    s.server_url = url;
  }
  return url;
}

std::string LocalServiceUrl() {
  const int32_t port = KavoSettings::Instance().kavoservice_port;
  if (port <= 0) return {};
  return FormatStr("https://127.0.0.1:%d", port);
}

std::string GetVerifyCert(const std::string& ini_file_name) {
  const std::string value = IniReadString(IniOrDefault(ini_file_name), "global", "verify_cert", "");
  if (value.empty()) return "1";
  if (IsExistingNonFolder(value)) return value;
  if (StrIsOneOf(value, {"0", "false", "no"}, false)) return "0";
  if (StrIsOneOf(value, {"1", "true", "yes"}, false)) return "1";
  return value;
}

bool HasKavoGetPy(const std::string& folder) {
  return IsExistingNonFolder(MakePath({folder, "kavo-get.py"}));
}

// ---------------------------------------------------------------------------

std::string UserHomeDir() {
  if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

std::string GetUserTempDir() { return MakePath({UserHomeDir(), ".local", "kavo", "tmp"}); }

namespace {

// Draws names "<user temp folder>/<prefix><random><suffix>" until `claim`
// takes one: `claim` gives true when the name is now ours, false when it
// is taken, and throws for any other failure. `what` ("file", "folder")
// names the kind of entry in the error when every name tried is taken.
template <typename Claim>
std::string ClaimTempName(std::string_view suffix, std::string_view prefix, std::string_view what, Claim claim) {
  CheckNamePart(prefix, "prefix");
  CheckNamePart(suffix, "suffix");
  const std::string dir = GetUserTempDir();
  ForceFolders(dir);
  for (int attempt = 0; attempt < kMaxUniqueNameTries; ++attempt) {
    std::string name = MakePath({dir, std::string(prefix) + RandomNameChars()}) + std::string(suffix);
    if (claim(name)) return name;
  }
  throw EInOutError(FormatUtf8("Cannot create a temporary % in \"%\": every name tried exists", what, dir));
}

}  // namespace

SpoolFile NewUserSpoolFile() {
  const std::string dir = GetUserTempDir();
  ForceFolders(dir);
  return SpoolFile(dir);
}

std::string UniqueTempFileName(std::string_view suffix, std::string_view prefix,
                               bool register_for_deletion) {
  // Creating the file makes the name ours: a file, folder or link of that
  // name, made by anybody at any moment, fails the call instead of being
  // shared.
  std::string name = ClaimTempName(suffix, prefix, "file",
                                   [](const std::string& candidate) { return CreateNewEmptyFile(candidate, 0600); });
  if (register_for_deletion) {
    PathsState& s = State();
    std::lock_guard lock(s.mutex);
    s.TempFiles().push_back(name);
  }
  return name;
}

std::string UniqueTempDir(std::string_view suffix, std::string_view prefix,
                          bool register_for_deletion, bool create) {
  std::string name = ClaimTempName(suffix, prefix, "folder", [create](const std::string& candidate) {
    if (!create) return !PathExists(candidate);
    if (mkdir(candidate.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    throw EInOutError(
        FormatUtf8("Cannot create temporary folder \"%\": %", candidate, ErrnoText(errno)));
  });
  if (register_for_deletion) {
    PathsState& s = State();
    std::lock_guard lock(s.mutex);
    AddUnique(s.TempDirs(), name);
  }
  return name;
}

void RegisterTempFile(const std::string& file_name) {
  PathsState& s = State();
  std::lock_guard lock(s.mutex);
  AddUnique(s.TempFiles(), file_name);
}

void UnregisterTempFile(const std::string& file_name) {
  PathsState& s = State();
  std::lock_guard lock(s.mutex);
  StringArray& files = s.TempFiles();
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (*it == file_name) {
      files.erase(it);
      return;
    }
  }
}

void RegisterTempDir(const std::string& dir) {
  PathsState& s = State();
  std::lock_guard lock(s.mutex);
  AddUnique(s.TempDirs(), dir);
}

void CleanupTempFiles() {
  StringArray files;
  StringArray dirs;
  {
    PathsState& s = State();
    std::lock_guard lock(s.mutex);
    files.swap(s.TempFiles());
    dirs.swap(s.TempDirs());
  }
  DeleteRegistered(files, dirs);
}

std::string NewTemporaryDirName(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
  }
  if (!base.ends_with('/')) base += '/';

  std::atomic<uint32_t>& counter = State().temp_dir_counter;
  if (counter.load() == 0) {
    uint32_t start = 0;
    const std::string drawn = CryptoRandom(sizeof start);
    std::memcpy(&start, drawn.data(), sizeof start);
    uint32_t expected = 0;
    counter.compare_exchange_strong(expected, start);
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    const uint32_t value = counter.fetch_add(1) + 1;
    std::string name = base + FormatStr("%X", value) + ".tmp";
    if (!IsExistingFolder(name)) return name;
  }
  throw EOSException(std::string(kRsTemporaryDirectoryFailed));
}

std::string AppTempFileName(std::string_view prefix) {
  const std::string dir = GetUserTempDir();
  ForceFolders(dir);
  // The name changes only with the second; a name taken (by a file, a
  // folder or a link) is waited out, not raced, and a free one is claimed
  // by creating the file.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const time_t now = time(nullptr);
    struct tm local;
    char stamp[32];
    if (localtime_r(&now, &local) == nullptr ||
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0)
      throw EOSException("Cannot read the local time for a temporary file name");
    std::string name = MakePath({dir, FormatStr("%s-%s%05d.tmp", prefix, stamp, 0)});
    if (CreateNewEmptyFile(name, 0600)) return name;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw EOSException(FormatUtf8("Cannot find a free temporary file name in \"%\"", dir));
}

// ---------------------------------------------------------------------------

std::span<const uint8_t, kProcessRandomKeySize> ProcessRandomKey() {
  const RandomKey& key = LoadOnce(g_random_key, [] {
    // Overwritten with zeros at exit (the handler finds none when the
    // draw failed).
    std::atexit(WipeRandomKey);
    return RandomKey();
  });
  return std::span<const uint8_t, kProcessRandomKeySize>(key.bytes);
}

int64_t BootTimeMs() {
  static const int64_t boot_time = [] {
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    struct sysinfo info;
    const int64_t uptime_seconds = sysinfo(&info) == 0 ? static_cast<int64_t>(info.uptime) : 0;
    return now_ms - uptime_seconds * 1000;
  }();
  return boot_time;
}

// ---------------------------------------------------------------------------

void SetExecutablePathForTests(std::optional<std::string> path) {
  PathsState& s = State();
  std::lock_guard lock(s.mutex);
  s.executable_override = std::move(path);
}

void ResetPathsStateForTests() {
  PathsState& s = State();
  std::lock_guard lock(s.mutex);
  s.base_dir.clear();
  s.ini_file.clear();
  s.app_ini_file.clear();
  s.server_url.reset();
  s.executable_override.reset();
  s.temp_files.clear();
  s.temp_dirs.clear();
  s.temp_dir_counter = 0;
}

}  // namespace kavo
