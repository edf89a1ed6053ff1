/*
 * Checks the log by what it leaves behind: tests write through a LogFamily, force the buffer out,
 * and then read the file, the archives or captured standard error. Buffered lines are not in the
 * file right after a write, so a test calls Flush, ShutDown or a flush cycle, or ends the family,
 * before it looks. Timing is tested with an injected clock instead of real waiting. Forked
 * children cover the lock, the buffer and the exit path across processes. Apart from the main log,
 * which the last two tests configure, families are local to a test and write into its temporary
 * folder.
 */
#include "platform/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "support/forked_children.h"
#include "support/test_support.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using ::kavo::testing::ReadFile;
using ::kavo::testing::TempDir;
using ::kavo::testing::WriteFile;

// The trailing slash matters because the file path is plain concatenation: folder, name, ".log".
// Rotation stays off, since the count and size keep their default of 0, until a test sets both.
LogFileSettings SettingsIn(const TempDir& dir, const std::string& name = "app") {
  LogFileSettings s;
  s.destination_path = dir.str() + "/";
  s.archive_path = s.destination_path;
  s.custom_file_name = name;
  return s;
}

// Splits at newlines without yielding an empty last element for a closing newline: "a\nb\n" gives
// {"a", "b"}, while "a\n\nb" keeps the empty line in the middle. A last line without a newline is
// kept too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Treats an absent file as empty, because the log file need not exist before the first flush.
std::string ReadIfExists(const std::string& path) { return fs::exists(path) ? ReadFile(path) : std::string(); }

TEST(LogFileTest, LineCarriesTimeThreadLevelAndText) {
  TempDir dir;
  LogFamily family("test");
  family.Configure(SettingsIn(dir));
  family.SetLevels(LogFileLevels::All());

  struct Case {
    LogFileLevel level;
    std::string text;
    std::string expected_tail;
  };
  // The expected tails include the padding: the level takes five columns plus a space, so "info"
  // is followed by two spaces and "+" by five.
  const std::vector<Case> cases = {
      {LogFileLevel::kInfo, "hello", "info  hello"},
      {LogFileLevel::kDebug, "d", "debug d"},
      {LogFileLevel::kWarning, "w", "warn  w"},
      {LogFileLevel::kError, "boom", "ERROR boom"},
      {LogFileLevel::kEnter, "Class.Method", "+     Class.Method"},
      {LogFileLevel::kException, "e", "EXC   e"},
      // A message cannot forge a line of its own: continuation lines start
      // with a tab and carriage returns go.
      {LogFileLevel::kInfo, "first\r\n2024-01-01 00:00:00.000 1 ERROR forged", "info  first"},
  };
  for (const Case& c : cases) family.Write(c.level, c.text);
  family.Flush();

  const std::vector<std::string> lines = Lines(ReadFile(dir / "app.log"));
  // The last case spans two physical lines, so seven writes give eight lines; the extra one is
  // checked after the loop.
  ASSERT_EQ(lines.size(), cases.size() + 1);
  // Groups are the time, the thread id and the rest. The third group starts at the level, so its
  // padding is compared as well.
  const std::regex head(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (\d+) (.*)$)");
  for (size_t i = 0; i < cases.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, head)) << lines[i];
    EXPECT_EQ(m[2].str(), std::to_string(::gettid()));
    EXPECT_EQ(m[3].str(), cases[i].expected_tail);
  }
  EXPECT_EQ(lines.back(), "\t2024-01-01 00:00:00.000 1 ERROR forged");
}

TEST(LogFileTest, AllThreadsShareOneFileEachLineNamingItsThread) {
  TempDir dir;
  LogFamily family("test");
  family.Configure(SettingsIn(dir));
  family.SetLevels({LogFileLevel::kInfo});

  std::set<std::string> thread_ids;
  std::vector<std::thread> threads;
  std::mutex ids_mutex;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      {
        // The three threads share the set, so inserting needs a lock of its own; the writes below
        // run outside it to let them interleave.
        std::lock_guard lock(ids_mutex);
        thread_ids.insert(std::to_string(::gettid()));
      }
      for (int i = 0; i < 50; ++i) family.Write(LogFileLevel::kInfo, "thread " + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  family.Flush();

  const std::regex line_re(R"(^\S+ \S+ (\d+) info  thread (\d)$)");
  // Maps the number in the message text to the thread ids seen on its lines. A single id per
  // number shows that no line was labelled with another writer's id.
  std::map<std::string, std::set<std::string>> tids_by_thread;
  const auto lines = Lines(ReadFile(dir / "app.log"));
  ASSERT_EQ(lines.size(), 150u);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    tids_by_thread[m[2]].insert(m[1]);
  }
  ASSERT_EQ(tids_by_thread.size(), 3u);
  std::set<std::string> seen;
  for (const auto& [thread, tids] : tids_by_thread) {
    EXPECT_EQ(tids.size(), 1u) << "thread " << thread;
    seen.insert(*tids.begin());
  }
  // Comparing sets, instead of asking for three distinct ids, also holds if the system gives a
  // finished thread's id to a later one.
  EXPECT_EQ(seen, thread_ids);
}

