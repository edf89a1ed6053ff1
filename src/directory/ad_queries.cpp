/*
 * Turns questions about directory users, groups and computer accounts into LDAP filters, runs them
 * on the caller's client and copies the answers into plain values. Nearly all searches pass
 * through Query, which sets the scope for one search and leaves the entries in the client's
 * SearchResult, so callers take what they need before searching again. Values from callers are
 * escaped on their way into a filter, while custom filters are inserted as they stand and must be
 * complete filter text. LdapCheckMember builds on the same helpers and adds a locked cache of the
 * groups that authorise a user.
 */
#include "directory/ad_queries.h"

#include <algorithm>
#include <optional>

#include "directory/ad_values.h"
#include "directory/cldap.h"
#include "directory/ldap_dn.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/openssl.h"

namespace kavo {
namespace {

// Selects on the account type because objectClass=user would match computer accounts in Active
// Directory as well.
constexpr const char* kUsersFilter = "(sAMAccountType=805306368)";
constexpr const char* kGroupsFilter = "(objectClass=group)";
// Matching rules of Active Directory: the first holds when all the given bits are set, the second
// when at least one is, and the third follows a chain of memberships.
constexpr const char* kBitAndRule = "1.2.840.113556.1.4.803";
constexpr const char* kBitOrRule = "1.2.840.113556.1.4.804";
constexpr const char* kInChainRule = "1.2.840.113556.1.4.1941";

const std::vector<std::string> kObjectAttributes = {"sAMAccountName", "canonicalName", "name",        "cn",
                                                    "description",    "objectSid",     "objectGUID", "whenCreated",
                                                    "whenChanged"};

// Searches with the scope given, ranged values gathered whole and no
// paging, the client's own search settings restored afterwards.
class QuerySettings {
 public:
  // saved_ is copied before the settings are changed, and it includes the caller's paging cookie.
  // The destructor puts it back even when the search throws.
  QuerySettings(LdapClient& client, LdapSearchScope scope) : client_(client), saved_(client.search_settings()) {
    LdapSearchSettings& s = client.search_settings();
    s.scope = scope;
    s.auto_range = true;
    s.page_size = 0;
    s.cookie.clear();
  }
  ~QuerySettings() { client_.search_settings() = saved_; }
  QuerySettings(const QuerySettings&) = delete;
  QuerySettings& operator=(const QuerySettings&) = delete;

 private:
  LdapClient& client_;
  LdapSearchSettings saved_;
};

// The settings guard ends with this call, but the entries stay in the client's SearchResult. False
// means the search failed; a search that matched nothing has to be told by the result count.
bool Query(LdapClient& client, std::string_view base, LdapSearchScope scope, const std::string& filter,
           const std::vector<std::string>& attributes) {
  const std::string where = client.DefaultDN(base);
  QuerySettings settings(client, scope);
  return client.Search(where, false, filter, attributes);
}

// Letters, digits, "-", ";" and "." (attribute options and OIDs): what an
// attribute description may hold, so that it cannot reshape a filter.
bool IsAttributeName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == ';' || c == '.';
  });
}

// Names that are no attribute names are dropped without an error, so the request goes out with the
// remaining ones.
std::vector<std::string> WithCustom(std::vector<std::string> attributes, const std::vector<std::string>& custom) {
  for (const std::string& name : custom)
    if (IsAttributeName(name)) attributes.push_back(name);
  return attributes;
}

// One equality clause: only the value is escaped, so the attribute must be a constant or a name
// already checked with IsAttributeName.
std::string Equals(std::string_view attribute, std::string_view value) {
  return FormatUtf8("(%=%)", attribute, EscapeFilterValue(value));
}

std::string MemberRule(bool nested) { return nested ? FormatUtf8("member:%:=", kInChainRule) : std::string("member="); }

// For a nested question the clause reads "(member:1.2.840.113556.1.4.1941:=<dn>)" and the server
// follows groups within groups. Otherwise it is "(member=<dn>)", which finds direct members only.
std::string MemberFilter(std::string_view user_dn, bool nested) {
  return "(" + MemberRule(nested) + EscapeFilterValue(user_dn) + ")";
}

