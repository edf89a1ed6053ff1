#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/loopback_socket.h"
#include "support/test_support.h"

namespace kavo::testing {
namespace {

// True when process `pid` has ended (gone, or a zombie waiting for a parent
// that is not us), polled for up to five seconds.
bool Ended(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void KillIfRunning(pid_t pid) {
  if (pid > 0 && !Ended(pid)) ::kill(pid, SIGKILL);
}

TEST(ChildProcessTest, StopEndsWhatTheChildStartedEvenWhenItIgnoresSigterm) {
  pid_t grandchild = -1;
  {
    // The shell and its background sleep both ignore SIGTERM: only the
    // SIGKILL to the whole group after the grace time ends them.
    ChildProcess shell({.argv = {"sh", "-c", "trap '' TERM; sleep 300 & echo $!; wait"}});
    grandchild = std::stoi(shell.WaitForOutput("^(\\d+)\n"));
    EXPECT_TRUE(shell.Running());
    shell.Stop(100);
    EXPECT_FALSE(shell.Running());
    EXPECT_EQ(shell.ExitCode(), 128 + SIGKILL);
  }
  EXPECT_TRUE(Ended(grandchild));
  KillIfRunning(grandchild);
}

TEST(ChildProcessTest, ChildDiesWithTheProcessThatStartedIt) {
  // A test process that crashes (here: SIGKILL) runs no destructor; its
  // server must go all the same.
  TempDir dir;
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    ::close(pids[0]);
    try {
      ChildProcess server({.argv = {"sleep", "300"}, .log_file = dir / "server.log"});
      const pid_t server_pid = server.pid();
      (void)!::write(pids[1], &server_pid, sizeof server_pid);
      ::raise(SIGKILL);
    } catch (const std::exception&) {
      ::_exit(1);
    }
  }
  ::close(pids[1]);
  pid_t server_pid = -1;
  ASSERT_EQ(::read(pids[0], &server_pid, sizeof server_pid), static_cast<ssize_t>(sizeof server_pid));
  ::close(pids[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test_process, &status, 0), test_process);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(Ended(server_pid)) << "the server outlived the test process";
  KillIfRunning(server_pid);
}

TEST(ChildProcessTest, EnvironmentFolderAndOutput) {
  TempDir dir;
  ScopedEnv removed("KAVO_CHILD_REMOVED", "present");
  ChildProcess child({.argv = {"sh", "-c", "echo \"[$KAVO_CHILD_SET][${KAVO_CHILD_REMOVED-unset}][$(pwd)]\"; exit 3"},
                      .env = {{"KAVO_CHILD_SET", "set"}, {"KAVO_CHILD_REMOVED", std::nullopt}},
                      .cwd = dir.str()});
  EXPECT_EQ(child.WaitForOutput("\\[.*\\]"), "[set][unset][" + dir.str() + "]");
  while (child.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(child.ExitCode(), 3);
}

TEST(ChildProcessTest, FailuresNameTheProgramAndQuoteItsOutput) {
  try {
    ChildProcess missing({.argv = {"kavo-no-such-program"}});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start kavo-no-such-program"), std::string::npos) << e.what();
  }

  ChildProcess quits({.argv = {"sh", "-c", "echo port taken; exit 1"}});
  try {
    quits.WaitForPort(FreeLoopbackPort());
    ADD_FAILURE() << "no error";
  } catch (const ChildExited& e) {
    EXPECT_NE(std::string(e.what()).find("exited (code 1)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("port taken"), std::string::npos) << e.what();
  }

  // A child that runs but never listens: a time-out, and the child stopped.
  ChildProcess silent({.argv = {"sleep", "300"}});
  try {
    silent.WaitForPort(FreeLoopbackPort(), 100);
    ADD_FAILURE() << "no error";
  } catch (const ChildExited& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("does not accept connections"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(silent.Running());
}

TEST(ChildProcessTest, StartOnFreePortTriesAnotherPortWhenTheServerQuits) {
  int calls = 0;
  ServerOnPort server = StartOnFreePort([&](int port) {
    // The first server behaves as one that found its port taken.
    if (++calls == 1) return ChildOptions{.argv = {"sh", "-c", "echo Address already in use; exit 1"}};
    return ChildOptions{.argv = {"/usr/bin/python3", "-c",
                                 "import socket, sys, time\n"
                                 "s = socket.socket()\n"
                                 "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                 "s.listen()\n"
                                 "time.sleep(300)\n",
                                 std::to_string(port)}};
  });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(AcceptsConnections(server.port));
  server.process->Stop();
  EXPECT_FALSE(AcceptsConnections(server.port));
}

}  // namespace
}  // namespace kavo::testing
