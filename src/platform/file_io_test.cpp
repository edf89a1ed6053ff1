#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "support/fixture_policy.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::TempDir;

TEST(FileIo, AtomicWriteReplacesAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir / "kavo-get.ini";
  WriteFileAtomic(path, "one");
  WriteFileAtomic(path, "two");
  EXPECT_EQ(ReadWholeFile(path, kConfigFile), "two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileIo, PrivateModeFromTheStartAndKeptOnRewrite) {
  TempDir dir;
  std::string path = dir / "key.pem";
  WriteFileAtomic(path, "secret", 0600);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  WriteFileAtomic(path, "secret2");  // default mode, but the file keeps its own
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileIo, ReplacedModeMakesAnOpenFilePrivate) {
  TempDir dir;
  std::string path = dir / "join.txt";
  WriteFileAtomic(path, "old", 0644);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  WriteFileAtomic(path, "password", 0600, ExistingFileMode::kReplace);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadWholeFile(path, kConfigFile), "password");
}

// While a private file is rewritten, nothing in its folder may show its
// content with wider permissions: a watcher looks at every entry while
// large contents are written.
TEST(FileIo, RewriteOfAPrivateFileIsNeverReadableByOthers) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  WriteFileAtomic(path, "secret", 0600);
  std::atomic<bool> done{false};
  std::atomic<unsigned> widest{0};
  std::thread watcher([&] {
    while (!done) {
      DIR* folder = ::opendir(dir.str().c_str());
      if (!folder) continue;
      while (const dirent* entry = ::readdir(folder)) {
        struct stat st {};
        const std::string name = dir / entry->d_name;
        if (entry->d_name[0] != '.' && ::stat(name.c_str(), &st) == 0) widest |= st.st_mode & 0777;
      }
      ::closedir(folder);
    }
  });
  const std::string content(16 << 20, 'x');
  for (int i = 0; i < 4; ++i) WriteFileAtomic(path, content);  // default mode: the file keeps its own
  done = true;
  watcher.join();
  EXPECT_EQ(widest.load() & 077, 0u) << std::oct << widest.load();
}

TEST(FileIo, RewriteKeepsTheOwner) {
  if (::geteuid() != 0) KAVO_FIXTURE_UNAVAILABLE("only root can give a file to another account");
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  WriteFileAtomic(path, "one", 0600);
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  WriteFileAtomic(path, "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadWholeFile(path, kConfigFile), "two");
}

TEST(FileIo, ErrorsNameTheFile) {
  TempDir dir;
  std::string missing = dir / "no/such/file";
  try {
    ReadWholeFile(missing, kConfigFile);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
  }
  EXPECT_THROW(WriteFileAtomic(missing, "x"), EFCreateError);
  EXPECT_THROW(ReadWholeFile(dir.str(), kConfigFile), EFOpenError);
}

// Files read whole are regular files of bounded size: a FIFO must not
// block the read and a device or a huge file must not fill the memory.
TEST(FileIo, ReadWholeFileRefusesWhatIsNoRegularFileOfItsSize) {
  TempDir dir;
  const std::string fifo = dir / "kavo-get.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir / "zero";
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string fifo_link = dir / "fifo-link";
  std::filesystem::create_symlink(fifo, fifo_link);
  // Sparse files one byte over each bound: nothing is written to disk.
  auto sparse = [&](const std::string& name, uint64_t size) {
    const std::string path = dir / name;
    testing::WriteFile(path, "");
    std::filesystem::resize_file(path, size);
    return path;
  };
  struct Case {
    std::string path;
    const FileKind* kind;
    std::string reason;  // what follows "Unable to read file "<path>": "
  };
  const std::vector<Case> cases = {
      {fifo, &kConfigFile, "it is a FIFO, not a regular file"},
      {fifo_link, &kTemplateFile, "it is a FIFO, not a regular file"},
      {zero, &kConfigFile, "it is a character device, not a regular file"},
      {zero, &kTemplateFile, "it is a character device, not a regular file"},
      {zero, &kCertificateFile, "it is a character device, not a regular file"},
      {dir.str(), &kConfigFile, "it is a folder, not a regular file"},
      {sparse("big.ini", kConfigFile.max_size + 1), &kConfigFile,
       "it is larger than 16 MiB, the most accepted for a configuration file"},
      {sparse("big.tpl", kTemplateFile.max_size + 1), &kTemplateFile,
       "it is larger than 16 MiB, the most accepted for a template"},
      {sparse("big.pem", kCertificateFile.max_size + 1), &kCertificateFile,
       "it is larger than 1 MiB, the most accepted for a certificate or key file"},
      {sparse("big.sha256", kManifestFile.max_size + 1), &kManifestFile,
       "it is larger than 256 MiB, the most accepted for a package manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " as " + std::string(c.kind->name));
    try {
      ReadWholeFile(c.path, *c.kind);
      ADD_FAILURE() << "read";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), "Unable to read file \"" + c.path + "\": " + c.reason);
    }
    // A mapping is refused alike, before anything is mapped.
    try {
      MapWholeFile(c.path, *c.kind);
      ADD_FAILURE() << "mapped";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), "Unable to read file \"" + c.path + "\": " + c.reason);
    }
  }
  // A file of exactly its bound is read.
  EXPECT_EQ(ReadWholeFile(sparse("exact.pem", kCertificateFile.max_size), kCertificateFile).size(),
            kCertificateFile.max_size);
  EXPECT_EQ(MapWholeFile(sparse("exact.pem", kCertificateFile.max_size), kCertificateFile).view().size(),
            kCertificateFile.max_size);
}

