/*
 * Turns directory search results into JSON, as a document or as text, and into LDIF text, and runs
 * the paged searches that feed them. ShapeLdapEntry drives either JsonEntryOut, which builds Json
 * objects, or JsonTextEntryOut, which writes the same JSON straight into a string, so the two sets
 * of value rules must agree. LdapJsonShaper picks, sorts and names the entries for both
 * LdapJsonExport and LdapJsonTextWriter, and remembers across pages the root keys it has given.
 * SearchPages and SearchEntries share ForEachExportPage, which borrows the client's search
 * settings and follows the server's cookie from page to page.
 */
#include "directory/ldap_export.h"

#include <algorithm>

#include "directory/ad_values.h"
#include "directory/ldap_dn.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/json_text.h"

namespace kavo {

// The order must be that of the LdapResultOption enum. A new option needs its name at the same
// place here and a higher kLdapResultOptionCount.
const char* const kLdapResultOptionIdentifiers[kLdapResultOptionCount] = {
    "roTypesOnly",       "roSortByName",         "roAutoRange",        "roNoDCAtRoot",
    "roObjectNameAtRoot", "roObjectNameWithoutDCAtRoot", "roCanonicalNameAtRoot", "roCommonNameAtRoot",
    "roNoObjectName",    "roWithCanonicalName",  "roAllValuesAsArray", "roKnownValuesAsArray",
    "roNoSddlDomainRid", "roSddlKnownUuid",      "roRawValues",        "roRawBoolean",
    "roRawUac",          "roRawFlags",           "roRawGroupType",     "roRawAccountType",
    "roRawEncryptionTypes",
};

namespace {

using O = LdapResultOption;
using S = LdapAttributeTypeStorage;
using T = LdapAttributeType;

// Decides whether the root is an object. roNoDCAtRoot is not asked here: alone it leaves the root
// an array, and it only changes the key that roObjectNameAtRoot gives.
bool AtRoot(LdapResultOptions o) {
  return o.Has(O::roCommonNameAtRoot) || o.Has(O::roCanonicalNameAtRoot) || o.Has(O::roObjectNameWithoutDCAtRoot) ||
         o.Has(O::roObjectNameAtRoot);
}

// For CN=jdoe,CN=Users,DC=kavo,DC=test the four returns give jdoe, kavo.test/Users/jdoe,
// CN=jdoe,CN=Users and the whole DN. The order of the tests is the order of precedence. Keys may
// repeat, which NextKey settles.
std::string RootKey(const std::string& dn, LdapResultOptions o) {
  if (o.Has(O::roCommonNameAtRoot)) return DnFirstValue(dn);
  if (o.Has(O::roCanonicalNameAtRoot)) return DnToCanonicalName(dn);
  if (o.Has(O::roObjectNameWithoutDCAtRoot) || o.Has(O::roNoDCAtRoot)) return DnWithoutDc(dn);
  return dn;
}

bool KnownMultiValued(T type) {
  switch (type) {
    case T::atObjectClass:
    case T::atMember:
    case T::atMemberOf:
    case T::atServicePrincipalName:
    case T::atAccountNameHistory:
    case T::atTokenGroups:
      return true;
    default:
      return false;
  }
}

Json TextsToJson(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

std::string RawText(std::string_view raw) { return IsPrintableText(raw) ? std::string(raw) : Base64Encode(raw); }

// A flag attribute's value: its number when asked raw (or when it is no
// number), else the names of its flags.
template <typename Texts>
Json FlagsValue(std::string_view raw, bool as_number, Texts texts) {
  int64_t value = 0;
  // The range takes in a 32-bit value written signed or unsigned: -2147483646 and 2147483650 both
  // become 0x80000002 in the cast below. Numbers outside it would lose bits there, so they stay
  // text, even when the number was asked for.
  if (!ParseDecimal(raw, value) || value < INT32_MIN || value > UINT32_MAX) return RawText(raw);
  if (as_number) return value;
  return texts(static_cast<uint32_t>(value));
}

}  // namespace

// roRawValues is settled first and so overrides the other options. After that the storage picks
// the form, and a number that does not parse falls back to text. AppendValueText repeats these
// choices, so a change here belongs there too.
Json LdapValueToJson(const LdapAttribute& attribute, std::string_view raw, LdapResultOptions o) {
  if (o.Has(O::roRawValues)) return RawText(raw);
  switch (attribute.storage()) {
    case S::atsInteger: {
      int64_t value = 0;
      return ParseDecimal(raw, value) ? Json(value) : Json(RawText(raw));
    }
    case S::atsIntegerUserAccountControl:
      return FlagsValue(raw, o.Has(O::roRawUac), [](uint32_t v) { return TextsToJson(UserAccountControlTexts(v)); });
    case S::atsIntegerSystemFlags:
      return FlagsValue(raw, o.Has(O::roRawFlags), [](uint32_t v) { return TextsToJson(SystemFlagsTexts(v)); });
    case S::atsIntegerGroupType:
      return FlagsValue(raw, o.Has(O::roRawGroupType), [](uint32_t v) { return TextsToJson(GroupTypeTexts(v)); });
    case S::atsIntegerAccountType:
      return FlagsValue(raw, o.Has(O::roRawAccountType), [](uint32_t v) { return Json(SamAccountTypeText(v)); });
    case S::atsIntegerMsdsSupportedEncryptionTypes:
      return FlagsValue(raw, o.Has(O::roRawEncryptionTypes),
                        [](uint32_t v) { return TextsToJson(EncryptionTypesTexts(v)); });
    case S::atsSecurityDescriptor: {
      SddlOptions sddl;
      sddl.domain_aliases = !o.Has(O::roNoSddlDomainRid);
      sddl.known_uuids = o.Has(O::roSddlKnownUuid);
      const std::optional<std::string> text = SecurityDescriptorToSddl(raw, sddl);
      return text ? *text : Base64Encode(raw);
    }
    case S::atsAny:
    case S::atsRawUtf8:
      if (!o.Has(O::roRawBoolean)) {
        if (raw == "TRUE") return true;
        if (raw == "FALSE") return false;
      }
      return ReadableValue(attribute.storage(), raw);
    default:
      return ReadableValue(attribute.storage(), raw);
  }
}

// A count of 0 has to give true: ShapeLdapEntry reads values()[0] without a check when this
// returns false. An attribute without values, as a types-only search brings it, becomes an empty
// array.
bool LdapValuesAsArray(const LdapAttribute& attribute, LdapResultOptions o) {
  return attribute.count() != 1 || o.Has(O::roAllValuesAsArray) ||
         (o.Has(O::roKnownValuesAsArray) && KnownMultiValued(attribute.type()));
}

namespace {

// Builds the Json object of an entry from ShapeLdapEntry's calls.
class JsonEntryOut {
 public:
  void BeginObject(size_t size) {
    // The name set before the call belongs to the new container, not to its first member. It is
    // parked with the container, and End brings it back once the container is complete.
    open_.push_back({Json::object(), std::move(name_)});
    open_.back().value.get_ref<Json::object_t&>().reserve(size);
  }
  void BeginArray(size_t size) {
    open_.push_back({Json::array(), std::move(name_)});
    open_.back().value.get_ref<Json::array_t&>().reserve(size);
  }
  void Name(std::string_view name) { name_.assign(name); }
  void Text(std::string_view text) { Value(Json(text)); }
  void Value(const LdapAttribute& attribute, std::string_view raw, LdapResultOptions o) {
    Value(LdapValueToJson(attribute, raw, o));
  }
  // A finished value goes into the innermost open container, or becomes the whole result when none
  // is open. An array ignores name_; an object consumes it, so a member needs its Name call first.
  void Value(Json&& value) {
    if (open_.empty()) {
      done_ = std::move(value);
    } else if (Json& parent = open_.back().value; parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
    } else {
      // Names are distinct (ShapeLdapEntry): appended without the linear
      // lookup of operator[].
      parent.get_ref<Json::object_t&>().Container::emplace_back(std::move(name_), std::move(value));
    }
  }
  void End() {
    // The container is popped before Value runs, so that it lands in its parent and not in itself.
    // For an array under "member", that name returns to name_ and Value appends the pair to the
    // entry object.
    Open done = std::move(open_.back());
    open_.pop_back();
    name_ = std::move(done.name);
    Value(std::move(done.value));
  }
  Json Take() { return std::move(done_); }

