#include "directory/ldap_export.h"

#include <algorithm>
#include <unordered_set>

#include "directory/ad_values.h"
#include "directory/ldap_dn.h"
#include "platform/ascii.h"
#include "platform/base64.h"

namespace kavo {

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

bool AtRoot(LdapResultOptions o) {
  return o.Has(O::roCommonNameAtRoot) || o.Has(O::roCanonicalNameAtRoot) || o.Has(O::roObjectNameWithoutDCAtRoot) ||
         o.Has(O::roObjectNameAtRoot);
}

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
  if (!ParseDecimal(raw, value) || value < INT32_MIN || value > UINT32_MAX) return RawText(raw);
  if (as_number) return value;
  return texts(static_cast<uint32_t>(value));
}

Json ValueToJson(const LdapAttribute& attribute, std::string_view raw, LdapResultOptions o) {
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

Json AttributeToJson(const LdapAttribute& attribute, LdapResultOptions o) {
  const bool as_array = attribute.count() != 1 || o.Has(O::roAllValuesAsArray) ||
                        (o.Has(O::roKnownValuesAsArray) && KnownMultiValued(attribute.type()));
  if (!as_array) return ValueToJson(attribute, attribute.values()[0], o);
  Json out = Json::array();
  for (const std::string& v : attribute.values()) out.push_back(ValueToJson(attribute, v, o));
  return out;
}

Json EntryToJson(const LdapResult& entry, LdapResultOptions o, std::string_view field) {
  Json object = Json::object();
  if (!o.Has(O::roNoObjectName)) object["objectName"] = entry.object_name();
  if (o.Has(O::roWithCanonicalName)) object["canonicalName"] = DnToCanonicalName(entry.object_name());
  const bool inline_attributes = field.empty() || field == "*";
  Json nested = Json::object();
  Json::object_t& target = (inline_attributes ? object : nested).get_ref<Json::object_t&>();
  target.reserve(target.size() + entry.attributes().count());
  // Attribute names of an entry are unique (ASCII case ignored) and differ
  // from the two names above only by a server's whim: appended directly,
  // without the linear lookup of operator[].
  for (const LdapAttribute& attribute : entry.attributes()) {
    if (target.find(attribute.name()) != target.end()) continue;
    target.Container::emplace_back(attribute.name(), AttributeToJson(attribute, o));
  }
  if (!inline_attributes) object[std::string(field)] = std::move(nested);
  return object;
}

// --- LDIF ---

bool IsSafeString(std::string_view v) {
  if (v.empty()) return true;
  const auto first = static_cast<unsigned char>(v.front());
  if (first == ' ' || first == ':' || first == '<' || v.back() == ' ') return false;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '\r' || c == '\n' || c > 127) return false;
  }
  return true;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Folds `line` into pieces of at most `max_line_length` bytes (the first)
// and one blank plus max_line_length - 1 bytes (the others), cutting
// between UTF-8 characters.
void AppendLine(std::string& out, const std::string& line, int max_line_length) {
  if (max_line_length <= 1 || line.size() <= static_cast<size_t>(max_line_length)) {
    out += line;
    out += '\n';
    return;
  }
  size_t at = 0;
  size_t width = static_cast<size_t>(max_line_length);
  while (at < line.size()) {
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
  if (IsSafeString(value)) {
    line += value.empty() ? ":" : ": ";
    line += value;
  } else {
    line += ":: ";
    line += Base64Encode(value);
  }
  AppendLine(out, line, max_line_length);
}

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

LdapJsonExport::LdapJsonExport(LdapResultOptions options, std::string_view object_attribute_field)
    : options_(options),
      object_attribute_field_(object_attribute_field),
      document_(AtRoot(options) ? Json::object() : Json::array()) {}

void LdapJsonExport::Append(const LdapResultList& results) {
  std::vector<const LdapResult*> order;
  order.reserve(results.count());
  for (const LdapResult& entry : results) order.push_back(&entry);
  if (options_.Has(O::roSortByName))
    std::stable_sort(order.begin(), order.end(), [](const LdapResult* a, const LdapResult* b) {
      return AsciiLowerText(a->object_name()) < AsciiLowerText(b->object_name());
    });
  if (!AtRoot(options_)) {
    for (const LdapResult* entry : order) document_.push_back(EntryToJson(*entry, options_, object_attribute_field_));
    return;
  }
  Json::object_t& object = document_.get_ref<Json::object_t&>();
  for (const LdapResult* entry : order) {
    const std::string key = RootKey(entry->object_name(), options_);
    std::string unique = key;
    for (int n = 2; taken_.count(unique); ++n) unique = key + " (" + std::to_string(n) + ")";
    taken_.insert(unique);
    // Appended at the end: the key is known to be new.
    object.Container::emplace_back(std::move(unique), EntryToJson(*entry, options_, object_attribute_field_));
  }
}

Json LdapResultsToJson(const LdapResultList& results, LdapResultOptions options,
                       std::string_view object_attribute_field) {
  LdapJsonExport out(options, object_attribute_field);
  out.Append(results);
  return out.TakeDocument();
}

std::string LdapResultsToLdif(const LdapResultList& results, bool human_friendly, int max_line_length) {
  std::string out;
  for (const LdapResult& entry : results) {
    AppendAttributeLine(out, "dn", entry.object_name(), max_line_length);
    if (human_friendly && !IsSafeString(entry.object_name()) && IsPrintableText(entry.object_name()))
      AppendLine(out, "# dn: " + entry.object_name(), max_line_length);
    for (const LdapAttribute& attribute : entry.attributes()) {
      for (const std::string& value : attribute.values()) {
        AppendAttributeLine(out, attribute.name(), value, max_line_length);
        if (human_friendly && (HasReadableComment(attribute.storage()) || !IsSafeString(value)) &&
            attribute.storage() != S::atsUnicodePwd) {
          const std::string readable = ReadableValue(attribute.storage(), value);
          if (IsPrintableText(readable) && readable != Base64Encode(value))
            AppendLine(out, "# " + attribute.name() + ": " + readable, max_line_length);
        }
      }
    }
    out += '\n';
  }
  return out;
}

bool SearchAllJson(LdapClient& client, std::string_view base, std::string_view filter,
                   const std::vector<std::string>& attributes, LdapResultOptions options,
                   std::string_view object_attribute_field, int64_t max_count, Json& document) {
  LdapJsonExport out(options, object_attribute_field);
  LdapSearchSettings& search = client.search_settings();
  const LdapSearchSettings saved = search;
  search.page_size = kLdapExportPageSize;
  search.cookie.clear();
  search.auto_range = options.Has(O::roAutoRange);
  const std::string from = client.DefaultDN(base);
  int64_t count = 0;
  bool ok = true;
  try {
    for (;;) {
      if (!client.Search(from, options.Has(O::roTypesOnly), filter, attributes)) {
        ok = false;
        break;
      }
      LdapResultList& page = client.SearchResult();
      if (max_count > 0 && count + static_cast<int64_t>(page.count()) > max_count) {
        LdapResultList kept;
        for (int64_t i = 0; i < max_count - count; ++i) CopyLdapResult(kept.Add(), page[static_cast<size_t>(i)]);
        out.Append(kept);
        count = max_count;
      } else {
        out.Append(page);
        count += static_cast<int64_t>(page.count());
      }
      if (search.cookie.empty() || (max_count > 0 && count >= max_count)) break;
    }
  } catch (...) {
    search = saved;
    throw;
  }
  search = saved;
  document = out.TakeDocument();
  return ok;
}

}  // namespace kavo
