/*
 * Checks the bytes that progress steps write to standard error and the texts they hand to the
 * logger, by capturing the streams and comparing whole strings. The tests share one fixture, which
 * resets the process-wide notifier, clock and open-line flag around each test and replaces the
 * clock with a counter the tests advance by hand. A step is usually started before the capture
 * begins, so that its name line stays out of the compared text. The later tests cover the quiet
 * notifier, the log texts, the cancel flag and the replacement of the notifier.
 */
#include "base/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/errors.h"
#include "base/logging.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProgressForTesting();
    ResetLoggerForTesting();
    // Must follow ResetProgressForTesting, which puts the real clock back.
    SetProgressClockForTesting([this] { return now_ms_; });
  }
  void TearDown() override {
    // The logger first: tests hand it callbacks on their own stack, and
    // replacing the notifier logs its destruction.
    ResetLoggerForTesting();
    // Also drops the clock callback, which holds a pointer to this fixture and must not outlive
    // it.
    ResetProgressForTesting();
  }

  // What a redraw of `text` writes: the cleared line, then the text.
  std::string Redraw(const std::string& text) const { return "\r" + Blank() + "\r\r" + text; }
  // Same formula as the notifier's constructor, so the expected text fits whatever terminal width
  // the tests run under.
  std::string Blank() const { return std::string(static_cast<size_t>(ConsoleWidth() - 2), ' '); }

  // Starts well above 200 because a new step's last display tick is 0: 10000 - 0 exceeds the
  // interval, so its first change is drawn at once.
  int64_t now_ms_ = 10000;
};

TEST_F(ProgressTest, StartingAStepPrintsItsNameAndNoProgressLineYet) {
  CaptureStderr();
  auto step = ProgressNotifier()->StartProgress("Building package x", "", -1);
  EXPECT_EQ(GetCapturedStderr(), "Building package x\n");

  CaptureStderr();
  // The constructor does not store the message, so the first Progress call inside StartProgress
  // sees a change and draws it. No position was given, hence the "..." ending.
  auto with_message = ProgressNotifier()->StartProgress("Signing", "Reading key", -1);
  EXPECT_EQ(GetCapturedStderr(), "Signing\n" + Redraw("  Reading key..."));
}

TEST_F(ProgressTest, RedrawsOnlyWhenSomethingChangedAndNotTooOften) {
  auto step = ProgressNotifier()->StartProgress("Download", "", -1);

  CaptureStderr();
  step->Progress("Downloading", 5, 10);
  step->Progress("Downloading", 5, 10);
  // With the interval long past, only the check for a change can hold back the next call.
  now_ms_ += 1000;
  step->Progress("Downloading", 5, 10);  // nothing changed
  EXPECT_EQ(GetCapturedStderr(), Redraw("  Downloading (5 of 10)"));

  struct Case {
    int64_t delay_ms;
    std::string expected;
  };
  // The interval test is strict: a difference of 200 draws nothing, 201 does. The maximum stays 10
  // because the -1 passed to SetProgress leaves the stored one alone.
  for (const Case& c : {Case{100, ""}, Case{200, ""}, Case{201, Redraw("  Downloading (7 of 10)")}}) {
    SCOPED_TRACE(c.delay_ms);
    auto s = ProgressNotifier()->StartProgress("Download", "", -1);
    s->Progress("Downloading", 5, 10);
    now_ms_ += c.delay_ms;
    CaptureStderr();
    s->SetProgress(7, -1);
    EXPECT_EQ(GetCapturedStderr(), c.expected);
    // The position is stored even when the redraw was skipped.
    EXPECT_EQ(dynamic_cast<DefaultProgressNotification&>(*s).current_progress(), 7);
    now_ms_ += 1000;
  }
}

TEST_F(ProgressTest, EndProgressLineEndsOnlyAnOpenLineAndOnlyOnce) {
  auto step = ProgressNotifier()->StartProgress("Hashing files", "", 2);
  CaptureStderr();
  EndProgressLine();  // nothing drawn yet
  step->Progress("a.exe", 1, 2);
  EndProgressLine();
  EndProgressLine();
  EXPECT_EQ(GetCapturedStderr(), Redraw("  a.exe (1 of 2)") + "\n");
}

