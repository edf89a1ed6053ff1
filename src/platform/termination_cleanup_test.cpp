/*
 * Each scenario runs in a forked child, since the signal under test ends the process that raises
 * it and the handlers and the slot table are process-wide. The test process then judges by the
 * wait status and by which files are left.
 */
#include "platform/termination_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace kavo {
namespace {

using ::kavo::testing::TempDir;
using ::kavo::testing::WriteFile;

// Runs `body` in a child process; its wait status.
int InChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A body that returns ends the child by _exit, so it never runs on into the rest of the test
    // program or the parent's TempDir destructor.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(TerminationCleanupTest, ASignalRemovesTheFilesAndStillEndsTheProcess) {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number);
    TempDir dir;
    const std::string key = dir / "key.pem";
    const std::string kept = dir / "kept.pem";
    WriteFile(key, "secret");
    WriteFile(kept, "handed to the user");
    const int status = InChild([&] {
      RemoveOnTerminationSignal(key);
      RemoveOnTerminationSignal(kept);
      KeepOnTerminationSignal(kept);
      ::raise(signal_number);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_FALSE(std::filesystem::exists(key));
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
}

TEST(TerminationCleanupTest, AnIgnoredSignalStaysIgnored) {
  TempDir dir;
  const std::string key = dir / "key.pem";
  WriteFile(key, "secret");
  const int status = InChild([&] {
    ::signal(SIGHUP, SIG_IGN);  // as under nohup
    // SIGHUP is no longer at its default action, so no handler is installed for it: the raise
    // returns and the child reaches its exit status 3.
    RemoveOnTerminationSignal(key);
    ::raise(SIGHUP);
    ::_exit(3);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(std::filesystem::exists(key));
}

// A fork child has its parent's table and handler: ended by the signal,
// it removes only what it registered itself.
TEST(TerminationCleanupTest, AForkChildEndedBySignalLeavesItsParentsFiles) {
  TempDir dir;
  const std::string parents = dir / "parent.pem";
  const std::string childs = dir / "child.pem";
  WriteFile(parents, "the parent's key");
  WriteFile(childs, "the child's key");
  const int status = InChild([&] {
    RemoveOnTerminationSignal(parents);
    const int child = InChild([&] {
      // The inherited slot carries the parent's process id, so this registration overwrites it in
      // the child's own copy of the table.
      RemoveOnTerminationSignal(childs);
      ::raise(SIGTERM);
    });
    // Checked before the outer child raises its own signal, which removes the parent's file; a
    // mismatch exits with 3 and so fails the WIFSIGNALED assertion below.
    if (!WIFSIGNALED(child) || std::filesystem::exists(childs) || !std::filesystem::exists(parents)) ::_exit(3);
    ::raise(SIGTERM);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_FALSE(std::filesystem::exists(parents));
}

}  // namespace
}  // namespace kavo