// The names of the two DNs are the same, letter case and escapes aside.
bool SameDn(std::string_view a, std::string_view b) {
  const auto x = ParseDn(a);
  const auto y = ParseDn(b);
  // Falls back to comparing the whole texts when the first DN does not parse or the two differ in
  // their number of parts. It also keeps the loop below within both lists.
  if (x.empty() || x.size() != y.size()) return EqualsNoCase(a, b);
  for (size_t i = 0; i < x.size(); ++i)
    if (!EqualsNoCase(x[i].first, y[i].first) || !EqualsNoCase(x[i].second, y[i].second)) return false;
  return true;
}

// A missing or unreadable time gives 0, the same "no date" value that FileTime returns.
DateTime GeneralizedTime(const LdapResult& entry, std::string_view name) {
  const std::optional<std::string> iso = GeneralizedTimeToText(entry.Value(name));
  return iso ? Iso8601ToDateTimeDef(*iso, {}, 0) : 0;
}

// FileTime values: 100-nanosecond intervals since 1601; 0 and the largest
// value mean "never".
DateTime FileTime(const LdapResult& entry, std::string_view name) {
  int64_t value = 0;
  if (!ParseDecimal(entry.Value(name), value) || value <= 0 || value == INT64_MAX) return 0;
  // Dividing by 10000000 gives seconds since 1601, and 11644473600 is the number of seconds from
  // 1601 to 1970. For example 132223104000000000 becomes 13222310400, then 1577836800, which is
  // 2020-01-01 00:00 UTC.
  return UnixTimeToDateTime(value / 10000000 - 11644473600LL);
}

uint32_t Unsigned(const LdapResult& entry, std::string_view name) {
  int64_t value = 0;
  // Read as a signed 64-bit number because the directory writes 32-bit flags as signed text. A
  // groupType of "-2147483646" becomes 2147483650 (0x80000002) in the cast, with its top bit kept.
  // A missing or unreadable value gives 0.
  return ParseDecimal(entry.Value(name), value) ? static_cast<uint32_t>(value) : 0;
}

std::string SidText(const LdapResult& entry) { return SidToText(entry.Value("objectSid")).value_or(std::string()); }

// The relative identifier: the last sub-authority of a SID text.
std::optional<uint32_t> Rid(std::string_view sid) {
  const size_t dash = sid.rfind('-');
  uint32_t rid = 0;
  // "S-1-5-21-1-2-3-513" gives 513. A text without a dash, without the "S-" prefix or with no
  // number after the last dash gives no value.
  if (dash == std::string_view::npos || sid.substr(0, 2) != "S-" || !ParseDecimal(sid.substr(dash + 1), rid))
    return std::nullopt;
  return rid;
}

// Fills the fields that users and groups have in common. Attributes the entry lacks become empty
// texts or zero dates, not errors.
void FillObject(const LdapResult& entry, const std::vector<std::string>& custom, LdapObject& out) {
  const std::string& dn = entry.object_name();
  out.sam_account_name = entry.Value("sAMAccountName");
  out.distinguished_name = dn;
  out.canonical_name = entry.Value("canonicalName");
  // Servers without this computed attribute leave it empty, so it is derived from the DN; the name
  // below has a similar fallback to the first value of the DN.
  if (out.canonical_name.empty()) out.canonical_name = DnToCanonicalName(dn);
  out.name = entry.Value("name");
  if (out.name.empty()) out.name = DnFirstValue(dn);
  out.cn = entry.Value("cn");
  out.description = entry.Value("description");
  out.object_sid = SidText(entry);
  out.object_guid = GuidToText(entry.Value("objectGUID")).value_or(std::string());
  out.when_created = GeneralizedTime(entry, "whenCreated");
  out.when_changed = GeneralizedTime(entry, "whenChanged");
  // The two lists run in parallel: an attribute with three values adds its name three times, so
  // that index i names the attribute of value i. Requested attributes that the entry does not have
  // add nothing.
  out.custom_names.clear();
  out.custom_values.clear();
  for (const std::string& name : custom) {
    const LdapAttribute* attribute = entry.attributes().Find(name);
    if (!attribute) continue;
    for (size_t i = 0; i < attribute->count(); ++i) {
      out.custom_names.push_back(attribute->name());
      out.custom_values.push_back(attribute->GetReadable(i));
    }
  }
}