TEST(LogFileTest, DisabledLevelsCostNoFormattingAndWriteNothing) {
  TempDir dir;
  LogFamily family("test");
  family.Configure(SettingsIn(dir));
  family.SetLevels({LogFileLevel::kError});

  int evaluations = 0;
  // Counts its own calls, so the counter reveals whether the macro evaluated its arguments at all,
  // not just whether a line was written.
  auto counted = [&] { return ++evaluations; };
  KAVO_LOG_TO(family, kDebug, "value %", counted());
  KAVO_LOG_TO(family, kInfo, "value %", counted());
  EXPECT_EQ(evaluations, 0);
  // The enabled level evaluates the argument exactly once, which is why the text reads "value 1 of
  // x".
  KAVO_LOG_TO(family, kError, "value % of %", counted(), "x");
  EXPECT_EQ(evaluations, 1);
  family.Flush();

  const auto lines = Lines(ReadFile(dir / "app.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR value 1 of x"), std::string::npos) << lines[0];
}

TEST(LogFileTest, NothingRecordedCreatesNoFile) {
  TempDir dir;
  {
    LogFamily family("test");
    family.Configure(SettingsIn(dir));
    // SetLevels is left out on purpose: even an error is dropped, and neither Configure nor the
    // destructor may create an empty file.
    family.Write(LogFileLevel::kError, "not recorded");
  }
  EXPECT_FALSE(fs::exists(dir / "app.log"));
}

TEST(LogFileTest, LeaveBringsEntryAlong) {
  LogFamily family("test");
  family.SetLevels({LogFileLevel::kLeave});
  EXPECT_TRUE(family.Enabled(LogFileLevel::kEnter));
  // A second call replaces the set instead of adding to it, so the entry level implied by the
  // leave goes away again.
  family.SetLevels({LogFileLevel::kInfo});
  EXPECT_FALSE(family.Enabled(LogFileLevel::kEnter));
}