 private:
  struct Open {
    Json value;
    std::string name;  // its name in the object that holds it
  };
  std::vector<Open> open_;
  std::string name_;
  Json done_;
};

void AppendTextsText(const std::vector<std::string>& texts, std::string& out) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    JsonAppendString(texts[i], out);
  }
  out += ']';
}

// The text of FlagsValue's document.
template <typename Texts>
void AppendFlagsText(std::string_view raw, bool as_number, Texts texts, std::string& out) {
  int64_t value = 0;
  if (!ParseDecimal(raw, value) || value < INT32_MIN || value > UINT32_MAX) return JsonAppendString(RawText(raw), out);
  if (as_number) return JsonAppendInteger(value, out);
  texts(static_cast<uint32_t>(value));
}

// Appends the JSON text of LdapValueToJson(attribute, raw, o), written
// directly but for a security descriptor's (through its document).
void AppendValueText(const LdapAttribute& attribute, std::string_view raw, LdapResultOptions o, std::string& out) {
  if (o.Has(O::roRawValues)) return JsonAppendString(RawText(raw), out);
  switch (attribute.storage()) {
    case S::atsIntegerUserAccountControl:
      return AppendFlagsText(raw, o.Has(O::roRawUac),
                             [&](uint32_t v) { AppendTextsText(UserAccountControlTexts(v), out); }, out);
    case S::atsIntegerSystemFlags:
      return AppendFlagsText(raw, o.Has(O::roRawFlags), [&](uint32_t v) { AppendTextsText(SystemFlagsTexts(v), out); },
                             out);
    case S::atsIntegerGroupType:
      return AppendFlagsText(raw, o.Has(O::roRawGroupType),
                             [&](uint32_t v) { AppendTextsText(GroupTypeTexts(v), out); }, out);
    case S::atsIntegerAccountType:
      return AppendFlagsText(raw, o.Has(O::roRawAccountType),
                             [&](uint32_t v) { JsonAppendString(SamAccountTypeText(v), out); }, out);
    case S::atsIntegerMsdsSupportedEncryptionTypes:
      return AppendFlagsText(raw, o.Has(O::roRawEncryptionTypes),
                             [&](uint32_t v) { AppendTextsText(EncryptionTypesTexts(v), out); }, out);
    case S::atsInteger: {
      int64_t value = 0;
      if (ParseDecimal(raw, value)) return JsonAppendInteger(value, out);
      return JsonAppendString(RawText(raw), out);
    }
    case S::atsAny:
    case S::atsRawUtf8:
      if (!o.Has(O::roRawBoolean)) {
        if (raw == "TRUE") {
          out += "true";
          return;
        }
        if (raw == "FALSE") {
          out += "false";
          return;
        }
      }
      // Printable text is written as it stands, without going through ReadableValue. This relies
      // on ReadableValue giving such text back unchanged; otherwise the text and the document
      // would differ.
      if (attribute.storage() == S::atsRawUtf8 || IsPrintableText(raw)) return JsonAppendString(raw, out);
      return JsonAppendString(ReadableValue(attribute.storage(), raw), out);
    case S::atsFileTime:
    case S::atsTextTime:
    case S::atsSid:
    case S::atsGuid:
    case S::atsUnicodePwd:
      return JsonAppendString(ReadableValue(attribute.storage(), raw), out);
    // Storages without a case of their own, the security descriptor among them, go through a Json
    // value and so follow LdapValueToJson by construction.
    default:
      return JsonAppendText(LdapValueToJson(attribute, raw, o), out);
  }
}

// Writes the JSON text of an entry from ShapeLdapEntry's calls: what
// JsonAppendText writes for the document JsonEntryOut builds. One serves
// every entry of a page.
class JsonTextEntryOut {
 public:
  explicit JsonTextEntryOut(std::string& out) : out_(out) {}
  void BeginObject(size_t) { Open('{', '}'); }
  void BeginArray(size_t) { Open('[', ']'); }
  void Name(std::string_view name) {
    Separate();
    JsonAppendString(name, out_);
    out_ += ':';
    named_ = true;
  }
  void Text(std::string_view text) {
    Separate();
    JsonAppendString(text, out_);
  }
  void Value(const LdapAttribute& attribute, std::string_view raw, LdapResultOptions o) {
    Separate();
    AppendValueText(attribute, raw, o, out_);
  }
  void End() {
    out_ += open_.back().closer;
    open_.pop_back();
  }

