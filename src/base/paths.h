#pragma once
// The installation's base folder and the well-known paths under it, a few
// single-key lookups in the agent configuration, the per-user temporary
// folder with its unique names, the registry of temporary files and folders
// deleted at exit, and the process-wide values drawn once per run (the
// process key, the boot time).
//
// Process-wide state kept here (one owner: this module):
// - the base folder, the agent configuration name, the console
//   configuration name and the server URL: each computed once and cached;
// - the temporary-file and temporary-folder registries, emptied at exit by
//   CleanupTempFiles; each process deletes only what it registered itself
//   (a fork child leaves its parent's files);
// - ProcessRandomKey (drawn on first use, wiped with zeros at exit) and
//   BootTimeMs (computed on first use).
// Tests put everything back with ResetPathsStateForTests. All functions may
// be called from any thread; the caches and registries are locked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kavo {

// An operating-system facility gave up (no free temporary name).
KAVO_EXCEPTION(EOSException, Exception);

// ---------------------------------------------------------------------------
// Base folder and configuration files

// The base folder: the long option --kavobasedir, else KAVOBASEDIR, else the
// one BaseDirOfExecutable gives for the running executable. The option and
// the environment are read again at every call and never cached; the
// folder found from the executable is cached once it exists. SetKavoBaseDir
// fills the cache, after which nothing else is consulted.
std::string KavoBaseDir();
// The base folder an executable `executable` gives: its folder (the parent
// when the folder ends with "/bin") when that holds a folder "lib", as an
// installation's does; else the executable's own folder (a lone
// executable keeps its configuration and databases beside it).
std::string BaseDirOfExecutable(const std::string& executable);
// Makes `dir` the cached base folder and re-applies the defaults of the
// process-wide settings instance (when there is one) so that its folders
// follow; the configuration file is not read again and the cached
// KavoIniFilename does not move.
void SetKavoBaseDir(const std::string& dir);

// The base folder joined with "kavo-get.ini", computed on the first call and
// kept: this is the process-wide configuration file in use.
std::string KavoIniFilename();
// Replaces the process-wide configuration file name (the console
// configuration and the Python modules switch to another file this way).
void SetKavoIniFilename(const std::string& file_name);
// The base folder joined with "kavo-get.bin" (not cached).
std::string KavoGetBinPath();

// The console configuration file, computed on the first call and kept:
// option ConfigFilename, else option config, else the value after a lone
// "-c" (or "-C"), else `default_file_name`, else the application name with
// ".ini". A name without a folder goes to $HOME/.config/<application>/;
// ".ini" is appended unless the name already ends with it (exact case).
// An empty `application_name` means the executable's name without
// extension.
std::string AppIniFilename(std::string_view application_name = {},
                           std::string_view default_file_name = {});
// The user's configuration folder of this application, with a final "/":
// $XDG_CONFIG_HOME (else $HOME/.config) joined with the executable's name.
std::string GetUserAppConfigDir();

// The local database file: [global] dbpath of the agent configuration; else
// <private_dir>/db/kavodb.sqlite (private_dir from [global], default the
// base folder's "private"), falling back to <base>/db/kavodb.sqlite when
// only that one exists. When the chosen file does not exist the result is
// ":memory:", and a warning naming the missing file is logged: whatever the
// caller writes there is lost at exit.
std::string KavoDBPath();
// <base>/db/kavopublicdb.sqlite when it exists, else ":memory:" (with the
// same warning).
std::string KavoPublicDBPath();
// The files these two look for, whether they exist or not: what an error
// about a missing database names.
std::string KavoDBFileName();
std::string KavoPublicDBFileName();

// In these lookups an empty `ini_file_name` means KavoIniFilename().

// GetRepoUrl with the section "kavo".
std::string GetMainRepoUrl(const std::string& ini_file_name);
// repo_url of [kavo] when `section` is exactly "kavo" and [kavo] holds the
// key, else of [global]; one trailing "/" removed; empty when missing.
std::string GetRepoUrl(const std::string& ini_file_name, std::string_view section);
// [global] kavo_server, empty when missing.
std::string GetKavoServerUrl(const std::string& ini_file_name);
// As GetKavoServerUrl, but a non-empty answer is kept for the process; a
// file without the key makes every later call return empty without reading.
std::string GetKavoServerUrlCached(const std::string& ini_file_name);
// "https://127.0.0.1:<kavoservice_port>" of the process-wide settings; empty
// when that port is 0 or negative.
std::string LocalServiceUrl();
// [global] verify_cert normalised: empty -> "1"; an existing file stays;
// "0"/"false"/"no" -> "0" and "1"/"true"/"yes" -> "1" (any case); anything
// else unchanged.
std::string GetVerifyCert(const std::string& ini_file_name);
// True when <folder>/kavo-get.py is an existing file.
bool HasKavoGetPy(const std::string& folder);

