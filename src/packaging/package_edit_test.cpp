/*
 * Checks editor project files, editor launching, installer detection, package templates and the
 * reuse of sources folders, with real files in a temporary folder. The base fixture builds a small
 * installation there and points process-wide state at it: HOME, the base folder, the template
 * language and the settings. Tests may change that state freely, because the fixture's destructor
 * resets it. A derived fixture narrows PATH to a folder of scripts that write down how they were
 * started, so a test can compare the command line returned with the arguments that arrived.
 * Expected values are built from the fixture's own paths, so the tests do not depend on where the
 * temporary folder lies.
 */
#include "packaging/package_edit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/identity.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/templates.h"
#include "packaging/package.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "support/pe_fixture.h"
#include "support/test_support.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using ::kavo::testing::ReadFile;
using ::kavo::testing::ScopedEnv;
using ::kavo::testing::ScopedStdFile;
using ::kavo::testing::TempDir;
using ::kavo::testing::WriteFile;

// A base folder holding the installation's templates, an empty home and a
// sources folder whose name has a blank and an "&".
class PackageEditTest : public ::testing::Test {
 protected:
  // HOME is set to a path that does not exist yet; the body, which runs after all members are
  // built, creates it.
  PackageEditTest() : home_env_("HOME", dir_ / "home") {
    fs::create_directories(dir_ / "home");
    fs::create_directories(base_);
    // A copy, so that a test can delete the templates without touching the source tree.
    fs::copy(testing::SourceDir() + "/templates", base_ + "/templates", fs::copy_options::recursive);
    SetKavoBaseDir(base_);
    SetTemplateLanguageForTests("");
    fs::create_directories(sources_);
  }
  ~PackageEditTest() override {
    // These settings belong to the process, not to the fixture object: without the resets a later
    // test in the same run would start with this one's base folder, template language and
    // settings.
    SetTemplateLanguageForTests(std::nullopt);
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
  }

  // Reads the copy under the base folder, the same file the code under test is given to work from.
  std::string Template(const std::string& name) const { return ReadFile(base_ + "/templates/" + name); }

  // Must stay the first member: members are built in the order they are declared, and the
  // initialisers of the three below use it.
  TempDir dir_;
  ScopedEnv home_env_;
  const std::string base_ = dir_ / "base";
  // The blank shows whether a path survives as one argument, and the "&" shows whether text was
  // escaped: it turns into "&amp;" where it was.
  const std::string sources_ = dir_ / "my src&co-kavo";
};

TEST_F(PackageEditTest, VSCodeProjectFillsTheBaseFolder) {
  CreateVSCodeProject(sources_);

  // Compared byte for byte: this template is copied with nothing filled in.
  EXPECT_EQ(ReadFile(sources_ + "/.vscode/launch.json"), Template("vscode_launch.json"));
  // Parsed instead of compared as text, so the order of keys and the indentation are free to
  // change.
  const Json settings = JsonParse(ReadFile(sources_ + "/.vscode/settings.json"));
  EXPECT_EQ(settings["python.pythonPath"], base_ + "/bin/python");
  EXPECT_EQ(settings["python.defaultInterpreterPath"], base_ + "/bin/python");
  EXPECT_EQ(settings["python.kavo-get"], base_ + "/kavo-get.py");
  // The rest of the template is kept.
  EXPECT_EQ(settings["python.envFile"], "${workspaceFolder}/.env");
  EXPECT_EQ(ReadFile(sources_ + "/.env"), "VIRTUAL_ENV=" + base_ + "\nPYTHONPATH=" + base_ + "\n");

  // ".env" shows the base folder as it is set; joined paths get one "/".
  const std::string other = dir_ / "other-kavo";
  // A second folder is needed because the files now in the first one would be kept, and the new
  // base folder would not show.
  fs::create_directories(other);
  SetKavoBaseDir(base_ + "/");
  CreateVSCodeProject(other);
  EXPECT_EQ(ReadFile(other + "/.env"), "VIRTUAL_ENV=" + base_ + "/\nPYTHONPATH=" + base_ + "/\n");
  // With a base folder set as "/t/base/", this expects "/t/base/bin/python" and not
  // "/t/base//bin/python".
  EXPECT_EQ(JsonParse(ReadFile(other + "/.vscode/settings.json"))["python.pythonPath"], base_ + "/bin/python");
}

