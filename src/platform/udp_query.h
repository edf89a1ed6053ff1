#pragma once
// Request and answer over UDP, for the connectionless lookups of directory
// discovery (DNS service records, CLDAP netlogon pings).
//
// Datagrams are hostile: an answer is taken only from the address and
// port the request went to (the socket is connected to them, and each
// sender is checked again), only when the caller's `accept` says it
// answers this request (message id, question), and only when it is no
// larger than `max_size`; anything else is ignored and the wait goes on
// until the time-out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

struct UdpRequest {
  std::string host;  // an address, or a name resolved once
  uint16_t port = 0;
  std::string datagram;
  std::function<bool(std::string_view answer)> accept;
};

struct UdpAnswer {
  size_t index = 0;  // of the request
  std::string datagram;
  int64_t elapsed_us = 0;  // from sending to receiving
};

// Sends every request at once and waits up to `timeout_ms` for their
// answers; returns those that came, in the order they came. A request
// whose host does not resolve (within `timeout_ms`), or that the peer
// refuses (ICMP port unreachable), simply gets no answer.
std::vector<UdpAnswer> UdpQueryMany(const std::vector<UdpRequest>& requests, int timeout_ms,
                                    size_t max_size = 65535);

// One request; nullopt without an answer within `timeout_ms`.
std::optional<std::string> UdpQuery(const UdpRequest& request, int timeout_ms, size_t max_size = 65535);

// Splits "host", "host:port", "[v6]" or "[v6]:port" (port `default_port`
// when absent); false when the port is no number from 1 to 65535.
bool SplitHostPort(std::string_view text, uint16_t default_port, std::string& host, uint16_t& port);

}  // namespace kavo
