/*
 * Finds the servers behind a service name by asking DNS for its SRV records. DnsSrvLookup drives
 * the rest: it picks the name servers, encodes one query for each, sends it over UDP and decodes
 * the reply, and turns to TCP when the reply is marked truncated. The first server that gives a
 * usable answer ends the loop; otherwise the last failure becomes the error text. Encoding,
 * decoding and configuration parsing work on plain strings without touching the network, and no
 * state is kept between calls.
 */
#include "platform/dns_srv.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/name_lookup.h"
#include "platform/openssl.h"
#include "platform/peer_wait.h"
#include "platform/udp_query.h"

namespace kavo {
namespace {

constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kClassIn = 1;
// The id, the flags and four section counts, two bytes each: 6 * 2 = 12.
constexpr size_t kHeaderSize = 12;

// Reads a big-endian number: bytes 0x01 0x2C give 300. The caller must have checked that at + 1
// lies inside `b`. The casts to uint8_t keep bytes above 0x7F from being sign-extended into the
// high half.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// Drops one dot at most, so "a.b.." still ends in a dot and EncodeDnsSrvQuery refuses it.
std::string WithoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// Waits until `fd` is ready for `events` before the deadline.
bool WaitFor(int fd, short events, const PeerDeadline& deadline) {
  pollfd p{fd, events, 0};
  return PollPeer({&p, 1}, deadline) == PeerWaitEnd::kReady;
}

// The query over TCP (a two-byte length before each message); nullopt
// without a whole answer before the time-out.
std::optional<std::string> TcpExchange(const std::string& host, uint16_t port, std::string_view query,
                                       int timeout_ms) {
  // One deadline covers the name lookup, the connect, the send and both reads, so a server that
  // trickles bytes cannot stretch the exchange by restarting the clock.
  const PeerDeadline end = PeerDeadline::After(timeout_ms);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const NameLookup lookup = LookUpName(host, std::to_string(port), hints, end);
  if (!lookup.addresses) return std::nullopt;
  const addrinfo* const found = lookup.addresses.get();
  // Non-blocking, so that waiting happens in WaitFor, where the deadline applies, and not inside
  // connect, send or recv.
  UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::nullopt;
  if (connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS || !WaitFor(fd.get(), POLLOUT, end)) return std::nullopt;
    // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  std::string out;
  PutU16(out, static_cast<uint16_t>(query.size()));
  out += query;
  for (size_t sent = 0; sent < out.size();) {
    if (!WaitFor(fd.get(), POLLOUT, end)) return std::nullopt;
    // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  const auto read_exactly = [&](size_t count, std::string& into) {
    while (into.size() < count) {
      if (!WaitFor(fd.get(), POLLIN, end)) return false;
      char buffer[4096];
      // Asks for no more than is still missing, so the two-byte length read never swallows the
      // start of the message.
      const ssize_t n = recv(fd.get(), buffer, std::min(sizeof buffer, count - into.size()), 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      into.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  std::string header;
  std::string in;
  // The length must be complete before it is used: header bytes 0x01 0x00 make the second read
  // wait for exactly 256 bytes.
  if (!read_exactly(2, header) || !read_exactly(U16(header, 0), in)) return std::nullopt;
  return in;
}

}  // namespace

// Walks the labels from `offset`, following pointers. `next` is set at the first pointer or at the
// root label, whichever comes first, since the caller goes on after the name as written and not
// where a pointer led. `offset` is passed by value, so callers may hand in the same variable for
// both.
std::optional<std::string> ReadDnsName(std::string_view message, size_t offset, size_t& next) {
  std::string name;
  size_t at = offset;
  size_t limit = offset;  // pointers must go before every place read so far
  bool jumped = false;
  int pointers = 0;
  size_t length = 1;  // the final root label
  for (;;) {
    if (at >= message.size()) return std::nullopt;
    const auto label = static_cast<uint8_t>(message[at]);
    if ((label & 0xC0) == 0xC0) {
      if (at + 1 >= message.size()) return std::nullopt;
      const size_t target = (static_cast<size_t>(label & 0x3F) << 8) | static_cast<uint8_t>(message[at + 1]);
      // `limit` is the start of the run of labels being read. Each jump must land strictly before
      // it, so the positions keep falling and a loop is impossible. In a name starting at 11, a
      // pointer to 0 passes and one to 11 is refused.
      if (target >= limit || ++pointers > kMaxDnsPointers) return std::nullopt;
      if (!jumped) next = at + 2;
      jumped = true;
      at = limit = target;
      continue;
    }
    if (label & 0xC0) return std::nullopt;  // the reserved label types
    if (label == 0) {
      if (!jumped) next = at + 1;
      return name;
    }
    if (at + 1 + label > message.size()) return std::nullopt;
    // Each label counts with its length byte, also those reached through pointers, so compression
    // cannot expand a short message into a name of more than 255 bytes.
    length += 1u + label;
    if (length > 255) return std::nullopt;
    const std::string_view text = message.substr(at + 1, label);
    // A dot inside a label would look like a label boundary once the labels are joined: the single
    // label "a.b" would read as two.
    if (std::any_of(text.begin(), text.end(), [](char c) { return c == '.' || static_cast<uint8_t>(c) < 0x20; }))
      return std::nullopt;
    if (!name.empty()) name += '.';
    name += text;
    at += 1u + label;
  }
}

std::optional<std::string> EncodeDnsSrvQuery(uint16_t id, std::string_view name) {
  std::string out;
  PutU16(out, id);
  PutU16(out, 0x0100);  // a standard query, recursion desired
  PutU16(out, 1);
  PutU16(out, 0);
  PutU16(out, 0);
  PutU16(out, 0);
  const std::string text = WithoutFinalDot(name);
  // Written out, every dot becomes a length byte, and the first label's length and the root label
  // add two more: 253 + 2 = 255, the most a name may take.
  if (text.empty() || text.size() > 253) return std::nullopt;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    out += static_cast<char>(label.size());
    out += label;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // A dot with nothing after it means an empty last label, which would otherwise slip by because
    // the loop ends when `rest` is empty.
    if (dot != std::string_view::npos && rest.empty()) return std::nullopt;
  }
  out += '\0';
  PutU16(out, kTypeSrv);
  PutU16(out, kClassIn);
  return out;
}

std::optional<DnsSrvAnswer> DecodeDnsSrvAnswer(std::string_view message, uint16_t id, std::string_view name) {
  if (message.size() < kHeaderSize || U16(message, 0) != id) return std::nullopt;
  const uint16_t flags = U16(message, 2);
  if (!(flags & 0x8000) || (flags & 0x7800) != 0) return std::nullopt;  // a response to a standard query
  DnsSrvAnswer answer;
  answer.rcode = flags & 0x000F;
  answer.truncated = (flags & 0x0200) != 0;
  const uint16_t questions = U16(message, 4);
  const uint16_t answers = U16(message, 6);
  if (questions != 1) return std::nullopt;
  size_t at = kHeaderSize;
  const std::optional<std::string> asked = ReadDnsName(message, at, at);
  // The echoed question ties the reply to this query beyond the 16-bit id. Letter case is ignored,
  // as DNS names compare that way.
  if (!asked || !EqualsNoCase(*asked, WithoutFinalDot(name)) || at + 4 > message.size() ||
      U16(message, at) != kTypeSrv || U16(message, at + 2) != kClassIn)
    return std::nullopt;
  at += 4;
  if (answer.truncated) return answer;  // what follows may be cut anywhere
  for (uint16_t i = 0; i < answers; ++i) {
    const std::optional<std::string> owner = ReadDnsName(message, at, at);
    // Ten fixed bytes follow the owner name: type 2, class 2, time to live 4 and data length 2.
    if (!owner || at + 10 > message.size()) return std::nullopt;
    const uint16_t type = U16(message, at);
    const uint16_t klass = U16(message, at + 2);
    const size_t rdlength = U16(message, at + 8);
    const size_t rdata = at + 10;
    if (rdata + rdlength > message.size()) return std::nullopt;
    // Moves on before the filters below, so that a skipped record, such as an alias, still leaves
    // `at` at the next one.
    at = rdata + rdlength;
    if (type != kTypeSrv || klass != kClassIn || !EqualsNoCase(*owner, *asked)) continue;
    // Three two-byte numbers and at least the one-byte root name.
    if (rdlength < 7) return std::nullopt;
    DnsSrvRecord record;
    record.priority = U16(message, rdata);
    record.weight = U16(message, rdata + 2);
    record.port = U16(message, rdata + 4);
    size_t after = 0;
    // The target may not reach past its record.
    const std::optional<std::string> target = ReadDnsName(message.substr(0, rdata + rdlength), rdata + 6, after);
    // The name must also fill the record exactly; left-over bytes mean that the length and the
    // content disagree.
    if (!target || after != rdata + rdlength) return std::nullopt;
    if (target->empty()) continue;  // ".": the service is not offered
    record.target = *target;
    answer.records.push_back(std::move(record));
  }
  return answer;
}

ResolvConf ParseResolvConf(std::string_view text) {
  ResolvConf conf;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A comment sign counts anywhere in the line, so "nameserver ::1 ; second" keeps its address.
    if (const size_t comment = line.find_first_of("#;"); comment != std::string_view::npos)
      line = line.substr(0, comment);
    std::vector<std::string> words;
    for (std::string_view rest = line; !rest.empty();) {
      const size_t start = rest.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t stop = rest.find_first_of(" \t\r");
      words.emplace_back(rest.substr(0, stop));
      rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop);
    }
    if (words.size() < 2) continue;
    if (words[0] == "nameserver") {
      conf.name_servers.push_back(words[1]);
    } else if (words[0] == "domain") {
      // "domain" and "search" each clear what the other set, which makes the later line win.
      conf.domain = WithoutFinalDot(words[1]);
      conf.search.clear();
    } else if (words[0] == "search") {
      conf.search.clear();
      for (size_t i = 1; i < words.size(); ++i) conf.search.push_back(WithoutFinalDot(words[i]));
      conf.domain.clear();
    }
  }
  return conf;
}

std::string DefaultResolvConf() {
  const char* named = std::getenv(kResolvConfVariable);
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(kResolvConfFile);
}

ResolvConf ReadResolvConf(const std::string& path) {
  try {
    return ParseResolvConf(ReadWholeFile(path, kSystemFile));
  } catch (const EInOutError&) {
    return {};
  }
}

// An empty result has two meanings, told apart by `error`: cleared when a server answered, filled
// when none did or the name cannot be encoded.
std::vector<DnsSrvRecord> DnsSrvLookup(std::string_view name, const DnsOptions& options, std::string* error) {
  const auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return std::vector<DnsSrvRecord>();
  };
  std::vector<std::string> servers;
  if (!options.name_server.empty()) {
    servers.push_back(options.name_server);
  } else {
    servers = ReadResolvConf(options.resolv_conf).name_servers;
    if (servers.empty()) return fail(FormatUtf8("no name server is configured in %", options.resolv_conf));
  }
  std::string last_error;
  for (const std::string& server : servers) {
    std::string host;
    uint16_t port = 53;
    if (!SplitHostPort(server, 53, host, port)) {
      last_error = FormatUtf8("the name server \"%\" is no host and port", server);
      continue;
    }
    uint16_t id = 0;
    // The id is random in both bytes, so copying them in host byte order does no harm.
    std::memcpy(&id, CryptoRandom(2).data(), 2);
    const std::optional<std::string> query = EncodeDnsSrvQuery(id, name);
    if (!query) return fail(FormatUtf8("\"%\" is no DNS name", name));
    // Accepts only datagrams that decode as the answer to this query. A forged or malformed one
    // therefore counts as no answer instead of failing the lookup. The lambda refers to this
    // iteration's `id`, so the request must not outlive it.
    UdpRequest request{host, port, *query,
                       [&](std::string_view datagram) { return DecodeDnsSrvAnswer(datagram, id, name).has_value(); }};
    std::optional<std::string> message = UdpQuery(request, options.timeout_ms, kMaxDnsDatagram);
    if (!message) {
      last_error = FormatUtf8("the name server % did not answer within % ms", server, options.timeout_ms);
      continue;
    }
    // The same decode has already accepted this message, which is why the result is used without a
    // check.
    std::optional<DnsSrvAnswer> answer = DecodeDnsSrvAnswer(*message, id, name);
    if (answer->truncated) {
      // The same query with the same id goes out again, under a fresh time-out of its own.
      message = TcpExchange(host, port, *query, options.timeout_ms);
      answer = message ? DecodeDnsSrvAnswer(*message, id, name) : std::nullopt;
      if (!answer || answer->truncated) {
        last_error = FormatUtf8("the name server % gave no whole answer over TCP", server);
        continue;
      }
    }
    // A definite answer, so the remaining servers are not asked.
    if (answer->rcode == 3) {  // the name does not exist
      if (error) error->clear();
      return {};
    }
    if (answer->rcode != 0) {
      last_error = FormatUtf8("the name server % answered with error %", server, answer->rcode);
      continue;
    }
    // Records (10, 0), (0, 10), (0, 50), as priority and weight, come out as (0, 50), (0, 10),
    // (10, 0). Full ties keep the order of the answer.
    std::stable_sort(answer->records.begin(), answer->records.end(), [](const DnsSrvRecord& a, const DnsSrvRecord& b) {
      return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    if (error) error->clear();
    return std::move(answer->records);
  }
  return fail(last_error);
}

}  // namespace kavo
