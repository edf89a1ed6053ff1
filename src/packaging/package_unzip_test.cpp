#include "packaging/package_unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/progress.h"
#include "base/strings.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/signer.h"
#include "packaging/zip_utils.h"
#include "platform/file_tree.h"
#include "platform/json.h"
#include "platform/zip.h"
#include "support/test_certs.h"
#include "support/test_support.h"
#include "support/raw_zip.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using ::kavo::testing::ReadFile;
using ::kavo::testing::ScopedEnv;
using ::kavo::testing::TempDir;
using ::kavo::testing::WriteFile;
using ::kavo::testing::ZipFixtureEntry;

constexpr char kPem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

std::string Control(const std::string& version) { return "package: tool\nversion: " + version + "\n"; }

// A package's files: the members other than the manifest and signature,
// and its empty folders.
struct PackageContent {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> empty_folders;
};

std::string ManifestOf(const PackageContent& content) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, data] : content.files) pairs.emplace_back(name, Sha256Hex(data));
  for (const std::string& folder : content.empty_folders) pairs.emplace_back(folder, "");
  std::sort(pairs.begin(), pairs.end());
  Json manifest = Json::array();
  for (const auto& [path, digest] : pairs) manifest.push_back({path, digest});
  return JsonToText(manifest);
}

std::vector<ZipFixtureEntry> PackageEntries(const PackageContent& content) {
  std::vector<ZipFixtureEntry> entries;
  for (const auto& [name, data] : content.files) entries.push_back({name, data});
  for (const std::string& folder : content.empty_folders) entries.push_back({folder + "/", ""});
  entries.push_back({std::string(kManifestMember), ManifestOf(content)});
  entries.push_back({std::string(kSignatureMember), "c2lnbmF0dXJl"});
  return entries;
}

PackageContent Version1() {
  return {{{"KAVO/control", Control("1")},
           {"KAVO/certificate.crt", kPem},
           {"setup.py", "print('v1')\n"},
           {"data/readme.txt", "payload one"},
           {"data/old.txt", "dropped in version 2"},
           {"notes..txt", "dots in a name are fine"},
           {"a..b/c", "and in a folder name"}},
          {}};
}

// The same payload, another control, one file fewer and a new empty folder.
PackageContent Version2() {
  return {{{"KAVO/control", Control("2")},
           {"KAVO/certificate.crt", kPem},
           {"setup.py", "print('v2')\n"},
           {"data/readme.txt", "payload one"},
           {"notes..txt", "dots in a name are fine"},
           {"a..b/c", "and in a folder name"}},
          {"data/cache"}};
}

// Everything below `root` (links not followed): relative path -> content,
// "<dir>" or "-> target".
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> result;
  if (!fs::exists(fs::symlink_status(root))) return result;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) result[relative] = "-> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status)) result[relative] = "<dir>";
    else {
      const std::string content = ReadFile(it->path().string());
      result[relative] = content.size() <= 100 ? content : "sha256 " + Sha256Hex(content);
    }
  }
  return result;
}

class PackageUnzipTest : public ::testing::Test {
 protected:
  PackageUnzipTest() : home_env_("HOME", dir_ / "home"), notifier_(ProgressNotifier()) {
    fs::create_directories(dir_ / "work");
    SetProgressNotifier(NewQuietProgressNotifier());
  }
  ~PackageUnzipTest() override { SetProgressNotifier(notifier_); }

  KavoPackagePtr Package(const std::string& file, const std::vector<ZipFixtureEntry>& entries) {
    testing::WriteZipFixture(file, entries);
    return KavoPackage::CreateFromFile(file);
  }

  TempDir dir_;
  ScopedEnv home_env_;
  std::shared_ptr<ProgressNotification> notifier_;
};

TEST(PackageMemberNames, UnsafeNames) {
  for (const char* name : {"../evil.txt", "a/../../b", "/etc/passwd", "..\\evil.txt", "a\\..\\..\\b", "C:/x",
                           "c:x", "a:b/c", "x/y:z/w", "\\\\server\\share\\x", "a\\\\b/c", "..", "",
                           // One file to some readers, a file in a folder to others.
                           "a\\b", ".\\setup.py", ".\\.\\SETUP.PY", "data\\"})
    EXPECT_TRUE(UnsafePackageMemberNameReason(name).has_value()) << name;
  for (const char* name : {"notes..txt", "a..b/c", "setup.py", "KAVO/control", "data/.hidden", "...x/y"})
    EXPECT_EQ(UnsafePackageMemberNameReason(name), std::nullopt) << name;
}

// The spellings of one file on the file systems a package lands on.
TEST(PackageMemberNames, OneFileOnSomeFileSystem) {
  for (const char* name : {"./SETUP.PY", ".\\setup.py", "setup.py.", "setup.py ", "setup.py. .", "Setup.Py",
                           "\xc5\xbf" "etup.py", "./setup.py/"})
    EXPECT_EQ(FileSystemNameKey(name), "setup.py") << name;
  EXPECT_EQ(FileSystemNameKey("Data. /sub/x.txt"), FileSystemNameKey("data/SUB/X.TXT"));
  EXPECT_EQ(FileSystemNameKey("d\xc3\xa9.txt"), FileSystemNameKey("de\xcc\x81.txt"));
  for (const char* name : {"setup.pyc", "setup_py", "sub/setup.py", ".setup.py"})
    EXPECT_NE(FileSystemNameKey(name), "setup.py") << name;
}