TEST_F(ProgressTest, ShownMaximumAndStoredMaximum) {
  auto step = ProgressNotifier()->StartProgress("Step", "", -1);
  auto& console = dynamic_cast<DefaultProgressNotification&>(*step);

  CaptureStderr();
  // The message is still empty, so the line is two blanks of indent, then " (5 of -1)", as the
  // larger of -1 and -1 is shown.
  step->SetProgress(5, -1);  // never given a maximum
  EXPECT_EQ(GetCapturedStderr(), Redraw("   (5 of -1)"));

  now_ms_ += 300;
  step->Progress("Hashing", 1, 10);
  now_ms_ += 300;
  CaptureStderr();
  // Drawing comes before storing: the line shows max(10, 4) = 10, then 4 replaces the stored 10.
  step->Progress("Hashing", 2, 4);  // a smaller maximum shows the larger one...
  EXPECT_EQ(GetCapturedStderr(), Redraw("  Hashing (2 of 10)"));
  EXPECT_EQ(console.max_progress(), 4);  // ...and is then kept
  EXPECT_EQ(console.current_progress(), 2);
  EXPECT_EQ(console.message(), "Hashing");
}

TEST_F(ProgressTest, FinishPrintsDoneOnlyAfterAMessage) {
  auto step = ProgressNotifier()->StartProgress("Step", "", -1);
  CaptureStderr();
  step->Finish();
  EXPECT_EQ(GetCapturedStderr(), "");

  step->Progress("Hashing", -1, -1);
  CaptureStderr();
  // Finish ignores the redraw interval, so it writes although the clock has not moved. It clears
  // with a single carriage return after the blanks, so Redraw does not fit here.
  step->Finish();
  EXPECT_EQ(GetCapturedStderr(), "\r" + Blank() + "\r  Hashing Done\n");
}

// A name is printed with the parent's indent and progress with the step's own, so "innermost" has
// four blanks and its message six.
TEST_F(ProgressTest, NestedStepsIndentTwoBlanksPerLevel) {
  CaptureStderr();
  auto outer = ProgressNotifier()->StartProgress("outer", "", -1);
  auto inner = outer->StartProgress("inner", "", -1);
  auto innermost = inner->StartProgress("innermost", "", -1);
  innermost->Progress("working", 1, 2);
  innermost->Finish();
  EXPECT_EQ(GetCapturedStderr(),
            "outer\n  inner\n    innermost\n" + Redraw("      working (1 of 2)") + "\r" + Blank() +
                "\r      working Done\n");
  EXPECT_EQ(dynamic_cast<DefaultProgressNotification&>(*inner).indent(), "    ");
}

TEST_F(ProgressTest, ANewStepDoesNotRunIntoAnOpenProgressLine) {
  auto outer = ProgressNotifier()->StartProgress("outer", "", -1);
  auto first = outer->StartProgress("first", "", -1);
  first->Progress("halfway", 1, 2);
  // The destructor only logs, so the open-line flag stays set and the next StartProgress begins
  // with a line end.
  first.reset();  // dropped without Finish: its line stays
  CaptureStderr();
  auto second = outer->StartProgress("second", "", -1);
  EXPECT_EQ(GetCapturedStderr(), "\n  second\n");
}

TEST_F(ProgressTest, ControlCharactersNeverReachTheTerminal) {
  auto step = ProgressNotifier()->StartProgress("evil\x1b]0;title\x07", "", -1);
  CaptureStderr();
  // Escape, carriage return, line feed and the two-byte control U+009B each become one question
  // mark, while the accented letter passes. The literal is split so that "31" is not read as part
  // of the hex escape.
  step->Progress("file\x1b[2J\r\n\xc2\x9b" "31m caf\xc3\xa9", -1, -1);
  EXPECT_EQ(GetCapturedStderr(), Redraw("  file?[2J???31m caf\xc3\xa9..."));
}

TEST_F(ProgressTest, BlankLineFollowsTheWidthOfStandardOutput) {
  kavo::testing::TempDir dir;
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  const int width = ConsoleWidth();
  // Must be built while standard output is still the file: the constructor measures the width
  // once, and 80 - 2 gives 78 blanks.
  auto step = NewConsoleProgressNotifier();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(width, 80);
  EXPECT_EQ(dynamic_cast<DefaultProgressNotification&>(*step).blank_line(), std::string(78, ' '));
}