TEST(LogFileTest, ScopeLogsEntryAndLeave) {
  TempDir dir;
  LogFamily family("test");
  family.Configure(SettingsIn(dir));
  family.SetLevels({LogFileLevel::kEnter, LogFileLevel::kLeave});
  {
    // The inner block ends the scope before Flush, so the leave line is already buffered. The
    // order is entry, "inner", leave, which puts the leave at index 2.
    LogScope scope(family, "AddPemFromFile /tmp/a.pem");
    family.Write(LogFileLevel::kEnter, "inner");
  }
  family.Flush();
  const auto lines = Lines(ReadFile(dir / "app.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("+     AddPemFromFile /tmp/a.pem"), std::string::npos);
  EXPECT_NE(lines[2].find("-     AddPemFromFile /tmp/a.pem"), std::string::npos);
}

TEST(LogFileTest, AppendsToExistingFileOrStartsAfresh) {
  for (bool append : {true, false}) {
    TempDir dir;
    WriteFile(dir / "app.log", "previous run\n");
    LogFamily family("test");
    LogFileSettings s = SettingsIn(dir);
    s.append = append;
    family.Configure(s);
    family.SetLevels({LogFileLevel::kInfo});
    family.Write(LogFileLevel::kInfo, "this run");
    family.Flush();
    const std::string content = ReadFile(dir / "app.log");
    // Searching backwards from position 0 is a prefix test, so this expects the old content at the
    // start exactly when append is set.
    EXPECT_EQ(content.rfind("previous run\n", 0) == 0, append) << content;
    EXPECT_NE(content.find("this run"), std::string::npos);
  }
}

// Runs `unzip` on an archive; returns its exit status.
int Unzip(const std::string& args) {
  const std::string cmd = "unzip " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST(LogFileTest, RotationKeepsFiveZipArchivesAndLosesNoLineBetweenThem) {
  TempDir dir;
  LogFamily family("test");
  LogFileSettings s = SettingsIn(dir);
  // Both values must be non-zero for rotation to happen. At some fifty bytes a line, a 1 KB file
  // holds around twenty lines.
  s.rotate_file_count = 5;
  s.rotate_file_size_kb = 1;
  family.Configure(s);
  family.SetLevels({LogFileLevel::kInfo});

  // About 20 KB: many more rotations than archives kept.
  const int kLines = 300;
  for (int i = 0; i < kLines; ++i) family.Write(LogFileLevel::kInfo, "line " + std::to_string(i) + " payload");
  family.Flush();

  std::vector<std::string> zips;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "app.log") zips.push_back(name);
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(zips.begin(), zips.end());
  EXPECT_EQ(zips, (std::vector<std::string>{"app.1.zip", "app.2.zip", "app.3.zip", "app.4.zip", "app.5.zip"}));
  EXPECT_LE(fs::file_size(dir / "app.log"), 1024u);

  // Oldest to newest: the archives and the live file hold consecutive lines.
  std::string joined;
  // Number 1 is the newest archive and 5 the oldest, so counting down and then adding the live
  // file joins the text in the order it was written.
  for (int n = 5; n >= 1; --n) {
    const std::string zip = dir / ("app." + std::to_string(n) + ".zip");
    ASSERT_EQ(Unzip("-t -qq '" + zip + "'"), 0) << zip;
    // Each archive gets its own folder, so the single member can be found without knowing its full
    // name. The folders appear only after the listing above, so they do not disturb it.
    const std::string out = dir / ("unpacked" + std::to_string(n));
    ASSERT_EQ(Unzip("-qq '" + zip + "' -d '" + out + "'"), 0);
    std::vector<fs::path> members{fs::directory_iterator(out), fs::directory_iterator()};
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].filename().string().rfind("app-", 0), 0u) << members[0];
    const std::string content = ReadFile(members[0].string());
    EXPECT_LE(content.size(), 1024u);
    joined += content;
  }
  joined += ReadFile(dir / "app.log");
  const std::regex number_re(R"( line (\d+) payload$)");
  // -1 means that no line has been seen yet. The first surviving number is not known in advance,
  // as the oldest archives were dropped; from there on each number must follow the one before.
  int previous = -1;
  for (const auto& line : Lines(joined)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, number_re)) << line;
    const int n = std::stoi(m[1]);
    if (previous >= 0) {
      EXPECT_EQ(n, previous + 1);
    }
    previous = n;
  }
  // Ending at 299 shows that the newest lines survived; the loop alone would not notice a missing
  // tail.
  EXPECT_EQ(previous, kLines - 1);
}

TEST(LogFileTest, FailedArchiveKeepsEveryLineInTheLog) {
  TempDir dir;
  WriteFile(dir / "not-a-folder", "x");
  LogFamily family("test");
  LogFileSettings s = SettingsIn(dir);
  // The path runs through a regular file, so the archive folder can never be created, whatever the
  // user's rights.
  s.archive_path = dir / "not-a-folder/archives/";
  s.rotate_file_count = 5;
  s.rotate_file_size_kb = 1;
  family.Configure(s);
  family.SetLevels({LogFileLevel::kInfo});

  ::testing::internal::CaptureStderr();
  // Sixty lines come to roughly 3 KB, well past the 1 KB limit, so archiving is due while lines
  // are still arriving.
  for (int i = 0; i < 60; ++i) family.Write(LogFileLevel::kInfo, "line " + std::to_string(i) + " payload");
  family.Flush();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("Unable to archive log file \"" + (dir / "app.log") + "\""), std::string::npos) << err;
  // Reported once, not once per rotation attempt.
  EXPECT_EQ(err.find("Unable to archive", err.find("Unable to archive") + 1), std::string::npos) << err;
  const auto lines = Lines(ReadFile(dir / "app.log"));
  // With no archive to move to, the live file must outgrow its limit and keep all sixty lines.
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_NE(lines.back().find("line 59 payload"), std::string::npos);
}

TEST(LogFileTest, UnwritableFolderIsReportedOnceAndNeverThrows) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  LogFamily family("test");
  LogFileSettings s;
  // A folder below a regular file cannot be created, even by root, which a test based on
  // permissions could not promise.
  s.destination_path = dir / "file/log/";
  s.custom_file_name = "app";
  family.Configure(s);
  family.SetLevels({LogFileLevel::kInfo});

  ::testing::internal::CaptureStderr();
  family.Write(LogFileLevel::kInfo, "a");
  family.Write(LogFileLevel::kInfo, "b");
  family.Flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Unable to create log folder \"" + (dir / "file/log/") + "\": ", 0), 0u) << err;
  // Two writes and a flush give several chances to fail; a single newline in the output proves one
  // report.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The flush rhythm, observed through the file: a line reaches it once the
