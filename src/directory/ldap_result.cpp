/*
 * Keeps search results in memory: a list owns entries, an entry owns its attributes, and an
 * attribute holds its values as the raw bytes received. A table of well-known names gives an
 * attribute its type, the type gives a storage kind, and that kind decides how a raw value is made
 * readable when someone asks. Names are matched without regard to letter case. Entries and
 * attributes sit behind pointers, so references to them survive the growth of their list.
 * Attribute objects can also be recycled for the next entry to save allocations.
 */
#include "directory/ldap_result.h"

#include <algorithm>

#include "directory/ad_values.h"
#include "directory/ldap_dn.h"
#include "platform/ascii.h"
#include "platform/ldap_api.h"

namespace kavo {
namespace {

using S = LdapAttributeTypeStorage;

// One row of the table; its position is the numeric value of the LdapAttributeType it describes.
struct KnownType {
  const char* name;
  // The enumerator's own spelling, published through kLdapAttributeTypeIdentifiers.
  const char* identifier;
  LdapAttributeTypeStorage storage;
};

// Lookups cast between row number and enumerator, so rows and enum must keep the same order. A row
// put in the middle without the same step in the enum shifts the meaning of those after it, and a
// missing row would leave null pointers at the end.
constexpr KnownType kKnownTypes[kLdapAttributeTypeCount] = {
    {"", "atUndefined", S::atsAny},
    {"distinguishedName", "atDistinguishedName", S::atsRawUtf8},
    {"objectClass", "atObjectClass", S::atsRawUtf8},
    {"objectCategory", "atObjectCategory", S::atsRawUtf8},
    {"alias", "atAlias", S::atsRawUtf8},
    {"name", "atName", S::atsRawUtf8},
    {"cn", "atCommonName", S::atsRawUtf8},
    {"sn", "atSurName", S::atsRawUtf8},
    {"givenName", "atGivenName", S::atsRawUtf8},
    {"displayName", "atDisplayName", S::atsRawUtf8},
    {"userPrincipalName", "atUserPrincipalName", S::atsRawUtf8},
    {"userAccountControl", "atUserAccountControl", S::atsIntegerUserAccountControl},
    {"msDS-SupportedEncryptionTypes", "atMsdsSupportedEncryptionTypes", S::atsIntegerMsdsSupportedEncryptionTypes},
    {"systemFlags", "atSystemFlags", S::atsIntegerSystemFlags},
    {"sAMAccountName", "atSamAccountName", S::atsRawUtf8},
    {"sAMAccountType", "atSamAccountType", S::atsIntegerAccountType},
    {"adminCount", "atAdminCount", S::atsInteger},
    {"description", "atDescription", S::atsRawUtf8},
    {"generationQualifier", "atGenerationQualifier", S::atsRawUtf8},
    {"initials", "atInitials", S::atsRawUtf8},
    {"o", "atOrganizationName", S::atsRawUtf8},
    {"ou", "atOrganizationUnitName", S::atsRawUtf8},
    {"mail", "atMail", S::atsRawUtf8},
    {"memberOf", "atMemberOf", S::atsRawUtf8},
    {"c", "atCountryName", S::atsRawUtf8},
    {"l", "atLocalityName", S::atsRawUtf8},
    {"st", "atStateName", S::atsRawUtf8},
    {"street", "atStreetAddress", S::atsRawUtf8},
    {"telephoneNumber", "atTelephoneNumber", S::atsRawUtf8},
    {"title", "atTitle", S::atsRawUtf8},
    {"serialNumber", "atSerialNumber", S::atsRawUtf8},
    {"member", "atMember", S::atsRawUtf8},
    {"owner", "atOwner", S::atsRawUtf8},
    {"groupType", "atGroupType", S::atsIntegerGroupType},
    {"primaryGroupID", "atPrimaryGroupID", S::atsInteger},
    {"nTSecurityDescriptor", "atNTSecurityDescriptor", S::atsSecurityDescriptor},
    {"objectSid", "atObjectSid", S::atsSid},
    {"objectGUID", "atObjectGuid", S::atsGuid},
    {"logonCount", "atLogonCount", S::atsInteger},
    {"badPwdCount", "atBadPwdCount", S::atsInteger},
    {"dNSHostName", "atDnsHostName", S::atsRawUtf8},
    {"accountExpires", "atAccountExpires", S::atsFileTime},
    {"badPasswordTime", "atBadPasswordTime", S::atsFileTime},
    {"lastLogon", "atLastLogon", S::atsFileTime},
    {"lastLogonTimestamp", "atLastLogonTimestamp", S::atsFileTime},
    {"lastLogoff", "atLastLogoff", S::atsFileTime},
    {"lockoutTime", "atLockoutTime", S::atsFileTime},
    {"pwdLastSet", "atPwdLastSet", S::atsFileTime},
    {"ms-MCS-AdmPwdExpirationTime", "atMcsAdmPwdExpirationTime", S::atsFileTime},
    {"whenCreated", "atWhenCreated", S::atsTextTime},
    {"whenChanged", "atWhenChanged", S::atsTextTime},
    {"operatingSystem", "atOperatingSystem", S::atsRawUtf8},
    {"operatingSystemVersion", "atOperatingSystemVersion", S::atsRawUtf8},
    {"servicePrincipalName", "atServicePrincipalName", S::atsRawUtf8},
    {"unicodePwd", "atUnicodePwd", S::atsUnicodePwd},
    {"accountNameHistory", "atAccountNameHistory", S::atsRawUtf8},
    {"tokenGroups", "atTokenGroups", S::atsSid},
};

// A value outside the enum gives an index past the table, which callers catch with one comparison.
size_t Index(LdapAttributeType type) { return static_cast<size_t>(type); }

}  // namespace

// The indices are written out by hand, so a new type needs another KAVO_ID here as well as its row
// above; otherwise its identifier is a null pointer.
const char* const kLdapAttributeTypeIdentifiers[kLdapAttributeTypeCount] = {
#define KAVO_ID(i) kKnownTypes[i].identifier
    KAVO_ID(0),  KAVO_ID(1),  KAVO_ID(2),  KAVO_ID(3),  KAVO_ID(4),  KAVO_ID(5),  KAVO_ID(6),  KAVO_ID(7),
    KAVO_ID(8),  KAVO_ID(9),  KAVO_ID(10), KAVO_ID(11), KAVO_ID(12), KAVO_ID(13), KAVO_ID(14), KAVO_ID(15),
    KAVO_ID(16), KAVO_ID(17), KAVO_ID(18), KAVO_ID(19), KAVO_ID(20), KAVO_ID(21), KAVO_ID(22), KAVO_ID(23),
    KAVO_ID(24), KAVO_ID(25), KAVO_ID(26), KAVO_ID(27), KAVO_ID(28), KAVO_ID(29), KAVO_ID(30), KAVO_ID(31),
    KAVO_ID(32), KAVO_ID(33), KAVO_ID(34), KAVO_ID(35), KAVO_ID(36), KAVO_ID(37), KAVO_ID(38), KAVO_ID(39),
    KAVO_ID(40), KAVO_ID(41), KAVO_ID(42), KAVO_ID(43), KAVO_ID(44), KAVO_ID(45), KAVO_ID(46), KAVO_ID(47),
    KAVO_ID(48), KAVO_ID(49), KAVO_ID(50), KAVO_ID(51), KAVO_ID(52), KAVO_ID(53), KAVO_ID(54), KAVO_ID(55),
    KAVO_ID(56),
#undef KAVO_ID
};

// Not derived from kKnownTypes: a new storage kind has to be entered here by hand and the size
// raised.
const char* const kLdapAttributeTypeStorageIdentifiers[14] = {
    "atsAny",     "atsRawUtf8",          "atsInteger",           "atsIntegerUserAccountControl",
    "atsIntegerSystemFlags", "atsIntegerGroupType", "atsIntegerAccountType", "atsIntegerMsdsSupportedEncryptionTypes",
    "atsFileTime", "atsTextTime",        "atsSid",               "atsGuid",
    "atsSecurityDescriptor", "atsUnicodePwd",
};

const char* const kLdapAddOptionIdentifiers[5] = {"aoAlways", "aoAlwaysFast", "aoReplaceValue", "aoKeepExisting",
                                                  "aoNoDuplicateValue"};

std::string_view LdapAttributeName(LdapAttributeType type) {
  return Index(type) < std::size(kKnownTypes) ? kKnownTypes[Index(type)].name : "";
}

// Compares the whole name, so "CN" finds atCommonName, but "member;range=0-9" is unknown until its
// options are cut off. Unknown names such as jpegPhoto give atUndefined, whose storage is atsAny.
LdapAttributeType LdapAttributeTypeOf(std::string_view name) {
  if (name.empty()) return LdapAttributeType::atUndefined;
  // Starts at 1 because row 0 is the placeholder with the empty name.
  for (size_t i = 1; i < std::size(kKnownTypes); ++i)
    if (EqualsNoCase(name, kKnownTypes[i].name)) return static_cast<LdapAttributeType>(i);
  return LdapAttributeType::atUndefined;
}

LdapAttributeTypeStorage LdapAttributeStorage(LdapAttributeType type) {
  return Index(type) < std::size(kKnownTypes) ? kKnownTypes[Index(type)].storage : S::atsAny;
}

LdapAttribute::LdapAttribute(std::string name, LdapAttributeType type) : name_(std::move(name)), type_(type) {}

// The option decides what happens to values already present; cases that do not return end in the
// push at the bottom.
void LdapAttribute::Add(std::string value, LdapAddOption option) {
  switch (option) {
    case LdapAddOption::aoAlways:
    case LdapAddOption::aoAlwaysFast:
      break;
    case LdapAddOption::aoReplaceValue:
      // Drops the whole set of earlier values, not just one of them.
      values_.clear();
      break;
    case LdapAddOption::aoKeepExisting:
      if (!values_.empty()) return;
      break;
    case LdapAddOption::aoNoDuplicateValue:
      // An exact comparison of bytes, stricter than HasValue: "Top" is still added next to "top".
      if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
      break;
  }
  values_.push_back(std::move(value));
}

// Prepares a recycled object for another attribute. Assigning and clearing keep the memory of the
// name and of the value vector for reuse.
void LdapAttribute::Reset(std::string_view name, LdapAttributeType type) {
  name_.assign(name);
  type_ = type;
  values_.clear();
}

bool LdapAttribute::HasValue(std::string_view value) const {
  return std::any_of(values_.begin(), values_.end(), [&](const std::string& v) { return EqualsNoCase(v, value); });
}

// An index past the end gives an empty string, the same as an empty value would, so callers who
// care must check the count.
std::string LdapAttribute::GetReadable(size_t index) const {
  return index < values_.size() ? ReadableValue(storage(), values_[index]) : std::string();
}

std::vector<std::string> LdapAttribute::GetAllReadable() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const std::string& v : values_) out.push_back(ReadableValue(storage(), v));
  return out;
}

