#pragma once
// Users, groups and memberships the Active Directory way, over the
// directory client (directory/ldap_client.h): the queries behind pyldap's
// user and group methods, the membership checker LdapCheckMember, and the
// creation of computer accounts.
//
// Every name, DN or principal that a query puts into a filter is escaped
// (EscapeFilterValue, RFC 4515): a user name typed at a login that holds
// "*", "(", ")", "\" or NUL matches only itself. Two texts are not escaped
// on purpose: `custom_filter` is an LDAP filter by contract, and `match`
// keeps "*" as its one wildcard (the rest of it escaped).
//
// Filters that both Active Directory and the test directory understand
// are used: users are (sAMAccountType=805306368), groups (objectClass=group);
// flag sets are tested with the bitwise matching rules 1.2.840.113556.1.4.803
// (all bits set) and .804 (any bit set); nested membership with the
// in-chain rule 1.2.840.113556.1.4.1941.
//
// Outcomes are answers (false, "", empty lists); the client's ResultCode()
// and ResultString() tell why a search failed. base_dn "" is the client's
// default naming context.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/conversions.h"
#include "directory/ldap_client.h"

namespace kavo {

// The userAccountControl flags by ordinal (the bits: kUserAccountControlFlags
// of directory/ad_values.h).
enum class UserAccountControl : uint8_t {
  uacScript,
  uacAccountDisable,
  uacHomeDirRequired,
  uacLockedOut,
  uacPasswordNotRequired,
  uacPasswordCannotChange,
  uacPasswordUnencrypted,
  uacTempDuplicateAccount,
  uacNormalAccount,
  uacInterDomainTrusted,
  uacWorkstationTrusted,
  uacServerTrusted,
  uacPasswordDoNotExpire,
  uacLogonAccount,
  uacSmartcardRequired,
  uacKerberosTrustedForDelegation,
  uacKerberosNotDelegated,
  uacKerberosDesOnly,
  uacKerberosRequirePreAuth,
  uacPasswordExpired,
  uacKerberosTrustedToDelegate,
  uacKerberosNoPac,
  uacPartialSecretsRodc,
  uacUserUseAesKeys,
};
inline constexpr int kUserAccountControlCount = 24;
using UserAccountControls = EnumSet<UserAccountControl>;

// The groupType flags by ordinal (kGroupTypeFlags of directory/ad_values.h).
enum class GroupType : uint8_t { gtBuiltIn, gtGlobal, gtDomainLocal, gtUniversal, gtAppBasic, gtAppQuery, gtSecurity };
inline constexpr int kGroupTypeCount = 7;
using GroupTypes = EnumSet<GroupType>;

// The attribute values and the sets; bits without a flag are dropped.
uint32_t UserAccountControlsToInteger(UserAccountControls flags);
UserAccountControls UserAccountControlsFromInteger(uint32_t value);
uint32_t GroupTypesToInteger(GroupTypes flags);
GroupTypes GroupTypesFromInteger(uint32_t value);

// Kinds of directory objects, for the filters of lookups.
enum class ObjectFilter : uint8_t {
  ofNone,
  ofAll,
  ofUsers,
  ofGroups,
  ofContacts,
  ofComputers,
  ofOrganizationalUnits,
  ofContainers,
  ofBuiltInContainers,
  ofDomain,
  ofTrustedDomain,
  ofGroupPolicies,
  ofServiceConnectionPoints,
  ofExpirableUsers,
};
inline constexpr int kObjectFilterCount = 14;
extern const char* const kObjectFilterIdentifiers[kObjectFilterCount];
// The filter of a kind ("(sAMAccountType=805306368)" for ofUsers); "" for
// ofNone and for values outside the enumeration.
std::string ObjectFilterText(ObjectFilter filter);

// The high-level view of an entry that users and groups share.
struct LdapObject {
  std::string sam_account_name;
  std::string distinguished_name;
  std::string canonical_name;
  std::string name;
  std::string cn;
  std::string description;
  std::string object_sid;   // "S-1-5-21-..."
  std::string object_guid;  // "bf967aba-0de6-11d0-a285-00aa003049e2"
  DateTime when_created = 0;
  DateTime when_changed = 0;
  // The custom attributes asked for: one name/value pair per value, the
  // value in its readable form.
  std::vector<std::string> custom_names;
  std::vector<std::string> custom_values;
};

struct LdapUser : LdapObject {
  std::string user_principal_name;
  std::string display_name;
  std::string mail;
  DateTime pwd_last_set = 0;
  DateTime last_logon = 0;
  // The groups the user is a direct member of (DNs).
  std::vector<std::string> member_of;
  UserAccountControls user_account_control;
  uint32_t primary_group_id = 0;
};

struct LdapGroup : LdapObject {
  // The relative identifier of the group (the last sub-authority of its
  // SID): what a member's primaryGroupID names.
  uint32_t primary_group_id = 0;
  GroupTypes group_type;
  // The direct members (DNs).
  std::vector<std::string> member;
};

// The escaped form of `match` for a filter: the pieces between "*" escaped,
// the "*" kept.
std::string EscapeFilterMatch(std::string_view match);

// --- names ----------------------------------------------------------------------------

struct AccountQuery {
  GroupTypes include_groups;        // GetGroupNames: each must be set
  GroupTypes exclude_groups;        // GetGroupNames: none may be set
  UserAccountControls include_users;  // GetUserNames: each must be set
  UserAccountControls exclude_users = {UserAccountControl::uacAccountDisable};
  std::string match;          // (attribute=match), "*" a wildcard
  std::string custom_filter;  // raw
  std::string base_dn;
  // The attribute whose values are returned (and that match compares).
  std::string attribute = "sAMAccountName";
};
// The attribute's values of every matching group or user, in the order
// found.
std::vector<std::string> GetGroupNames(LdapClient& client, const AccountQuery& query);
std::vector<std::string> GetUserNames(LdapClient& client, const AccountQuery& query);

// --- single objects ------------------------------------------------------------------

// By sAMAccountName `an` or distinguished name `dn` (the DN wins when both
// are given); false when not found.
bool GetGroupInfo(LdapClient& client, std::string_view an, std::string_view dn, std::string_view base_dn,
                  bool with_member, const std::vector<std::string>& custom_attributes, LdapGroup& group);
// The DN of the group named `an`; "" when none.
std::string GetGroupDN(LdapClient& client, std::string_view an, std::string_view base_dn = {},
                       std::string_view custom_filter = {});
// The relative identifier of the group named `an` or `dn`; nullopt when
// not found.
std::optional<uint32_t> GetGroupPrimaryID(LdapClient& client, std::string_view an, std::string_view dn,
                                          std::string_view base_dn = {}, std::string_view custom_filter = {});
// By sAMAccountName, DN or userPrincipalName (the DN wins, then the others
// together); false when not found.
bool GetUserInfo(LdapClient& client, std::string_view an, std::string_view dn, std::string_view upn,
                 std::string_view base_dn, bool with_member_of, const std::vector<std::string>& custom_attributes,
                 LdapUser& user);

struct UserDN {
  std::string dn;
  uint32_t primary_group_id = 0;
  std::string object_sid;  // "S-1-5-21-..."
};
// The user named by sAMAccountName `an` or userPrincipalName `upn`, of the
// kind `filter`; nullopt when not found.
std::optional<UserDN> GetUserDN(LdapClient& client, std::string_view an, std::string_view upn,
                                std::string_view base_dn = {}, std::string_view custom_filter = {},
                                ObjectFilter filter = ObjectFilter::ofUsers);

// --- membership -------------------------------------------------------------------------

// Whether `user_dn` is a member of the group named `group_an` or
// `group_dn` (directly, or through nested groups with `nested`); the
// user's primary group is not taken into account.
bool IsMemberOfGroup(LdapClient& client, std::string_view user_dn, std::string_view group_an,
                     std::string_view group_dn, std::string_view custom_filter = {}, bool nested = true,
                     std::string_view base_dn = {});
// The same against several groups; the sAMAccountNames of those the user
// belongs to, in the order found.
std::vector<std::string> IsMemberOfGroups(LdapClient& client, std::string_view user_dn,
                                          const std::vector<std::string>& group_an,
                                          const std::vector<std::string>& group_dn,
                                          std::string_view custom_filter = {}, bool nested = true,
                                          std::string_view base_dn = {});

// --- computer accounts -----------------------------------------------------------------

// A NetBIOS computer name: 1 to 15 characters, none of \ / : * ? " < > | ,
// nor a control character.
bool IsValidNetbiosName(std::string_view name);
// Creates the account CN=<name>,<parent_dn> (the name escaped as an RDN
// value) with sAMAccountName "<NAME>$" and userAccountControl
// uacWorkstationTrusted, and the password as unicodePwd when not empty
// (which needs an encrypted connection). An existing account of that
// sAMAccountName is deleted first with `delete_if_present`, else the
// creation fails. False with the reason in `error`.
bool AddComputer(LdapClient& client, std::string_view parent_dn, std::string_view name, std::string_view password,
                 bool delete_if_present, std::string& error);

// --- the membership checker --------------------------------------------------------------

// An LDAP client that also answers which of a set of allowed groups a user
// belongs to (for authorising logins), with a cache of the answers. It
// discovers its server the domain's way (MakeLdapDiscovery of
// directory/cldap.h) when the settings name none.
class LdapCheckMember : public LdapClient {
 public:
  explicit LdapCheckMember(LdapClientSettings settings = {});

