/*
 * Checks digests, exclusion rules, archive reading and folder packing against real files, with a
 * temporary directory for each test that needs one. Archives come from the zip fixture helpers or
 * from ZipDirectory itself; the tests then read members back through the code under test, or list
 * them with outside tools that do not share its mistakes. RecordingStep takes the place of a
 * progress display: the code reports to it, and a test either inspects the record afterwards or
 * has the step cancel the work after a set number of reports. The SourcesFolder tests start from
 * the same source tree, built anew for each of them.
 */
#include "packaging/zip_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::FolderContent;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A progress step that records what it is told and can be cancelled
// after a number of reports.
class RecordingStep : public ProgressNotification {
 public:
  // A negative count never cancels. The count is compared after a report is recorded, so 3 cancels
  // on the third report, and 0 behaves like 1.
  explicit RecordingStep(int cancel_after = -1) : cancel_after_(cancel_after) {}
  // A sub-step is independent: its reports do not land in this step's calls, and cancelling one
  // does not cancel the other.
  std::shared_ptr<ProgressNotification> StartProgress(std::string_view, std::string_view, int64_t) override {
    return std::make_shared<RecordingStep>();
  }
  bool GetCanceled() const override { return canceled_; }
  void SetCanceled(bool value) override { canceled_ = value; }
  // Goes through Progress with the last message, so a bare position update is recorded and counts
  // towards cancel_after_ too.
  void SetProgress(int64_t current, int64_t max) override { Progress(message_, current, max); }
  void Progress(std::string_view message, int64_t current, int64_t max) override {
    message_ = message;
    calls.push_back({std::string(message), current, max});
    // Only raises a flag; the reporting code has to poll GetCanceled and stop. The report that
    // trips it is already in calls, so code that stops at once leaves exactly cancel_after_
    // entries.
    if (cancel_after_ >= 0 && static_cast<int>(calls.size()) >= cancel_after_) canceled_ = true;
  }
  // A counter instead of a flag, so that finishing a step twice fails a test that expects 1.
  void Finish() override { ++finished; }

  struct Call {
    std::string message;
    int64_t current;
    int64_t max;
  };
  std::vector<Call> calls;
  int finished = 0;

 private:
  int cancel_after_;
  bool canceled_ = false;
  std::string message_;
};

// Members of an archive and whether zipinfo -v calls each stored.
std::map<std::string, bool> MembersStored(const std::string& archive) {
  std::map<std::string, bool> members;
  // Any method other than "none (stored)" counts as compressed. Members with the same name
  // collapse into one entry, so a size comparison against a list can reveal duplicates.
  for (const auto& [name, method] : testing::ZipinfoMethods(archive))
    members[name] = method.find("none (stored)") != std::string::npos;
  return members;
}

// ---- Digests ------------------------------------------------------------------

