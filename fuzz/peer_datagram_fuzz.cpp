// Discovery datagrams of the peer download cache, from anyone on the
// network. The raw input is parsed as received; its first 82 bytes are
// also signed with the fuzzing key, so that the checks behind the HMAC
// are reached: a datagram that parses encodes back to the same bytes, and
// the filter accepts it once at most.

#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/openssl.h"
#include "platform/peer_cache/peer_cache_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = kavo::DerivePeerCacheKey("fuzz");
  const std::string_view input = kavo::fuzz::AsText(data, size);
  (void)kavo::ParsePeerDatagram(key, input);
  if (input.size() < kavo::kPeerDatagramSize - 32) return 0;
  std::string signed_bytes(input.substr(0, kavo::kPeerDatagramSize - 32));
  signed_bytes += kavo::HmacSha256(key, signed_bytes);
  const auto datagram = kavo::ParsePeerDatagram(key, signed_bytes);
  if (!datagram) return 0;
  KAVO_FUZZ_CHECK(kavo::EncodePeerDatagram(key, *datagram) == signed_bytes);
  kavo::PeerDatagramFilter filter(std::string(16, '\0'));
  const bool first = filter.Accept(*datagram, datagram->time);
  KAVO_FUZZ_CHECK(!filter.Accept(*datagram, datagram->time));
  KAVO_FUZZ_CHECK(first == (datagram->sender_uuid != std::string(16, '\0')));
  return 0;
}
