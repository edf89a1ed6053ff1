// Version texts from outside (control data, index entries, command
// lines): CompareVersion, the validity test, the sort key and the package
// version parser. Input: two versions separated by a line break.

#include <string>
#include <string_view>

#include "base/version_compare.h"
#include "fuzz/fuzz_support.h"
#include "packaging/version.h"

namespace {

void CheckOrder(std::string_view a, std::string_view b) {
  for (int members : {-1, 0, 1, 3}) {
    for (bool build : {true, false}) {
      const int ab = kavo::CompareVersion(a, b, members, build);
      KAVO_FUZZ_CHECK(ab >= -1 && ab <= 1);
      KAVO_FUZZ_CHECK(kavo::CompareVersion(b, a, members, build) == -ab);
      KAVO_FUZZ_CHECK(kavo::CompareVersion(a, a, members, build) == 0);
    }
  }
}

void CheckVersion(std::string_view text) {
  for (int members : {-1, 2, 4}) {
    (void)kavo::IsValidVersion(text, true, members);
    (void)kavo::IsValidVersion(text, false, members);
  }
  try {
    (void)kavo::VersionSortKey(text);
  } catch (const kavo::Exception&) {
  }
  kavo::Version version;
  try {
    version.Parse(text);
  } catch (const kavo::Exception&) {
    return;
  }
  const std::string printed = version.ToString();
  (void)version.ToString({kavo::VersionPart::kBuild});
  // What a version prints parses again. (Without its major number a
  // version prints only its "-" part, which is no version text.)
  if (version.Major() >= 0) {
    kavo::Version again;
    again.Parse(printed);
    KAVO_FUZZ_CHECK(again.ToString() == printed);
  }
  for (auto part : {kavo::VersionPart::kMajor, kavo::VersionPart::kMinor, kavo::VersionPart::kPatch,
                    kavo::VersionPart::kSubpatch, kavo::VersionPart::kBuild, kavo::VersionPart::kUnknow}) {
    kavo::Version copy = version;
    try {
      copy.Increment(part);
    } catch (const kavo::Exception&) {
    }
    (void)copy.ToString();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = kavo::fuzz::SplitInput(kavo::fuzz::AsText(data, size), "\n", 2);
  CheckOrder(parts[0], parts[1]);
  CheckVersion(parts[0]);
  CheckVersion(parts[1]);
  (void)kavo::Version::PartFromName(parts[0]);
  return 0;
}
