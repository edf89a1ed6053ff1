#pragma once
// Package sources prepared for editing, and new sources folders made from
// an installer.
//
// A package developer edits a sources folder S in a code editor. The
// editor project files written into S come from the installation's
// templates (FindTemplateFile / LoadTemplate of base/templates.h, so a
// user's or site's copy wins):
//   S/.vscode/launch.json    a copy of "vscode_launch.json"
//   S/.vscode/settings.json  "vscode_settings.json" with the interpreter and
//                            the kavo-get.py of the base folder filled in
//   S/.env                   VIRTUAL_ENV and PYTHONPATH set to the base folder
//                            (KavoBaseDir as it is)
//   S/KAVO/kavo.psproj       "kavo.psproj" rendered for S
// Each is written only where the package has none: nothing of that name
// in S, and none listed in S's manifest. A package that ships its own
// ".env" or ".vscode/settings.json" keeps it as it was signed; the folder
// check and a rebuild find it unchanged. A file is written through a
// temporary file renamed into place, and nothing is written through a
// symbolic link: a link in a file's place counts as the package's file,
// a link at ".vscode" or "KAVO" is refused.
//
// Editors are started from an argument vector (RunProcess), never through
// a shell: a blank or quote in a folder name is part of the argument. They
// share the caller's terminal, so nano or vim can be used.

#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace kavo {

class KavoPackage;

// The editor names editor_for_packages may give instead of a command, in
// this order: "code", "codium", "vscode", "vscodium", "nano", "vim", "vi".
const std::vector<std::string>& KnownEditors();

// Writes .vscode/launch.json, .vscode/settings.json and .env into
// `sources_dir` where the package has none; ".vscode" is created when
// missing and one of its files is written. A
// template that cannot be found gives an empty launch.json and a settings
// object holding only the three members set here.
void CreateVSCodeProject(const std::string& sources_dir);

// Writes KAVO/kavo.psproj into `sources_dir` where the package has none
// (KAVO is created when missing), rendered with "target_directory" (the folder) and
// "kavo_base_dir" (the base folder without a final "/").
void CreatePSProject(const std::string& sources_dir);

// Opens `sources_dir` in an editor and returns the command that was run,
// its items joined by single blanks; empty when no editor was found.
// `editor` is the setting editor_for_packages:
// - empty or a known editor name: the first of code, codium, nano, vim, vi
//   that the name admits ("vscode" admits code, "vscodium" codium, empty
//   admits all) and that is found on PATH, run with the folder and its
//   setup.py;
// - anything else is a command: the program is the text before the first
//   blank, and the text after it, rendered as a mustache template (HTML
//   escaping on, as for every template: {{{name}}} inserts a value as it
//   is) against
//   {kavo_base_dir, kavo_sources_dir, setup_filename, control_filename}
//   and trimmed, is its single argument. A text without blank is a program
//   run without argument.
// The call waits for the editor program to end; its output and exit status
// are not used, and a program that cannot be started is only logged.
std::string EditPackageSources(const std::string& sources_dir, const std::string& editor);

// ---- New sources folders from an installer ---------------------------------

// The twelve standard version-string names of a Windows executable, each
// null, then every name and value the executable's version resource holds.
// A file that cannot be read, or holds no version resource, raises
// EInOutError (unreadable) or Exception unless `ignore_errors`.
Json ReadExeVersionStrings(const std::string& file_name, bool ignore_errors);

// Product, publisher, description and version of an installer (its version
// strings for a ".exe", any letter case), with "product" defaulting to the
// file name without folder and extension, "publisher" to Manufacturer or
// CompanyName, "description" to "<product> (<publisher>)" or the product,
// "version" to FileVersion, else ProductVersion, else "0.0.0".
Json GetExeInstallerMetadata(const std::string& file_name);

struct InstallerKind {
  std::string type;
  std::string silent_flags;
};
// The installer technology of a ".exe" and its silent-install flags, from
// its InternalName, then the first 600,000 bytes of its content, then its
// file name; "UnknownExeInstaller" with "/VERYSILENT" when nothing tells.
InstallerKind GuessExeInstallerKind(const std::string& file_name);

// {filename (without folder), simplename, version, description, silentflags,
// type, uninstallkey, architecture "all"} of an installer, by the file's
// extension as written: ".exe", ".msi", ".msu", anything else.
Json GetInstallerInfo(const std::string& file_name);
std::string GetInstallerSilentFlags(const std::string& file_name);

// The setting default_sources_root (the user's own temporary folder,
// GetUserTempDir, when it is empty: a shared one would let any account
// prepare the folder a developer then edits, builds and signs) joined with
// the package's sources folder name.
std::string DefaultPackageSourcesDir(const KavoPackage& package);

// A folder already at the place of a package's sources that refuses to be
// the developer's working copy: it is a symbolic link, no folder, another
// account's, or writable by every account, any of which may hold what
// someone else put there. Its message names the folder, why,
// and its owner.
KAVO_EXCEPTION(EKavoSourcesFolderRefused, Exception);

// Raises EKavoSourcesFolderRefused unless `folder` (which exists) is a
// real folder of this process's account that not every account may write
// into, holding the sources of a package (KAVO/control).
void RequireOwnSourcesFolder(const std::string& folder);

// Unzips `package` for editing into `target`, which may become the
// developer's working copy: what is there is never written to. The package
// goes into a new private folder beside it, where `check` (when set) looks
// at it, and only then moves into place as a whole; a failure removes it.
// Missing folders above `target` are made for this account alone (0700).
// False, with `target` untouched, when a folder that RequireOwnSourcesFolder
// accepts is there already; anything else there raises
// EKavoSourcesFolderRefused. Throws EInOutError naming the folder that
// cannot be made or moved.
bool UnzipPackageForEditing(KavoPackage& package, const std::string& target, const std::function<void()>& check);

struct PackageTemplateRequest {
  // An installer file, a folder to package, or empty.
  std::string installer_path;
  std::string package_name;
  // Empty: DefaultPackageSourcesDir of the new package.
  std::string target_dir;
  std::string section = "base";
  std::string description;
  std::string depends;
  // Empty: the installer's version. "-0" is appended in the control.
  std::string version;
  std::string silent_flags;
  std::string uninstall_key;
  // Empty: the setting default_maturity.
  std::string maturity;
  std::string architecture = "all";
  std::string target_os;
  std::string product_name;
  std::string relative_path_to_exe;
  // The installer goes into KAVO/persistent instead of the folder's root
  // (always for a ".crt").
  bool persistent = false;
};

// Makes a new sources folder for an installer: a "setup.py" rendered from
// the setup template of the installer's kind (kept when the folder already
// has one), the installer copied in, a "KAVO/control" (kept when present),
// and the editor project files. Returns the sources folder. Without
// installer and package name it raises EKavoException.
std::string MakePackageTemplate(const PackageTemplateRequest& request);

}  // namespace kavo