TEST_F(PackageUnzipTest, UnzipIntoANewFolder) {
  PackageContent content = Version1();
  content.files.push_back({"KAVO/signature", "legacy"});
  content.files.push_back({"KAVO/manifest.sha1", "legacy"});
  KavoPackagePtr package = Package(dir_ / "tool.kavo", PackageEntries(content));
  const std::string target = dir_ / "work/new/tool-kavo";

  EXPECT_EQ(package->UnzipPackage(target), target);
  EXPECT_EQ(package->GetSourcesPath(), target);
  EXPECT_EQ(package->GetLocalPath(), dir_ / "tool.kavo");
  EXPECT_EQ(ReadFile(target + "/a..b/c"), "and in a folder name");
  EXPECT_EQ(ReadFile(target + "/KAVO/manifest.sha256"), ManifestOf(content));
  // The older format's signature never reaches a sources folder.
  EXPECT_FALSE(fs::exists(target + "/KAVO/signature"));
  EXPECT_FALSE(fs::exists(target + "/KAVO/manifest.sha1"));
}

TEST_F(PackageUnzipTest, UnzipIntoATemporaryFolder) {
  KavoPackagePtr package = Package(dir_ / "tool.kavo", PackageEntries(Version1()));
  const std::string folder = package->UnzipPackage();
  EXPECT_EQ(folder.rfind(GetUserTempDir() + "/", 0), 0u) << folder;
  EXPECT_EQ(fs::path(folder).filename().string().size(), 8u + 5u);
  EXPECT_TRUE(folder.ends_with("-kavo"));
  EXPECT_EQ(ReadFile(folder + "/setup.py"), "print('v1')\n");
}

TEST_F(PackageUnzipTest, UnzipNeedsAPackageFile) {
  KavoPackagePtr package = KavoPackage::Create("tool", "1");
  try {
    package->UnzipPackage(dir_ / "t");
    FAIL();
  } catch (const EKavoNotAPackage& e) {
    EXPECT_EQ(e.Message(), "UnzipPackage: Package tool(=1) is not downloaded");
  }
  package->SetLocalPath(dir_ / "gone.kavo");
  try {
    package->UnzipPackage(dir_ / "t");
    FAIL();
  } catch (const EKavoNotAPackage& e) {
    EXPECT_EQ(e.Message(), "UnzipPackage: Package tool(=1) zipped file " + dir_ / "gone.kavo" + " does not exists");
  }
  EXPECT_FALSE(fs::exists(dir_ / "t"));
}

// A store-method member whose header sizes were lowered after writing.
std::string MemberLargerThanDeclared() {
  std::string data = testing::ZipFixtureBytes({{"KAVO/control", Control("1")},
                                               {"big.bin", std::string(100000, 'A')}});
  testing::SetDeclaredSize(data, "big.bin", 1000);
  return data;
}

TEST_F(PackageUnzipTest, HostileArchivesWriteNothingAnywhere) {
  const std::string absolute = dir_ / "abs-evil.txt";
  const ZipFixtureEntry control{"KAVO/control", Control("1")};
  const ZipFixtureEntry link{"data", dir_ / "outside", S_IFLNK | 0777};
  struct Case {
    const char* what;
    std::vector<ZipFixtureEntry> entries;
    bool unsafe_name;  // refused by the name check (else by the extraction)
  };
  // libzip never writes a name twice: the second name is patched.
  std::string duplicate = testing::ZipFixtureBytes({control, {"setup.py", "first"}, {"setup.pz", "second"}});
  testing::PatchBytes(duplicate, "setup.pz", "setup.py");
  const std::vector<Case> cases = {
      {"dot-dot", {control, {"../evil.txt", "x"}}, true},
      {"dot-dot inside", {control, {"a/../../evil.txt", "x"}}, true},
      {"absolute", {control, {absolute, "x"}}, true},
      {"backslash dot-dot", {control, {"..\\evil.txt", "x"}}, true},
      {"backslash dot-dot inside", {control, {"a\\..\\..\\evil.txt", "x"}}, true},
      {"drive letter", {control, {"C:/evil.txt", "x"}}, true},
      {"colon in folder", {control, {"a:b/evil.txt", "x"}}, true},
      {"unc path", {control, {"\\\\server\\share\\evil.txt", "x"}}, true},
      {"symlink member", {control, link, {"data/evil.txt", "x"}}, true},
      {"duplicate names", {}, true},
      {"duplicate paths", {control, {"setup.py", "first"}, {"./setup.py", "second"}}, true},
      {"member larger than declared", {}, false},
      // Names that stand for a folder, stored as files.
      {"dot file", {control, {".", "x"}}, false},
      {"dot file in a folder", {control, {"data/.", "x"}}, false},
  };
  const std::map<std::string, std::string> raw_archives = {{"duplicate names", duplicate},
                                                           {"member larger than declared", MemberLargerThanDeclared()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_ / "hostile.kavo";
    if (c.entries.empty()) {
      WriteFile(file, raw_archives.at(c.what));
    } else {
      testing::WriteZipFixture(file, c.entries);
    }
    fs::create_directories(dir_ / "outside");
    // An existing working copy and a folder the call would create.
    const std::string existing = dir_ / "work/existing";
    WriteFile(existing + "/sentinel.txt", "mine");
    WriteFile(existing + "/setup.py", "my setup");
    const auto before = Snapshot(dir_.str());

    for (const std::string& target : {existing, dir_ / "work/new/tool-kavo"}) {
      KavoPackagePtr package = KavoPackage::CreateFromFile(file);
      package->SetSourcesPath("previous");
      if (c.unsafe_name) {
        EXPECT_THROW(package->UnzipPackage(target), EKavoCorruptedFiles) << target;
      } else {
        EXPECT_THROW(package->UnzipPackage(target), Exception) << target;
      }
      EXPECT_EQ(package->GetSourcesPath(), "previous");
      // Not a byte written anywhere: the working copy is as it was, the
      // new folder and its parent are gone.
      EXPECT_EQ(Snapshot(dir_.str()), before) << target;
    }
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "work/evil.txt"));
  }
}