TEST(Digests, KnownValues) {
  // The digests of the empty input and of "abc" are widely published, so they test the code
  // against outside values and not against itself.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashHex(HashAlgo::kSha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HashHex(HashAlgo::kSha3_256, ""),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  // SHAKE256 has no fixed output length; the 64 hex digits pin it to 32 bytes here.
  EXPECT_EQ(HashHex(HashAlgo::kShake256, ""),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
  // Only the length is checked from here on: 384 bits make 96 hex digits, 512 bits make 128.
  EXPECT_EQ(HashHex(HashAlgo::kSha384, "abc").size(), 96u);
  EXPECT_EQ(HashHex(HashAlgo::kSha512, "abc").size(), 128u);
  EXPECT_EQ(HashHex(HashAlgo::kSha3_512, "abc").size(), 128u);

  // Splitting the input must not change the digest, and an empty piece must add nothing.
  Hasher pieces(HashAlgo::kSha256);
  pieces.Update("a");
  pieces.Update("");
  pieces.Update("bc");
  EXPECT_EQ(pieces.FinalHex(), Sha256Hex("abc"));
  // FinalHex ends the hasher's life: a later Update has to throw, not start a new digest or extend
  // the old one.
  EXPECT_THROW(pieces.Update("more"), Exception);
}

TEST(Digests, HashAlgoFromName) {
  // Names match exactly, in lower case and without a hyphen. Anything else, the empty name
  // included, yields kMd5 and no error, so callers cannot detect an unknown name from the result.
  const std::pair<const char*, HashAlgo> cases[] = {
      {"md5", HashAlgo::kMd5},           {"sha1", HashAlgo::kSha1},
      {"sha256", HashAlgo::kSha256},     {"sha384", HashAlgo::kSha384},
      {"sha512", HashAlgo::kSha512},     {"sha3_256", HashAlgo::kSha3_256},
      {"sha3_512", HashAlgo::kSha3_512}, {"SHA256", HashAlgo::kMd5},
      {"sha-256", HashAlgo::kMd5},       {"", HashAlgo::kMd5},
  };
  for (const auto& [name, algo] : cases) EXPECT_EQ(HashAlgoFromName(name), algo) << name;
}

TEST(HashFile, DigestsTheWholeFileAndReportsProgress) {
  TempDir dir;
  std::string content;
  // Just over 3 MiB of counted numbers. The content has no fixed period, so a piece that is lost,
  // doubled or read out of order changes the digest.
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) content += std::to_string(i) + ",";
  WriteFile(dir / "data.bin", content);
  WriteFile(dir / "empty", "");

  auto step = std::make_shared<RecordingStep>();
  EXPECT_EQ(HashFile(dir / "data.bin", HashAlgo::kSha256, step), Sha256Hex(content));
  ASSERT_FALSE(step->calls.empty());
  // The first report comes before any data is hashed, at 0 of the file's size in bytes, and
  // carries the path as it was passed.
  EXPECT_EQ(step->calls[0].message, "Hashing file " + (dir / "data.bin"));
  EXPECT_EQ(step->calls[0].current, 0);
  EXPECT_EQ(step->calls[0].max, static_cast<int64_t>(content.size()));
  EXPECT_EQ(step->finished, 1);

  // The step may be left out altogether.
  EXPECT_EQ(HashFile(dir / "data.bin", HashAlgo::kMd5), Md5Hex(content));
  // An empty file is a valid input with the digest of no data, unlike the unreadable paths in the
  // next test.
  EXPECT_EQ(HashFile(dir / "empty", HashAlgo::kSha256), Sha256Hex(""));
  EXPECT_EQ(HashFile(dir / "empty", HashAlgo::kMd5), "d41d8cd98f00b204e9800998ecf8427e");
}

// An empty digest reads as a folder in a manifest: a file that cannot be
// read must fail, naming it, never hash to "".
TEST(HashFile, UnreadableFilesAreErrorsNamingThem) {
  TempDir dir;
  // A FIFO must not block the hash, a device is no file of a package.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end, so a hash that followed this link and read on would
  // hang the test.
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  // In turn: no such file, a folder, an empty path, a pipe without a writer, and a device behind a
  // link.
  for (const std::string& path : {dir / "missing.txt", dir.str(), std::string(), dir / "fifo", dir / "zero"}) {
    auto step = std::make_shared<RecordingStep>();
    try {
      // The empty path is also the case that runs without a step, so the error path is covered
      // with a null one.
      const std::string digest = HashFile(path, HashAlgo::kSha256, path.empty() ? nullptr : step);
      FAIL() << "hashed " << path << " to \"" << digest << "\"";
    } catch (const EInOutError& e) {
      // The path must appear in quotes. For the empty path that means a literal pair of quotes in
      // the message.
      EXPECT_NE(std::string(e.what()).find("\"" + path + "\""), std::string::npos) << e.what();
    }
  }
  // A step that was started is finished also on failure.
  auto step = std::make_shared<RecordingStep>();
  EXPECT_THROW(HashFile(dir.str(), HashAlgo::kSha256, step), EInOutError);
  EXPECT_EQ(step->finished, 1);
}

TEST(Md5FromPackageFileName, Table) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  // The digest is found by position from the end: "_", 32 characters and ".kavo" make 38, the
  // shortest name that can match. The extension is compared with case, and leading folders do not
  // matter. The PROD name has 20 characters and so gives the empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"tool_1.0-1_" + md5 + ".kavo", md5},
      {"/srv/repo/tool_1.0-1_" + md5 + ".kavo", md5},
      {"tool_1.0-1_" + md5 + ".KAVO", ""},
      {"_" + md5 + ".kavo", md5},                                       // 38 characters
      {md5 + ".kavo", ""},                                              // 37 characters
      {"tool-1.0-1-" + md5 + ".kavo", ""},                              // no "_" before
      {"tool_1.0-1_" + md5.substr(1) + "x.kavo", md5.substr(1) + "x"},  // not checked to be hexadecimal
      {"tool_1.0-1_PROD.kavo", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(Md5FromPackageFileName(name), expected) << name;
}