std::vector<std::string> Values(const LdapResult& entry, std::string_view name) {
  const LdapAttribute* attribute = entry.attributes().Find(name);
  return attribute ? attribute->values() : std::vector<std::string>();
}

// Collects the attribute's values over all entries found, so a multi-valued attribute can add
// several texts per entry and an absent one adds none. A failed search gives an empty list, just
// like a search without matches.
std::vector<std::string> Names(LdapClient& client, std::string_view base, const std::string& filter,
                               const std::string& attribute) {
  std::vector<std::string> out;
  if (!Query(client, base, LdapSearchScope::lssWholeSubtree, filter, {attribute})) return out;
  for (const LdapResult& entry : client.SearchResult()) {
    // The DN is no attribute on every server: it is the entry's name.
    if (EqualsNoCase(attribute, "distinguishedName")) {
      out.push_back(entry.object_name());
      continue;
    }
    const std::vector<std::string> values = Values(entry, attribute);
    out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

// Included flags must all be set and none of the excluded ones may be. With include 2 and exclude
// 16 on userAccountControl the result is
// "(userAccountControl:1.2.840.113556.1.4.803:=2)(!(userAccountControl:1.2.840.113556.1.4.804:=16))".
// A zero mask adds no clause, so it does not restrict the search.
std::string FlagFilter(std::string_view attribute, uint32_t include, uint32_t exclude) {
  std::string out;
  if (include) out += FormatUtf8("(%:%:=%)", attribute, kBitAndRule, include);
  if (exclude) out += FormatUtf8("(!(%:%:=%))", attribute, kBitOrRule, exclude);
  return out;
}

std::string MatchFilter(const AccountQuery& query) {
  // The attribute goes into the filter unescaped, which is why the callers check it with
  // IsAttributeName first.
  return query.match.empty() ? std::string() : FormatUtf8("(%=%)", query.attribute, EscapeFilterMatch(query.match));
}

// A group entry by DN (base object) or sAMAccountName (subtree); null when
// not found.
const LdapResult* FindGroup(LdapClient& client, std::string_view an, std::string_view dn, std::string_view base_dn,
                            std::string_view custom_filter, const std::vector<std::string>& attributes) {
  bool found = false;
  if (!dn.empty()) {
    found = Query(client, dn, LdapSearchScope::lssBaseObject,
                  FormatUtf8("(&%%)", kGroupsFilter, custom_filter), attributes);
  } else if (!an.empty()) {
    found = Query(client, base_dn, LdapSearchScope::lssWholeSubtree,
                  FormatUtf8("(&%%%)", kGroupsFilter, Equals("sAMAccountName", an), custom_filter), attributes);
  }
  return found && client.SearchResult().count() ? &client.SearchResult()[0] : nullptr;
}

}  // namespace

const char* const kObjectFilterIdentifiers[kObjectFilterCount] = {
    "ofNone",       "ofAll",       "ofUsers",           "ofGroups",         "ofContacts",
    "ofComputers",  "ofOrganizationalUnits", "ofContainers", "ofBuiltInContainers", "ofDomain",
    "ofTrustedDomain", "ofGroupPolicies", "ofServiceConnectionPoints", "ofExpirableUsers"};

std::string ObjectFilterText(ObjectFilter filter) {
  switch (filter) {
    case ObjectFilter::ofAll: return "(objectClass=*)";
    case ObjectFilter::ofUsers: return kUsersFilter;
    case ObjectFilter::ofGroups: return kGroupsFilter;
    case ObjectFilter::ofContacts: return "(objectClass=contact)";
    case ObjectFilter::ofComputers: return "(objectClass=computer)";
    case ObjectFilter::ofOrganizationalUnits: return "(objectClass=organizationalUnit)";
    case ObjectFilter::ofContainers: return "(objectClass=container)";
    case ObjectFilter::ofBuiltInContainers: return "(objectClass=builtinDomain)";
    case ObjectFilter::ofDomain: return "(objectClass=domain)";
    case ObjectFilter::ofTrustedDomain: return "(objectClass=trustedDomain)";
    case ObjectFilter::ofGroupPolicies: return "(objectClass=groupPolicyContainer)";
    case ObjectFilter::ofServiceConnectionPoints: return "(objectClass=serviceConnectionPoint)";
    case ObjectFilter::ofExpirableUsers:
      // The two excluded values, 0 and the largest 64-bit number, both mean that the account never
      // expires.
      return "(&(sAMAccountType=805306368)(!(accountExpires=0))(!(accountExpires=9223372036854775807)))";
    // An empty text adds no condition when it is joined into a larger filter, so ofNone leaves the
    // object type open.
    default: return {};
  }
}

namespace {

// The enum value is used as the row number of the table, so the rows must stay in the order of the
// enumerators.
template <typename E>
uint32_t FlagsToInteger(EnumSet<E> flags, const FlagName* table, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i)
    if (flags.Has(static_cast<E>(i))) value |= table[i].bit;
  return value;
}

// The reverse of FlagsToInteger. Bits that have no row in the table are dropped, so converting a
// number to flags and back can lose them.
template <typename E>
EnumSet<E> FlagsFromInteger(uint32_t value, const FlagName* table, int count) {
  EnumSet<E> flags;
  for (int i = 0; i < count; ++i)
    if (value & table[i].bit) flags.Add(static_cast<E>(i));
  return flags;
}

}  // namespace