  std::string user_base_dn;
  std::string group_base_dn;
  std::string user_custom_filter;
  ObjectFilter user_object_filter = ObjectFilter::ofUsers;
  bool nested = true;
  // Seconds an answer stays in the cache.
  int cache_timeout = 300;

  // The allowed groups by sAMAccountName and by DN. The cache is cleared
  // when they differ from the ones set before (names compared without
  // letter case, DNs exactly).
  void SetAllowedGroups(const std::vector<std::string>& names, const std::vector<std::string>& dns);
  const std::vector<std::string>& allowed_group_names() const { return allowed_names_; }
  const std::vector<std::string>& allowed_group_dns() const { return allowed_dns_; }
  void ClearCache();

  // The sAMAccountNames of the allowed groups that `user` (a sAMAccountName
  // or userPrincipalName) belongs to: through membership (nested with
  // `nested`) or as the user's primary group; empty when the user is not
  // found. Answered from the cache when an answer for that user is younger
  // than cache_timeout; otherwise asked of the server and cached.
  std::vector<std::string> Authorize(std::string_view user);

 private:
  struct AllowedGroup {
    std::string dn;
    std::string name;
    std::string sid;
  };
  struct CachedAnswer {
    std::chrono::steady_clock::time_point when;
    std::vector<std::string> groups;
  };
  bool LoadAllowedGroups();

  std::vector<std::string> allowed_names_;
  std::vector<std::string> allowed_dns_;
  std::optional<std::vector<AllowedGroup>> allowed_;  // looked up once per set of groups
  std::map<std::string, CachedAnswer> cache_;          // by user, lower case
  std::mutex cache_mutex_;
};

}  // namespace kavo
