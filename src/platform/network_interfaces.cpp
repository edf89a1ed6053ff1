/*
 * Describes the machine's network interfaces by joining three sources: the files below
 * /sys/class/net, the default gateways in /proc/net/route and the addresses a netlink dump
 * returns. ReadNetworkSnapshot fetches the addresses and hands them to ReadNetworkSnapshotUnder,
 * which reads and sorts the interfaces, then adds gateways by name and addresses by interface
 * index. CachedNetworkSnapshot keeps one result in the process-wide CacheState until a flush; the
 * same mutex guards the address source a test can install. The list, search and JSON functions
 * work on a finished snapshot, while LocalAddressToReach asks the kernel through a connected UDP
 * socket.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/load_once.h"
#include "platform/log_file.h"
#include "platform/name_lookup.h"
#include "platform/system_files.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;

// `bytes` must hold the address in network order, 4 bytes for AF_INET and 16 for AF_INET6:
// inet_ntop reads that many without knowing the caller's size. The buffer fits the longest IPv6
// text; a family inet_ntop does not know gives "".
std::string AddressText(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

std::string IPv4MaskText(int prefix_length) {
  const uint32_t mask = prefix_length <= 0 ? 0 : prefix_length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length);
  const uint32_t network_order = htonl(mask);
  return AddressText(AF_INET, &network_order);
}

// Absent text and text that is no number both give the fallback, so a caller cannot tell the two
// apart.
template <typename T>
T ValueOr(const std::optional<std::string>& text, T fallback) {
  T value{};
  if (!text || !ParseDecimal(*text, value)) return fallback;
  return value;
}

// "0x1003" as /sys writes the flags.
unsigned HexValueOr(const std::optional<std::string>& text, unsigned fallback) {
  if (!text) return fallback;
  std::string_view digits = *text;
  // from_chars does not accept a "0x" prefix: it would stop at the "x" having read just the 0, and
  // the check below would then reject the text for its unread rest.
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() ? value : fallback;
}

// A member of the device's uevent file ("DEVTYPE=wlan").
std::string UeventValue(const std::string& folder, std::string_view key) {
  const std::optional<std::string> uevent = ReadSystemFile(folder + "/uevent", 65536);
  if (!uevent) return {};
  size_t start = 0;
  while (start < uevent->size()) {
    size_t end = uevent->find('\n', start);
    if (end == std::string::npos) end = uevent->size();
    const std::string_view line = std::string_view(*uevent).substr(start, end - start);
    // The size test comes first so that line[key.size()] stays inside the line. Asking for "="
    // right after the key keeps "DEVTYPE" from matching a longer key that merely begins with it.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    start = end + 1;
  }
  return {};
}

// Looks at the entry itself without following a link, so a link whose target is gone still counts.
// A path that cannot be examined counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The name the link `path` points to ends with: the driver of a device.
std::string LinkTargetName(const std::string& path) {
  std::error_code ec;
  // Reads the text of the link, not the target: a link ending in "drivers/e1000e" gives "e1000e".
  // A device without a driver link ends in the error branch and gives "".
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? std::string() : target.filename().string();
}

// GRE over IPv6, which glibc's header does not name.
constexpr unsigned kArpHardwareIp6Gre = 823;

// The order of the tests decides the answer, because the hardware type alone is too coarse: Wi-Fi
// and tap devices report ARPHRD_ETHER like a wired card. They are therefore picked out by their
// device type or files first, and what is left of ARPHRD_ETHER is split by the "device" entry,
// which a bridge or veth pair lacks.
MacAddressKind KindOf(const std::string& folder, unsigned type, bool loopback, const std::string& device_type) {
  if (loopback || type == ARPHRD_LOOPBACK) return MacAddressKind::makSoftware;
  if (device_type == "wlan" || Exists(folder + "/wireless") || Exists(folder + "/phy80211"))
    return MacAddressKind::makWifi;
  if (device_type == "wwan" || type == ARPHRD_RAWIP) return MacAddressKind::makCellular;
  if (type == ARPHRD_PPP) return MacAddressKind::makPpp;
  if (Exists(folder + "/tun_flags") || device_type == "wireguard" || type == ARPHRD_TUNNEL ||
      type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT || type == ARPHRD_IPGRE || type == kArpHardwareIp6Gre ||
      type == ARPHRD_NONE)
    return MacAddressKind::makTunnel;
  if (type == ARPHRD_ETHER) return Exists(folder + "/device") ? MacAddressKind::makEthernet : MacAddressKind::makSoftware;
  return MacAddressKind::makUndefined;
}

std::optional<MacAddress> ReadInterface(const std::string& folder, const std::string& name) {
  MacAddress interface;
  interface.name = name;
  // /sys/class/net can also hold plain files, such as bonding_masters. Nothing can be read below
  // those, so the index falls back to 0 and the entry is dropped; real indexes start at 1.
  interface.ifindex = ValueOr<int>(ReadSystemValue(folder + "/ifindex"), 0);
  if (interface.ifindex <= 0) return std::nullopt;  // not an interface folder
  interface.address = AsciiLowerText(ReadSystemValue(folder + "/address").value_or(""));
  interface.mtu = ValueOr<int>(ReadSystemValue(folder + "/mtu"), 0);
  // The kernel reports -1 for a link whose speed it does not know; that and an unreadable file
  // both become 0.
  interface.speed = std::max(0, ValueOr<int>(ReadSystemValue(folder + "/speed"), 0));
  const unsigned flags = HexValueOr(ReadSystemValue(folder + "/flags"), 0);
  const unsigned type = ValueOr<unsigned>(ReadSystemValue(folder + "/type"), 0);
  interface.loopback = (flags & IFF_LOOPBACK) != 0;
  const std::string operstate = ReadSystemValue(folder + "/operstate").value_or("unknown");
  // IFF_UP says only that the interface was switched on, so a state that reports no working link
  // overrules it. "unknown" must count as up: loopback and many tunnel devices report it while
  // they work, and a missing operstate file is treated likewise.
  interface.up = (flags & IFF_UP) != 0 && operstate != "down" && operstate != "lowerlayerdown" &&
                 operstate != "notpresent";
  const std::string alias = ReadSystemValue(folder + "/ifalias").value_or("");
  interface.friendly_name = alias.empty() ? name : alias;
  const std::string device_type = UeventValue(folder, "DEVTYPE");
  interface.adapter_name = LinkTargetName(folder + "/device/driver");
  if (interface.adapter_name.empty()) interface.adapter_name = device_type;
  interface.kind = KindOf(folder, type, interface.loopback, device_type);
  return interface;
}

// Fills the address members of each interface from its addresses.
void JoinAddresses(NetworkSnapshot& snapshot) {
  for (MacAddress& interface : snapshot.interfaces) {
    const InterfaceAddress* first_v4 = nullptr;
    const InterfaceAddress* first_v6 = nullptr;
    // The pointers lead into snapshot.addresses, which this loop leaves alone; it writes to the
    // interfaces only. The first address of each family wins, so further ones are found through
    // AddressesOf but not shown in `ip`.
    for (const InterfaceAddress* address : snapshot.AddressesOf(interface.ifindex)) {
      if (address->family == AF_INET && first_v4 == nullptr) first_v4 = address;
      if (address->family == AF_INET6 && first_v6 == nullptr) first_v6 = address;
    }
    if (first_v4 != nullptr) {
      interface.ip = first_v4->ip;
      interface.netmask = IPv4MaskText(first_v4->prefix_length);
      interface.broadcast = first_v4->broadcast;
    } else if (first_v6 != nullptr) {
      interface.ip = first_v6->ip;
    }
  }
}

// Decodes one RTM_NEWADDR message; nullopt for another family.
std::optional<InterfaceAddress> DecodeAddressMessage(const nlmsghdr* header) {
  // The caller has already checked that the message is long enough for an ifaddrmsg; the
  // attributes behind it are bounded by RTA_OK.
  const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
  if (message->ifa_family != AF_INET && message->ifa_family != AF_INET6) return std::nullopt;
  const size_t address_size = message->ifa_family == AF_INET ? 4 : 16;
  InterfaceAddress address;
  address.ifindex = static_cast<int>(message->ifa_index);
  address.family = message->ifa_family;
  address.prefix_length = message->ifa_prefixlen;
  // The header's flags field has 8 bits. Where the kernel also sends IFA_FLAGS, its 32-bit value
  // replaces this one below.
  uint32_t flags = message->ifa_flags;
  const void* local = nullptr;
  const void* peer = nullptr;
  int length = static_cast<int>(IFA_PAYLOAD(header));
  for (const rtattr* attribute = IFA_RTA(message); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    const size_t payload = RTA_PAYLOAD(attribute);
    switch (attribute->rta_type) {
      case IFA_LOCAL:
        // An attribute of another size is passed over, since AddressText would read the family's
        // full 4 or 16 bytes from it.
        if (payload == address_size) local = RTA_DATA(attribute);
        break;
      case IFA_ADDRESS:
        if (payload == address_size) peer = RTA_DATA(attribute);
        break;
      case IFA_BROADCAST:
        if (payload == 4 && address.family == AF_INET) address.broadcast = AddressText(AF_INET, RTA_DATA(attribute));
        break;
      case IFA_FLAGS:
        if (payload == sizeof(uint32_t)) std::memcpy(&flags, RTA_DATA(attribute), sizeof flags);
        break;
      default:
        break;
    }
  }
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
  const void* own = local != nullptr ? local : peer;
  // IPv6 addresses usually come with IFA_ADDRESS alone, which is then the interface's own. With
  // neither attribute there is nothing to show, and the message is dropped.
  if (own == nullptr) return std::nullopt;
  address.ip = AddressText(address.family, own);
  address.permanent = (flags & IFA_F_PERMANENT) != 0;
  return address;
}

// Sends one dump request and collects RTM_NEWADDR messages until NLMSG_DONE. The reply may span
// several datagrams, each holding several messages, hence the two nested loops. A socket error, a
// time-out or a refusal throws, and the addresses gathered so far are lost with it.
std::vector<InterfaceAddress> NetlinkAddresses() {
  UniqueFd socket_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket_fd.valid()) throw Exception("Unable to open the routing socket: " + ErrnoText(errno));
  // The kernel answers at once; the time-out only guards against a kernel
  // that never does.
  const timeval timeout{2, 0};
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    ifaddrmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // AF_UNSPEC asks for the addresses of all families in one dump; DecodeAddressMessage keeps the
  // IPv4 and IPv6 ones.
  request.message.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    throw Exception("Unable to ask the routing socket for the addresses: " + ErrnoText(errno));

  std::vector<InterfaceAddress> addresses;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t received = ::recv(socket_fd.get(), buffer, sizeof buffer, 0);
    if (received < 0) {
      // A signal that interrupts the wait loses no data, so the read is simply repeated. A
      // time-out arrives as another errno and throws.
      if (errno == EINTR) continue;
      throw Exception("Unable to read the addresses from the routing socket: " + ErrnoText(errno));
    }
    if (received == 0) break;
    const auto length = static_cast<size_t>(received);
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
      // A length below the header's own size would stall the walk, and one beyond the received
      // bytes would lead outside the buffer; either ends this datagram. The loop condition keeps
      // offset at or below length, so the subtraction cannot wrap.
      if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > length - offset) break;
      // Advance before the checks that follow, so that each `continue` moves on to the next
      // message. Messages start at 4-byte boundaries: one of 77 bytes moves the offset by 80.
      offset += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (header->nlmsg_type == NLMSG_DONE) return addresses;
      if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel sends the error as a negated errno value, so the sign is turned back for the
        // text.
        throw Exception("The routing socket refused to list the addresses: " + ErrnoText(-error->error));
      }
      if (header->nlmsg_type != RTM_NEWADDR || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      if (std::optional<InterfaceAddress> address = DecodeAddressMessage(header))
        addresses.push_back(std::move(*address));
    }
  }
  return addresses;
}

// The mutex guards both members. A snapshot is const once stored, so a caller that has copied the
// pointer reads it without the lock.
struct CacheState {
  ForkSafeMutex mutex;
  std::shared_ptr<const NetworkSnapshot> snapshot;
  std::function<std::vector<InterfaceAddress>()> test_source;
};

// Allocated once and not destroyed, so a thread still running while the program exits does not
// meet a dead mutex.
CacheState& Cache() {
  static auto* state = new CacheState();
  return *state;
}

// Made as the program starts (ForkSafeMutex): the peer cache reads it on a
// download's thread, without the interpreter's lock.
[[maybe_unused]] const bool kCacheMadeAtStart = (Cache(), true);

// "aa-bb-..." or "AA:BB:..." as the comparable "aa:bb:...".
std::string NormalizedHardwareAddress(std::string_view text) {
  std::string normal = AsciiLowerText(text);
  std::replace(normal.begin(), normal.end(), '-', ':');
  return normal;
}

}  // namespace

bool MacAddress::HasNoHardwareAddress() const {
  return address.empty() || address.find_first_not_of("0:") == std::string::npos;
}

std::vector<const InterfaceAddress*> NetworkSnapshot::AddressesOf(int ifindex) const {
  std::vector<const InterfaceAddress*> found;
  for (const InterfaceAddress& address : addresses)
    if (address.ifindex == ifindex) found.push_back(&address);
  return found;
}

// Malformed, short and non-default lines are skipped one by one and do not spoil the rest. The
// result is ordered by metric, not by table order, and names each interface once.
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(std::string_view route_table) {
  struct Route {
    std::string interface;
    std::string gateway;
    unsigned metric;
  };
  std::vector<Route> routes;
  size_t start = route_table.find('\n');  // the first line names the columns
  while (start != std::string_view::npos && start < route_table.size()) {
    // `start` stands on the line break before the row, so this steps onto its first character. For
    // text without a line break find gave npos and the loop is not entered.
    ++start;
    size_t end = route_table.find('\n', start);
    if (end == std::string_view::npos) end = route_table.size();
    const std::string_view line = route_table.substr(start, end - start);
    start = end;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    std::vector<std::string_view> columns;
    size_t at = 0;
    while (at < line.size() && columns.size() < 8) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      const size_t from = at;
      while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
      if (at > from) columns.push_back(line.substr(from, at - from));
    }
    // The mask is the eighth column, so a row with fewer cannot be judged; later columns are not
    // collected at all.
    if (columns.size() < 8) continue;
    uint32_t destination = 0, gateway = 0, flags = 0, mask = 0;
    unsigned metric = 0;
    auto hex = [](std::string_view text, uint32_t& out) {
      // Accepts the column only when all of it is hexadecimal and fits 32 bits: "01XX000A" stops
      // at the first X and drops the row.
      const auto [end_ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
      return ec == std::errc() && end_ptr == text.data() + text.size();
    };
    if (!hex(columns[1], destination) || !hex(columns[2], gateway) || !hex(columns[3], flags) ||
        !hex(columns[7], mask) || !ParseDecimal(columns[6], metric))
      continue;
    constexpr uint32_t kRouteUp = 0x1, kRouteGateway = 0x2;
    // A default route has destination and mask both 0; a zero destination with another mask is a
    // narrower route. Flags 0003 hold both needed bits, while 0001 is a route that is up but leads
    // straight onto the link, without a gateway.
    if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0 || (flags & kRouteGateway) == 0) continue;
    // The kernel writes the address as the hexadecimal value of the
    // 32-bit word that holds it in network order.
    routes.push_back({std::string(columns[0]), AddressText(AF_INET, &gateway), metric});
  }
  // Stable, so among routes of equal metric the one the kernel listed first stays ahead.
  std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.metric < b.metric; });
  std::vector<std::pair<std::string, std::string>> gateways;
  std::set<std::string> seen;
  // The first route seen for a name has its lowest metric, thanks to the sort. insert copies the
  // name, so it may be moved out afterwards.
  for (Route& route : routes)
    if (seen.insert(route.interface).second) gateways.emplace_back(std::move(route.interface), std::move(route.gateway));
  return gateways;
}

// Each source may fail without spoiling the others: an unreadable folder leaves the interface list
// empty but keeps the addresses, and an unreadable route table leaves the gateways "".
NetworkSnapshot ReadNetworkSnapshotUnder(const std::string& root, std::vector<InterfaceAddress> addresses) {
  NetworkSnapshot snapshot;
  snapshot.addresses = std::move(addresses);
  const std::string net = SystemPathUnder(root, "/sys/class/net");
  std::error_code ec;
  fs::directory_iterator it(net, ec), end;
  if (ec) KAVO_LOG(kDebug, "Cannot list the network interfaces in %: %", net, ec.message());
  // increment with an error code does not throw; a failure midway ends the loop and keeps the
  // interfaces read so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::optional<MacAddress> interface = ReadInterface(it->path().string(), name))
      snapshot.interfaces.push_back(std::move(*interface));
  }
  // A directory is listed in no particular order. Sorting by index makes the result repeatable and
  // settles which interface FindMacAddress meets first.
  std::sort(snapshot.interfaces.begin(), snapshot.interfaces.end(),
            [](const MacAddress& a, const MacAddress& b) { return a.ifindex < b.ifindex; });
  if (const std::optional<std::string> routes = ReadSystemFile(SystemPathUnder(root, "/proc/net/route"))) {
    for (const auto& [name, gateway] : ParseDefaultGateways(*routes)) {
      for (MacAddress& interface : snapshot.interfaces)
        if (interface.name == name) interface.gateway = gateway;
    }
  }
  JoinAddresses(snapshot);
  return snapshot;
}

std::vector<InterfaceAddress> ReadInterfaceAddresses() {
  std::function<std::vector<InterfaceAddress>()> source;
  {
    CacheState& cache = Cache();
    std::lock_guard lock(cache.mutex);
    // The function is copied under the lock and called after its release, so a slow source blocks
    // nobody and may itself use the cache.
    source = cache.test_source;
  }
  return source ? source() : NetlinkAddresses();
}

void SetInterfaceAddressSourceForTests(std::function<std::vector<InterfaceAddress>()> source) {
  CacheState& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.test_source = std::move(source);
  // The stored snapshot was built from the former source, so it goes together with it.
  cache.snapshot.reset();
}

// When the addresses cannot be read, the interfaces still come back with their names, kinds and
// gateways, but with `ip`, `netmask` and `broadcast` empty.
NetworkSnapshot ReadNetworkSnapshot() {
  std::vector<InterfaceAddress> addresses;
  try {
    addresses = ReadInterfaceAddresses();
  } catch (const Exception& e) {
    KAVO_LOG(kWarning, "Cannot list the network addresses: %", e.Message());
  }
  return ReadNetworkSnapshotUnder(SystemRoot(), std::move(addresses));
}

std::shared_ptr<const NetworkSnapshot> CachedNetworkSnapshot() {
  CacheState& cache = Cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.snapshot) return cache.snapshot;
  }
  // Read outside the lock: a slow read does not hold up a flush. Two
  // threads reading at once both keep a complete snapshot; one wins.
  auto fresh = std::make_shared<const NetworkSnapshot>(ReadNetworkSnapshot());
  std::lock_guard lock(cache.mutex);
  // Another thread may have stored a snapshot since the first check. That one is kept and
  // returned, so callers that raced still share one object.
  if (!cache.snapshot) cache.snapshot = std::move(fresh);
  return cache.snapshot;
}

// Drops only the cache's own reference: callers that hold the old snapshot keep it alive and
// unchanged.
void FlushNetworkInterfacesCache() {
  CacheState& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.snapshot.reset();
}

// Returns copies, in index order, which stay valid after the snapshot is gone.
std::vector<MacAddress> ListMacAddresses(const NetworkSnapshot& snapshot, bool up_and_down) {
  std::vector<MacAddress> list;
  for (const MacAddress& interface : snapshot.interfaces)
    if (up_and_down || interface.up) list.push_back(interface);
  return list;
}

// Goes interface by interface, trying name, alias, hardware address and IP address on each before
// the next. If a text fits two interfaces in different ways, the one with the lower index wins.
std::optional<MacAddress> FindMacAddress(const NetworkSnapshot& snapshot, std::string_view text, bool up_and_down) {
  if (text.empty()) return std::nullopt;
  const std::string hardware = NormalizedHardwareAddress(text);
  for (const MacAddress& interface : snapshot.interfaces) {
    if (!up_and_down && !interface.up) continue;
    if (interface.name == text || interface.friendly_name == text) return interface;
    // Without this guard "00:00:00:00:00:00" would find the loopback interface.
    if (!interface.HasNoHardwareAddress() && interface.address == hardware) return interface;
    // Compares text, so an IPv6 address must be written as inet_ntop writes it: "2001:db8::1"
    // matches, "2001:DB8:0::1" does not. All addresses of the interface count, not just the one in
    // `ip`.
    for (const InterfaceAddress* address : snapshot.AddressesOf(interface.ifindex))
      if (address->ip == text) return interface;
  }
  return std::nullopt;
}

Json MacAddressToJson(const MacAddress& interface) {
  Json doc = Json::object();
  doc["adapter_name"] = interface.adapter_name;
  doc["address"] = interface.address;
  doc["broadcast"] = interface.broadcast;
  doc["friendly_name"] = interface.friendly_name;
  doc["gateway"] = interface.gateway;
  doc["ifindex"] = interface.ifindex;
  doc["ip"] = interface.ip;
  // Written as a number, makEthernet as 1, so renumbering the enum changes what readers of the
  // JSON see.
  doc["kind"] = static_cast<int>(interface.kind);
  doc["mtu"] = interface.mtu;
  doc["name"] = interface.name;
  doc["netmask"] = interface.netmask;
  doc["speed"] = interface.speed;
  return doc;
}

std::string LocalAddressToReach(const std::string& host) {
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  // Any port does: a UDP connect only picks the route and source address.
  const NameLookup lookup = LookUpName(host, "9", hints);
  if (!lookup.addresses) {
    KAVO_LOG(kDebug, "Cannot resolve %: %", host, lookup.error);
    return {};
  }
  for (const addrinfo* candidate = lookup.addresses.get(); candidate != nullptr; candidate = candidate->ai_next) {
    UniqueFd fd(::socket(candidate->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A family or address the machine has no route for fails here at once, and the next candidate
    // gets its turn. The first that connects decides the answer.
    if (!fd.valid() || ::connect(fd.get(), candidate->ai_addr, candidate->ai_addrlen) != 0) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    if (local.ss_family == AF_INET)
      return AddressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
    if (local.ss_family == AF_INET6)
      return AddressText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr);
  }
  return {};
}

}  // namespace kavo