 private:
  struct Container {
    char closer;
    bool empty;
  };
  void Open(char opener, char closer) {
    Separate();
    out_ += opener;
    open_.push_back({closer, true});
  }
  // Before a member or an item: the comma after the one before it. A
  // member's value follows its name directly.
  void Separate() {
    // For {"a":[1,2]}: the name a marks the object as not empty and sets named_, the array's
    // Separate only clears named_, 1 finds an empty array and writes no comma, and 2 writes one.
    if (named_) {
      named_ = false;
      return;
    }
    if (open_.empty()) return;
    if (!open_.back().empty) out_ += ',';
    open_.back().empty = false;
  }

  std::string& out_;
  std::vector<Container> open_;
  bool named_ = false;
};

Json EntryToJson(const LdapResult& entry, LdapResultOptions o, std::string_view field) {
  JsonEntryOut out;
  ShapeLdapEntry(entry, o, field, out);
  return out.Take();
}

// --- LDIF ---

bool IsSafeString(std::string_view v) {
  if (v.empty()) return true;
  const auto first = static_cast<unsigned char>(v.front());
  if (first == ' ' || first == ':' || first == '<' || v.back() == ' ') return false;
  for (const char ch : v) {
    // Where char is signed, a byte above 127 is negative, and without the cast the test against
    // 127 would miss it.
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '\r' || c == '\n' || c > 127) return false;
  }
  return true;
}