// Files that readers could read in more than one way, or holding members
// their manifest does not list, are refused before anything is written,
// the reason in the message.
TEST_F(PackageUnzipTest, OneReadingBeforeAnythingIsWritten) {
  const PackageContent content = Version1();
  const std::vector<ZipFixtureEntry> entries = PackageEntries(content);
  // The entries and one more member no manifest lists.
  const auto with = [&entries](ZipFixtureEntry extra) {
    std::vector<ZipFixtureEntry> more = entries;
    more.push_back(std::move(extra));
    return testing::ZipFixtureBytes(more);
  };
  const std::string not_listed =
      "its members do not match its signed manifest: changed [], missing [], not listed [";
  std::vector<ZipFixtureEntry> dot_slash = entries;
  dot_slash[3].name = "./" + dot_slash[3].name;
  std::vector<ZipFixtureEntry> normal_forms = entries;
  normal_forms.push_back({"caf\xc3\xa9.txt", "composed"});
  normal_forms.push_back({"cafe\xcc\x81.txt", "decomposed"});
  std::vector<testing::RawZipMember> overlapping;
  for (const ZipFixtureEntry& entry : entries) overlapping.push_back({.name = entry.name, .data = entry.content});
  overlapping.push_back({.name = "copy.txt", .data = "payload one", .points_at = 3});
  struct Case {
    std::string what;
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a second zip appended", testing::ZipFixtureBytes(entries) + testing::ZipFixtureBytes({{"setup.py", "evil"}}),
       "is refused: its zip structure is refused: "},
      {"a member the manifest does not list", with({"KAVO/manifest.md5", "any bytes"}),
       not_listed + "KAVO/manifest.md5]"},
      // The older format's signature members pass unlisted only as
      // themselves: exactly that name, a small regular file.
      {"an older-format name in another case", with({"kavo/signature", "any bytes"}), not_listed + "kavo/signature]"},
      {"an older-format manifest too large",
       with({"KAVO/manifest.sha1", std::string(kMaxLegacySignatureMemberBytes + 1, 'a')}),
       not_listed + "KAVO/manifest.sha1]"},
      {"an older-format name as a folder", with({"KAVO/signature/", ""}), not_listed + "KAVO/signature/]"},
      {"an older-format name as a link", with({"KAVO/signature", "../setup.py", S_IFLNK | 0777}),
       "member \"KAVO/signature\": its attributes make it a symbolic link, not a regular file"},
      {"an older-format name as a pipe", with({"KAVO/signature", "", S_IFIFO | 0644}),
       "member \"KAVO/signature\": its attributes make it a FIFO, not a regular file"},
      {"a name written in another form", testing::ZipFixtureBytes(dot_slash),
       "its member \"./data/readme.txt\" is refused: its name is not written in its one form \"data/readme.txt\"; "
       "build it again from its files with build-package, which writes members every reader reads alike"},
      // Names a case-blind or Windows file system writes as one: which
      // body lands there would be the order's choice.
      {"a name twice in two cases", with({"DATA/README.TXT", "other"}),
       "its member \"DATA/README.TXT\" is refused: its path \"DATA/README.TXT\" and \"data/readme.txt\" are one "
       "name where case, Unicode normalisation or trailing dots and blanks do not count"},
      {"a name twice in two normal forms", testing::ZipFixtureBytes(normal_forms),
       "its member \"cafe\xcc\x81.txt\" is refused: its path \"cafe\xcc\x81.txt\" and \"caf\xc3\xa9.txt\" are one"},
      {"a name twice, once with a trailing dot", with({"data/readme.txt.", "other"}),
       "its path \"data/readme.txt.\" and \"data/readme.txt\" are one name"},
      {"a file where a folder is in another case", with({"DATA", "other"}), "its path \"DATA\" and \"data\""},
      {"two central entries for one member", testing::RawZipBytes(overlapping),
       "member \"copy.txt\": its bytes overlap or come before those of the member before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_ / "hostile.kavo";
    WriteFile(file, c.bytes);
    const std::string existing = dir_ / "work/existing";
    WriteFile(existing + "/sentinel.txt", "mine");
    const auto before = Snapshot(dir_.str());
    for (const std::string& target : {existing, dir_ / "work/new/tool-kavo"}) {
      try {
        KavoPackage::CreateFromFile(file)->UnzipPackage(target);
        ADD_FAILURE() << "unzipped into " << target;
      } catch (const EKavoCorruptedFiles& e) {
        EXPECT_NE(e.Message().find(c.reason), std::string::npos) << e.Message();
      }
      EXPECT_EQ(Snapshot(dir_.str()), before) << target;
    }
    // The same refusal for a check that reads the file before unpacking it.
    EXPECT_THROW(RequireOnePackageReading(file), EKavoCorruptedFiles);
  }
  // The genuine file, and its legacy members when the manifest lists them.
  PackageContent listed = content;
  listed.files.push_back({"KAVO/signature", "any bytes"});
  for (const PackageContent& genuine : {content, listed}) {
    WriteFile(dir_ / "genuine.kavo", testing::ZipFixtureBytes(PackageEntries(genuine)));
    EXPECT_NO_THROW(RequireOnePackageReading(dir_ / "genuine.kavo"));
  }
}

