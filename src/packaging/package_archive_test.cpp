/*
 * Checks the name lists and the archive methods of KavoPackage against real files in a temporary
 * folder. The fixture builds a zip and a sources folder that differ on purpose, so an answer shows
 * which of them was read. Further tests swap files under an open package to tell reading by
 * descriptor from reading by name, and record progress steps through a notifier that replaces the
 * current one for the length of a test.
 */
#include "packaging/package_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/progress.h"
#include "packaging/package.h"
#include "platform/zip.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;

// Only shaped like a certificate: the tests compare it byte for byte and need no valid key in it.
constexpr char kPem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Comparing vectors checks the order as well as the names, so moving an entry within a list fails
// here.
TEST(PackageArchiveNames, FixedLists) {
  EXPECT_EQ(EditorProjectFiles(), (std::vector<std::string>{".env", ".vscode", "KAVO/kavo.psproj"}));
  EXPECT_EQ(DefaultExcludedFiles(), (std::vector<std::string>{".svn", ".git", "setup.pyc", "update_package.pyc",
                                                              "__pycache__/setup.cpython-39.pyc",
                                                              "__pycache__/update_package.cpython-39.pyc"}));
  EXPECT_TRUE(DefaultExcludeMasks().empty());
  EXPECT_EQ(PackageScriptFiles(), (std::vector<std::string>{"setup.py", "update_package.py"}));
  EXPECT_EQ(SignatureFiles(), (std::vector<std::string>{"KAVO/signature.sha256", "KAVO/manifest.sha256"}));
  EXPECT_EQ(LegacySignatureFiles(), (std::vector<std::string>{"KAVO/signature", "KAVO/manifest.sha1"}));
  EXPECT_EQ(StrippedPackageFiles(),
            (std::vector<std::string>{"setup.py", "update_package.py", "KAVO/control", "KAVO/manifest.sha256",
                                      "KAVO/signature.sha256", "KAVO/certificate.crt", "KAVO/icon.png"}));
}

// The two forms of the package share KAVO/control, but setup.py is only in the zip,
// data/readme.txt only in the folder, and each has its own certificate text. Keep these
// differences: the tests use them to see where an answer came from.
class PackageArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary folders of the package code go below the test's own home.
    home_.emplace("HOME", dir_ / "home");
    testing::WriteZipFixture(
        file_,
        {{"KAVO/control", "package: tool\nversion: 1"}, {"KAVO/certificate.crt", kPem}, {"setup.py", "print(1)\n"}});
    testing::WriteFile(sources_ + "/KAVO/control", "package: tool\nversion: 1");
    testing::WriteFile(sources_ + "/KAVO/certificate.crt", "folder copy");
    testing::WriteFile(sources_ + "/data/readme.txt", "payload");
  }

  // Must stay the first member: file_ and sources_ are built from it, and members are destroyed in
  // reverse order, so home_ goes before the folder it points into.
  testing::TempDir dir_;
  // Optional so that SetUp can create it once dir_ exists.
  std::optional<testing::ScopedEnv> home_;
  const std::string file_ = dir_ / "tool.kavo";
  const std::string sources_ = dir_ / "tool-kavo";
};

