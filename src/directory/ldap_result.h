#pragma once
// The records of directory answers: an attribute (a name, its known type
// and its raw values), an entry (its distinguished name and attributes),
// and a list of entries (what one search found, with the time it took).
//
// Values are kept raw, as the server sent them; the readable form of a
// value depends on the storage kind of its known attribute type (text and
// integers as they are; SIDs, GUIDs, times and security descriptors in the
// text forms of directory/ad_values.h).
//
// Addresses are stable: an attribute or entry stays where it is while its
// list grows, so a holder of a pointer into a result (the Python wrappers)
// keeps pointing at the same record until the list is cleared or freed.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

// Iterates over a vector of unique_ptr<T>, giving T& (the records keep
// their addresses, the loops see values).
template <typename T, typename It>
class IndirectIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;
  IndirectIterator() = default;
  explicit IndirectIterator(It it) : it_(it) {}
  T& operator*() const { return **it_; }
  T* operator->() const { return it_->get(); }
  IndirectIterator& operator++() {
    ++it_;
    return *this;
  }
  IndirectIterator operator++(int) { return IndirectIterator(it_++); }
  difference_type operator-(const IndirectIterator& o) const { return it_ - o.it_; }
  bool operator==(const IndirectIterator& o) const { return it_ == o.it_; }

 private:
  It it_{};
};

// The known attribute types, in the order scripts see as integers. The
// LDAP name of each is LdapAttributeName().
enum class LdapAttributeType : uint8_t {
  atUndefined,
  atDistinguishedName,
  atObjectClass,
  atObjectCategory,
  atAlias,
  atName,
  atCommonName,
  atSurName,
  atGivenName,
  atDisplayName,
  atUserPrincipalName,
  atUserAccountControl,
  atMsdsSupportedEncryptionTypes,
  atSystemFlags,
  atSamAccountName,
  atSamAccountType,
  atAdminCount,
  atDescription,
  atGenerationQualifier,
  atInitials,
  atOrganizationName,
  atOrganizationUnitName,
  atMail,
  atMemberOf,
  atCountryName,
  atLocalityName,
  atStateName,
  atStreetAddress,
  atTelephoneNumber,
  atTitle,
  atSerialNumber,
  atMember,
  atOwner,
  atGroupType,
  atPrimaryGroupID,
  atNTSecurityDescriptor,
  atObjectSid,
  atObjectGuid,
  atLogonCount,
  atBadPwdCount,
  atDnsHostName,
  atAccountExpires,
  atBadPasswordTime,
  atLastLogon,
  atLastLogonTimestamp,
  atLastLogoff,
  atLockoutTime,
  atPwdLastSet,
  atMcsAdmPwdExpirationTime,
  atWhenCreated,
  atWhenChanged,
  atOperatingSystem,
  atOperatingSystemVersion,
  atServicePrincipalName,
  atUnicodePwd,
  atAccountNameHistory,
  atTokenGroups,
};
inline constexpr int kLdapAttributeTypeCount = 57;

// How the values of a known type are stored and shown.
enum class LdapAttributeTypeStorage : uint8_t {
  atsAny,
  atsRawUtf8,
  atsInteger,
  atsIntegerUserAccountControl,
  atsIntegerSystemFlags,
  atsIntegerGroupType,
  atsIntegerAccountType,
  atsIntegerMsdsSupportedEncryptionTypes,
  atsFileTime,
  atsTextTime,
  atsSid,
  atsGuid,
  atsSecurityDescriptor,
  atsUnicodePwd,
};

// What adding a value to an attribute does with the values it holds.
enum class LdapAddOption : uint8_t {
  aoAlways,            // append, duplicates included
  aoAlwaysFast,        // the same
  aoReplaceValue,      // the attribute then holds this value alone
  aoKeepExisting,      // add only to an attribute without values
  aoNoDuplicateValue,  // append unless the same bytes are there
};

// The LDAP name of a known type ("cn" for atCommonName); "" for
// atUndefined or a value outside the enumeration.
std::string_view LdapAttributeName(LdapAttributeType type);
// The known type of an LDAP name, its ASCII case ignored; atUndefined for
// any other name.
LdapAttributeType LdapAttributeTypeOf(std::string_view name);
LdapAttributeTypeStorage LdapAttributeStorage(LdapAttributeType type);
// The identifiers as scripts see them ("atCommonName", "atsSid",
// "aoAlways"), indexed by ordinal.
extern const char* const kLdapAttributeTypeIdentifiers[kLdapAttributeTypeCount];
extern const char* const kLdapAttributeTypeStorageIdentifiers[14];
extern const char* const kLdapAddOptionIdentifiers[5];

class LdapAttribute {
 public:
  // `type` atUndefined keeps the attribute untyped (shown as text).
  explicit LdapAttribute(std::string name, LdapAttributeType type = LdapAttributeType::atUndefined);

  const std::string& name() const { return name_; }
  LdapAttributeType type() const { return type_; }
  void SetType(LdapAttributeType type) { type_ = type; }
  LdapAttributeTypeStorage storage() const { return LdapAttributeStorage(type_); }