// A package of the transition carries the older format's signature members
// beside the manifest it was signed with, which does not list them: it is
// read as the package it is, and they are never written out (one there
// before goes too). Their bytes are held to their CRC as any member's:
// CPython's zipfile and unzip fail a file whose member was damaged.
TEST_F(PackageUnzipTest, OlderFormatSignatureMembersAreToleratedAndNeverWritten) {
  std::vector<ZipFixtureEntry> entries = PackageEntries(Version1());
  // Its mode as some writers store it: the permissions alone.
  entries.push_back({"KAVO/signature", "b2xkZXIgZm9ybWF0", 0644, true});
  entries.push_back({"KAVO/manifest.sha1", std::string(kMaxLegacySignatureMemberBytes, 'a')});
  const std::string file = dir_ / "transition.kavo";
  std::string bytes = testing::ZipFixtureBytes(entries);
  std::string damaged = bytes;
  testing::PatchBytes(damaged, "b2xkZXIgZm9ybWF0", "b2xkZXIgZm9ybWF1");
  WriteFile(file, damaged);
  EXPECT_NE(testing::ThrownMessage<EKavoCorruptedFiles>([&] { RequireOnePackageReading(file); })
                .find("member \"KAVO/signature\": its content's CRC-32 is "),
            std::string::npos);
  WriteFile(file, bytes);
  EXPECT_NO_THROW(RequireOnePackageReading(file));
  const std::string existing = dir_ / "work/existing";
  WriteFile(existing + "/KAVO/signature", "left by an older unzip");
  for (const std::string& target : {existing, dir_ / "work/new/tool-kavo"}) {
    SCOPED_TRACE(target);
    KavoPackagePtr package = KavoPackage::CreateFromFile(file);
    EXPECT_EQ(package->UnzipPackage(target), target);
    EXPECT_EQ(ReadFile(target + "/setup.py"), "print('v1')\n");
    EXPECT_FALSE(fs::exists(target + "/KAVO/signature"));
    EXPECT_FALSE(fs::exists(target + "/KAVO/manifest.sha1"));
  }
}

