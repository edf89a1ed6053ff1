/*
 * Checks the mapping of level words, the set-up of a log family from words, names and folders, the
 * folder test and the console logger. Several tests walk a table of cases and put the row's input
 * in the failure message. The main log and the console logger are process-wide, so the two
 * fixtures put them back between tests. Standard output and standard error are caught with
 * GoogleTest's capture calls.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "platform/errors.h"
#include "support/test_support.h"

namespace kavo {

// GoogleTest finds PrintTo through the argument's type, so it stands outside the unnamed
// namespace; a failed comparison then shows the levels as text.
void PrintTo(const LogFileLevels& levels, std::ostream* os) { *os << "{" << LogFileLevelsText(levels) << "}"; }

namespace {

using ::kavo::testing::ReadFile;
using ::kavo::testing::TempDir;
using ::kavo::testing::WriteFile;
using L = LogFileLevel;

// Written out again because the set in logging.cpp is local to that file; a change there has to be
// made here too.
const LogFileLevels kErrorSet = {L::kError, L::kLastError, L::kException, L::kExceptionOS, L::kDDDError};

TEST(LogLevelsFromWordTest, EachWordSelectsItsSet) {
  struct Case {
    std::string word;
    std::optional<LogFileLevels> expected;
  };
  const std::vector<Case> cases = {
      {"trace", LogFileLevels::All()},
      {"debug", LogFileLevels::All().Without(L::kTrace).Without(L::kExceptionOS)},
      {"info",
       LogFileLevels{L::kInfo, L::kWarning, L::kError, L::kLastError, L::kException, L::kExceptionOS, L::kDDDError}},
      {"warning", LogFileLevels{L::kWarning, L::kError, L::kLastError, L::kException, L::kExceptionOS, L::kDDDError}},
      {"critical", LogFileLevels{L::kError, L::kLastError, L::kException}},
      // Words are matched exactly; anything else records errors and exceptions.
      {"Debug", kErrorSet},
      {"error", kErrorSet},
      {"verbose", kErrorSet},
      {" info", kErrorSet},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = LogLevelsFromWord(c.word);
    // Stops the test on a mismatch, so that *c.expected below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.word;
    if (got) {
      EXPECT_EQ(LogFileLevelsText(*got), LogFileLevelsText(*c.expected)) << c.word;
    }
  }
}

class SetupLoggingTest : public ::testing::Test {
 protected:
  // The main log outlives a test, so levels and paths set in one would reach the next.
  void TearDown() override { MainLog().ResetForTesting(); }
  TempDir base_;
};

TEST_F(SetupLoggingTest, WordFileNameAndFolderDecideLevelsPlaceAndRhythm) {
  const std::string base = base_.str();
  const std::string exe = ExecutableName();
  // Equal to none of the word sets, so the row with the empty word proves that the levels were
  // left alone.
  const LogFileLevels preset = {L::kInfo, L::kDebug};
  struct Case {
    std::string word;
    std::string file_name;
    std::string folder;
    std::optional<LogFileLevels> levels;  // nullopt: left as they were
    std::string destination;
    std::string file;
    int flush_seconds;
  };
  const std::vector<Case> cases = {
      {"debug", "", "", LogLevelsFromWord("debug"), base + "/log/", exe, 1},
      {"Debug", "", "", kErrorSet, base + "/log/", exe, 60},
      {"info", "peercache", "", LogLevelsFromWord("info"), base + "/log/", "peercache", 60},
      {"", "", "", std::nullopt, base + "/log/", exe, 60},
      {"warning", base + "/elsewhere/custom.log", "", LogLevelsFromWord("warning"), base + "/elsewhere/", "custom",
       60},
      {"critical", "peercache.log", base + "/given", LogLevelsFromWord("critical"), base + "/given/", "peercache",
       60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("word=" + c.word + " file=" + c.file_name + " folder=" + c.folder);
    LogFamily family("test");
    family.SetLevels(preset);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SetupLogging(family, c.word, c.file_name, c.folder, base), c.word);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(family.Levels(), c.levels.value_or(preset));
    const LogFileSettings s = family.Settings();
    EXPECT_EQ(s.destination_path, c.destination);
    EXPECT_EQ(s.archive_path, c.destination);
    EXPECT_EQ(s.custom_file_name, c.file);
    EXPECT_EQ(s.rotate_file_count, 5);
    EXPECT_EQ(s.rotate_file_size_kb, 4096);
    EXPECT_TRUE(s.append);
    EXPECT_EQ(s.auto_flush_timeout_seconds, c.flush_seconds);
    EXPECT_EQ(family.FilePath(), c.destination + c.file + ".log");
    if (c.word == "debug") {
      EXPECT_EQ(err, "[DEBUG] Logging test with level=debug to " + c.destination + c.file + ".log\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // Setting up creates nothing; the folder appears with the first line.
  EXPECT_FALSE(std::filesystem::exists(base + "/log"));
}

TEST_F(SetupLoggingTest, UnwritableFolderFallsBackToTheSystemLogFolder) {
  WriteFile(base_ / "file", "x");
  LogFamily family("test");
  // Looking up "file/log" fails with ENOTDIR, since "file" is a regular file; only ENOENT would
  // let the search climb to the writable base folder. The expected folder depends on the machine,
  // so it is asked for instead of written out.
  SetupLogging(family, "info", "", base_ / "file/log", base_.str());
  EXPECT_EQ(family.Settings().destination_path, SystemLogFolder());
  EXPECT_TRUE(IsFolderWritable(SystemLogFolder()));
}

TEST_F(SetupLoggingTest, LinesOfEnabledLevelsReachTheFileInTheBaseLogFolder) {
  SetupLogging(MainLog(), "info", "", "", base_.str());
  KAVO_LOG(kInfo, "kavo-get start %", 1);
  KAVO_LOG(kDebug, "not recorded at info");
  // At "info" the automatic flush comes every 60 seconds, so without this call the line could
  // still be missing from the file when it is read.
  MainLog().Flush();
  const std::string content = ReadFile(base_ / ("log/" + ExecutableName() + ".log"));
  EXPECT_NE(content.find("info  kavo-get start 1\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("not recorded"), std::string::npos) << content;
}

TEST_F(SetupLoggingTest, CommandLineOptionSetsTheMainLog) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  // The value may follow as the next argument, stick to the short option or come after "=", where
  // double quotes are dropped. Of two settings the last wins. Option names are case-sensitive, and
  // a short option without a value counts as absent.
  const std::vector<Case> cases = {
      {{"search", "-l", "debug"}, "debug"},
      {{"-ldebug", "search"}, "debug"},
      {{"--loglevel=info"}, "info"},
      {{"--loglevel=\"warning\""}, "warning"},
      {{"-l=critical"}, "critical"},
      // A path, no option.
      {{"/loglevel=critical"}, ""},
      {{"--loglevel=info", "--loglevel=debug"}, "debug"},
      // After a script, the script's.
      {{"tool.py", "--loglevel=debug"}, ""},
      {{"--LogLevel=debug"}, ""},
      {{"-L", "debug"}, ""},
      // Short options take the "-" form only: an absolute path is no option.
      {{"build-package", "/lib/x"}, ""},
      {{"/ldebug"}, ""},
      {{"search", "-l"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // An empty word leaves the levels unchanged, so without a reset those of the previous row
    // would fail the check below.
    MainLog().ResetForTesting();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SetupLoggingFromCmdLine(c.args, base_.str()), c.word);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(MainLog().Levels(), LogLevelsFromWord(c.word).value_or(LogFileLevels{}));
    EXPECT_EQ(MainLog().FilePath(), base_.str() + "/log/" + ExecutableName() + ".log");
  }
}

TEST_F(SetupLoggingTest, DebugLineNamesTheMainLogClass) {
  ::testing::internal::CaptureStderr();
  SetupLoggingFromCmdLine({"-l", "debug"}, base_.str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[DEBUG] Logging TSynLog with level=debug to " + base_.str() + "/log/" + ExecutableName() + ".log\n");
}

TEST(IsFolderWritableTest, ExistingOrCreatableFoldersOnly) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  struct Case {
    std::string folder;
    bool writable;
  };
  // In order: an existing folder, two missing levels below one, a regular file, and a path that
  // runs through that file. The last is refused even though the folder above the file is writable.
  const std::vector<Case> cases = {
      {dir.str(), true},
      {dir / "new/deeper", true},
      {dir / "file", false},
      {dir / "file/sub", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFolderWritable(c.folder), c.writable) << c.folder;
}

class ConsoleLoggerTest : public ::testing::Test {
 protected:
  // Reset before as well as after, so a test does not depend on what ran earlier in the process.
  void SetUp() override { ResetLoggerForTesting(); }
  void TearDown() override { ResetLoggerForTesting(); }
};

TEST_F(ConsoleLoggerTest, PrintsFromWarningUpOnStandardOutput) {
  struct Case {
    LogLevel level;
    bool printed;
  };
  const std::vector<Case> cases = {
      {LogLevel::kDebug, false},  {LogLevel::kInfo, false},     {LogLevel::kWarning, true},
      {LogLevel::kError, true},   {LogLevel::kCritical, true},
  };
  const std::regex line_re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[([A-Z]+)\] the message\n$)");
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    Logger("the message", c.level);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (!c.printed) {
      EXPECT_EQ(out, "") << LogLevelName(c.level);
      continue;
    }
    // The match holds iterators into out, which therefore has to be a named string that lives as
    // long.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line_re)) << out;
    EXPECT_EQ(m[1].str(), LogLevelName(c.level));
  }
}

TEST_F(ConsoleLoggerTest, ControlCharactersOfTheMessageAreShownAsQuestionMarks) {
  ::testing::internal::CaptureStdout();
  // The escape character and the carriage return each become "?". The last two bytes are the UTF-8
  // form of one control character, U+009B, and give a single "?". The final line end is added
  // after the replacement and stays.
  Logger("file \x1b[2J\rname\xc2\x9b", LogLevel::kError);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.ends_with(" [ERROR] file ?[2J?name?\n")) << out;
}

TEST_F(ConsoleLoggerTest, ThresholdCallbackAndStreamCanBeChanged) {
  SetLoggerThreshold(LogLevel::kDebug);
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* memory = open_memstream(&buffer, &size);
  ASSERT_NE(memory, nullptr);
  SetLoggerStream(memory);
  ::testing::internal::CaptureStdout();
  Logger("debug text", LogLevel::kDebug);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // open_memstream sets buffer and size only on a flush or close; the buffer stays valid after the
  // close and is the caller's to free.
  std::fclose(memory);
  EXPECT_NE(std::string(buffer, size).find(" [DEBUG] debug text\n"), std::string::npos);
  std::free(buffer);
  // Back to standard output, so that the empty capture below is due to the callback and not to the
  // redirected stream.
  SetLoggerStream(nullptr);

  std::vector<std::string> received;
  SetLoggerCallback([&](const std::string& message) { received.push_back(message); });
  ::testing::internal::CaptureStdout();
  Logger("to the callback", LogLevel::kError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(received, std::vector<std::string>{"to the callback"});

  ResetLoggerForTesting();
  EXPECT_EQ(LoggerThreshold(), LogLevel::kWarning);
  EXPECT_FALSE(LoggerEnabled(LogLevel::kInfo));
}

TEST_F(ConsoleLoggerTest, FailedWriteRaisesInOutError) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  SetLoggerStream(full);
  // /dev/full accepts the open but refuses written data with ENOSPC; a short line sits in the
  // buffer first, so the error appears at the flush.
  EXPECT_THROW(Logger("lost", LogLevel::kError), EInOutError);
  // Restored before the close, so the logger does not keep a closed stream.
  SetLoggerStream(nullptr);
  std::fclose(full);
}

}  // namespace
}  // namespace kavo
