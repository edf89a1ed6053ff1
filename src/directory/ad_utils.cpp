#include "directory/ad_utils.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include "base/ip_address.h"
#include "packaging/crypto.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "resources/cli_messages.h"

namespace kavo {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// The address of `host`, nullopt when it gives none.
std::optional<uint32_t> ResolveIPv4(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (IsValidIPv4(host)) return StrToIPv4(host).value;
  if (EqualsNoCase(host, "localhost")) return 0x7F000001u;
  // Numbers and dots that are no dotted address ("10.1", "1.2.3.4.5") are
  // not names: the resolver would read some of them as short forms.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  const std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  return ntohl(address->sin_addr.s_addr);
}

}  // namespace

std::string NewMachinePassword() { return RandomBytes(kMachinePasswordLength); }

bool HostInSubnet(std::string_view host, std::string_view subnet) {
  const size_t slash = subnet.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view prefix_text = subnet.substr(slash + 1);
  int prefix = 0;
  if (!ParseDecimal(prefix_text, prefix)) throw EConvertError(FormatStr(kRsInvalidInteger, prefix_text));
  if (prefix < 0 || prefix > 32) return false;
  const std::optional<uint32_t> network = ResolveIPv4(subnet.substr(0, slash));
  const std::optional<uint32_t> address = ResolveIPv4(host);
  if (!network || !address) return false;
  const IPv4 mask = IPv4PrefixToMask(prefix);
  return (IPv4(*network) & mask) == (IPv4(*address) & mask);
}

uint32_t HostToIPv4(std::string_view host) { return ResolveIPv4(host).value_or(0); }

}  // namespace kavo
