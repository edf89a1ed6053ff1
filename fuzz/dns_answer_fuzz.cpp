// DNS answers from the network: service records of an answer that decodes
// name targets of at most 255 bytes without control characters, and every
// name read stays inside the message.

#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/dns_srv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kavo::fuzz::AsText(data, size);
  for (const std::string_view name : {"_ldap._tcp.kavo.test", "a"}) {
    const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
    if (const std::optional<kavo::DnsSrvAnswer> answer = kavo::DecodeDnsSrvAnswer(bytes, id, name)) {
      for (const kavo::DnsSrvRecord& record : answer->records) {
        KAVO_FUZZ_CHECK(!record.target.empty() && record.target.size() <= 255);
        for (const char c : record.target) KAVO_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
      }
    }
  }
  for (size_t offset = 0; offset < size && offset < 64; ++offset) {
    size_t next = 0;
    if (const std::optional<std::string> name = kavo::ReadDnsName(bytes, offset, next)) {
      KAVO_FUZZ_CHECK(name->size() <= 255);
      KAVO_FUZZ_CHECK(next > offset && next <= size);
    }
  }
  return 0;
}
