/*
 * Compares, searches, filters, sorts and converts JSON values, and reads CSV text into arrays of
 * objects. Two notions of sameness run through it: SuperCompare orders scalars and mixes kinds,
 * while SOEquals compares whole values and demands the same kind. Lookups also come in two forms,
 * FindByName for a literal member name and JsonFindPath for a path, and callers choose between
 * them. The public functions are mostly thin layers over the helpers in the unnamed namespace,
 * which do the splitting, filtering, grouping of kinds and quicksort. Apart from one constant null
 * no state is shared, and functions that fill a target from a source take a snapshot first when
 * both are the same value.
 */
#include "base/json_values.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <set>
#include <utility>

#include "platform/ascii.h"
#include "resources/json_messages.h"

namespace kavo {

namespace {

// The run-time's integer conversion, which fails loudly.
int64_t StrToInt(std::string_view text) {
  int64_t value = 0;
  // The two field extraction functions for SOArray go through this throwing form, while
  // DocVariantFieldValues calls ParseDecimal itself so that a name that is no number skips the
  // item.
  if (!ParseDecimal(text, value)) {
    throw EConvertError("\"" + std::string(text) + "\" is an invalid integer");
  }
  return value;
}

int Sign(int value) { return (value > 0) - (value < 0); }

// The order is by bytes, without locale or number awareness: "Z" comes before "a" and "10" before
// "9".
int CompareTexts(const std::string& a, const std::string& b) { return Sign(a.compare(b)); }

// The match is exact and case-sensitive. An empty list contains nothing, so callers for which no
// keys means no filter must test keys.empty() before calling this.
bool KeyIn(std::string_view name, const std::vector<std::string>& keys) {
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

// Kinds as the value helpers see them: signed and unsigned integers are one
// kind (the parser makes non-negative numbers unsigned).
enum class Kind { kNull, kBool, kInt, kDouble, kString, kObject, kArray, kOther };

Kind KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return Kind::kNull;
    case Json::value_t::boolean:
      return Kind::kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Kind::kInt;
    case Json::value_t::number_float:
      return Kind::kDouble;
    case Json::value_t::string:
      return Kind::kString;
    case Json::value_t::object:
      return Kind::kObject;
    case Json::value_t::array:
      return Kind::kArray;
    // Binary and discarded values end up here; SOEquals then compares them by their text.
    default:
      return Kind::kOther;
  }
}

// True only above 9223372036854775807. Such a number would turn negative when read as int64_t, so
// it has to be recognised before any signed read.
bool IsBigUnsigned(const Json& v) {
  return v.is_number_unsigned() &&
         v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

// Exact order of two booleans or integers (a boolean as 0 or 1), without the
// overflow a subtraction would risk.
int CompareIntegral(const Json& a, const Json& b) {
  const bool big_a = IsBigUnsigned(a);
  const bool big_b = IsBigUnsigned(b);
  // A big unsigned value exceeds every int64_t and both booleans, so a single one settles the
  // order: 9223372036854775808 against -1 gives 1. Only when both are big are they compared as
  // unsigned.
  if (big_a || big_b) {
    if (big_a && big_b) {
      const uint64_t x = a.get<uint64_t>();
      const uint64_t y = b.get<uint64_t>();
      return (x > y) - (x < y);
    }
    return big_a ? 1 : -1;
  }
  const int64_t x = a.is_boolean() ? (a.get<bool>() ? 1 : 0) : a.get<int64_t>();
  const int64_t y = b.is_boolean() ? (b.get<bool>() ? 1 : 0) : b.get<int64_t>();
  return CompareInt(x, y);
}

// The boolean branch is needed because the library refuses to read a boolean as a number. Large
// integers are rounded on the way: 9007199254740993 becomes 9007199254740992.0, and so compares
// equal to that double.
double AsDouble(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return v.get<double>();
}

SuperCompareResult FromSign(int sign) {
  return sign < 0 ? SuperCompareResult::cpLess
                  : (sign > 0 ? SuperCompareResult::cpGreat : SuperCompareResult::cpEqu);
}

// A missing member, or one holding null.
bool IsNullish(const Json* v) { return v == nullptr || v->is_null(); }

// The name is taken literally, never as a path. The result is null for a missing member and for a
// value that is no object; otherwise it points into `obj` and lasts only as long as that member
// does.
const Json* FindByName(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The in-place quicksort both sorting functions share. The pivot's position
// is followed when it is exchanged, so every comparison of a pass is made
// against the same value. `compare` already holds the direction.
void QuickSort(Json& items, std::ptrdiff_t l, std::ptrdiff_t r,
               const std::function<int(const Json&, const Json&)>& compare) {
  while (l < r) {
    std::ptrdiff_t i = l;
    // The indexes are signed because j can step to one below l, which is -1 when the range starts
    // at 0.
    std::ptrdiff_t j = r;
    std::ptrdiff_t p = (l + r) / 2;
    do {
      // The bounds only matter for a comparator that contradicts itself;
      // they keep such a comparator from walking off the array.
      while (i < r && compare(items[i], items[p]) < 0) ++i;
      while (j > l && compare(items[j], items[p]) > 0) --j;
      // When i and j meet there is nothing to exchange, but both must still move or the loop would
      // not end. Items that compare equal may be exchanged too, so the sort does not keep their
      // original order.
      if (i <= j) {
        if (i != j) std::swap(items[i], items[j]);
        // Sorting [3,1,2] starts with p at 1, the value 1. Exchanging slots 0 and 1 gives [1,3,2],
        // and p moves to 0 so that it still refers to the value 1.
        if (p == i) {
          p = j;
        } else if (p == j) {
          p = i;
        }
        ++i;
        --j;
      }
    } while (i <= j);
    // [l, j] and [i, r] are sorted independently; recursing into the
    // smaller one bounds the stack depth.
    if (j - l < r - i) {
      if (l < j) QuickSort(items, l, j, compare);
      l = i;
    } else {
      if (i < r) QuickSort(items, i, r, compare);
      r = j;
    }
  }
}

void SortWith(Json& so, const std::function<int(const Json&, const Json&)>& compare) {
  // Anything that is not an array is left as it is, without an error.
  if (!so.is_array() || so.size() < 2) return;
  QuickSort(so, 0, static_cast<std::ptrdiff_t>(so.size()) - 1, compare);
}

// Values of an object or items of an array; nothing for a scalar (Json
// would otherwise iterate a scalar as one value).
template <typename F>
void ForEachValue(const Json& doc, F&& f) {
  if (!doc.is_structured()) return;
  for (const Json& v : doc) f(v);
}

std::string JoinTexts(const Json& doc, std::string_view separator) {
  std::string result;
  ForEachValue(doc, [&](const Json& v) {
    // The separator is added only once there is some text, so empty texts at the start leave no
    // trace: "", "a", "", "b" joined with "," gives "a,,b".
    if (!result.empty()) result += separator;
    result += JsonValueToText(v);
  });
  return result;
}

// A separator of 0 asks for detection, which looks at the header line alone. Tab wins over
// semicolon and semicolon over comma, so a header with both a tab and a semicolon is split at the
// tabs.
char DetectSeparator(std::string_view header, char separator) {
  if (separator != 0) return separator;
  if (header.find('\t') != std::string_view::npos) return '\t';
  if (header.find(';') != std::string_view::npos) return ';';
  return ',';
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; every other byte, including those of multi-byte UTF-8 characters,
    // must match exactly.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Every CR LF and every lone CR becomes LF.
std::string NormalizeLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      result += '\n';
      // Skipping the LF after a CR keeps one line break from becoming two: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

// One line of CSV text: items split on `separator`, an item may be quoted
// ("a;b" keeps its separator, "" inside stands for one quote); a separator
// at the very end of the line gives no empty last item.
std::vector<std::string> SplitCsvLine(std::string_view line, char separator) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < line.size()) {
    std::string item;
    if (line[pos] == '"') {
      ++pos;
      // This collects the quoted part and stops at the closing quote or, if there is none, at the
      // end of the line. The item "a""b"x followed by a separator is read as a"bx.
      while (pos < line.size()) {
        if (line[pos] == '"') {
          if (pos + 1 < line.size() && line[pos + 1] == '"') {
            item += '"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        item += line[pos++];
      }
      // Text between the closing quote and the separator belongs to the item.
      const size_t end = std::min(line.find(separator, pos), line.size());
      item.append(line.substr(pos, end - pos));
      pos = end;
    } else {
      // find gives npos when no separator is left; taking the smaller of it and the line size
      // turns that into "up to the end".
      const size_t end = std::min(line.find(separator, pos), line.size());
      item.assign(line.substr(pos, end - pos));
      pos = end;
    }
    if (!item.empty() && item.back() == separator) item.pop_back();
    items.push_back(std::move(item));
    // Stepping over the separator may land on the end of the line, which stops the loop. With ';'
    // the line "a;" therefore gives one item, while "a;;b" gives three with an empty one in the
    // middle.
    if (pos < line.size()) ++pos;  // the separator
  }
  return items;
}

// A copy of `x` in which every object, at any depth, keeps only the members
// named in `keys` (all of them when keys is empty).
Json FilterAtEveryDepth(const Json& x, const std::vector<std::string>& keys) {
  if (x.is_object()) {
    Json result = Json::object();
    for (auto it = x.begin(); it != x.end(); ++it) {
      // The filter works from the top down, so a named member is lost when its parent is not
      // named: with keys {"b"}, {"a":{"b":1}} becomes {}.
      if (!keys.empty() && !KeyIn(it.key(), keys)) continue;
      result[it.key()] = FilterAtEveryDepth(it.value(), keys);
    }
    return result;
  }
  if (x.is_array()) {
    Json result = Json::array();
    for (const Json& item : x) result.push_back(FilterAtEveryDepth(item, keys));
    return result;
  }
  return x;
}

// A copy of an array item in which `keys` filters the members of the objects
// met through arrays only: an object keeps the named members with their
// values whole, an array passes the filter on to its items.
Json FilterArrayItem(const Json& x, const std::vector<std::string>& keys) {
  if (x.is_object()) {
    Json result = Json::object();
    for (auto it = x.begin(); it != x.end(); ++it) {
      if (!keys.empty() && !KeyIn(it.key(), keys)) continue;
      // The value is copied without filtering it. With keys {"a"}, {"a":{"x":1}} stays whole here,
      // whereas FilterAtEveryDepth would return {"a":{}}.
      result[it.key()] = it.value();
    }
    return result;
  }
  if (x.is_array()) {
    Json result = Json::array();
    for (const Json& item : x) result.push_back(FilterArrayItem(item, keys));
    return result;
  }
  return x;
}

// Expects an object or an array; callers drop scalars beforehand. Unlike the two filters above, an
// empty field list keeps no members at all, so each object becomes {}.
Json ReduceDocument(const Json& doc, const std::vector<std::string>& fields) {
  if (doc.is_array()) {
    Json result = Json::array();
    for (const Json& item : doc) {
      // Scalars inside an array are dropped, so the result can be shorter than the input.
      if (item.is_structured()) result.push_back(ReduceDocument(item, fields));
    }
    return result;
  }
  Json result = Json::object();
  for (const std::string& field : fields) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // The result keeps the document's spelling of the name, not that of `fields`. If several
      // names differ only in case, the first one met is taken.
      if (EqualsIgnoreAsciiCase(it.key(), field)) {
        result[it.key()] = it.value();
        break;
      }
    }
  }
  return result;
}

// Whether `member` equals the constant `c` of SOMatchesValues.
bool MatchesConstant(const Json& so, const std::string& key, const Json& member, const Json& c) {
  // The kind of the constant, not that of the member, decides how the member is read. An integer,
  // boolean or double constant goes through the matching getter, a string constant is held against
  // the member's text, and null or structured constants need full equality.
  switch (KindOf(c)) {
    case Kind::kInt:
      // A constant beyond the int64_t range matches nothing, because reading it as signed in the
      // next step would change its value.
      if (IsBigUnsigned(c)) return false;
      return JsonGetInt(so, key) == c.get<int64_t>();
    case Kind::kBool:
      return JsonGetBool(so, key) == c.get<bool>();
    case Kind::kDouble:
      return JsonGetDouble(so, key) == c.get<double>();
    case Kind::kString:
      return JsonValueToText(member) == c.get_ref<const std::string&>();
    case Kind::kNull:
    case Kind::kObject:
    case Kind::kArray:
      return SOEquals(&member, &c);
    case Kind::kOther:
      break;
  }
  return false;
}

// J is either Json or const Json, so one body serves both the read-only and the modifiable
// overloads of SOArrayFindFirst. The pointer returned refers to an item inside `list`.
template <typename J>
J* FindFirst(const Json* filter, J& list, const std::vector<std::string>& keys) {
  if (filter == nullptr || !list.is_array()) return nullptr;
  for (J& item : list) {
    // Without keys an item must equal the whole filter. With keys only the named paths count, and
    // other members may differ.
    if (keys.empty()) {
      if (SOEquals(&item, filter)) return &item;
      continue;
    }
    const bool all_equal = std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
      // A path found in neither value yields two null pointers, which SOEquals treats as equal, so
      // an item can match by lacking the same member as the filter.
      return SOEquals(JsonFindPath(item, key), JsonFindPath(*filter, key));
    });
    if (all_equal) return &item;
  }
  return nullptr;
}

}  // namespace

