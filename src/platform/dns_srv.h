#pragma once
// DNS service records (RFC 2782), asked of the system's name servers
// (/etc/resolv.conf) or of one given server, for the discovery of a
// domain's directory servers ("_ldap._tcp.<domain>",
// "_ldap._tcp.<site>._sites.<domain>").
//
// A query goes over UDP; an answer with the truncation bit is asked again
// over TCP. The name servers are tried in order until one answers; each
// gets the whole time-out.
//
// Answers are hostile (platform/udp_query.h for the datagrams): taken only
// with our random message id, the response bit, the question we asked
// echoed; every count, length and offset is checked against the bytes;
// compressed names may point only backwards, at most kMaxDnsPointers
// times, and give at most 255 bytes; UDP answers above kMaxDnsDatagram
// bytes are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

inline constexpr size_t kMaxDnsDatagram = 4096;
inline constexpr int kMaxDnsPointers = 16;
inline constexpr std::string_view kResolvConfFile = "/etc/resolv.conf";
// Names another resolver configuration in place of kResolvConfFile, as
// LOCALDOMAIN overrides the search list for the C library: the tests point
// the discovery of the real binary at their own name server with it.
inline constexpr const char* kResolvConfVariable = "KAVO_RESOLV_CONF";

struct DnsSrvRecord {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;  // without the final "."
  bool operator==(const DnsSrvRecord&) const = default;
};

struct ResolvConf {
  std::vector<std::string> name_servers;  // addresses, in order
  std::string domain;
  std::vector<std::string> search;
};
// "nameserver", "domain" and "search" lines ("#" and ";" comments); the
// last of "domain" and "search" wins, as the resolver has it.
ResolvConf ParseResolvConf(std::string_view text);
// $KAVO_RESOLV_CONF when set and not empty, else kResolvConfFile.
std::string DefaultResolvConf();
// The file, or an empty configuration when it cannot be read.
ResolvConf ReadResolvConf(const std::string& path = DefaultResolvConf());

struct DnsOptions {
  // "host", "host:port" or "[v6]:port" (port 53 when absent; tests use
  // their own port); empty: the name servers of `resolv_conf`.
  std::string name_server;
  std::string resolv_conf = DefaultResolvConf();
  int timeout_ms = 2000;
};

// The SRV records of `name`, by ascending priority and, within one
// priority, descending weight; records whose target is "." (no service)
// are left out. Empty when the name has none, or when no name server
// answered (the reason then in `error`).
std::vector<DnsSrvRecord> DnsSrvLookup(std::string_view name, const DnsOptions& options = {},
                                       std::string* error = nullptr);

// --- the message format, for the lookup and its tests ----------------------

// Reads the domain name written at `offset` of `message` (RFC 1035 4.1.4:
// labels, possibly ending in a pointer to an earlier name): the labels
// joined by ".", "" for the root. `next` receives the offset after the
// name as written there. nullopt when it does not decode: a pointer that
// does not point before the label it ends, more than kMaxDnsPointers
// pointers, more than 255 bytes, a label running past the end, a label
// holding "." or a control character. CLDAP's netlogon answers write
// their names the same way.
std::optional<std::string> ReadDnsName(std::string_view message, size_t offset, size_t& next);

// A query for `name` (type SRV, class IN, recursion desired); nullopt when
// the name cannot be written (a label empty or above 63 bytes, the whole
// above 255).
std::optional<std::string> EncodeDnsSrvQuery(uint16_t id, std::string_view name);

struct DnsSrvAnswer {
  int rcode = 0;
  bool truncated = false;
  std::vector<DnsSrvRecord> records;
};
// Decodes the answer to the query `id` for `name`; nullopt when it is not
// that answer or does not decode.
std::optional<DnsSrvAnswer> DecodeDnsSrvAnswer(std::string_view message, uint16_t id, std::string_view name);

}  // namespace kavo