// The mode of a member is no part of what a package's signature covers:
// no unpacked file is executable for what the archive says.
TEST_F(PackageUnzipTest, UnpackedFilesGetNoExecuteBitsFromTheArchive) {
  KavoPackagePtr package =
      Package(dir_ / "tool.kavo", {{"KAVO/control", Control("1")}, {"setup.py", "x", 0100755}, {"run.sh", "y", 0100777}});
  const std::string target = package->UnzipPackage(dir_ / "work/modes");
  for (const char* name : {"KAVO/control", "setup.py", "run.sh"}) {
    struct stat st {};
    ASSERT_EQ(::stat((target + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0111, 0u) << name;
  }
}

// What the members declare is what unpacking may write, and what they hold:
// a member that declares more than it holds is refused with the file's
// structure, before anything is written.
TEST_F(PackageUnzipTest, DeclaredSizesBeyondWhatTheMembersHoldAreRefusedUpFront) {
  const std::string file = dir_ / "huge.kavo";
  WriteFile(file, testing::RawZipBytes({{.name = "KAVO/control", .data = Control("1")},
                                        {.name = "huge.bin",
                                         .data = "x",
                                         .compressed = testing::DeflateStored("x"),
                                         .declared_size = uint64_t{1} << 60,
                                         .zip64 = true}}));
  const auto before = Snapshot(dir_.str());
  try {
    KavoPackage::CreateFromFile(file)->UnzipPackage(dir_ / "work/huge");
    FAIL() << "unzipped";
  } catch (const EKavoCorruptedFiles& e) {
    EXPECT_NE(e.Message().find("member \"huge.bin\": its content holds 1 bytes, its headers declare " +
                               std::to_string(uint64_t{1} << 60)),
              std::string::npos)
        << e.Message();
  }
  EXPECT_EQ(Snapshot(dir_.str()), before);
}

TEST_F(PackageUnzipTest, UnsafeNameMessage) {
  // A name with control characters is refused too, and shown with "?" in
  // their place: it reaches logs and terminals.
  // libzip does not write control characters: the stored name is patched.
  struct Case {
    std::string written, stored, shown;
  };
  const Case cases[] = {{"../evil.txt", "../evil.txt", "../evil.txt"},
                        {"data/line_feed_.txt", "data/line\nfeed\r.txt", "data/line?feed?.txt"}};
  for (const auto& [written, stored, shown] : cases) {
    std::string bytes = testing::ZipFixtureBytes({{"KAVO/control", Control("1")}, {written, "x"}});
    testing::PatchBytes(bytes, written, stored);
    WriteFile(dir_ / "tool.kavo", bytes);
    KavoPackagePtr package = KavoPackage::CreateFromFile(dir_ / "tool.kavo");
    try {
      package->UnzipPackage(dir_ / "work/t");
      ADD_FAILURE() << shown;
    } catch (const EKavoCorruptedFiles& e) {
      EXPECT_EQ(e.Message(), "Unzip Package tool(=1): Unsafe filename " + shown + " in zip file " + dir_ / "tool.kavo" + ".");
    }
    EXPECT_FALSE(fs::exists(dir_ / "work/t"));
  }
}

// A failed unzip puts things back as they were: over a working copy, the
// same files with the same content and nothing new; into a new folder,
// neither that folder nor the parent made for it.
TEST_F(PackageUnzipTest, FailedUnzipPutsTheWorkingCopyBack) {
  // A hostile package nests 2,100 folders: their paths are far longer than
  // PATH_MAX, and a roll-back that walked them by path left the chain behind.
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "d/";
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Files extra_members;  // added to Version1
    Files working_copy;
    // The unzip over the working copy checks with a checker that trusts
    // nothing, and so fails after every file was moved into place.
    bool check_over_working_copy;
    const char* error_class;
    std::string message;  // over the working copy, when not empty; {T} is the target
    // Also unzipped, with that checker, into a new folder below a new parent.
    bool into_new_folder;
  };
  const std::vector<Case> cases = {
      // The package's last member is a file where the working copy has a
      // folder: the earlier members were already moved into place.
      {"a file where the working copy has a folder",
       {{"zz", "a file"}},
       {{"sentinel.txt", "mine"}, {"setup.py", "my setup"}, {"KAVO/control", "my control"},
        {"zz/inside.txt", "in the way"}},
       false, "EKavoCorruptedFiles",
       "Unzip Package tool(=1): Failed to Unzip all files from zip " + dir_ / "tool.kavo" +
           " to dir {T}. Error on file zz",
       false},
      {"a tree deeper than PATH_MAX, then a file where the working copy has a folder",
       {{deep + "bottom.txt", "at the bottom"}, {"zz", "a file"}},
       {{"sentinel.txt", "mine"}, {"setup.py", "my setup"},
        {"d/mine.txt", "the first folder of the chain was there"}, {"zz/inside.txt", "in the way"}},
       false, "EKavoCorruptedFiles", "", true},
      {"a signature check that fails",
       {{"KAVO/signature", "legacy"}},
       {{"sentinel.txt", "mine"}, {"setup.py", "my setup"}, {"KAVO/signature", "my legacy signature"}},
       true, "EKavoBadSignature", "", true},
  };
  const auto checker = std::make_shared<KavoSignatureChecker>(X509StoreRef{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageContent content = Version1();
    content.files.insert(content.files.end(), c.extra_members.begin(), c.extra_members.end());
    KavoPackagePtr package = Package(dir_ / "tool.kavo", PackageEntries(content));
    const std::string target = dir_ / "work/existing";
    const std::string fresh = dir_ / "work/new/tool";
    // Whatever happens, no deep chain outlives the case.
    struct Cleanup {
      std::vector<std::string> paths;
      ~Cleanup() {
        for (const std::string& path : paths) RemoveTree(path);
      }
    } cleanup{{target, dir_ / "work/new"}};
    for (const auto& [name, data] : c.working_copy) WriteFile(target + "/" + name, data);
    const auto before = Snapshot(target);

    try {
      package->UnzipPackage(target, c.check_over_working_copy ? checker : nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.error_class) << e.Message();
      std::string expected = c.message;
      StrReplace(expected, "{T}", target, ReplaceFlags::kReplaceAll);
      if (!expected.empty()) {
        EXPECT_EQ(e.Message(), expected);
      }
    }
    // Same files, same content, no new file or folder, no work folder left.
    EXPECT_EQ(Snapshot(target), before);

    if (c.into_new_folder) {
      // Failed by the signature check after everything was extracted: the
      // folder goes whole, with the parent made for it.
      try {
        package->UnzipPackage(fresh, checker);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "EKavoBadSignature") << e.Message();
      }
      EXPECT_FALSE(fs::exists(dir_ / "work/new"));
    }
  }
}

TEST_F(PackageUnzipTest, UnzipOverAWorkingCopyNeverFollowsALink) {
  KavoPackagePtr package = Package(dir_ / "tool.kavo", PackageEntries(Version1()));
  const std::string outside = dir_ / "outside";
  WriteFile(outside + "/victim.txt", "keep me");
  const std::string target = dir_ / "work/existing";
  WriteFile(target + "/sentinel.txt", "mine");
  fs::create_symlink(outside + "/victim.txt", target + "/setup.py");

  package->UnzipPackage(target);
  EXPECT_EQ(ReadFile(outside + "/victim.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(target + "/setup.py"));
  EXPECT_EQ(ReadFile(target + "/setup.py"), "print('v1')\n");
  EXPECT_EQ(ReadFile(target + "/sentinel.txt"), "mine");
  EXPECT_EQ(ReadFile(target + "/data/old.txt"), "dropped in version 2");

  // A link where a folder of the package goes fails the unzip.
  const std::string other = dir_ / "work/other";
  WriteFile(other + "/sentinel.txt", "mine");
  fs::create_symlink(outside, other + "/data");
  const auto outside_before = Snapshot(outside);
  const auto other_before = Snapshot(other);
  EXPECT_THROW(package->UnzipPackage(other), EKavoCorruptedFiles);
  EXPECT_EQ(Snapshot(outside), outside_before);
  EXPECT_EQ(Snapshot(other), other_before);
}

TEST_F(PackageUnzipTest, StrippedPackageHoldsOnlyTheScriptsAndSignatureMembers) {
  KavoPackagePtr bare = Package(dir_ / "bare.kavo", PackageEntries({{{"KAVO/control", Control("1")},
                                                                      {"KAVO/certificate.crt", kPem},
                                                                      {"data/x.bin", "payload"}},
                                                                     {}}));
  std::vector<std::string> names;
  for (const ZipEntry& entry : ZipReader::OpenMemory(bare->GetStrippedPackage()).Entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"KAVO/control", "KAVO/manifest.sha256", "KAVO/signature.sha256",
                                             "KAVO/certificate.crt"}));

  // Members are copied as stored, in the order of the list.
  testing::WriteZipFixture(dir_ / "full.kavo", {{"KAVO/icon.png", "PNG", 0100644, true},
                                                {"update_package.py", "u"},
                                                {"KAVO/control", Control("1")},
                                                {"setup.py", "s"},
                                                {"payload.bin", "p"}});
  KavoPackagePtr full = KavoPackage::CreateFromFile(dir_ / "full.kavo");
  const ZipReader stripped = ZipReader::OpenMemory(full->GetStrippedPackage());
  names.clear();
  for (const ZipEntry& entry : stripped.Entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"setup.py", "update_package.py", "KAVO/control", "KAVO/icon.png"}));
  EXPECT_EQ(stripped.Entry(*stripped.Find("KAVO/icon.png")).compression_method, 0);
  EXPECT_EQ(stripped.ReadEntryToString(*stripped.Find("KAVO/icon.png")), "PNG");

  KavoPackagePtr none = KavoPackage::Create("tool", "1");
  try {
    none->GetStrippedPackage();
    FAIL();
  } catch (const EKavoNotAPackage& e) {
    EXPECT_EQ(e.Message(), "GetStrippedPackage: Package tool(=1) is not downloaded");
  }
}

