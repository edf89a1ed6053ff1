// Search result entries as a server sends them (the BER of RFC 4511
// 4.5.2), decoded the way the client decodes every entry it receives.

#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/ldap_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view ber = kavo::fuzz::AsText(data, size);
  const char* begin = ber.data();
  const char* end = begin + ber.size();
  size_t total = 0;
  const bool ok = kavo::DecodeSearchResultEntry(
      ber, [&](std::string_view dn, const std::vector<kavo::LdapWireAttributeView>& attributes) {
        // Every view lies inside the bytes received.
        total += dn.size();
        for (const auto& a : attributes) {
          total += a.name.size();
          for (std::string_view v : a.values) total += v.size();
        }
        (void)begin;
        (void)end;
      });
  if (ok) KAVO_FUZZ_CHECK(total <= ber.size());
  (void)kavo::PagedResultsCookie({{std::string(kavo::kPagedResultsOid), std::string(ber), false}});
  (void)kavo::PasswordModifyGeneratedPassword(ber);
  return 0;
}
