/*
 * Parses a DIGEST challenge or final answer and computes the hashes that the exchange sends and
 * expects. SplitDirectives turns the text into pairs with lower-case names and unescaped values;
 * ParseDigestChallenge applies the rules for a challenge to them, and DigestRspAuth those for the
 * answer. DigestResponseText writes the reply around the hash from DigestResponseValue, and the
 * same function with for_rspauth set gives the value to compare with the server's. Algorithm
 * choices go through Effective first, so the name, the hash and the "-sess" form agree.
 */
#include "directory/sasl_digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "platform/hash_algo.h"

namespace kavo {
namespace {

// Maps 0 and ordinals past the enum to MD5-sess, so the switches below need no error case. For
// example 9, equal to kDigestAlgoCount, becomes daMD5_Sess.
DigestAlgo Effective(DigestAlgo algo) {
  const auto index = static_cast<unsigned>(algo);
  return index == 0 || index >= static_cast<unsigned>(kDigestAlgoCount) ? DigestAlgo::daMD5_Sess : algo;
}

bool IsSess(DigestAlgo algo) {
  switch (Effective(algo)) {
    case DigestAlgo::daMD5_Sess:
    case DigestAlgo::daSHA256_Sess:
    case DigestAlgo::daSHA512_256_Sess:
    case DigestAlgo::daSHA3_256_Sess:
      return true;
    default:
      return false;
  }
}

const EVP_MD* Hash(DigestAlgo algo) {
  switch (Effective(algo)) {
    case DigestAlgo::daSHA256:
    case DigestAlgo::daSHA256_Sess:
      return DigestOf(HashAlgo::kSha256);
    case DigestAlgo::daSHA512_256:
    case DigestAlgo::daSHA512_256_Sess:
      return DigestOf(HashAlgo::kSha512_256);
    case DigestAlgo::daSHA3_256:
    case DigestAlgo::daSHA3_256_Sess:
      return DigestOf(HashAlgo::kSha3_256);
    default:
      return DigestOf(HashAlgo::kMd5);
  }
}

// Returns the raw digest, 16 bytes for MD5 and 32 for the other hashes; callers that need text
// pass it through HexLower.
std::string H(DigestAlgo algo, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, Hash(algo), nullptr) != 1)
    ThrowOpenSslError("Cannot compute a digest");
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool IsSeparatorBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits "a=b, c=\"d,e\"" into name/value pairs; false for an open quote
// or a directive without "=".
bool SplitDirectives(std::string_view text, std::vector<std::pair<std::string, std::string>>& out,
                     std::string& error) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (IsSeparatorBlank(text[i]) || text[i] == ',')) ++i;
    // Blanks and commas at the end are no error: "a=1,,b=2," gives two pairs.
    if (i >= n) break;
    const size_t name_start = i;
    while (i < n && text[i] != '=' && text[i] != ',' && !IsSeparatorBlank(text[i])) ++i;
    std::string name = AsciiLowerText(text.substr(name_start, i - name_start));
    while (i < n && IsSeparatorBlank(text[i])) ++i;
    if (i >= n || text[i] != '=') {
      error = FormatUtf8("the directive \"%\" has no value", name);
      return false;
    }
    ++i;
    while (i < n && IsSeparatorBlank(text[i])) ++i;
    std::string value;
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        // A backslash takes the next character literally, so \" does not close the value. A
        // backslash that ends the text has no next character: it is kept as it is, and the value
        // then counts as not closed.
        if (text[i] == '\\' && i + 1 < n) {
          value += text[i + 1];
          i += 2;
        } else if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += text[i++];
        }
      }
      if (!closed) {
        error = FormatUtf8("the value of \"%\" opens a quote that is not closed", name);
        return false;
      }
    } else {
      // An unquoted value ends at a comma or blank and may be empty: "a=" gives the pair "a" and
      // "".
      const size_t value_start = i;
      while (i < n && text[i] != ',' && !IsSeparatorBlank(text[i])) ++i;
      value = std::string(text.substr(value_start, i - value_start));
    }
    while (i < n && IsSeparatorBlank(text[i])) ++i;
    // After a value there may be just a comma or the end; without this check the b in nonce="a" b
    // would start a new directive.
    if (i < n && text[i] != ',') {
      error = FormatUtf8("unexpected text after the directive \"%\"", name);
      return false;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

// Empty items are dropped: "auth,,auth-int" gives two entries and an empty value gives none.
std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view item = TrimBlanksAndControls(value.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return out;
}

}  // namespace

std::string_view DigestAlgoName(DigestAlgo algo) {
  switch (Effective(algo)) {
    case DigestAlgo::daMD5: return "MD5";
    case DigestAlgo::daSHA256: return "SHA-256";
    case DigestAlgo::daSHA256_Sess: return "SHA-256-sess";
    case DigestAlgo::daSHA512_256: return "SHA-512-256";
    case DigestAlgo::daSHA512_256_Sess: return "SHA-512-256-sess";
    case DigestAlgo::daSHA3_256: return "SHA3-256";
    case DigestAlgo::daSHA3_256_Sess: return "SHA3-256-sess";
    default: return "MD5-sess";
  }
}

