#include "platform/tcp_connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/load_once.h"
#include "platform/name_lookup.h"
#include "platform/peer_wait.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

// A directory or peer-cache connection starts without the interpreter's
// lock, so another thread may fork while one reads the resolver: fork()
// takes the lock, and the override is made as the program starts.
// At namespace scope: a function's static of a type with a destructor is
// made under a guard, which a fork could catch taken.
constinit ForkSafeMutex g_resolver_mutex;

ForkSafeMutex& ResolverMutex() { return g_resolver_mutex; }

TcpResolver& ResolverOverride() {
  static TcpResolver resolver;
  return resolver;
}

[[maybe_unused]] const bool kResolverMadeAtStart = (ResolverOverride(), true);

TcpResolver CurrentResolver() {
  const std::lock_guard<ForkSafeMutex> lock(ResolverMutex());
  return ResolverOverride() ? ResolverOverride() : TcpResolver(ResolveTcpAddresses);
}

std::string Endpoint(const std::string& address, int port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

void Note(std::string* error, const std::string& what) {
  if (error == nullptr) return;
  if (!error->empty()) *error += "; ";
  *error += what;
}

// One name and the addresses still to try for it.
struct Candidate {
  std::vector<std::string> addresses;
  size_t next = 0;
  // The next address may start from then on (at once after a failure).
  Clock::time_point next_start;

  bool HasMore() const { return next < addresses.size(); }
};

struct Attempt {
  UniqueFd fd;
  std::string address;
  size_t candidate = 0;
};

// Starts a non-blocking connect to the numeric `address`; `connected` when
// it completed at once. An invalid fd and errno in `failure` when it failed.
UniqueFd StartConnect(const std::string& address, int port, bool& connected, int& failure) {
  connected = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const NameLookup lookup = LookUpName(address, std::to_string(port), hints);
  if (!lookup.addresses) {
    failure = EINVAL;
    return UniqueFd();
  }
  const addrinfo* found = lookup.addresses.get();
  UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
  if (!fd.valid()) {
    failure = errno;
    return fd;
  }
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) == 0) {
    connected = true;
  } else if (errno != EINPROGRESS) {
    failure = errno;
    fd.Reset();
  }
  return fd;
}

int PendingError(int fd) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno;
  return pending;
}

}  // namespace

std::vector<std::string> ResolveTcpAddresses(const std::string& host, const PeerDeadline& deadline,
                                             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const NameLookup lookup = LookUpName(host, {}, hints, deadline);
  if (!lookup.addresses) {
    error = lookup.error;
    return {};
  }
  const addrinfo* found = lookup.addresses.get();
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.emplace_back(text);
  }
  if (addresses.empty()) error = "no address";
  return addresses;
}

void SetTcpResolverForTesting(TcpResolver resolver) {
  const std::lock_guard<ForkSafeMutex> lock(ResolverMutex());
  ResolverOverride() = std::move(resolver);
}

std::optional<TcpConnection> ConnectFirstReachable(const std::vector<std::string>& hosts, int port, int timeout_ms,
                                                   std::string* error) {
  if (error) error->clear();
  if (port < 0 || port > 65535) {
    Note(error, "invalid port " + std::to_string(port));
    return std::nullopt;
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(std::max(timeout_ms, 0));
  const TcpResolver resolve = CurrentResolver();
  // The names are looked up within the time-out too (without one, "at
  // once" is no time for a lookup).
  const PeerDeadline lookups = timeout_ms > 0 ? PeerDeadline::After(timeout_ms) : PeerDeadline();
  std::vector<Candidate> candidates;
  for (const std::string& host : hosts) {
    if (host.empty()) {
      Note(error, "empty host name");
      continue;
    }
    std::string why;
    std::vector<std::string> addresses = resolve(host, lookups, why);
    if (addresses.empty())
      Note(error, "cannot resolve " + host + ": " + why);
    else
      candidates.push_back(Candidate{std::move(addresses), 0, start});
  }

  std::vector<Attempt> pending;
  while (true) {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < candidates.size(); ++i) {
      Candidate& candidate = candidates[i];
      while (candidate.HasMore() && now >= candidate.next_start) {
        const std::string& address = candidate.addresses[candidate.next++];
        bool connected = false;
        int failure = 0;
        UniqueFd fd = StartConnect(address, port, connected, failure);
        if (connected) return TcpConnection{std::move(fd), address};
        if (!fd.valid()) {
          Note(error, Endpoint(address, port) + ": " + ErrnoText(failure));
          continue;
        }
        pending.push_back(Attempt{std::move(fd), address, i});
        candidate.next_start = now + std::chrono::milliseconds(kNextAddressDelayMs);
      }
    }
    if (pending.empty()) return std::nullopt;

    // Wake up at the deadline or when the next address is due.
    Clock::time_point wake = deadline;
    for (const Candidate& candidate : candidates)
      if (candidate.HasMore()) wake = std::min(wake, candidate.next_start);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero()));
    std::vector<pollfd> fds;
    for (const Attempt& attempt : pending) fds.push_back(pollfd{attempt.fd.get(), POLLOUT, 0});
    const PeerWaitEnd waited = PollPeer(fds, PeerDeadline::After(wait.count()));
    if (waited == PeerWaitEnd::kInterrupted) {
      Note(error, "interrupted");
      return std::nullopt;
    }
    if (waited == PeerWaitEnd::kFailed) {
      Note(error, "poll: " + ErrnoText(errno));
      return std::nullopt;
    }
    const bool ready = waited == PeerWaitEnd::kReady;
    for (size_t i = 0; ready && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Attempt& attempt = pending[i];
      const int failure = PendingError(attempt.fd.get());
      if (failure == 0) return TcpConnection{std::move(attempt.fd), attempt.address};
      Note(error, Endpoint(attempt.address, port) + ": " + ErrnoText(failure));
      attempt.fd.Reset();
      candidates[attempt.candidate].next_start = Clock::now();
    }
    std::erase_if(pending, [](const Attempt& attempt) { return !attempt.fd.valid(); });
    if (Clock::now() >= deadline) {
      for (const Attempt& attempt : pending)
        Note(error, Endpoint(attempt.address, port) + ": no answer within " + std::to_string(timeout_ms) + " ms");
      // Addresses never tried count as failures of the time-out too.
      for (const Candidate& candidate : candidates)
        for (size_t i = candidate.next; i < candidate.addresses.size(); ++i)
          Note(error,
               Endpoint(candidate.addresses[i], port) + ": not tried within " + std::to_string(timeout_ms) + " ms");
      return std::nullopt;
    }
  }
}

}  // namespace kavo
