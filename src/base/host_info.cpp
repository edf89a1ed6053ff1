/*
 * Gathers facts about the running machine and answers small questions about ports, host names,
 * networks and the Linux family. GetHostInfo builds the JSON summary by asking the identity,
 * firmware and network helpers in turn, and the order of its assignments is the order of the
 * members. MachineUuidFrom tries its sources from the most to the least specific, and each helper
 * hands back an empty text to pass control to the next. The port functions are thin layers over
 * ConnectFirstReachable, and the network checks share SplitPrefix and ParsePrefix. The only state
 * kept here is the detected Linux family, held in ThisLinuxBase for the life of the process.
 */
#include "base/host_info.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/identity.h"
#include "base/ip_address.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/smbios.h"
#include "base/strings.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/network_interfaces.h"
#include "platform/openssl.h"
#include "platform/pe_version.h"
#include "platform/tcp_connect.h"

namespace kavo {

namespace {

// Inclusive in both directions: HasRebootedSince takes a difference of exactly 5000 ms as the same
// boot and 5001 ms as another one.
constexpr int64_t kRebootToleranceMs = 5000;

// The high half of the byte comes first: 0x4C gives "4C", or "4c" without `upper`.
std::string HexByte(uint8_t byte, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  return {digits[byte >> 4], digits[byte & 15]};
}

// Writes the bytes in array order, without swapping any field. The hyphens before bytes 4, 6, 8
// and 10 make groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
std::string UuidText(const uint8_t (&bytes)[16]) {
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += HexByte(bytes[i], true);
  }
  return text;
}

// Firmware that was never given a uuid reports all zeros or all ones.
bool IsRealUuid(const std::string& uuid) {
  // 32 digits and 4 hyphens. An empty SMBIOS text also ends here, which sends MachineUuidFrom on
  // to the machine-id files.
  if (uuid.size() != 36) return false;
  const std::string digits = StrRemoveChars(uuid, "-");
  // One digit other than 0 and one other than F are both required. If nothing is left after
  // removing the hyphens, both searches find nothing and the answer is false.
  return digits.find_first_not_of('0') != std::string::npos && digits.find_first_not_of("Ff") != std::string::npos;
}

// The 32 hex digits of a machine-id file, as uuid text; empty when the file
// is missing or holds something else.
std::string MachineIdUuid(const std::string& path) {
  std::string content;
  try {
    content = ReadWholeFile(path, kSystemFile);
  } catch (const EInOutError&) {
    return "";  // no such file on this system
  }
  // The file normally ends with a newline, which would make the length 33 and fail the test below.
  const std::string id = StrTrimCharsRight(content, "\r\n\t ");
  // Has to come before the decoding loop, which reads exactly 32 characters and hands each to
  // CharHex as a hex digit.
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "";
  uint8_t bytes[16];
  // Two characters make one byte: "fe" gives 15 << 4 | 14 = 0xFE.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(CharHex(id[2 * i]) << 4 | CharHex(id[2 * i + 1]));
  const std::string uuid = UuidText(bytes);
  return IsRealUuid(uuid) ? uuid : "";
}

// FNV-1a: xor first, then multiply, with the product wrapping at 64 bits. `hash` is the starting
// state, so a caller can chain calls; an empty text returns it unchanged. The cast to uint8_t
// keeps a character above 0x7F from being sign-extended into the upper bits.
uint64_t Fnv1a64(std::string_view text, uint64_t hash) {
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// Hashes the same name twice, the second time from a start value that depends on the first result,
// to fill 128 bits. Machines with the same host name therefore get the same uuid, and a renamed
// machine gets a new one.
std::string HostNameUuid() {
  const std::string host = GetSystemHostName();
  const uint64_t high = Fnv1a64(host, 0xCBF29CE484222325ull);
  const uint64_t low = Fnv1a64(host, high ^ 0x9E3779B97F4A7C15ull);
  uint8_t bytes[16];
  // Most significant byte first: i = 0 shifts by 56, i = 7 by 0. Using shifts makes the text
  // independent of the processor's byte order.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return UuidText(bytes);
}

// `relative` must not start with "/": joining an absolute path would discard `root`. An empty root
// stands for "/".
std::string JoinRoot(const std::string& root, std::string_view relative) {
  return (std::filesystem::path(root.empty() ? "/" : root) / relative).string();
}

// Accepts a whole decimal number from 0 to `max`. The comparison with the end of the text refuses
// "24x", where from_chars stops early without an error. `prefix` may have been written even when
// the result is false.
bool ParsePrefix(std::string_view text, int max, int& prefix) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), prefix);
  return ec == std::errc() && end == text.data() + text.size() && prefix >= 0 && prefix <= max;
}

// An address and its optional prefix; `has_prefix` false without "/".
struct AddressWithPrefix {
  // Both views point into the text given to SplitPrefix, which must outlive them.
  std::string_view address;
  std::string_view prefix;
  bool has_prefix = false;
};

AddressWithPrefix SplitPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, slash), text.substr(slash + 1), true};
}