// A mapped file keeps the content it had when it was mapped after a new
// file is renamed over it, which is how the files that are mapped are
// replaced.
TEST(FileIo, MappedFileOutlivesItsReplacement) {
  TempDir dir;
  const std::string path = dir / "Packages";
  testing::WriteFile(path, "package: old\n");
  MappedFile mapped = MapWholeFile(path, kIndexFile);
  WriteFileAtomic(path, "package: new, longer\n");
  EXPECT_EQ(mapped.view(), "package: old\n");
  MappedFile moved = std::move(mapped);
  EXPECT_TRUE(mapped.view().empty());
  EXPECT_EQ(moved.view(), "package: old\n");
  EXPECT_EQ(MapWholeFile(path, kIndexFile).view(), "package: new, longer\n");
  testing::WriteFile(path, "");
  EXPECT_TRUE(MapWholeFile(path, kIndexFile).view().empty());
  EXPECT_THROW(MapWholeFile(dir / "missing", kIndexFile), EFOpenError);
}

// A replacement whose old file is freed in the background is still a
// replacement: the new content at the name, no second name left, a reader
// of the old file undisturbed; what rename refuses is refused.
TEST(FileIo, ReplaceFreeingInBackgroundIsAReplacement) {
  TempDir dir;
  const std::string path = dir / "index";
  const std::string temp = dir / "index.tmp1_0";
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
    return names;
  };
  // Nothing there yet, then a file there (held mapped by a reader).
  testing::WriteFile(temp, "first");
  ASSERT_TRUE(ReplaceFreeingInBackground(temp, path));
  EXPECT_EQ(ReadWholeFile(path, kIndexFile), "first");
  const MappedFile reader = MapWholeFile(path, kIndexFile);
  testing::WriteFile(temp, "second");
  ASSERT_TRUE(ReplaceFreeingInBackground(temp, path));
  EXPECT_EQ(ReadWholeFile(path, kIndexFile), "second");
  EXPECT_EQ(reader.view(), "first");
  EXPECT_EQ(entries(), std::set<std::string>{"index"});
  // A folder in the way: refused as rename refuses it, both kept.
  const std::string folder = dir / "folder";
  std::filesystem::create_directory(folder);
  testing::WriteFile(temp, "third");
  EXPECT_FALSE(ReplaceFreeingInBackground(temp, folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(ReadWholeFile(temp, kIndexFile), "third");
}

// The bound holds for the bytes read, not for the size the file showed
// when it was opened: /proc files show 0 and hold more.
TEST(FileIo, ReadWholeFileBoundHoldsWhileReading) {
  constexpr FileKind kTiny{16, "a tiny file"};
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/maps", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  try {
    ReadWholeFile("/proc/self/maps", kTiny);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Unable to read file \"/proc/self/maps\": it is larger than 16 bytes, the most accepted for a tiny file");
  }
  EXPECT_FALSE(ReadWholeFile("/proc/self/maps", kConfigFile).empty());
}