// Searches from the front. The pointer belongs to the list: it outlives later additions, but not a
// Delete of that attribute, and after Recycle the object may come back under another name.
LdapAttribute* LdapAttributeList::Find(std::string_view name) {
  for (auto& a : items_)
    if (EqualsNoCase(a->name(), name)) return a.get();
  return nullptr;
}

const LdapAttribute* LdapAttributeList::Find(std::string_view name) const {
  // The cast does no harm since the other overload changes nothing; it keeps the search in one
  // place.
  return const_cast<LdapAttributeList*>(this)->Find(name);
}

// Tries the stored types first, then the name, which finds an attribute that AddNew was given
// under a different type. For atUndefined the first pass returns the first attribute of unknown
// type.
const LdapAttribute* LdapAttributeList::Find(LdapAttributeType type) const {
  for (const auto& a : items_)
    if (a->type() == type) return a.get();
  return Find(LdapAttributeName(type));
}

LdapAttribute& LdapAttributeList::FindOrAdd(std::string_view name) {
  if (name.empty()) throw ELdap("An LDAP attribute needs a name");
  if (LdapAttribute* found = Find(name)) return *found;
  // The type is looked up once, on creation, so later reads need no search of the table.
  items_.push_back(std::make_unique<LdapAttribute>(std::string(name), LdapAttributeTypeOf(name)));
  return *items_.back();
}

