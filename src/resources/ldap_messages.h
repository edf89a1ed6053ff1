#pragma once
// Messages of the directory command lds. "%" placeholders are filled by
// FormatUtf8.

#include <string_view>

namespace kavo {

// Message line of lds without a search text; its lines are separated by
// CR LF.
inline constexpr std::string_view kRsLdsUsage =
    "Missing search text argument.\r\n"
    "Usage: kavo-get lds \"text_to_search or (ldap_filter)\" [attribute1,attribute2,..] [--json|--txt|--html]\r\n"
    "  --use-password \r\n"
    "  --disable-channel-binding\r\n"
    "  --dc=ldaps://srvads.mydomain.lan/dc=mydomain,dc=lan\r\n"
    " --domain=mydomain.lan \r\n"
    " --spn=LDAP/srvads.mydomain.lan@MYDOMAIN.LAN";
inline constexpr std::string_view kRsLdsUnableToConnect = "ERROR: Unable to connect";
// Prompts on standard error, without line end: the user name found, then
// the password.
inline constexpr std::string_view kRsLdsUserPrompt = "LDAP User (%): ";
inline constexpr std::string_view kRsLdsPasswordPrompt = "LDAP Password: ";
// Light red: why each bind tried failed (the two texts below).
inline constexpr std::string_view kRsLdsAuthFailed = "ERROR: Auth on ldap failed: %";
inline constexpr std::string_view kRsLdsKerberosFailed = "Kerberos: %";
inline constexpr std::string_view kRsLdsPasswordBindFailed = "; password bind: %";
// Light green: the bound user, the root DN, the bind method.
inline constexpr std::string_view kRsLdsBindSuccessful = "# Bind successful. User: % Domain DN: % AuthMethod: %";
// The filter of a search text that is no filter: the escaped text in each
// of the eight places.
inline constexpr std::string_view kRsLdsTextFilter =
    "(|(CN=%)(mail=%)(name=%)(sn=%)(givenName=%)(uid=%)(displayName=%)(sAMAccountName=%))";
// Light green: the number of entries found.
inline constexpr std::string_view kRsLdsRecordsFound = "# % records found";
// Light cyan: the client's last result text.
inline constexpr std::string_view kRsLdsNoResult = "No result: %";
// The closing lines, in this order.
inline constexpr std::string_view kRsLdsServer = "# LDAPServer (--dc=): %";
inline constexpr std::string_view kRsLdsRootDn = "# RootDN: %";
inline constexpr std::string_view kRsLdsDefaultDn = "# DefaultDN: %";
inline constexpr std::string_view kRsLdsKerberosDomain = "# Kerberos Domain (--domain=): %";
inline constexpr std::string_view kRsLdsKerberosSpn = "# Kerberos SPN (--spn=): %";
inline constexpr std::string_view kRsLdsDisableChannelBinding = "# Disable channel binding (--disable-channel-binding): %";
inline constexpr std::string_view kRsLdsUsername = "# Username: %";

}  // namespace kavo