// ---- Comparison -----------------------------------------------------------

int CompareInt(int64_t a, int64_t b) { return (a > b) - (a < b); }

// The comparison with zero is made on all 64 bits; narrowing to int first could lose the sign, or
// turn 4294967296 into 0.
SuperCompareResult IntToCompareResult(int64_t value) { return FromSign(CompareInt(value, 0)); }

SuperCompareResult SuperCompare(const Json& a, const Json& b) {
  auto scalar = [](const Json& v) { return v.is_boolean() || v.is_number() || v.is_string(); };
  // Null, objects and arrays have no order here. Callers must handle cpError: SOCompareDefault
  // falls back to texts, while the search functions simply see no match.
  if (!scalar(a) || !scalar(b)) return SuperCompareResult::cpError;
  // One string is enough to make both sides compare as text, so the number 10 against the string
  // "9" is decided character by character and comes out less.
  if (a.is_string() || b.is_string()) {
    return FromSign(CompareTexts(JsonValueToText(a), JsonValueToText(b)));
  }
  if (!a.is_number_float() && !b.is_number_float()) return FromSign(CompareIntegral(a, b));
  const double x = AsDouble(a);
  const double y = AsDouble(b);
  // A NaN is neither less nor greater than anything and therefore ends as cpEqu.
  return x < y ? SuperCompareResult::cpLess
               : (x > y ? SuperCompareResult::cpGreat : SuperCompareResult::cpEqu);
}

