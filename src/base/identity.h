#pragma once
// The names of this machine and of its user, and single firmware texts.
// None of these functions raises: missing information (an unset variable, a
// missing file, a failing system call, unreadable firmware data) gives an
// empty text.

#include <string>
#include <string_view>

namespace kavo {

// The node name the kernel reports (uname), at most 255 characters.
std::string GetSystemHostName();

// The host name up to its first "." (the whole name when it has none or
// starts with one).
std::string GetComputerName();
// The host name after its first "."; empty when it has none.
std::string GetDNSDomain();

// LOGNAME, else USER when LOGNAME is unset or empty; empty when neither is.
std::string GetUserName();
// GetUserName(), else the name of the account the process runs as (its
// effective user id): services, cron jobs and "env -i" set neither
// variable, and still run as someone.
std::string GetProcessUserName();
// GetUserName(), then "@" and GetDNSDomain() when the domain is not empty.
std::string GetUserAtDomain();
// The name of the account whose user id is `uid`; the number as text when
// the system knows no name for it.
std::string AccountName(unsigned uid);

// The workgroup named in /etc/samba/smb.conf (see GetWorkgroupNameFrom).
std::string GetWorkgroupName();

// The first IPv4 address the resolver gives for `host_name`, dotted; empty
// when the name does not resolve.
std::string GetIPFromHostName(const std::string& host_name);

// Texts of the SMBIOS data (read and decoded once per process).
std::string GetBiosUuid();
std::string GetBiosSerialNumber();
std::string GetBiosVendor();
std::string GetBiosVersion();
std::string GetBiosDate();
std::string GetBiosProductName();
std::string GetBiosBoardManufacturer();
std::string GetBiosBoardAssetTag();

// ---- The same rules on given inputs (the functions above apply them to
// this machine; tests apply them to chosen names and files).

// GetComputerName and GetDNSDomain of a given host name.
std::string ComputerNameOf(std::string_view host_name);
std::string DNSDomainOf(std::string_view host_name);
// GetUserAtDomain for a given host name (the user still comes from the
// environment).
std::string UserAtDomainOf(std::string_view host_name);

// The workgroup of a Samba configuration file: the first line that holds
// "workgroup" anywhere (case-sensitive, comment lines included), from after
// its first "=" with leading blanks and control characters removed
// (trailing ones kept); without "=", the whole line without leading blanks.
// Empty when the file is missing or unreadable or no line matches.
std::string GetWorkgroupNameFrom(const std::string& smb_conf_path);

}  // namespace kavo
