#pragma once
// The wire protocol of the peer download cache: machines of one network
// share the package files they downloaded, so that each file crosses the
// link to the repository once. The protocol is ours; it talks only to
// other copies of this tool.
//
// Every participant knows a shared secret; the key of all checks is
// HMAC-SHA-256("kavo-peercache-key-v1", secret) (DerivePeerCacheKey).
// Peers are hostile until checked: nothing they send is used before its
// HMAC, its size and its time are verified, and a file they send is kept
// only when its digest matches.
//
// Discovery, UDP on the configured port. One datagram layout for both
// directions, all integers big-endian:
//   offset  size
//        0     4  magic "KVPC"
//        4     1  version (kPeerCacheProtocolVersion)
//        5     1  kind: 1 request, 2 answer
//        6    16  sender uuid (binary)
//       22     1  digest algorithm: 1 MD5, 2 SHA-1, 3 SHA-256
//       23    32  digest, padded with zeros after its 16, 20 or 32 bytes
//       55     8  file size, -1 when unknown
//       63     8  time of sending, seconds since 1970 (UTC)
//       71     8  nonce (random)
//       79     1  answer: HTTP scheme, 0 http, 1 https (0 in requests)
//       80     2  answer: HTTP port (0 in requests)
//       82    32  HMAC-SHA-256 under the key of bytes 0..81
// A datagram of another size, magic or version, with a bad HMAC, padding
// that is not zero, a time more than kPeerCacheMaxSkewSeconds away from
// ours, a nonce seen already (replay) or our own uuid is dropped without
// answer (PeerDatagramFilter). A request is broadcast (or first sent to
// the peer that served last); peers that hold the file answer with the
// scheme and port of their HTTP server, echoing the request's nonce.
//
// Transfer, HTTP(S) GET "/peercache/<digest in lower-case hexadecimal>"
// on the answering peer with "Authorization: Bearer <token>", the token
// being "<expiry>.<requester uuid hex>.<hmac hex>" where the HMAC is
// computed under the key over "<digest>|<expiry>|<requester uuid hex>"
// (MakePeerBearerToken / CheckPeerBearerToken). A server answers only a
// valid, unexpired token for that very digest, and only from its cache
// store: the one part of the path that reaches its file system is a
// checked digest.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavo {

inline constexpr uint8_t kPeerCacheProtocolVersion = 1;
inline constexpr size_t kPeerDatagramSize = 114;
// Clocks of one network may differ; a datagram older (or newer) than this
// is taken for a replay.
inline constexpr int64_t kPeerCacheMaxSkewSeconds = 120;
// How long a bearer token made for a transfer stays valid.
inline constexpr int64_t kPeerBearerLifetimeSeconds = 300;

enum class PeerDatagramKind : uint8_t { kRequest = 1, kAnswer = 2 };
enum class PeerDigestAlgo : uint8_t { kMd5 = 1, kSha1 = 2, kSha256 = 3 };

struct PeerDatagram {
  PeerDatagramKind kind = PeerDatagramKind::kRequest;
  std::string sender_uuid;  // 16 bytes
  PeerDigestAlgo algo = PeerDigestAlgo::kMd5;
  std::string digest;  // 16, 20 or 32 bytes as the algorithm says
  int64_t size = -1;
  int64_t time = 0;
  uint64_t nonce = 0;
  bool https = false;  // answers only
  uint16_t port = 0;   // answers only
};

// The key every HMAC of the protocol is computed under.
std::string DerivePeerCacheKey(std::string_view secret);

// True when `hexa` is a digest the cache stores files under: 32, 40 or 64
// lower-case hexadecimal digits.
bool IsPeerCacheDigestHexa(std::string_view hexa);
// The algorithm of a digest text of that length (IsPeerCacheDigestHexa).
std::optional<PeerDigestAlgo> PeerDigestAlgoOf(std::string_view hexa);
size_t PeerDigestSize(PeerDigestAlgo algo);

// The datagram, HMAC included. Raises EArgumentException when the uuid or
// the digest has the wrong size.
std::string EncodePeerDatagram(std::string_view key, const PeerDatagram& datagram);
// The datagram when `bytes` is well-formed and its HMAC verifies under
// `key`; no check of time, nonce or sender (PeerDatagramFilter).
std::optional<PeerDatagram> ParsePeerDatagram(std::string_view key, std::string_view bytes);

// What a datagram that passed ParsePeerDatagram must pass further: its
// time within kPeerCacheMaxSkewSeconds of `now`, a nonce not seen from
// that sender in that window, and another sender than `own_uuid`. Not
// thread-safe: one per receiving socket.
class PeerDatagramFilter {
 public:
  explicit PeerDatagramFilter(std::string own_uuid) : own_uuid_(std::move(own_uuid)) {}
  bool Accept(const PeerDatagram& datagram, int64_t now);

 private:
  std::string own_uuid_;
  // (sender uuid + nonce) -> time of the datagram, pruned as time passes.
  std::map<std::string, int64_t> seen_;
};

std::string MakePeerBearerToken(std::string_view key, std::string_view digest_hexa, int64_t expiry,
                                std::string_view requester_uuid_hexa);
// True when `token` was made under `key` for `digest_hexa` and has not
// expired at `now`.
bool CheckPeerBearerToken(std::string_view key, std::string_view token, std::string_view digest_hexa, int64_t now);

}  // namespace kavo