// ---------------------------------------------------------------------------
// Temporary files and folders

// The user's home folder: $HOME, else the home folder of the user's account.
std::string UserHomeDir();
// <home>/.local/kavo/tmp, without a final "/". Not created here.
std::string GetUserTempDir();

class SpoolFile;
// A new SpoolFile (platform/file_io.h) in GetUserTempDir, which is created
// when missing (mode 0700).
SpoolFile NewUserSpoolFile();

// A new, empty file <GetUserTempDir>/<prefix><8 random characters><suffix>,
// created exclusively (O_EXCL, mode 0600) so that no other process or
// thread can be handed the same name; missing parent folders are created
// (mode 0700: they also hold client keys). Registered for deletion at exit
// when `register_for_deletion` is true. Throws EInOutError naming the path
// when the file or its folders cannot be created.
std::string UniqueTempFileName(std::string_view suffix = {}, std::string_view prefix = {},
                               bool register_for_deletion = false);
// The same name rule for a folder. With `create` the folder is made
// exclusively (mkdir, mode 0700; a name taken meanwhile is skipped);
// without it only a name that does not exist yet is returned, the parent
// folders being created all the same so that the caller's own mkdir works.
// Registered for deletion at exit when `register_for_deletion` is true.
// Throws EInOutError naming the path when a folder cannot be created.
std::string UniqueTempDir(std::string_view suffix = {}, std::string_view prefix = {},
                          bool register_for_deletion = false, bool create = false);

// Adds the file to the list deleted at exit, unless it is already there.
void RegisterTempFile(const std::string& file_name);
// Removes the first occurrence of the file from that list.
void UnregisterTempFile(const std::string& file_name);
// Adds the folder to the list deleted at exit, unless it is already there.
void RegisterTempDir(const std::string& dir);
// Deletes the registered files, then the registered folders with their
// content. A folder is deleted only when it is a real folder (not a link)
// strictly inside GetUserTempDir and its path holds no "." or ".."
// component. Never throws; failures are skipped. Runs at process exit.
void CleanupTempFiles();

// A folder name that does not exist yet: `parent` (empty: the system's
// temporary folder) + "/" + a counter in upper-case hexadecimal + ".tmp".
// The folder is not created. Throws EOSException "TemporaryDirectory
// failed" when 10 consecutive names are taken.
std::string NewTemporaryDirName(const std::string& parent);
// <GetUserTempDir>/<prefix>-<YYYYMMDD-hhmmss local time>00000.tmp, created
// as an empty file of mode 0600, waiting for the next second while
// anything (a file, a folder, a link) has that name; missing folders are
// created (mode 0700). Throws EInOutError naming the path when the file or
// its folders cannot be made.
std::string AppTempFileName(std::string_view prefix);

// ---------------------------------------------------------------------------
// Values drawn once per process

inline constexpr size_t kProcessRandomKeySize = 24;
// 24 bytes from OpenSSL's generator (CryptoRandom), drawn on first use; the
// key with which the server session protects the passwords it keeps in
// memory. Overwritten with zeros at exit. Throws EOpenSslError when the
// generator fails.
std::span<const uint8_t, kProcessRandomKeySize> ProcessRandomKey();
// The boot time in Unix milliseconds (UTC): now minus the whole seconds of
// uptime, so exact to the second; computed once.
int64_t BootTimeMs();

// The running executable's path (/proc/self/exe), or the test override.
std::string ExecutablePath();
// The executable's file name without folder and extension ("kavo-get").
std::string ApplicationName();

// ---------------------------------------------------------------------------
// Test hooks

// Makes ExecutablePath return `path` (nullopt: the real one again).
void SetExecutablePathForTests(std::optional<std::string> path);
// Empties every cache of this module and both temporary registries (nothing
// is deleted), and drops the executable override.
void ResetPathsStateForTests();

}  // namespace kavo