// ---- Exclusions -----------------------------------------------------------------

TEST(MatchesMask, Table) {
  struct Case {
    const char* text;
    const char* mask;
    bool matches;
  };
  // Within brackets, "!" negates, while a leading "]" and a trailing "-" stand for themselves. The
  // "*a*a*a*a" pair needs a matcher that tries other lengths for an earlier "*": four letters fit,
  // three do not.
  const Case cases[] = {
      {"setup.pyc", "*.pyc", true},
      {"lib/sub/x.pyc", "*.pyc", true},  // "*" runs over "/"
      {"x.pyc.bak", "*.pyc", false},     // the whole path
      {"X.PYC", "*.pyc", false},         // case counts
      {"a.txt", "?.txt", true},
      {"ab.txt", "?.txt", false},
      {"data1", "data[0-9]", true},
      {"datax", "data[0-9]", false},
      {"datax", "data[!0-9]", true},
      {"data1", "data[!0-9]", false},
      {"b", "[abc]", true},
      {"-", "[a-]", true},
      {"]", "[]a]", true},
      {"[x", "[x", true},      // an unclosed "[" is itself
      {"a\\b", "a\\b", true},  // no escape character
      {"", "*", true},
      {"", "", true},
      {"x", "", false},
      {"aaaa", "*a*a*a*a", true},
      {"aaa", "*a*a*a*a", false},
      {"logs/2024/app.log", "logs/*/*.log", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesMask(c.text, c.mask), c.matches) << c.text << " ~ " << c.mask;
}

TEST(IsExcludedPath, ExactNamesAreExactAndMasksAreWholePath) {
  // An exact entry covers one path relative to the root, so ".git" leaves "sub/.git" alone.
  const std::vector<std::string> exact = {".git", "setup.pyc", "__pycache__/setup.cpython-39.pyc"};
  const std::vector<std::string> masks = {"*.bak", "tmp/*"};
  const std::pair<const char*, bool> cases[] = {
      {".git", true},
      {"sub/.git", false},
      {".GIT", false},
      {"Setup.pyc", false},
      {"setup.pyc", true},
      {"x/setup.pyc", false},
      {"__pycache__/setup.cpython-39.pyc", true},
      {"a/b.bak", true},
      {"tmp/x", true},
      {"tmpx", false},
      {"setup.py", false},
  };
  for (const auto& [path, excluded] : cases) EXPECT_EQ(IsExcludedPath(path, masks, exact), excluded) << path;
  EXPECT_FALSE(IsExcludedPath("anything", {}, {}));
}

// ---- Reading members ---------------------------------------------------------------

TEST(ReadZipEntry, LooksUpIgnoringCaseAndTellsMissingMembers) {
  TempDir dir;
  const std::string archive = dir / "pkg.kavo";
  testing::WriteZipFixture(archive, {{"KAVO/control", "package: tool"}, {"KAVO/certificate.crt", "PEM"}});
  // Starts with content so the test sees it replaced on a hit; the miss further down must then
  // clear the text that the hit left behind.
  std::string data = "stale";
  EXPECT_TRUE(ReadZipEntry(archive, "kavo/control", data));
  EXPECT_EQ(data, "package: tool");
  EXPECT_FALSE(ReadZipEntry(archive, "KAVO/manifest.sha256", data));
  EXPECT_EQ(data, "");
  EXPECT_EQ(ReadZipEntryText(archive, "KAVO/CERTIFICATE.CRT"), "PEM");
  // The text variant gives the same empty result for a missing member as for an empty one; only
  // ReadZipEntry tells them apart. An archive that cannot be opened throws instead.
  EXPECT_EQ(ReadZipEntryText(archive, "setup.py"), "");
  EXPECT_THROW(ReadZipEntryText(dir / "missing.kavo", "KAVO/control"), EFOpenError);

  EXPECT_TRUE(ExtractZipEntry(archive, "kavo/certificate.crt", dir / "out"));
  // The file takes the spelling stored in the archive, KAVO, and not the lower-case one that was
  // asked for.
  EXPECT_EQ(ReadFile(dir / "out/KAVO/certificate.crt"), "PEM");
  EXPECT_FALSE(fs::exists(dir / "out/KAVO/control"));
  EXPECT_FALSE(ExtractZipEntry(archive, "setup.py", dir / "out2"));
  // A missing member must leave no trace, not even the target folder.
  EXPECT_FALSE(fs::exists(dir / "out2"));
}

// A member too large to be read into memory is an error, not empty data
// that would pass for an empty member.
TEST(ReadZipEntry, HugeMemberIsRefused) {
  TempDir dir;
  std::string bytes = testing::ZipFixtureBytes({{"KAVO/control", "abc", 0100644, true}});
  // Uncompressed size in the central directory record: 256 MiB + 1.
  const size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  const uint32_t huge = 268435457;
  // The size field starts 24 bytes into the record, lowest byte first: 268435457 is 0x10000001 and
  // is written as 01 00 00 10. The member's content is untouched, so the refusal has to come from
  // the declared size.
  for (int i = 0; i < 4; ++i) bytes[central + 24 + i] = static_cast<char>((huge >> (8 * i)) & 0xff);
  WriteFile(dir / "huge.kavo", bytes);
  std::string data;
  try {
    ReadZipEntry(dir / "huge.kavo", "KAVO/control", data);
    FAIL() << "read " << data.size() << " bytes";
  } catch (const EZipError& e) {
    // The message has to give both the declared size and the archive, so a user can tell which
    // package is at fault.
    EXPECT_NE(std::string(e.what()).find("268435457 bytes"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("huge.kavo"), std::string::npos) << e.what();
  }
}

// ---- Packing a sources folder ---------------------------------------------------------

TEST(StoredExtensions, ExtensionRule) {
  // Only the last extension counts, in lower case and with its dot. A name whose only dot comes
  // first has no extension.
  const std::pair<const char*, const char*> extensions[] = {
      {"archive.ZIP", ".zip"},
      {".gz", ""},
      {"a.tar.gz", ".gz"},
      {"noext", ""},
  };
  for (const auto& [name, extension] : extensions) EXPECT_EQ(LowerFileExtension(name), extension) << name;
  // The lookup ignores case and compares the whole extension: ".msix" is stored while
  // ".msixbundle" is not, and ".gz" as a complete name has no extension to match.
  for (const char* name : {"data.7z", "image.PNG", "setup.EXE", "pkg.msix", "x.Z", "a.tar.gz"})
    EXPECT_TRUE(IsStoredFileName(name)) << name;
  for (const char* name : {"data.tar.xz", "setup.py", ".gz", "zip", "a.msixbundle"})
    EXPECT_FALSE(IsStoredFileName(name)) << name;
}

class SourcesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(src_ + "/setup.py", "print('setup')\n");
    WriteFile(src_ + "/KAVO/control", "package           : tool\n");
    // Left empty, so it can only show up in an archive as a folder entry of its own.
    fs::create_directories(src_ + "/doc");
    WriteFile(src_ + "/.git/config", "[core]\n");
    // Below the root, so the exact exclusion ".git" does not apply and this file has to be packed.
    WriteFile(src_ + "/sub/.git/HEAD", "ref\n");
    // Runs of one character compress very well. A payload that ends up stored is therefore stored
    // because of its name, not because compression gained nothing.
    WriteFile(src_ + "/payload/data.7z", std::string(5000, 'z'));
    WriteFile(src_ + "/payload/image.PNG", std::string(5000, 'p'));
    WriteFile(src_ + "/payload/setup.EXE", std::string(5000, 'e'));
    WriteFile(src_ + "/payload/data.tar.xz", std::string(5000, 'x'));
    // Kept for the same reason as sub/.git: the list excludes "setup.pyc" only at the root.
    WriteFile(src_ + "/payload/setup.pyc", "compiled");
  }

  // Must stay declared before src_, whose initializer uses it; members are initialized in
  // declaration order.
  TempDir dir_;
  const std::string src_ = dir_ / "tool-kavo";
  const std::vector<std::string> excluded_ = {".svn",
                                              ".git",
                                              "setup.pyc",
                                              "update_package.pyc",
                                              "__pycache__/setup.cpython-39.pyc",
                                              "__pycache__/update_package.cpython-39.pyc"};
};