int SOCompareDefault(const Json& a, const Json& b) {
  switch (SuperCompare(a, b)) {
    case SuperCompareResult::cpLess:
      return -1;
    case SuperCompareResult::cpEqu:
      return 0;
    case SuperCompareResult::cpGreat:
      return 1;
    case SuperCompareResult::cpError:
      break;
  }
  // This fallback gives values that SuperCompare rejects, such as null or objects, a place in a
  // sort. The function returns only -1, 0 or 1, which lets SortSOArrayByKeys multiply the result
  // by its direction.
  return CompareTexts(JsonValueToText(a), JsonValueToText(b));
}

bool SOEquals(const Json* a, const Json* b) {
  // Two null pointers count as equal, and a value equals itself without being walked. A null
  // pointer and a JSON null are different, since the next line rejects a single null pointer.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  const Kind kind = KindOf(*a);
  // Kinds must agree, so 1 and 1.0, or 1 and true, are unequal here although SuperCompare calls
  // them equal.
  if (kind != KindOf(*b)) return false;
  switch (kind) {
    case Kind::kBool:
      return a->get<bool>() == b->get<bool>();
    case Kind::kInt:
      return CompareIntegral(*a, *b) == 0;
    case Kind::kDouble:
      return a->get<double>() == b->get<double>();
    case Kind::kObject:
      // With equal sizes and unique names it is enough to look up each member of `a` in `b`. A
      // name missing from `b` gives a null pointer, which makes the inner call return false.
      if (a->size() != b->size()) return false;
      for (auto it = a->begin(); it != a->end(); ++it) {
        if (!SOEquals(&it.value(), FindByName(*b, it.key()))) return false;
      }
      return true;
    case Kind::kArray:
      if (a->size() != b->size()) return false;
      for (size_t i = 0; i < a->size(); ++i) {
        if (!SOEquals(&(*a)[i], &(*b)[i])) return false;
      }
      return true;
    case Kind::kNull:
    case Kind::kString:
    case Kind::kOther:
      break;
  }
  return JsonValueToText(*a) == JsonValueToText(*b);
}