// flush thread sees it has waited the family's time-out, not before.
TEST(LogFileTest, FlushThreadWritesBufferedLinesAfterTheTimeOut) {
  struct Case {
    int timeout_seconds;
    int still_buffered_after;  // seconds
  };
  // The pairs set the check times: with {1, 0} the line is examined at ages 0, 0 and 1 second,
  // with {60, 59} at 0, 59 and 60.
  for (const Case c : {Case{1, 0}, Case{60, 59}}) {
    SCOPED_TRACE(c.timeout_seconds);
    TempDir dir;
    LogFamily family("test");
    LogFileSettings s = SettingsIn(dir);
    s.auto_flush_timeout_seconds = c.timeout_seconds;
    family.Configure(s);
    family.SetLevels({LogFileLevel::kInfo});
    auto now = LogFamily::Clock::time_point{} + std::chrono::hours(1);
    // Captured by reference, so advancing the variable moves the family's time. The clock is set
    // before the write, so that the line's age is measured on it from the start.
    family.SetClockForTesting([&now] { return now; });

    family.Write(LogFileLevel::kInfo, "buffered line");
    family.RunFlushCycleForTesting();
    EXPECT_EQ(ReadIfExists(dir / "app.log"), "");

    now += std::chrono::seconds(c.still_buffered_after);
    family.RunFlushCycleForTesting();
    EXPECT_EQ(ReadIfExists(dir / "app.log"), "");

    // Brings the age to exactly the time-out, for example 59 + 1 = 60, so a line is due on
    // reaching the limit, not only after passing it.
    now += std::chrono::seconds(c.timeout_seconds - c.still_buffered_after);
    family.RunFlushCycleForTesting();
    EXPECT_NE(ReadIfExists(dir / "app.log").find("buffered line"), std::string::npos);
  }
}

TEST(LogFileTest, FlushThreadSurvivesAFailingClock) {
  TempDir dir;
  LogFamily family("test");
  family.Configure(SettingsIn(dir));
  family.SetLevels({LogFileLevel::kInfo});
  family.Write(LogFileLevel::kInfo, "kept");
  // Installed after the write, so the line is already buffered when the clock first throws, and
  // the exception arises in the flush thread.
  family.SetClockForTesting([]() -> LogFamily::Clock::time_point { throw std::runtime_error("clock broke"); });

  ::testing::internal::CaptureStderr();
  // Each call returns only once the thread has finished a cycle, so the second would not come back
  // if the exception had ended the thread.
  family.RunFlushCycleForTesting();
  family.RunFlushCycleForTesting();  // still alive
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Log test flush thread: clock broke"), std::string::npos) << err;
  // Rather than hold lines it cannot time, the thread writes them.
  EXPECT_NE(ReadFile(dir / "app.log").find("kept"), std::string::npos);
}

TEST(LogFileTest, ShutDownWritesTheBufferAndLaterLinesGoStraightToTheFile) {
  TempDir dir;
  LogFamily family("test");
  family.Configure(SettingsIn(dir));
  family.SetLevels({LogFileLevel::kInfo});
  family.Write(LogFileLevel::kInfo, "before");
  family.ShutDown();
  EXPECT_NE(ReadFile(dir / "app.log").find("before"), std::string::npos);
  // No flush follows this write: the line must be in the file as soon as Write returns.
  family.Write(LogFileLevel::kInfo, "after");
  EXPECT_NE(ReadFile(dir / "app.log").find("after"), std::string::npos);
}

TEST(LogFileTest, DestructionWritesTheBuffer) {
  TempDir dir;
  {
    // The block ends the family before the file is read, so the destructor is the only thing that
    // can have written the line.
    LogFamily family("test");
    family.Configure(SettingsIn(dir));
    family.SetLevels({LogFileLevel::kInfo});
    family.Write(LogFileLevel::kInfo, "last words");
  }
  EXPECT_NE(ReadFile(dir / "app.log").find("last words"), std::string::npos);
}

// Whether the family's clock, which it asks under its lock, is slow on
// this thread.
thread_local bool t_slow_clock = false;

