/*
 * Checks the host information functions against temporary folders, generated PE files and real
 * loopback sockets. Functions that take a root folder or a file path are tested with exact values,
 * while those that read the running machine are checked mostly for form and consistency. The port
 * tests open listeners in a chosen mode, and some replace the TCP resolver so that "localhost"
 * gives a known list of addresses. The base folder, the environment and that resolver belong to
 * the whole process, so tests that change them must put them back. Name and network rules are
 * driven by tables of cases.
 */
#include "base/host_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <memory>
#include <regex>
#include <string>

#include "base/identity.h"
#include "base/paths.h"
#include "base/settings.h"
#include "platform/tcp_connect.h"
#include "support/loopback_socket.h"
#include "support/pe_fixture.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::LoopbackPort;
using testing::ScopedEnv;
using testing::TempDir;

// Keeps the order in which the object lists its members, so that a comparison checks the order as
// well as the names.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Accepts upper-case digits only, and the whole text has to match. The regex is static so that it
// is compiled once.
bool LooksLikeUuid(const std::string& text) {
  static const std::regex kUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_match(text, kUuid);
}

TEST(HostInfoTest, DocumentMembersInOrder) {
  TempDir dir;
  const std::string bin = dir / "kavo-get.bin";
  // A generated PE file with a known version, so the expected text does not depend on an installed
  // program.
  testing::WriteFile(bin, testing::BuildPeWithVersion({{"FileVersion", "2.6.0.1234"}}));
  const Json info = GetHostInfo(bin);
  // Also shows that "workgroup_name", though assigned twice, appears once and in first place.
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"workgroup_name", "local_username", "computer_name", "domain_name",
                                                  "username_at_domain", "bios_infos", "uuid", "kavoget_version", "ipv4",
                                                  "ipv6", "mac_addresses"}));
  EXPECT_EQ(info["computer_name"], GetComputerName());
  EXPECT_EQ(info["username_at_domain"], GetUserAtDomain());
  EXPECT_TRUE(info["bios_infos"].is_object());
  EXPECT_TRUE(LooksLikeUuid(info["uuid"].get<std::string>())) << info["uuid"];
  EXPECT_EQ(info["kavoget_version"], "2.6.0.1234");
  // An empty list must still be an array, so this holds on a machine without IPv6 or network
  // hardware.
  for (const char* list : {"ipv4", "ipv6", "mac_addresses"}) EXPECT_TRUE(info[list].is_array()) << list;

  // A path to a missing file gives an empty version, not an exception.
  EXPECT_EQ(GetHostInfo(dir / "missing.bin")["kavoget_version"], "");
}

TEST(HostInfoTest, VersionOfTheBinaryInTheBaseFolder) {
  TempDir base;
  testing::WriteFile(base / "kavo-get.bin", testing::BuildPeWithVersion({{"FileVersion", "2.6.1.77"}}));
  // The base folder is process-wide. The first reset drops what an earlier test left; the one
  // after the call keeps later tests from using a folder that goes away with this test.
  ResetPathsStateForTests();
  SetKavoBaseDir(base.str());
  const Json info = GetHostInfo();
  ResetPathsStateForTests();
  EXPECT_EQ(info["kavoget_version"], "2.6.1.77");
  // Twelve assignments give eleven members, because one name is set twice.
  EXPECT_EQ(info.size(), 11u);
}

TEST(HostInfoTest, NetworkAddresses) {
  const NetworkAddresses addresses = ListNetworkAddresses();
  // Every network namespace has its loopback interface.
  EXPECT_NE(std::find(addresses.ipv4.begin(), addresses.ipv4.end(), "127.0.0.1"), addresses.ipv4.end());
  for (const std::string& mac : addresses.mac_addresses) {
    // Two or more lower-case byte pairs: the length is left open because not every kind of
    // interface has a six-byte address.
    EXPECT_TRUE(std::regex_match(mac, std::regex("[0-9a-f]{2}(:[0-9a-f]{2})+"))) << mac;
    // The loopback interface is up but has an all-zero address, so this fails if the filter in
    // ListNetworkAddresses is lost.
    EXPECT_NE(mac, "00:00:00:00:00:00");
  }
  // A "%" would start a scope suffix, as in "fe80::1%eth0"; the list holds plain addresses.
  for (const std::string& ip : addresses.ipv6) EXPECT_EQ(ip.find('%'), std::string::npos) << ip;
}

