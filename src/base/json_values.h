#pragma once
// Helpers over JSON values: text lists, splitting, picking one member out of
// every item, deep equality, searching, sorting, and the conversions between
// documents and the loose values that server replies, repository entries and
// service task lists are read into.
//
// The tool has one JSON model (Json, see platform/json.h), so a "document"
// and a "value" are the same type here. The conversions keep their member
// filters and their type checks, which is what their callers rely on; the
// value itself passes through unchanged.
//
// Absent values: where it matters whether a value is missing or holds null,
// a function takes `const Json*` (nullptr = absent) and, where it can hand
// back nothing, returns std::optional or a pointer into its input. Elsewhere
// a missing value and null behave the same, and `const Json&` is taken.
//
// Texts of values ("the value's text") follow JsonValueToText: strings as
// they are, numbers and booleans as JSON text, null as "", arrays and objects
// as compact JSON.
//
// Member access "by path" uses JsonFindPath / JsonSetPath ("a.b[0].c");
// "by name" takes the member name exactly.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace kavo {

// Adding a member to an array, or an item to an object.
KAVO_EXCEPTION(EDocVariant, Exception);

// Outcome of comparing two values with SuperCompare.
enum class SuperCompareResult { cpLess, cpEqu, cpGreat, cpError };

// Negative when the first value sorts before the second, 0 when equal,
// positive after.
using SOCompare = std::function<int(const Json&, const Json&)>;
// Compares the member `property_name` of two objects (both values present).
using SOCompareByPropertyName =
    std::function<SuperCompareResult(std::string_view property_name, const Json&, const Json&)>;

// ---- Comparison -----------------------------------------------------------

// -1, 0 or 1.
int CompareInt(int64_t a, int64_t b);
SuperCompareResult IntToCompareResult(int64_t value);

// Order of two scalars: booleans and numbers by value (a boolean as 0 or 1),
// a string against any scalar by the byte order of the two texts. Null,
// arrays and objects compare as cpError.
SuperCompareResult SuperCompare(const Json& a, const Json& b);

// SuperCompare as -1/0/1; for cpError the two texts decide (byte order,
// then length). The default order of SortSOArray.
int SOCompareDefault(const Json& a, const Json& b);

// Deep equality. Both absent: equal; one absent: not. Values of different
// kinds are never equal (the integer 1 differs from the double 1.0; null
// differs from an absent member). Objects are equal when they have the same
// member names with equal values, in any order.
bool SOEquals(const Json* a, const Json* b);
bool SOEquals(const Json& a, const Json& b);

// Compares two objects member by member on `keys` (an empty key counts as
// equal), or, when `keys` is empty, on the names both have (in a's order).
// A member that is missing or null sorts before one with a value. The first
// key that is not cpEqu decides. `compare` replaces SuperCompare when given;
// `by_name` looks members up by name instead of by path.
// Absent a with present b: cpLess; the reverse: cpGreat; both absent, a
// value that is not an object, or no keys at all: cpError.
SuperCompareResult SOCompareByPropertyNames(const Json* a, const Json* b,
                                            const std::vector<std::string>& keys,
                                            const SOCompareByPropertyName& compare = {},
                                            bool by_name = false);

// ---- Texts and arrays -----------------------------------------------------

// True when `text` equals one of `values` exactly.
bool StrInArray(std::string_view text, const std::vector<std::string>& values);
// Every text of a, once for each text of b equal to it.
std::vector<std::string> StrArrayCommon(const std::vector<std::string>& a,
                                        const std::vector<std::string>& b);

// Texts of the items of an array; empty for anything else.
std::vector<std::string> SOArrayToStringArray(const Json& so);
// A new array of the parts of `text` before each `separator` (exact match).
// "a,,b" gives ["a", "", "b"]; a separator at the very end gives no empty
// last part; "" gives [].
Json SplitToSOArray(std::string_view text, std::string_view separator);
// The lines of `text` (CR LF, CR and LF each end one) as in SplitToSOArray:
// empty lines between breaks kept, none after a final break.
Json SplitLinesToSOArray(std::string_view text);
// A new array of the texts as string items.
Json StringArrayToSOArray(const std::vector<std::string>& values);

// True when `so` is an array holding a string item equal to `text`; items of
// other kinds never match (the number 1 is not "1").
bool StrInSOArray(std::string_view text, const Json& so);
// Position of the first item whose text equals `text`; -1 when none or when
// `so` is not an array.
int StrIndexInSOArray(std::string_view text, const Json& so);

