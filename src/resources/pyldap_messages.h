#pragma once
// Messages of the Python module pyldap and its types.

#include <string_view>

namespace kavo {

// Module functions.
inline constexpr std::string_view kRsPyLdapModuleDoc = "Module to represent ldap client from mormot2 as a python class";
inline constexpr std::string_view kRsPythonLibraryNotFound = "Unable to locate the Python library of this process";
inline constexpr std::string_view kRsBadArguments = "Bad arguments";
inline constexpr std::string_view kRsNoGssLibFound = "No lib file found at gsslib_path";

// PyLdapClientSettings.
inline constexpr std::string_view kRsObjectHasNoAttributeNor = "object has no attribute % nor %";

// PyLdapAttribute, PyLdapResult, PyLdapResultList.
inline constexpr std::string_view kRsSetterDoesNotExist = "This setter does not exist.";
inline constexpr std::string_view kRsValuesMustBeAList = "values must be a list";
inline constexpr std::string_view kRsObjectAttributesMustBeAList = "object_attributes must be a list";
inline constexpr std::string_view kRsResultItemNotAnAttribute =
    "ERROR while creating PyLdapResult. result item is not a PyLdapAttribute";
inline constexpr std::string_view kRsItemsMustBeAList = "items must be a list";
// An attribute type outside the known ones (the ordinal, the last known
// one).
inline constexpr std::string_view kRsUnknownAttributeType = "Unknown attribute type %: the known types are 0 to %";

// PyLdapObject, PyLdapUser, PyLdapGroup.
inline constexpr std::string_view kRsUserListArguments =
    "member_of and user_account_control must be a list. a_ldap_object must be a PyLdapObject ";
inline constexpr std::string_view kRsGroupListArguments =
    "group_type, member must be list. a_ldap_object must be a PyLdapObject";

// Wrappers whose directory data is missing: made by the type without
// __init__, or showing a record that its owner (a result list, a client)
// has replaced since. The type name is inserted.
inline constexpr std::string_view kRsPyLdapNoRecord = "This % holds no data: it was made without __init__";
inline constexpr std::string_view kRsPyLdapRecordReplaced =
    "This % showed data that its owner has replaced since: read it again from the owner";

// PyLdapClient.
inline constexpr std::string_view kRsPyLdapClientRepr = "Ldap Client from mormot2 by Kavo";
inline constexpr std::string_view kRsSettingsArgumentType = "Argument for PyLdapClient must be LdapClientSettings";
inline constexpr std::string_view kRsNoLdapServerForDomain = "Unable to find a LDAP server for domain";
inline constexpr std::string_view kRsLdapServerNameNotDefined = "LDAP server name not defined";
inline constexpr std::string_view kRsBadLdapServerName = "Bad LDAP server name %";
inline constexpr std::string_view kRsInvalidLdapClientEntry = "Invalid value for LdapClientEntry argument";
// A discovery mode of connect outside 0 (cldap), 1 (closest), 2 (tlsfirst).
inline constexpr std::string_view kRsUnknownDiscoverMode = "Unknown discover mode %: the modes are 0 to 2";
inline constexpr std::string_view kRsUnknownDigestAlgo = "Unknown digest algorithm %: the algorithms are 0 to 8";
inline constexpr std::string_view kRsPyLdapClientNoClient =
    "This PyLdapClient holds no client: it was made without __init__ or its __init__ failed";
inline constexpr std::string_view kRsValueMustBeAList = "value must be a list";
inline constexpr std::string_view kRsValueItemNotAnAttribute = "value items must be PyLdapAttribute";
inline constexpr std::string_view kRsValueNotAnAttribute = "value must be a PyLdapAttribute";
inline constexpr std::string_view kRsOptionsMustBeAList = "options must be a list";
// The RuntimeWarning of a failed search_all: the base DN, the client's
// last result text.
inline constexpr std::string_view kRsSearchAllFailed = "search_all from % failed: %";
// ext_modify_user_password: a password chosen by the server would be lost.
inline constexpr std::string_view kRsEmptyNewPassword =
    "new_password must not be empty: a password chosen by the server could not be returned";

}  // namespace kavo