TEST_F(SourcesFolder, ZipDirectoryPacksWhatIsNotExcluded) {
  const std::string archive = dir_ / "tool.kavo";
  // The trailing slash here and its absence in the second call below must both give member names
  // relative to the folder.
  const std::vector<std::string> added = ZipDirectory(archive, src_ + "/", {}, excluded_);

  std::string test_output;
  // An independent reader extracts each member in memory and compares its checksum.
  EXPECT_EQ(testing::RunCommand("unzip -t '" + archive + "'", &test_output), 0) << test_output;
  const std::map<std::string, bool> members = MembersStored(archive);
  const std::map<std::string, bool> expected = {
      {"setup.py", false},         {"KAVO/control", false},        {"doc/", true},
      {"sub/.git/HEAD", false},    {"payload/data.7z", true},      {"payload/image.PNG", true},
      {"payload/setup.EXE", true}, {"payload/data.tar.xz", false}, {"payload/setup.pyc", false},
  };
  EXPECT_EQ(members, expected);

  // Files by their full path, empty folders by their relative path.
  std::set<std::string> added_set(added.begin(), added.end());
  // Nothing may be reported twice. Together with the size comparison below, this ties each
  // reported path to one member.
  EXPECT_EQ(added.size(), added_set.size());
  EXPECT_TRUE(added_set.count(src_ + "/setup.py"));
  EXPECT_TRUE(added_set.count(src_ + "/payload/data.7z"));
  // The returned list names the folder "doc", while the archive member is "doc/".
  EXPECT_TRUE(added_set.count("doc"));
  EXPECT_FALSE(added_set.count(src_ + "/.git/config"));
  EXPECT_EQ(added.size(), members.size());

  // A mask excludes by the whole relative path; a folder whose content is
  // all excluded becomes a folder entry.
  const std::vector<std::string> masked = ZipDirectory(archive, src_, {"payload/*"}, excluded_);
  // The same archive path is written again, so members of the first run must be gone: the new file
  // replaces the old one and does not add to it.
  const std::map<std::string, bool> masked_members = MembersStored(archive);
  EXPECT_EQ(masked_members.count("payload/data.7z"), 0u);
  EXPECT_EQ(masked_members.count("payload/"), 1u);
  EXPECT_EQ(masked_members.count("setup.py"), 1u);
  EXPECT_EQ(std::count(masked.begin(), masked.end(), "payload"), 1);
}

