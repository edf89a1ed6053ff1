#pragma once
// What the tool says about the machine it runs on, and small network
// probes: the host information document, boot time and reboot test,
// TCP port probes, host-name and network checks, distribution tags.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/string_array.h"
#include "platform/json.h"

namespace kavo {

class KavoSettings;

// ---- Host information document ----------------------------------------------

// The host summary, members in this order: "workgroup_name",
// "local_username", "computer_name", "domain_name", "username_at_domain",
// "bios_infos", "uuid", "kavoget_version" (the version of "kavo-get.bin" in
// the base folder, empty when that file does not exist), "ipv4", "ipv6",
// "mac_addresses".
Json GetHostInfo();
// The same with the version read from `kavo_get_bin_path`.
Json GetHostInfo(const std::string& kavo_get_bin_path);

// The addresses of the machine's network interfaces, in the order the
// system lists them: IPv4 and IPv6 addresses as text, and the hardware
// address ("aa:bb:cc:dd:ee:ff") of each interface that is up and has one.
struct NetworkAddresses {
  StringArray ipv4;
  StringArray ipv6;
  StringArray mac_addresses;
};
NetworkAddresses ListNetworkAddresses();

// The machine uuid, upper-case "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": the
// SMBIOS system uuid when the firmware gives a real one, else the systemd
// machine id (/etc/machine-id, then /var/lib/dbus/machine-id), else a value
// derived from the host name, stable as long as the name does not change.
std::string MachineUuid();
// The same from a given SMBIOS uuid (may be empty) and files under `root`.
std::string MachineUuidFrom(const std::string& smbios_uuid, const std::string& root);

// ---- Executables, environment, boot time -------------------------------------

// The "FileVersion" text of a Windows PE file's version resource, as
// stored; empty when the file is no PE file or has none.
std::string GetPEFileVersion(const std::string& file_name);

// Sets CRYPTOGRAPHY_OPENSSL_NO_LEGACY=1 for the embedded Python's
// cryptography package (the folder is not used).
void SetPythonCryptographyEnv(const std::string& folder);

// The machine's boot time in Unix milliseconds (UTC), exact to the second,
// computed once per process (BootTimeMs of base/paths.h).
int64_t GetBootupTimeMs();
// True when `boot_time_ms` differs from GetBootupTimeMs() by more than
// 5000 ms.
bool HasRebootedSince(int64_t boot_time_ms);

// ---- Network probes ------------------------------------------------------------

// A TCP connection attempt to host:port within `timeout_ms`, to every
// address the name resolves to until one answers (ConnectFirstReachable of
// platform/tcp_connect.h): true when one connects (the connection is
// closed at once). Never raises: a name that does not resolve, refusals
// and a time-out give false.
bool IsPortInUse(const std::string& host, int port, int timeout_ms);

// A port between `low` (included) and `high` (excluded) on 127.0.0.1 that
// nothing listens on, picked at random up to high - low times; 0 when every
// pick was in use.
int FindFreeLocalPort(int low, int high, int timeout_ms);

// Connects to every host on `port` at the same time (each to every address
// it resolves to, as IsPortInUse) and gives the address (numeric text) of
// the first that accepts; empty when none does within `timeout_ms` or the
// list is empty.
std::string FirstReachableAddress(const StringArray& hosts, int port, int timeout_ms);

// ---- Names and networks --------------------------------------------------------

// Not empty, only letters, digits and "-", neither starting nor ending
// with "-", and at most 15 characters with the NetBIOS rule.
bool IsValidHostName(std::string_view name, bool netbios_rule);

// `network` is an address or "address/prefix": true when `address` lies in
// it (equals it, without prefix); both must be of the same IP version.
bool IsIpInNetwork(std::string_view address, std::string_view network);

// "address/prefix": for IPv4, true when no host bit is set; for IPv6, true
// when the address part is a valid address.
bool IsNetworkAddress(std::string_view text);

// ---- Distribution tags ------------------------------------------------------------

// The family of Linux distribution; tag names "unset", "unknown",
// "debian_based", "redhat_based".
enum class LinuxBase { lbUnset, lbUnknown, lbDebianBased, lbRedhatBased };
std::string_view LinuxBaseTag(LinuxBase base);

struct LinuxBaseInfo {
  LinuxBase base = LinuxBase::lbUnset;
  std::string release;  // content of the file that told the family
};
// etc/debian_version, else etc/redhat-release under `root`.
LinuxBaseInfo DetectLinuxBase(const std::string& root);
// DetectLinuxBase("/"), done once per process.
const LinuxBaseInfo& ThisLinuxBase();

// The host's tags: `custom_tags`, then "linux" and "unix", then the
// distribution family tag when one is recognised.
StringArray GetHostTags(const StringArray& custom_tags);
// The same with the custom_tags of `settings`.
StringArray GetHostTags(const KavoSettings& settings);

// ---- Windows registry lookups ---------------------------------------------------

// There is no registry on this platform: both give the empty text.
std::string GetAppPathFromRegistry(const std::string& exe_name);
std::string GetUninstallLocation(const std::string& app_key);

}  // namespace kavo
