// Host capabilities texts ("ubuntu~22.04~x64~debian_based~fr|en~PROD")
// and the entry test of the request they make against an entry from an
// index. Input: the capabilities text, then the entry's architecture,
// maturity, locale, target_os, min_os_version and max_os_version, one per
// line.

#include <string>
#include <string_view>
#include <vector>

#include "clients/package_request.h"
#include "fuzz/fuzz_support.h"
#include "packaging/package.h"

namespace {

bool ConditionsRoundTrip(const kavo::OsConditions& conditions) {
  for (const kavo::OsCondition& cond : conditions) {
    const std::string printed = cond.AsText();
    if (printed.empty() || !kavo::OsCondition::Equals(kavo::OsCondition::FromText(printed), cond)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> pieces = kavo::fuzz::SplitInput(kavo::fuzz::AsText(data, size), "\n", 7);
  for (bool with_maturities : {false, true}) {
    kavo::PackageRequest request;
    try {
      request = kavo::PackageRequest::FromCapabilities(pieces[0], with_maturities);
    } catch (const kavo::Exception&) {
      return 0;
    }
    kavo::PackageRequest normal = request;
    normal.Normalize();
    KAVO_FUZZ_CHECK(kavo::PackageRequest::Equals(normal, request));

    // The request's document reads back, exactly when each OS condition's
    // text form does.
    const kavo::Json doc = request.AsDocVariant();
    const kavo::PackageRequest back = kavo::PackageRequest::FromDocVariant(doc);
    if (ConditionsRoundTrip(request.target_os)) {
      KAVO_FUZZ_CHECK(kavo::PackageRequest::Equals(back, request));
      KAVO_FUZZ_CHECK_EQ(back.AsDocVariant(), doc);
    }

    kavo::Json entry = {{"package", "tool"}, {"version", "1.0"}};
    const char* const members[] = {"architecture", "maturity", "locale", "target_os", "min_os_version",
                                   "max_os_version"};
    for (size_t i = 0; i < 6; ++i) {
      if (!pieces[i + 1].empty()) entry[members[i]] = std::string(pieces[i + 1]);
    }
    try {
      (void)request.MatchesEntry(entry);
    } catch (const kavo::Exception&) {
    }
    try {
      (void)request.MatchesEntryDV(entry);
    } catch (const kavo::Exception&) {
    }
    try {
      (void)request.MatchesPackage(*kavo::KavoPackage::CreateFromDocument(entry));
    } catch (const kavo::Exception&) {
    }
  }
  return 0;
}
