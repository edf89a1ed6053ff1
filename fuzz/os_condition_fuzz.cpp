// Target OS conditions from index entries and capabilities texts
// ("ubuntu(>=20.04 <24)"): the condition scanner, its text form and the
// OS matching. Input: a condition text, an OS name and an OS version,
// separated by line breaks.

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "clients/package_request.h"
#include "fuzz/fuzz_support.h"

namespace {

void CheckCondition(std::string_view text) {
  kavo::OsCondition cond;
  try {
    cond = kavo::OsCondition::FromText(text);
  } catch (const kavo::Exception&) {
    // Only a "(" left open is an error.
    KAVO_FUZZ_CHECK(text.find('(') != std::string_view::npos);
    return;
  }
  KAVO_FUZZ_CHECK(cond.name.find('(') == std::string::npos);
  // The text form scans back to the same condition (an empty text form is
  // the cleared condition, whose flags differ).
  const std::string printed = cond.AsText();
  if (!printed.empty()) {
    const kavo::OsCondition again = kavo::OsCondition::FromText(printed);
    KAVO_FUZZ_CHECK_EQ(again.AsText(), printed);
    KAVO_FUZZ_CHECK(kavo::OsCondition::Equals(again, cond));
  }
}

void CheckOrder(const kavo::StringArray& a, const kavo::StringArray& b) {
  if (a.empty() && b.empty()) return;
  for (int max_members : {0, 1, 4}) {
    const int ab = kavo::CompareDottedVersions(a, b, max_members, "0");
    KAVO_FUZZ_CHECK(ab >= -1 && ab <= 1);
    KAVO_FUZZ_CHECK(kavo::CompareDottedVersions(b, a, max_members, "0") == -ab);
    KAVO_FUZZ_CHECK(kavo::CompareDottedVersions(a, a, max_members, "0") == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = kavo::fuzz::AsText(data, size);
  CheckCondition(input);
  const std::vector<std::string_view> pieces = kavo::fuzz::SplitInput(input, "\n", 3);
  CheckCondition(pieces[0]);

  kavo::PackageRequest request;
  request.AddTargetOs(pieces[1], pieces[2]);
  const kavo::StringArray& os_version = request.target_os[0].min_version;
  try {
    const kavo::OsCondition cond = kavo::OsCondition::FromText(pieces[0]);
    const bool fits = kavo::MatchOsCondition(cond, pieces[1], os_version);
    if (pieces[1] != cond.name && cond.HasLowerBound()) KAVO_FUZZ_CHECK(!fits);
    if (cond.HasLowerBound()) CheckOrder(os_version, cond.min_version);
    if (cond.HasUpperBound()) CheckOrder(os_version, cond.max_version);
  } catch (const kavo::Exception&) {
  }

  // The same text as a package's target_os list, with the OS version as
  // its minimum.
  try {
    const kavo::StringArray list = kavo::StrTokens(pieces[0], ",");
    (void)request.MatchesTargetOs(list, pieces[2], {});
    kavo::OsConditions conditions;
    kavo::ParseOsConditions(conditions, list, pieces[2]);
    for (size_t i = 0; i < conditions.size(); ++i) {
      for (size_t j = 0; j < i; ++j) KAVO_FUZZ_CHECK(!kavo::OsCondition::Equals(conditions[i], conditions[j]));
    }
  } catch (const kavo::Exception&) {
  }
  return 0;
}
