#pragma once
// The tool's one JSON model: nlohmann::ordered_json. Member order is kept
// because it shows in printed documents and in signed texts.
//
// Rules every caller relies on:
// - A missing member (or a member asked of something that is not an object)
//   reads as null: JsonMember never throws and never inserts.
// - Integers are 64-bit: the parser gives non-negative integers as uint64
//   and negative ones as int64 (is_number_integer() is true for both; read
//   them with get<int64_t>() or JsonGetInt); numbers that fit neither become
//   doubles.
// - Texts are written as UTF-8, unescaped above 0x7F; an invalid UTF-8
//   sequence is written as U+FFFD instead of failing the whole document.
// - Doubles are written by one rule everywhere: the shortest decimal text
//   that reads back to the same double, with ".0" appended when that text
//   would look like an integer (1.0, -3.0, 1e+20 stays as is); NaN and the
//   infinities are written as null. (This is nlohmann's own number writer;
//   the canonical text of signed documents has its own writer.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavo {

using Json = nlohmann::ordered_json;

// The member `name` of `doc`, or a null value when `doc` is not an object or
// has no such member.
const Json& JsonMember(const Json& doc, std::string_view name) noexcept;

// Compact text of a value (no blanks).
std::string JsonToText(const Json& value);
// JsonToText appended to `out`: a large document written piece by piece
// (each piece's text in turn) reads exactly as the whole one.
void JsonAppendText(const Json& value, std::string& out);
// JsonToText of `document` in two parts, around the value of the member at
// `path` (member names only, "result.objects"): `before` ends with the
// member's name and its colon, `after` begins with what follows its value,
// so that before + the value's text + after is the document's text. The
// value itself is not written: a caller may write one too large to hold.
// False when `path` names no member of nested objects.
bool JsonTextAround(const Json& document, std::string_view path, std::string& before, std::string& after);
// Compact text of a value in plain ASCII: every character above U+007F is
// written as a \u escape (a surrogate pair above U+FFFF), so the text reads
// the same whatever encoding its reader assumes.
std::string JsonToAsciiText(const Json& value);
// Indented text of a value (`indent` blanks per level).
std::string JsonToPrettyText(const Json& value, int indent = 2);

// Arrays and objects nested deeper than this do not parse: the writers and
// the code that walks a document recurse once per level, and a text from
// outside ("[[[[...") must not exhaust the stack.
inline constexpr int kJsonMaxDepth = 512;

// Parses `text`; nullopt when it is not valid JSON or nests deeper than
// kJsonMaxDepth. Duplicate members keep the last value. A NUL byte is no
// part of any JSON text: one anywhere, after the document too, refuses it.
std::optional<Json> JsonTryParse(std::string_view text);
// The first member name that one object of `text` holds twice (at any
// depth); nullopt when there is none or the text is no JSON. Readers
// disagree on such a text (the parsers here keep the last value, others
// the first), so a signed document that has one must not be believed.
std::optional<std::string> JsonRepeatedMemberName(std::string_view text);
// The first number of `text` that is not written the one way JsonToText
// writes its value ("1.0" for the double one, never "1e0", "1.00" or
// "1.0000000000000001"; "0", never "-0"; an integer beyond 64 bits reads as
// a double, whose text it is not); nullopt when there is none or the text
// is no JSON. A signature covers the value a number reads as: a second text
// of that value would verify as well, so a signed text must have none.
std::optional<std::string> JsonNumberNotAsWritten(std::string_view text);
// Parses `text` or throws EConvertError naming `what` (a file name, a URL,
// "reply") and the parser's reason; a NUL byte refuses it, as above.
Json JsonParse(std::string_view text, std::string_view what = "JSON text");

// An integer written with more digits than 64 bits hold, kept as its
// decimal text: the documents that are signed and written back whole
// (sign-json, check-json) must not turn it into the nearest double. It is
// held as a binary value, which no JSON text parses to; JsonToExactText
// and the canonical text of signed documents write its digits, the other
// writers know nothing of it.
Json JsonIntegerText(std::string_view digits);
// The digits of a value made by JsonIntegerText; nullopt for any other.
std::optional<std::string_view> JsonIntegerTextOf(const Json& value);