TEST_F(PackageUnzipTest, StripThenMergeGivesBackThePackage) {
  KavoPackagePtr v1 = Package(dir_ / "v1.kavo", PackageEntries(Version1()));
  KavoPackagePtr v2 = Package(dir_ / "v2.kavo", PackageEntries(Version2()));
  const std::string expected_v1 = dir_ / "expected-v1";
  const std::string expected_v2 = dir_ / "expected-v2";
  KavoPackage::CreateFromFile(dir_ / "v1.kavo")->UnzipPackage(expected_v1);
  KavoPackage::CreateFromFile(dir_ / "v2.kavo")->UnzipPackage(expected_v2);

  // The stripped members of a package merged into a sources folder whose
  // own stripped members are gone: the same folder again.
  const std::string sources = dir_ / "work/sources";
  v1->UnzipPackage(sources);
  for (const std::string& name : StrippedPackageFiles()) fs::remove(sources + "/" + name);
  v1->MergeStrippedPackage(v1->GetStrippedPackage());
  EXPECT_EQ(Snapshot(sources), Snapshot(expected_v1));
  EXPECT_EQ(v1->GetLocalPath(), "");
  EXPECT_EQ(v1->GetMd5sum(), "");
  EXPECT_EQ(v1->GetSourcesPath(), sources);

  // Version 2 merged into version 1's folder: the file it no longer lists
  // is deleted, its new folder is created, the control is reloaded.
  const std::string stripped_file = dir_ / "v2.stripped.zip";
  WriteFile(stripped_file, v2->GetStrippedPackage());
  v1->MergeStrippedPackageFromFile(stripped_file);
  EXPECT_EQ(Snapshot(sources), Snapshot(expected_v2));
  EXPECT_EQ(v1->GetVersion(), "2");
}

TEST_F(PackageUnzipTest, MergeReportsFilesThatDoNotMatch) {
  KavoPackagePtr v1 = Package(dir_ / "v1.kavo", PackageEntries(Version1()));
  const std::string sources = dir_ / "work/sources";
  v1->UnzipPackage(sources);
  fs::remove(sources + "/data/readme.txt");
  try {
    v1->MergeStrippedPackage(v1->GetStrippedPackage());
    FAIL();
  } catch (const EKavoCorruptedFiles& e) {
    EXPECT_EQ(e.Message(), "Errors in files when merging back stripped package: " + sources + "/data/readme.txt");
  }

  KavoPackagePtr unzipped = KavoPackage::Create("tool", "1");
  try {
    unzipped->MergeStrippedPackage(v1->GetStrippedPackage());
    FAIL();
  } catch (const EKavoNotSourcesDirPackage& e) {
    EXPECT_EQ(e.Message(), "Package entry tool(=1) is not an unzipped sources package directory.");
  }
  unzipped->SetSourcesPath(dir_ / "nowhere");
  try {
    unzipped->MergeStrippedPackage(v1->GetStrippedPackage());
    FAIL();
  } catch (const EKavoNotAPackage& e) {
    EXPECT_EQ(e.Message(), dir_ / "nowhere" + " is not a valid package directory for package tool(=1).");
  }
}

