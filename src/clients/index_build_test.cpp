#include "clients/index_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::TempDir;
using Offers = std::vector<std::pair<std::string, std::string>>;

Offers Named(const std::string& prefix, int count, const std::string& version) {
  Offers offers;
  for (int i = 0; i < count; ++i) offers.emplace_back(prefix + std::to_string(i), version);
  return offers;
}

// One index read: its offers compared with the file; what it said.
std::string ReadIndex(const std::string& file, const Offers& offers, const std::string& sha256) {
  OfferedVersions versions(file);
  for (const auto& [package, version] : offers) versions.Offer(package, version);
  ::testing::internal::CaptureStderr();
  versions.Finish("http://repo.test/kavo", sha256);
  return ::testing::internal::GetCapturedStderr();
}

// The packages the file remembers, in its order.
std::vector<std::string> Remembered(const std::string& file) {
  const std::string text = ReadWholeFile(file, kIndexFile);
  std::vector<std::string> names;
  size_t line = 0;
  for (size_t start = 0, end; start < text.size(); start = end + 1, ++line) {
    end = text.find('\n', start);
    if (line % 2 == 1) names.push_back(text.substr(start, end - start));
  }
  return names;
}

bool Said(const std::string& err, const std::string& package) {
  return err.find(" offers " + package + " only up to version") != std::string::npos;
}

// A package withheld is remembered while the index in place offers as
// many packages as were withheld after it (kWithheldKept at least): the
// file, read and written by every update, stays in proportion to the
// index whatever an index before held. A file left by an index far larger
// shrinks at the next update.
TEST(OfferedVersions, WithheldPackagesAreRememberedInProportionToTheIndex) {
  TempDir dir;
  const std::string file = dir / "newest";
  constexpr int kLarge = 5000;
  constexpr auto kKept = static_cast<int>(OfferedVersions::kWithheldKept);
  EXPECT_EQ(ReadIndex(file, Named("old", kLarge, "2"), "sha-1"), "");
  EXPECT_EQ(Remembered(file).size(), static_cast<size_t>(kLarge));

  // A small index: its own packages, then the first of those withheld.
  EXPECT_EQ(ReadIndex(file, Named("new", 10, "1"), "sha-2"), "");
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("new" + std::to_string(i));
  for (int i = 0; i < kKept; ++i) expected.push_back("old" + std::to_string(i));
  EXPECT_EQ(Remembered(file), expected);

  // Older versions of a package remembered and of one forgotten: only
  // the first is said. Read again, the same index says nothing.
  const Offers back = {{"old0", "1"}, {"old" + std::to_string(kLarge - 1), "1"}};
  std::string err = ReadIndex(file, back, "sha-3");
  EXPECT_TRUE(Said(err, "old0")) << err;
  EXPECT_FALSE(Said(err, "old" + std::to_string(kLarge - 1))) << err;
  EXPECT_EQ(ReadIndex(file, back, "sha-3"), "");
  // Withheld just now, the packages of the index before come first; the
  // room for the withheld is full.
  const std::vector<std::string> now = Remembered(file);
  ASSERT_EQ(now.size(), 2u + static_cast<size_t>(kKept));
  EXPECT_EQ(now[2], "new0");
  EXPECT_EQ(now[12], "old1");

  // Withheld by several indexes in a row, a package is still said.
  EXPECT_EQ(ReadIndex(file, Named("other", 3, "1"), "sha-4"), "");
  err = ReadIndex(file, {{"new5", "0.9"}}, "sha-5");
  EXPECT_TRUE(Said(err, "new5")) << err;
}

// The extraction waits while it runs far ahead of the build, never for
// good: not when the build waits for a record longer than the lead, nor
// once the build left.
TEST(HeldIndexText, ExtractionWaitsForTheBuildButNeverForGood) {
  constexpr size_t kSize = 64 << 20, kStep = 1 << 20;
  const auto extract = [](HeldIndexText& text) {
    return std::thread([&text] {
      for (size_t at = 0; at < kSize; at += kStep) {
        std::memset(text.room() + at, 'x', kStep);
        text.Inflated(at + kStep);
      }
      text.Ended(nullptr);
    });
  };
  {
    // A build that reads a piece at a time and gives each back.
    HeldIndexText text(kSize);
    std::thread extraction = extract(text);
    for (size_t at = 0; at < kSize; at += kStep) {
      EXPECT_GE(text.Wait(at + kStep).size(), at + kStep);
      text.DoneBefore(at + kStep);
    }
    extraction.join();
  }
  {
    // One record as long as the text: nothing is given back before its end.
    HeldIndexText text(kSize);
    std::thread extraction = extract(text);
    EXPECT_EQ(text.Wait(kSize).size(), kSize);
    extraction.join();
  }
  {
    // A build that stopped after its first piece.
    HeldIndexText text(kSize);
    std::thread extraction = extract(text);
    ASSERT_TRUE(text.WaitForStart());
    text.Leave();
    extraction.join();
    EXPECT_TRUE(text.ended());
  }
}

}  // namespace
}  // namespace kavo