uint32_t UserAccountControlsToInteger(UserAccountControls flags) {
  return FlagsToInteger(flags, kUserAccountControlFlags, kUserAccountControlCount);
}

UserAccountControls UserAccountControlsFromInteger(uint32_t value) {
  return FlagsFromInteger<UserAccountControl>(value, kUserAccountControlFlags, kUserAccountControlCount);
}

uint32_t GroupTypesToInteger(GroupTypes flags) { return FlagsToInteger(flags, kGroupTypeFlags, kGroupTypeCount); }

GroupTypes GroupTypesFromInteger(uint32_t value) {
  return FlagsFromInteger<GroupType>(value, kGroupTypeFlags, kGroupTypeCount);
}

// Keeps "*" as a wildcard and escapes the text between the stars. "a(*b" is handled as "a(", a
// bare star and "b", so the bracket is escaped and the star still matches any text. Without a star
// the whole text is escaped in the first round.
std::string EscapeFilterMatch(std::string_view match) {
  std::string out;
  for (;;) {
    const size_t star = match.find('*');
    out += EscapeFilterValue(match.substr(0, star));
    if (star == std::string_view::npos) return out;
    out += '*';
    match.remove_prefix(star + 1);
  }
}

std::vector<std::string> GetGroupNames(LdapClient& client, const AccountQuery& query) {
  // Checked before the filter is built, since the name becomes part of the filter text; a bad name
  // gives an empty list without a search.
  if (!IsAttributeName(query.attribute)) return {};
  // Clauses that are not wanted are empty texts and vanish, so a query without flags, match and
  // custom filter becomes "(&(objectClass=group))".
  const std::string filter =
      FormatUtf8("(&%%%%)", kGroupsFilter,
                 FlagFilter("groupType", GroupTypesToInteger(query.include_groups), GroupTypesToInteger(query.exclude_groups)),
                 MatchFilter(query), query.custom_filter);
  return Names(client, query.base_dn, filter, query.attribute);
}

// Works like GetGroupNames, with the user filter and the account control flags in place of the
// group ones.
std::vector<std::string> GetUserNames(LdapClient& client, const AccountQuery& query) {
  if (!IsAttributeName(query.attribute)) return {};
  const std::string filter = FormatUtf8(
      "(&%%%%)", kUsersFilter,
      FlagFilter("userAccountControl", UserAccountControlsToInteger(query.include_users),
                 UserAccountControlsToInteger(query.exclude_users)),
      MatchFilter(query), query.custom_filter);
  return Names(client, query.base_dn, filter, query.attribute);
}

