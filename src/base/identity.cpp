/*
 * Derives machine and user names from the kernel, the environment, the account database, the Samba
 * configuration, the resolver and the SMBIOS data. The text rules are functions of their
 * arguments, and thin getters feed them this machine's host name or the standard configuration
 * path. That split lets the rules run on chosen inputs. No result is kept here, so a getter called
 * again asks its source again.
 */
#include "base/identity.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "base/smbios.h"
#include "base/strings.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/log_file.h"
#include "platform/name_lookup.h"

namespace kavo {

namespace {

constexpr size_t kMaxHostNameLength = 255;
constexpr const char* kSambaConfig = "/etc/samba/smb.conf";

std::string EnvOrEmpty(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null. Unset
  // and set-but-empty look alike to callers, which is what lets GetUserName test only for empty.
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string GetSystemHostName() {
  struct utsname info {};
  if (::uname(&info) != 0) return "";
  std::string name(info.nodename);
  // Resizing only when too long matters: on a shorter name resize would pad with NUL characters.
  if (name.size() > kMaxHostNameLength) name.resize(kMaxHostNameLength);
  return name;
}

std::string ComputerNameOf(std::string_view host_name) {
  const size_t dot = host_name.find('.');
  // A leading dot would leave an empty computer name, so ".hidden" is returned whole.
  if (dot == std::string_view::npos || dot == 0) return std::string(host_name);
  return std::string(host_name.substr(0, dot));
}

std::string DNSDomainOf(std::string_view host_name) {
  const size_t dot = host_name.find('.');
  if (dot == std::string_view::npos) return "";
  // With "trailing." the dot is the last character, so dot + 1 equals the size; substr allows that
  // and gives an empty domain.
  std::string domain(host_name.substr(dot + 1));
  if (domain.size() > kMaxHostNameLength) domain.resize(kMaxHostNameLength);
  return domain;
}

std::string GetComputerName() { return ComputerNameOf(GetSystemHostName()); }

std::string GetDNSDomain() { return DNSDomainOf(GetSystemHostName()); }

std::string GetUserName() {
  std::string name = EnvOrEmpty("LOGNAME");
  if (name.empty()) name = EnvOrEmpty("USER");
  return name;
}

namespace {

// The account name of `uid`; empty when the system knows none.
std::string PasswdName(uid_t uid) {
  // The strings that entry points to live in this buffer, so the name has to be copied into the
  // result before the function returns. An entry too big for the buffer makes the call fail and
  // reads as no name.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no account matches; only a null found tells that case apart.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return found->pw_name;
  return {};
}

}  // namespace

std::string GetProcessUserName() {
  const std::string name = GetUserName();
  return name.empty() ? PasswdName(::geteuid()) : name;
}

std::string AccountName(unsigned uid) {
  const std::string name = PasswdName(static_cast<uid_t>(uid));
  return name.empty() ? std::to_string(uid) : name;
}

std::string UserAtDomainOf(std::string_view host_name) {
  // The user part may be empty while the domain is not, which gives a text such as
  // "@corp.example".
  std::string result = GetUserName();
  const std::string domain = DNSDomainOf(host_name);
  if (!domain.empty()) result += "@" + domain;
  return result;
}

std::string GetUserAtDomain() { return UserAtDomainOf(GetSystemHostName()); }

std::string GetWorkgroupNameFrom(const std::string& smb_conf_path) {
  std::string content;
  try {
    content = ReadWholeFile(smb_conf_path, kConfigFile);
  } catch (const std::exception& e) {
    // A machine without Samba simply has no workgroup.
    KAVO_LOG(kDebug, "GetWorkgroupName: %", e.what());
    return "";
  }
  for (const std::string& line : StrSplitLines(content)) {
    // Lines whose first visible character is "#" or ";" are comments (the
    // stock file explains the setting in one that names it).
    const std::string visible = StrTrimCharsLeft(line, IsBlankOrControl);
    if (visible.starts_with('#') || visible.starts_with(';')) continue;
    if (line.find("workgroup") == std::string::npos) continue;
    const size_t equal = line.find('=');
    // The view points into line, which outlives it. An "=" at the very end gives an empty value.
    const std::string_view value =
        equal == std::string::npos ? std::string_view(line) : std::string_view(line).substr(equal + 1);
    return StrTrimCharsLeft(value, IsBlankOrControl);
  }
  return "";
}

std::string GetWorkgroupName() { return GetWorkgroupNameFrom(kSambaConfig); }

std::string GetIPFromHostName(const std::string& host_name) {
  if (host_name.empty()) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing the socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  const NameLookup lookup = LookUpName(host_name, {}, hints);
  if (!lookup.addresses) {
    KAVO_LOG(kDebug, "GetIPFromHostName(%): %", host_name, lookup.error);
    return "";
  }
  for (const addrinfo* ai = lookup.addresses.get(); ai != nullptr; ai = ai->ai_next) {
    // The family is checked before the cast below, which is valid only for IPv4 entries.
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) return text;
  }
  return "";
}

std::string GetBiosUuid() { return GetSmbiosBasicInfo().uuid; }
std::string GetBiosSerialNumber() { return GetSmbiosBasicInfo().serial; }
std::string GetBiosVendor() { return GetSmbiosBasicInfo().bios_vendor; }
std::string GetBiosVersion() { return GetSmbiosBasicInfo().bios_version; }
std::string GetBiosDate() { return GetSmbiosBasicInfo().bios_date; }
std::string GetBiosProductName() { return GetSmbiosBasicInfo().product_name; }
std::string GetBiosBoardManufacturer() { return GetSmbiosBasicInfo().board_manufacturer; }
std::string GetBiosBoardAssetTag() { return GetSmbiosBasicInfo().board_asset_tag; }

}  // namespace kavo