// The steps build on each other: files are added to the same root one at a time, so each call
// shows which source wins at that point.
TEST(HostInfoTest, MachineUuidFallbacks) {
  TempDir root;
  // No machine-id file exists yet, so the value can only come from the first argument, raised to
  // upper case.
  EXPECT_EQ(MachineUuidFrom("4c4c4544-0042-3510-8052-b4c04f564433", root.str()),
            "4C4C4544-0042-3510-8052-B4C04F564433");

  // Without firmware uuid (or with a placeholder one) the machine id serves.
  testing::WriteFile(root / "var/lib/dbus/machine-id", "ffeeddccbbaa99887766554433221100\n");
  // Only the second file of the search order exists here, so the lookup has to get past the
  // missing etc/machine-id.
  EXPECT_EQ(MachineUuidFrom("", root.str()), "FFEEDDCC-BBAA-9988-7766-554433221100");
  // Now both files exist with different ids, and the one under etc must win.
  testing::WriteFile(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(MachineUuidFrom("", root.str()), "01234567-89AB-CDEF-0123-456789ABCDEF");
  // The two placeholder forms, all zeros here and all F below, have the right length but must be
  // passed over like an empty text.
  EXPECT_EQ(MachineUuidFrom("00000000-0000-0000-0000-000000000000", root.str()),
            "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(MachineUuidFrom("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", root.str()),
            "01234567-89AB-CDEF-0123-456789ABCDEF");

  TempDir empty;
  // The text is 13 characters long, not 32 hex digits, so the file is skipped and the uuid comes
  // from the host name.
  testing::WriteFile(empty / "etc/machine-id", "uninitialized\n");
  const std::string derived = MachineUuidFrom("", empty.str());
  EXPECT_TRUE(LooksLikeUuid(derived)) << derived;
  // A second call must repeat the derived value: it depends on the host name alone, not on time or
  // chance.
  EXPECT_EQ(MachineUuidFrom("", empty.str()), derived);

  // The real machine's uuid is not known in advance, so only its form and its stability are
  // checked.
  EXPECT_TRUE(LooksLikeUuid(MachineUuid()));
  EXPECT_EQ(MachineUuid(), MachineUuid());
}

TEST(HostInfoTest, PEFileVersion) {
  TempDir dir;
  // The spaces around the version are deliberate: the text must come back as stored, untrimmed.
  testing::WriteFile(dir / "setup.exe",
                     testing::BuildPeWithVersion({{"ProductName", "Agent"}, {"FileVersion", " 2.5.1 "}}));
  EXPECT_EQ(GetPEFileVersion(dir / "setup.exe"), " 2.5.1 ");
  testing::WriteFile(dir / "plain.txt", "not an executable");
  // A file that is no PE file and a missing file look the same to the caller: both give an empty
  // text.
  EXPECT_EQ(GetPEFileVersion(dir / "plain.txt"), "");
  EXPECT_EQ(GetPEFileVersion(dir / "missing.exe"), "");
}

TEST(HostInfoTest, PythonCryptographyEnvironment) {
  // Starting from "0" shows that the call replaces an existing value and does not only fill in a
  // missing one.
  ScopedEnv restore("CRYPTOGRAPHY_OPENSSL_NO_LEGACY", "0");
  SetPythonCryptographyEnv("/unused");
  ASSERT_NE(std::getenv("CRYPTOGRAPHY_OPENSSL_NO_LEGACY"), nullptr);
  EXPECT_STREQ(std::getenv("CRYPTOGRAPHY_OPENSSL_NO_LEGACY"), "1");
}

TEST(HostInfoTest, BootTime) {
  const int64_t boot = GetBootupTimeMs();
  EXPECT_EQ(boot, BootTimeMs());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_GT(boot, 0);
  EXPECT_LE(boot, now);
  EXPECT_EQ(GetBootupTimeMs(), boot);

  // The next five checks pin the tolerance on both sides: 0 and 5000 ms away is the same boot,
  // 5001 ms away is another.
  EXPECT_FALSE(HasRebootedSince(boot));
  EXPECT_FALSE(HasRebootedSince(boot + 5000));
  EXPECT_FALSE(HasRebootedSince(boot - 5000));
  EXPECT_TRUE(HasRebootedSince(boot + 5001));
  EXPECT_TRUE(HasRebootedSince(boot - 5001));
  // Zero is the start of 1970, far more than 5000 ms before any real boot time.
  EXPECT_TRUE(HasRebootedSince(0));
  // Subtracting the smallest value from a positive boot time overflows, which must be reported as
  // a reboot.
  EXPECT_TRUE(HasRebootedSince(std::numeric_limits<int64_t>::min()));
  // This subtraction does not overflow: it gives a huge negative number, so the lower bound of the
  // tolerance decides.
  EXPECT_TRUE(HasRebootedSince(std::numeric_limits<int64_t>::max()));
}

TEST(PortProbeTest, ListeningAndRefusedPorts) {
  LoopbackPort listening(LoopbackPort::Mode::kListening);
  LoopbackPort refusing(LoopbackPort::Mode::kRefusing);
  EXPECT_TRUE(IsPortInUse("127.0.0.1", listening.port(), 1000));
  // The same listener reached through a name, so resolution is part of the check.
  EXPECT_TRUE(IsPortInUse("localhost", listening.port(), 1000));
  EXPECT_FALSE(IsPortInUse("127.0.0.1", refusing.port(), 1000));
  // An empty host and the port numbers below, outside 0 to 65535, must give false without raising.
  EXPECT_FALSE(IsPortInUse("", listening.port(), 1000));
  EXPECT_FALSE(IsPortInUse("127.0.0.1", -1, 1000));
  EXPECT_FALSE(IsPortInUse("127.0.0.1", 70000, 1000));
}

TEST(PortProbeTest, FindFreeLocalPort) {
  LoopbackPort listening(LoopbackPort::Mode::kListening);
  LoopbackPort refusing(LoopbackPort::Mode::kRefusing);
  // A range of one port: only that port can be picked.
  EXPECT_EQ(FindFreeLocalPort(listening.port(), listening.port() + 1, 500), 0);
  // The only possible pick refuses connections, so it counts as free and is returned on the first
  // try.
  EXPECT_EQ(FindFreeLocalPort(refusing.port(), refusing.port() + 1, 500), refusing.port());
  // An empty range gives 0 before any probe is made.
  EXPECT_EQ(FindFreeLocalPort(refusing.port(), refusing.port(), 500), 0);
}

TEST(PortProbeTest, FirstReachableAddress) {
  LoopbackPort listening(LoopbackPort::Mode::kListening);
  LoopbackPort refusing(LoopbackPort::Mode::kRefusing);
  // The listener is bound to 127.0.0.1 only: other loopback addresses refuse.
  EXPECT_EQ(FirstReachableAddress({"127.0.0.2", "", "127.0.0.1"}, listening.port(), 2000), "127.0.0.1");
  // The result is the numeric address that answered, not the name that was asked for.
  EXPECT_EQ(FirstReachableAddress({"localhost"}, listening.port(), 2000), "127.0.0.1");
  // Every host refuses here, and the list below is empty; both give an empty text.
  EXPECT_EQ(FirstReachableAddress({"127.0.0.1", "127.0.0.2"}, refusing.port(), 2000), "");
  EXPECT_EQ(FirstReachableAddress({}, listening.port(), 2000), "");
}

// Listeners on several loopback addresses sharing one port number, each in
// its own mode.
class PortOnAddresses {
 public:
  // The first listener is asked for port 0, and the port it reports is then requested on each
  // further address, so all end up on the same number. A clash on a later address throws and
  // starts the whole set again.
  explicit PortOnAddresses(const std::vector<std::pair<std::string, LoopbackPort::Mode>>& listeners) {
    // The port picked on the first address may be taken on another: retry.
    for (int attempt = 0;; ++attempt) {
      try {
        // Closes the listeners of a failed attempt before new ones are opened.
        ports_.clear();
        uint16_t port = 0;
        for (const auto& [address, mode] : listeners) {
          ports_.push_back(std::make_unique<LoopbackPort>(mode, address, port));
          port = ports_.back()->port();
        }
        return;
      } catch (const std::runtime_error&) {
        // Attempts count from 0, so the fifth failure is passed on to the test.
        if (attempt == 4) throw;
      }
    }
  }
  // All listeners share one number, so the first can speak for them. The list given to the
  // constructor must not be empty.
  int port() const { return ports_.front()->port(); }

 private:
  std::vector<std::unique_ptr<LoopbackPort>> ports_;
};

// Makes "localhost" resolve to the given addresses, in this order, for the
// life of the object.
class ScopedLocalhost {
 public:
  // The resolver is replaced for the whole process, so two of these objects must not overlap: the
  // end of one removes the other's addresses as well. The lambda holds its own copy of the list
  // because it is called after the constructor has returned.
  explicit ScopedLocalhost(std::vector<std::string> addresses) {
    SetTcpResolverForTesting([addresses](const std::string& host, const PeerDeadline& deadline, std::string& error) {
      if (host == "localhost") return addresses;
      return ResolveTcpAddresses(host, deadline, error);
    });
  }
  ~ScopedLocalhost() { SetTcpResolverForTesting(nullptr); }
  // A copy's destructor would remove the resolver while the first object still needs it.
  ScopedLocalhost(const ScopedLocalhost&) = delete;
  ScopedLocalhost& operator=(const ScopedLocalhost&) = delete;
};

TEST(PortProbeTest, EveryAddressOfANameIsTriedInTheResolversOrder) {
  using Mode = LoopbackPort::Mode;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Mode>> listeners;  // "localhost" resolves to these, in this order
    std::string reached;                                  // "" when none
    // Long enough for the cases in which an address answers. The case where nothing answers sets
    // 300, since each of its probes has to wait the time out.
    int timeout_ms = 2000;
  };
  const Case cases[] = {
      {"a standard Debian machine: ::1 first, the service on 127.0.0.1 only",
       {{"::1", Mode::kRefusing}, {"127.0.0.1", Mode::kListening}},
       "127.0.0.1"},
      {"the service on ::1 only", {{"127.0.0.1", Mode::kRefusing}, {"::1", Mode::kListening}}, "::1"},
      {"both listen: the first in the resolver's order",
       {{"::1", Mode::kListening}, {"127.0.0.1", Mode::kListening}},
       "::1"},
      {"the first address drops the connection request: the next is tried within the same time-out",
       {{"::1", Mode::kUnanswered}, {"127.0.0.1", Mode::kListening}},
       "127.0.0.1"},
      {"three addresses, the last answers",
       {{"::1", Mode::kUnanswered}, {"127.0.0.2", Mode::kRefusing}, {"127.0.0.1", Mode::kListening}},
       "127.0.0.1"},
      {"every address refuses", {{"::1", Mode::kRefusing}, {"127.0.0.1", Mode::kRefusing}}, ""},
      {"nothing answers within the time-out",
       {{"::1", Mode::kUnanswered}, {"127.0.0.1", Mode::kUnanswered}},
       "",
       300},
  };
  const bool ipv6 = testing::LoopbackAddressUsable("::1");
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.what);
    std::vector<std::string> addresses;
    for (const auto& listener : c.listeners) addresses.push_back(listener.first);
    if (!ipv6 && std::count(addresses.begin(), addresses.end(), "::1")) continue;  // no IPv6 loopback here
    // The listeners are opened before the name is redirected to them. Both objects last for one
    // round, so the next case starts with neither the old ports nor the old resolver.
    PortOnAddresses ports(c.listeners);
    ScopedLocalhost localhost(addresses);
    // An empty `reached` means that no address accepts, so the port must count as not in use.
    EXPECT_EQ(IsPortInUse("localhost", ports.port(), c.timeout_ms), !c.reached.empty());
    EXPECT_EQ(FirstReachableAddress({"localhost"}, ports.port(), c.timeout_ms), c.reached);
    // Hosts are raced against each other, each with all its addresses.
    EXPECT_EQ(FirstReachableAddress({"127.0.0.3", "localhost"}, ports.port(), c.timeout_ms), c.reached);
  }
}

