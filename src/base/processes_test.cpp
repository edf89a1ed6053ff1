#include "base/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/logging.h"
#include "platform/descriptor_limit.h"
#include "platform/file_io.h"
#include "support/captured_logger_stream.h"
#include "support/loopback_socket.h"
#include "support/test_support.h"

extern char** environ;

namespace kavo {
namespace {

using testing::CapturedLoggerStream;
using testing::LoopbackPort;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::ScopedStdFile;
using testing::ThrownMessage;
using testing::TempDir;

void WriteScript(const std::string& path, const std::string& body) {
  testing::WriteFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Waits (up to a generous limit) for a file a child writes in the background.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}


class ProcessesTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ / name;
    WriteScript(path, body);
    return path;
  }
  TempDir dir_;
};

TEST_F(ProcessesTest, CapturesOutputErrorsAndExitCode) {
  const std::string tool = Script("tool", "printf out; printf err >&2; exit 3\n");
  const ProcessResult merged = RunProcess({tool});
  EXPECT_NE(merged.output.find("out"), std::string::npos);
  EXPECT_NE(merged.output.find("err"), std::string::npos);
  EXPECT_EQ(merged.exit_code, 3);
  EXPECT_FALSE(merged.timed_out);
  EXPECT_FALSE(merged.signaled);

  ProcessOptions separate;
  separate.merge_stderr = false;
  const ProcessResult split = RunProcess({tool}, separate);
  EXPECT_EQ(split.output, "out");
  EXPECT_EQ(split.error_output, "err");
  EXPECT_EQ(split.exit_code, 3);
}