bool GetGroupInfo(LdapClient& client, std::string_view an, std::string_view dn, std::string_view base_dn,
                  bool with_member, const std::vector<std::string>& custom_attributes, LdapGroup& group) {
  std::vector<std::string> attributes = kObjectAttributes;
  attributes.push_back("groupType");
  if (with_member) attributes.push_back("member");
  const LdapResult* entry = FindGroup(client, an, dn, base_dn, {}, WithCustom(attributes, custom_attributes));
  if (!entry) return false;
  // Reset only once an entry is found: on false the caller's group is untouched, and on success no
  // old values remain.
  group = LdapGroup();
  FillObject(*entry, custom_attributes, group);
  // The group's own relative identifier, which is the number a user's primaryGroupID refers to; 0
  // if the SID cannot be read.
  group.primary_group_id = Rid(group.object_sid).value_or(0);
  group.group_type = GroupTypesFromInteger(Unsigned(*entry, "groupType"));
  if (with_member) group.member = Values(*entry, "member");
  return true;
}

std::string GetGroupDN(LdapClient& client, std::string_view an, std::string_view base_dn,
                       std::string_view custom_filter) {
  if (an.empty()) return {};
  // "1.1" asks the server for no attributes at all; the DN comes with the entry anyway.
  const LdapResult* entry = FindGroup(client, an, {}, base_dn, custom_filter, {"1.1"});
  return entry ? entry->object_name() : std::string();
}

std::optional<uint32_t> GetGroupPrimaryID(LdapClient& client, std::string_view an, std::string_view dn,
                                          std::string_view base_dn, std::string_view custom_filter) {
  // No value is returned both when the group is not found and when its SID cannot be read.
  const LdapResult* entry = FindGroup(client, an, dn, base_dn, custom_filter, {"objectSid"});
  return entry ? Rid(SidText(*entry)) : std::nullopt;
}

bool GetUserInfo(LdapClient& client, std::string_view an, std::string_view dn, std::string_view upn,
                 std::string_view base_dn, bool with_member_of, const std::vector<std::string>& custom_attributes,
                 LdapUser& user) {
  std::vector<std::string> attributes = kObjectAttributes;
  for (const char* name : {"userPrincipalName", "displayName", "mail", "pwdLastSet", "lastLogon", "userAccountControl",
                           "primaryGroupID"})
    attributes.push_back(name);
  if (with_member_of) attributes.push_back("memberOf");
  attributes = WithCustom(attributes, custom_attributes);
  bool found = false;
  // A DN is read directly and the names are then ignored. Otherwise the account name and the
  // principal name are alternatives: "bob" and "bob@x" give
  // "(|(sAMAccountName=bob)(userPrincipalName=bob@x))", and the first entry returned is used. With
  // all three empty no search is made.
  if (!dn.empty()) {
    found = Query(client, dn, LdapSearchScope::lssBaseObject, kUsersFilter, attributes);
  } else if (!an.empty() || !upn.empty()) {
    std::string which;
    if (!an.empty()) which += Equals("sAMAccountName", an);
    if (!upn.empty()) which += Equals("userPrincipalName", upn);
    found = Query(client, base_dn, LdapSearchScope::lssWholeSubtree, FormatUtf8("(&%(|%))", kUsersFilter, which),
                  attributes);
  }
  if (!found || client.SearchResult().count() == 0) return false;
  const LdapResult& entry = client.SearchResult()[0];
  // As in GetGroupInfo, the caller's object is reset only after a match.
  user = LdapUser();
  FillObject(entry, custom_attributes, user);
  user.user_principal_name = entry.Value("userPrincipalName");
  user.display_name = entry.Value("displayName");
  user.mail = entry.Value("mail");
  user.pwd_last_set = FileTime(entry, "pwdLastSet");
  user.last_logon = FileTime(entry, "lastLogon");
  if (with_member_of) user.member_of = Values(entry, "memberOf");
  user.user_account_control = UserAccountControlsFromInteger(Unsigned(entry, "userAccountControl"));
  user.primary_group_id = Unsigned(entry, "primaryGroupID");
  return true;
}

