// Windows executables from outside (an installer downloaded from the
// server, a file named on the command line): the version reader, from
// memory and from a file, and the data stuffed into signatures, read and
// written. Input: the bytes of the file.

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/pe_stuff.h"
#include "platform/pe_version.h"

namespace {

const kavo::fuzz::ScratchDir& Scratch() {
  static const kavo::fuzz::ScratchDir scratch;
  return scratch;
}

void CheckSameVersion(const std::optional<kavo::PeVersionInfo>& a, const std::optional<kavo::PeVersionInfo>& b) {
  KAVO_FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a) return;
  KAVO_FUZZ_CHECK(a->strings == b->strings);
  KAVO_FUZZ_CHECK(a->file_version == b->file_version);
  KAVO_FUZZ_CHECK(a->machine == b->machine && a->pe32_plus == b->pe32_plus);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view image = kavo::fuzz::AsText(data, size);
  const std::string path = Scratch().path() + "/input.exe";
  const std::string stuffed = Scratch().path() + "/stuffed.exe";
  kavo::fuzz::WriteScratchFile(path, std::string(image));

  CheckSameVersion(kavo::ParsePeVersionInfo(image), kavo::ReadPeVersionInfo(path));
  try {
    (void)kavo::ReadPeStuff(path);
  } catch (const kavo::Exception&) {
  }
  static const std::string kData("fuzz ~ data \0 ~0", 16);
  bool written = false;
  try {
    kavo::StuffPeFile(path, stuffed, kData);
    written = true;
  } catch (const kavo::Exception&) {
  }
  if (written) {
    // What was written reads back, and is not stuffed twice.
    KAVO_FUZZ_CHECK_EQ(kavo::ReadPeStuff(stuffed), kData);
    bool refused = false;
    try {
      kavo::StuffPeFile(stuffed, path, "again");
    } catch (const kavo::EPeStuffError&) {
      refused = true;
    }
    KAVO_FUZZ_CHECK(refused);
    kavo::fuzz::ScratchDir::RemoveTree(stuffed);
  }
  return 0;
}