TEST_F(ProgressTest, QuietNotifierPrintsNothingAndHandsItsTextsToTheLogger) {
  SetProgressNotifier(NewQuietProgressNotifier());
  CaptureStderr();
  CaptureStdout();
  {
    auto step = ProgressNotifier()->StartProgress("Building package x", "", -1);
    auto inner = step->StartProgress("Zip write", "Packing", 3);
    inner->Progress("Packing", 1, 3);
    now_ms_ += 1000;
    // Reaches the quiet Progress through the virtual call in the inherited SetProgress.
    inner->SetProgress(2, -1);
    inner->Finish();
    step->Finish();
    EXPECT_EQ(dynamic_cast<DefaultProgressNotification&>(*inner).current_progress(), 2);
    EXPECT_EQ(dynamic_cast<DefaultProgressNotification&>(*inner).indent(), "    ");
  }
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");

  // With the console logger lowered to DEBUG the texts reach it.
  std::vector<std::string> logged;
  SetLoggerThreshold(LogLevel::kDebug);
  SetLoggerCallback([&](const std::string& m) { logged.push_back(m); });
  {
    auto step = ProgressNotifier()->StartProgress("Step", "Msg", -1);
    step->SetProgress(1, 2);
    step->Finish();
  }
  // "Step" comes from the quiet StartProgress, "Step: Msg" from the constructor, and the two "Msg"
  // from the initial Progress and from SetProgress, which repeats the stored message.
  EXPECT_EQ(logged, (std::vector<std::string>{"Step", "Step: Msg", "Msg", "Msg", "Step: Finish", "Step: destroy"}));
}

TEST_F(ProgressTest, ConsoleNotifierLogsItsLifeAtDebugLevel) {
  std::vector<std::string> logged;
  SetLoggerThreshold(LogLevel::kDebug);
  SetLoggerCallback([&](const std::string& m) { logged.push_back(m); });
  CaptureStderr();
  {
    auto step = ProgressNotifier()->StartProgress("Step", "Msg", -1);
    step->Finish();
  }
  GetCapturedStderr();
  // Unlike the quiet notifier, the console one logs neither the bare name nor its progress
  // messages.
  EXPECT_EQ(logged, (std::vector<std::string>{"Step: Msg", "Step: Finish", "Step: destroy"}));
}

TEST_F(ProgressTest, CancelFlagStopsTheOperationThatChecksIt) {
  auto step = ProgressNotifier()->StartProgress("Parsing Packages index", "", -1);
  EXPECT_FALSE(step->GetCanceled());
  EXPECT_NO_THROW(CheckCanceled(*step));

  // The join makes the relaxed store visible to the checks below.
  std::thread([&] { step->SetCanceled(true); }).join();
  EXPECT_TRUE(step->GetCanceled());
  try {
    CheckCanceled(*step);
    FAIL() << "no exception";
  } catch (const EKavoUserCanceled& e) {
    EXPECT_STREQ(e.what(), "Action canceled by user");
    EXPECT_STREQ(e.ClassName(), "EKavoUserCanceled");
  }
  // A step's flag is its own.
  EXPECT_FALSE(ProgressNotifier()->GetCanceled());
  step->SetCanceled(false);
  EXPECT_NO_THROW(CheckCanceled(*step));
}

TEST_F(ProgressTest, ProcessWideNotifierIsConsoleUntilReplaced) {
  // The reset in SetUp installed a console notifier, so the result does not depend on standard
  // error being a terminal.
  auto first = ProgressNotifier();
  EXPECT_EQ(first, ProgressNotifier());
  EXPECT_NE(dynamic_cast<DefaultProgressNotification*>(first.get()), nullptr);
  EXPECT_EQ(dynamic_cast<QuietProgressNotification*>(first.get()), nullptr);

  auto quiet = NewQuietProgressNotifier();
  SetProgressNotifier(quiet);
  EXPECT_EQ(ProgressNotifier(), quiet);

  ResetProgressForTesting();
  auto fresh = ProgressNotifier();
  // `quiet` is still held here, so the new notifier cannot have reused its address.
  EXPECT_NE(fresh, quiet);
  EXPECT_EQ(dynamic_cast<QuietProgressNotification*>(fresh.get()), nullptr);
}

}  // namespace
}  // namespace kavo