// Asks the same names of a package read from a file, from a folder, from memory and from nowhere.
TEST_F(PackageArchiveTest, HasFile) {
  KavoPackagePtr zipped = KavoPackage::CreateFromFile(file_);
  KavoPackagePtr folder = KavoPackage::CreateFromFile(sources_);
  KavoPackagePtr in_memory = KavoPackage::Create();
  in_memory->SetContent(testing::ReadFile(file_));
  KavoPackagePtr nowhere = KavoPackage::Create();

  // The zipped column also holds for the in-memory package, which has the same bytes.
  struct Case {
    const char* name;
    bool zipped, folder;
  };
  // The row with KAVO/CONTROL expects a miss in the folder, which needs a file system that tells
  // letter case apart.
  for (const Case& c : std::vector<Case>{{"KAVO/control", true, true},
                                         {"KAVO/CONTROL", true, false},  // the zip lookup ignores case
                                         {"setup.py", true, false},
                                         {"data/readme.txt", false, true},
                                         {"data", false, false},  // a folder is no file
                                         {"missing.txt", false, false}}) {
    EXPECT_EQ(zipped->HasFile(c.name), c.zipped) << c.name;
    EXPECT_EQ(in_memory->HasFile(c.name), c.zipped) << c.name;
    EXPECT_EQ(folder->HasFile(c.name), c.folder) << c.name;
    EXPECT_FALSE(nowhere->HasFile(c.name)) << c.name;
  }

  // A package bound to both answers from the folder first, then the file.
  zipped->SetSourcesPath(sources_);
  // This name is only in the folder and the next only in the zip, so the second check proves that
  // a miss in the folder goes on to the package file.
  EXPECT_TRUE(zipped->HasFile("data/readme.txt"));
  EXPECT_TRUE(zipped->HasFile("setup.py"));

  // A file that is no zip is no failure, only no member.
  testing::WriteFile(dir_ / "broken.kavo", "not a zip");
  KavoPackagePtr broken = KavoPackage::Create();
  broken->SetLocalPath(dir_ / "broken.kavo");
  EXPECT_FALSE(broken->HasFile("KAVO/control"));
}

// The expected text names the source: kPem can only come from the zip, "folder copy" only from the
// sources folder.
TEST_F(PackageArchiveTest, CertificateData) {
  KavoPackagePtr zipped = KavoPackage::CreateFromFile(file_);
  EXPECT_EQ(zipped->GetCertificateData(), kPem);
  // Bound to both: the package file answers.
  zipped->SetSourcesPath(sources_);
  EXPECT_EQ(zipped->GetCertificateData(), kPem);
  EXPECT_EQ(KavoPackage::CreateFromFile(sources_)->GetCertificateData(), "folder copy");

  testing::WriteZipFixture(dir_ / "unsigned.kavo", {{"KAVO/control", "package: tool"}});
  // A missing member, a package with no source and a file that is no zip all give the same empty
  // string, without an exception.
  EXPECT_EQ(KavoPackage::CreateFromFile(dir_ / "unsigned.kavo")->GetCertificateData(), "");
  EXPECT_EQ(KavoPackage::Create()->GetCertificateData(), "");
  testing::WriteFile(dir_ / "broken.kavo", "not a zip");
  KavoPackagePtr broken = KavoPackage::Create();
  broken->SetLocalPath(dir_ / "broken.kavo");
  EXPECT_EQ(broken->GetCertificateData(), "");
}

// Covers both kinds of result, an unpacked copy and a path inside the sources folder. With both
// sources set, the copy from the zip must win.
TEST_F(PackageArchiveTest, CertificateFileName) {
  KavoPackagePtr zipped = KavoPackage::CreateFromFile(file_);
  zipped->SetSourcesPath(sources_);
  const std::string extracted = zipped->GetCertificateFileName();
  ASSERT_NE(extracted, "");
  // Searching backwards from position 0 can match only at 0, so this asks whether the path starts
  // with the temporary folder.
  EXPECT_EQ(extracted.rfind(GetUserTempDir() + "/", 0), 0u) << extracted;
  EXPECT_TRUE(extracted.ends_with("/KAVO/certificate.crt")) << extracted;
  EXPECT_EQ(testing::ReadFile(extracted), kPem);

  // The exact path shows that the folder's own file is returned, not a copy.
  EXPECT_EQ(KavoPackage::CreateFromFile(sources_)->GetCertificateFileName(), sources_ + "/KAVO/certificate.crt");
  testing::WriteZipFixture(dir_ / "unsigned.kavo", {{"KAVO/control", "package: tool"}});
  EXPECT_EQ(KavoPackage::CreateFromFile(dir_ / "unsigned.kavo")->GetCertificateFileName(), "");

  // A member stored in another letter case is found under its own name.
  testing::WriteZipFixture(dir_ / "lower.kavo", {{"KAVO/control", "package: tool"}, {"kavo/Certificate.CRT", kPem}});
  const std::string lower = KavoPackage::CreateFromFile(dir_ / "lower.kavo")->GetCertificateFileName();
  // The path must end in the stored spelling; built from the constant, it would name no file where
  // letter case matters.
  EXPECT_TRUE(lower.ends_with("/kavo/Certificate.CRT")) << lower;
  EXPECT_EQ(testing::ReadFile(lower), kPem);
}