// True for bytes of the form 10xxxxxx: 0xA9, the second byte of an accented "e" in UTF-8, gives
// 0x80 under the mask, while its first byte 0xC3 gives 0xC0.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Folds `line` into pieces of at most `max_line_length` bytes (the first)
// and one blank plus max_line_length - 1 bytes (the others), cutting
// between UTF-8 characters.
void AppendLine(std::string& out, const std::string& line, int max_line_length) {
  // A limit of 1 counts as no limit, like 0 and below: a continuation line spends one byte on its
  // blank, which would leave a width of 0 and a loop that makes no progress.
  if (max_line_length <= 1 || line.size() <= static_cast<size_t>(max_line_length)) {
    out += line;
    out += '\n';
    return;
  }
  size_t at = 0;
  size_t width = static_cast<size_t>(max_line_length);
  while (at < line.size()) {
    // With a limit of 4, "caf" plus a two-byte letter would be cut after byte 4, inside the
    // letter; the end moves back to 3, and the letter goes whole to the next line. At least one
    // byte is taken per turn, so the loop ends.
    size_t end = std::min(line.size(), at + width);
    while (end < line.size() && end > at + 1 && IsContinuationByte(line[end])) --end;
    if (at > 0) out += ' ';
    out.append(line, at, end - at);
    out += '\n';
    at = end;
    width = static_cast<size_t>(max_line_length) - 1;
  }
}

