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

// What a terminal receives for a grey text and a plain one.
std::string WrittenToTerminal() {
  const int main_fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(main_fd, 0);
  if (main_fd < 0) return {};
  EXPECT_EQ(::grantpt(main_fd), 0);
  EXPECT_EQ(::unlockpt(main_fd), 0);
  std::FILE* terminal = std::fopen(::ptsname(main_fd), "w");
  EXPECT_NE(terminal, nullptr);
  if (terminal == nullptr) {
    ::close(main_fd);
    return {};
  }
  std::FILE* err = std::tmpfile();
  SetConsoleStreamsForTesting(terminal, err);
  ConsoleWrite("grey", ConsoleColor::kLightGray);
  ConsoleWriteLine("plain");
  std::fclose(terminal);
  SetConsoleStreamsForTesting(nullptr, nullptr);
  std::fclose(err);

  // The two writes may arrive in two reads; with the terminal's other end
  // closed, a read past the last byte fails (EIO) or gives 0.
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = ::read(main_fd, buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(n));
  ::close(main_fd);
  return written;
}

TEST_F(ConsoleTest, ColoursOnATerminalOnlyAndNotWithNoColor) {
  // NO_COLOR turns colours off whatever its value, the empty one included.
  const struct {
    const char* no_color;  // nullptr: unset
    const char* written;   // the terminal turns "\n" into "\r\n"
  } cases[] = {
      {nullptr, "\x1b[37mgrey\x1b[0mplain\r\n"},
      {"1", "greyplain\r\n"},
      {"", "greyplain\r\n"},
  };
  const char* saved = std::getenv("NO_COLOR");
  const std::string saved_value = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    if (c.no_color == nullptr) {
      ::unsetenv("NO_COLOR");
    } else {
      ::setenv("NO_COLOR", c.no_color, 1);
    }
    EXPECT_EQ(WrittenToTerminal(), c.written) << (c.no_color ? c.no_color : "(unset)");
  }
  if (saved != nullptr) {
    ::setenv("NO_COLOR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

}  // namespace
}  // namespace kavo
