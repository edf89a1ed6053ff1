// Distinguished names from servers and scripts: the splitter, the
// normalising setter and the derived names never fail, and a value
// escaped for a DN reads back unchanged.

#include <string>

#include "directory/ldap_dn.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);
  (void)kavo::ParseDn(text);
  const std::string normal = kavo::NormalizeDn(text);
  if (!normal.empty()) {
    // Normalising is stable.
    KAVO_FUZZ_CHECK_EQ(kavo::NormalizeDn(normal), normal);
  }
  (void)kavo::DnToCanonicalName(text);
  (void)kavo::DnWithoutDc(text);
  (void)kavo::DnFirstValue(text);
  const std::string escaped = kavo::EscapeFilterValue(text);
  KAVO_FUZZ_CHECK(escaped.find_first_of("()*") == std::string::npos);
  const auto pairs = kavo::ParseDn("CN=" + kavo::EscapeDnValue(text) + ",DC=x");
  KAVO_FUZZ_CHECK_EQ(pairs.size(), size_t{2});
  KAVO_FUZZ_CHECK_EQ(pairs[0].second, text);
  return 0;
}