std::optional<UserDN> GetUserDN(LdapClient& client, std::string_view an, std::string_view upn,
                                std::string_view base_dn, std::string_view custom_filter, ObjectFilter filter) {
  // With neither name the "(|...)" part below would have no alternatives.
  if (an.empty() && upn.empty()) return std::nullopt;
  std::string which;
  if (!an.empty()) which += Equals("sAMAccountName", an);
  if (!upn.empty()) which += Equals("userPrincipalName", upn);
  if (!Query(client, base_dn, LdapSearchScope::lssWholeSubtree,
             FormatUtf8("(&%(|%)%)", ObjectFilterText(filter), which, custom_filter), {"primaryGroupID", "objectSid"}) ||
      client.SearchResult().count() == 0)
    return std::nullopt;
  const LdapResult& entry = client.SearchResult()[0];
  // An entry without a DN is treated as not found, so a returned UserDN has a non-empty DN.
  if (entry.object_name().empty()) return std::nullopt;
  return UserDN{entry.object_name(), Unsigned(entry, "primaryGroupID"), SidText(entry)};
}

bool IsMemberOfGroup(LdapClient& client, std::string_view user_dn, std::string_view group_an,
                     std::string_view group_dn, std::string_view custom_filter, bool nested,
                     std::string_view base_dn) {
  if (user_dn.empty()) return false;
  const std::string member = MemberFilter(user_dn, nested);
  // The group's own entry is read with the member clause in the filter, so the server decides and
  // no member list is transferred. If the DN gives no match, or the search fails, the group name
  // is tried next.
  if (!group_dn.empty() &&
      Query(client, group_dn, LdapSearchScope::lssBaseObject, FormatUtf8("(&%%%)", kGroupsFilter, member, custom_filter),
            {"1.1"}) &&
      client.SearchResult().count())
    return true;
  // A failed search also gives false, so the answer cannot tell "not a member" from "could not
  // ask".
  return !group_an.empty() &&
         Query(client, base_dn, LdapSearchScope::lssWholeSubtree,
               FormatUtf8("(&%%%%)", kGroupsFilter, Equals("sAMAccountName", group_an), member, custom_filter),
               {"1.1"}) &&
         client.SearchResult().count();
}

std::vector<std::string> IsMemberOfGroups(LdapClient& client, std::string_view user_dn,
                                          const std::vector<std::string>& group_an,
                                          const std::vector<std::string>& group_dn, std::string_view custom_filter,
                                          bool nested, std::string_view base_dn) {
  std::vector<std::string> out;
  if (user_dn.empty() || (group_an.empty() && group_dn.empty())) return out;
  // Every group holding the user, then those asked for among them: the
  // DNs cannot be put into a filter that every server understands.
  if (!Query(client, base_dn, LdapSearchScope::lssWholeSubtree,
             FormatUtf8("(&%%%)", kGroupsFilter, MemberFilter(user_dn, nested), custom_filter), {"sAMAccountName"}))
    return out;
  // The result holds account names even for groups that were asked for by DN. A group that matches
  // both ways is added once, as each entry is looked at once.
  for (const LdapResult& entry : client.SearchResult()) {
    const std::string name = entry.Value("sAMAccountName");
    const bool by_name = std::any_of(group_an.begin(), group_an.end(),
                                     [&](const std::string& an) { return EqualsNoCase(an, name); });
    const bool by_dn = std::any_of(group_dn.begin(), group_dn.end(),
                                   [&](const std::string& dn) { return SameDn(dn, entry.object_name()); });
    if (by_name || by_dn) out.push_back(name);
  }
  return out;
}

bool IsValidNetbiosName(std::string_view name) {
  // The limit counts bytes, so a character encoded in several UTF-8 bytes uses up several of the
  // 15.
  if (name.empty() || name.size() > 15) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // taken for control characters.
    return static_cast<uint8_t>(c) < 0x20 || std::string_view("\\/:*?\"<>|,").find(c) != std::string_view::npos;
  });
}