TEST_F(PackageUnzipTest, MergeRefusesAManifestThatLeadsOutside) {
  const std::string outside = dir_ / "outside";
  WriteFile(outside + "/victim.txt", "keep me");
  const std::string sources = dir_ / "work/sources";
  KavoPackagePtr v1 = Package(dir_ / "v1.kavo", PackageEntries(Version1()));
  v1->UnzipPackage(sources);

  struct Case {
    const char* what;
    Json manifest;
    bool link;  // refused by the merge's own check (else by the manifest parser)
  };
  const std::string digest = Sha256Hex("keep me");
  const std::vector<Case> cases = {
      {"dot-dot file", Json::array({Json::array({"../../outside/victim.txt", digest})}), false},
      {"dot-dot folder", Json::array({Json::array({"../../outside/new", ""})}), false},
      {"absolute", Json::array({Json::array({outside + "/new", ""})}), false},
      {"backslash", Json::array({Json::array({"..\\..\\outside\\new", ""})}), false},
      {"not a list of pairs", Json{{"a", 1}}, false},
      {"the folder itself as a file", Json::array({Json::array({".", digest})}), true},
      {"the folder itself as a file, spelt otherwise", Json::array({Json::array({"./.", digest})}), true},
      {"through a link", Json::array({Json::array({"link/new", ""})}), true},
      {"file through a link", Json::array({Json::array({"link/victim.txt", digest})}), true},
  };
  fs::create_symlink(outside, sources + "/link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stripped = testing::ZipFixtureBytes(
        {{"KAVO/control", Control("9")}, {"KAVO/manifest.sha256", JsonToText(c.manifest)}});
    const auto sources_before = Snapshot(sources);
    const auto outside_before = Snapshot(outside);
    if (c.link) {
      EXPECT_THROW(v1->MergeStrippedPackage(stripped), EKavoCorruptedFiles);
    } else {
      EXPECT_THROW(v1->MergeStrippedPackage(stripped), EKavoBadSignature);
    }
    // Refused before anything was written.
    EXPECT_EQ(Snapshot(sources), sources_before);
    EXPECT_EQ(Snapshot(outside), outside_before);
  }

  // A sound merge never deletes what a link it does not list leads to.
  v1->MergeStrippedPackage(v1->GetStrippedPackage());
  EXPECT_EQ(Snapshot(outside), (std::map<std::string, std::string>{{"victim.txt", "keep me"}}));
}

// Packages signed for real, checked while unzipping.
class SignedPackageUnzipTest : public PackageUnzipTest {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCert(testing::MintCert(testing::CaOptions("Package CA")));
    leaf_ = new testing::TestCert(testing::MintCert(testing::LeafOptions("Code Signer"), ca_));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca_;
  }

  // tool 1.0 signed and built: a script, payload, an empty folder.
  std::string BuildSignedPackage() {
    const std::string sources = dir_ / "build/tool-kavo";
    KavoPackage("tool", "1.0").SaveControl(sources + "/", true);
    WriteFile(sources + "/setup.py", "def install():\n    pass\n");
    WriteFile(sources + "/data/a.txt", "alpha");
    fs::create_directories(sources + "/data/empty");
    KavoPackagePtr package = KavoPackage::CreateFromFile(sources);
    KavoSigner signer = Signer();
    package->SignPackage(signer);
    return package->BuildPackage(dir_.str());
  }
  static KavoSigner Signer() {
    X509CertificatesChain chain{X509Certificate::CreateFromData(leaf_->cert_pem)};
    chain.Add(X509Certificate::CreateFromData(ca_->cert_pem));
    return KavoSigner(PrivateKey::Create(leaf_->key_pem), chain);
  }
  static std::shared_ptr<KavoSignatureChecker> Checker() {
    return std::make_shared<KavoSignatureChecker>(ca_->cert_pem);
  }

  static testing::TestCert* ca_;
  static testing::TestCert* leaf_;
};

testing::TestCert* SignedPackageUnzipTest::ca_ = nullptr;
testing::TestCert* SignedPackageUnzipTest::leaf_ = nullptr;

TEST_F(SignedPackageUnzipTest, CheckedUnzip) {
  const std::string file = BuildSignedPackage();
  KavoPackagePtr package = KavoPackage::CreateFromFile(file);
  const std::string target = dir_ / "work/checked";
  EXPECT_EQ(package->UnzipPackage(target, Checker()), target);
  EXPECT_EQ(ReadFile(target + "/data/a.txt"), "alpha");
  EXPECT_TRUE(fs::is_directory(target + "/data/empty"));
  const auto unzipped = Snapshot(target);

  // Unzipped again over itself: the files it replaces, kept aside until the
  // unzip succeeds, are no files of the folder for the check.
  EXPECT_EQ(package->UnzipPackage(target, Checker()), target);
  EXPECT_EQ(Snapshot(target), unzipped);

  // The payload changed after signing: the check refuses the files, the
  // new folder goes and the working copy is put back.
  {
    ZipWriter tamper = ZipWriter::OpenForUpdate(file);
    tamper.AddBytes("data/a.txt", "tampered", ZipCompression::kDeflate);
    tamper.Commit();
  }
  KavoPackagePtr tampered = KavoPackage::CreateFromFile(file);
  const std::string fresh = dir_ / "work/fresh";
  try {
    tampered->UnzipPackage(fresh, Checker());
    FAIL();
  } catch (const EKavoCorruptedFiles& e) {
    // The folder is gone: the message names the package file and the member.
    EXPECT_EQ(e.Message(), "Error in package tool(=1.0) in " + file +
                               ", files corrupted, SHA not matching for data/a.txt.");
  }
  EXPECT_FALSE(fs::exists(fresh));
  const auto before = Snapshot(target);
  try {
    tampered->UnzipPackage(target, Checker());
    FAIL();
  } catch (const EKavoCorruptedFiles& e) {
    // Only the tampered file: nothing of the unzip's own work folders.
    EXPECT_EQ(e.Message(),
              "Error in package tool(=1.0) in " + file + ", files corrupted, SHA not matching for data/a.txt.");
  }
  EXPECT_EQ(Snapshot(target), before);
}