// A package's own editor files are its data, and what its manifest lists
// stays as signed: only what it lacks is written.
TEST_F(PackageEditTest, ProjectFilesAreWrittenOnlyWhereThePackageHasNone) {
  // The content has none of the keys the template sets, so merging into the file would show as
  // well as replacing it.
  WriteFile(sources_ + "/.vscode/settings.json", "{\"mine\": 1}");
  WriteFile(sources_ + "/.env", "APP_MODE=prod\n");
  WriteFile(sources_ + "/KAVO/kavo.psproj", "my project");
  CreateVSCodeProject(sources_);
  CreatePSProject(sources_);
  EXPECT_EQ(ReadFile(sources_ + "/.vscode/settings.json"), "{\"mine\": 1}");
  EXPECT_EQ(ReadFile(sources_ + "/.env"), "APP_MODE=prod\n");
  EXPECT_EQ(ReadFile(sources_ + "/KAVO/kavo.psproj"), "my project");
  // The one file the package lacked is written although its neighbour in the same folder was kept:
  // the decision is made file by file.
  EXPECT_EQ(ReadFile(sources_ + "/.vscode/launch.json"), Template("vscode_launch.json"));

  // Listed by the manifest but not there: not made up either.
  const std::string listed = dir_ / "listed-kavo";
  // The manifest is a JSON list of pairs, path then digest. The digests are made up, 64 hex digits
  // long as for SHA-256, since no file exists to match them.
  WriteFile(listed + "/KAVO/manifest.sha256",
            "[[\".env\",\"" + std::string(64, 'a') + "\"],[\"KAVO/kavo.psproj\",\"" + std::string(64, 'b') + "\"]]");
  CreateVSCodeProject(listed);
  CreatePSProject(listed);
  EXPECT_FALSE(fs::exists(listed + "/.env"));
  EXPECT_FALSE(fs::exists(listed + "/KAVO/kavo.psproj"));
  // This path is not in the manifest, so it is written: having a manifest does not by itself stop
  // the project files.
  EXPECT_TRUE(fs::exists(listed + "/.vscode/settings.json"));
}

TEST_F(PackageEditTest, VSCodeProjectWithoutTemplates) {
  fs::remove_all(base_ + "/templates");
  CreateVSCodeProject(sources_);
  // A missing template is no error: the file is still created, but empty.
  EXPECT_EQ(ReadFile(sources_ + "/.vscode/launch.json"), "");
  const Json settings = JsonParse(ReadFile(sources_ + "/.vscode/settings.json"));
  // Without a template, what remains is the three keys filled in by code: the two interpreter
  // paths and the path of kavo-get.py.
  EXPECT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings["python.kavo-get"], base_ + "/kavo-get.py");
}

TEST_F(PackageEditTest, ProjectFilesAreNeverWrittenThroughALink) {
  const std::string outside = dir_ / "outside";
  WriteFile(outside + "/victim.json", "keep me");

  // A link where a file goes is the package's own: left as it is.
  fs::create_directories(sources_ + "/.vscode");
  fs::create_symlink(outside + "/victim.json", sources_ + "/.vscode/launch.json");
  // This link dangles on purpose. A test for existence that follows links would call ".env"
  // absent, and writing it would then create missing.json outside the package.
  fs::create_symlink(outside + "/missing.json", sources_ + "/.env");
  CreateVSCodeProject(sources_);
  EXPECT_EQ(ReadFile(outside + "/victim.json"), "keep me");
  // The victim's content alone would not prove enough: renaming a new file over the link leaves
  // the victim intact but loses the package's link.
  EXPECT_TRUE(fs::is_symlink(sources_ + "/.vscode/launch.json"));
  EXPECT_TRUE(fs::is_symlink(sources_ + "/.env"));
  EXPECT_FALSE(fs::exists(outside + "/missing.json"));

  // A link in the place of the folder is refused.
  const std::string other = dir_ / "other-kavo";
  fs::create_directories(other);
  // Here the file names below the folder are not links themselves, so looking at the last part of
  // the path would not notice that it leads outside.
  fs::create_symlink(outside, other + "/.vscode");
  fs::create_symlink(outside, other + "/KAVO");
  EXPECT_THROW(CreateVSCodeProject(other), EInOutError);
  EXPECT_THROW(CreatePSProject(other), EInOutError);
  // Compares the whole listing, so a file written through the link before the exception was thrown
  // would be found too.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()),
            std::vector<fs::path>{outside + "/victim.json"});
}

