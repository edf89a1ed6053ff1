/*
 * Prepares package sources folders for a developer: it writes editor project files into them,
 * starts an editor on them, unpacks a package into one, and makes new ones from an installer, a
 * folder or just a name. MakePackageTemplate ties most of it together: it settles name and
 * version, writes a missing setup.py, copies the installer in, saves a missing control and ends
 * with CreatePSProject and CreateVSCodeProject. Both of these ask PackageOwnFiles first, so a file
 * the package holds or lists stays as it is. UnzipPackageForEditing unpacks into a private folder
 * and renames the result into place; when the place is taken, RequireOwnSourcesFolder decides
 * whether what is there will do.
 */
#include "packaging/package_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <filesystem>
#include <string_view>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/paths.h"
#include "base/processes.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/templates.h"
#include "base/tree_copy.h"
#include "packaging/manifest.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/file_tree.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"
#include "platform/pe_version.h"
#include "resources/package_edit_messages.h"

namespace kavo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVsCodeFolder = ".vscode";
constexpr std::string_view kLaunchTemplate = "vscode_launch.json";
constexpr std::string_view kSettingsTemplate = "vscode_settings.json";
// Serves twice in CreatePSProject, as the template to look up and as the name of the file written
// into KAVO. The ownership test there spells the path out as "KAVO/kavo.psproj", so a new name has
// to be changed in both places.
constexpr std::string_view kPsProjectTemplate = "kavo.psproj";

// Installers are recognised from the start of their content only: the
// markers sit in the stub, and a large installer is not read whole.
constexpr size_t kInstallerSniffBytes = 600000;

// Every run of bytes `in_run` accepts replaced by one `replacement`.
std::string ReplaceRuns(std::string_view text, bool (*in_run)(char), std::string_view replacement) {
  std::string result;
  // True while the previous character belonged to a run, so only the first character of a run adds
  // the replacement. With IsSimpleNameSeparator and "-", "foo (x64)" becomes "foo-x64-": the blank
  // and "(" count as one run, and ")" is a run of its own.
  bool in = false;
  for (char c : text) {
    if (in_run(c)) {
      if (!in) result += replacement;
      in = true;
    } else {
      result += c;
      in = false;
    }
  }
  // Runs at either end are replaced like the others, not trimmed, so a name may begin or end with
  // the replacement.
  return result;
}

bool IsSimpleNameSeparator(char c) { return CharIsWhiteSpace(c) || c == '(' || c == ')'; }
// Stricter than the simple name: a dot separates here too, while "-" passes in both. "7-zip 9.20"
// gives "7-zip_9_20" with "_" as replacement, where the simple name keeps "9.20".
bool IsPackageNameSeparator(char c) {
  return IsSimpleNameSeparator(c) || c == '|' || c == ',' || c == '.' || c == '%';
}

// The folder `name` directly inside `parent`, created when missing. A link
// in its place is refused: the project files would land wherever it points.
std::string EnsureRealFolder(const std::string& parent, std::string_view name) {
  const std::string folder = MakePath({parent, name});
  struct stat st {};
  // lstat looks at the entry itself. stat would follow a link to a folder and report a plain
  // folder, and the link test below could not fire.
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) throw EInOutError(FormatUtf8(kMsgProjectFolderIsLink, folder));
    if (!S_ISDIR(st.st_mode))
      throw EInOutError(FormatUtf8("Unable to create the folder \"%\": a file of that name exists", folder));
    return folder;
  }
  // Only a missing entry leads on to creation. Another failure, such as a parent that may not be
  // searched, says nothing about what is there and is reported instead.
  if (errno != ENOENT)
    throw EInOutError(FormatUtf8("Unable to read the folder \"%\": %", folder, ErrnoText(errno)));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw EInOutError(FormatUtf8("Unable to create the folder \"%\": %", folder, ec.message()));
  return folder;
}

