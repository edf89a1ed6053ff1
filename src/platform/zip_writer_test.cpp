/*
 * Checks zip writing by building archives in a temporary folder or in memory and reading them back
 * through ZipReader, command line tools and, for raw member bytes, libzip itself. Additions,
 * deletions and raw copies gather in a ZipWriter until Commit produces the archive, either at the
 * writer's path or as the returned string. Tests that must leave no stray file behind compare the
 * folder's whole listing at the end. The small helpers below supply repeatable input and the
 * different ways of reading an archive back; the final test turns to the progress reports of
 * extraction.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/zip.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::FolderContent;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::ZipFixtureEntry;
using testing::ZipinfoMethods;

// Runs the external unzip tool, so the check does not depend on the library that wrote the
// archive. The path sits in single quotes for the shell and must not contain one itself. EXPECT
// lets the test go on after a failure, with the tool's output in the message.
void ExpectUnzipTestPasses(const std::string& archive) {
  std::string output;
  EXPECT_EQ(testing::RunCommand("unzip -t '" + archive + "'", &output), 0) << output;
}

// The compressed bytes of a member as stored, read with libzip directly.
std::string CompressedBytes(const std::string& archive, const std::string& name) {
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!za) throw std::runtime_error("zip_open " + archive);
  // zip_name_locate gives -1 for an unknown name. The test for a negative index below keeps that
  // value from being cast to a huge unsigned index, and lets a missing member and a failed open
  // share one error path.
  const zip_int64_t index = zip_name_locate(za, name.c_str(), 0);
  zip_file_t* file =
      index < 0 ? nullptr : zip_fopen_index(za, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED);
  if (!file) {
    // za is a plain pointer that nothing frees on a throw, so it is released first. zip_discard
    // closes the archive without writing anything back.
    zip_discard(za);
    throw std::runtime_error("no member " + name + " in " + archive);
  }
  std::string bytes;
  char buffer[4096];
  // Signed, because zip_fread returns a byte count, 0 at the end of the data or -1 on an error;
  // the loop runs while the value is positive.
  zip_int64_t n;
  while ((n = zip_fread(file, buffer, sizeof(buffer))) > 0) bytes.append(buffer, static_cast<size_t>(n));
  zip_fclose(file);
  zip_discard(za);
  return bytes;
}

// Keyed by name, so two members with the same name collapse into one entry and the later one wins.
// A test that cares about duplicates has to compare member counts as well.
std::map<std::string, std::string> ReadAll(const ZipReader& zip) {
  std::map<std::string, std::string> content;
  for (const ZipEntry& entry : zip.Entries()) content[entry.name] = zip.ReadEntryToString(entry.index);
  return content;
}

std::string Compressible(size_t size) {
  std::string text;
  while (text.size() < size)
    text += "line " + std::to_string(text.size() % 997) + " of a compressible text\n";
  // The loop stops at or past the wanted size, in the middle of no line; the cut makes the length
  // exact.
  text.resize(size);
  return text;
}

TEST(ZipWriter, WritesStoredAndDeflatedMembersThatOtherToolsRead) {
  TempDir dir;
  const std::string archive = dir / "out.zip";
  WriteFile(dir / "payload.txt", Compressible(50000));
  // Execute bits are set so that the mode check further down can tell a mode taken from the file
  // from a plain default such as 0644.
  ASSERT_EQ(::chmod((dir / "payload.txt").c_str(), 0755), 0);
  {
    ZipWriter zip = ZipWriter::Create(archive);
    zip.AddBytes("KAVO/control", "package: tool\n", ZipCompression::kDeflate);
    zip.AddBytes("stored.bin", Compressible(20000), ZipCompression::kStore);
    zip.AddBytes("fast.txt", Compressible(20000), ZipCompression::kDeflate, 1);
    zip.AddFile("sub/payload.txt", dir / "payload.txt", ZipCompression::kDeflate);
    zip.AddBytes("empty.txt", "", ZipCompression::kDeflate);
    zip.AddFolder("doc");
    zip.AddFolder("old", 1000000000);  // 2001-09-09: a folder keeps the time it is given
    // A writer on a path returns an empty string; the archive's bytes come back from Commit for
    // writers made with CreateInMemory.
    EXPECT_EQ(zip.Commit(), "");
  }
  ExpectUnzipTestPasses(archive);
  const auto methods = ZipinfoMethods(archive);
  EXPECT_EQ(methods.at("stored.bin"), "none (stored)");
  EXPECT_EQ(methods.at("KAVO/control"), "deflated");
  EXPECT_EQ(methods.at("sub/payload.txt"), "deflated");
  EXPECT_EQ(methods.at("fast.txt"), "deflated");

  const ZipReader zip = ZipReader::OpenFile(archive);
  const auto content = ReadAll(zip);
  EXPECT_EQ(content.at("KAVO/control"), "package: tool\n");
  EXPECT_EQ(content.at("sub/payload.txt"), Compressible(50000));
  EXPECT_EQ(content.at("empty.txt"), "");
  // Added as "doc", the folder is listed with a trailing slash, which is how a zip archive marks a
  // folder.
  EXPECT_TRUE(content.count("doc/"));
  // DOS times have a resolution of two seconds.
  EXPECT_NEAR(static_cast<double>(zip.Entry(*zip.Find("old/")).mtime), 1000000000.0, 2.0);
  const ZipEntry payload = zip.Entry(*zip.Find("sub/payload.txt"));
  // The mask drops the file type bits that a Unix mode carries above the permissions.
  EXPECT_EQ(payload.unix_mode & 0777, 0755u);
  EXPECT_FALSE(payload.is_symlink);
  // For 50000 bytes the limit is 12500, which the repetitive text meets easily once it is really
  // deflated.
  EXPECT_LT(payload.compressed_size, payload.size / 4);

  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // umask 022 in the tests
  EXPECT_EQ(FolderContent(dir.path()), (std::set<std::string>{"out.zip", "payload.txt"}));
}

TEST(ZipWriter, AddReplacesEveryMemberOfThatNameAndFindIgnoresCase) {
  TempDir dir;
  const std::string archive = dir / "a.zip";
  // An archive that already holds a name twice (libzip tolerates it).
  std::string bytes =
      testing::ZipFixtureBytes({{"KAVO/control", "one"}, {"KAVO/contro2", "dup"}, {"keep.txt", "keep"}});
  // Old and new name have the same length, so sizes and offsets inside the archive stay valid. The
  // member checksums cover the contents and not the names, so they hold too.
  testing::PatchBytes(bytes, "KAVO/contro2", "KAVO/control");
  WriteFile(archive, bytes);
  ZipWriter zip = ZipWriter::OpenForUpdate(archive);
  EXPECT_EQ(zip.Members().size(), 3u);
  EXPECT_EQ(zip.Find("kavo/CONTROL"), zip.Find("KAVO/control"));
  ASSERT_TRUE(zip.Find("kavo/control").has_value());
  // A prefix of a member name is not a match, and the archive has no folder entry of its own for
  // KAVO.
  EXPECT_FALSE(zip.Find("KAVO").has_value());

  // This one add has to remove both members that share the name; the next one then replaces the
  // member still waiting to be written. Three members thus become two: the control file and
  // keep.txt.
  const uint64_t added = zip.AddBytes("KAVO/control", "two", ZipCompression::kDeflate);
  zip.AddBytes("KAVO/control", "three", ZipCompression::kDeflate);
  EXPECT_EQ(zip.Members().size(), 2u);
  // The replacement gets an index of its own, so an index returned by an earlier add must not be
  // used after the name is added again.
  EXPECT_NE(zip.Find("KAVO/control"), added);
  zip.Commit();

  const ZipReader reader = ZipReader::OpenFile(archive);
  EXPECT_EQ(ReadAll(reader),
            (std::map<std::string, std::string>{{"KAVO/control", "three"}, {"keep.txt", "keep"}}));
}

// Tens of thousands of members: each add finds the members it replaces
// without reading the whole directory again, and replacing, deleting and
// adding again keep one member per name.
TEST(ZipWriter, ManyMembersAddReplaceAndDelete) {
  constexpr int kCount = 20000;
  ZipWriter zip = ZipWriter::CreateInMemory("many.zip");
  for (int i = 0; i < kCount; ++i)
    zip.AddBytes("d/" + std::to_string(i) + ".txt", std::to_string(i), ZipCompression::kStore);
  // Added without and then with the trailing slash: both spellings mean the same folder, so the
  // second call replaces the first and its time is the one checked at the end.
  zip.AddFolder("d");
  constexpr time_t kFolderTime = 1700000000;  // even: DOS times count 2-second steps
  zip.AddFolder("d/", kFolderTime);
  zip.AddBytes("d/7.txt", "seven", ZipCompression::kStore);
  zip.Delete(*zip.Find("d/8.txt"));
  zip.Delete(*zip.Find("d/9.txt"));
  zip.AddBytes("d/9.txt", "nine", ZipCompression::kStore);
  EXPECT_EQ(zip.Members().size(), static_cast<size_t>(kCount));  // one folder more, 8.txt less

  const ZipReader reader = ZipReader::OpenMemory(zip.Commit());
  const auto content = ReadAll(reader);
  // Equal to the member count above, which shows that no name occurs twice: a duplicate would have
  // collapsed in the map.
  EXPECT_EQ(content.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(content.at("d/0.txt"), "0");
  EXPECT_EQ(content.at("d/7.txt"), "seven");
  EXPECT_EQ(content.count("d/8.txt"), 0u);
  EXPECT_EQ(content.at("d/9.txt"), "nine");
  EXPECT_EQ(content.at("d/19999.txt"), "19999");
  EXPECT_EQ(content.count("d/"), 1u);
  EXPECT_EQ(reader.Entry(*reader.Find("d/")).mtime, kFolderTime);
}

TEST(ZipWriter, UpdateInPlaceKeepsUntouchedMembersAsStored) {
  TempDir dir;
  const std::string archive = dir / "pkg.kavo";
  testing::WriteZipFixture(archive, {{"setup.py", Compressible(30000)},
                                     {"data.7z", Compressible(10000), 0100644, true},
                                     {"KAVO/control", "old"},
                                     {"setup.pyc", "compiled"}});
  // Taken before the update, as the archive is rewritten under the same path. Comparing compressed
  // bytes also catches a member that was unpacked and packed again with equal contents.
  const std::string setup_before = CompressedBytes(archive, "setup.py");
  {
    ZipWriter zip = ZipWriter::OpenForUpdate(archive);
    zip.Delete(*zip.Find("setup.pyc"));
    zip.AddBytes("KAVO/control", "new", ZipCompression::kDeflate);
    zip.AddBytes("KAVO/signature.sha256", "c2ln", ZipCompression::kDeflate);
    zip.Commit();
  }
  ExpectUnzipTestPasses(archive);
  // Compared as a whole: a mismatch would print kilobytes of bytes.
  EXPECT_TRUE(CompressedBytes(archive, "setup.py") == setup_before);
  EXPECT_EQ(ZipinfoMethods(archive).at("data.7z"), "none (stored)");
  const ZipReader reader = ZipReader::OpenFile(archive);
  const auto content = ReadAll(reader);
  // Four members at the start, less setup.pyc, plus the signature; the control file is replaced
  // and does not change the count.
  EXPECT_EQ(content.size(), 4u);
  EXPECT_EQ(content.at("KAVO/control"), "new");
  EXPECT_FALSE(content.count("setup.pyc"));
  EXPECT_EQ(FolderContent(dir.path()), std::set<std::string>{"pkg.kavo"});
}

TEST(ZipWriter, CopyRawKeepsTheCompressedBytes) {
  TempDir dir;
  const std::string source_path = dir / "source.zip";
  // Level 1 bytes differ from what level 6 would give: a recompression
  // would show.
  {
    ZipWriter zip = ZipWriter::Create(source_path);
    zip.AddBytes("setup.py", Compressible(40000), ZipCompression::kDeflate, 1);
    zip.AddBytes("KAVO/icon.png", Compressible(5000), ZipCompression::kStore);
    zip.AddBytes("payload.bin", Compressible(100000), ZipCompression::kDeflate);
    zip.Commit();
  }
  std::string in_memory;
  const std::string copy_path = dir / "copy.zip";
  {
    // Held in an optional so that the reader can be destroyed before the writers commit.
    std::optional<ZipReader> source = ZipReader::OpenFile(source_path);
    ZipWriter to_file = ZipWriter::Create(copy_path);
    ZipWriter to_memory = ZipWriter::CreateInMemory("stripped");
    for (const char* name : {"setup.py", "KAVO/icon.png"}) {
      to_file.CopyRaw(*source, *source->Find(name));
      to_memory.CopyRaw(*source, *source->Find(name));
    }
    // The third argument gives the copy another name. The same source member can be copied twice
    // because the two names differ.
    to_file.CopyRaw(*source, *source->Find("setup.py"), "renamed.py");
    source.reset();  // the writers keep the archive they copy from
    to_file.Commit();
    in_memory = to_memory.Commit();
  }
  ExpectUnzipTestPasses(copy_path);
  for (const char* name : {"setup.py", "KAVO/icon.png"})
    EXPECT_TRUE(CompressedBytes(copy_path, name) == CompressedBytes(source_path, name)) << name;
  EXPECT_TRUE(CompressedBytes(copy_path, "renamed.py") == CompressedBytes(source_path, "setup.py"));
  const auto methods = ZipinfoMethods(copy_path);
  EXPECT_EQ(methods.at("KAVO/icon.png"), "none (stored)");
  EXPECT_EQ(methods.at("setup.py"), "deflated");

  const ZipReader memory = ZipReader::OpenMemory(in_memory);
  // Neither payload.bin, which was not copied, nor renamed.py, which went only to the file, may
  // show up here.
  EXPECT_TRUE(ReadAll(memory) == (std::map<std::string, std::string>{{"setup.py", Compressible(40000)},
                                                                     {"KAVO/icon.png", Compressible(5000)}}));
}

// A writer whose progress callback throws once it has seen `after`
// reports: the exception reaches the caller and the target is untouched.
TEST(ZipWriter, CancelFromTheProgressCallbackLeavesNothingBehind) {
  // A type of its own, so that EXPECT_THROW proves the callback's exception arrives unchanged and
  // is not turned into an EZipError.
  struct Cancelled : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  TempDir dir;
  for (int i = 0; i < 4; ++i) WriteFile(dir / ("src/file" + std::to_string(i)), Compressible(400000));

  auto fill = [&](ZipWriter& zip) {
    for (int i = 0; i < 4; ++i)
      zip.AddFile("file" + std::to_string(i), dir / ("src/file" + std::to_string(i)),
                  ZipCompression::kDeflate);
  };
  // The callback keeps a reference to seen, which therefore has to outlive the writer. The vector
  // doubles as the report counter, so it must be emptied before each new run.
  auto cancel_after = [](int after, std::vector<double>& seen) {
    return [after, &seen](double fraction, std::string_view) {
      seen.push_back(fraction);
      // The report is recorded before the throw: with after = 3, the fourth call makes the size 4
      // and throws, which is why four entries are expected.
      if (static_cast<int>(seen.size()) > after) throw Cancelled("stop");
    };
  };

  // A new archive: nothing appears.
  std::vector<double> seen;
  {
    ZipWriter zip = ZipWriter::Create(dir / "new.zip");
    fill(zip);
    zip.SetProgress(cancel_after(3, seen));
    EXPECT_THROW(zip.Commit(), Cancelled);
    EXPECT_THROW(zip.Commit(), EZipError);  // closed
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_LT(seen.back(), 1.0);
  EXPECT_EQ(FolderContent(dir.path()), std::set<std::string>{"src"});

  // An update in place: the archive stays byte for byte as it was.
  testing::WriteZipFixture(dir / "old.zip", {{"keep.txt", "keep"}});
  const std::string before = ReadFile(dir / "old.zip");
  seen.clear();
  {
    ZipWriter zip = ZipWriter::OpenForUpdate(dir / "old.zip");
    fill(zip);
    zip.SetProgress(cancel_after(2, seen));
    EXPECT_THROW(zip.Commit(), Cancelled);
  }
  EXPECT_TRUE(ReadFile(dir / "old.zip") == before);
  EXPECT_EQ(FolderContent(dir.path()), (std::set<std::string>{"src", "old.zip"}));

  // Without a cancel the progress runs from 0 to 1.
  seen.clear();
  {
    ZipWriter zip = ZipWriter::Create(dir / "new.zip");
    fill(zip);
    zip.SetProgress([&](double fraction, std::string_view description) {
      seen.push_back(fraction);
      EXPECT_NE(description.find("new.zip"), std::string_view::npos);
    });
    zip.Commit();
  }
  // At least the start, one step in between and the end.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  ExpectUnzipTestPasses(dir / "new.zip");
}

TEST(ZipWriter, FailuresNameTheArchiveAndLeaveNoFile) {
  TempDir dir;
  // The folder of the target does not exist.
  {
    // Create accepts a path in a missing folder; the error belongs to Commit, inside the try.
    ZipWriter zip = ZipWriter::Create(dir / "missing/out.zip");
    zip.AddBytes("a", "a", ZipCompression::kDeflate);
    try {
      zip.Commit();
      // FAIL records the failure and returns from the test. It throws nothing, so the handler
      // below does not swallow it.
      FAIL() << "no error";
    } catch (const EZipError& e) {
      EXPECT_NE(std::string(e.what()).find("missing/out.zip"), std::string::npos) << e.what();
    }
  }
  // A file that cannot be read is reported when it is added, by its name.
  {
    // This writer goes out of scope without a Commit, and the listing at the end confirms that no
    // out.zip was made.
    ZipWriter zip = ZipWriter::Create(dir / "out.zip");
    try {
      zip.AddFile("x", dir / "nope.txt", ZipCompression::kDeflate);
      FAIL() << "no error";
    } catch (const EZipError& e) {
      EXPECT_NE(std::string(e.what()).find("nope.txt"), std::string::npos) << e.what();
    }
    EXPECT_THROW(zip.AddFile("x", dir.str(), ZipCompression::kDeflate), EZipError);  // a folder
  }
  EXPECT_THROW(ZipWriter::OpenForUpdate(dir / "nope.zip"), EZipError);
  WriteFile(dir / "text.zip", "not a zip at all, just text");
  EXPECT_THROW(ZipWriter::OpenForUpdate(dir / "text.zip"), EZipError);
  EXPECT_EQ(FolderContent(dir.path()), std::set<std::string>{"text.zip"});
}

TEST(ZipWriter, RefusesNamesThatCouldNotBeExtractedSafely) {
  ZipWriter zip = ZipWriter::CreateInMemory();
  // In turn: a climb out of the target, an absolute path, a climb hidden behind a folder (a/.. is
  // the root, the next .. leaves it), an empty name, a drive letter, and a folder name given to a
  // file.
  for (const char* name : {"../evil", "/etc/passwd", "a/../../b", "", "C:/x", "dir/"})
    EXPECT_THROW(zip.AddBytes(name, "x", ZipCompression::kDeflate), EZipMemberError) << name;
  EXPECT_THROW(zip.AddFolder("../up"), EZipMemberError);
  // A bad level is an argument error, distinct from the error for a bad name; the name itself is
  // acceptable here.
  EXPECT_THROW(zip.AddBytes("ok", "x", ZipCompression::kDeflate, 0), EArgumentException);
  EXPECT_TRUE(zip.Members().empty());
}

// By default libzip deletes an archive file that is left without members when it is closed, so the
// writer has to produce the empty archive on purpose.
TEST(ZipWriter, AnEmptyArchiveIsWrittenNotRemoved) {
  TempDir dir;
  testing::WriteZipFixture(dir / "a.zip", {{"only", "x"}});
  {
    ZipWriter zip = ZipWriter::OpenForUpdate(dir / "a.zip");
    zip.Delete(0);
    zip.Commit();
  }
  EXPECT_EQ(ZipReader::OpenFile(dir / "a.zip").Count(), 0u);
  const std::string bytes = ZipWriter::CreateInMemory().Commit();
  EXPECT_EQ(ZipReader::OpenMemory(bytes).Count(), 0u);
}

TEST(ZipReaderProgress, ExtractReportsUpToOneAndStopsWhenTheCallbackThrows) {
  TempDir dir;
  testing::WriteZipFixture(dir / "a.zip", {{"one", Compressible(300000)}, {"two", Compressible(300000)}});
  ZipReader zip = ZipReader::OpenFile(dir / "a.zip");
  std::vector<double> seen;
  zip.SetProgress([&](double fraction, std::string_view) { seen.push_back(fraction); });
  SafeExtract(zip, dir / "out");
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), 1);

  // Stopped in the middle of the second member: no partial file of it.
  zip.SetProgress([](double fraction, std::string_view) {
    // Two members of equal size put the boundary at 0.5, so the first report above 0.6 comes while
    // "two" is being written and "one" is already complete.
    if (fraction > 0.6) throw std::runtime_error("stop");
  });
  EXPECT_THROW(SafeExtract(zip, dir / "stopped"), std::runtime_error);
  EXPECT_EQ(FolderContent(dir.path() / "stopped"), std::set<std::string>{"one"});

  // ReadEntry alone never reports the end: the caller's operation goes on.
  seen.clear();
  zip.SetProgress([&](double fraction, std::string_view) { seen.push_back(fraction); });
  zip.ReadEntryToString(0);
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.back(), 1.0);
}

}  // namespace
}  // namespace kavo
