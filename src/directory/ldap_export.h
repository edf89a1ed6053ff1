#pragma once
// The two exports of directory entries: a JSON document (for result
// documents and Python dicts) and LDIF text. lds and search_all both use
// these functions.
//
// JSON layout, shaped by the options:
// - The root is an array of entry objects, in the order received (sorted
//   by name, ASCII case ignored, with roSortByName). With one of the
//   "at root" options it is an object whose keys name the entries:
//   roCommonNameAtRoot the value of the first component ("jdoe"),
//   roCanonicalNameAtRoot the canonical name ("kavo.test/Users/jdoe"),
//   roObjectNameWithoutDCAtRoot the DN without its DC components,
//   roObjectNameAtRoot the DN (without DC components with roNoDCAtRoot);
//   the first of these in that order wins. A key met again gets " (2)",
//   " (3)" ... appended, so no entry is lost.
// - An entry object holds "objectName" (the DN; left out with
//   roNoObjectName), "canonicalName" with roWithCanonicalName, then the
//   attributes: as members of the entry object when `object_attribute_field`
//   is "*" or empty, else as members of an object under that name.
// - An attribute is a value when it holds one value, an array when it
//   holds several (or none: types only); with roAllValuesAsArray always an
//   array, with roKnownValuesAsArray always one for the known multi-valued
//   attributes (objectClass, member, memberOf, servicePrincipalName,
//   accountNameHistory, tokenGroups).
// - A value is the readable form of directory/ad_values.h, refined:
//   integers as JSON numbers; userAccountControl, systemFlags, groupType
//   and msDS-SupportedEncryptionTypes as arrays of flag names, and
//   sAMAccountType as its name, unless roRawUac, roRawFlags,
//   roRawGroupType, roRawEncryptionTypes and roRawAccountType ask for the
//   number; the texts TRUE and FALSE as JSON booleans unless roRawBoolean;
//   SDDL with domain aliases unless roNoSddlDomainRid, with known GUID names
//   with roSddlKnownUuid. roRawValues writes every value as its raw text
//   (Base64 when it is not printable UTF-8), ignoring these refinements.
// - roTypesOnly asks the server for attribute names only; roAutoRange
//   gathers ranged values whole (both act on the search, see
//   SearchAllJson).
//
// LDIF (RFC 2849): "dn: ", then one "name: value" line per value, a blank
// line after each entry, no version line. A value that is not a safe
// string (one starting with a blank, ":" or "<", ending with a blank, or
// holding NUL, CR, LF or a byte above 127) is written "name:: Base64".
// Lines longer than `max_line_length` (0: no limit) are folded, the
// continuation lines starting with one blank. With `human_friendly`, each
// Base64 value that has a readable form (UTF-8 text, or the text form of a
// SID, GUID, security descriptor or time) and each time value are followed
// by a comment line "# name: readable form", which LDIF readers skip.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/ldap_client.h"
#include "directory/ldap_dn.h"
#include "directory/ldap_result.h"
#include "directory/member_sets.h"
#include "platform/json.h"