TEST_F(PackageEditTest, PSProjectIsRenderedForTheFolder) {
  // The final "/" is set on purpose: the runner path expected below has a single one between
  // folder and file.
  SetKavoBaseDir(base_ + "/");
  CreatePSProject(sources_);
  const std::string project = ReadFile(sources_ + "/KAVO/kavo.psproj");
  // XML: the "&" of the folder name is escaped; the base folder has no
  // final "/".
  EXPECT_NE(project.find("<File>" + dir_.str() + "/my src&amp;co-kavo/setup.py</File>"), std::string::npos)
      << project;
  EXPECT_NE(project.find("<Runner>" + base_ + "/kavo-get.py</Runner>"), std::string::npos) << project;
}

// Fake editors on PATH record their name and arguments, one per line.
class EditPackageSourcesTest : public PackageEditTest {
 protected:
  // PATH holds this folder alone, so an editor installed on the machine is not found. The scripts
  // must therefore use shell builtins or full paths.
  EditPackageSourcesTest() : path_env_("PATH", bin_) { fs::create_directories(bin_); }

  // Replaces the whole set of programs, so that one case's editors are not found by the next.
  void Install(const std::vector<std::string>& programs) {
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    for (const std::string& program : programs) {
      const std::string script = bin_ + "/" + program;
      WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > '" + record_ + "'\n");
      fs::permissions(script, fs::perms::owner_all);
    }
  }
  // No value means that no program ran; a program run without arguments still records its name.
  std::optional<std::string> Recorded() const {
    if (!fs::exists(record_)) return std::nullopt;
    return ReadFile(record_);
  }

  // Must be declared before path_env_, whose initialiser uses it.
  const std::string bin_ = dir_ / "bin";
  const std::string record_ = dir_ / "record.txt";
  ScopedEnv path_env_;
};