bool SOEquals(const Json& a, const Json& b) { return SOEquals(&a, &b); }

SuperCompareResult SOCompareByPropertyNames(const Json* a, const Json* b,
                                            const std::vector<std::string>& keys,
                                            const SOCompareByPropertyName& compare,
                                            bool by_name) {
  if (a == nullptr && b != nullptr) return SuperCompareResult::cpLess;
  if (a != nullptr && b == nullptr) return SuperCompareResult::cpGreat;
  // By now either both pointers are null or neither is, so testing `a` alone also covers `b`. Two
  // null pointers give cpError, not cpEqu.
  if (a == nullptr || !a->is_object() || !b->is_object()) return SuperCompareResult::cpError;
  std::vector<std::string> names = keys;
  // Without keys the names that both objects have are compared, in the iteration order of `a`. If
  // they share none, the result is cpError.
  if (names.empty()) {
    for (auto it = a->begin(); it != a->end(); ++it) {
      if (b->contains(it.key())) names.push_back(it.key());
    }
  }
  if (names.empty()) return SuperCompareResult::cpError;
  for (const std::string& key : names) {
    // Empty names are passed over; a list made only of empty names therefore ends in cpEqu.
    if (key.empty()) continue;
    const Json* x = by_name ? FindByName(*a, key) : JsonFindPath(*a, key);
    const Json* y = by_name ? FindByName(*b, key) : JsonFindPath(*b, key);
    SuperCompareResult result;
    // Missing and null members are settled before the callback, so `compare` always receives two
    // non-null values. A missing member sorts before a present one.
    if (IsNullish(x) && IsNullish(y)) {
      result = SuperCompareResult::cpEqu;
    } else if (IsNullish(x)) {
      result = SuperCompareResult::cpLess;
    } else if (IsNullish(y)) {
      result = SuperCompareResult::cpGreat;
    } else {
      result = compare ? compare(key, *x, *y) : SuperCompare(*x, *y);
    }
    // The first name that differs decides and the rest are not read. A cpError from one member
    // also ends the comparison and is passed on.
    if (result != SuperCompareResult::cpEqu) return result;
  }
  return SuperCompareResult::cpEqu;
}

// ---- Texts and arrays -----------------------------------------------------

bool StrInArray(std::string_view text, const std::vector<std::string>& values) {
  return KeyIn(text, values);
}

std::vector<std::string> StrArrayCommon(const std::vector<std::string>& a,
                                        const std::vector<std::string>& b) {
  std::vector<std::string> result;
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      // Every matching pair adds a text, so repeats multiply: {"x"} against {"x","x"} gives "x"
      // twice. The order is that of `a`.
      if (x == y) result.push_back(x);
    }
  }
  return result;
}

std::vector<std::string> SOArrayToStringArray(const Json& so) {
  std::vector<std::string> result;
  if (!so.is_array()) return result;
  result.reserve(so.size());
  for (const Json& item : so) result.push_back(JsonValueToText(item));
  return result;
}

Json SplitToSOArray(std::string_view text, std::string_view separator) {
  Json result = Json::array();
  while (!text.empty()) {
    // An empty separator would be found at position 0 and remove nothing, so the loop would never
    // end; the whole text becomes a single item instead.
    const size_t pos = separator.empty() ? std::string_view::npos : text.find(separator);
    if (pos == std::string_view::npos) {
      result.push_back(std::string(text));
      break;
    }
    result.push_back(std::string(text.substr(0, pos)));
    // Once the last separator is removed the text may be empty, which ends the loop. So "a,b,"
    // gives two items, while ",a" gives an empty item and then "a".
    text.remove_prefix(pos + separator.size());
  }
  return result;
}

Json SplitLinesToSOArray(std::string_view text) {
  return SplitToSOArray(NormalizeLineBreaks(text), "\n");
}

Json StringArrayToSOArray(const std::vector<std::string>& values) {
  Json result = Json::array();
  for (const std::string& v : values) result.push_back(v);
  return result;
}

