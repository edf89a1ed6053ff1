// IPv4 and IPv6 address texts from outside (settings, server replies,
// command lines): what validates parses, prints and parses back to the
// same address; what does not validates gives the zero address.

#include <string>
#include <string_view>

#include "base/ip_address.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);

  const kavo::IPv4 v4 = kavo::StrToIPv4(text);
  if (kavo::IsValidIPv4(text)) {
    KAVO_FUZZ_CHECK(kavo::IsValidIPv4(v4.ToString()));
    KAVO_FUZZ_CHECK(kavo::StrToIPv4(v4.ToString()) == v4);
  } else {
    KAVO_FUZZ_CHECK(v4.value == 0);
  }
  (void)v4.ToHexString();
  (void)v4.ToBinaryString();
  if (kavo::IsValidIPv4Mask(text)) {
    const int prefix = kavo::IPv4MaskToPrefix(v4);
    KAVO_FUZZ_CHECK(kavo::IPv4PrefixToMask(prefix) == v4);
  }
  (void)kavo::IPv4BlockType(v4, kavo::IPv4PrefixToMask(static_cast<int>(size % 40)));
  (void)kavo::IPv4HostCount(v4);
  (void)kavo::IPv4Subnet30Count(v4);

  (void)kavo::ExpandIPv6(text);
  const kavo::IPv6 v6 = kavo::StrToIPv6(text);
  if (kavo::IsValidIPv6(text)) {
    for (const std::string& printed : {v6.ToString(), v6.ToFullString(), v6.ToCompressedString()}) {
      KAVO_FUZZ_CHECK(kavo::IsValidIPv6(printed));
      KAVO_FUZZ_CHECK(kavo::StrToIPv6(printed) == v6);
    }
  } else {
    KAVO_FUZZ_CHECK(v6 == kavo::IPv6{});
  }
  const int prefix = static_cast<int>(size % 140) - 5;
  (void)kavo::IPv6BlockType(v6, prefix);
  (void)kavo::IPv6Network(v6, prefix);
  (void)kavo::IPv6LastAddress(v6, prefix);
  return 0;
}