TEST_F(EditPackageSourcesTest, ChoosesTheEditorAndRunsItWithArguments) {
  const std::string setup = sources_ + "/setup.py";
  // The returned command line joins its parts with blanks and no quotes, and the folder name has a
  // blank too. It cannot show where an argument ends; the recorded lines do.
  const std::string usual = sources_ + " " + setup;
  const std::string escaped_sources = dir_.str() + "/my src&amp;co-kavo";
  struct Case {
    std::vector<std::string> installed;
    std::string editor;
    std::string expected;                  // the command line returned
    std::optional<std::string> recorded;  // what the program received
  };
  // With no editor named, the cases expect code before codium and nano before vim, whatever the
  // order of installation. In a command, the program ends at the first blank and the rest is
  // trimmed and passed as one argument: "myedit  --file=X  " becomes "myedit" and "--file=X", and
  // two placeholders with a blank between them still make a single argument.
  const std::vector<Case> cases = {
      {{"vim"}, "", "vim " + usual, "vim\n" + sources_ + "\n" + setup + "\n"},
      // "vi" admits vi only.
      {{"vim"}, "vi", "", std::nullopt},
      {{"code", "vim"}, "vscode", "code " + usual, "code\n" + sources_ + "\n" + setup + "\n"},
      {{"codium", "code"}, "", "code " + usual, "code\n" + sources_ + "\n" + setup + "\n"},
      {{"codium", "code"}, "vscodium", "codium " + usual, "codium\n" + sources_ + "\n" + setup + "\n"},
      {{"vim", "nano"}, "", "nano " + usual, "nano\n" + sources_ + "\n" + setup + "\n"},
      {{"vi"}, "vim", "", std::nullopt},
      {{}, "", "", std::nullopt},
      // A command: the rendered text is one argument, blanks kept. As in
      // every template, {{x}} is HTML-escaped and {{{x}}} is not.
      {{"myedit"},
       "myedit {{{kavo_sources_dir}}}/KAVO/control",
       "myedit " + sources_ + "/KAVO/control",
       "myedit\n" + sources_ + "/KAVO/control\n"},
      {{"myedit"},
       "myedit {{kavo_sources_dir}}/KAVO/control",
       "myedit " + escaped_sources + "/KAVO/control",
       "myedit\n" + escaped_sources + "/KAVO/control\n"},
      {{"myedit"},
       "myedit {{{kavo_base_dir}}} {{{control_filename}}}",
       "myedit " + base_ + " " + sources_ + "/KAVO/control",
       "myedit\n" + base_ + " " + sources_ + "/KAVO/control\n"},
      {{"myedit"}, "myedit  --file={{{setup_filename}}}  ", "myedit --file=" + setup, "myedit\n--file=" + setup + "\n"},
      // A program alone runs without argument.
      {{"myedit"}, "myedit", "myedit", "myedit\n"},
      // A program that cannot start is not an error.
      {{}, "missing-editor {{{control_filename}}}", "missing-editor " + sources_ + "/KAVO/control", std::nullopt},
  };
  for (const Case& c : cases) {
    Install(c.installed);
    // Without this, a case that starts no program would read the record of the case before it.
    fs::remove(record_);
    EXPECT_EQ(EditPackageSources(sources_, c.editor), c.expected) << c.editor;
    // The record is read directly after the call, so these cases need the call to return only once
    // the program has ended.
    EXPECT_EQ(Recorded(), c.recorded) << c.editor;
  }
}

