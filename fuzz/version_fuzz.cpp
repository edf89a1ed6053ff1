// Version texts from outside (control data, index entries, command
// lines): CompareVersion, the order that ranks index entries
// (CompareVersionOrder), the validity test, the sort key and the package
// version parser. Input: up to three versions separated by line breaks.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/version_compare.h"
#include "fuzz/fuzz_support.h"
#include "packaging/version.h"
#include "platform/ascii.h"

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

// Whether CompareVersion orders `v` among the others: every member a
// number or a text starting above "9" or below "+" (a number meets it as
// a smaller or a greater text), the build a number or none.
bool OrderedByParts(std::string_view v) {
  std::string_view build = v;
  std::string_view main = kavo::StrTokenAt(build, "-");
  int64_t number = 0;
  if (!build.empty() && !kavo::ParseDecimal(build, number)) return false;
  while (!main.empty()) {
    const std::string_view member = kavo::StrTokenAt(main, ".");
    const auto first = member.empty() ? 0 : static_cast<unsigned char>(member[0]);
    if (!member.empty() && !kavo::ParseDecimal(member, number) && first >= '+' && first <= '9') return false;
  }
  return true;
}

// The order that ranks index entries is total, only the same text is
// equal, and it agrees with CompareVersion where that is an order.
void CheckTotalOrder(std::string_view a, std::string_view b, std::string_view c) {
  const int ab = kavo::CompareVersionOrder(a, b);
  KAVO_FUZZ_CHECK(ab >= -1 && ab <= 1);
  KAVO_FUZZ_CHECK(kavo::CompareVersionOrder(b, a) == -ab);
  KAVO_FUZZ_CHECK((ab == 0) == (a == b));
  const int by_parts = kavo::CompareVersion(a, b);
  if (by_parts != 0 && OrderedByParts(a) && OrderedByParts(b)) KAVO_FUZZ_CHECK(ab == by_parts);
  const int bc = kavo::CompareVersionOrder(b, c);
  if (ab == bc && ab != 0) KAVO_FUZZ_CHECK(kavo::CompareVersionOrder(a, c) == ab);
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
  const auto parts = kavo::fuzz::SplitInput(kavo::fuzz::AsText(data, size), "\n", 3);
  CheckOrder(parts[0], parts[1]);
  CheckTotalOrder(parts[0], parts[1], parts[2]);
  CheckVersion(parts[0]);
  CheckVersion(parts[1]);
  (void)kavo::Version::PartFromName(parts[0]);
  return 0;
}