bool StrInSOArray(std::string_view text, const Json& so) {
  if (!so.is_array()) return false;
  return std::any_of(so.begin(), so.end(), [&](const Json& item) {
    // Only string items can match here. StrIndexInSOArray compares the text of any item, so it may
    // find a position where this function returns false.
    return item.is_string() && item.get_ref<const std::string&>() == text;
  });
}

int StrIndexInSOArray(std::string_view text, const Json& so) {
  if (!so.is_array()) return -1;
  for (size_t i = 0; i < so.size(); ++i) {
    if (JsonValueToText(so[i]) == text) return static_cast<int>(i);
  }
  return -1;
}

// An array is returned unchanged, and anything else is split at commas in its text form: "a,b"
// becomes ["a","b"].
Json SOToArray(const Json& v) {
  if (v.is_array()) return v;
  return SplitToSOArray(JsonValueToText(v), ",");
}

std::vector<std::string> SOToStringArray(const Json& v) {
  // Empty texts are kept, whereas VariantToStringArray removes them.
  if (v.is_array()) return SOArrayToStringArray(v);
  return SOArrayToStringArray(SplitToSOArray(JsonValueToText(v), ","));
}

std::string SOJoin(std::string_view separator, const Json& so) {
  // A value that is not an array gives its own text, objects included. DocVariantJoin instead
  // joins the member values of an object and gives an empty text for a scalar.
  if (!so.is_array()) return JsonValueToText(so);
  return JoinTexts(so, separator);
}

// ---- Members of items -----------------------------------------------------

std::optional<Json> ExtractFieldFromSOArray(const Json& so, std::string_view name,
                                            bool nil_when_not_array) {
  if (!so.is_array()) {
    if (nil_when_not_array) return std::nullopt;
    return Json::array();
  }
  Json result = Json::array();
  for (const Json& item : so) {
    if (item.is_object()) {
      // A missing member is stored as null, but scalar items of `so` add nothing at all. Positions
      // in the result match those in `so` only if every item is an object or an array.
      const Json* member = JsonFindPath(item, name);
      result.push_back(member ? *member : Json());
    } else if (item.is_array()) {
      // For an array item the name is read as a zero-based position, so a name that is not a
      // number throws EConvertError as soon as such an item is met.
      const int64_t pos = StrToInt(name);
      // The sign is tested before the cast, since a negative position would become a huge unsigned
      // one.
      const bool inside = pos >= 0 && static_cast<uint64_t>(pos) < item.size();
      result.push_back(inside ? item[static_cast<size_t>(pos)] : Json());
    }
  }
  return result;
}

std::vector<std::string> ExtractFieldFromSOArrayAsStrings(const Json& so, std::string_view name) {
  std::vector<std::string> result;
  if (!so.is_array()) return result;
  for (const Json& item : so) {
    std::string text;
    if (item.is_object()) {
      if (const Json* member = JsonFindPath(item, name)) text = JsonValueToText(*member);
    } else if (item.is_array()) {
      const int64_t pos = StrToInt(name);
      if (pos >= 0 && static_cast<uint64_t>(pos) < item.size()) {
        text = JsonValueToText(item[static_cast<size_t>(pos)]);
      }
    }
    // Every item adds exactly one text, empty for scalars and missing members, so the result lines
    // up with `so` index by index.
    result.push_back(std::move(text));
  }
  return result;
}

const Json* SOArrayFindFirst(const Json* filter, const Json& list,
                             const std::vector<std::string>& keys) {
  return FindFirst(filter, list, keys);
}

// The pointer allows the item to be changed in place; adding items to `list` or removing them can
// invalidate it.
Json* SOArrayFindFirst(const Json* filter, Json& list, const std::vector<std::string>& keys) {
  return FindFirst(filter, list, keys);
}

const Json* SOArrayFindFirst(const Json& filter, const Json& list,
                             const std::vector<std::string>& keys) {
  return FindFirst(&filter, list, keys);
}

Json* SOArrayFindFirst(const Json& filter, Json& list, const std::vector<std::string>& keys) {
  return FindFirst(&filter, list, keys);
}

Json SOWithoutKeys(const Json& so, const std::vector<std::string>& keys) {
  if (keys.empty()) return so;
  Json result = Json::object();
  // With keys given, a value that is not an object yields {}; without keys the line above has
  // already returned it unchanged.
  if (!so.is_object()) return result;
  // Copied by name: a member called "a.b" stays one member.
  for (auto it = so.begin(); it != so.end(); ++it) {
    if (!KeyIn(it.key(), keys)) result[it.key()] = it.value();
  }
  return result;
}

Json SOSelectKeys(const Json& so, const std::vector<std::string>& keys) {
  if (keys.empty()) return so;
  Json result = Json::object();
  for (const std::string& key : keys) {
    const Json* member = JsonFindPath(so, key);
    // A key that is not found is set to null, so each requested path is present in the result.
    JsonSetPath(result, key, member ? *member : Json());
  }
  return result;
}

std::optional<Json> SOArraySelectKeys(const Json* so, const std::vector<std::string>& keys) {
  // Only a null pointer gives nullopt; a value that is not an array still throws in the overload
  // called below.
  if (so == nullptr) return std::nullopt;
  return SOArraySelectKeys(*so, keys);
}

Json SOArraySelectKeys(const Json& so, const std::vector<std::string>& keys) {
  if (!so.is_array()) throw Exception(std::string(kRsNeedArray));
  Json result = Json::array();
  for (const Json& item : so) result.push_back(SOSelectKeys(item, keys));
  return result;
}