TEST_F(SourcesFolder, LinkedFoldersAreNeverEntered) {
  // Following this link would pack the whole file system.
  fs::create_directory_symlink("/", src_ + "/root");
  // Resolves to the source folder itself, so a walk that entered it would come back to
  // payload/loop again and again.
  fs::create_directory_symlink("..", src_ + "/payload/loop");
  fs::create_symlink(src_ + "/setup.py", src_ + "/setup_link.py");
  fs::create_symlink(dir_ / "nowhere", src_ + "/dangling");
  // Opening a pipe for reading blocks until a writer appears, so it must be skipped without being
  // opened.
  ASSERT_EQ(::mkfifo((src_ + "/pipe").c_str(), 0600), 0);

  const std::string archive = dir_ / "tool.kavo";
  ZipDirectory(archive, src_, {}, excluded_);
  const std::map<std::string, bool> members = MembersStored(archive);
  for (const auto& [name, stored] : members) {
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // name begins with "root".
    EXPECT_NE(name.rfind("root", 0), 0u) << name;
    EXPECT_EQ(name.find("loop"), std::string::npos) << name;
  }
  EXPECT_EQ(members.count("dangling"), 0u);
  EXPECT_EQ(members.count("pipe"), 0u);
  EXPECT_EQ(ReadZipEntryText(archive, "setup_link.py"), "print('setup')\n");  // a link to a file is the file

  // The listing gives relative paths, names an empty folder without a slash, and knows nothing of
  // exclusions. It must skip the same links and special files as the packing does.
  const std::vector<std::string> listed = ListFilesRecursive(src_, true);
  const std::set<std::string> listed_set(listed.begin(), listed.end());
  EXPECT_TRUE(listed_set.count("payload/data.7z"));
  EXPECT_TRUE(listed_set.count("sub/.git/HEAD"));
  EXPECT_TRUE(listed_set.count("setup_link.py"));
  EXPECT_TRUE(listed_set.count("doc"));
  for (const char* absent : {"root", "payload/loop", "dangling", "pipe"})
    EXPECT_FALSE(listed_set.count(absent)) << absent;

  const std::vector<std::string> top = ListFilesRecursive(src_ + "/payload", false, "payload/");
  // The five files SetUp puts into payload; the "loop" link is not counted.
  EXPECT_EQ(top.size(), 5u);
  // A missing folder is an error, so it cannot be mistaken for an empty one.
  EXPECT_THROW(ListFilesRecursive(dir_ / "missing", true), EInOutError);
}