// Skips the checks of FindOrAdd: the caller vouches that the name is not empty and not yet in the
// list, and supplies the type. A second attribute of the same name would be hidden from Find.
LdapAttribute& LdapAttributeList::AddNew(std::string_view name, LdapAttributeType type) {
  if (spare_.empty()) {
    items_.push_back(std::make_unique<LdapAttribute>(std::string(name), type));
  } else {
    // The move leaves a null pointer at the end of the spare list, which the next line removes.
    items_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    items_.back()->Reset(name, type);
  }
  return *items_.back();
}

// Empties the list but keeps the objects for AddNew. They are stored back to front: A, B, C become
// C, B, A, so taking from the end hands out A first again, and entries with the same attributes in
// the same order meet buffers of a fitting size.
void LdapAttributeList::Recycle() {
  spare_.reserve(spare_.size() + items_.size());
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) spare_.push_back(std::move(*it));
  items_.clear();
}

LdapAttribute& LdapAttributeList::Add(std::string_view name, std::string value, LdapAddOption option) {
  LdapAttribute& attribute = FindOrAdd(name);
  attribute.Add(std::move(value), option);
  return attribute;
}

// Destroys the attribute instead of keeping it as a spare, so pointers to it become invalid.
bool LdapAttributeList::Delete(std::string_view name) {
  const auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const std::unique_ptr<LdapAttribute>& a) { return EqualsNoCase(a->name(), name); });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