// The names in `folder`, sorted.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A process that waits until it is told to go: its pid is in use.
class LiveChild {
 public:
  LiveChild() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  ~LiveChild() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int release_;
};

// A pid no process has any more: a child that ended and was reaped.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Each writer killed while it wrote left its temporary file beside the
// target; a rewrite removes those of processes that are gone, and nothing
// else.
TEST(FileIo, RewriteRemovesTheTemporariesOfDeadWritersOnly) {
  TempDir dir;
  const std::string target = dir / "kavo-get.ini";
  WriteFileAtomic(target, "old");
  const LiveChild live;
  const std::string dead = std::to_string(DeadPid());
  const std::string alive = std::to_string(live.pid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> removed = {"kavo-get.ini.tmp" + dead + "_0", "kavo-get.ini.tmp" + dead + "_17"};
  const std::vector<std::string> kept = {
      "kavo-get.ini.tmp" + alive + "_0",       // its writer runs
      "kavo-get.ini.tmp" + self + "_5",        // so does this one
      "kavo-get.ini.tmp" + dead + "_0.bak",    // not exactly the pattern
      "kavo-get.ini.tmp" + dead,               //
      "kavo-get.ini.tmp" + dead + "_",         //
      "kavo-get.ini.tmp0" + dead + "_0",       //
      "kavo-get.ini.tmp-" + dead + "_0",       //
      "kavo-get.ini.tmp0_0",                   // pid 0 would be the process group
      "kavo-get.ini.tmpx_0",                   //
      "other.ini.tmp" + dead + "_0",           // another target's
      "xkavo-get.ini.tmp" + dead + "_0",       //
  };
  for (const std::string& name : removed) testing::WriteFile(dir / name, "torn");
  for (const std::string& name : kept) testing::WriteFile(dir / name, "kept");
  // Only files: a folder or a link of that name stays.
  const std::string folder = "kavo-get.ini.tmp" + dead + "_1";
  const std::string link = "kavo-get.ini.tmp" + dead + "_2";
  std::filesystem::create_directory(dir / folder);
  std::filesystem::create_symlink(dir / "kavo-get.ini", dir / link);

  WriteFileAtomic(target, "new");
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"kavo-get.ini", folder, link});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(dir.str()), expected);
  EXPECT_EQ(ReadWholeFile(target, kConfigFile), "new");
}

// A writer killed at a random moment leaves the old file or the new one
// whole, and its temporary file goes with the next rewrite.
TEST(FileIo, WriterKilledMidWriteLeavesNoTornFileAndNoLitter) {
  TempDir dir;
  const std::string target = dir / "big.bin";
  const std::string old_content(1 << 20, 'o');
  const std::string new_content(64 << 20, 'n');
  WriteFileAtomic(target, old_content);
  bool killed_mid_write = false;
  for (int attempt = 0; attempt < 20 && !killed_mid_write; ++attempt) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      for (;;) WriteFileAtomic(target, new_content);
    }
    const std::string temp_prefix = "big.bin.tmp" + std::to_string(writer) + "_";
    // Wait until the writer has its temporary file, then kill it (a writer
    // that ended by itself failed: the test stops).
    for (bool seen = false; !seen;) {
      for (const std::string& name : Listing(dir.str())) seen = seen || name.starts_with(temp_prefix);
      ASSERT_EQ(::waitpid(writer, nullptr, WNOHANG), 0) << "the writer ended";
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    for (const std::string& name : Listing(dir.str())) killed_mid_write = killed_mid_write || name.starts_with(temp_prefix);
    const std::string content = ReadWholeFile(target, kManifestFile);
    EXPECT_TRUE(content == old_content || content == new_content) << content.size();
  }
  ASSERT_TRUE(killed_mid_write);
  WriteFileAtomic(target, "rewritten");
  EXPECT_EQ(Listing(dir.str()), std::vector<std::string>{"big.bin"});
}