bool IsValidHostNameChar(char c) { return CharIsAlphaNum(c) || c == '-'; }

}  // namespace

// ---- Host information document ----------------------------------------------

NetworkAddresses ListNetworkAddresses() {
  // Read afresh: the host summary reports the addresses of the moment.
  const NetworkSnapshot snapshot = ReadNetworkSnapshot();
  NetworkAddresses result;
  for (const InterfaceAddress& address : snapshot.addresses)
    (address.family == AF_INET ? result.ipv4 : result.ipv6).push_back(address.ip);
  for (const MacAddress& interface : snapshot.interfaces) {
    // The loopback interface reports a zero address: it has no hardware.
    if (interface.up && !interface.HasNoHardwareAddress()) result.mac_addresses.push_back(interface.address);
  }
  return result;
}

// A missing file and one with unusable content are treated alike: MachineIdUuid gives an empty
// text and the next source is tried. The last source needs no file.
std::string MachineUuidFrom(const std::string& smbios_uuid, const std::string& root) {
  if (IsRealUuid(smbios_uuid)) {
    std::string uuid = smbios_uuid;
    // UuidText writes upper case, so the firmware's text is raised to match and all three sources
    // give the same form.
    for (char& c : uuid) c = CharUpper(c);
    return uuid;
  }
  for (const char* file : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    std::string uuid = MachineIdUuid(JoinRoot(root, file));
    if (!uuid.empty()) return uuid;
  }
  return HostNameUuid();
}

std::string MachineUuid() { return MachineUuidFrom(GetSmbiosBasicInfo().uuid, "/"); }

Json GetHostInfo() { return GetHostInfo(KavoGetBinPath()); }

Json GetHostInfo(const std::string& kavo_get_bin_path) {
  Json info = Json::object();
  info["workgroup_name"] = GetWorkgroupName();
  info["local_username"] = GetUserName();
  info["computer_name"] = GetComputerName();
  // Set a second time, as it always was: the member keeps its first place.
  info["workgroup_name"] = GetWorkgroupName();
  info["domain_name"] = GetDNSDomain();
  info["username_at_domain"] = GetUserAtDomain();
  info["bios_infos"] = GetBiosInfo();
  info["uuid"] = MachineUuid();
  info["kavoget_version"] = kavo_get_bin_path.empty() ? std::string() : GetApplicationVersion(kavo_get_bin_path);
  // One snapshot feeds the three lists, so they describe the same moment.
  const NetworkAddresses addresses = ListNetworkAddresses();
  info["ipv4"] = addresses.ipv4;
  info["ipv6"] = addresses.ipv6;
  info["mac_addresses"] = addresses.mac_addresses;
  return info;
}

// ---- Executables, environment, boot time -------------------------------------

std::string GetPEFileVersion(const std::string& file_name) {
  const std::optional<PeVersionInfo> info = ReadPeVersionInfo(file_name);
  return info ? info->String("FileVersion") : "";
}

void SetPythonCryptographyEnv(const std::string& /*folder*/) {
  // The last argument makes setenv replace a value that is already set. A failure is only logged,
  // and the caller is not told.
  if (::setenv("CRYPTOGRAPHY_OPENSSL_NO_LEGACY", "1", 1) != 0) {
    KAVO_LOG(kWarning, "Cannot set CRYPTOGRAPHY_OPENSSL_NO_LEGACY: %", ErrnoText(errno));
  }
}

int64_t GetBootupTimeMs() { return BootTimeMs(); }

bool HasRebootedSince(int64_t boot_time_ms) {
  // The argument comes from callers' stored values: a far-off one must not
  // overflow the difference.
  int64_t difference = 0;
  if (__builtin_sub_overflow(BootTimeMs(), boot_time_ms, &difference)) return true;
  // The sign does not matter: a stored time later than the current boot time counts as a reboot
  // too once it is out of tolerance.
  return difference > kRebootToleranceMs || difference < -kRebootToleranceMs;
}

// ---- Network probes ------------------------------------------------------------

bool IsPortInUse(const std::string& host, int port, int timeout_ms) {
  std::string error;
  // The result does not tell a refusal from a time-out or an unresolved name; the reason goes only
  // to the debug log.
  if (ConnectFirstReachable({host}, port, timeout_ms, &error)) return true;
  KAVO_LOG(kDebug, "IsPortInUse %:%: %", host, port, error);
  return false;
}

// The picks are independent, so one port can be probed twice while another is never tried. The
// port returned is only probed, not reserved. In the worst case the call lasts about (high - low)
// times the time-out.
int FindFreeLocalPort(int low, int high, int timeout_ms) {
  // Also keeps the cast of high - low to an unsigned type below from seeing zero or a negative
  // number.
  if (high <= low) return 0;
  for (int i = 0; i < high - low; ++i) {
    const int port = static_cast<uint16_t>(low + CryptoRandomBelow(static_cast<uint64_t>(high - low)));
    if (!IsPortInUse("127.0.0.1", port, timeout_ms)) return port;
  }
  return 0;
}