std::optional<DigestChallenge> ParseDigestChallenge(std::string_view text, std::string* error) {
  std::string why;
  const auto refuse = [&](std::string reason) -> std::optional<DigestChallenge> {
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  if (text.size() > kMaxDigestChallenge)
    return refuse(FormatUtf8("the challenge of % bytes is larger than %", text.size(), kMaxDigestChallenge));
  std::vector<std::pair<std::string, std::string>> directives;
  if (!SplitDirectives(text, directives, why)) return refuse(why);
  DigestChallenge challenge;
  std::vector<std::string> seen;
  bool has_qop = false;
  for (auto& [name, value] : directives) {
    if (name == "realm") {
      challenge.realms.push_back(std::move(value));
      continue;
    }
    // Names are lower-case by now, so "qop" and "QOP" count as a repeat. Directives this parser
    // does not use are recorded too, so repeating one of them is also refused; realm has left the
    // loop body above.
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      return refuse(FormatUtf8("the directive \"%\" appears twice", name));
    seen.push_back(name);
    if (name == "nonce") {
      challenge.nonce = std::move(value);
    } else if (name == "qop") {
      challenge.qop = SplitList(value);
      has_qop = true;
    } else if (name == "algorithm") {
      challenge.algorithm = std::move(value);
    } else if (name == "charset") {
      challenge.charset = std::move(value);
    } else if (name == "stale") {
      challenge.stale = EqualsNoCase(value, "true");
    } else if (name == "maxbuf") {
      // Zero is refused like text that is no number; a challenge without maxbuf keeps the default
      // of 65536.
      if (!ParseDecimal(value, challenge.maxbuf) || challenge.maxbuf == 0)
        return refuse(FormatUtf8("maxbuf \"%\" is no positive number", value));
    }
  }
  if (challenge.nonce.empty()) return refuse("the challenge has no nonce");
  // has_qop tells a missing qop from an empty one. Without the directive the challenge passes with
  // an empty list, while qop="" is refused, because none_of is true for an empty list.
  if (has_qop && std::none_of(challenge.qop.begin(), challenge.qop.end(),
                              [](const std::string& q) { return EqualsNoCase(q, "auth"); }))
    return refuse("the challenge does not offer qop \"auth\"");
  return challenge;
}

std::string DigestResponseValue(const DigestParameters& p, bool for_rspauth) {
  const DigestAlgo algo = Effective(p.algo);
  std::string secret = p.user + ":" + p.realm + ":" + p.password;
  std::string a1;
  // The "-sess" form hashes the secret first and puts the raw digest, not its hexadecimal text, in
  // front of the nonces. An empty authzid adds no colon, as that would change the hash.
  if (IsSess(algo)) {
    std::string inner = H(algo, secret);
    a1 = inner + ":" + p.nonce + ":" + p.cnonce;
    if (!p.authzid.empty()) a1 += ":" + p.authzid;
    WipeSecret(inner);
  } else {
    a1 = secret;
  }
  WipeSecret(secret);
  std::string ha1 = HexLower(H(algo, a1));
  WipeSecret(a1);
  const std::string a2 = (for_rspauth ? ":" : "AUTHENTICATE:") + p.digest_uri;
  char nc[9];
  // Eight hexadecimal digits and the terminator fill the nine bytes, even for 0xffffffff.
  // DigestResponseText must format nc the same way, or the server would hash another text.
  std::snprintf(nc, sizeof nc, "%08x", p.nc);
  std::string kd = ha1 + ":" + p.nonce + ":" + nc + ":" + p.cnonce + ":auth:" + HexLower(H(algo, a2));
  WipeSecret(ha1);
  std::string out = HexLower(H(algo, kd));
  WipeSecret(kd);
  return out;
}

// Quoting applies to the text sent and not to the hash, which takes the plain values from p. A
// nonce that the parser unescaped is therefore escaped again here.
std::string DigestResponseText(const DigestParameters& p) {
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", p.nc);
  std::string out = "username=" + Quoted(p.user) + ",realm=" + Quoted(p.realm) + ",nonce=" + Quoted(p.nonce) +
                    ",cnonce=" + Quoted(p.cnonce) + ",nc=" + nc + ",qop=auth,digest-uri=" + Quoted(p.digest_uri) +
                    ",response=" + DigestResponseValue(p, false);
  if (p.utf8) out += ",charset=utf-8";
  if (!p.authzid.empty()) out += ",authzid=" + Quoted(p.authzid);
  if (Effective(p.algo) != DigestAlgo::daMD5_Sess) out += ",algorithm=" + std::string(DigestAlgoName(p.algo));
  return out;
}

std::optional<std::string> DigestRspAuth(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> directives;
  std::string error;
  if (text.size() > kMaxDigestChallenge || !SplitDirectives(text, directives, error)) return std::nullopt;
  // An empty text gives no directives and is refused here, as are a second directive and another
  // name. The value is returned without a comparison, which is left to the caller.
  if (directives.size() != 1 || directives[0].first != "rspauth") return std::nullopt;
  return directives[0].second;
}

}  // namespace kavo