// The installation's template of that name (a user's or site's copy wins);
// empty when there is none. Default templates do not stand in: a
// "default.json" is no editor configuration.
std::string ReadTemplate(std::string_view name) {
  const std::string path = FindTemplateFile(std::string(name), "", "");
  // A missing template is logged, not raised: callers go on with empty text.
  if (path.empty()) {
    KAVO_LOG(kWarning, "Template % not found", name);
    return {};
  }
  return ReadWholeFile(path, kTemplateFile);
}

// Copies `source` to `dest` through a temporary file in the destination's
// folder renamed into place: a link already at `dest` is replaced, never
// written through, and a failed copy leaves nothing behind.
void CopyFileReplacing(const std::string& source, const std::string& dest) {
  struct stat st {};
  const UniqueFd in = OpenRegularFile(source, &st);
  // Only the nine permission bits are carried over; set-user-ID, set-group-ID and sticky bits of
  // the source are dropped.
  ReplacementFile out(dest, st.st_mode & 0777);
  // One buffer of 1 MiB (1,048,576 bytes) is reused for the whole copy, so memory use does not
  // grow with the size of the installer.
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    // A signal that arrives before any byte was read is no error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError(FormatUtf8("Unable to read file \"%\": %", source, ErrnoText(errno)));
    if (n == 0) break;
    out.Write(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  // Reached only after a read returned 0, the end of the file. A read error throws before this, so
  // a partial copy does not take the place of the destination.
  out.Commit();
}

// Final slashes go first, so that a folder given as "/srv/app/" is named "app". The loop stops at
// one character, which keeps "/" from being trimmed to nothing.
std::string FileNameOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return LeafOf(trimmed);
}

