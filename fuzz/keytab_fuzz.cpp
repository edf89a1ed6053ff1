// Keytab files: what loads holds entries whose principal is made of their
// components and realm, and a damaged keytab fails with our exception
// only, leaving no entries behind.

#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/krb5_keytab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavo::KerberosKeyTab keytab;
  try {
    keytab.LoadFromBuffer(kavo::fuzz::AsText(data, size));
  } catch (const kavo::EKerberosKeyTab&) {
    KAVO_FUZZ_CHECK(keytab.entries().empty());
    return 0;
  }
  KAVO_FUZZ_CHECK(keytab.version() == 0x501 || keytab.version() == 0x502);
  for (const kavo::KerberosKeyTabEntry& entry : keytab.entries()) {
    std::string principal;
    for (size_t i = 0; i < entry.components.size(); ++i) principal += (i ? "/" : "") + entry.components[i];
    KAVO_FUZZ_CHECK_EQ(entry.principal, principal + "@" + entry.realm);
    KAVO_FUZZ_CHECK(entry.key.size() < size);
  }
  return 0;
}
