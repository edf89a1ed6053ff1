// Bearer tokens of the peer download cache's server, from any client:
// "<token>\n<digest>\n<now>". A token that passes is exactly the one the
// key makes for that digest, expiry and requester.

#include <charconv>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/peer_cache/peer_cache_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = kavo::DerivePeerCacheKey("fuzz");
  const auto pieces = kavo::fuzz::SplitInput(kavo::fuzz::AsText(data, size), "\n", 3);
  int64_t now = 0;
  std::from_chars(pieces[2].data(), pieces[2].data() + pieces[2].size(), now);
  if (!kavo::CheckPeerBearerToken(key, pieces[0], pieces[1], now)) return 0;
  const std::string_view token = pieces[0];
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  int64_t expiry = 0;
  std::from_chars(token.data(), token.data() + first, expiry);
  KAVO_FUZZ_CHECK(kavo::MakePeerBearerToken(key, pieces[1], expiry, token.substr(first + 1, second - first - 1)) ==
                  token);
  KAVO_FUZZ_CHECK(expiry >= now);
  return 0;
}