// A member that is not a string, such as the null that stands for an absent version string, reads
// as empty text. Callers can therefore choose their fallbacks with a plain empty() test.
std::string TextOf(const Json& doc, std::string_view name) {
  const Json& value = JsonMember(doc, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

struct EditorCandidate {
  std::string_view name;
  std::array<std::string_view, 2> admitted_by;  // besides the empty text
};
// The order is the order of preference when the setting is empty. The "" in the last three rows
// only fills the fixed array of two: Admits answers for an empty editor before it looks at this
// list, so the filler does not decide anything.
constexpr std::array<EditorCandidate, 5> kEditorCandidates = {{{"code", {"code", "vscode"}},
                                                               {"codium", {"codium", "vscodium"}},
                                                               {"nano", {"nano", ""}},
                                                               {"vim", {"vim", ""}},
                                                               {"vi", {"vi", ""}}}};

bool Admits(const EditorCandidate& candidate, const std::string& editor) {
  if (editor.empty()) return true;
  return std::find(candidate.admitted_by.begin(), candidate.admitted_by.end(), editor) !=
         candidate.admitted_by.end();
}

// The files a package's folder already holds or its manifest lists: its
// own, which the editor files never replace (a package may ship its .env
// or .vscode/settings.json, and what it signed stays as signed).
class PackageOwnFiles {
 public:
  explicit PackageOwnFiles(std::string sources_dir) : sources_dir_(std::move(sources_dir)) {
    const std::string manifest = MakePath({sources_dir_, kManifestMember});
    if (!PathExists(manifest)) return;
    try {
      // The whole manifest is parsed before the first path is inserted, so a manifest that fails
      // to parse leaves the set empty rather than half filled.
      for (const ManifestEntry& entry :
           ParseManifest(ReadWholeFile(manifest, kManifestFile), MakePath({sources_dir_, "KAVO"})))
        listed_.insert(entry.path);
    } catch (const Exception& e) {
      // A manifest that does not read lists nothing; whatever the folder
      // holds is still kept.
      KAVO_LOG(kDebug, "Manifest of % not read: %", sources_dir_, e.Message());
    }
  }

  // `relative` ("/"-separated) is there, whatever it is, or is listed.
  bool Has(std::string_view relative) const {
    // The manifest is asked first: a file that is listed but missing from the folder still counts
    // as the package's own and is not made up by an editor file.
    if (listed_.count(std::string(relative)) != 0) return true;
    struct stat st {};
    // Any failure other than "no such entry" counts as present, so doubt leads to writing nothing.
    // If ".vscode" is a regular file, for example, lstat of ".vscode/launch.json" fails with
    // ENOTDIR and that file is taken as there.
    return ::lstat(MakePath({sources_dir_, relative}).c_str(), &st) == 0 || errno != ENOENT;
  }

 private:
  std::string sources_dir_;
  std::set<std::string> listed_;
};

}  // namespace

const std::vector<std::string>& KnownEditors() {
  // Each name here must be admitted by a row of kEditorCandidates. EditPackageSources treats a
  // name from this list as an editor, not as a command, so one without a row would always end in
  // "no editor found".
  static const std::vector<std::string> editors = {"code", "codium", "vscode", "vscodium", "nano", "vim", "vi"};
  return editors;
}

void CreateVSCodeProject(const std::string& sources_dir) {
  // The base folder as it is set: ".env" shows it unchanged (a final "/"
  // included), and the paths joined to it get one "/" either way.
  const std::string base = KavoBaseDir();
  // The manifest is read once, here; whether a file exists in the folder is looked up afresh at
  // each call of Has.
  const PackageOwnFiles own(sources_dir);
  constexpr std::string_view launch = ".vscode/launch.json";
  constexpr std::string_view settings_file = ".vscode/settings.json";

  // The folder is made only when at least one of the two files will go into it, so a package that
  // has both gets no check or change of its ".vscode".
  if (!own.Has(launch) || !own.Has(settings_file)) {
    const std::string folder = EnsureRealFolder(sources_dir, kVsCodeFolder);
    if (!own.Has(launch)) WriteFileAtomic(MakePath({folder, "launch.json"}), ReadTemplate(kLaunchTemplate));
    if (!own.Has(settings_file)) {
      const std::string settings_text = ReadTemplate(kSettingsTemplate);
      Json settings = Json::object();
      // A missing or blank template skips the parser and leaves the empty object, to which the
      // members below are added.
      if (!TrimBlanksAndControls(settings_text).empty()) {
        try {
          settings = JsonParse(settings_text, kSettingsTemplate);
        } catch (const Exception& e) {
          throw Exception(FormatUtf8(kMsgBadSettingsTemplate, kSettingsTemplate, e.Message()));
        }
        // Members can be set by name only on an object. A template holding, say, an array is valid
        // JSON but is refused here with the template's name in the message.
        if (!settings.is_object())
          throw Exception(FormatUtf8(kMsgBadSettingsTemplate, kSettingsTemplate, "it holds another JSON value"));
      }
      const std::string python = MakePath({base, "bin", "python"});
      // These assignments win over members of the same name in the template; its other members are
      // kept. With the base folder "/opt/kavo" the interpreter is "/opt/kavo/bin/python".
      settings["python.pythonPath"] = python;
      // The same path goes under both names because VS Code's Python extension replaced
      // python.pythonPath by this setting.
      settings["python.defaultInterpreterPath"] = python;
      settings["python.kavo-get"] = MakePath({base, "kavo-get.py"});
      WriteFileAtomic(MakePath({folder, "settings.json"}), JsonToPrettyText(settings));
    }
  }

  if (!own.Has(".env"))
    WriteFileAtomic(MakePath({sources_dir, ".env"}), FormatStr("VIRTUAL_ENV=%s\nPYTHONPATH=%s\n", base, base));
}

void CreatePSProject(const std::string& sources_dir) {
  // Tested before anything is read or made, so a package with its own project file is left without
  // even a look at the template.
  if (PackageOwnFiles(sources_dir).Has("KAVO/kavo.psproj")) return;
  const Json context = {{"target_directory", sources_dir}, {"kavo_base_dir", WithoutFinalSlash(KavoBaseDir())}};
  // The project file is XML: HTML escaping is what its values need.
  const std::string text = RenderMustache(ReadTemplate(kPsProjectTemplate), context, true);
  // Made after the rendering, so a template that cannot be read or rendered leaves no empty KAVO
  // folder behind.
  const std::string folder = EnsureRealFolder(sources_dir, "KAVO");
  WriteFileAtomic(MakePath({folder, kPsProjectTemplate}), text);
}

std::string EditPackageSources(const std::string& sources_dir, const std::string& editor) {
  StringArray command;
  const std::vector<std::string>& known = KnownEditors();
  if (editor.empty() || std::find(known.begin(), known.end(), editor) != known.end()) {
    for (const EditorCandidate& candidate : kEditorCandidates) {
      // A candidate has to pass both tests. The setting "vscode" admits only "code", so with
      // "code" missing from PATH no editor runs, even if vim is installed; an empty setting would
      // go on to the next candidate.
      if (!Admits(candidate, editor) || FindExecutableOnPath(std::string(candidate.name)).empty()) continue;
      command = {std::string(candidate.name), sources_dir, MakePath({sources_dir, "setup.py"})};
      break;
    }
    if (command.empty()) {
      KAVO_LOG(kInfo, "EditPackageSources: no editor found for \"%\"", editor);
      return {};
    }
  } else {
    // The split is at the first blank and knows no quoting, so the program's own path cannot
    // contain one. "myedit --wait {{{setup_filename}}}" runs myedit with the one argument "--wait
    // /src/setup.py" when the sources folder is "/src".
    const size_t blank = editor.find(' ');
    if (blank == std::string::npos) {
      command = {editor};
    } else {
      // The values a command text may name. They are paths built from the arguments and the base
      // folder; none of them is checked for existence here.
      const Json context = {{"kavo_base_dir", KavoBaseDir()},
                            {"kavo_sources_dir", sources_dir},
                            {"setup_filename", MakePath({sources_dir, "setup.py"})},
                            {"control_filename", MakePath({sources_dir, "KAVO", "control"})}};
      // Rendered as every template of the installation is, with HTML
      // escaping: an editor_for_packages written for the tool keeps its
      // meaning, and {{{name}}} gives a path with "&" or quotes as it is.
      command = {editor.substr(0, blank),
                 std::string(TrimBlanksAndControls(
                     RenderMustache(std::string_view(editor).substr(blank + 1), context, true)))};
    }
  }

  KAVO_LOG(kInfo, "EditPackageSources: running %", StrJoin(" ", command));
  try {
    // A terminal editor (nano, vim) reads the keyboard and draws on the
    // screen: it gets this process's terminal, not a pipe.
    ProcessOptions options;
    options.share_terminal = true;
    const ProcessResult result = RunProcess(command, options);
    // An editor's exit status tells nothing certain about the edit, so a nonzero one is noted in
    // the log and the call goes on as usual.
    if (result.exit_code != 0)
      KAVO_LOG(kDebug, "EditPackageSources: % ended with status %", command.front(), result.exit_code);
  } catch (const EProcess& e) {
    // The caller shows the command; whether the editor could start is its
    // user's to see.
    KAVO_LOG(kWarning, "EditPackageSources: %", e.Message());
  }
  // Returned even when the program could not be started; only the search for a known editor
  // returns empty text. The joined text is for display: a blank inside a path looks like one
  // between items, so it cannot be split back.
  return StrJoin(" ", command);
}

// ---- New sources folders from an installer ---------------------------------

Json ReadExeVersionStrings(const std::string& file_name, bool ignore_errors) {
  static constexpr std::array<std::string_view, 12> kStandardNames = {
      "InternalName",    "ProductName",      "CompanyName",      "ProductVersion", "FileVersion",  "FileDescription",
      "LegalCopyright", "LegalTrademarks", "OriginalFilename", "Comments",       "PrivateBuild", "SpecialBuild"};
  Json result = Json::object();
  // The null entries make the twelve names present in every result, also in one returned early
  // because errors are ignored.
  for (std::string_view name : kStandardNames) result[std::string(name)] = nullptr;

  if (::access(file_name.c_str(), R_OK) != 0) {
    if (ignore_errors) return result;
    throw EFOpenError(FormatUtf8("Unable to open file \"%\": %", file_name, ErrnoText(errno)));
  }
  const std::optional<PeVersionInfo> info = ReadPeVersionInfo(file_name);
  if (!info) {
    if (ignore_errors) return result;
    throw Exception(FormatUtf8(kMsgNoExeVersionInfo, file_name));
  }
  // Real values overwrite the nulls, and names outside the twelve are added.
  // GetExeInstallerMetadata relies on that for "Manufacturer", which is not one of the standard
  // names.
  for (const auto& [name, value] : info->strings) result[name] = value;
  return result;
}

Json GetExeInstallerMetadata(const std::string& file_name) {
  Json result = Json::object();
  if (LowerFileExtension(file_name) == ".exe") {
    // Errors are ignored, so a ".exe" without version strings still gets a product and a version
    // from the fallbacks below.
    result = ReadExeVersionStrings(file_name, true);
    result["product"] = JsonMember(result, "ProductName");
  }
  // Also the way for a file that is not a ".exe", whose result is still empty here. Only the last
  // extension goes: "tool-1.2.msi" gives the product "tool-1.2".
  if (TextOf(result, "product").empty()) result["product"] = fs::path(file_name).stem().string();
  std::string publisher = TextOf(result, "Manufacturer");
  if (publisher.empty()) publisher = TextOf(result, "CompanyName");
  result["publisher"] = publisher;
  const std::string product = TextOf(result, "product");
  // The product "Foo" of the publisher "Bar Ltd" gives "Foo (Bar Ltd)"; without a publisher it is
  // just "Foo", with no empty parentheses.
  result["description"] = publisher.empty() ? product : FormatStr("%s (%s)", product, publisher);
  std::string version = TextOf(result, "FileVersion");
  if (version.empty()) version = TextOf(result, "ProductVersion");
  // A version is always filled in, so callers can put it into a package version without a test of
  // their own.
  if (version.empty()) version = "0.0.0";
  result["version"] = version;
  return result;
}

InstallerKind GuessExeInstallerKind(const std::string& file_name) {
  // Compared in lower case, so the letter case of the resource does not matter. A file without
  // version strings gives empty text, which matches none of the names, and the content decides.
  const std::string internal_name = AsciiLowerText(TextOf(ReadExeVersionStrings(file_name, true), "InternalName"));
  if (internal_name == "sfxcab.exe") return {"SFXCab", "/quiet"};
  if (internal_name == "7zs.sfx") return {"SFXCab", "/s"};
  if (internal_name == "setup launcher") return {"InstallShield", "/s"};
  if (internal_name == "wextract") return {"WExtract", "/Q"};

  const UniqueFd fd = OpenRegularFile(file_name);
  std::string head(kInstallerSniffBytes, '\0');
  size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // the file ends.
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError(FormatUtf8("Unable to read file \"%\": %", file_name, ErrnoText(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the buffer to the bytes really read; a file shorter than the limit would otherwise be
  // searched together with the zero bytes behind it.
  head.resize(got);
  const auto holds = [&](std::string_view marker) { return head.find(marker) != std::string::npos; };
  // The searches are literal and case-sensitive, and the first marker that is found settles the
  // kind, so the order matters for a file that holds more than one of them.
  if (holds("Inno.Setup")) return {"InnoSetup", "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"};
  if (holds("Quiet installer")) return {"GenericInstaller", "-q"};
  if (holds("nsis.sf.net") || holds("Nullsoft.NSIS")) return {"NSIS", "/S"};

  // The file name is asked last because anyone can rename a file; the version strings and the
  // content say more about how it was built.
  const std::string name = LeafOf(file_name);
  if (name.find("Firefox Setup") != std::string::npos || name.find("Thunderbird Setup") != std::string::npos)
    return {"MozillaInstaller", "-ms"};
  return {"UnknownExeInstaller", "/VERYSILENT"};
}

Json GetInstallerInfo(const std::string& file_name) {
  const Json metadata = GetExeInstallerMetadata(file_name);
  const std::string name = LeafOf(file_name);
  const size_t dot = name.rfind('.');
  // The extension keeps its letter case and its dot. "Setup.EXE" therefore stays
  // "UnknownInstaller" below, although GetExeInstallerMetadata lowers the case and does read its
  // version strings.
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);

  InstallerKind kind{"UnknownInstaller", "/VERYSILENT"};
  std::string uninstall_key;
  if (extension == ".exe") {
    kind = GuessExeInstallerKind(file_name);
  } else if (extension == ".msi") {
    kind = {"MSI", "/q /norestart"};
    uninstall_key = TextOf(metadata, "ProductCode");
  } else if (extension == ".msu") {
    kind = {"MSU", "/quiet /norestart"};
  }
  return Json{{"filename", name},
              {"simplename", ReplaceRuns(AsciiLowerText(TextOf(metadata, "product")), IsSimpleNameSeparator, "-")},
              {"version", TextOf(metadata, "version")},
              {"description", TextOf(metadata, "description")},
              {"silentflags", kind.silent_flags},
              {"type", kind.type},
              {"uninstallkey", uninstall_key},
              {"architecture", "all"}};
}

std::string GetInstallerSilentFlags(const std::string& file_name) {
  // Nothing is kept between calls: each one goes through GetInstallerInfo and reads a ".exe"
  // again.
  return TextOf(GetInstallerInfo(file_name), "silentflags");
}

std::string DefaultPackageSourcesDir(const KavoPackage& package) {
  std::string root = KavoSettings::Instance().default_sources_root;
  if (root.empty()) root = GetUserTempDir();
  return MakePath({root, package.GetSourcesDirName()});
}

void RequireOwnSourcesFolder(const std::string& folder) {
  struct stat st {};
  // lstat again, so that a link is judged as a link and not by the folder it points to.
  if (::lstat(folder.c_str(), &st) != 0)
    throw EInOutError(FormatUtf8("Unable to read the folder \"%\": %", folder, ErrnoText(errno)));
  const std::string owner = AccountName(st.st_uid);
  std::string why;
  // The order of the tests picks the reason given. A link is no directory either, so this test has
  // to come first for the message to name the link; owner and mode are looked at once it is known
  // to be a real folder.
  if (S_ISLNK(st.st_mode)) {
    why = FormatUtf8(kRsSourcesFolderIsALink, owner);
  } else if (!S_ISDIR(st.st_mode)) {
    why = FormatUtf8(kRsSourcesFolderIsNoFolder, owner);
  } else if (st.st_uid != ::geteuid()) {
    // The effective account is compared, the one under which files are created.
    why = FormatUtf8(kRsSourcesFolderOfAnotherAccount, owner, AccountName(::geteuid()));
  } else if ((st.st_mode & S_IWOTH) != 0) {
    // The mode is shown in octal behind a leading "0". The mask 07777 leaves at most four digits,
    // so the text takes up to five of the eight characters: 0777 shows as "0777", 01777 as
    // "01777".
    char mode[8] = {'0'};
    const auto [end, ec] = std::to_chars(mode + 1, mode + sizeof mode, st.st_mode & 07777, 8);
    why = FormatUtf8(kRsSourcesFolderWritableByOthers, owner, std::string(mode, ec == std::errc() ? end : mode));
  } else if (!IsPackageSourceDir(folder)) {
    // Left by an edit that failed, or made by hand: nothing to edit.
    why = std::string(kRsSourcesFolderHoldsNoControl);
  } else {
    return;
  }
  throw EKavoSourcesFolderRefused(FormatUtf8(kRsSourcesFolderRefused, ConsoleSafeLine(folder), why));
}

bool UnzipPackageForEditing(KavoPackage& package, const std::string& target, const std::function<void()>& check) {
  const std::string parent = FolderOf(target);
  ForceFolders(parent, 0700);

  // Made inside the target's own parent so that both are on one file system; a rename cannot move
  // a folder to another.
  const PrivateFolder work(parent, ".kavo-unzip-");
  const std::string staged = MakePath({work.path(), LeafOf(target)});
  package.UnzipPackage(staged);
  // Runs before the move: if it throws, nothing has appeared at the target yet.
  if (check) check();
  // A plain rename would silently replace an empty folder at the target. This one fails instead,
  // and the code below finds out what is there.
  if (RenameNoReplace(staged, target)) {
    package.SetSourcesPath(target);
    return true;
  }
  // Saved at once, since the calls that follow may change errno before the message is built.
  const int error = errno;
  // With nothing at the target the move failed for a reason of its own. With something there, the
  // failure means the place is taken, and the next check either accepts it or throws.
  if (!PathExists(target))
    throw EInOutError(FormatUtf8("Unable to move \"%\" to \"%\": %", staged, target, ErrnoText(error)));
  RequireOwnSourcesFolder(target);
  return false;
}

std::string MakePackageTemplate(const PackageTemplateRequest& request) {
  if (request.installer_path.empty() && request.package_name.empty())
    throw EKavoException(std::string(kMsgTemplateNeedsInstallerOrName));
  const KavoSettings& settings = KavoSettings::Instance();

  const std::string& installer = request.installer_path;
  // A folder reached through a symbolic link counts as a folder. A path that does not exist gives
  // false and is handled as a file.
  const bool installer_is_folder = !installer.empty() && fs::is_directory(installer);
  // The publisher of an installer shows in its description; a folder or
  // no installer has none worth naming.
  std::string product, description, version;
  // Stays an empty object without an installer or with a folder; setup.py then gets empty silent
  // flags and an empty uninstall key unless the request gives them.
  Json info = Json::object();
  if (installer.empty()) {
    product = request.package_name;
    description = product;
  } else if (installer_is_folder) {
    product = FileNameOf(installer);
    description = product;
  } else {
    const Json metadata = GetExeInstallerMetadata(installer);
    product = TextOf(metadata, "product");
    description = TextOf(metadata, "description");
    version = TextOf(metadata, "version");
    info = GetInstallerInfo(installer);
  }
  // Applied after the description was taken, so the default description still names the product as
  // the installer does, while the package name and setup.py follow the request.
  if (!request.product_name.empty()) product = request.product_name;
  if (!request.version.empty()) version = request.version;
  if (version.empty()) version = "0.0.0";

  std::string package_name = request.package_name;
  if (package_name.empty()) {
    // With the prefix "acme", the product "Foo Reader 2.1" gives "foo_reader_2_1" here and the
    // package name "acme-foo_reader_2_1". A package name given in the request is used as written.
    const std::string simple = ReplaceRuns(AsciiLowerText(product), IsPackageNameSeparator, "_");
    // Without a prefix the product alone names the package: "-firefox"
    // would be a name nobody asked for.
    package_name = settings.default_package_prefix.empty()
                       ? simple
                       : FormatStr("%s-%s", settings.default_package_prefix, simple);
  }
  const std::string package_description =
      request.description.empty() ? "Package for " + description : request.description;
  const std::string maturity = request.maturity.empty() ? settings.default_maturity : request.maturity;

  // The "-0" is added for the package object alone; the setup template below gets the bare
  // version.
  KavoPackage package(package_name, version + "-0", request.section);
  package.SetAttributeStr("name", product);
  package.SetAttributeStr("architecture", request.architecture.empty() ? "all" : request.architecture);
  package.SetTargetOs(request.target_os);
  package.SetMaturity(maturity);
  package.SetDescription(package_description);
  package.SetAttributeStr("maintainer", GetUserName());
  package.SetAttributeStr("priority", "optional");
  package.SetAttributeStr("depends", request.depends);
  package.SetAttributeStr("licence", "\xC2\xA9");

  const std::string sources_dir =
      request.target_dir.empty() ? DefaultPackageSourcesDir(package) : request.target_dir;
  std::error_code ec;
  // A folder that already exists is no error: the steps below then add what is missing and keep
  // its setup.py and control.
  fs::create_directories(sources_dir, ec);
  if (ec) throw EInOutError(FormatUtf8("Unable to create the folder \"%\": %", sources_dir, ec.message()));
  const std::string kavo_dir = EnsureRealFolder(sources_dir, "KAVO");

  const std::string extension = LowerFileExtension(installer);
  bool persistent = request.persistent;
  std::string template_name = "setup_package_skel.py.tmpl";
  // Asked before the extension, so a folder called "Tool.pkg" gets the folder template and not the
  // one for package files. The default skeleton remains for no installer and for an extension not
  // listed here.
  if (installer_is_folder) {
    template_name = "setup_package_template_dir.py.tmpl";
  } else if (!installer.empty()) {
    if (extension == ".msi" || extension == ".msix") template_name = "setup_package_template_msi.py.tmpl";
    else if (extension == ".msu") template_name = "setup_package_template_msu.py.tmpl";
    else if (extension == ".exe") template_name = "setup_package_template_exe.py.tmpl";
    else if (extension == ".deb") template_name = "setup_package_template_deb.py.tmpl";
    else if (extension == ".mpkg" || extension == ".pkg") template_name = "setup_package_template_pkg.py.tmpl";
    else if (extension == ".dmg") template_name = "setup_package_template_dmg.py.tmpl";
    else if (extension == ".rpm") template_name = "setup_package_template_rpm.py.tmpl";
    else if (extension == ".crt") {
      template_name = "setup_package_template_cert.py.tmpl";
      persistent = true;
    }
  }

  const std::string installer_name = installer.empty() ? std::string() : FileNameOf(installer);
  const std::string setup_file = MakePath({sources_dir, "setup.py"});
  // An existing setup.py is kept as it is, so the silent flags, uninstall key and other values of
  // this request do not reach it.
  if (!PathExists(setup_file)) {
    const Json context = {
        {"relative_path_to_exe", request.relative_path_to_exe},
        {"name", product},
        {"packagename", package_name},
        {"uninstallkey", request.uninstall_key.empty() ? TextOf(info, "uninstallkey") : request.uninstall_key},
        {"silentflags", request.silent_flags.empty() ? TextOf(info, "silentflags") : request.silent_flags},
        {"installer", installer_name},
        {"persistent_installer", persistent},
        {"product", product},
        {"description", package_description},
        {"version", version}};
    WriteFileAtomic(setup_file, RenderMustache(ReadTemplate(template_name), context, true));
  }

  if (!installer.empty()) {
    const std::string dest_folder = persistent ? EnsureRealFolder(kavo_dir, "persistent") : sources_dir;
    const std::string dest = MakePath({dest_folder, installer_name});
    // The installer may already lie in the sources folder. Comparing resolved paths finds that
    // also through links or a relative path, and avoids copying it onto itself. The weak form is
    // needed because the destination usually does not exist yet.
    if (fs::weakly_canonical(installer, ec) != fs::weakly_canonical(dest, ec)) {
      if (installer_is_folder) {
        if (!CopyDirTree(installer, dest))
          throw EInOutError(FormatUtf8("Unable to copy the folder \"%\" to \"%\"", installer, dest));
      } else {
        CopyFileReplacing(installer, dest);
      }
    }
  }

  // Saved after the installer is in place: if the copy fails in a new folder, there is no control,
  // and RequireOwnSourcesFolder will not take the unfinished folder for package sources.
  if (!PathExists(MakePath({kavo_dir, "control"}))) package.SaveControl(sources_dir + "/");
  CreatePSProject(sources_dir);
  CreateVSCodeProject(sources_dir);
  return sources_dir;
}

}  // namespace kavo