// Returns true only if the account was created; otherwise `error` says why. The checks that need
// no server come first, then the search for an existing account, then the optional deletion and
// the creation.
bool AddComputer(LdapClient& client, std::string_view parent_dn, std::string_view name, std::string_view password,
                 bool delete_if_present, std::string& error) {
  error.clear();
  if (!IsValidNetbiosName(name)) {
    error = FormatUtf8("\"%\" is no computer name: 1 to 15 characters, none of \\ / : * ? \" < > | ,", name);
    return false;
  }
  if (parent_dn.empty()) {
    error = "No parent DN given for the computer account";
    return false;
  }
  // The account name is upper case with a "$" at the end, while the common name keeps the caller's
  // spelling: "pc1" gives the account "PC1$" and the DN "CN=pc1,<parent>".
  const std::string account = AsciiUpperText(name) + "$";
  const std::string dn = FormatUtf8("CN=%,%", EscapeDnValue(name), parent_dn);
  if (!Query(client, {}, LdapSearchScope::lssWholeSubtree,
             FormatUtf8("(&(objectClass=computer)%)", Equals("sAMAccountName", account)), {"1.1"})) {
    error = client.ResultString();
    return false;
  }
  if (client.SearchResult().count()) {
    // Copied out of the search result because the text is still needed after the Delete call,
    // which works on the same client.
    const std::string existing = client.SearchResult()[0].object_name();
    if (!delete_if_present) {
      error = FormatUtf8("A computer account named % exists already: %", account, existing);
      return false;
    }
    if (!client.Delete(existing, true)) {
      error = FormatUtf8("The existing computer account % could not be deleted: %", existing, client.ResultString());
      return false;
    }
  }
  LdapAttributeList attributes;
  // The class chain from the root down to "computer", added as several values of one attribute.
  for (const char* object_class : {"top", "person", "organizationalPerson", "user", "computer"})
    attributes.Add("objectClass", object_class);
  attributes.Add("cn", std::string(name));
  attributes.Add("sAMAccountName", account);
  attributes.Add("userAccountControl",
                 std::to_string(UserAccountControlsToInteger({UserAccountControl::uacWorkstationTrusted})));
  // Without a password the attribute is left out altogether, not sent empty.
  if (!password.empty()) attributes.Add("unicodePwd", UnicodePwdValue(password));
  bool added = false;
  try {
    added = client.Add(dn, attributes);
  } catch (const ELdap& e) {
    error = e.Message();
  }
  // Wipes the password values held in the list, whether the add succeeded, was refused or threw an
  // ELdap.
  if (LdapAttribute* secret = attributes.Find("unicodePwd"))
    for (std::string& value : secret->mutable_values()) WipeSecret(value);
  // Keeps the more precise message of a caught exception; the general text is only for an add that
  // returned false.
  if (!added && error.empty()) error = FormatUtf8("The computer account % could not be created: %", dn, client.ResultString());
  return added;
}

// --- the membership checker ---------------------------------------------------------------

LdapCheckMember::LdapCheckMember(LdapClientSettings settings) : LdapClient(std::move(settings)) {
  SetDiscovery(MakeLdapDiscovery(*this));
}

// Names are compared without regard to case and DNs exactly, both in order. An unchanged list
// returns early and so keeps the cache; a reordered one counts as new and merely costs a reload.
void LdapCheckMember::SetAllowedGroups(const std::vector<std::string>& names, const std::vector<std::string>& dns) {
  const bool same_names = names.size() == allowed_names_.size() &&
                          std::equal(names.begin(), names.end(), allowed_names_.begin(),
                                     [](const std::string& a, const std::string& b) { return EqualsNoCase(a, b); });
  if (same_names && dns == allowed_dns_) return;
  std::lock_guard lock(cache_mutex_);
  allowed_names_ = names;
  allowed_dns_ = dns;
  // Cached answers were computed from the old groups, so they go together with the loaded list.
  allowed_.reset();
  cache_.clear();
}

void LdapCheckMember::ClearCache() {
  std::lock_guard lock(cache_mutex_);
  allowed_.reset();
  cache_.clear();
}

