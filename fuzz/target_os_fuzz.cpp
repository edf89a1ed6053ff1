// target_os attributes from outside (control data, index entries): the
// entry grammar and the package operations on it. What an entry parses to
// prints as an entry that parses to the same.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packaging/package.h"
#include "packaging/package_deps.h"

namespace {

// Tries the input as one entry, then as the comma-separated pieces of a list, and puts whatever
// parses through a print-and-parse round trip. The same raw text then goes to a package, whose
// getters and normalising must cope with it whether or not it parsed.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Conditions are joined by single spaces inside one pair of parentheses: name "x" with ">=1" and
// "<2" gives "x(>=1 <2)", and without conditions just "x".
std::string Printed(const kavo::OsVersionConditions& os) {
  std::string text = os.os_name;
  if (os.conditions.empty()) return text;
  text += '(';
  for (size_t i = 0; i < os.conditions.size(); ++i) {
    if (i > 0) text += ' ';
    text += os.conditions[i].op + os.conditions[i].version;
  }
  return text + ')';
}

void CheckEntry(std::string_view entry) {
  const std::optional<kavo::OsVersionConditions> os = kavo::ParseTargetOsEntry(entry);
  if (!os) return;
  KAVO_FUZZ_CHECK(!os->os_name.empty());
  for (char c : os->os_name) KAVO_FUZZ_CHECK(IsNameChar(c));
  for (const kavo::VersionCondition& condition : os->conditions) {
    KAVO_FUZZ_CHECK(std::find(kavo::kOsConditionOperators.begin(), kavo::kOsConditionOperators.end(),
                              condition.op) != kavo::kOsConditionOperators.end());
  }
  // The parsed structures are compared, not the texts, so an entry spelt differently from its
  // printed form still passes.
  const std::optional<kavo::OsVersionConditions> again = kavo::ParseTargetOsEntry(Printed(*os));
  KAVO_FUZZ_CHECK(again.has_value());
  KAVO_FUZZ_CHECK(*again == *os);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);
  CheckEntry(text);
  // The <= also tries the empty piece after a trailing comma: "a," gives "a", then "" at start 2,
  // and start 3 ends the loop.
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    CheckEntry(text.substr(start, comma - start));
    start = comma + 1;
  }

  auto package = kavo::KavoPackage::Create("fuzz", "1.0-1");
  package->SetTargetOs(text);
  (void)package->GetTargetOs();
  (void)package->GetTargetOsConditions(false);
  // Only the call with true may throw; an exception from the calls before it ends the run.
  try {
    (void)package->GetTargetOsConditions(true);
  } catch (const kavo::Exception&) {
  }
  // The text is set anew each round, since normalising may have changed it.
  for (bool fold : {false, true}) {
    package->SetTargetOs(text);
    try {
      package->NormalizeTargetOs(fold);
      // What normalising gives is a valid target_os.
      (void)package->GetTargetOsConditions(true);
    } catch (const kavo::EKavoBadControl&) {
    }
  }
  return 0;
}
