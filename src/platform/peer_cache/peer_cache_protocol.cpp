/*
 * Builds and checks the two messages that peers authenticate with the shared secret: the UDP
 * datagram and the bearer token of the HTTP server. Both carry an HMAC-SHA256 under the key from
 * DerivePeerCacheKey, so two machines understand each other only with the same secret. A received
 * datagram goes through ParsePeerDatagram, which checks origin and form, and then through
 * PeerDatagramFilter::Accept, which checks time and repetition. Only the filter keeps state
 * between calls. Refused input gives nullopt or false, while wrong arguments to EncodePeerDatagram
 * raise.
 */
#include "platform/peer_cache/peer_cache_protocol.h"

#include <openssl/crypto.h>

#include <charconv>

#include "platform/errors.h"
#include "platform/openssl.h"

namespace kavo {

namespace {

constexpr std::string_view kMagic = "KVPC";
constexpr size_t kSignedSize = kPeerDatagramSize - 32;
// The field has room for the longest digest, SHA-256, so all datagrams have one length. An MD5
// digest fills 16 bytes and is followed by 16 zeros.
constexpr size_t kDigestField = 32;

// Writes the highest byte first: 8008 in 2 bytes becomes 1f 48. Bits above the given number of
// bytes are dropped.
void PutBig(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t GetBig(std::string_view in, size_t offset, int bytes) {
  uint64_t value = 0;
  // Without the cast to unsigned char, a byte above 127 could be sign-extended and overwrite the
  // higher bits. The caller makes sure that the bytes exist.
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[offset + i]);
  return value;
}

// |a - b| <= limit without overflow, whatever the two times are (a
// datagram's time is anything a peer puts there).
bool WithinSeconds(int64_t a, int64_t b, uint64_t limit) {
  // The subtraction is done unsigned because the signed one can overflow: INT64_MAX and -1 are
  // 2^63 apart, which fits only the unsigned type.
  const uint64_t distance = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                   : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return distance <= limit;
}

bool EqualInConstantTime(std::string_view a, std::string_view b) {
  // The sizes come first because CRYPTO_memcmp reads a.size() bytes from both. Its time does not
  // tell how many leading bytes of a guess were right.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string DerivePeerCacheKey(std::string_view secret) {
  // The fixed label is the HMAC's key and the secret its data. Changing the label changes the
  // derived key, and peers with the old one would no longer be understood.
  return HmacSha256("kavo-peercache-key-v1", secret);
}

bool IsPeerCacheDigestHexa(std::string_view hexa) {
  // The length alone names the algorithm: 32, 40 or 64 digits. Upper case is refused, so a digest
  // has one spelling, which matters where the text itself enters a MAC.
  if (hexa.size() != 32 && hexa.size() != 40 && hexa.size() != 64) return false;
  for (const char c : hexa)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<PeerDigestAlgo> PeerDigestAlgoOf(std::string_view hexa) {
  if (!IsPeerCacheDigestHexa(hexa)) return std::nullopt;
  switch (hexa.size()) {
    case 32:
      return PeerDigestAlgo::kMd5;
    case 40:
      return PeerDigestAlgo::kSha1;
    default:
      return PeerDigestAlgo::kSha256;
  }
}

size_t PeerDigestSize(PeerDigestAlgo algo) {
  switch (algo) {
    case PeerDigestAlgo::kMd5:
      return 16;
    case PeerDigestAlgo::kSha1:
      return 20;
    case PeerDigestAlgo::kSha256:
      return 32;
  }
  return 0;
}

std::string EncodePeerDatagram(std::string_view key, const PeerDatagram& datagram) {
  if (datagram.sender_uuid.size() != 16) throw EArgumentException("Peer cache datagram: the sender uuid is not 16 bytes");
  if (datagram.digest.size() != PeerDigestSize(datagram.algo))
    throw EArgumentException("Peer cache datagram: the digest does not fit its algorithm");
  // The order here fixes the offsets ParsePeerDatagram reads: magic 0, version 4, kind 5, sender
  // 6, algorithm 22, digest 23, size 55, time 63, nonce 71, scheme 79, port 80, HMAC 82, 114 bytes
  // in all.
  std::string out;
  out.reserve(kPeerDatagramSize);
  out.append(kMagic);
  out.push_back(static_cast<char>(kPeerCacheProtocolVersion));
  out.push_back(static_cast<char>(datagram.kind));
  out.append(datagram.sender_uuid);
  out.push_back(static_cast<char>(datagram.algo));
  out.append(datagram.digest);
  out.append(kDigestField - datagram.digest.size(), '\0');
  // An unknown size, -1, is written as eight ff bytes, and the cast in ParsePeerDatagram turns
  // them back into -1.
  PutBig(out, static_cast<uint64_t>(datagram.size), 8);
  PutBig(out, static_cast<uint64_t>(datagram.time), 8);
  PutBig(out, datagram.nonce, 8);
  out.push_back(datagram.https ? 1 : 0);
  PutBig(out, datagram.port, 2);
  // Must stay last, since it covers the bytes written so far.
  out.append(HmacSha256(key, out));
  return out;
}

std::optional<PeerDatagram> ParsePeerDatagram(std::string_view key, std::string_view bytes) {
  // The exact length is checked first, which makes every fixed offset below valid.
  if (bytes.size() != kPeerDatagramSize || bytes.substr(0, 4) != kMagic ||
      static_cast<uint8_t>(bytes[4]) != kPeerCacheProtocolVersion)
    return std::nullopt;
  // The HMAC first: nothing else of a datagram is looked at before it is
  // known to come from a holder of the secret.
  if (!EqualInConstantTime(HmacSha256(key, bytes.substr(0, kSignedSize)), bytes.substr(kSignedSize)))
    return std::nullopt;
  PeerDatagram d;
  const uint8_t kind = static_cast<uint8_t>(bytes[5]);
  if (kind != 1 && kind != 2) return std::nullopt;
  d.kind = static_cast<PeerDatagramKind>(kind);
  d.sender_uuid = std::string(bytes.substr(6, 16));
  const uint8_t algo = static_cast<uint8_t>(bytes[22]);
  if (algo < 1 || algo > 3) return std::nullopt;
  d.algo = static_cast<PeerDigestAlgo>(algo);
  const size_t digest_size = PeerDigestSize(d.algo);
  d.digest = std::string(bytes.substr(23, digest_size));
  // The unused part of the digest field must be zero, so a digest has a single encoding.
  for (size_t i = 23 + digest_size; i < 23 + kDigestField; ++i)
    if (bytes[i] != '\0') return std::nullopt;
  d.size = static_cast<int64_t>(GetBig(bytes, 55, 8));
  d.time = static_cast<int64_t>(GetBig(bytes, 63, 8));
  d.nonce = GetBig(bytes, 71, 8);
  const uint8_t scheme = static_cast<uint8_t>(bytes[79]);
  if (scheme > 1) return std::nullopt;
  d.https = scheme == 1;
  d.port = static_cast<uint16_t>(GetBig(bytes, 80, 2));
  if (d.size < -1) return std::nullopt;
  // A request has no server to name, so scheme and port must be zero; an answer without a port
  // would be useless.
  if (d.kind == PeerDatagramKind::kRequest && (d.https || d.port != 0)) return std::nullopt;
  if (d.kind == PeerDatagramKind::kAnswer && d.port == 0) return std::nullopt;
  return d;
}

bool PeerDatagramFilter::Accept(const PeerDatagram& datagram, int64_t now) {
  // Forgets entries whose own time has left the allowed window. A repeat of such a datagram is
  // refused by the time check below, so the table stays small without letting replays through.
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (!WithinSeconds(it->second, now, kPeerCacheMaxSkewSeconds))
      it = seen_.erase(it);
    else
      ++it;
  }
  if (datagram.sender_uuid == own_uuid_) return false;
  if (!WithinSeconds(datagram.time, now, kPeerCacheMaxSkewSeconds)) return false;
  std::string id = datagram.sender_uuid;
  PutBig(id, datagram.nonce, 8);
  // An answer echoes the nonce of its request: its kind keeps it apart.
  id.push_back(static_cast<char>(datagram.kind));
  // Recorded only after the other checks, so refused datagrams take no room. emplace reports false
  // when the same sender, nonce and kind are already there.
  return seen_.emplace(std::move(id), datagram.time).second;
}

namespace {

std::string BearerMac(std::string_view key, std::string_view digest_hexa, std::string_view expiry,
                      std::string_view requester) {
  std::string data(digest_hexa);
  // The separator cannot occur in hex digits or a decimal number, so different fields never join
  // to the same text.
  data.append("|").append(expiry).append("|").append(requester);
  return HexLower(HmacSha256(key, data));
}

}  // namespace

// The token reads expiry.requester.mac. The digest is signed but not included, so the server has
// to check the token against the digest of the file asked for.
std::string MakePeerBearerToken(std::string_view key, std::string_view digest_hexa, int64_t expiry,
                                std::string_view requester_uuid_hexa) {
  const std::string expiry_text = std::to_string(expiry);
  std::string token = expiry_text;
  token.append(".").append(requester_uuid_hexa).append(".");
  token.append(BearerMac(key, digest_hexa, expiry_text, requester_uuid_hexa));
  return token;
}

// The form is checked first, then the MAC, then the time. A token still holds in the second it
// expires, and one that expires too far ahead is refused even with a right MAC.
bool CheckPeerBearerToken(std::string_view key, std::string_view token, std::string_view digest_hexa, int64_t now) {
  if (!IsPeerCacheDigestHexa(digest_hexa) || token.size() > 256) return false;
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
  const std::string_view expiry_text = token.substr(0, first);
  const std::string_view requester = token.substr(first + 1, second - first - 1);
  const std::string_view mac = token.substr(second + 1);
  int64_t expiry = 0;
  // from_chars takes no spaces or plus sign and reports overflow. With minus signs and leading
  // zeros refused as well, "0100" is no second spelling of "100".
  const auto [end, error] = std::from_chars(expiry_text.data(), expiry_text.data() + expiry_text.size(), expiry);
  if (error != std::errc() || end != expiry_text.data() + expiry_text.size() || expiry_text.empty() ||
      expiry_text.front() == '-' || (expiry_text.size() > 1 && expiry_text.front() == '0'))
    return false;
  if (requester.size() != 32) return false;
  for (const char c : requester)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  if (!EqualInConstantTime(BearerMac(key, digest_hexa, expiry_text, requester), mac)) return false;
  // A token is made by another machine: its clock may differ by the skew
  // datagrams are allowed.
  return expiry >= now && WithinSeconds(expiry, now, kPeerBearerLifetimeSeconds + kPeerCacheMaxSkewSeconds);
}

}  // namespace kavo