bool SOMatchesValues(const Json& so, const std::vector<std::string>& keys,
                     const std::vector<Json>& values) {
  if (!so.is_object()) return false;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Json* member = FindByName(so, keys[i]);
    // Keys and values are paired by position: a key without a value makes the match fail, and
    // surplus values are ignored. With no keys at all every object matches, which makes
    // SOArrayDeleteMatching remove all objects.
    if (member == nullptr || i >= values.size()) return false;
    if (!MatchesConstant(so, keys[i], *member, values[i])) return false;
  }
  return true;
}

bool SOArrayDeleteMatching(Json& so, const std::vector<std::string>& keys,
                           const std::vector<Json>& values) {
  if (!so.is_array()) return false;
  bool deleted = false;
  // Going backwards means an erase shifts only items already checked. The test reads i before
  // lowering it, so the unsigned index stops correctly at 0.
  for (size_t i = so.size(); i-- > 0;) {
    if (SOMatchesValues(so[i], keys, values)) {
      so.erase(i);
      deleted = true;
    }
  }
  return deleted;
}

int SOArrayIndexOf(const Json& item, const Json& so) {
  if (!so.is_array()) return -1;
  for (size_t i = 0; i < so.size(); ++i) {
    // The address test finds an item that is itself an element of `so` even if it is null or
    // structured, for which SuperCompare never reports cpEqu.
    if (&so[i] == &item || SuperCompare(so[i], item) == SuperCompareResult::cpEqu) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

Json SOArrayDistinct(const Json& so) {
  Json result = Json::array();
  if (!so.is_array()) return result;
  std::set<std::string> seen;
  for (const Json& item : so) {
    // Items are the same when their texts are, whatever their kinds. The first of each is kept,
    // and the order is preserved.
    if (seen.insert(JsonValueToText(item)).second) result.push_back(item);
  }
  return result;
}

Json SOArrayRowsToObjects(const Json& so, const std::vector<std::string>& keys) {
  Json result = Json::array();
  if (!so.is_array()) return result;
  for (const Json& row : so) {
    Json obj = Json::object();
    for (size_t p = 0; p < keys.size(); ++p) {
      // Short rows and items that are not arrays are filled up with null, and surplus cells are
      // dropped: keys {"a","b"} with the row [1] give {"a":1,"b":null}.
      JsonSetPath(obj, keys[p], row.is_array() && p < row.size() ? row[p] : Json());
    }
    result.push_back(std::move(obj));
  }
  return result;
}

Json SOArrayWrapItems(const Json& so, std::string_view name) {
  Json result = Json::array();
  if (!so.is_array()) return result;
  for (const Json& item : so) {
    Json obj = Json::object();
    obj[std::string(name)] = item;
    result.push_back(std::move(obj));
  }
  return result;
}

// Quotes have no meaning here and blank lines count as rows, giving empty objects; CsvToDocVariant
// differs in both respects.
Json CsvToSOArray(std::string_view text, char separator) {
  Json result = Json::array();
  const Json lines = SplitLinesToSOArray(text);
  if (lines.empty()) return result;
  const std::string& header_line = lines[0].get_ref<const std::string&>();
  const std::string sep(1, DetectSeparator(header_line, separator));
  const Json header = SplitToSOArray(header_line, sep);
  // A header without rows gives one object with every column set to an empty string, not an empty
  // array.
  if (lines.size() == 1) {
    Json obj = Json::object();
    for (const Json& column : header) obj[column.get<std::string>()] = "";
    result.push_back(std::move(obj));
    return result;
  }
  for (size_t l = 1; l < lines.size(); ++l) {
    const Json values = SplitToSOArray(lines[l].get_ref<const std::string&>(), sep);
    Json obj = Json::object();
    // Values beyond the header are ignored, and columns beyond the values are left out of the
    // object instead of being set to null.
    const size_t n = std::min(values.size(), header.size());
    for (size_t c = 0; c < n; ++c) obj[header[c].get<std::string>()] = values[c];
    result.push_back(std::move(obj));
  }
  return result;
}

void SOArrayAppend(Json& target, const Json& source) {
  // A null target becomes an empty array, even if the source then adds nothing.
  if (target.is_null()) target = Json::array();
  if (!target.is_array()) {
    throw EArgumentException(std::string("SOArrayAppend: the target is a ") + target.type_name() +
                             " value, not an array");
  }
  // Appending an array to itself must not read what it is writing.
  const Json copy = &target == &source ? source : Json();
  const Json& from = &target == &source ? copy : source;
  // An object as source appends its member values without their names, and a scalar source appends
  // nothing.
  ForEachValue(from, [&](const Json& v) { target.push_back(v); });
}

Json SOArrayIntersect(const Json& a, const Json& b) {
  Json result = Json::array();
  if (!a.is_array() || !b.is_array()) return result;
  for (const Json& x : a) {
    for (const Json& y : b) {
      // As in StrArrayCommon, each equal pair adds an item, so an item of `a` appears once for
      // every match in `b`.
      if (SOEquals(x, y)) result.push_back(x);
    }
  }
  return result;
}

Json SOArrayUnion(const Json& a, const Json& b) {
  Json result = a.is_array() ? a : Json::array();
  if (!b.is_array()) return result;
  for (const Json& y : b) {
    // The test runs against the growing result, so repeated scalars within `b` are added once,
    // while repeats already in `a` stay. Null, objects and arrays never compare as cpEqu and are
    // always appended.
    const bool known = std::any_of(result.begin(), result.end(), [&](const Json& r) {
      return SuperCompare(r, y) == SuperCompareResult::cpEqu;
    });
    if (!known) result.push_back(y);
  }
  return result;
}

Json SOArrayGroupBy(const Json& so, std::string_view key_name, std::string_view value_name) {
  Json result = Json::object();
  if (!so.is_array()) return result;
  for (const Json& item : so) {
    const std::string key = JsonValueToText(JsonMember(item, key_name));
    // A new key starts as null, and push_back turns that into an array. An empty value_name
    // collects whole items instead of one member.
    result[key].push_back(value_name.empty() ? item : JsonMember(item, value_name));
  }
  return result;
}

// ---- Sorting --------------------------------------------------------------

void SortSOArray(Json& so, const SOCompare& compare, bool descending) {
  const int factor = descending ? -1 : 1;
  // The conditional yields a temporary function object; binding it to a const reference keeps it
  // alive until the sort is done.
  const SOCompare& order = compare ? compare : SOCompare(SOCompareDefault);
  // The comparator may return any int. Reducing it to its sign first keeps the multiplication by
  // -1 from overflowing on the smallest int.
  SortWith(so, [&](const Json& a, const Json& b) { return factor * Sign(order(a, b)); });
}

void SortSOArrayByKeys(Json& so, const std::vector<std::string>& keys, bool descending) {
  const int factor = descending ? -1 : 1;
  SortWith(so, [&](const Json& a, const Json& b) {
    static const Json kNull;
    for (const std::string& key : keys) {
      const Json* x = JsonFindPath(a, key);
      const Json* y = JsonFindPath(b, key);
      // A missing member is replaced by null, so missing and null sort alike, by the text of null.
      const int r = SOCompareDefault(x ? *x : kNull, y ? *y : kNull);
      if (r != 0) return factor * r;
    }
    return 0;
  });
}

// ---- Conversions between documents and values -----------------------------

void DocVariantToSuperObject(const Json& source, Json& target,
                             const std::vector<std::string>& keys) {
  // The target must already be of the right kind. A scalar source passes only with an array target
  // and then adds nothing.
  if (source.is_object()) {
    if (!target.is_object()) throw Exception(std::string(kRsBadTargetObjectExpected));
  } else if (!target.is_array()) {
    throw Exception(std::string(kRsBadTargetArrayExpected));
  }
  // Filling a value from itself: read from a snapshot.
  const Json snapshot = &source == &target ? source : Json();
  const Json& from = &source == &target ? snapshot : source;
  // Members overwrite those of the same name and leave the others alone, while array items are
  // appended: [2] into [1] gives [1,2].
  if (from.is_object()) {
    for (auto it = from.begin(); it != from.end(); ++it) {
      if (!keys.empty() && !KeyIn(it.key(), keys)) continue;
      target[it.key()] = FilterAtEveryDepth(it.value(), keys);
    }
  } else if (from.is_array()) {
    for (const Json& item : from) target.push_back(FilterAtEveryDepth(item, keys));
  }
}

std::optional<Json> NewSuperObjectFromDocVariant(const Json& source,
                                                 const std::vector<std::string>& keys) {
  // Scalars and empty containers give nullopt. A filter that removes every member still gives an
  // empty object, because only the source is tested.
  if (!source.is_structured() || source.empty()) return std::nullopt;
  // Creating the result in the kind of the source satisfies the target checks of the call below.
  Json result = source.is_array() ? Json::array() : Json::object();
  DocVariantToSuperObject(source, result, keys);
  return result;
}

void SuperObjectToDocVariant(const Json* source, Json& target,
                             const std::vector<std::string>& keys) {
  // A null source leaves the target untouched, unlike a scalar source, which throws.
  if (source == nullptr) return;
  if (!source->is_structured()) throw Exception(std::string(kRsUnsupportedSourceType));
  // A null target takes the kind of the source. This must come before the two checks below, which
  // would otherwise reject it.
  if (target.is_null()) target = source->is_object() ? Json::object() : Json::array();
  if (source->is_object() && !target.is_object()) {
    throw EDocVariant(std::string("Cannot add object members to a JSON ") + target.type_name() +
                      " document");
  }
  if (source->is_array() && !target.is_array()) {
    throw EDocVariant(std::string("Cannot add array items to a JSON ") + target.type_name() +
                      " document");
  }
  const Json snapshot = source == &target ? *source : Json();
  const Json& from = source == &target ? snapshot : *source;
  if (from.is_object()) {
    for (auto it = from.begin(); it != from.end(); ++it) {
      if (!keys.empty() && !KeyIn(it.key(), keys)) continue;
      // `keys` filters only the top level here; DocVariantToSuperObject applies it at every depth.
      target[it.key()] = it.value();
    }
  } else {
    for (const Json& item : from) target.push_back(FilterArrayItem(item, keys));
  }
}

void SuperObjectToDocVariant(const Json& source, Json& target,
                             const std::vector<std::string>& keys) {
  SuperObjectToDocVariant(&source, target, keys);
}

std::vector<std::string> VariantToStringArray(const Json& v) {
  std::vector<std::string> result =
      v.is_array() ? SOArrayToStringArray(v)
                   : SOArrayToStringArray(SplitToSOArray(JsonValueToText(v), ","));
  // Empty items are removed after splitting, so "a,,b" gives two texts.
  std::erase_if(result, [](const std::string& s) { return s.empty(); });
  return result;
}

Json StringArrayToDocVariant(const std::vector<std::string>& values) {
  return StringArrayToSOArray(values);
}

Json SplitToDocVariant(std::string_view text, std::string_view separator) {
  return SplitToSOArray(text, separator);
}

std::string DocVariantJoin(const Json& doc, std::string_view separator) {
  return JoinTexts(doc, separator);
}

std::string VariantArrayJoin(const std::vector<Json>& values, std::string_view separator,
                             bool escape) {
  const std::string escaped = "\\" + std::string(separator);
  std::string result;
  for (const Json& v : values) {
    std::string text = JsonValueToText(v);
    if (escape && !separator.empty()) {
      // The search continues behind the inserted text, because that text contains the separator
      // and would be found again. With "," the text "a,b" becomes "a\,b", and the next search
      // starts at "b". An empty separator is excluded above since it would match everywhere.
      for (size_t pos = text.find(separator); pos != std::string::npos;
           pos = text.find(separator, pos + escaped.size())) {
        text.replace(pos, separator.size(), escaped);
      }
    }
    if (!result.empty()) result += separator;
    result += text;
  }
  return result;
}

Json CsvToDocVariant(std::string_view text, char separator) {
  Json result = Json::array();
  std::vector<std::string> lines = SOArrayToStringArray(SplitLinesToSOArray(text));
  // Blank lines go before the header is chosen, so the header is the first line that has text. A
  // header without rows gives an empty array.
  std::erase_if(lines, [](const std::string& s) { return s.empty(); });
  if (lines.empty()) return result;
  const char sep = DetectSeparator(lines[0], separator);
  // Lines are already separated at this point, so a quoted item may hold the column separator but
  // cannot reach across a line break.
  const std::vector<std::string> header = SplitCsvLine(lines[0], sep);
  for (size_t l = 1; l < lines.size(); ++l) {
    const std::vector<std::string> values = SplitCsvLine(lines[l], sep);
    Json obj = Json::object();
    const size_t n = std::min(values.size(), header.size());
    // If two columns share a name, the value further right replaces the earlier one.
    for (size_t c = 0; c < n; ++c) obj[header[c]] = values[c];
    result.push_back(std::move(obj));
  }
  return result;
}

std::vector<std::string> DocVariantFieldValues(const Json& doc, std::string_view name) {
  std::vector<std::string> result;
  ForEachValue(doc, [&](const Json& item) {
    if (item.is_object()) {
      // An object without the member adds nothing, so the result can be shorter than the document
      // and does not line up with its items.
      if (const Json* member = FindByName(item, name)) result.push_back(JsonValueToText(*member));
    } else if (item.is_array()) {
      int64_t pos = 0;
      if (!ParseDecimal(name, pos)) return;
      const int64_t size = static_cast<int64_t>(item.size());
      // A negative position counts from the end: with three items, -1 becomes 2. One that is still
      // negative afterwards is skipped.
      if (pos < 0) pos += size;
      if (pos >= 0 && pos < size) {
        result.push_back(JsonValueToText(item[static_cast<size_t>(pos)]));
      }
    }
  });
  return result;
}

bool DocVariantContainsValue(const Json& doc, const Json& value) {
  bool found = false;
  // This uses the library's own equality, which compares numbers by value, so 1 matches 1.0 where
  // SOEquals would not.
  ForEachValue(doc, [&](const Json& v) { found = found || v == value; });
  return found;
}

Json DocVariantIndexBy(const Json& doc, std::string_view name) {
  Json result = Json::object();
  ForEachValue(doc, [&](const Json& item) {
    // Items whose key has the same text replace each other, and the last one remains;
    // DocVariantGroupBy keeps them all.
    result[JsonValueToText(JsonMember(item, name))] = item;
  });
  return result;
}

Json DocVariantGroupBy(const Json& doc, std::string_view name, std::string_view value_name) {
  Json result = Json::object();
  ForEachValue(doc, [&](const Json& item) {
    // Scalar items are skipped and so create no group.
    if (!item.is_structured()) return;
    Json& group = result[JsonValueToText(JsonMember(item, name))];
    group.push_back(value_name.empty() ? item : JsonMember(item, value_name));
  });
  return result;
}

void DocVariantReduceItems(const Json& items, Json& target,
                           const std::vector<std::string>& fields) {
  // The snapshot must be taken before the target is reset: if both are the same object, the reset
  // would discard the values still to be read.
  const Json snapshot = &items == &target ? items : Json();
  const Json& from = &items == &target ? snapshot : items;
  if (!target.is_array()) target = Json::array();
  ForEachValue(from, [&](const Json& item) {
    // The reduced items go after whatever an array target already holds.
    if (item.is_structured()) target.push_back(ReduceDocument(item, fields));
  });
}

bool DocVariantHasKey(std::string_view name, const Json& doc) {
  // A member holding null still counts as present, and a value that is not an object has no keys.
  return FindByName(doc, name) != nullptr;
}

}  // namespace kavo
