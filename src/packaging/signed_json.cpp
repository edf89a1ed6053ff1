/*
 * Turns JSON documents into the exact text that gets signed, and makes and checks RSA signatures
 * with SHA-256 over such text. Signer and verifier must arrive at the same bytes, so escapes,
 * number forms and the order of top-level names are fixed here. Two forms exist:
 * `SignedDataCanonicalText` writes listed but absent members as null and accepts a list from the
 * caller, while `SecondFormText` just filters by an array in the document. Both leave out
 * "signature" and pass their members to `WriteSortedObject`, which writes the values through
 * `WriteCanonicalJson`. `RSASign` and `RSAVerify` work on whatever bytes they are given, so the
 * caller has to build the text first.
 */
#include "packaging/signed_json.h"

#include <openssl/pem.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/errors.h"
#include "base/string_array.h"
#include "packaging/builtin_code_signing_ca.h"
#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "platform/unicode.h"
#include "resources/signer_messages.h"
#include "platform/hash_algo.h"

namespace kavo {

namespace {

// Stands in for listed members that a document lacks. `Member` keeps a pointer to its value, so
// this must outlive the calls, which a local null would not.
const Json kNull;

// The text as the document writer stores it: invalid sequences replaced by
// U+FFFD exactly where JsonToText replaces them.
std::string AsStoredText(std::string_view text) {
  return JsonParse(JsonToText(Json(std::string(text))), "text value").get<std::string>();
}

void AppendUnicodeEscape(uint32_t unit, std::string& out) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(unit >> shift) & 0xF];
}

// A byte that is written as it is: ASCII, no control, no quote, no
// backslash.
bool StandsForItself(char c) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative. 0x7F
  // passes the test and is written as it is.
  const auto byte = static_cast<uint8_t>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

void AppendValidText(std::string_view text, std::string& out) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  out += '"';
  uint32_t cp = 0;
  for (size_t pos = 0; pos < text.size();) {
    // Most of a text stands for itself: copied a run at a time.
    size_t end = pos;
    while (end < text.size() && StandsForItself(text[end])) ++end;
    if (end > pos) {
      out.append(text, pos, end - pos);
      pos = end;
      // Goes back to the loop condition, so `NextCodePoint` is not called when the run reached the
      // end of the text.
      continue;
    }
    // Moves `pos` past the code point it reads; the loop has no other step on this path.
    NextCodePoint(text, pos, cp);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kUpperHex[cp >> 4];
          out += kUpperHex[cp & 0xF];
        } else if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp <= 0xFFFF) {
          AppendUnicodeEscape(cp, out);
        } else {
          const uint32_t v = cp - 0x10000;
          AppendUnicodeEscape(0xD800 + (v >> 10), out);
          AppendUnicodeEscape(0xDC00 + (v & 0x3FF), out);
        }
    }
  }
  out += '"';
}

void AppendText(std::string_view text, std::string& out) {
  // An ASCII prefix is valid UTF-8 and ends where a code point starts.
  const auto ascii_end = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
  // Invalid text takes the detour through `AsStoredText`, so that a value signed in memory gives
  // the same bytes as the same value read back from its stored document.
  if (IsValidUtf8(text.substr(static_cast<size_t>(ascii_end - text.begin())))) {
    AppendValidText(text, out);
  } else {
    AppendValidText(AsStoredText(text), out);
  }
}

// The rule is written down beside WriteCanonicalJson in signed_json.h.
void AppendDouble(double value, std::string& out) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, `to_chars` gives the shortest text that reads back as the same double,
  // independent of the locale. So 1.5 stays "1.5", 100000.0 becomes "1e+05", and 2.0 gives "2",
  // which gets its ".0" below.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) throw EArgumentException("Unable to write the number " + DoubleToText(value));
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  out.append(text);
  // The double one is no integer one: the two must not sign alike.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// A member name or list item as a name: texts as they are, other values as
// their JSON text (null as "").
std::string ItemAsName(const Json& item) { return item.is_string() ? item.get<std::string>() : JsonValueToText(item); }

// Pieces of `text` between the commas, exactly: "" gives one empty piece.
std::vector<std::string> SplitAtCommas(std::string_view text) {
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // Blanks and empty pieces are kept: "a,,b" gives "a", "" and "b", and "a, b" gives "a" and "
    // b".
    pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

// Owns neither part: the document or list behind the name and the value must live until the object
// is written.
struct Member {
  std::string_view name;
  const Json* value;
};

// Byte order of the UTF-8 names, bytes compared unsigned: the order must
// not depend on whether char is signed on the machine that signs.
bool NameLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Names must be unique, because `std::sort` leaves equal ones in no fixed order. "B" (0x42) comes
// before "a" (0x61). Just this level is sorted; nested objects keep the order in which `Json`
// iterates them. No members give "{}".
std::string WriteSortedObject(std::vector<Member> members) {
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return NameLess(a.name, b.name); });
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    AppendText(members[i].name, out);
    out += ':';
    WriteCanonicalJson(*members[i].value, out);
  }
  out += '}';
  return out;
}

