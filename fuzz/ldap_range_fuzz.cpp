// Attribute descriptions of range retrieval ("member;range=0-1499") from a
// server: a range that parses names a non-empty attribute and never ends
// before it starts.

#include <string>

#include "directory/ldap_result.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);
  const std::optional<kavo::LdapAttributeRange> range = kavo::ParseAttributeRange(text);
  if (range) {
    KAVO_FUZZ_CHECK(!range->name.empty());
    KAVO_FUZZ_CHECK(!range->high || *range->high >= range->low);
  }
  (void)kavo::LdapAttributeTypeOf(text);
  return 0;
}