TEST_F(SourcesFolder, CancelStopsWithCanceledByUserAndLeavesNoFile) {
  // Eight files of at least 300000 bytes, 2.4 MB in all, give the write enough work to report
  // several times before it ends.
  for (int i = 0; i < 8; ++i) {
    std::string big;
    for (int j = 0; big.size() < 300000; ++j) big += std::to_string(i * j) + " ";
    WriteFile(src_ + "/big/" + std::to_string(i), big);
  }
  const std::string archive = dir_ / "tool.kavo";

  // A new package: nothing appears.
  auto step = std::make_shared<RecordingStep>(3);
  try {
    ZipDirectory(archive, src_, {}, excluded_, step);
    FAIL() << "not cancelled";
  } catch (const Exception& e) {
    // The class is compared by name because the catch would also accept derived errors: a cancel
    // must arrive as a plain Exception, not as a zip error.
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Canceled by user");
  }
  // No report may follow the one that cancelled.
  EXPECT_EQ(step->calls.size(), 3u);
  for (const RecordingStep::Call& call : step->calls) {
    // Progress runs on a scale of 100, and cancelled work must not have claimed to be complete.
    EXPECT_EQ(call.max, 100);
    EXPECT_LT(call.current, 100);
  }
  // Comparing the whole folder also catches a temporary file left under another name.
  EXPECT_EQ(FolderContent(dir_.path()), std::set<std::string>{"tool-kavo"});

  // A package file already there stays as it was.
  WriteFile(archive, "previous build");
  // The existing package may only be replaced once the new one is complete, so a cancel on the
  // second report leaves its bytes alone.
  EXPECT_THROW(ZipDirectory(archive, src_, {}, excluded_, std::make_shared<RecordingStep>(2)), Exception);
  EXPECT_EQ(ReadFile(archive), "previous build");
  EXPECT_EQ(FolderContent(dir_.path()), (std::set<std::string>{"tool-kavo", "tool.kavo"}));

  // Not cancelled: the step sees the write through to Finish.
  auto full = std::make_shared<RecordingStep>();
  ZipDirectory(archive, src_, {}, excluded_, full);
  EXPECT_EQ(full->finished, 1);
  EXPECT_GE(full->calls.size(), 2u);
  EXPECT_EQ(ReadZipEntryText(archive, "KAVO/control"), "package           : tool\n");
}

TEST(ZipProgressProxy, EitherTheRelayOrTheZipMayGoFirst) {
  TempDir dir;
  testing::WriteZipFixture(dir / "a.zip", {{"one", std::string(200000, 'a')}});
  auto step = std::make_shared<RecordingStep>();
  {
    // The relay outlives the reader.
    std::optional<ZipReader> zip = ZipReader::OpenFile(dir / "a.zip");
    ZipProgressProxy proxy(*zip, step);
    // Compares pointers: the proxy hands back the very step it was given, not a wrapper.
    EXPECT_EQ(proxy.Notification(), step);
    zip->ReadEntryToString(0);
    EXPECT_FALSE(step->calls.empty());
    // The reader goes first; the proxy's destructor then runs at the end of the block and must not
    // touch the destroyed reader.
    zip.reset();
  }
  {
    // The reader outlives the relay: its reports then go nowhere.
    ZipReader zip = ZipReader::OpenFile(dir / "a.zip");
    { ZipProgressProxy proxy(zip, step); }
    // Drops the reports of the block above, so anything recorded from here on could only come
    // through the destroyed relay.
    step->calls.clear();
    zip.ReadEntryToString(0);
    EXPECT_TRUE(step->calls.empty());
  }
  {
    // A cancelled step stops a read in the middle of a member.
    ZipReader zip = ZipReader::OpenFile(dir / "a.zip");
    // Cancels on the first report, so the read has to throw and must not return a partial string.
    ZipProgressProxy proxy(zip, std::make_shared<RecordingStep>(1));
    EXPECT_THROW(zip.ReadEntryToString(0), Exception);
  }
}

}  // namespace
}  // namespace kavo