// An option given either as an array or as a comma-separated text, as an
// array: null gives [], an array itself (a copy), anything else
// SplitToSOArray of its text with ",".
Json SOToArray(const Json& v);
// The same as texts: null gives none, an array its items' texts, anything
// else its text split on "," (empty parts kept, no trimming).
std::vector<std::string> SOToStringArray(const Json& v);

// Texts of an array's items joined with `separator`, which is added only once
// the text built so far is not empty; the value's own text for a non-array.
std::string SOJoin(std::string_view separator, const Json& so);

// ---- Members of items -----------------------------------------------------

// For every item of the array `so`: of an object, its member `name` (by
// path; null when missing); of an array, its item at position `name` (null
// outside it; EConvertError when `name` is not an integer); other items give
// nothing. When `so` is not an array: nullopt with `nil_when_not_array`,
// else an empty array.
std::optional<Json> ExtractFieldFromSOArray(const Json& so, std::string_view name,
                                            bool nil_when_not_array = false);
// The same as texts, one per item of `so` ("" where nothing is found, and for
// items that are neither objects nor arrays).
std::vector<std::string> ExtractFieldFromSOArrayAsStrings(const Json& so, std::string_view name);

// The first item of the array `list` that equals `filter` (SOEquals), or,
// with `keys`, whose members at each key (by path) equal filter's members
// there. The item itself; nullptr when none or when filter is absent.
const Json* SOArrayFindFirst(const Json* filter, const Json& list,
                             const std::vector<std::string>& keys = {});
Json* SOArrayFindFirst(const Json* filter, Json& list, const std::vector<std::string>& keys = {});
const Json* SOArrayFindFirst(const Json& filter, const Json& list,
                             const std::vector<std::string>& keys = {});
Json* SOArrayFindFirst(const Json& filter, Json& list, const std::vector<std::string>& keys = {});

// A copy of the object without the members named in `keys` (exact); the
// object itself when keys is empty.
Json SOWithoutKeys(const Json& so, const std::vector<std::string>& keys);
// A new object with, for every key in order, so's member at that path (null
// when missing) stored at the same path; the object itself when keys is
// empty.
Json SOSelectKeys(const Json& so, const std::vector<std::string>& keys);
// SOSelectKeys of every item. Absent so: nullopt; so not an array:
// Exception "Need a TSuperObject Array".
std::optional<Json> SOArraySelectKeys(const Json* so, const std::vector<std::string>& keys);
Json SOArraySelectKeys(const Json& so, const std::vector<std::string>& keys);

// True when `so` is an object holding every key as a member, each equal to
// the value at the same position in `values`: an integer, boolean or double
// constant compares with the member read as that type (JsonGetInt, ...), a
// string with the member's text, null, arrays and objects with SOEquals.
// An unsigned constant above INT64_MAX, or a key without a value, never
// matches. No keys: true for any object.
bool SOMatchesValues(const Json& so, const std::vector<std::string>& keys,
                     const std::vector<Json>& values);
// Deletes every item for which SOMatchesValues holds; true when one went.
bool SOArrayDeleteMatching(Json& so, const std::vector<std::string>& keys,
                           const std::vector<Json>& values);

// Position of the first item that is `item` itself (same address) or whose
// SuperCompare with it is cpEqu; -1 when none or `so` is not an array.
int SOArrayIndexOf(const Json& item, const Json& so);
// The items whose text has not occurred before (first kept, in order).
Json SOArrayDistinct(const Json& so);
// For each row (an array), an object with row[P] (null past the row's end)
// stored at the path keys[P].
Json SOArrayRowsToObjects(const Json& so, const std::vector<std::string>& keys);
// Each item wrapped as {name: item}.
Json SOArrayWrapItems(const Json& so, std::string_view name);
// Lines of `text` as objects of string members under the column names of the
// first line, for as many columns as both the line and the header have.
// Separator 0: tab when the first line holds one, else ";" when it holds one,
// else ",". Only a header line: one object with every column "".
Json CsvToSOArray(std::string_view text, char separator = 0);
// Appends the items (or, of an object, the member values) of `source` to the
// array `target` (null becomes an array); EArgumentException when target is
// another kind of value.
void SOArrayAppend(Json& target, const Json& source);
// Every item of a, once for each item of b that SOEquals it.
Json SOArrayIntersect(const Json& a, const Json& b);
// A copy of a, then every item of b that SuperCompares cpEqu with no item of
// the result so far.
Json SOArrayUnion(const Json& a, const Json& b);
// An object of arrays: each item (or its member `value_name`, by name) is
// appended under the text of its member `key_name` (by name).
Json SOArrayGroupBy(const Json& so, std::string_view key_name, std::string_view value_name = {});

