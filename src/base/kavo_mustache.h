#pragma once
// The system's template helpers: the engine's standard helpers (see
// platform/mustache.h) followed by the thirty helpers below, some of which
// reach the network. Templates call them as {{NAME arg}} or
// {{NAME arg,arg,...}}; a helper called with several arguments receives
// them as one array.
//
// "Text form" of a value: a text as it is, an integer in decimal, a double
// in its shortest decimal form, a boolean as "true"/"false", null or
// missing as "null", an array or object as its compact JSON text.
//
// | helper        | arguments                 | result |
// |---------------|---------------------------|--------|
// | TOJSON2       | value                     | a text as a JSON string literal; an array or object as one-line JSON with every non-ASCII character \u-escaped; anything else its text form; "" for null |
// | HTTPGET       | URL, or parts joined      | GET without certificate verification: a document for an "application/json" answer, else the body text |
// | HTTPGETSAFE   | as HTTPGET                | the same, the server certificate verified against the CA bundle kept for that server |
// | HTTPPOST      | URL, body                 | POST of the body's text form (a document as JSON) as "application/json"; answer as HTTPGET |
// | HTTPPOSTSAFE  | URL, body                 | the same, the certificate verified |
// | JOIN          | list or object, separator | (list, separator): item texts joined; (object, separator): member names joined. With a separator that is empty or no text, the first argument's items are joined with ","; an object alone gives its member names joined with "," |
// | JOINVALUES    | doc, separator[, member]  | the member values (or each item's `member`) joined |
// | GET           | object, path, default     | the value at the dotted path ("a.b.0", negative indexes from the end), else the default |
// | COUNT         | array or object           | number of items or members |
// | PAD / PADLEFT | value, width[, fill]      | padded on the right / left to width UTF-8 characters; a longer text is cut to width - 1 characters and "*" |
// | LOCALDATETIME | UTC date-time (ISO text or days as a double) | local date and time in the user's locale formats (the time left out at midnight) |
// | LOCALDATE     | UTC date-time             | local date |
// | LOCALTIME     | UTC date-time             | local time |
// | FIRST / LAST  | list, count               | the first / last count items |
// | SLICE         | list, start, end          | items start to end - 1 (negative from the end, end 0 = the end) |
// | B64ENCODE     | value                     | Base64 of the text form |
// | B64DECODE     | Base64 text               | the decoded bytes; "" when not Base64 |
// | SHA256, SHA1, MD5 | value                 | lower-case hexadecimal digest of the text form |
// | CHR           | integer or list of them   | one byte per value (low 8 bits; 0 for a non-integer) |
// | CSV           | rows, separator[, column...] | header line and one line per row, CR LF ended |
// | ITEMS         | object                    | [{"key": name, "value": value}, ...] |
// | IIF           | condition, then, else     | then when the condition holds (true, non-zero integer, non-empty text, list or object), else else |
// | UNCAMELCASE   | value                     | "OnMyLINE" -> "On my LINE" (replaces the engine's UnCamelCase routine) |
// | UNSNAKECASE   | value                     | "my_var_name" -> "my var name" |
// | EVALUATE      | expression[, variables[, fallback]] | the expression's value (platform/expression.h) |
// | CALCTOTP      | Base32 secret             | the current one-time code as an integer |
//
// Wrong arguments give null (PAD and PADLEFT: an empty text). Errors raised
// to the caller of the render:
// JOIN with an object where a list is joined (EDocVariant), PAD/PADLEFT
// with a width whose text form is no integer (EConvertError; a whole double
// such as 5.0 pads nothing but cuts at 5),
// CALCTOTP with a secret that is not Base32 (EConvertError). The HTTP
// helpers never raise: a bad URL, a connection or TLS failure, a time-out
// and an error status (4xx, 5xx) all give null, so an error page is never
// rendered as data. EVALUATE never raises either.

#include <string>

#include "platform/mustache.h"

namespace kavo {

// Widest padding PAD and PADLEFT produce: a template must not be able to
// make the tool allocate gigabytes.
inline constexpr int kMustacheMaxPadWidth = 4096;
// Time-out of each HTTP helper request.
inline constexpr int kMustacheHttpTimeoutMs = 1000;

class KavoMustache {
 public:
  // A new table: the engine's standard helpers, then the system's own in
  // the order above (UNCAMELCASE takes over the engine's UnCamelCase entry,
  // which keeps its name and place: 62 entries).
  static MustacheHelpers GetMustacheHelpers();
};

// When true the HTTP helpers answer null without any request (false at
// start).
void SetMustacheHttpDisabled(bool disabled);
bool MustacheHttpDisabled();
// Proxy URL of the HTTP helpers; empty (the default) or not a valid URL
// means a direct connection.
void SetMustacheHttpProxy(std::string proxy);
std::string MustacheHttpProxy();

}  // namespace kavo