  size_t count() const { return values_.size(); }
  const std::vector<std::string>& values() const { return values_; }
  std::vector<std::string>& mutable_values() { return values_; }
  void Add(std::string value, LdapAddOption option = LdapAddOption::aoAlways);
  void Clear() { values_.clear(); }
  // Makes it a new attribute named `name` of type `type`, without values,
  // in the buffers it holds (see LdapAttributeList::Recycle).
  void Reset(std::string_view name, LdapAttributeType type);
  // True when a value equals `value`, ASCII case ignored.
  bool HasValue(std::string_view value) const;

  // The readable form of the value at `index` (see the file comment);
  // "" for an index out of range.
  std::string GetReadable(size_t index = 0) const;
  std::vector<std::string> GetAllReadable() const;

 private:
  std::string name_;
  LdapAttributeType type_;
  std::vector<std::string> values_;
};

class LdapAttributeList {
 public:
  size_t count() const { return items_.size(); }
  LdapAttribute& operator[](size_t i) { return *items_[i]; }
  const LdapAttribute& operator[](size_t i) const { return *items_[i]; }
  using const_iterator =
      IndirectIterator<const LdapAttribute, std::vector<std::unique_ptr<LdapAttribute>>::const_iterator>;
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

  // The attribute named `name` (ASCII case ignored), or null.
  LdapAttribute* Find(std::string_view name);
  const LdapAttribute* Find(std::string_view name) const;
  const LdapAttribute* Find(LdapAttributeType type) const;
  // The attribute named `name`, appended (its known type from the name)
  // when missing. Throws ELdap for an empty name.
  LdapAttribute& FindOrAdd(std::string_view name);
  // Appends an attribute named `name` of type `type`, without looking
  // for one of that name: for a caller that knows there is none. It is
  // one that Recycle kept, when there is one left.
  LdapAttribute& AddNew(std::string_view name, LdapAttributeType type);
  // FindOrAdd, then adds `value`.
  LdapAttribute& Add(std::string_view name, std::string value, LdapAddOption option = LdapAddOption::aoAlways);
  // Removes the attribute named `name`; false when there was none.
  bool Delete(std::string_view name);
  void Clear() { items_.clear(); }
  // Empties the list but keeps its attributes for AddNew to hand out
  // again, in the same order: an entry record refilled for each entry of
  // a search then writes the names and values into records and buffers
  // already there, instead of allocating them anew for every entry.
  void Recycle();

 private:
  std::vector<std::unique_ptr<LdapAttribute>> items_;
  // Kept by Recycle, the next one to hand out last.
  std::vector<std::unique_ptr<LdapAttribute>> spare_;
};

class LdapResult {
 public:
  const std::string& object_name() const { return object_name_; }
  // The normalising setter for names that scripts set: CN parts first,
  // then OU parts, then DC parts, each written "CN=", "OU=" or "DC=" and
  // its value as given, joined by ","; components are split at commas not
  // escaped by "\". A name holding any other kind of component, or that is
  // no distinguished name, becomes "".
  void SetObjectName(std::string_view dn);
  // The name exactly as given (names that come from a server).
  void SetObjectNameRaw(std::string_view name) { object_name_.assign(name); }

  LdapAttributeList& attributes() { return attributes_; }
  const LdapAttributeList& attributes() const { return attributes_; }
  // The first value of the attribute, raw; "" when there is none.
  std::string Value(std::string_view name) const;

 private:
  std::string object_name_;
  LdapAttributeList attributes_;
};

class LdapResultList {
 public:
  size_t count() const { return items_.size(); }
  LdapResult& operator[](size_t i) { return *items_[i]; }
  const LdapResult& operator[](size_t i) const { return *items_[i]; }
  using const_iterator = IndirectIterator<const LdapResult, std::vector<std::unique_ptr<LdapResult>>::const_iterator>;
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

  // Appends a new empty entry and returns it.
  LdapResult& Add();
  void Clear() { items_.clear(); }
  // Orders the entries by their names, ASCII case ignored.
  void SortByName();

  // Microseconds the last search took on the client's side (sending,
  // receiving, decoding); the client sets it.
  int64_t search_time_us = 0;

 private:
  std::vector<std::unique_ptr<LdapResult>> items_;
};

// Copies `source` into `destination`: the name as it is (not normalised:
// names from a server such as uid=... stay intact), the attribute list
// cleared and then filled with the source's attributes, in order, values
// of attributes with the same name merged into one.
void CopyLdapResult(LdapResult& destination, const LdapResult& source);

// A ranged attribute description of range retrieval, "member;range=0-1499"
// or "member;range=1500-*": the attribute name, the first index and the
// last one (nullopt for "*", the last range). nullopt when `description`
// has no range option or it does not parse.
struct LdapAttributeRange {
  std::string name;
  uint32_t low = 0;
  std::optional<uint32_t> high;
};
std::optional<LdapAttributeRange> ParseAttributeRange(std::string_view description);

}  // namespace kavo