void AppendAttributeLine(std::string& out, std::string_view name, std::string_view value, int max_line_length) {
  std::string line(name);
  // One colon marks plain text, two mark Base64. An empty value gives "name:" without a trailing
  // blank. The name counts toward the line limit, since folding comes last.
  if (IsSafeString(value)) {
    line += value.empty() ? ":" : ": ";
    line += value;
  } else {
    line += ":: ";
    line += Base64Encode(value);
  }
  AppendLine(out, line, max_line_length);
}

// These storages get a comment even when the value is a safe string, as a time can be; others only
// when the value had to be encoded.
bool HasReadableComment(S storage) {
  switch (storage) {
    case S::atsFileTime:
    case S::atsTextTime:
    case S::atsSid:
    case S::atsGuid:
    case S::atsSecurityDescriptor:
      return true;
    default:
      return false;
  }
}

}  // namespace

LdapJsonShaper::LdapJsonShaper(LdapResultOptions options, std::string_view object_attribute_field)
    : options_(options), object_attribute_field_(object_attribute_field), keyed_(AtRoot(options)) {}

void LdapJsonShaper::Shape(const LdapResultList& page, size_t count, const Take& take) {
  ForEach(page, count, [&](std::string&& key, const LdapResult& entry) {
    take(std::move(key), EntryToJson(entry, options_, object_attribute_field_));
  });
}

void LdapJsonShaper::ForEach(const LdapResultList& page, size_t count, const TakeEntry& take) {
  std::vector<const LdapResult*> order;
  // The count may be SIZE_MAX, the default of the callers, so the page's own size bounds the
  // reservation.
  order.reserve(std::min(count, page.count()));
  for (const LdapResult& entry : page) {
    // The cut comes before the sort: the entries kept are the first received, not the first by
    // name.
    if (order.size() == count) break;
    order.push_back(&entry);
  }
  if (options_.Has(O::roSortByName))
    std::stable_sort(order.begin(), order.end(), [](const LdapResult* a, const LdapResult* b) {
      return AsciiLowerText(a->object_name()) < AsciiLowerText(b->object_name());
    });
  // Keys are given after sorting, so of two entries with the same key, the one that sorts first
  // keeps it plain and the next gets " (2)".
  for (const LdapResult* entry : order) take(NextKey(*entry), *entry);
}

std::string LdapJsonShaper::NextKey(const LdapResult& entry) {
  if (!keyed_) return {};
  const std::string name = RootKey(entry.object_name(), options_);
  std::string key = name;
  // Insert refuses a key already given, and the number rises until one is free: a third "jdoe"
  // tries "jdoe" and "jdoe (2)", then takes "jdoe (3)". An entry really named "jdoe (2)" goes
  // through the same check. The key is recorded here, so call this once per entry.
  for (int n = 2; !taken_.Insert(key); ++n) key = name + " (" + std::to_string(n) + ")";
  return key;
}

LdapJsonExport::LdapJsonExport(LdapResultOptions options, std::string_view object_attribute_field)
    : shaper_(options, object_attribute_field) {}

void LdapJsonExport::Append(const LdapResultList& results, size_t count) {
  shaper_.Shape(results, count, [this](std::string&& key, Json&& value) { Take(std::move(key), std::move(value)); });
}

void LdapJsonExport::AppendEntry(const LdapResult& entry) {
  std::string key = shaper_.NextKey(entry);
  Take(std::move(key), EntryToJson(entry, shaper_.options(), shaper_.object_attribute_field()));
}

void LdapJsonExport::Take(std::string&& key, Json&& value) {
  if (shaper_.keyed())
    members_.emplace_back(std::move(key), std::move(value));
  else
    items_.push_back(std::move(value));
}