// A JSON text read with every number kept as its value is written.
struct JsonExactReading {
  // As JsonTryParse reads it, but an integer beyond 64 bits, or one whose
  // value does not keep its text ("-0"), is a JsonIntegerText.
  Json value;
  // The first number whose text is not the one its value is written as
  // ("-0", "1.00", "1e0"; see JsonNumberNotAsWritten), and where it is
  // (a path as JsonFindPath reads it: "n", "[0].price"; "" for the text's
  // own value); both empty when there is none.
  std::string odd_number;
  std::string odd_number_path;
  // Whether that number is an integer ("-0"): its value, 0, loses its sign.
  bool odd_number_is_integer = false;
  // Every such integer: where it is and its text, which `value` holds as
  // a JsonIntegerText so that the text written back is the text read.
  struct NumberPlace {
    std::string path;
    std::string text;
  };
  std::vector<NumberPlace> unkept_integers;
};
// nullopt where JsonTryParse gives nullopt.
std::optional<JsonExactReading> JsonTryParseExact(std::string_view text);
// JsonToText, with the digits of each JsonIntegerText as a number.
std::string JsonToExactText(const Json& value);
// The kind of `value` as messages name it (type_name()): "number" for a
// JsonIntegerText too.
const char* JsonTypeName(const Json& value);
// The events of `text` handed to `events` as JsonParse reads them (the
// same checks, the same errors), for a reader that builds a value of its
// own. Each event receives the text of its number (number_float's second
// argument), so an integer too large for 64 bits reaches it whole. An
// event that answers false stops the reading: false, and nothing thrown.
bool JsonParseEvents(std::string_view text, nlohmann::json_sax<Json>& events, std::string_view what = "JSON text");

// Typed reads of a member with a default for a missing or null member.
// A member of another type is converted where the conversion is obvious
// (number <-> text holding a number, "true"/"false" texts, numbers as
// booleans); otherwise the default is returned.
std::string JsonGetString(const Json& doc, std::string_view name,
                          std::string_view def = {});
int64_t JsonGetInt(const Json& doc, std::string_view name, int64_t def = 0);
double JsonGetDouble(const Json& doc, std::string_view name, double def = 0);
// A member that sets a 32-bit integer: a JSON integer, or a text holding
// a decimal one (ParseDecimal); nullopt for anything else, which leaves
// the setting as it was. A number outside the 32-bit range raises
// ERangeError naming the setting `name`: wrapped into range it would be
// another setting altogether.
std::optional<int32_t> JsonInt32Setting(const Json& value, std::string_view name);
bool JsonGetBool(const Json& doc, std::string_view name, bool def = false);

// Makes room for `count` members in `object` (an object; anything else is
// left alone). The members of an object live in one vector whose growth
// copies every value, however large, since its keys are const: reserving
// room while the object is still small keeps a big member (a result list)
// from being copied and freed again each time a member is added later.
void JsonReserveMembers(Json& object, size_t count);

// A scalar as text: strings as they are, numbers and booleans as their JSON
// text (a JsonIntegerText as its digits), null as "", arrays and objects as
// compact JSON.
std::string JsonValueToText(const Json& value);

// Path access in the dotted form server replies and the value helpers use:
// "a.b.c" walks object members, "[n]" (or a ".n" step on an array) selects
// the array item at position n, as in "result.items[0].id". An empty path
// is the value itself.
// JsonFindPath gives nullptr when any step is missing, so a caller can tell
// a missing member from one that holds null.
const Json* JsonFindPath(const Json& doc, std::string_view path) noexcept;
Json* JsonFindPath(Json& doc, std::string_view path) noexcept;
// Stores `value` at `path`, creating the missing objects (and arrays for
// "[n]" steps) on the way; an existing value there is replaced. An index may
// name an existing item or the position just past the end (an append).
// Throws EArgumentException naming the path when a step runs into a value of
// the wrong kind, an index lies further out, or the path is malformed.
void JsonSetPath(Json& doc, std::string_view path, Json value);

}  // namespace kavo
