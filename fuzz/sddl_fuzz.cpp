// Security descriptors from a directory server (nTSecurityDescriptor):
// every count and offset is checked against the bytes; whatever decodes
// gives the same SDDL with and without the name options' effect on the
// structure (same number of ACEs).

#include <algorithm>
#include <string>

#include "directory/ad_values.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kavo::fuzz::AsText(data, size);
  const std::optional<std::string> plain = kavo::SecurityDescriptorToSddl(bytes, {false, false});
  const std::optional<std::string> named = kavo::SecurityDescriptorToSddl(bytes, {true, true});
  KAVO_FUZZ_CHECK(plain.has_value() == named.has_value());
  if (plain) {
    KAVO_FUZZ_CHECK(std::count(plain->begin(), plain->end(), '(') == std::count(named->begin(), named->end(), '('));
  }
  (void)kavo::ReadableValue(kavo::LdapAttributeTypeStorage::atsSecurityDescriptor, bytes);
  return 0;
}