// A package of the transition that sign-package signed again: its manifest
// lists the older format's signature members, which stay in the archive.
// No unzip writes them out, so the check after the unzip compares them
// with the archive's bytes, and a later check of the folder, or a merge
// into it, does not ask for them.
TEST_F(SignedPackageUnzipTest, OlderFormatMembersListedByTheManifestAreCheckedInTheArchive) {
  const std::string built = BuildSignedPackage();
  const auto resigned = [&](const std::string& name, const std::function<void(ZipWriter&)>& change) {
    const std::string file = dir_ / name;
    fs::copy_file(built, file);
    {
      ZipWriter zip = ZipWriter::OpenForUpdate(file);
      zip.AddBytes("KAVO/signature", "c2lnbmF0dXJl", ZipCompression::kDeflate);
      zip.AddBytes("KAVO/manifest.sha1", "[[\"setup.py\",\"da39\"]]", ZipCompression::kDeflate);
      zip.Commit();
    }
    KavoSigner signer = Signer();
    KavoPackage::CreateFromFile(file)->SignPackage(signer);
    std::string manifest;
    EXPECT_TRUE(ReadZipEntry(file, kManifestMember, manifest));
    EXPECT_NE(manifest.find("\"KAVO/signature\""), std::string::npos) << manifest;
    ZipWriter zip = ZipWriter::OpenForUpdate(file);
    change(zip);
    zip.Commit();
    return file;
  };
  struct Case {
    const char* what;
    std::function<void(ZipWriter&)> change;
    bool ignore_missing_files;
    std::string refused;  // the member the check names, "" when accepted
  };
  const std::vector<Case> cases = {
      {"as signed", [](ZipWriter&) {}, false, ""},
      {"one changed after signing",
       [](ZipWriter& zip) { zip.AddBytes("KAVO/signature", "b3RoZXI=", ZipCompression::kDeflate); }, false,
       "KAVO/signature"},
      {"one gone", [](ZipWriter& zip) { zip.Delete(*zip.Find("KAVO/manifest.sha1")); }, false, "KAVO/manifest.sha1"},
      {"one gone, missing files ignored", [](ZipWriter& zip) { zip.Delete(*zip.Find("KAVO/manifest.sha1")); }, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = resigned("resigned" + std::to_string(++n) + ".kavo", c.change);
    // A working copy of the package as first built, which the unzip
    // replaces file by file.
    const std::string existing = dir_ / ("work/existing" + std::to_string(n));
    KavoPackage::CreateFromFile(built)->UnzipPackage(existing);
    for (const std::string& target : {dir_ / ("work/new" + std::to_string(n)), existing}) {
      SCOPED_TRACE(target);
      const auto before = Snapshot(target);
      KavoPackagePtr package = KavoPackage::CreateFromFile(file);
      if (!c.refused.empty()) {
        try {
          package->UnzipPackage(target, Checker(), c.ignore_missing_files);
          ADD_FAILURE() << "accepted";
        } catch (const EKavoCorruptedFiles& e) {
          EXPECT_EQ(e.Message(), "Error in package tool(=1.0) in " + file +
                                     ", files corrupted, SHA not matching for " + c.refused + ".");
        }
        EXPECT_EQ(Snapshot(target), before);
        continue;
      }
      ASSERT_EQ(package->UnzipPackage(target, Checker(), c.ignore_missing_files), target);
      for (const std::string& legacy : LegacySignatureFiles()) EXPECT_FALSE(fs::exists(target + "/" + legacy));
      // Checked again as the package file's content, then as a folder on
      // its own, which needs none of them.
      KavoSignatureChecker checker(ca_->cert_pem);
      EXPECT_EQ(package->CheckPackageSignature(checker, c.ignore_missing_files), leaf_->fingerprint);
      EXPECT_EQ(KavoPackage::CreateFromFile(target)->CheckPackageSignature(checker), leaf_->fingerprint);
      if (c.ignore_missing_files) continue;
      package->MergeStrippedPackage(package->GetStrippedPackage());
      EXPECT_EQ(package->CheckPackageSignature(checker), leaf_->fingerprint);
    }
  }
}

TEST_F(SignedPackageUnzipTest, StrippedSignedPackageMergesBackAndStillChecks) {
  const std::string file = BuildSignedPackage();
  KavoPackagePtr package = KavoPackage::CreateFromFile(file);
  const std::string sources = package->UnzipPackage(dir_ / "work/sources");
  const auto unzipped = Snapshot(sources);
  for (const std::string& name : StrippedPackageFiles()) fs::remove(sources + "/" + name);

  package->MergeStrippedPackage(package->GetStrippedPackage());
  EXPECT_EQ(Snapshot(sources), unzipped);
  KavoSignatureChecker checker(ca_->cert_pem);
  EXPECT_EQ(package->CheckPackageSignature(checker), leaf_->fingerprint);
}

TEST_F(PackageUnzipTest, DeleteSourcesDir) {
  KavoPackagePtr package = Package(dir_ / "tool.kavo", PackageEntries(Version1()));
  package->DeleteSourcesDir();  // none: nothing happens
  EXPECT_EQ(package->GetSourcesPath(), "");

  const std::string sources = package->UnzipPackage(dir_ / "work/sources");
  package->DeleteSourcesDir();
  EXPECT_FALSE(fs::exists(sources));
  EXPECT_EQ(package->GetSourcesPath(), "");

  package->SetSourcesPath(dir_ / "missing");
  package->DeleteSourcesDir();
  EXPECT_EQ(package->GetSourcesPath(), dir_ / "missing");
}

}  // namespace
}  // namespace kavo