namespace kavo {

enum class LdapResultOption : uint8_t {
  roTypesOnly,
  roSortByName,
  roAutoRange,
  roNoDCAtRoot,
  roObjectNameAtRoot,
  roObjectNameWithoutDCAtRoot,
  roCanonicalNameAtRoot,
  roCommonNameAtRoot,
  roNoObjectName,
  roWithCanonicalName,
  roAllValuesAsArray,
  roKnownValuesAsArray,
  roNoSddlDomainRid,
  roSddlKnownUuid,
  roRawValues,
  roRawBoolean,
  roRawUac,
  roRawFlags,
  roRawGroupType,
  roRawAccountType,
  roRawEncryptionTypes,
};
inline constexpr int kLdapResultOptionCount = 21;
using LdapResultOptions = EnumSet<LdapResultOption>;
extern const char* const kLdapResultOptionIdentifiers[kLdapResultOptionCount];

// One value of an attribute, as the document holds it (see above).
Json LdapValueToJson(const LdapAttribute& attribute, std::string_view raw, LdapResultOptions options);
// Whether the document holds the attribute's values as an array.
bool LdapValuesAsArray(const LdapAttribute& attribute, LdapResultOptions options);

// Writes the object of one entry by calls on `out`, so that one set of
// rules shapes every form an entry takes (the Json document here, Python
// objects for search_all):
//   out.BeginObject(size) ... out.End()   an object, its members each a
//                                         out.Name(name) and then a value;
//   out.BeginArray(size) ... out.End()    an array of values;
//   out.Text(text)                        the entry's DN or canonical name;
//   out.Value(attribute, raw, options)    one of the attribute's values,
//                                         as LdapValueToJson shapes it.
template <typename Out>
void ShapeLdapEntry(const LdapResult& entry, LdapResultOptions options, std::string_view object_attribute_field,
                    Out& out) {
  const bool with_name = !options.Has(LdapResultOption::roNoObjectName);
  const bool with_canonical = options.Has(LdapResultOption::roWithCanonicalName);
  const bool inline_attributes = object_attribute_field.empty() || object_attribute_field == "*";
  const size_t count = entry.attributes().count();
  out.BeginObject((with_name ? 1 : 0) + (with_canonical ? 1 : 0) + (inline_attributes ? count : 1));
  if (with_name) {
    out.Name("objectName");
    out.Text(entry.object_name());
  }
  if (with_canonical) {
    out.Name("canonicalName");
    out.Text(DnToCanonicalName(entry.object_name()));
  }
  if (!inline_attributes) {
    out.Name(object_attribute_field);
    out.BeginObject(count);
  }
  for (const LdapAttribute& attribute : entry.attributes()) {
    // The names of an entry's attributes are distinct (ASCII case ignored);
    // the two names above are kept against an attribute of the same name.
    if (inline_attributes && ((with_name && attribute.name() == "objectName") ||
                              (with_canonical && attribute.name() == "canonicalName"))) {
      continue;
    }
    out.Name(attribute.name());
    if (!LdapValuesAsArray(attribute, options)) {
      out.Value(attribute, attribute.values()[0], options);
      continue;
    }
    out.BeginArray(attribute.count());
    for (const std::string& value : attribute.values()) out.Value(attribute, value, options);
    out.End();
  }
  if (!inline_attributes) out.End();
  out.End();
}

// Turns entries into the members of the JSON document, one page of a
// paged search at a time. Of the pages before it keeps only the root keys
// given so far, so that a key met again on a later page still gets its
// " (n)".
class LdapJsonShaper {
 public:
  explicit LdapJsonShaper(LdapResultOptions options, std::string_view object_attribute_field = "*");
  // True when the document is an object whose keys name the entries, false
  // when it is an array.
  bool keyed() const { return keyed_; }
  LdapResultOptions options() const { return options_; }
  const std::string& object_attribute_field() const { return object_attribute_field_; }
  // Hands `take` the key (empty for an array) and each of the first `count`
  // entries of `page`, in the document's order; the entry's value is for
  // ShapeLdapEntry to write.
  using TakeEntry = std::function<void(std::string&& key, const LdapResult& entry)>;
  void ForEach(const LdapResultList& page, size_t count, const TakeEntry& take);
  // The key of the document's next entry (empty for an array): for
  // entries taken one by one, in the order received (roSortByName orders
  // only the pages ForEach is given).
  std::string NextKey(const LdapResult& entry);
  // The same with the entry's value as a Json object.
  using Take = std::function<void(std::string&& key, Json&& value)>;
  void Shape(const LdapResultList& page, size_t count, const Take& take);

