#pragma once
// SASL DIGEST (RFC 2831, DIGEST-MD5) with the algorithm chosen by the
// caller: the parser of the server's challenge and the computation of the
// client's response and of the server's expected rspauth.
//
// The formula is RFC 2831's, with H the algorithm's hash:
//   A1 = H(user ":" realm ":" password) ":" nonce ":" cnonce [":" authzid]
//        for the "-sess" algorithms (the inner hash as raw bytes),
//        user ":" realm ":" password for the others (RFC 2617's form);
//   A2 = "AUTHENTICATE:" digest-uri (":" digest-uri for rspauth);
//   response = HEX(H(HEX(H(A1)) ":" nonce ":" nc ":" cnonce ":" qop ":" HEX(H(A2))))
// HEX is lower-case hexadecimal. Only qop "auth" is used: the exchange
// authenticates, it sets up no integrity or confidentiality layer.
//
// The challenge is hostile: it is refused when larger than
// kMaxDigestChallenge, when a directive other than realm appears twice,
// when a quoted value is not closed, when a directive has no value, when
// it lacks the nonce, and when its qop list does not offer "auth".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

// The ordinals scripts pass to bind_sasl_digest.
enum class DigestAlgo : uint8_t {
  daUndefined,
  daMD5,
  daMD5_Sess,
  daSHA256,
  daSHA256_Sess,
  daSHA512_256,
  daSHA512_256_Sess,
  daSHA3_256,
  daSHA3_256_Sess,
};
inline constexpr int kDigestAlgoCount = 9;

// The algorithm's name in the exchange: "MD5", "MD5-sess", "SHA-256",
// "SHA-256-sess", "SHA-512-256", "SHA-512-256-sess", "SHA3-256",
// "SHA3-256-sess"; daUndefined counts as daMD5_Sess.
std::string_view DigestAlgoName(DigestAlgo algo);

inline constexpr size_t kMaxDigestChallenge = 4096;

struct DigestChallenge {
  std::vector<std::string> realms;
  std::string nonce;
  std::vector<std::string> qop;  // as offered; empty: "auth" alone
  std::string algorithm;
  std::string charset;
  bool stale = false;
  uint32_t maxbuf = 65536;
};

// nullopt, with the reason in `error`, when the challenge is refused.
std::optional<DigestChallenge> ParseDigestChallenge(std::string_view text, std::string* error = nullptr);

struct DigestParameters {
  DigestAlgo algo = DigestAlgo::daMD5_Sess;
  std::string user;
  std::string realm;
  std::string password;
  std::string nonce;
  std::string cnonce;
  std::string digest_uri;  // "ldap/dc1.kavo.test"
  std::string authzid;
  uint32_t nc = 1;
  bool utf8 = true;  // the server offered charset=utf-8
};

// The "response" directive's value (for_rspauth false) or the rspauth the
// server must send back (true), as lower-case hexadecimal. The inner
// secrets (H(A1) and A1) are wiped.
std::string DigestResponseValue(const DigestParameters& p, bool for_rspauth);

// The whole response the client sends: username, realm, nonce, cnonce,
// nc, qop=auth, digest-uri, response, charset (when utf8), authzid (when
// not empty) and, for algorithms other than MD5-sess, algorithm.
std::string DigestResponseText(const DigestParameters& p);

// The rspauth value of the server's final answer ("rspauth=<hex>");
// nullopt when it does not parse as one.
std::optional<std::string> DigestRspAuth(std::string_view text);

}  // namespace kavo
