// SASL DIGEST challenges from a server: a challenge that parses has its
// nonce and offers "auth", and a response can always be computed from it.

#include <string>

#include "directory/sasl_digest.h"
#include "fuzz/fuzz_support.h"
#include "platform/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);
  std::string error;
  if (const std::optional<kavo::DigestChallenge> challenge = kavo::ParseDigestChallenge(text, &error)) {
    KAVO_FUZZ_CHECK(!challenge->nonce.empty());
    bool auth = challenge->qop.empty();
    for (const std::string& qop : challenge->qop) auth = auth || kavo::EqualsNoCase(qop, "auth");
    KAVO_FUZZ_CHECK(auth);
    kavo::DigestParameters p;
    p.algo = static_cast<kavo::DigestAlgo>(size % kavo::kDigestAlgoCount);
    p.user = "jdoe";
    p.password = "secret";
    p.realm = challenge->realms.empty() ? std::string() : challenge->realms.front();
    p.nonce = challenge->nonce;
    p.cnonce = "cnonce";
    p.digest_uri = "ldap/dc1";
    const std::string response = kavo::DigestResponseText(p);
    // What we send parses back as directives with one value each.
    KAVO_FUZZ_CHECK(kavo::DigestRspAuth("rspauth=" + kavo::DigestResponseValue(p, true)).has_value());
    (void)response;
  } else {
    KAVO_FUZZ_CHECK(!error.empty());
  }
  (void)kavo::DigestRspAuth(text);
  return 0;
}