void LdapResult::SetObjectName(std::string_view dn) { object_name_ = NormalizeDn(dn); }

// Returns the first value in raw form. A missing attribute, one without values and an empty first
// value all look the same to the caller.
std::string LdapResult::Value(std::string_view name) const {
  const LdapAttribute* a = attributes_.Find(name);
  return a && a->count() ? a->values()[0] : std::string();
}

LdapResult& LdapResultList::Add() {
  items_.push_back(std::make_unique<LdapResult>());
  return *items_.back();
}

// Orders by name without regard to ASCII letter case. The sort is stable, so names that differ in
// case alone keep the order in which they arrived. Pointers are moved, not entries, so references
// stay valid.
void LdapResultList::SortByName() {
  std::stable_sort(items_.begin(), items_.end(),
                   [](const std::unique_ptr<LdapResult>& a, const std::unique_ptr<LdapResult>& b) {
                     return AsciiLowerText(a->object_name()) < AsciiLowerText(b->object_name());
                   });
}

void CopyLdapResult(LdapResult& destination, const LdapResult& source) {
  // Without this, clearing the destination would wipe the source before it is read.
  if (&destination == &source) return;
  // The raw setter takes over the stored name without another pass through NormalizeDn.
  destination.SetObjectNameRaw(source.object_name());
  destination.attributes().Clear();
  for (const LdapAttribute& attribute : source.attributes()) {
    // Runs even for an attribute without values, so entries from a search for types keep their
    // names. The type is worked out again from the name, not copied.
    LdapAttribute& target = destination.attributes().FindOrAdd(attribute.name());
    for (const std::string& v : attribute.values()) target.Add(v);
  }
}

// Splits a ranged attribute description: "member;range=0-1499" gives member, 0 and 1499. Returns
// nothing when there is no range option or when it is malformed.
std::optional<LdapAttributeRange> ParseAttributeRange(std::string_view description) {
  // name;option;...;range=low-high, the range option in any letter case.
  const size_t semicolon = description.find(';');
  // A semicolon in first place means that there is no attribute name.
  if (semicolon == std::string_view::npos || semicolon == 0) return std::nullopt;
  std::string_view options = description.substr(semicolon + 1);
  while (!options.empty()) {
    const size_t next = options.find(';');
    const std::string_view option = options.substr(0, next);
    // The rest is cut off before the option is examined, so skipping an option still moves the
    // loop forward; after the last one it is empty and the loop ends.
    options = next == std::string_view::npos ? std::string_view() : options.substr(next + 1);
    if (option.size() < 6 || !EqualsNoCase(option.substr(0, 6), "range=")) continue;
    const std::string_view range = option.substr(6);
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    LdapAttributeRange out;
    // Everything from the first semicolon on is dropped, so "member;binary;range=0-9" also yields
    // member.
    out.name = std::string(description.substr(0, semicolon));
    const std::string_view low = range.substr(0, dash);
    const std::string_view high = range.substr(dash + 1);
    // Here low has at least one character, since a dash in first place was refused. Asking for a
    // digit turns away signs and blanks, whatever ParseDecimal accepts.
    if (!IsAsciiDigit(low.front()) || !ParseDecimal(low, out.low)) return std::nullopt;
    // A star means that the values run to the end, so out.high keeps its initial value.
    if (high == "*") return out;
    uint32_t last = 0;
    // The test for empty text must come first, because front() needs a character. "10-5" is
    // refused, while "5-5" is a range of one value.
    if (high.empty() || !IsAsciiDigit(high.front()) || !ParseDecimal(high, last) || last < out.low)
      return std::nullopt;
    out.high = last;
    return out;
  }
  return std::nullopt;
}

}  // namespace kavo