// Swaps the file on disk after the package has opened it, then checks that reads stay with the old
// file and that a rename is refused.
TEST_F(PackageArchiveTest, ABoundPackageReadsTheFileItOpened) {
  KavoPackagePtr bound = KavoPackage::CreateFromArchive(ZipReader::OpenFile(file_));
  ASSERT_NE(bound->BoundArchive(), nullptr);
  // Another package under the name, as a second run would rename it there.
  testing::WriteZipFixture(dir_ / "other.kavo", {{"KAVO/control", "package: other\nversion: 2"},
                                                {"KAVO/certificate.crt", "other certificates"},
                                                {"evil.txt", "not read"}});
  // The rename gives the name to another inode, while the open descriptor keeps the first file
  // alive.
  ASSERT_EQ(std::rename((dir_ / "other.kavo").c_str(), file_.c_str()), 0);
  // A new package reads by name and gets the other file, which proves that the swap took place.
  ASSERT_EQ(KavoPackage::CreateFromFile(file_)->GetPackage(), "other");

  // Each case turns its result into one string. For "a member", "10" means setup.py was found and
  // evil.txt was not; for "the control again", "1tool" is a successful ReadControl followed by the
  // package name.
  const struct {
    const char* read;
    std::function<std::string()> run;
    std::string expected;
  } cases[] = {
      {"certificate", [&] { return bound->GetCertificateData(); }, kPem},
      {"a member",
       [&] { return std::to_string(bound->HasFile("setup.py")) + std::to_string(bound->HasFile("evil.txt")); }, "10"},
      {"the control again", [&] { return std::to_string(bound->ReadControl("")) + bound->GetPackage(); }, "1tool"},
      {"the archive", [&] { return std::to_string(bound->AsZipReader()->Count()); }, "3"},
      {"the unzip", [&] { return testing::ReadFile(bound->UnzipPackage(dir_ / "unzipped") + "/setup.py"); },
       "print(1)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.read;

  // Renamed only while the name holds the file read: not now.
  KavoPackagePtr moving = KavoPackage::CreateFromArchive(ZipReader::OpenFile(file_));
  testing::WriteZipFixture(dir_ / "third.kavo", {{"KAVO/control", "package: third"}});
  ASSERT_EQ(std::rename((dir_ / "third.kavo").c_str(), file_.c_str()), 0);
  // The package holds the inode of the second file while the name now leads to the third, so the
  // comparison fails before anything is moved.
  EXPECT_THROW(moving->RenameBoundFile(dir_ / "moved.kavo"), EInOutError);
  EXPECT_FALSE(fs::exists(dir_ / "moved.kavo"));
  // A name that still holds it: the package follows the file.
  moving = KavoPackage::CreateFromArchive(ZipReader::OpenFile(file_));
  moving->RenameBoundFile(dir_ / "moved.kavo");
  EXPECT_EQ(moving->GetLocalPath(), dir_ / "moved.kavo");
  EXPECT_EQ(moving->GetFilename(), "moved.kavo");
  // Still bound, because the rename updated the bound path along with the local one.
  ASSERT_NE(moving->BoundArchive(), nullptr);
  EXPECT_EQ(moving->GetPackage(), "third");
  // Bound elsewhere, it reads by name again.
  moving->SetLocalPath(file_);
  EXPECT_EQ(moving->BoundArchive(), nullptr);
}

// Records the steps started and finished below it.
struct ProgressLog {
  std::vector<std::string> steps;
  int finished = 0;
};

// Every started step is again a RecordingStep on the same log, so steps at any depth land in one
// list in the order they start.
class RecordingStep : public DefaultProgressNotification {
 public:
  explicit RecordingStep(std::shared_ptr<ProgressLog> log)
      : DefaultProgressNotification("test", "", -1), log_(std::move(log)) {}
  std::shared_ptr<ProgressNotification> StartProgress(std::string_view name, std::string_view, int64_t) override {
    log_->steps.emplace_back(name);
    return std::make_shared<RecordingStep>(log_);
  }
  // Amounts are ignored, so the tests do not depend on how often progress is reported.
  void Progress(std::string_view, int64_t, int64_t) override {}
  // Counts the ends of steps at all levels, without telling which step ended.
  void Finish() override { ++log_->finished; }

 private:
  // Shared, because a package may keep a step in its relay after the code that started it is done.
  std::shared_ptr<ProgressLog> log_;
};

// Follows AsZipReader and AsZipWriter through a package with no content, one in memory and one on
// disk, and checks the steps they announce.
TEST_F(PackageArchiveTest, ZipAccess) {
  auto log = std::make_shared<ProgressLog>();
  // Kept so that the end of the test can put it back; otherwise later tests would report into this
  // log.
  const std::shared_ptr<ProgressNotification> previous = ProgressNotifier();
  SetProgressNotifier(std::make_shared<RecordingStep>(log));

  EXPECT_FALSE(KavoPackage::Create()->AsZipReader().has_value());
  EXPECT_FALSE(KavoPackage::Create()->AsZipWriter().has_value());

  KavoPackagePtr in_memory = KavoPackage::Create();
  in_memory->SetContent(testing::ReadFile(file_));
  std::optional<ZipReader> memory_reader = in_memory->AsZipReader();
  ASSERT_TRUE(memory_reader.has_value());
  EXPECT_EQ(memory_reader->Count(), 3u);
  // Caught by hand rather than with EXPECT_THROW, because the message text is checked too.
  try {
    in_memory->AsZipWriter();
    FAIL() << "wrote into memory";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TKavoPackage.asZip for writing is not supported for in-memory package content");
  }
  // With the content dropped and no file behind it, the package has nothing left to read.
  in_memory->InvalidateContent();
  EXPECT_FALSE(in_memory->AsZipReader().has_value());

  KavoPackagePtr zipped = KavoPackage::CreateFromFile(file_);
  {
    std::optional<ZipReader> reader = zipped->AsZipReader();
    ASSERT_TRUE(reader.has_value());
    reader->ReadEntryToString(*reader->Find("setup.py"));
  }
  // Just one step, although a reader was made from memory earlier: that one gets no relay.
  EXPECT_EQ(log->steps, (std::vector<std::string>{"Zip reading"}));
  {
    std::optional<ZipWriter> writer = zipped->AsZipWriter();
    ASSERT_TRUE(writer.has_value());
    writer->AddBytes("added.txt", "new", ZipCompression::kDeflate);
    writer->Commit();
  }
  // A writer announces the reading step, then reports to its writing step.
  EXPECT_EQ(log->steps, (std::vector<std::string>{"Zip reading", "Zip reading", "Zip write"}));
  // A lower bound, as the log does not show which step an end belongs to.
  EXPECT_GE(log->finished, 1);  // the writer's relay reported its end
  // Getting the writer gave up any held archive, so this lookup opens the file by name and sees
  // the committed member.
  EXPECT_TRUE(zipped->HasFile("added.txt"));
  // The relay outlives the writer it served; the package frees it safely.
  zipped.reset();
  SetProgressNotifier(previous);
}

}  // namespace
}  // namespace kavo