 private:
  LdapResultOptions options_;
  std::string object_attribute_field_;
  bool keyed_;
  // (An ordered object finds its keys by a linear walk, which tens of
  // thousands of entries make quadratic.)
  TextSet taken_;
};

// The whole document of entries that come in several lists (the pages of a
// paged search), for the callers that need it as one value.
class LdapJsonExport {
 public:
  explicit LdapJsonExport(LdapResultOptions options, std::string_view object_attribute_field = "*");
  // Adds the first `count` entries of `results` (all by default).
  void Append(const LdapResultList& results, size_t count = SIZE_MAX);
  // Adds one entry, the next of the document (see LdapJsonShaper::NextKey
  // for the order).
  void AppendEntry(const LdapResult& entry);
  // The document, built once from what was added.
  Json TakeDocument();

 private:
  void Take(std::string&& key, Json&& value);

  LdapJsonShaper shaper_;
  // Collected as movable pairs: an object's own members are pairs with a
  // const key, which every growth of their vector would copy whole.
  std::vector<std::pair<std::string, Json>> members_;
  Json::array_t items_;
};

// The text of the document (JsonToText's, byte for byte), written page by
// page as the entries arrive, so that no more than one page is held, and
// straight from the entries' values, without a document in between.
class LdapJsonTextWriter {
 public:
  explicit LdapJsonTextWriter(LdapResultOptions options, std::string_view object_attribute_field = "*");
  // Appends to `out` the text of the first `count` entries of `page`
  // (all by default).
  void Append(const LdapResultList& page, std::string& out, size_t count = SIZE_MAX);
  // Appends to `out` the text of one entry, the next of the document (see
  // LdapJsonShaper::NextKey for the order).
  void AppendEntry(const LdapResult& entry, std::string& out);
  // Appends the end of the document.
  void Finish(std::string& out);

 private:
  void AppendKeyed(std::string&& key, const LdapResult& entry, std::string& out);

  LdapJsonShaper shaper_;
  bool started_ = false;
};

Json LdapResultsToJson(const LdapResultList& results, LdapResultOptions options,
                       std::string_view object_attribute_field = "*");

// The LDIF text of the first `count` entries of `results` (all by default).
std::string LdapResultsToLdif(const LdapResultList& results, bool human_friendly = false, int max_line_length = 0,
                              size_t count = SIZE_MAX);
// Appends the LDIF text of one entry to `out`.
void AppendLdapEntryLdif(const LdapResult& entry, bool human_friendly, int max_line_length, std::string& out);

// Paged search, handing over each page as it arrives: pages of
// kLdapExportPageSize entries, repeated with the server's cookie until the
// last page or until `max_count` entries (when above 0). `page` receives
// the client's SearchResult() and how many of its first entries count
// (fewer than all on a page that passes max_count); the next search
// replaces it. The client's own search settings (scope, paging, range) are
// restored afterwards. False when a page failed (the client's ResultCode()
// tells why), after the pages before it were handed over.
inline constexpr int kLdapExportPageSize = 1000;
using LdapPageHandler = std::function<void(const LdapResultList& page, size_t count)>;
bool SearchPages(LdapClient& client, std::string_view base, std::string_view filter,
                 const std::vector<std::string>& attributes, LdapResultOptions options, int64_t max_count,
                 const LdapPageHandler& page);

// SearchPages's search, its entries handed to `entry` one by one as they
// arrive (LdapClient::SearchEach): the record handed over is refilled for
// the next one. With roAutoRange, each page is read whole first (its
// ranged values gathered), then its entries handed over. False when a
// page failed, after the entries that came before the failure (of that
// page too, unless each page is read whole first) were handed over.
bool SearchEntries(LdapClient& client, std::string_view base, std::string_view filter,
                   const std::vector<std::string>& attributes, LdapResultOptions options, int64_t max_count,
                   const LdapClient::EntryHandler& entry);

// SearchPages into one document. False when a page failed; `document` then
// holds what came before.
bool SearchAllJson(LdapClient& client, std::string_view base, std::string_view filter,
                   const std::vector<std::string>& attributes, LdapResultOptions options,
                   std::string_view object_attribute_field, int64_t max_count, Json& document);

}  // namespace kavo
