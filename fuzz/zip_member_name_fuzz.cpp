// Archive member names and manifest paths: whatever the zip layer's,
// the package's and the manifest's name checks accept must stay below the
// destination folder once joined to it, whichever of "/" and "\" a later
// reader takes for the separator. The package and manifest rules are
// stricter than the zip layer's.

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
  if (!kavo::UnsafePackageMemberNameReason(name)) KAVO_FUZZ_CHECK(zip_safe);
  if (!kavo::UnsafeManifestPathReason(name)) KAVO_FUZZ_CHECK(zip_safe);
  if (!zip_safe) return 0;
  KAVO_FUZZ_CHECK(!name.empty());
  KAVO_FUZZ_CHECK(name.find('\0') == std::string::npos);
  KAVO_FUZZ_CHECK(StaysBelow(name));
  std::string slashed = name;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  KAVO_FUZZ_CHECK(StaysBelow(slashed));
  return 0;
}
