#pragma once
// Outgoing TCP connections to names that may resolve to several addresses.
// A name often has more than one: on a standard Debian machine "localhost"
// is ::1 and 127.0.0.1, ::1 first, while many services listen on 127.0.0.1
// only. So every address is tried, in the resolver's order, all within one
// time-out: the next address of a name starts as soon as the previous one
// fails, or after a short delay while it is still unanswered (a host that
// drops packets must not use up the whole time-out), and the first
// connection to complete wins.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/peer_wait.h"

namespace kavo {

// Delay after which the next address of a name is tried while the previous
// one has not answered yet (the connection attempt delay of RFC 8305).
inline constexpr int kNextAddressDelayMs = 250;

struct TcpConnection {
  // A connected socket, non-blocking, close-on-exec.
  UniqueFd fd;
  // The numeric text of the address it connected to ("127.0.0.1", "::1").
  std::string address;
};

// Connects to `port` on each of `hosts` (names or numeric addresses) at the
// same time, each name's addresses in the resolver's order as described
// above, and gives the first connection established. nullopt when none is
// within `timeout_ms` (0 or less: only what connects at once), when every
// address refused or no name resolved, or for a port outside 0-65535; then
// `error`, when given, says for each address what happened. The names are
// looked up within `timeout_ms` too (0 or less: without a limit).
std::optional<TcpConnection> ConnectFirstReachable(const std::vector<std::string>& hosts, int port, int timeout_ms,
                                                   std::string* error = nullptr);

// Gives the numeric addresses of `host`, in the order to try them, looked
// up by `deadline`; empty with `error` set when it does not resolve.
using TcpResolver =
    std::function<std::vector<std::string>(const std::string& host, const PeerDeadline& deadline, std::string& error)>;
// The system's resolver (LookUpName: TCP, any address family).
std::vector<std::string> ResolveTcpAddresses(const std::string& host, const PeerDeadline& deadline,
                                             std::string& error);
// Makes the connections resolve names with `resolver` until called again;
// nullptr restores the system's. For tests that need a name with several
// addresses in a given order, whatever the machine's hosts file says.
void SetTcpResolverForTesting(TcpResolver resolver);

}  // namespace kavo
