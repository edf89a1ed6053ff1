#pragma once
// Signed JSON documents: the canonical text that is signed and checked,
// and the detached RSA signatures on PEM keys and certificates.
//
// A signed document is a JSON object that carries, beside its own members:
//   "signed_attributes"   the names of the signed members: a JSON array, or
//                         one text with the names separated by ","
//   "signature"           standard Base64 (one line) of the RSA signature
//                         of the canonical text
//   "signature_date"      UTC, as 2024-05-01T10:20:30.000000 (no zone)
//   "signer"              the CN of the signer's certificate
//   "signer_fingerprint"  SHA-256 fingerprint of the signer's certificate
//   "signer_certificate"  the signer's chain as PEM, leaf first, or null
//
// The canonical text is the exact bytes that are signed. Two forms exist:
//
// First form (SignedDataCanonicalText, used by the signer and the checker):
//   1. L := the items of "signed_attributes" when it is an array; else its
//      text split at every "," (pieces kept exactly: no trimming, empty
//      pieces kept) when it is present and not null; else `attributes`.
//   2. When L is not empty, drop every member not named in L and add each
//      name of L the document lacks with the value null.
// Second form (SerializeForSignature, KavoSignedDataSerializer):
//   2. Only when "signed_attributes" is an array, drop every member not
//      named in it; a text form or a missing list drops nothing and nothing
//      is added.
// Both then drop "signature", sort the top-level members by the unsigned
// bytes of their UTF-8 names (a prefix first; nested objects keep their
// order) and write the result with WriteCanonicalJson.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace kavo {

// Writes a value as canonical text: no whitespace; names and texts between
// double quotes with \" \\ \b \t \n \f \r, \u00XX (upper-case hex) for the
// other characters below 0x20, "/" and 0x7F as they are, and every
// character above 0x7F as \uxxxx (lower-case hex) of its UTF-16 code units
// (two escapes for a character above U+FFFF); integers in plain decimal;
// true, false, null; an integer beyond 64 bits (JsonIntegerText) as its
// digits. Object members are written in the order they have.
//
// Floating-point numbers: the shortest text that reads back to the same
// double, as std::to_chars writes it without a format (the fewest
// significant digits; plain decimal or "e" form, whichever is shorter,
// plain on a tie), with ".0" appended when that text would read as an
// integer, so that a double never signs as the integer of the same value:
// 0.1 -> 0.1, 100.0 -> 100.0, 1e20 -> 1e+20, 1e-7 -> 1e-07, -0.0 -> -0.0.
// NaN and the infinities, which JSON cannot hold, are written as null, as
// the document writer writes them.
//
// A number is signed as the value it reads as, so a signed text must write
// each number the one way the document writer does
// (JsonNumberNotAsWritten, platform/json.h): "1e0" or "1.00" would check
// as "1.0" does.
//
// A text that is not valid UTF-8 is written as the document writer
// (JsonToText) stores it, each invalid sequence replaced by U+FFFD, so a
// document signed in memory and the same document read back from its file
// give the same canonical text.
void WriteCanonicalJson(const Json& value, std::string& out);

// The first form. `doc` must be a JSON object: anything else raises
// EArgumentException.
std::string SignedDataCanonicalText(const Json& doc, const std::vector<std::string>& attributes);
// One member of a flat document (texts, integers and nulls only) as
// WriteCanonicalFields takes it: views, so that a record kept in another
// form is signed as it is, with no document built.
struct CanonicalField {
  enum Kind { kNull, kText, kInteger };
  std::string_view name;
  Kind kind = kNull;
  std::string_view text;
  int64_t integer = 0;
};
// Appends the canonical text of the object of `fields` (their names
// unique, "signature" left out by the caller): byte for byte what
// SignedDataCanonicalText writes for that object when it holds exactly
// these members. Sorts `fields`.
void WriteCanonicalFields(std::vector<CanonicalField>& fields, std::string& out);

// The first form of a JSON text; a text that does not parse, or that is not
// an object, counts as an empty document.
std::string SignedDataCanonicalTextFromJson(std::string_view json_text, const std::vector<std::string>& attributes);
// The second form of a JSON text. Raises EKavoException
// "SerializeForSignature: data is not a valid json object" when the text
// does not parse and "...: data is not an object" when it is no object.
std::string SerializeForSignature(std::string_view json_text);

// The list of signed member names a document declares (step 1 of the first
// form without the fallback): empty when "signed_attributes" is missing or
// null.
std::vector<std::string> SignedAttributesOf(const Json& doc);

// The serializer handed to callers that take it as an object.
class KavoSignedDataSerializer {
 public:
  // Compact JSON text of the value, UTF-8 unescaped; no canonicalisation.
  std::string SerializeSuperObject(const Json& value) const;
  // The second form of a document (which must be an object).
  std::string CanonicalText(const Json& doc) const;
  // The value of a JSON text; null when it does not parse.
  Json ParseSuperObject(std::string_view json_text) const;
  // False when the text does not parse (`doc` is then left unchanged).
  bool ParseDocument(std::string_view json_text, Json& doc) const;
};

// The text form of a signature: platform Base64 (base64.h) on one line,
// and back. Decoding ignores blanks and line ends around and inside the
// text (signature files may be wrapped) and gives "" for anything that is
// not Base64.
std::string EncodeSignatureBase64(std::string_view bytes);
std::string DecodeSignatureBase64(std::string_view text);

// Signs `data` (RSASSA-PKCS1-v1_5 with SHA-256 for an RSA key) with the
// private key of `key_pem`, opened with `password` (empty: none);
// `signature` receives the standard Base64 of the signature. Every OpenSSL
// failure (a key that does not load, a wrong password) gives false; an
// empty `key_pem` raises Exception "RSASign: Key PEM is empty".
bool RSASign(std::string_view key_pem, std::string_view data, const std::string& password, std::string& signature);
// True when `signature_base64` is a valid SHA-256 signature of `data` by
// the key of the first certificate of `certificate_pem`. Raises Exception
// "Unable to load certificate" or "Unable to get pkey rom certificate".
bool RSAVerify(std::string_view certificate_pem, std::string_view signature_base64, std::string_view data);

// The built-in code-signing CA certificate: one PEM block with CR LF line
// ends. It is a build input (the CMake cache variable
// KAVO_CODE_SIGNING_CA_PEM): release builds compile in the organisation's
// CA, test builds the test CA the build tree holds.
std::string BuiltinCodeSigningCAPem();

}  // namespace kavo