Json LdapJsonExport::TakeDocument() {
  if (!shaper_.keyed()) return Json(std::move(items_));
  Json document = Json::object();
  Json::object_t& object = document.get_ref<Json::object_t&>();
  object.reserve(members_.size());
  // The keys are known to be distinct: appended without the lookup of
  // operator[].
  for (auto& [key, value] : members_) object.Container::emplace_back(std::move(key), std::move(value));
  // The pairs have been moved from. The keys recorded in shaper_ remain, so entries added
  // afterwards would still be numbered against the earlier ones.
  members_.clear();
  return document;
}

LdapJsonTextWriter::LdapJsonTextWriter(LdapResultOptions options, std::string_view object_attribute_field)
    : shaper_(options, object_attribute_field) {}

void LdapJsonTextWriter::Append(const LdapResultList& page, std::string& out, size_t count) {
  shaper_.ForEach(page, count,
                  [&](std::string&& key, const LdapResult& entry) { AppendKeyed(std::move(key), entry, out); });
}

void LdapJsonTextWriter::AppendEntry(const LdapResult& entry, std::string& out) {
  AppendKeyed(shaper_.NextKey(entry), entry, out);
}

void LdapJsonTextWriter::AppendKeyed(std::string&& key, const LdapResult& entry, std::string& out) {
  // The opening bracket comes with the first entry and a comma before each later one, across pages
  // too, because started_ outlives the call. Two entries in an array give "[{...},{...}" until
  // Finish closes it.
  out += started_ ? ',' : (shaper_.keyed() ? '{' : '[');
  started_ = true;
  if (shaper_.keyed()) {
    JsonAppendString(key, out);
    out += ':';
  }
  JsonTextEntryOut text(out);
  ShapeLdapEntry(entry, shaper_.options(), shaper_.object_attribute_field(), text);
}

void LdapJsonTextWriter::Finish(std::string& out) {
  // Without entries nothing has opened the document yet; this makes it {} or []. Call Finish once,
  // after the last entry.
  if (!started_) out += shaper_.keyed() ? '{' : '[';
  started_ = true;
  out += shaper_.keyed() ? '}' : ']';
}

Json LdapResultsToJson(const LdapResultList& results, LdapResultOptions options,
                       std::string_view object_attribute_field) {
  LdapJsonExport out(options, object_attribute_field);
  out.Append(results);
  return out.TakeDocument();
}

std::string LdapResultsToLdif(const LdapResultList& results, bool human_friendly, int max_line_length,
                              size_t count) {
  std::string out;
  for (const LdapResult& entry : results) {
    // The test uses the value before the decrement: a count of 2 lets two entries through and
    // stops at the third.
    if (count-- == 0) break;
    AppendLdapEntryLdif(entry, human_friendly, max_line_length, out);
  }
  return out;
}

void AppendLdapEntryLdif(const LdapResult& entry, bool human_friendly, int max_line_length, std::string& out) {
  AppendAttributeLine(out, "dn", entry.object_name(), max_line_length);
  if (human_friendly && !IsSafeString(entry.object_name()) && IsPrintableText(entry.object_name()))
    AppendLine(out, "# dn: " + entry.object_name(), max_line_length);
  for (const LdapAttribute& attribute : entry.attributes()) {
    for (const std::string& value : attribute.values()) {
      AppendAttributeLine(out, attribute.name(), value, max_line_length);
      // atsUnicodePwd is shut out even when its value was encoded, so its readable form does not
      // reach the comments.
      if (human_friendly && (HasReadableComment(attribute.storage()) || !IsSafeString(value)) &&
          attribute.storage() != S::atsUnicodePwd) {
        const std::string readable = ReadableValue(attribute.storage(), value);
        // Leaves out a comment that would only repeat the Base64 of the value.
        if (IsPrintableText(readable) && readable != Base64Encode(value))
          AppendLine(out, "# " + attribute.name() + ": " + readable, max_line_length);
      }
    }
  }
  out += '\n';
}