void RequireObject(const Json& doc) {
  if (!doc.is_object()) throw EArgumentException(FormatUtf8(kMsgCanonicalNotAnObject, JsonTypeName(doc)));
}

// The second form of a document known to be an object.
std::string SecondFormText(const Json& doc) {
  const Json& declared = JsonMember(doc, "signed_attributes");
  std::vector<std::string> keep;
  // Only an array narrows the selection; with a string or nothing declared, the members stay. An
  // empty array keeps none and gives "{}", whereas `SignedDataCanonicalText` reads an empty array
  // as no restriction.
  if (declared.is_array())
    for (const Json& item : declared) keep.push_back(ItemAsName(item));
  std::vector<Member> members;
  for (const auto& [name, value] : doc.items()) {
    // The signature cannot be part of the text it signs, so it is dropped even when the list names
    // it.
    if (name == "signature") continue;
    if (declared.is_array() && !Contains(keep, name)) continue;
    members.push_back({name, &value});
  }
  return WriteSortedObject(std::move(members));
}

// Reads the passphrase of an encrypted PEM key from `user_data` (a
// std::string); never asks on the terminal, which OpenSSL's default would.
int PassphraseFromString(char* buf, int size, int /*rwflag*/, void* user_data) {
  const auto* password = static_cast<const std::string*>(user_data);
  // Returning 0 tells OpenSSL that there is no passphrase, so loading an encrypted key fails
  // instead of waiting for input.
  if (!password || password->empty() || size <= 0) return 0;
  // OpenSSL's buffer holds `size` bytes and a longer passphrase is cut to fit. The returned count
  // marks the end, so no terminating zero is written.
  const int n = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
  std::copy_n(password->data(), n, buf);
  return n;
}

}  // namespace

