// SIDs and GUIDs from a directory server, and their texts from scripts:
// what decodes prints as text that reads back to the same bytes.

#include <string>

#include "directory/ad_values.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kavo::fuzz::AsText(data, size);
  if (const std::optional<std::string> sid = kavo::SidToText(bytes)) {
    KAVO_FUZZ_CHECK_EQ(kavo::SidFromText(*sid).value_or("-"), bytes);
  }
  if (const std::optional<std::string> guid = kavo::GuidToText(bytes)) {
    KAVO_FUZZ_CHECK_EQ(kavo::GuidFromText(*guid).value_or("-"), bytes);
  }
  if (const std::optional<std::string> sid = kavo::SidFromText(bytes)) {
    KAVO_FUZZ_CHECK(kavo::SidToText(*sid).has_value());
  }
  if (const std::optional<std::string> guid = kavo::GuidFromText(bytes)) {
    KAVO_FUZZ_CHECK_EQ(guid->size(), size_t{16});
  }
  (void)kavo::GeneralizedTimeToText(bytes);
  (void)kavo::ReadableValue(kavo::LdapAttributeTypeStorage::atsUnicodePwd, bytes);
  return 0;
}
