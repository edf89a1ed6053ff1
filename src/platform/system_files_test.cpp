/*
 * Checks how paths are joined below a replaceable root and which files the readers accept, using a
 * temporary folder plus one real file from /proc.
 */
#include "platform/system_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace kavo {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(SystemFiles, PathsBelowTheRoot) {
  EXPECT_EQ(SystemPathUnder("/", "/proc/cpuinfo"), "/proc/cpuinfo");
  EXPECT_EQ(SystemPathUnder("/tmp/root", "/proc/cpuinfo"), "/tmp/root/proc/cpuinfo");
  EXPECT_EQ(SystemPathUnder("/tmp/root/", "sys"), "/tmp/root/sys");
  EXPECT_EQ(SystemPathUnder("", "/etc"), "/etc");
  EXPECT_EQ(SystemRoot(), "/");
  SetSystemRootForTests("/elsewhere");
  EXPECT_EQ(SystemPath("/proc/loadavg"), "/elsewhere/proc/loadavg");
  // The root is shared by the whole process, so it is put back before other tests run.
  SetSystemRootForTests("");
  EXPECT_EQ(SystemRoot(), "/");
}

TEST(SystemFiles, ReadsSmallRegularFilesOnly) {
  TempDir dir;
  WriteFile(dir / "value", "  1500 \n second line\n");
  WriteFile(dir / "big", std::string(5000, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadSystemFile(dir / "value"), "  1500 \n second line\n");
  // The cut at the first newline leaves "  1500 "; only the trailing blank is then dropped, the
  // leading ones stay.
  EXPECT_EQ(ReadSystemValue(dir / "value"), "  1500");
  EXPECT_EQ(ReadSystemFile(dir / "big", 5000)->size(), 5000u);
  // The bound is inclusive: 5000 bytes pass at 5000, while at 4999 the result is nullopt, not a
  // shortened text.
  EXPECT_FALSE(ReadSystemFile(dir / "big", 4999).has_value());
  EXPECT_FALSE(ReadSystemFile(dir / "fifo").has_value());  // refused, not waited on
  EXPECT_FALSE(ReadSystemFile(dir / "missing").has_value());
  EXPECT_FALSE(ReadSystemFile(dir.str()).has_value());
  // The kernel's own files report no size and are read all the same.
  EXPECT_TRUE(ReadSystemValue("/proc/self/stat").has_value());
}

}  // namespace
}  // namespace kavo
