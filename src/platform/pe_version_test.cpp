/*
 * Checks the PE version reader on images that BuildPeWithVersion makes in memory, both directly
 * and through a file on disk. The same kStrings go into the fixture and are expected back from the
 * reader, while objdump confirms the fixture's layout independently. The other tests feed in files
 * without a version resource, truncated images and images with one byte changed.
 */
#include "platform/pe_version.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/fixture_policy.h"
#include "support/pe_fixture.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::BuildPeWithVersion;
using testing::TempDir;
using testing::WriteFile;

// Chosen for the values a reader could alter by mistake: two- and three-byte UTF-8 sequences, a
// leading space with a trailing tab, and an empty value, which must still appear as an entry.
const std::vector<std::pair<std::string, std::string>> kStrings = {
    {"CompanyName", "Kavo Caf\xC3\xA9 \xE2\x98\x95"},
    {"FileVersion", " 2.6.0.1234\t"},
    {"ProductName", "kavo setup"},
    {"Comments", ""},
};

TEST(PeVersion, ReadsStringsAndFixedVersionFromFileAndMemory) {
  const std::string image = BuildPeWithVersion(kStrings, {2, 6, 0, 1234});
  TempDir dir;
  WriteFile(dir / "setup.exe", image);
  for (const auto& info : {ParsePeVersionInfo(image), ReadPeVersionInfo(dir / "setup.exe")}) {
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->strings, kStrings);
    EXPECT_EQ(info->String("FileVersion"), " 2.6.0.1234\t");
    // A name that is not in the table gives an empty string, the same as the stored but empty
    // "Comments"; the strings list tells the two apart.
    EXPECT_EQ(info->String("InternalName"), "");
    EXPECT_EQ(info->file_version, (std::array<uint16_t, 4>{2, 6, 0, 1234}));
    EXPECT_EQ(info->machine, 0x8664);
    EXPECT_TRUE(info->pe32_plus);
  }
}

// The fixture itself is checked by binutils, so the reader is tested
// against a real PE layout and not against our own idea of one.
TEST(PeVersion, FixtureIsAPeFileForObjdump) {
  TempDir dir;
  WriteFile(dir / "setup.exe", BuildPeWithVersion(kStrings));
  FILE* pipe = ::popen(("objdump -x '" + (dir / "setup.exe") + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // The shell's own message reaches output through 2>&1, so a missing objdump is told apart from
  // one that rejects the image; the latter goes on to the expectations and fails there.
  if (status != 0 && output.find("not found") != std::string::npos) KAVO_FIXTURE_UNAVAILABLE("no objdump");
  EXPECT_NE(output.find("file format pei-x86-64"), std::string::npos) << output;
  EXPECT_NE(output.find("Entry: ID: 0x000010"), std::string::npos) << output;  // version type
  EXPECT_NE(output.find("Leaf: Addr: 0x001058"), std::string::npos) << output;
}

TEST(PeVersion, NoVersionForOtherFiles) {
  TempDir dir;
  WriteFile(dir / "text.exe", "MZ but nothing else");
  WriteFile(dir / "empty.exe", "");
  const std::string no_strings = BuildPeWithVersion({});
  const std::string cases[] = {dir / "text.exe", dir / "empty.exe", dir / "missing.exe", dir.str(),
                               "/proc/self/exe" /* an ELF file */};
  for (const std::string& path : cases) EXPECT_FALSE(ReadPeVersionInfo(path).has_value()) << path;
  auto info = ParsePeVersionInfo(no_strings);
  // An empty string list is not a missing resource: the result must hold a value here, unlike for
  // the files above.
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->strings.empty());
}

// A damaged file must never be read out of bounds: every truncation and
// every single damaged byte gives a result or none, nothing else.
TEST(PeVersion, DamagedImagesAreHandled) {
  const std::string image = BuildPeWithVersion(kStrings);
  for (size_t length = 0; length < image.size(); ++length) {
    auto info = ParsePeVersionInfo(std::string_view(image).substr(0, length));
    if (info) {
      EXPECT_GE(length, 0x200u) << length;
    }
  }
  for (size_t at = 0; at < image.size(); ++at) {
    // Zero, all bits set, and the largest positive signed byte push an offset or length field to
    // its extremes, wherever it lies.
    for (char value : {'\0', '\xFF', '\x7F'}) {
      std::string damaged = image;
      damaged[at] = value;
      auto info = ParsePeVersionInfo(damaged);
      if (info) {
        for (const auto& [name, text] : info->strings) EXPECT_LT(name.size() + text.size(), image.size());
      }
    }
  }
}

}  // namespace
}  // namespace kavo
