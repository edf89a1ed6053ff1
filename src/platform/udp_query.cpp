/*
 * Runs a batch of UDP exchanges over non-blocking sockets, one per request, and splits host:port
 * texts. A first pass resolves, connects and sends; a second loop polls the sockets still
 * unanswered and drains those that are ready, until none is left or the wait ends. The state of a
 * request sits in a Pending at the same index as the request, and that index goes into the answer.
 * The single query is a batch of one.
 */
#include "platform/udp_query.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/name_lookup.h"
#include "platform/peer_wait.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

// Compares only the fields that name the sender. A memcmp over the whole structure could differ in
// padding or, for IPv6, in the flow label; it serves only for other families.
bool SameAddress(const sockaddr_storage& a, socklen_t a_len, const sockaddr_storage& b, socklen_t b_len) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return a_len == b_len && std::memcmp(&a, &b, a_len) == 0;
}

struct Pending {
  UniqueFd fd;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  Clock::time_point sent;
  bool done = false;
};

// A UDP socket connected to host:port; invalid when it cannot be made.
bool Open(const UdpRequest& request, const PeerDeadline& deadline, Pending& out) {
  // The first address that connects wins. Connecting a UDP socket sends nothing: it fixes the peer
  // and lets the kernel report an ICMP error on a later call. The address is copied into `out`
  // because the sender check needs it after `lookup` is gone.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  const NameLookup lookup = LookUpName(request.host, std::to_string(request.port), hints, deadline);
  if (!lookup.addresses) return false;
  addrinfo* const found = lookup.addresses.get();
  for (addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) continue;
    std::memcpy(&out.peer, a->ai_addr, a->ai_addrlen);
    out.peer_len = a->ai_addrlen;
    out.fd = std::move(fd);
    return true;
  }
  return false;
}

}  // namespace

std::vector<UdpAnswer> UdpQueryMany(const std::vector<UdpRequest>& requests, int timeout_ms, size_t max_size) {
  std::vector<Pending> pending(requests.size());
  // The names are looked up within the time-out, and the answers are
  // waited for as long again once every request went.
  const PeerDeadline lookups = PeerDeadline::After(timeout_ms);
  for (size_t i = 0; i < requests.size(); ++i) {
    Pending& p = pending[i];
    p.sent = Clock::now();
    // A request that cannot be opened or sent is marked done, so it is never polled and the rest
    // of the batch goes on.
    if (!Open(requests[i], lookups, p) ||
        send(p.fd.get(), requests[i].datagram.data(), requests[i].datagram.size(), MSG_NOSIGNAL) < 0)
      p.done = true;
  }
  std::vector<UdpAnswer> answers;
  const PeerDeadline deadline = PeerDeadline::After(timeout_ms);
  std::string buffer(max_size + 1, '\0');
  for (;;) {
    // Built anew each round from the requests not yet done; polls[k] belongs to request
    // indexes[k].
    std::vector<pollfd> polls;
    std::vector<size_t> indexes;
    for (size_t i = 0; i < pending.size(); ++i)
      if (!pending[i].done) {
        polls.push_back({pending[i].fd.get(), POLLIN, 0});
        indexes.push_back(i);
      }
    if (polls.empty() || PollPeer(polls, deadline) != PeerWaitEnd::kReady) break;
    for (size_t k = 0; k < polls.size(); ++k) {
      // POLLERR counts as ready because recvfrom must fetch the pending ICMP error.
      if (!(polls[k].revents & (POLLIN | POLLERR))) continue;
      const size_t i = indexes[k];
      Pending& p = pending[i];
      // Every datagram waiting on the socket: a wrong one must not hide
      // the right one behind it.
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        // MSG_TRUNC returns the datagram's real length even when the buffer is shorter: with
        // max_size 512, a datagram of 600 bytes gives n = 600 and is passed over.
        const ssize_t n = recvfrom(p.fd.get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
        // A drained socket ends here too, as it does not block; its request stays open and is
        // polled again.
        if (n < 0) {
          if (errno == ECONNREFUSED) p.done = true;  // nobody listens there
          break;
        }
        if (static_cast<size_t>(n) > max_size || !SameAddress(from, from_len, p.peer, p.peer_len)) continue;
        const std::string_view datagram(buffer.data(), static_cast<size_t>(n));
        // Without `accept`, the first datagram from the right peer is taken. The view points into
        // the shared buffer, which the next recvfrom overwrites.
        if (requests[i].accept && !requests[i].accept(datagram)) continue;
        answers.push_back({i, std::string(datagram),
                           std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p.sent).count()});
        p.done = true;
        break;
      }
    }
  }
  return answers;
}

std::optional<std::string> UdpQuery(const UdpRequest& request, int timeout_ms, size_t max_size) {
  std::vector<UdpAnswer> answers = UdpQueryMany({request}, timeout_ms, max_size);
  if (answers.empty()) return std::nullopt;
  return std::move(answers.front().datagram);
}

// `host` may already be written when this returns false, as for "host:0", so use the results only
// on true.
bool SplitHostPort(std::string_view text, uint16_t default_port, std::string& host, uint16_t& port) {
  text = TrimBlanksAndControls(text);
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port_text = text.substr(close + 2);
    }
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos && text.rfind(':') == colon) {
    // First and last colon are the same one here: "host:53" splits, "::1" does not.
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  } else {
    host = std::string(text);  // a bare IPv6 address keeps its colons
  }
  // "host:" and "[::1]:" also end here and get the default port.
  if (port_text.empty()) {
    port = default_port;
    return !host.empty();
  }
  uint32_t value = 0;
  if (!ParseDecimal(port_text, value) || value == 0 || value > 65535 || port_text.front() == '+') return false;
  port = static_cast<uint16_t>(value);
  return !host.empty();
}

}  // namespace kavo