namespace {

// The pages of one search, in pages of the export's size, the client's
// search settings as they were before whatever happens. `read_page(from)`
// reads the next page under the search base `from` and returns false when
// the search failed; `enough` says whether the entries wanted are in.
template <typename ReadPage, typename Enough>
bool ForEachExportPage(LdapClient& client, std::string_view base, bool auto_range, const ReadPage& read_page,
                       const Enough& enough) {
  LdapSearchSettings& search = client.search_settings();
  const LdapSearchSettings saved = search;
  search.page_size = kLdapExportPageSize;
  // A cookie left from an earlier search would ask the server to continue that one instead of
  // starting at the first page.
  search.cookie.clear();
  search.auto_range = auto_range;
  // Resolved once, so that the pages are all read under the same base, as a paging cookie belongs
  // to one search.
  const std::string from = client.DefaultDN(base);
  bool ok = true;
  try {
    for (;;) {
      if (!read_page(from)) {
        ok = false;
        break;
      }
      // Tested after reading, so at least one page is requested. An empty cookie marks the last
      // page.
      if (search.cookie.empty() || enough()) break;
    }
  } catch (...) {
    // An exception from the search or from the caller's handler passes through here; without this
    // line the client would keep the export's page size and the cookie of an unfinished search.
    search = saved;
    throw;
  }
  search = saved;
  return ok;
}

}  // namespace

bool SearchPages(LdapClient& client, std::string_view base, std::string_view filter,
                 const std::vector<std::string>& attributes, LdapResultOptions options, int64_t max_count,
                 const LdapPageHandler& page) {
  int64_t count = 0;
  return ForEachExportPage(
      client, base, options.Has(O::roAutoRange),
      [&](const std::string& from) {
        if (!client.Search(from, options.Has(O::roTypesOnly), filter, attributes)) return false;
        const LdapResultList& found = client.SearchResult();
        auto taken = static_cast<int64_t>(found.count());
        // With max_count 2500 and full pages, the handler is given 1000, 1000 and 500. The
        // difference stays above 0, because the loop ends once count reaches max_count.
        if (max_count > 0) taken = std::min(taken, max_count - count);
        page(found, static_cast<size_t>(taken));
        count += taken;
        return true;
      },
      [&] { return max_count > 0 && count >= max_count; });
}

bool SearchEntries(LdapClient& client, std::string_view base, std::string_view filter,
                   const std::vector<std::string>& attributes, LdapResultOptions options, int64_t max_count,
                   const LdapClient::EntryHandler& entry) {
  if (options.Has(O::roAutoRange)) {
    return SearchPages(client, base, filter, attributes, options, max_count,
                       [&](const LdapResultList& page, size_t count) {
                         for (const LdapResult& found : page) {
                           if (count-- == 0) break;
                           entry(found);
                         }
                       });
  }
  int64_t count = 0;
  // The paging settings as the client has them: only a search that reads
  // ranges pages through SearchPages.
  return ForEachExportPage(
      client, base, client.search_settings().auto_range,
      [&](const std::string& from) {
        // A page may bring more entries than are still wanted: the rest of
        // it is read and left out.
        return client.SearchEach(from, options.Has(O::roTypesOnly), filter, attributes, [&](const LdapResult& found) {
          if (max_count > 0 && count >= max_count) return;
          // Only entries handed over are counted, so count stops at max_count and the check after
          // the page ends the search.
          ++count;
          entry(found);
        });
      },
      [&] { return max_count > 0 && count >= max_count; });
}

bool SearchAllJson(LdapClient& client, std::string_view base, std::string_view filter,
                   const std::vector<std::string>& attributes, LdapResultOptions options,
                   std::string_view object_attribute_field, int64_t max_count, Json& document) {
  LdapJsonExport out(options, object_attribute_field);
  const bool ok = SearchPages(client, base, filter, attributes, options, max_count,
                              [&](const LdapResultList& page, size_t count) { out.Append(page, count); });
  // Reached after a failed page too, so the caller gets the entries read until then. An exception
  // skips it and leaves `document` as it was.
  document = out.TakeDocument();
  return ok;
}

}  // namespace kavo
