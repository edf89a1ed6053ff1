/*
 * Tests the peer cache's datagram codec, replay filter, bearer tokens and digest texts, with no
 * socket, file or real clock involved. Datagrams start from one sample request, pass through
 * encoding under a key derived from a secret, and are then parsed back, damaged, or handed to the
 * filter. Most refusal cases change one thing in an otherwise acceptable input, so that a failure
 * points at the check concerned. The filter remembers what it accepted, so the steps of its test
 * depend on their order.
 */
#include "platform/peer_cache/peer_cache_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/openssl.h"

namespace kavo {
namespace {

// Passed in wherever a time is needed, so no result depends on when the tests run.
constexpr int64_t kNow = 1'800'000'000;

// The scheme and port keep their zero defaults, which a request must carry. The uuid differs from
// the one the filter test uses as its own.
PeerDatagram SampleRequest() {
  PeerDatagram d;
  d.kind = PeerDatagramKind::kRequest;
  d.sender_uuid = std::string(16, '\x11');
  d.algo = PeerDigestAlgo::kMd5;
  d.digest = std::string(16, '\xab');
  d.size = 123456;
  d.time = kNow;
  d.nonce = 0x0102030405060708;
  return d;
}

TEST(PeerCacheProtocol, DatagramRoundTripsAndIsBoundToTheKey) {
  const std::string key = DerivePeerCacheKey("secret");
  PeerDatagram answer = SampleRequest();
  answer.kind = PeerDatagramKind::kAnswer;
  // Algorithm and digest change together, since encoding raises on a length that does not fit. 32
  // bytes fill the digest field, while the request's 16 leave padding, so both layouts are
  // covered.
  answer.algo = PeerDigestAlgo::kSha256;
  answer.digest = std::string(32, '\x05');
  answer.https = true;
  answer.port = 8008;
  for (const PeerDatagram& sent : {SampleRequest(), answer}) {
    const std::string bytes = EncodePeerDatagram(key, sent);
    ASSERT_EQ(bytes.size(), kPeerDatagramSize);
    const auto got = ParsePeerDatagram(key, bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, sent.kind);
    EXPECT_EQ(got->sender_uuid, sent.sender_uuid);
    EXPECT_EQ(got->algo, sent.algo);
    EXPECT_EQ(got->digest, sent.digest);
    EXPECT_EQ(got->size, sent.size);
    EXPECT_EQ(got->time, sent.time);
    EXPECT_EQ(got->nonce, sent.nonce);
    EXPECT_EQ(got->https, sent.https);
    EXPECT_EQ(got->port, sent.port);
    // Another secret: dropped.
    EXPECT_FALSE(ParsePeerDatagram(DerivePeerCacheKey("other"), bytes));
  }
}

TEST(PeerCacheProtocol, MalformedDatagramsAreDropped) {
  const std::string key = DerivePeerCacheKey("secret");
  const std::string good = EncodePeerDatagram(key, SampleRequest());
  ASSERT_TRUE(ParsePeerDatagram(key, good));
  // Every single flipped bit breaks the HMAC (or the frame).
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // Flips the lowest bit of one byte per round, which reaches each field and the HMAC itself.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(ParsePeerDatagram(key, bad)) << "byte " << i;
  }
  EXPECT_FALSE(ParsePeerDatagram(key, good.substr(0, good.size() - 1)));
  EXPECT_FALSE(ParsePeerDatagram(key, good + "x"));
  EXPECT_FALSE(ParsePeerDatagram(key, ""));

  // Well signed but inconsistent: digest padding, a request with a port.
  auto resign = [&](std::string bytes) {
    // Cuts to the 82 signed bytes (114 - 32) and appends a fresh HMAC, so a refusal below comes
    // from the field checks and not from the signature.
    bytes.resize(kPeerDatagramSize - 32);
    return bytes + HmacSha256(key, bytes);
  };
  std::string padded = good;
  padded[23 + 16] = 1;  // after the 16 bytes of an MD5
  EXPECT_FALSE(ParsePeerDatagram(key, resign(padded)));
  std::string with_port = good;
  // The port lies big-endian at offsets 80 and 81, so setting the low byte makes it 80.
  with_port[81] = 80;
  EXPECT_FALSE(ParsePeerDatagram(key, resign(with_port)));
  std::string version = good;
  version[4] = 2;
  EXPECT_FALSE(ParsePeerDatagram(key, resign(version)));
  // The control: re-signing alone keeps a datagram valid, so the refusals above are due to the
  // edited bytes.
  EXPECT_TRUE(ParsePeerDatagram(key, resign(good)));