// Appends to `out` and calls itself for nested values. Members are written in iteration order,
// without sorting or dropping "signature"; that happens at the top level in the callers. When a
// value cannot be written and this throws, `out` keeps the part already appended.
void WriteCanonicalJson(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    // Kept apart from the signed case because values above the int64_t maximum, such as
    // 18446744073709551615, would not survive the conversion.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendDouble(value.get<double>(), out);
      return;
    case Json::value_t::string:
      AppendText(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        WriteCanonicalJson(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendText(name, out);
        out += ':';
        WriteCanonicalJson(member, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
      // An integer beyond 64 bits, signed as it is written.
      if (const std::optional<std::string_view> digits = JsonIntegerTextOf(value)) {
        out.append(*digits);
        return;
      }
      break;
    case Json::value_t::discarded:
      break;
  }
  // Reached by binary values that hold no integer text and by discarded values.
  throw EArgumentException(std::string("A ") + value.type_name() + " value has no JSON text");
}

// An absent or null declaration gives an empty list. The string "a,b" gives two names, but an
// array item "a,b" stays one name, since items are not split. An empty string gives one empty
// name, so the list is then not empty.
std::vector<std::string> SignedAttributesOf(const Json& doc) {
  const Json& declared = JsonMember(doc, "signed_attributes");
  std::vector<std::string> names;
  if (declared.is_array()) {
    for (const Json& item : declared) names.push_back(ItemAsName(item));
  } else if (!declared.is_null()) {
    names = SplitAtCommas(ItemAsName(declared));
  }
  return names;
}

std::string SignedDataCanonicalText(const Json& doc, const std::vector<std::string>& attributes) {
  RequireObject(doc);
  // The document's own list takes precedence; `attributes` counts only when the document declares
  // none. If the chosen list is empty, the members other than "signature" are all taken.
  const std::vector<std::string> list =
      JsonMember(doc, "signed_attributes").is_null() ? attributes : SignedAttributesOf(doc);
  std::vector<Member> members;
  // Holds views into `doc` and `list`, both of which outlive it. It also keeps a name that the
  // list repeats from being written twice.
  std::unordered_set<std::string_view> present;
  for (const auto& [name, value] : doc.items()) {
    if (name == "signature") continue;
    if (!list.empty() && !Contains(list, name)) continue;
    members.push_back({name, &value});
    present.insert(name);
  }
  // Listed names the document lacks are signed as null: {"id":1} with the list "id,x" gives
  // {"id":1,"x":null}. A missing member and one that is null therefore produce the same text.
  for (const std::string& name : list) {
    if (name == "signature" || present.count(name)) continue;
    members.push_back({name, &kNull});
    present.insert(name);
  }
  return WriteSortedObject(std::move(members));
}

// Writes the same object form as `WriteSortedObject` without building a `Json`. It reorders the
// caller's vector, and unlike the document forms it does not drop a field named "signature". Names
// should be unique here too.
void WriteCanonicalFields(std::vector<CanonicalField>& fields, std::string& out) {
  std::sort(fields.begin(), fields.end(),
            [](const CanonicalField& a, const CanonicalField& b) { return NameLess(a.name, b.name); });
  out += '{';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendText(fields[i].name, out);
    out += ':';
    switch (fields[i].kind) {
      case CanonicalField::kNull:
        out += "null";
        break;
      case CanonicalField::kText:
        AppendText(fields[i].text, out);
        break;
      case CanonicalField::kInteger:
        out += std::to_string(fields[i].integer);
        break;
    }
  }
  out += '}';
}

std::string SignedDataCanonicalTextFromJson(std::string_view json_text, const std::vector<std::string>& attributes) {
  std::optional<Json> doc = JsonTryParse(json_text);
  // Unparsable text and values that are no object count as an empty object, so the result is "{}"
  // or the listed names as null. `SerializeForSignature` raises in both cases instead.
  if (!doc || !doc->is_object()) doc = Json::object();
  return SignedDataCanonicalText(*doc, attributes);
}

std::string SerializeForSignature(std::string_view json_text) {
  std::optional<Json> doc = JsonTryParse(json_text);
  if (!doc) throw EKavoException(std::string(kMsgSerializeNotValidJson));
  if (!doc->is_object()) throw EKavoException(std::string(kMsgSerializeNotAnObject));
  return SecondFormText(*doc);
}

std::string KavoSignedDataSerializer::SerializeSuperObject(const Json& value) const { return JsonToText(value); }

std::string KavoSignedDataSerializer::CanonicalText(const Json& doc) const {
  RequireObject(doc);
  return SecondFormText(doc);
}

// Returns null both for text that does not parse and for the literal null; `ParseDocument` tells
// the two apart through its result.
Json KavoSignedDataSerializer::ParseSuperObject(std::string_view json_text) const {
  std::optional<Json> value = JsonTryParse(json_text);
  return value ? std::move(*value) : Json();
}

bool KavoSignedDataSerializer::ParseDocument(std::string_view json_text, Json& doc) const {
  std::optional<Json> value = JsonTryParse(json_text);
  // On failure `doc` keeps its earlier value.
  if (!value) return false;
  doc = std::move(*value);
  return true;
}

std::string EncodeSignatureBase64(std::string_view bytes) { return Base64Encode(bytes); }

// Blanks, such as line breaks in wrapped Base64, are skipped. Text that cannot be decoded becomes
// an empty string, which `RSAVerify` passes on as a signature of length zero.
std::string DecodeSignatureBase64(std::string_view text) {
  return Base64Decode(text, Base64Blanks::kSkip).value_or(std::string());
}

bool RSASign(std::string_view key_pem, std::string_view data, const std::string& password, std::string& signature) {
  // Cleared first, so that a false result or an exception leaves no earlier signature behind.
  signature.clear();
  if (key_pem.empty()) throw Exception(std::string(kMsgRsaSignKeyPemEmpty));
  // Checked before the PEM reader does any work with the passphrase; a key refused here gives
  // false, like one that cannot be read.
  if (!EncryptedKeyWorkIsBounded(key_pem)) return false;
  BioPtr bio = MemoryBio(key_pem);
  // OpenSSL takes the user data as a non-const pointer, but `PassphraseFromString` only reads the
  // password.
  EvpPkeyPtr key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseFromString, const_cast<std::string*>(&password)));
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // The chain stops at the first failing step. The last call passes a null buffer and so just asks
  // for the largest signature size; the second `EVP_DigestSignFinal` writes the bytes and sets
  // `length` to the real size, to which `raw` is then cut.
  bool ok = key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, DigestOf(HashAlgo::kSha256), nullptr, key.get()) == 1 &&
            EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) == 1 &&
            EVP_DigestSignFinal(ctx.get(), nullptr, &length) == 1;
  std::string raw(length, '\0');
  ok = ok && EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) == 1;
  // OpenSSL keeps its errors in a queue per thread; entries left here could be taken for the
  // failure of a later, unrelated call.
  OpenSslClearErrors();
  if (!ok) return false;
  raw.resize(length);
  signature = EncodeSignatureBase64(raw);
  return true;
}

// Raises when the certificate or its key cannot be loaded and returns false when the signature
// does not match, so callers have to handle both. The certificate serves here just as the source
// of the public key.
bool RSAVerify(std::string_view certificate_pem, std::string_view signature_base64, std::string_view data) {
  BioPtr bio = MemoryBio(certificate_pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    OpenSslClearErrors();
    throw Exception(std::string(kMsgUnableToLoadCertificate));
  }
  EvpPkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key) {
    OpenSslClearErrors();
    throw Exception(std::string(kMsgUnableToGetPkey));
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw Exception(std::string(kMsgUnableToCreateMdctx));
  const std::string signature = DecodeSignatureBase64(signature_base64);
  // The final call must be compared with `> 0`: it can return a negative value on errors, which
  // would count as true if used as a condition.
  const bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, DigestOf(HashAlgo::kSha256), nullptr, key.get()) == 1 &&
      EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) == 1 &&
      EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) > 0;
  OpenSslClearErrors();
  return ok;
}

std::string BuiltinCodeSigningCAPem() { return kBuiltinCodeSigningCAPemText; }

}  // namespace kavo
