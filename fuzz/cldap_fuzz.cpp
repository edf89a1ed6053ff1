// CLDAP answers from the network: the LDAP framing of the netlogon ping
// and the NETLOGON_SAM_LOGON_RESPONSE_EX inside. What decodes holds names
// of at most 255 bytes without control characters, and its texts are
// whole.

#include <string>

#include "directory/cldap.h"
#include "platform/json.h"
#include "fuzz/fuzz_support.h"

namespace {

void CheckName(const std::string& name) {
  KAVO_FUZZ_CHECK(name.size() <= 255);
  for (const char c : name) KAVO_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
}

void CheckInfo(const kavo::CldapDomainInfo& info) {
  for (const std::string* name : {&info.forest, &info.domain, &info.host_name, &info.netbios_domain,
                                  &info.netbios_hostname, &info.user, &info.server_site, &info.client_site})
    CheckName(*name);
  KAVO_FUZZ_CHECK_EQ(info.domain_guid.size(), size_t{16});
  KAVO_FUZZ_CHECK_EQ(kavo::CldapGuidText(info.domain_guid).size(), size_t{38});
  (void)kavo::CldapDomainFlagsText(info.flags);
  try {
    (void)kavo::JsonToText(kavo::CldapDomainInfoToJson(info));
  } catch (const kavo::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kavo::fuzz::AsText(data, size);
  if (const std::optional<kavo::CldapDomainInfo> info = kavo::DecodeNetlogonResponse(bytes)) CheckInfo(*info);
  for (const int32_t id : {1, 0x12345678}) {
    if (const std::optional<std::string> netlogon = kavo::DecodeCldapNetlogonAnswer(bytes, id)) {
      KAVO_FUZZ_CHECK(netlogon->size() < size);
      if (const std::optional<kavo::CldapDomainInfo> info = kavo::DecodeNetlogonResponse(*netlogon)) CheckInfo(*info);
    }
  }
  return 0;
}