  PeerDatagram wrong = SampleRequest();
  // 15 bytes where MD5 needs 16: a caller's mistake raises, unlike bad input from the network,
  // which just parses to nothing.
  wrong.digest.pop_back();
  EXPECT_THROW(EncodePeerDatagram(key, wrong), EArgumentException);
}

TEST(PeerCacheProtocol, FilterDropsReplaysOldDatagramsAndOurOwn) {
  PeerDatagramFilter filter(std::string(16, '\x22'));
  PeerDatagram d = SampleRequest();
  EXPECT_TRUE(filter.Accept(d, kNow));
  EXPECT_FALSE(filter.Accept(d, kNow + 1)) << "replayed";
  d.nonce++;
  EXPECT_TRUE(filter.Accept(d, kNow + 1));
  // A fresh nonce, so only the time can refuse the next two calls: each is 121 seconds off, one
  // past the limit of 120.
  d.nonce++;
  EXPECT_FALSE(filter.Accept(d, kNow + kPeerCacheMaxSkewSeconds + 1)) << "too old";
  EXPECT_FALSE(filter.Accept(d, kNow - kPeerCacheMaxSkewSeconds - 1)) << "from the future";
  // Back at a skew of zero with a nonce not accepted before, leaving the uuid as the only reason
  // to refuse.
  d.sender_uuid = std::string(16, '\x22');
  EXPECT_FALSE(filter.Accept(d, kNow)) << "our own";
  // An answer echoing a request's nonce is another datagram.
  PeerDatagram answer = SampleRequest();
  // Sender and nonce equal those of the first datagram accepted above, so the filter has to tell
  // the two kinds apart.
  answer.kind = PeerDatagramKind::kAnswer;
  answer.port = 1;
  EXPECT_TRUE(filter.Accept(answer, kNow));
}

TEST(PeerCacheProtocol, BearerToken) {
  const std::string key = DerivePeerCacheKey("secret");
  const std::string digest(32, 'a');
  const std::string requester(32, 'c');
  const std::string token = MakePeerBearerToken(key, digest, kNow + 60, requester);
  EXPECT_TRUE(CheckPeerBearerToken(key, token, digest, kNow));
  struct Case {
    const char* what;
    std::string key, token, digest;
    int64_t now;
  };
  // Several rows carry a correct HMAC and must fail on other grounds: "../x" is no digest, an
  // expiry 100000 seconds ahead exceeds the 300 second lifetime, and -1 is refused although it is
  // still later than a now of -5. The "9" put in front turns the expiry 1800000060 into
  // 91800000060, which the HMAC does not cover.
  const Case refused[] = {
      {"other digest", key, token, std::string(32, 'b'), kNow},
      {"other key", DerivePeerCacheKey("other"), token, digest, kNow},
      {"expired", key, token, digest, kNow + 61},
      {"forged expiry", key, "9" + token, digest, kNow},
      {"forged mac", key, token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0"), digest, kNow},
      {"empty", key, "", digest, kNow},
      {"no dots", key, "abc", digest, kNow},
      {"extra part", key, token + ".x", digest, kNow},
      {"not a digest", key, MakePeerBearerToken(key, "../x", kNow + 60, requester), "../x", kNow},
      {"too far ahead", key, MakePeerBearerToken(key, digest, kNow + 100000, requester), digest, kNow},
      {"negative", key, MakePeerBearerToken(key, digest, -1, requester), digest, -5},
  };
  for (const Case& c : refused) EXPECT_FALSE(CheckPeerBearerToken(c.key, c.token, c.digest, c.now)) << c.what;
}

TEST(PeerCacheProtocol, DigestTexts) {
  EXPECT_EQ(PeerDigestAlgoOf(std::string(32, '0')), PeerDigestAlgo::kMd5);
  EXPECT_EQ(PeerDigestAlgoOf(std::string(40, 'f')), PeerDigestAlgo::kSha1);
  EXPECT_EQ(PeerDigestAlgoOf(std::string(64, '9')), PeerDigestAlgo::kSha256);
  // One digit short, upper case, and the characters next to the valid ranges: "g" follows "f" and
  // "/" precedes "0" in ASCII, the latter in a text of the right length.
  for (const std::string& bad : {std::string(31, '0'), std::string(32, 'A'), std::string(32, 'g'),
                                std::string(31, '0') + "/", std::string("..")})
    EXPECT_FALSE(IsPeerCacheDigestHexa(bad)) << bad;
}

}  // namespace
}  // namespace kavo
