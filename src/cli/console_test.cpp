// A line written in two parts (ConsoleWrite, then ConsoleWriteLine) lands
// on the console stream as one line, coloured only on a terminal.

#include "cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace kavo {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    SetConsoleStreamsForTesting(out_, err_);
  }
  void TearDown() override {
    SetConsoleJsonMode(false);
    SetConsoleStreamsForTesting(nullptr, nullptr);
    std::fclose(out_);
    std::fclose(err_);
  }

  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST_F(ConsoleTest, OpenLineIsFinishedByTheNextLine) {
  ConsoleWrite("Checking x", ConsoleColor::kLightGray);
  ConsoleWriteLine(" (size: 1 KB)", ConsoleColor::kLightGray);
  EXPECT_EQ(testing::TakeContent(out_), "Checking x (size: 1 KB)\n");

  // With JSON output the console text goes to standard error.
  SetConsoleJsonMode(true);
  ConsoleWrite("Checking y");
  ConsoleWriteLine("");
  EXPECT_EQ(testing::TakeContent(out_), "");
  EXPECT_EQ(testing::TakeContent(err_), "Checking y\n");
}

TEST_F(ConsoleTest, ColoursOnATerminalOnly) {
  const int main_fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(main_fd, 0);
  ASSERT_EQ(::grantpt(main_fd), 0);
  ASSERT_EQ(::unlockpt(main_fd), 0);
  std::FILE* terminal = std::fopen(::ptsname(main_fd), "w");
  ASSERT_NE(terminal, nullptr);
  SetConsoleStreamsForTesting(terminal, err_);
  ConsoleWrite("grey", ConsoleColor::kLightGray);
  ConsoleWriteLine("plain");
  std::fclose(terminal);
  SetConsoleStreamsForTesting(out_, err_);

  // The two writes may arrive in two reads; with the terminal's other end
  // closed, a read past the last byte fails (EIO) or gives 0.
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = ::read(main_fd, buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(n));
  ::close(main_fd);
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(written, "\x1b[37mgrey\x1b[0mplain\r\n");
}

}  // namespace
}  // namespace kavo