TEST(PortProbeTest, ServiceOnOneAddressOfTheRealLocalhost) {
  // Whatever this machine's hosts file gives for "localhost" (127.0.0.1,
  // ::1, or both in either order), a service on any one of its addresses
  // is found through the name.
  std::string error;
  const std::vector<std::string> addresses = ResolveTcpAddresses("localhost", PeerDeadline(), error);
  // Without this stop an empty list would skip the loop and the test would pass without checking
  // anything.
  ASSERT_FALSE(addresses.empty()) << "localhost does not resolve: " << error;
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    // The hosts file may list an address that cannot be used here, such as ::1 with IPv6 switched
    // off.
    if (!testing::LoopbackAddressUsable(address)) continue;
    // Listens on this one address only, so the check below can expect exactly this address back.
    LoopbackPort listening(LoopbackPort::Mode::kListening, address);
    EXPECT_TRUE(IsPortInUse("localhost", listening.port(), 2000));
    EXPECT_EQ(FirstReachableAddress({"localhost"}, listening.port(), 2000), address);
  }
}

TEST(NetworkNamesTest, ValidHostNames) {
  struct Case {
    const char* name;
    bool netbios;
    bool valid;
  };
  // The long names have 15 and 16 letters: the first just fits the NetBIOS rule, the second is
  // valid only without it. A dot is refused, so the function accepts a single label and not a full
  // domain name; the last entry holds UTF-8 bytes outside ASCII.
  const Case cases[] = {
      {"pc-01", true, true},
      {"ABCDEFGHIJKLMNO", true, true},
      {"ABCDEFGHIJKLMNOP", true, false},
      {"ABCDEFGHIJKLMNOP", false, true},
      {"-pc", false, false},
      {"pc-", false, false},
      {"pc_01", false, false},
      {"pc.example", false, false},
      {"", false, false},
      {"p\xc3\xa9", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidHostName(c.name, c.netbios), c.valid) << c.name << " " << c.netbios;
}

TEST(NetworkNamesTest, AddressesInNetworks) {
  struct Case {
    const char* address;
    const char* network;
    bool inside;
  };
  // With /0 the mask is empty and every IPv4 address is inside. The prefixes 33 and "x" are
  // refused by ParsePrefix, which makes the answer false even though the addresses would match
  // under /8. An IPv4 address is never inside an IPv6 network.
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.0/24", true},
      {"192.168.2.1", "192.168.1.0/24", false},
      {"192.168.1.20", "192.168.1.20", true},
      {"192.168.1.20", "192.168.1.21", false},
      {"10.200.3.4", "10.0.0.0/8", true},
      {"10.200.3.4", "0.0.0.0/0", true},
      {"10.200.3.4", "10.0.0.0/33", false},
      {"10.200.3.4", "10.0.0.0/x", false},
      {"fe80::1", "fe80::/64", true},
      {"fe81::1", "fe80::/64", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"192.168.1.20", "fe80::/64", false},
      {"not an address", "192.168.1.0/24", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIpInNetwork(c.address, c.network), c.inside) << c.address << " " << c.network;
}

TEST(NetworkNamesTest, NetworkAddresses) {
  struct Case {
    const char* text;
    bool network;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true},
      {"10.0.0.1/8", false},
      {"192.168.1.0/24", true},
      {"192.168.1.128/25", true},
      {"192.168.1.64/25", false},
      {"10.0.0.0", false},
      {"10.0.0.0/40", false},
      {"fe80::/64", true},
      {"fe80::1/64", true},
      {"zz::/64", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNetworkAddress(c.text), c.network) << c.text;
}

TEST(HostTagsTest, DistributionFamily) {
  TempDir debian;
  testing::WriteFile(debian / "etc/debian_version", "12.5\n");
  // Both marker files exist, so this shows that the Debian one is looked at first.
  testing::WriteFile(debian / "etc/redhat-release", "should not win\n");
  const LinuxBaseInfo debian_info = DetectLinuxBase(debian.str());
  EXPECT_EQ(debian_info.base, LinuxBase::lbDebianBased);
  // The release text keeps its newline: the file content is not trimmed.
  EXPECT_EQ(debian_info.release, "12.5\n");

  TempDir redhat;
  testing::WriteFile(redhat / "etc/redhat-release", "Rocky Linux release 9.3\n");
  EXPECT_EQ(DetectLinuxBase(redhat.str()).base, LinuxBase::lbRedhatBased);

  TempDir other;
  // A root without marker files gives lbUnset, not lbUnknown.
  EXPECT_EQ(DetectLinuxBase(other.str()).base, LinuxBase::lbUnset);

  EXPECT_EQ(LinuxBaseTag(LinuxBase::lbDebianBased), "debian_based");
  EXPECT_EQ(LinuxBaseTag(LinuxBase::lbRedhatBased), "redhat_based");
  EXPECT_EQ(LinuxBaseTag(LinuxBase::lbUnknown), "unknown");
  EXPECT_EQ(LinuxBaseTag(LinuxBase::lbUnset), "unset");
}

TEST(HostTagsTest, CustomTagsThenSystemTags) {
  StringArray expected = {"office", "floor2", "linux", "unix"};
  const LinuxBase base = DetectLinuxBase("/").base;
  // The expected list follows the machine the test runs on. DetectLinuxBase gives either lbUnset
  // or one of the two known families, so this test agrees with the one in GetHostTags.
  if (base != LinuxBase::lbUnset) expected.emplace_back(LinuxBaseTag(base));
  EXPECT_EQ(GetHostTags({"office", "floor2"}), expected);
  KavoSettings settings;
  settings.custom_tags = {"office", "floor2"};
  EXPECT_EQ(GetHostTags(settings), expected);
  // The type is spelled out because a bare {} could also stand for a KavoSettings and leave the
  // overload unclear.
  EXPECT_EQ(GetHostTags(StringArray{}).front(), "linux");
}

// Whatever name is asked for, the answer is an empty text and not an error, so callers can treat
// it as not installed.
TEST(HostTagsTest, NoRegistryOnThisPlatform) {
  EXPECT_EQ(GetAppPathFromRegistry("kavo-get.exe"), "");
  EXPECT_EQ(GetUninstallLocation("KAVO_is1"), "");
}

}  // namespace
}  // namespace kavo