TEST_F(EditPackageSourcesTest, TerminalEditorsGetTheCallersTerminal) {
  // A terminal editor must read the keyboard: its standard input is the
  // caller's, not /dev/null or a pipe.
  const std::string keyboard = dir_ / "keyboard";
  // A regular file plays the keyboard: it has a path that can be recognised and a line that can be
  // read.
  WriteFile(keyboard, "keys\n");
  const std::string script = bin_ + "/nano";
  // The first recorded line tells which file standard input is, the second that it can be read.
  // readlink needs its full path, because PATH does not lead to it.
  WriteFile(script, "#!/bin/sh\n{ /usr/bin/readlink /proc/self/fd/0; read line; echo \"$line\"; } > '" + record_ + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  {
    // The block limits the redirection to the call, so the checks after it run with the test's own
    // standard input again.
    ScopedStdFile stdin_is(STDIN_FILENO, keyboard, O_RDONLY);
    EXPECT_EQ(EditPackageSources(sources_, "nano"), "nano " + sources_ + " " + sources_ + "/setup.py");
  }
  // /proc gives the path with links resolved, so this comparison needs a temporary folder that is
  // reached without links.
  EXPECT_EQ(Recorded(), keyboard + "\nkeys\n");
}

TEST_F(PackageEditTest, InstallerKinds) {
  struct Case {
    std::string file_name;
    std::string content;
    std::string type;
    std::string silent_flags;
  };
  // The kind is found in three ways: by InternalName in the version strings (a, b), by a marker in
  // the bytes (c, d) or by the file name (Firefox, whose content is just "MZ"). An unknown
  // installer still gets flags to try.
  const std::vector<Case> cases = {
      {"a.exe", testing::BuildPeWithVersion({{"InternalName", "Setup Launcher"}}), "InstallShield", "/s"},
      {"b.exe", testing::BuildPeWithVersion({{"InternalName", "sfxcab.exe"}}), "SFXCab", "/quiet"},
      {"c.exe", "MZ....Inno.Setup....", "InnoSetup", "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"},
      {"d.exe", "MZ....http://nsis.sf.net....", "NSIS", "/S"},
      {"Firefox Setup 128.exe", "MZ", "MozillaInstaller", "-ms"},
      {"e.exe", "MZ", "UnknownExeInstaller", "/VERYSILENT"},
  };
  for (const Case& c : cases) {
    const std::string file = dir_ / c.file_name;
    WriteFile(file, c.content);
    const InstallerKind kind = GuessExeInstallerKind(file);
    EXPECT_EQ(kind.type, c.type) << c.file_name;
    EXPECT_EQ(kind.silent_flags, c.silent_flags) << c.file_name;
  }

  // A marker beyond the first 600,000 bytes does not count.
  const std::string late = dir_ / "late.exe";
  // The marker starts at offset 600,000, the first byte past the part that counts, so this is the
  // exact limit.
  WriteFile(late, std::string(600000, 'x') + "Inno.Setup");
  EXPECT_EQ(GuessExeInstallerKind(late).type, "UnknownExeInstaller");
}

TEST_F(PackageEditTest, InstallerInfoFromVersionStrings) {
  const std::string exe = dir_ / "tool-setup.exe";
  WriteFile(exe, testing::BuildPeWithVersion({{"ProductName", "Great Tool (x64)"},
                                              {"CompanyName", "Example Ltd"},
                                              {"FileVersion", "4.5.6"},
                                              {"InternalName", "wextract"}}));
  const Json info = GetInstallerInfo(exe);
  // In the simple name, letters become lower case and a run of other characters becomes one "-":
  // "Great Tool (x64)" gives "great-tool-x64-", where " (" made a single "-" and ")" the last one.
  // InternalName decides the type and its flags.
  EXPECT_EQ(info, (Json{{"filename", "tool-setup.exe"},
                        {"simplename", "great-tool-x64-"},
                        {"version", "4.5.6"},
                        {"description", "Great Tool (x64) (Example Ltd)"},
                        {"silentflags", "/Q"},
                        {"type", "WExtract"},
                        {"uninstallkey", ""},
                        {"architecture", "all"}}));

  const std::string msu = dir_ / "update.msu";
  // The file is empty, so the flags can come only from its name, and the metadata falls back to
  // the name without extension and to version 0.0.0.
  WriteFile(msu, "");
  EXPECT_EQ(GetInstallerSilentFlags(msu), "/quiet /norestart");
  const Json plain = GetExeInstallerMetadata(msu);
  EXPECT_EQ(plain["product"], "update");
  EXPECT_EQ(plain["description"], "update");
  EXPECT_EQ(plain["version"], "0.0.0");

  // The second argument decides what a failure does: false throws, true returns the full set of 12
  // keys, with null for a value that was not found.
  EXPECT_THROW(ReadExeVersionStrings(msu, false), Exception);
  const Json ignored = ReadExeVersionStrings(dir_ / "missing.exe", true);
  EXPECT_EQ(ignored.size(), 12u);
  EXPECT_TRUE(ignored["ProductName"].is_null());
}

TEST_F(PackageEditTest, PackageTemplateNeedsAnInstallerOrAName) {
  try {
    MakePackageTemplate({});
    // FAIL ends the test here, so a call that does not throw cannot pass unnoticed.
    FAIL() << "no exception";
  } catch (const EKavoException& e) {
    EXPECT_EQ(e.Message(),
              "You must provide at least InstallerPath or PackageName to be able to prepare a package template");
  }
}

TEST_F(PackageEditTest, PackageTemplateFromAnInstaller) {
  KavoSettings::Instance().default_package_prefix = "demo";
  KavoSettings::Instance().default_maturity = "BETA";
  const std::string installer = dir_ / "My Tool (x).deb";
  WriteFile(installer, "debian package");
  PackageTemplateRequest request;
  request.installer_path = installer;
  request.target_dir = sources_;
  request.version = "1.2";

  EXPECT_EQ(MakePackageTemplate(request), sources_);

  EXPECT_EQ(ReadFile(sources_ + "/My Tool (x).deb"), "debian package");
  const std::string setup = ReadFile(sources_ + "/setup.py");
  EXPECT_NE(setup.find("installer = 'My Tool (x).deb'"), std::string::npos) << setup;
  KavoPackagePtr package = KavoPackage::CreateFromFile(sources_);
  // The product part is the installer's name without extension, in lower case, with runs of other
  // characters as one "_": "My Tool (x)" gives "my_tool_x_". The prefix and a "-" go before it.
  EXPECT_EQ(package->GetPackage(), "demo-my_tool_x_");
  // A version given without a build number gets "-0".
  EXPECT_EQ(package->GetVersion(), "1.2-0");
  EXPECT_EQ(package->GetMaturity(), "BETA");
  EXPECT_EQ(package->GetDescription(), "Package for My Tool (x)");
  EXPECT_EQ(package->GetAttributeStr("licence"), "\xC2\xA9");
  EXPECT_EQ(package->GetAttributeStr("priority"), "optional");
  EXPECT_TRUE(fs::is_regular_file(sources_ + "/KAVO/kavo.psproj"));
  EXPECT_TRUE(fs::is_regular_file(sources_ + "/.vscode/settings.json"));

  // A second run keeps what the developer wrote.
  WriteFile(sources_ + "/setup.py", "# mine\n");
  // The new version must have no effect: the control file of the first run is kept just as
  // setup.py is, so the package still reads 1.2-0 below.
  request.version = "2.0";
  MakePackageTemplate(request);
  EXPECT_EQ(ReadFile(sources_ + "/setup.py"), "# mine\n");
  EXPECT_EQ(KavoPackage::CreateFromFile(sources_)->GetVersion(), "1.2-0");

  // Without a prefix the product alone names the package: a name starting
  // with "-" would read as an option on a command line.
  KavoSettings::Instance().default_package_prefix = "";
  // A fresh folder, since the control file in the first one would be kept with its prefixed name.
  request.target_dir = dir_ / "unprefixed";
  MakePackageTemplate(request);
  EXPECT_EQ(KavoPackage::CreateFromFile(request.target_dir)->GetPackage(), "my_tool_x_");
}

TEST_F(PackageEditTest, PackageTemplateOfACertificateIsPersistent) {
  const std::string certificate = dir_ / "ca.crt";
  WriteFile(certificate, "PEM");
  PackageTemplateRequest request;
  request.installer_path = certificate;
  // A name that is given is used as it is; the file name "ca.crt" plays no part in it.
  request.package_name = "site-ca";
  request.target_dir = sources_;
  MakePackageTemplate(request);
  EXPECT_EQ(ReadFile(sources_ + "/KAVO/persistent/ca.crt"), "PEM");
  // The certificate is placed in the persistent folder instead of beside setup.py, not in both,
  // and setup.py must refer to it there.
  EXPECT_FALSE(fs::exists(sources_ + "/ca.crt"));
  EXPECT_NE(ReadFile(sources_ + "/setup.py").find("KAVO/persistent/ca.crt"), std::string::npos);
  EXPECT_EQ(KavoPackage::CreateFromFile(sources_)->GetPackage(), "site-ca");
}

TEST_F(PackageEditTest, PackageTemplateWithoutInstallerGoesToTheSourcesRoot) {
  // This folder does not exist yet: making the template has to create it along with the package's
  // own.
  KavoSettings::Instance().default_sources_root = dir_ / "dev";
  PackageTemplateRequest request;
  request.package_name = "demo-empty";
  const std::string folder = MakePackageTemplate(request);
  // The folder name is made of package, version with build, and maturity, joined by "_" and ended
  // by "-kavo". No version was asked for, so 0.0.0 is used and "-0" added.
  EXPECT_EQ(folder, dir_.str() + "/dev/demo-empty_0.0.0-0_PROD-kavo");
  EXPECT_NE(ReadFile(folder + "/setup.py").find("def install():"), std::string::npos);
  EXPECT_EQ(KavoPackage::CreateFromFile(folder)->GetPackage(), "demo-empty");
}

TEST_F(PackageEditTest, WithoutSourcesRootTheSourcesGoToTheUsersOwnTemporaryFolder) {
  KavoSettings::Instance().default_sources_root.clear();
  KavoPackage package("demo", "1.0-1", "base");
  package.SetMaturity("PROD");
  // The path follows HOME, which the fixture has set, so the fallback lies under the user's home
  // and not in a temporary folder shared between accounts.
  EXPECT_EQ(DefaultPackageSourcesDir(package), dir_.str() + "/home/.local/kavo/tmp/demo_1.0-1_PROD-kavo");
}

// A folder found at the sources' place is the developer's working copy
// only when nobody else can have put anything there.
TEST_F(PackageEditTest, AnExistingSourcesFolderIsReusedOnlyWhenItIsOurOwn) {
  const std::string other_folder = dir_ / "other";
  fs::create_directories(other_folder);
  // The expected messages name the owner, so they are built from the account that runs the test.
  const std::string me = AccountName(::geteuid());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string refused_because;  // empty: reused
  };
  // The mode is set with chmod after the file is written, because the mode given at creation would
  // be reduced by the umask.
  const auto sources = [](const std::string& p, mode_t mode) {
    WriteFile(p + "/KAVO/control", "package: demo\n");
    ::chmod(p.c_str(), mode);
  };
  // The order of the checks shows here: the folder open to everybody has no KAVO/control either,
  // yet is refused for its mode. The sticky bit in 01777 does not make it acceptable, and a link
  // is refused even though it leads to a folder of the same owner.
  const Case cases[] = {
      {"own folder", [&](const std::string& p) { sources(p, 0755); }, ""},
      {"group may write", [&](const std::string& p) { sources(p, 0775); }, ""},
      // An edit that failed half way, or a folder made by hand.
      {"own folder without KAVO/control", [](const std::string& p) { fs::create_directory(p); },
       "it holds no KAVO/control, so no package's sources"},
      {"everybody may write", [](const std::string& p) { fs::create_directory(p); ::chmod(p.c_str(), 01777); },
       "other accounts may write into it (owner " + me + ", mode 01777)"},
      {"link to a folder", [&](const std::string& p) { fs::create_directory_symlink(other_folder, p); },
       "it is a symbolic link (owner " + me + ")"},
      {"file", [](const std::string& p) { WriteFile(p, "x"); }, "it is no folder (owner " + me + ")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path for every case, since what the earlier ones made is still there.
    const std::string folder = dir_ / ("src" + std::to_string(++n));
    c.make(folder);
    if (c.refused_because.empty()) {
      EXPECT_NO_THROW(RequireOwnSourcesFolder(folder));
      continue;
    }
    try {
      RequireOwnSourcesFolder(folder);
      // ADD_FAILURE notes the failure and goes on, so the remaining cases are still run.
      ADD_FAILURE() << "reused";
    } catch (const EKavoSourcesFolderRefused& e) {
      EXPECT_EQ(e.Message(), "The sources folder " + folder + " is not used: " + c.refused_because +
                                 ". Remove it, or set default_sources_root to a folder of your own");
    }
  }
  // For other accounts the test ends here as passed, with the check of a foreign owner left out.
  if (::geteuid() != 0) return;  // only root gives a folder away
  const std::string given = dir_ / "given";
  fs::create_directory(given);
  ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
  // The folder has no KAVO/control as well, so the message also shows that the owner is judged
  // first. AccountName is asked for the name because it differs between systems.
  EXPECT_NE(testing::ThrownMessage([&] { RequireOwnSourcesFolder(given); })
                .find("it belongs to " + AccountName(65534) + ", not to root"),
            std::string::npos);
}

}  // namespace
}  // namespace kavo
