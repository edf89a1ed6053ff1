#pragma once
// The pyldap types over the Active Directory view of entries
// (directory/ad_queries.h):
//
// - PyLdapObject(sAMAccountName="", distinguished_name="", ..., when_created,
//   when_changed, custom_names=[], custom_values=[]): the twelve fields users
//   and groups share; the dates default to the local time of construction.
// - PyLdapUser(user_principal_name="", ..., a_ldap_object=None): nine
//   properties (ldap_object hands out a copy of the object part, and an
//   assigned PyLdapObject is copied in), item read user[key] over eight
//   keys (None for any other) and keys().
// - PyLdapGroup(primary_group_id=0, group_type=[], member=[],
//   a_ldap_object=None): four properties.
//
// Each instance holds its record by value: an instance made by the type
// alone (as the directory client makes the ones it returns) is a complete,
// empty record. Flag lists are the flags' ordinals; an item that is no int
// (or an int beyond 64 bits) refuses the whole list with "Invalid value for
// LdapClientEntry argument", and ordinals outside the table are ignored.
//
// Property failures reach Python as Exception("Exception occured: " +
// message); the constructors' and the item read's carry the bare message.

#include <string>

#include "directory/ad_queries.h"
#include "python/py_ref.h"

namespace kavo {

// "[USER_ACCOUNT_CONTROL_NORMAL_ACCOUNT, ...]": the names of the flags set,
// by ordinal; the two flags without a name (uacKerberosTrustedForDelegation,
// uacUserUseAesKeys) add nothing. "[]" when no named flag is set.
std::string UserAccountControlToText(UserAccountControls flags);
// "[GROUP_TYPE_GLOBAL, GROUP_TYPE_SECURITY]"; "[]" when none is set.
std::string GroupTypeToText(GroupTypes flags);

PyTypeObject* BuildPyLdapObjectType();
PyTypeObject* BuildPyLdapUserType();
PyTypeObject* BuildPyLdapGroupType();

// New instances holding a copy of `user` / `group`, for the directory
// client's answers (the types must have been built).
PyRef NewPyLdapUser(const LdapUser& user);
PyRef NewPyLdapGroup(const LdapGroup& group);

}  // namespace kavo