TEST_F(ProcessesTest, ArgumentsReachTheChildUnchanged) {
  // Each word stays one argument: nothing a shell would act on is acted on.
  const std::string marker = dir_ / "injected";
  const StringArray words = {"a b", "\"quoted\"", "; touch " + marker, "$(touch " + marker + ")", "`id`", "", "*"};
  StringArray argv = {Script("echo-args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n")};
  argv.insert(argv.end(), words.begin(), words.end());
  const ProcessResult result = RunProcess(argv);
  std::string expected;
  for (const std::string& word : words) expected += "[" + word + "]\n";
  EXPECT_EQ(result.output, expected);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessesTest, FeedsStandardInputAndStreamsOutput) {
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  ProcessOptions options;
  options.input = big;
  std::string streamed;
  options.on_output = [&](std::string_view chunk) { streamed.append(chunk); };
  const ProcessResult result = RunProcess({"cat"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output.size(), big.size());
  EXPECT_TRUE(result.output == big);
  EXPECT_TRUE(streamed == big);

  // Without input the child reads an empty standard input at once.
  EXPECT_EQ(RunProcess({"cat"}).output, "");
}

TEST_F(ProcessesTest, ChildThatIgnoresItsInputDoesNotBreakTheRun) {
  // Writing into a pipe nobody reads must neither raise SIGPIPE here nor hang.
  ProcessOptions options;
  options.input = std::string(4 << 20, 'y');
  const ProcessResult result = RunProcess({Script("ignore", "exit 0\n")}, options);
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ProcessesTest, TimeOutKillsTheChild) {
  const std::string pid_file = dir_ / "pid";
  // The background sleep keeps the output pipe open after the child dies:
  // the run must still end when the child is killed.
  const std::string slow = Script("slow", "echo $$ > '" + pid_file + "'\nsleep 5 &\necho started\nexec sleep 30\n");
  ProcessOptions options;
  options.timeout_ms = 300;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = RunProcess({slow}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(result.timed_out);
  EXPECT_TRUE(result.signaled);
  EXPECT_EQ(result.exit_code, 128 + SIGKILL);
  EXPECT_EQ(result.output, "started\n");
  const pid_t pid = std::stoi(ReadFile(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessesTest, SharedTerminalGivesTheChildOurStandardFiles) {
  // Our standard files are files the test can recognise (under a test
  // runner, standard input may itself be /dev/null).
  const std::string in_file = dir_ / "keyboard";
  testing::WriteFile(in_file, "typed\n");
  const std::string out_file = dir_ / "screen";
  const std::string err_file = dir_ / "errors";
  const std::string record = dir_ / "stdin-of-child";
  const std::string tool = Script("interactive", "readlink /proc/self/fd/0 > '" + record +
                                                      "'\nread line\necho \"got $line\"\necho oops >&2\nexit 5\n");
  ProcessResult shared;
  {
    ScopedStdFile in(STDIN_FILENO, in_file, O_RDONLY);
    ScopedStdFile out(STDOUT_FILENO, out_file, O_WRONLY | O_CREAT | O_TRUNC);
    ScopedStdFile err(STDERR_FILENO, err_file, O_WRONLY | O_CREAT | O_TRUNC);
    ProcessOptions options;
    options.share_terminal = true;
    options.input = "ignored";
    shared = RunProcess({tool}, options);
  }
  EXPECT_EQ(ReadFile(record), in_file + "\n");
  EXPECT_EQ(ReadFile(out_file), "got typed\n");
  EXPECT_EQ(ReadFile(err_file), "oops\n");
  EXPECT_EQ(shared.output, "");
  EXPECT_EQ(shared.error_output, "");
  EXPECT_EQ(shared.exit_code, 5);

  // Without it the child reads /dev/null and its output is captured.
  const ProcessResult captured = RunProcess({tool});
  EXPECT_EQ(ReadFile(record), "/dev/null\n");
  EXPECT_EQ(captured.output, "got \noops\n");
}

TEST_F(ProcessesTest, OutputIsBounded) {
  ProcessOptions options;
  options.max_output = 4096;
  options.merge_stderr = false;
  // Up to the bound, standard output and error together, the run is whole.
  const ProcessResult full = RunProcess({Script("full", "head -c 4000 /dev/zero; head -c 96 /dev/zero >&2\n")}, options);
  EXPECT_EQ(full.output.size() + full.error_output.size(), 4096u);

  // One byte more, or a child that never stops writing, ends the run: the
  // child is killed, nothing is left running.
  const std::string pid_file = dir_ / "pid";
  for (const std::string& body : {std::string("head -c 4000 /dev/zero; head -c 97 /dev/zero >&2\n"),
                                  "echo $$ > '" + pid_file + "'\nexec yes\n"}) {
    const std::string message = ThrownMessage<EProcess>([&] { RunProcess({Script("writer", body)}, options); });
    EXPECT_NE(message.find("wrote more than 4096 bytes"), std::string::npos) << message;
    EXPECT_NE(message.find(dir_ / "writer"), std::string::npos) << message;
  }
  const pid_t pid = std::stoi(ReadFile(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessesTest, ChildEndedBySignalReportsIt) {
  const ProcessResult result = RunProcess({Script("self-kill", "kill -TERM $$\n")});
  EXPECT_TRUE(result.signaled);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
}

TEST_F(ProcessesTest, StartFailuresNameTheProgram) {
  EXPECT_NE(ThrownMessage<EProcess>([] { RunProcess({"kavo-no-such-program-4711"}); }).find("kavo-no-such-program-4711"),
            std::string::npos);
  const std::string plain = dir_ / "not-executable";
  testing::WriteFile(plain, "data");
  EXPECT_NE(ThrownMessage<EProcess>([&] { RunProcess({plain}); }).find(plain), std::string::npos);
  const std::string missing = dir_ / "missing";
  ProcessOptions options;
  options.working_dir = missing;
  const std::string message = ThrownMessage<EProcess>([&] { RunProcess({"true"}, options); });
  EXPECT_NE(message.find(missing), std::string::npos) << message;
  EXPECT_NE(ThrownMessage<EProcess>([] { RunProcess({}); }), "(nothing thrown)");
}

TEST_F(ProcessesTest, WorkingFolders) {
  const std::string sub = dir_ / "sub";
  std::filesystem::create_directories(sub);
  const std::string here = std::filesystem::canonical(sub).string();
  ProcessOptions options;
  options.working_dir = sub;
  EXPECT_EQ(RunProcess({"pwd", "-P"}, options).output, here + "\n");

  // RunCommandOutput with a switch runs in the program's own folder.
  const std::string tool = sub + "/where";
  WriteScript(tool, "pwd -P; echo oops >&2; exit 4\n");
  const ProcessResult in_folder = RunCommandOutput({tool}, "1", 0);
  EXPECT_EQ(in_folder.output, here + "\noops\n");
  EXPECT_EQ(in_folder.exit_code, 4);
  const ProcessResult in_place = RunCommandOutput({tool}, "", 0);
  EXPECT_EQ(in_place.output, std::filesystem::current_path().string() + "\noops\n");
  // A program named by a path relative to our folder ("sub/where" from the
  // test folder) still runs, in its own folder.
  ProcessResult from_relative;
  std::string relative_error;
  {
    testing::ScopedCurrentDir in_test_folder(dir_.path());
    try {
      from_relative = RunCommandOutput({"sub/where"}, "1", 0);
    } catch (const EProcess& e) {
      relative_error = e.Message();
    }
  }
  EXPECT_EQ(relative_error, "");
  EXPECT_EQ(from_relative.output, here + "\noops\n");
  EXPECT_EQ(from_relative.exit_code, 4);

  ProcessResult timed = RunCommandOutput({"sleep", "30"}, "", 100);
  EXPECT_TRUE(timed.timed_out);
}

// Once the process raised its descriptor limit (it serves), a child starts
// with the soft limit the process started with, and otherwise as before:
// its standard files, folder, arguments, status and start failures. Where
// the limit could be raised, this runs the start that sets it (the same
// cases run above without it); elsewhere, the usual start.
TEST_F(ProcessesTest, AfterARaiseOfTheDescriptorLimitAChildStartsWithTheFirstOne) {
  rlimit started{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &started), 0);
  RaiseDescriptorLimit();
  const rlim_t expected = DescriptorLimitForChildren().value_or(started.rlim_cur);
  EXPECT_EQ(RunProcess({"sh", "-c", "ulimit -Sn"}).output, std::to_string(expected) + "\n");

  ProcessOptions options;
  options.input = "in";
  options.merge_stderr = false;
  options.working_dir = dir_.path();
  const ProcessResult result =
      RunProcess({Script("tool", "cat; printf ' %s' \"$1\"; pwd -P >&2; exit 3\n"), "a b"}, options);
  EXPECT_EQ(result.output, "in a b");
  EXPECT_EQ(result.error_output, std::filesystem::canonical(dir_.path()).string() + "\n");
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(RunProcess({"cat"}).output, "");
  EXPECT_TRUE(RunProcess({Script("self-kill", "kill -TERM $$\n")}).signaled);
  EXPECT_NE(ThrownMessage<EProcess>([] { RunProcess({"kavo-no-such-program-4711"}); }).find("No such file"),
            std::string::npos);
  const std::string plain = dir_ / "not-executable";
  testing::WriteFile(plain, "data");
  EXPECT_NE(ThrownMessage<EProcess>([&] { RunProcess({plain}); }).find(plain), std::string::npos);
  options.working_dir = dir_ / "missing";
  EXPECT_NE(ThrownMessage<EProcess>([&] { RunProcess({"true"}, options); }).find("missing"), std::string::npos);
}

TEST_F(ProcessesTest, FindExecutableOnPath) {
  const std::string bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  WriteScript(bin + "/kavo-tool", "exit 0\n");
  testing::WriteFile(bin + "/kavo-data", "not a program");
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  EXPECT_EQ(FindExecutableOnPath("kavo-tool"), bin + "/kavo-tool");
  EXPECT_EQ(FindExecutableOnPath("kavo-data"), "");
  EXPECT_EQ(FindExecutableOnPath("kavo-absent"), "");
  EXPECT_EQ(FindExecutableOnPath(bin + "/kavo-tool"), bin + "/kavo-tool");
  EXPECT_EQ(FindExecutableOnPath(""), "");
}

TEST_F(ProcessesTest, ProcessExistsMatchesTheProgramNameIgnoringCase) {
  const std::string name = "Kavo-Probe-" + std::to_string(::getpid());
  const std::string link = dir_ / name;
  std::filesystem::create_symlink(FindExecutableOnPath("sleep"), link);
  EXPECT_FALSE(ProcessExists(name));

  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(link.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, link.c_str(), nullptr, nullptr, argv, environ), 0);
  // The kernel fills in the new command line a moment after the spawn returns.
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = ProcessExists(name);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(ProcessExists("kavo-probe-" + std::to_string(::getpid())));
  EXPECT_FALSE(ProcessExists(name + "x"));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(ProcessExists(name));
}

TEST(WaitForConnectionTest, ListeningPortConnects) {
  CapturedLoggerStream log;
  LoopbackPort listener(LoopbackPort::Mode::kListening);
  const int fd = testing::StartNonBlockingConnect(listener.port());
  EXPECT_TRUE(WaitForConnection(fd, 5000));
  EXPECT_TRUE(WaitForConnection(fd, -1));
  ::close(fd);
  EXPECT_EQ(log.Text(), "");
}

TEST(WaitForConnectionTest, RefusedPortFailsWithoutMessage) {
  CapturedLoggerStream log;
  LoopbackPort closed(LoopbackPort::Mode::kRefusing);
  const int fd = testing::StartNonBlockingConnect(closed.port());
  EXPECT_FALSE(WaitForConnection(fd, 5000));
  ::close(fd);
  EXPECT_EQ(log.Text(), "");
}

TEST(WaitForConnectionTest, SocketThatNeverBecomesWritableTimesOut) {
  CapturedLoggerStream log;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  // Fill the buffers: with nobody reading, the socket stays unwritable.
  const std::string block(65536, 'z');
  while (::send(pair[0], block.data(), block.size(), MSG_NOSIGNAL) > 0) {
  }
  EXPECT_FALSE(WaitForConnection(pair[0], 0));
  EXPECT_FALSE(WaitForConnection(pair[0], 50));
  EXPECT_EQ(log.Text(), "WaitForConnection: fpselect() timeout\nWaitForConnection: fpselect() timeout\n");
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(WaitForConnectionTest, InvalidSocketIsAFailedWait) {
  // A closed or negative handle fails the wait at once, with the message of
  // a failed descriptor wait, even without a time-out.
  CapturedLoggerStream log;  // opened first, so it cannot reuse the closed number
  SetLoggerThreshold(LogLevel::kWarning);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[0]);
  ::close(pair[1]);
  const int closed = pair[0];
  struct Case {
    const char* name;
    int socket;
    int timeout_ms;
  };
  const Case cases[] = {
      {"closed, no time-out", closed, -1},
      {"closed, with time-out", closed, 50},
      {"negative, no time-out", -1, -1},
      {"negative, no wait", -1, 0},
  };
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_FALSE(WaitForConnection(c.socket, c.timeout_ms)) << c.name;
    expected += "error within fpselect: " + ErrnoText(EBADF) + "\n";
  }
  EXPECT_EQ(log.Text(), expected);
}

TEST(LoggerPlainTest, PrintsTheMessageAloneFromTheThreshold) {
  CapturedLoggerStream log;
  SetLoggerThreshold(LogLevel::kWarning);
  LoggerPlain("hidden", LogLevel::kInfo);
  LoggerPlain("shown", LogLevel::kWarning);
  LoggerPlain("also shown", LogLevel::kCritical);
  EXPECT_EQ(log.Text(), "shown\nalso shown\n");
}

class DesktopOpenerTest : public ProcessesTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(bin_); }
  // A fake opener that records its arguments, one per line.
  void FakeOpener(const std::string& name) {
    WriteScript(bin_ + "/" + name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record_ + ".tmp'\n" +
                                       "mv '" + record_ + ".tmp' '" + record_ + "'\n");
  }
  const std::string bin_ = dir_ / "bin";
  const std::string record_ = dir_ / "record";
};

TEST_F(DesktopOpenerTest, OpenerChoice) {
  ScopedEnv path("PATH", bin_);
  EXPECT_TRUE(DesktopOpenerCommand("doc").empty());
  FakeOpener("gnome-open");
  EXPECT_EQ(DesktopOpenerCommand("doc"), (StringArray{bin_ + "/gnome-open", "doc"}));
  FakeOpener("kfmclient");
  EXPECT_EQ(DesktopOpenerCommand("doc"), (StringArray{bin_ + "/kfmclient", "exec", "doc"}));
  FakeOpener("xdg-open");
  EXPECT_EQ(DesktopOpenerCommand("doc"), (StringArray{bin_ + "/xdg-open", "doc"}));
}

TEST_F(DesktopOpenerTest, OpensTheDocumentAfterTheDelay) {
  FakeOpener("xdg-open");
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  const std::string document = dir_ / "my report; $(id).html";
  OpenDocumentDelayed(document, 0);
  ASSERT_TRUE(WaitForFile(record_));
  EXPECT_EQ(ReadFile(record_), document + "\n");
}

// The opener runs in the environment of the call: the thread that waits
// reads nothing of the process's own, which the caller may change
// meanwhile.
TEST_F(DesktopOpenerTest, TheOpenerGetsTheEnvironmentOfTheCall) {
  WriteScript(bin_ + "/xdg-open", "printf '%s\\n' \"$MARK\" > '" + record_ + ".tmp'\nmv '" + record_ + ".tmp' '" +
                                      record_ + "'\n");
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  ScopedEnv mark("MARK", "at the call");
  OpenDocumentDelayed("doc", 200);
  ScopedEnv later("MARK", "changed after");
  ASSERT_TRUE(WaitForFile(record_));
  EXPECT_EQ(ReadFile(record_), "at the call\n");
}

TEST_F(DesktopOpenerTest, BlankDocumentIsNotOpened) {
  FakeOpener("xdg-open");
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  OpenDocumentDelayed(" \t\r\n", 0);
  // A blank document returns before the delay; give the thread ample time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace kavo