TEST(FileIo, SpoolFileReadsBackWhatWasWrittenAndHasNoName) {
  TempDir dir;
  std::string written;
  {
    SpoolFile spool(dir.str());
    // More than one piece of read-back, in pieces that do not match it.
    for (int i = 0; written.size() < 3 * kMiB; ++i) {
      const std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 7919), 'x');
      spool.Write(piece);
      written += piece;
    }
    EXPECT_EQ(spool.size(), written.size());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    std::string read;
    size_t largest = 0;
    spool.ReadBack([&](std::string_view piece) {
      read += piece;
      largest = std::max(largest, piece.size());
    });
    EXPECT_TRUE(read == written);
    EXPECT_LE(largest, kMiB);
    // A span anywhere; a read past the end is an error, not a short read.
    std::string span(5000, '\0');
    spool.ReadAt(kMiB + 3, span.data(), span.size());
    EXPECT_EQ(span, written.substr(kMiB + 3, span.size()));
    EXPECT_THROW(spool.ReadAt(written.size() - 10, span.data(), 11), EInOutError);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_THROW(SpoolFile(dir / "missing"), EFCreateError);
}

TEST(FileIo, AppendCreatesThenAppends) {
  TempDir dir;
  std::string path = dir / "log.txt";
  AppendToFile(path, "a");
  AppendToFile(path, "b");
  EXPECT_EQ(ReadWholeFile(path, kConfigFile), "ab");
}

TEST(FileIo, NewFileNeverReplacesWhatIsThere) {
  TempDir dir;
  const std::string path = dir / "trusted.crt";
  WriteNewFile(path, "first", 0644);
  EXPECT_EQ(ReadWholeFile(path, kConfigFile), "first");
  try {
    WriteNewFile(path, "second", 0644);
    FAIL() << "an existing file was replaced";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to create file \"" + path + "\": File exists");
  }
  EXPECT_EQ(ReadWholeFile(path, kConfigFile), "first");
  // A link counts as something there, even one that leads nowhere.
  const std::string link = dir / "dangling.crt";
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), link.c_str()), 0);
  EXPECT_THROW(WriteNewFile(link, "x", 0644), EFCreateError);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // Nothing left behind by the refusals.
  EXPECT_EQ(testing::FolderContent(dir.path()), (std::set<std::string>{"trusted.crt", "dangling.crt"}));
  EXPECT_THROW(WriteNewFile(dir / "no/folder.crt", "x", 0644), EFCreateError);
}

// A clean-up removes what nobody writes, never a file a writer holds; a
// writer that waited for the lock of a file its holder then renamed works
// on a new file of that name, not on the renamed one.
TEST(FileIo, LockedFilesOutliveRemovalsAndRenames) {
  TempDir dir;
  const std::string part = dir / "pkg.kavo.part";
  EXPECT_FALSE(RemoveUnlessLocked(part));  // missing
  EXPECT_FALSE(OpenLockedFile(part, O_RDONLY, 0, false).valid());

  UniqueFd writer = OpenLockedFile(part, O_WRONLY | O_CREAT, 0644, true);
  ASSERT_TRUE(writer.valid());
  ASSERT_TRUE(WriteAll(writer.get(), "first bytes"));
  EXPECT_FALSE(RemoveUnlessLocked(part));
  EXPECT_FALSE(OpenLockedFile(part, O_WRONLY | O_CREAT, 0644, false).valid());
  EXPECT_EQ(ReadWholeFile(part, kConfigFile), "first bytes");

  std::atomic<bool> second_locked{false};
  std::thread second([&] {
    UniqueFd fd = OpenLockedFile(part, O_WRONLY | O_CREAT, 0644, true);
    second_locked = true;
    WriteAll(fd.get(), "second");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_locked);
  ASSERT_EQ(::rename(part.c_str(), (dir / "pkg.kavo").c_str()), 0);
  writer.Reset();
  second.join();
  EXPECT_EQ(ReadWholeFile(dir / "pkg.kavo", kConfigFile), "first bytes");
  EXPECT_EQ(ReadWholeFile(part, kConfigFile), "second");

  EXPECT_TRUE(RemoveUnlessLocked(part));
  EXPECT_FALSE(std::filesystem::exists(part));
}

}  // namespace
}  // namespace kavo
