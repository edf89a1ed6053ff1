// Archive member names and manifest paths: whatever the zip layer's,
// the package's and the manifest's name checks accept must stay below the
// destination folder once joined to it, whichever of "/" and "\" a later
// reader takes for the separator. The package and manifest rules are
// stricter than the zip layer's: what they accept has no backslash and no
// control byte at all.

#include <algorithm>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "packaging/manifest.h"
#include "packaging/package_unzip.h"
#include "platform/zip.h"

namespace {

// The name joined to a folder and normalised without touching the disk.
bool StaysBelow(std::string name) {
  const std::filesystem::path root = "/dest";
  const std::string normal = (root / name).lexically_normal().string();
  return normal == "/dest" || normal.rfind("/dest/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(kavo::fuzz::AsText(data, size));
  const bool zip_safe = !kavo::UnsafeMemberNameReason(name);
  // A package's name is one path to every reader: no backslash, which
  // some take for a separator, no control byte.
  for (const bool package_safe : {!kavo::UnsafePackageMemberNameReason(name), !kavo::UnsafeManifestPathReason(name)}) {
    if (!package_safe) continue;
    KAVO_FUZZ_CHECK(zip_safe);
    KAVO_FUZZ_CHECK(name.find('\\') == std::string::npos);
    KAVO_FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7F;
    }));
  }
  if (!zip_safe) return 0;
  KAVO_FUZZ_CHECK(!name.empty());
  KAVO_FUZZ_CHECK(name.find('\0') == std::string::npos);
  KAVO_FUZZ_CHECK(StaysBelow(name));
  std::string slashed = name;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  KAVO_FUZZ_CHECK(StaysBelow(slashed));
  return 0;
}
