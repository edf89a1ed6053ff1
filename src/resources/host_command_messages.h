#pragma once
// Messages of the host commands: list-hosts, trigger-action and
// fesk-send-status.

#include <string_view>

namespace kavo {

// The search text of a host query goes into this filter of columns.
inline constexpr std::string_view kHostQueryFilter =
    "uuid,computer_fqdn,description,manufacturer,computer_name,productname,main_ip,connected_ips,mac_addresses,"
    "connected_users,serialnr,platform,os_name:%";
inline constexpr std::string_view kHostQueryDefaultOrderBy = "-last_seen_on";
// The columns trigger-action asks for: what it prints and acts on.
inline constexpr std::string_view kTriggerActionColumns = "uuid,computer_fqdn,reachable";

// trigger-action.
inline constexpr std::string_view kRsMissingActionArgument = "Error: Missing action argument.";
inline constexpr std::string_view kRsBadActionArgument = "Bad action argument. Must be one of %";
inline constexpr std::string_view kRsTriggerActionSeparator = "------------------------------------";
inline constexpr std::string_view kRsTriggerActionHeader = "Trigger action %  with args %";
// One selected host: reachable, computer_fqdn, uuid.
inline constexpr std::string_view kRsTriggerActionHost = " [%] % (%)";
inline constexpr std::string_view kRsTriggerActionSuccess = "Trigger update";
inline constexpr std::string_view kRsTriggerActionFailure = "Error triggering update";

// fesk-send-status.
inline constexpr std::string_view kRsFeskSendStatusUsage = "Usage: fesk-send-status <message> --fesk-token=<token_path>";
inline constexpr std::string_view kRsNoMacAddress = "Error: Couldn't get Mac Address of Host";
inline constexpr std::string_view kRsUnableToSendStatus = "Unable to send status (error: %)";

}  // namespace kavo
