// Package request texts from command lines ("tool(>=1.0,<2.0)"): the
// request grammar, the version constraint and the entry test steps that
// read it. Input: the request text, a package name and a version,
// separated by line breaks.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "clients/package_request.h"
#include "fuzz/fuzz_support.h"
#include "packaging/package.h"

namespace {

bool IsOperator(std::string_view op) {
  return std::all_of(op.begin(), op.end(), [](char c) { return c == '<' || c == '=' || c == '>'; });
}

void CheckText(std::string_view text) {
  const kavo::PackageVersionCond cond = kavo::ParsePackageRequest(text);
  KAVO_FUZZ_CHECK(IsOperator(cond.op));
  KAVO_FUZZ_CHECK(IsOperator(cond.op2));
  KAVO_FUZZ_CHECK(cond.members == kavo::VersionMemberCount(cond.version));
  KAVO_FUZZ_CHECK(cond.package.find_first_of("()") == std::string::npos);
  KAVO_FUZZ_CHECK(cond.version.empty() || text.find(cond.version) != std::string_view::npos);
  (void)cond.AsText();

  kavo::PackageRequest request;
  request.SetFromText(text);
  const size_t open = text.find('(');
  if (open != std::string_view::npos && open > 0 && text.back() == ')' && !cond.package.empty()) {
    KAVO_FUZZ_CHECK_EQ(request.package, cond.package);
  } else {
    // Never the empty name (every package) for a text that is not empty.
    KAVO_FUZZ_CHECK_EQ(request.package, text);
    KAVO_FUZZ_CHECK(request.version_cond.op.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = kavo::fuzz::AsText(data, size);
  CheckText(input);
  const std::vector<std::string_view> pieces = kavo::fuzz::SplitInput(input, "\n", 3);
  CheckText(pieces[0]);

  kavo::PackageRequest request;
  request.SetFromText(pieces[0]);
  const kavo::PackageVersionCond& cond = request.version_cond;
  const std::string_view name = pieces[1];
  const std::string_view version = pieces[2];
  const bool matches = cond.Matches(name, version);
  if (matches) {
    KAVO_FUZZ_CHECK(name == cond.package);
    // A range admits only what its first constraint admits.
    kavo::PackageVersionCond first = cond;
    first.op2.clear();
    KAVO_FUZZ_CHECK(first.Matches(name, version));
  }

  // Without lists the three forms of the entry test agree.
  const kavo::Json entry = {{"package", std::string(name)}, {"version", std::string(version)}};
  const bool json = request.MatchesEntry(entry);
  KAVO_FUZZ_CHECK(request.MatchesEntryDV(entry) == json);
  KAVO_FUZZ_CHECK(request.MatchesPackage(*kavo::KavoPackage::CreateFromDocument(entry)) == json);
  if (json && !cond.op.empty()) KAVO_FUZZ_CHECK(matches);
  return 0;
}