std::string FirstReachableAddress(const StringArray& hosts, int port, int timeout_ms) {
  std::string error;
  if (std::optional<TcpConnection> connection = ConnectFirstReachable(hosts, port, timeout_ms, &error))
    return connection->address;
  // With an empty list nothing was tried, so there is no failure to log.
  if (!hosts.empty()) KAVO_LOG(kDebug, "FirstReachableAddress on port %: %", port, error);
  return "";
}

// ---- Names and networks --------------------------------------------------------

bool IsValidHostName(std::string_view name, bool netbios_rule) {
  // The empty test must stay first: front() and back() below are undefined on an empty view.
  if (name.empty() || (netbios_rule && name.size() > 15)) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (const char c : name) {
    if (!IsValidHostNameChar(c)) return false;
  }
  return true;
}

bool IsIpInNetwork(std::string_view address, std::string_view network) {
  const AddressWithPrefix net = SplitPrefix(network);
  if (IsValidIPv4(address) && IsValidIPv4(net.address)) {
    const IPv4 a = StrToIPv4(address);
    const IPv4 n = StrToIPv4(net.address);
    if (!net.has_prefix) return a == n;
    int prefix = 0;
    if (!ParsePrefix(net.prefix, 32, prefix)) return false;
    const IPv4 mask = IPv4PrefixToMask(prefix);
    return (a & mask) == (n & mask);
  }
  if (IsValidIPv6(address) && IsValidIPv6(net.address)) {
    const IPv6 a = StrToIPv6(address);
    const IPv6 n = StrToIPv6(net.address);
    if (!net.has_prefix) return a == n;
    int prefix = 0;
    if (!ParsePrefix(net.prefix, 128, prefix)) return false;
    return IPv6Network(a, prefix) == IPv6Network(n, prefix);
  }
  return false;
}

bool IsNetworkAddress(std::string_view text) {
  const AddressWithPrefix net = SplitPrefix(text);
  if (!net.has_prefix) return false;
  if (IsValidIPv4(net.address)) {
    int prefix = 0;
    if (!ParsePrefix(net.prefix, 32, prefix)) return false;
    const IPv4 address = StrToIPv4(net.address);
    return IPv4Network(address, IPv4PrefixToMask(prefix)) == address;
  }
  return IsValidIPv6(net.address);
}

// ---- Distribution tags ------------------------------------------------------------

std::string_view LinuxBaseTag(LinuxBase base) {
  switch (base) {
    case LinuxBase::lbUnset:
      return "unset";
    case LinuxBase::lbUnknown:
      return "unknown";
    case LinuxBase::lbDebianBased:
      return "debian_based";
    case LinuxBase::lbRedhatBased:
      return "redhat_based";
  }
  // Reached only by a value outside the enumerators, since the switch covers each of them.
  return "unknown";
}

// The table is in order of priority: the first marker file that exists decides, and its content is
// only kept as the release text. Without a marker the result is lbUnset with an empty release.
LinuxBaseInfo DetectLinuxBase(const std::string& root) {
  const std::pair<const char*, LinuxBase> markers[] = {
      {"etc/debian_version", LinuxBase::lbDebianBased},
      {"etc/redhat-release", LinuxBase::lbRedhatBased},
  };
  for (const auto& [file, base] : markers) {
    const std::string path = JoinRoot(root, file);
    std::error_code ec;
    // With an error code, exists() does not throw on a path it cannot examine; it gives false and
    // the next marker is tried.
    if (!std::filesystem::exists(path, ec)) continue;
    LinuxBaseInfo info{base, {}};
    try {
      info.release = ReadWholeFile(path, kSystemFile);
    } catch (const EInOutError& e) {
      // An unreadable marker still identifies the family; only `release` stays empty.
      KAVO_LOG(kDebug, "DetectLinuxBase: %", e.what());
    }
    return info;
  }
  return {};
}

const LinuxBaseInfo& ThisLinuxBase() {
  // Initialised on the first call, safely even when threads race for it. Marker files that change
  // later are not noticed.
  static const LinuxBaseInfo info = DetectLinuxBase("/");
  return info;
}

StringArray GetHostTags(const StringArray& custom_tags) {
  StringArray tags = custom_tags;
  tags.push_back("linux");
  tags.push_back("unix");
  const LinuxBase base = ThisLinuxBase().base;
  // Keeps "unset" and "unknown" from becoming tags. Duplicates are not removed: a custom tag
  // "linux" appears twice.
  if (base == LinuxBase::lbDebianBased || base == LinuxBase::lbRedhatBased) {
    tags.emplace_back(LinuxBaseTag(base));
  }
  return tags;
}

StringArray GetHostTags(const KavoSettings& settings) { return GetHostTags(settings.custom_tags); }

// ---- Windows registry lookups ---------------------------------------------------

std::string GetAppPathFromRegistry(const std::string& /*exe_name*/) { return ""; }

std::string GetUninstallLocation(const std::string& /*app_key*/) { return ""; }

}  // namespace kavo