// ---- Sorting --------------------------------------------------------------

// Sorts an array in place (not stable) with `compare` (SOCompareDefault when
// empty), reversed with `descending`. Anything but an array of two or more
// items is left alone.
void SortSOArray(Json& so, const SOCompare& compare = {}, bool descending = false);
// Sorts an array of objects in place on the members at `keys` (by path): the
// first key whose values differ decides, by SuperCompare (texts for
// cpError), reversed with `descending`.
void SortSOArrayByKeys(Json& so, const std::vector<std::string>& keys, bool descending = false);

// ---- Conversions between documents and values -----------------------------

// Copies the members (object) or items (array or null) of `source` into
// `target`, which must already be an object, respectively an array
// (Exception "Bad Superobject target type. stObject expected" / "...
// stArray expected"). With `keys`, only members named in it are copied, in
// objects at every depth; array items are never filtered. Members are set by
// name, replacing an existing one.
void DocVariantToSuperObject(const Json& source, Json& target,
                             const std::vector<std::string>& keys = {});
// A new object or array filled by DocVariantToSuperObject; nullopt when
// `source` is neither or is empty.
std::optional<Json> NewSuperObjectFromDocVariant(const Json& source,
                                                 const std::vector<std::string>& keys = {});
// Adds the members or items of `source` to `target` (a null target becomes an
// object or array; members of the same name are replaced). `keys` filters
// the members of a top-level object, or of the objects found among the items
// (at any depth of arrays) of an array source, and nothing below them.
// Absent source: nothing happens. A source that is neither object nor array:
// Exception "Unsupported source Superobject type. stObject or stArray
// expected". An object into an array target, or the reverse: EDocVariant.
void SuperObjectToDocVariant(const Json* source, Json& target,
                             const std::vector<std::string>& keys = {});
void SuperObjectToDocVariant(const Json& source, Json& target,
                             const std::vector<std::string>& keys = {});

// An option given as an array or as a comma-separated text, as texts without
// the empty ones ("a,,b" gives a and b; blanks are kept).
std::vector<std::string> VariantToStringArray(const Json& v);
// An array of the texts.
Json StringArrayToDocVariant(const std::vector<std::string>& values);
// The same as SplitToSOArray.
Json SplitToDocVariant(std::string_view text, std::string_view separator);
// Texts of the values of an object or array, each after `separator` unless
// the text built so far is empty.
std::string DocVariantJoin(const Json& doc, std::string_view separator);
// The same over a list; with `escape`, a separator inside an item's text is
// written as a backslash and the separator.
std::string VariantArrayJoin(const std::vector<Json>& values, std::string_view separator,
                             bool escape);
// The non-empty lines of `text` as objects of texts under the column names
// of the first line. Separator 0 detects it as CsvToSOArray does. Items may
// be enclosed in double quotes (a doubled quote inside stands for one); the
// quotes and a separator left at the end of an item are removed.
Json CsvToDocVariant(std::string_view text, char separator = 0);
// For each item holding a member `name` (of an array item: the item at that
// position, negative from the end), that member's text.
std::vector<std::string> DocVariantFieldValues(const Json& doc, std::string_view name);
// True when one of the values of `doc` equals `value` (numbers by value,
// texts exactly).
bool DocVariantContainsValue(const Json& doc, const Json& value);
// An object with each item stored under the text of its member `name`; a
// later item replaces an earlier one with the same key.
Json DocVariantIndexBy(const Json& doc, std::string_view name);
// An object of arrays: each object or array item (or its member
// `value_name`) appended under the text of its member `name`.
Json DocVariantGroupBy(const Json& doc, std::string_view name, std::string_view value_name = {});
// Appends to `target` (made an empty array when it is not one) each object or
// array of `items`, reduced to the members named in `fields` (names compared
// without regard to ASCII case, in the order of fields; arrays item by item).
void DocVariantReduceItems(const Json& items, Json& target, const std::vector<std::string>& fields);
// True when `doc` is an object with the member `name`.
bool DocVariantHasKey(std::string_view name, const Json& doc);

}  // namespace kavo