// Looks up DN, name and SID of each allowed group. Authorize calls it while holding cache_mutex_.
// False means that a search failed.
bool LdapCheckMember::LoadAllowedGroups() {
  std::vector<AllowedGroup> groups;
  // Must run after each search, before the next one replaces the client's result.
  const auto take = [&]() {
    for (const LdapResult& entry : SearchResult())
      groups.push_back({entry.object_name(), entry.Value("sAMAccountName"), SidText(entry)});
  };
  if (!allowed_names_.empty()) {
    std::string any;
    for (const std::string& name : allowed_names_) any += Equals("sAMAccountName", name);
    if (!Query(*this, group_base_dn, LdapSearchScope::lssWholeSubtree, FormatUtf8("(&%(|%))", kGroupsFilter, any),
               {"sAMAccountName", "objectSid"}))
      return false;
    take();
  }
  for (const std::string& dn : allowed_dns_) {
    if (!Query(*this, dn, LdapSearchScope::lssBaseObject, kGroupsFilter, {"sAMAccountName", "objectSid"}) &&
        ResultCode() != 32)  // a group that does not exist is no failure
      return false;
    take();
  }
  // Assigned only when the searches are done, so a failure halfway leaves no partial list that
  // would pass for a complete one.
  allowed_ = std::move(groups);
  return true;
}

// Returns the names of the allowed groups the user belongs to; an empty list means no access or no
// answer from the server. The lock is held during the searches too, because they share this
// object's SearchResult, so other callers wait.
std::vector<std::string> LdapCheckMember::Authorize(std::string_view user) {
  std::lock_guard lock(cache_mutex_);
  const std::string key = AsciiLowerText(user);
  const auto now = std::chrono::steady_clock::now();
  // The key is in lower case, so "Bob" and "bob" share an entry. With a cache_timeout of 300 an
  // entry 299 seconds old is used, while one of 300 seconds is asked for again.
  if (const auto found = cache_.find(key);
      found != cache_.end() && now - found->second.when < std::chrono::seconds(cache_timeout))
    return found->second.groups;
  std::vector<std::string> answer;
  if (user.empty() || (allowed_names_.empty() && allowed_dns_.empty())) return answer;
  if (!allowed_ && !LoadAllowedGroups()) return answer;  // not cached: the server may answer later

  const std::string which = Equals("sAMAccountName", user) + Equals("userPrincipalName", user);
  if (!Query(*this, user_base_dn, LdapSearchScope::lssWholeSubtree,
             FormatUtf8("(&%(|%)%)", ObjectFilterText(user_object_filter), which, user_custom_filter),
             {"primaryGroupID", "objectSid"}))
    return answer;
  if (SearchResult().count()) {
    const LdapResult& entry = SearchResult()[0];
    // A copy, since the group search below replaces the result that `entry` refers to.
    const std::string user_dn = entry.object_name();
    std::string primary_sid;
    const std::string sid = SidText(entry);
    // Active Directory does not list a user in the member attribute of the primary group, so that
    // group is recognised by its SID. The user's last number is replaced by primaryGroupID:
    // "S-1-5-21-1-2-3-1105" with 513 gives "S-1-5-21-1-2-3-513".
    if (const size_t dash = sid.rfind('-'); dash != std::string::npos && !entry.Value("primaryGroupID").empty())
      primary_sid = sid.substr(0, dash + 1) + std::to_string(Unsigned(entry, "primaryGroupID"));
    if (!Query(*this, group_base_dn, LdapSearchScope::lssWholeSubtree,
               FormatUtf8("(&%%)", kGroupsFilter, MemberFilter(user_dn, nested)), {"1.1"}))
      return answer;
    std::vector<std::string> member_of;
    for (const LdapResult& group : SearchResult()) member_of.push_back(group.object_name());
    // The answer follows the order of the allowed list. A group configured by both name and DN is
    // in that list twice, so names already in the answer are skipped.
    for (const AllowedGroup& group : *allowed_) {
      const bool member = std::any_of(member_of.begin(), member_of.end(),
                                      [&](const std::string& dn) { return SameDn(dn, group.dn); });
      if ((member || (!primary_sid.empty() && group.sid == primary_sid)) &&
          std::find(answer.begin(), answer.end(), group.name) == answer.end())
        answer.push_back(group.name);
    }
  }
  // Also stores the empty answer of an unknown user, which saves repeated searches. Failed
  // searches returned earlier and are not stored. The age counts from `now`, taken before the
  // searches began.
  cache_[key] = {now, answer};
  return answer;
}

}  // namespace kavo
