/*
 * Publishes enumeration identifiers as int attributes of a Python module. Each enumeration is a
 * table of texts whose index is the constant's value, so the order of a table is part of what
 * scripts rely on. Group and FlagGroup wrap a table as a name, a count and a lookup function,
 * kGroups lists the wrapped tables, and AddPyLdapConstants walks that list. The assertions stop
 * the build when a table here and the native enumeration drift apart in the ways they check.
 */
#include "python/pyldap/pyldap_constants.h"

#include <iterator>

#include "directory/ad_queries.h"
#include "directory/ad_values.h"
#include "directory/ldap_client.h"
#include "directory/ldap_export.h"
#include "directory/ldap_result.h"
#include "python/python_engine.h"

namespace kavo {
namespace {

// Identifiers of enumerations that scripts see only as these constants
// (the directory layer works with the numbers themselves), and of the
// enumerations whose C++ names differ from the identifiers scripts know.
constexpr const char* kKnownObjectIdentifiers[] = {
    "lkoComputers",   "lkoDeletedObjects", "lkoDomainControllers", "lkoForeignSecurityPrincipals",
    "lkoInfrastructure", "lkoLostAndFound", "lkoMicrosoftProgramData", "lkoNtdsQuotas",
    "lkoProgramData", "lkoSystems",        "lkoUsers",             "lkoManagedServiceAccounts",
};
// Ties the table's length to the directory layer's count, since a text's index is the number
// scripts pass around: "lkoComputers" is 0 and "lkoManagedServiceAccounts", the twelfth, is 11.
static_assert(std::size(kKnownObjectIdentifiers) == kLdapKnownObjectCount);

constexpr const char* kModifyOpIdentifiers[] = {"lmoAdd", "lmoDelete", "lmoReplace"};
// All three values are pinned because scripts get the table index while native code uses the
// enumerator; reordering either side alone would turn one operation into another.
static_assert(static_cast<int>(LdapModifyOp::kAdd) == 0 && static_cast<int>(LdapModifyOp::kDelete) == 1 &&
              static_cast<int>(LdapModifyOp::kReplace) == 2);

constexpr const char* kSearchScopeIdentifiers[] = {"lssBaseObject", "lssSingleLevel", "lssWholeSubtree"};
// Pinning the last scope at 2, the index of its text, is enough to stop the build when an
// enumerator is inserted or dropped ahead of it. The assertions on the other short tables below
// work the same way.
static_assert(static_cast<int>(LdapSearchScope::lssWholeSubtree) == 2);

constexpr const char* kSearchAliasesIdentifiers[] = {"lsaNeverDeref", "lsaInSearching", "lsaFindingBaseObj",
                                                     "lsaAlways"};
static_assert(static_cast<int>(LdapSearchAliases::lsaAlways) == 3);

// The client's outcomes as one enumeration: leUnknown, then the result
// codes of RFC 4511 and the client codes of RFC 1823 in their order.
constexpr const char* kLdapErrorIdentifiers[] = {
    "leUnknown", "leSuccess", "leOperationsError", "leProtocolError", "leTimeLimitExceeded",
    "leSizeLimitExceeded", "leCompareFalse", "leCompareTrue", "leAuthMethodNotSupported",
    "leStrongerAuthRequired", "leReferral", "leAdminLimitExceeded", "leUnavailableCriticalExtension",
    "leConfidentalityRequired", "leSaslBindInProgress", "leNoSuchAttribute", "leUndefinedAttributeType",
    "leInappropriateMatching", "leConstraintViolation", "leAttributeOrValueExists", "leInvalidAttributeSyntax",
    "leNoSuchObject", "leAliasProblem", "leInvalidDNSyntax", "leIsLeaf", "leAliasDereferencingProblem",
    "leInappropriateAuthentication", "leInvalidCredentials", "leInsufficientAccessRights", "leBusy",
    "leUnavailable", "leUnwillingToPerform", "leLoopDetect", "leSortControlMissing", "leOffsetRangeError",
    "leNamingViolation", "leObjectClassViolation", "leNotAllowedOnNonLeaf", "leNotAllowedOnRDN",
    "leEntryAlreadyExists", "leObjectClassModsProhibited", "leResultsTooLarge", "leAffectsMultipleDSAs",
    "leControlError", "leOther", "leServerDown", "leLocalError", "leEncodingError", "leDecodingError",
    "leTimeout", "leAuthUnknown", "leFilterError", "leUserCanceled", "leParamError", "leNoMemory",
    "leConnectError", "leNotSupported", "leControlNotFound", "leNoResultsReturned", "leMoreResultsToReturn",
    "leClientLoop", "leReferralLimitExceeded", "leInvalidResponse", "leAmbiguousResponse", "leTlsNotSupported",
    "leIntermediateResponse", "leUnknownType", "leCanceled", "leNoSuchOperation", "leTooLate",
    "leCannotCancel", "leAssertionFailed", "leAuthorizationDenied", "leEsyncRefreshRequired", "leNoOperation",
};
// Seventy-five texts give the values 0 to 74. Because "leUnknown" takes 0, "leSuccess" is 1 here,
// not the protocol's result code 0.
static_assert(std::size(kLdapErrorIdentifiers) == 75);

constexpr const char* kClientConnectIdentifiers[] = {"lccNoDiscovery", "lccCldap", "lccClosest", "lccTlsFirst"};
static_assert(static_cast<int>(LdapClientConnect::lccTlsFirst) == 3);

constexpr const char* kSearchSDFlagIdentifiers[] = {"lsfOwnerSecurityInformation", "lsfGroupSecurityInformation",
                                                    "lsfDaclSecurityInformation", "lsfSaclSecurityInformation"};
static_assert(static_cast<int>(LdapSearchSDFlag::lsfSaclSecurityInformation) == 3);

// The table is a template argument rather than a function argument, so the lambda captures nothing
// and converts to the plain function pointer the group stores. The lookup does no range check:
// callers keep the ordinal from 0 to count - 1.
template <const auto& kTable>
constexpr PyLdapConstantGroup Group(const char* type_name) {
  return {type_name, static_cast<int>(std::size(kTable)), [](int ordinal) -> const char* { return kTable[ordinal]; }};
}
// For tables whose rows are records: the text comes from the row's `identifier`, and the constant
// is the row's index, whatever mask the row stands for.
template <const auto& kFlags>
constexpr PyLdapConstantGroup FlagGroup(const char* type_name) {
  return {type_name, static_cast<int>(std::size(kFlags)),
          [](int ordinal) -> const char* { return kFlags[ordinal].identifier; }};
}

// The order here is the order in which the names reach the module. All groups share one flat
// namespace, so an identifier must not occur in two of them.
constexpr PyLdapConstantGroup kGroups[] = {
    Group<kKnownObjectIdentifiers>("TLdapKnownObject"),
    FlagGroup<kUserAccountControlFlags>("TUserAccountControl"),
    FlagGroup<kGroupTypeFlags>("TGroupType"),
    Group<kLdapAttributeTypeStorageIdentifiers>("TLdapAttributeTypeStorage"),
    Group<kModifyOpIdentifiers>("TLdapModifyOp"),
    Group<kSearchScopeIdentifiers>("TLdapSearchScope"),
    Group<kSearchAliasesIdentifiers>("TLdapSearchAliases"),
    Group<kLdapErrorIdentifiers>("TLdapError"),
    Group<kLdapAttributeTypeIdentifiers>("TLdapAttributeType"),
    FlagGroup<kSamAccountTypes>("TSamAccountType"),
    FlagGroup<kSystemFlags>("TSystemFlag"),
    Group<kLdapAddOptionIdentifiers>("TLdapAddOption"),
    Group<kObjectFilterIdentifiers>("TObjectFilter"),
    Group<kClientConnectIdentifiers>("TLdapClientConnect"),
    Group<kLdapResultOptionIdentifiers>("TLdapResultOptions"),
    Group<kSearchSDFlagIdentifiers>("TLdapSearchSDFlags"),
};

}  // namespace

std::span<const PyLdapConstantGroup> PyLdapConstantGroups() { return kGroups; }

void AddPyLdapConstants(PyObject* module) {
  for (const PyLdapConstantGroup& group : kGroups) {
    for (int ordinal = 0; ordinal < group.count; ++ordinal) {
      // A negative return means that the interpreter has an error pending, which is handed to
      // CheckPythonError. Constants set before that point stay on the module.
      if (PyModule_AddIntConstant(module, group.identifier(ordinal), ordinal) < 0) CheckPythonError();
    }
  }
}

}  // namespace kavo