// A thread holds the family's lock when another forks: the child finds the
// lock free and the buffer whole, and its lines reach the file through a
// flush thread of its own (the parent's is not there).
TEST(LogFileTest, AForkChildWritesWhileAThreadOfTheParentHeldTheLog) {
  TempDir dir;
  LogFamily family("test");
  family.Configure(SettingsIn(dir));
  family.SetLevels({LogFileLevel::kInfo});
  family.Write(LogFileLevel::kInfo, "parent started");  // the flush thread runs
  // Empties the buffer, so that the writer's line is the first one pending and Write has to ask
  // the clock for its age.
  family.Flush();  // the next line asks the clock
  std::atomic<bool> holding{false};
  family.SetClockForTesting([&holding] {
    // The flag belongs to one thread and is cleared as it is read, so only the writer's first
    // clock call sleeps. The flush thread and the forking thread get the time at once.
    if (std::exchange(t_slow_clock, false)) {
      holding = true;
      // Keeps the lock held long enough for the main thread to see the flag and reach the fork.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return LogFamily::Clock::now();
  });
  std::thread writer([&family] {
    t_slow_clock = true;
    family.Write(LogFileLevel::kInfo, "written while forking");
  });
  while (!holding) std::this_thread::yield();
  const pid_t child = ::fork();
  // The child leaves through _exit, which runs neither destructors nor exit handlers, so it must
  // flush by itself. Status 3 means that its line was missing from the file.
  if (child == 0) {
    ::alarm(10);  // a child left waiting ends as failed
    family.Write(LogFileLevel::kInfo, "child line");
    // Needs a running flush thread, which the child has only if its write started a new one;
    // otherwise the alarm ends the wait.
    family.RunFlushCycleForTesting();
    family.Flush();
    const std::string text = ReadIfExists(dir / "app.log");
    ::_exit(text.find("child line") != std::string::npos ? 0 : 3);
  }
  // Joined before the assertion, because a failing ASSERT returns from the test, and destroying a
  // joinable thread would terminate the process.
  writer.join();
  ASSERT_GT(child, 0);
  testing::ExpectExitedWithZero(child);
  // Each line once: the parent writes what it had buffered, the child
  // only its own.
  family.Flush();
  const std::string text = ReadIfExists(dir / "app.log");
  const auto count = [&text](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The line may have been in the buffer the child inherited; a count of 2 would mean both
  // processes wrote it.
  EXPECT_EQ(count("written while forking"), 1u) << text;
  EXPECT_EQ(count("child line"), 1u) << text;
}

TEST(LogFileTest, MainLogIsWrittenWhenTheProcessExits) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MainLog().Configure(SettingsIn(dir, "main"));
    MainLog().SetLevels({LogFileLevel::kInfo});
    KAVO_LOG(kInfo, "kavo-get terminate");
    // Unlike _exit, this runs exit handlers and static destructors, the path under test; hence no
    // Flush. It does not destroy local objects, so the child's TempDir leaves the folder for the
    // parent to read.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(ReadIfExists(dir / "main.log").find("info  kavo-get terminate\n"), std::string::npos);
}

TEST(LogFileTest, MainLogRecordsNothingUntilConfiguredAndResets) {
  TempDir dir;
  // The main log is shared by the whole process, so whatever an earlier test left in it is cleared
  // first.
  MainLog().ResetForTesting();
  EXPECT_TRUE(MainLog().Levels().empty());
  MainLog().Configure(SettingsIn(dir, "main"));
  MainLog().SetLevels({LogFileLevel::kWarning});
  KAVO_LOG(kWarning, "careful %", 42);
  {
    // Neither the entry nor the leave level is on, so the macro's optional stays empty and nothing
    // is logged at either end.
    KAVO_LOG_SCOPE("not traced at warning level %", 1);
  }
  // Replaces the warning level, so the warning inside the next scope is dropped, while the entry
  // comes along with the leave. That leaves three lines: the first warning, the entry and the
  // leave.
  MainLog().SetLevels({LogFileLevel::kLeave});
  {
    KAVO_LOG_SCOPE("GetCertificatesChainFromFingerprint %", "ab12");
    KAVO_LOG(kWarning, "not recorded");
  }
  MainLog().Flush();
  const auto lines = Lines(ReadFile(dir / "main.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("warn  careful 42"), std::string::npos);
  EXPECT_NE(lines[1].find("+     GetCertificatesChainFromFingerprint ab12"), std::string::npos);
  EXPECT_NE(lines[2].find("-     GetCertificatesChainFromFingerprint ab12"), std::string::npos);
  // Closes the file before the temporary folder goes and hands later tests a main log that records
  // nothing.
  MainLog().ResetForTesting();
  EXPECT_TRUE(MainLog().Levels().empty());
  // Default settings have an empty folder and an empty name, so only the extension remains.
  EXPECT_EQ(MainLog().FilePath(), ".log");
}

}  // namespace
}  // namespace kavo
