/*
 * Finds a directory server for a domain by DNS service records and by a netlogon search sent over
 * UDP. A ping runs from PingRequest, which encodes the search and supplies the check on answers,
 * through the UDP helpers, and then through two decoding stages: the LDAP framing first, the
 * netlogon structure inside it second. The random message id drawn for a ping ties these stages
 * together and must be the same in all of them. The selection functions on top combine DNS lists
 * with ping results, and MakeLdapDiscovery packs them into a callback for the LDAP client. Nothing
 * is remembered between calls.
 */
#include "directory/cldap.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "directory/ldap_dn.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "platform/udp_query.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// Indexed by the bit number of CldapDomainFlag, so the order must follow that enum. A new flag
// needs its enumerator, its name here and a higher kCldapDomainFlagCount together; a missing name
// would leave a null pointer for CldapDomainFlagsText to append.
constexpr const char* kFlagNames[kCldapDomainFlagCount] = {
    "PDC", "Obsolete", "GC", "LDAP", "DS", "KDC", "TimeServer", "Closest", "Writable", "GoodTimeServer", "NonDomainNC"};

// --- BER, as much as the ping needs -----------------------------------------------

struct Tlv {
  uint8_t tag = 0;
  // Points into the buffer being read, so it is valid only as long as the datagram is.
  std::string_view body;
};

// Reads the elements of one constructed value, never past its end.
class BerReader {
 public:
  explicit BerReader(std::string_view data) : data_(data) {}
  bool AtEnd() const { return position_ >= data_.size(); }
  // Reads one element and moves past it: 04 03 61 62 63 gives tag 04, a three-byte body and a
  // position five further on. On failure the position stays where it was, though `out.tag` may
  // already be overwritten.
  bool Next(Tlv& out) {
    // position_ never exceeds the size, so the subtraction cannot wrap.
    if (data_.size() - position_ < 2) return false;
    out.tag = static_cast<uint8_t>(data_[position_]);
    if ((out.tag & 0x1F) == 0x1F) return false;  // multi-byte tags never occur here
    size_t at = position_ + 1;
    size_t length = static_cast<uint8_t>(data_[at++]);
    // Long form: the low seven bits count the length bytes that follow, highest first. 82 01 2C
    // means two bytes, 0x012C, a body of 300 bytes.
    if (length & 0x80) {
      const size_t count = length & 0x7F;
      if (count == 0 || count > 4 || data_.size() - at < count) return false;  // indefinite or too long
      length = 0;
      for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(data_[at++]);
    }
    // Compares with what is left instead of adding `length` to `at`, so a huge length cannot
    // overflow the sum.
    if (data_.size() - at < length) return false;
    out.body = data_.substr(at, length);
    position_ = at + length;
    return true;
  }
  // An element with another tag is consumed all the same, so a caller cannot try a second tag on
  // it. `body` is written only on success.
  bool Expect(uint8_t tag, std::string_view& body) {
    Tlv tlv;
    if (!Next(tlv) || tlv.tag != tag) return false;
    body = tlv.body;
    return true;
  }

 private:
  std::string_view data_;
  size_t position_ = 0;
};

// Big-endian two's complement of one to four bytes. The first byte is taken as signed and carries
// the sign: 01 2C gives 300, FF 7F gives -1 * 256 + 127 = -129.
bool ReadInteger(std::string_view body, int64_t& out) {
  if (body.empty() || body.size() > 4) return false;
  int64_t value = static_cast<int8_t>(body[0]);
  for (size_t i = 1; i < body.size(); ++i) value = value * 256 + static_cast<uint8_t>(body[i]);
  out = value;
  return true;
}

// BER length bytes: one byte below 128, otherwise a count byte with the top bit set and then the
// length, highest byte first. 300 becomes 82 01 2C.
std::string Length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (size_t v = n; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

// The length is taken from the finished body, so nested values have to be built from the inside
// out.
std::string Tag(uint8_t tag, std::string_view body) {
  return static_cast<char>(tag) + Length(body.size()) + std::string(body);
}

// Collects the bytes from the lowest up, putting each in front. The loop body runs at least once,
// which gives zero its single byte; 300 becomes 01 2C, and 128 becomes 00 80 through the extra
// zero.
std::string Integer(int64_t value) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
    value >>= 8;
  } while (value != 0 && value != -1);
  // A positive number whose top bit is set needs a leading zero.
  if (value == 0 && (static_cast<uint8_t>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  return Tag(0x02, bytes);
}

// --- the netlogon structure ------------------------------------------------------------

uint32_t Le32(std::string_view b, size_t at) {
  // Each byte goes through uint8_t first, because a plain char of 0x80 or more could be negative
  // and smear ones over the higher bytes. The caller must have checked that four bytes exist at
  // `at`.
  return uint32_t{static_cast<uint8_t>(b[at])} | uint32_t{static_cast<uint8_t>(b[at + 1])} << 8 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 16 | uint32_t{static_cast<uint8_t>(b[at + 3])} << 24;
}

// The added 1 keeps the id off zero, and the bound leaves room for it, so the sum stays within
// int32_t. An id in this range also fits the four bytes ReadInteger accepts.
int32_t NewMessageId() { return static_cast<int32_t>(CryptoRandomBelow(INT32_MAX - 1)) + 1; }

// `count` must not be zero; both uses in CldapGetBestLdapController check for an empty list first.
size_t RandomIndex(size_t count) { return static_cast<size_t>(CryptoRandomBelow(count)); }

DnsOptions DnsOptionsOf(const CldapOptions& options) {
  DnsOptions dns;
  dns.name_server = options.name_server;
  dns.resolv_conf = options.resolv_conf;
  dns.timeout_ms = options.timeout_ms;
  return dns;
}

// Formats each record as "host:port", the form PingRequest later splits again, in the order the
// lookup returns them. `error` is handed on as it is and may be null.
std::vector<std::string> ServiceRecords(const std::string& name, const CldapOptions& options, std::string* error) {
  std::vector<std::string> out;
  for (const DnsSrvRecord& r : DnsSrvLookup(name, DnsOptionsOf(options), error))
    out.push_back(FormatUtf8("%:%", r.target, r.port));
  return out;
}

// The UDP request of a ping of `server` (port `default_port` when it has none).
std::optional<UdpRequest> PingRequest(std::string_view domain, std::string_view server, std::string_view default_port,
                                      int32_t id) {
  // Stands when the caller passes an empty default port.
  uint16_t port = 389;
  // A default port that does not parse fails the request even when `server` names a port of its
  // own.
  if (!default_port.empty() && !ParseDecimal(default_port, port)) return std::nullopt;
  UdpRequest request;
  if (!SplitHostPort(server, port, request.host, request.port)) return std::nullopt;
  request.datagram = EncodeCldapNetlogonRequest(id, domain);
  // The id is captured by value because the check outlives this call. An entry counts only if its
  // netlogon value decodes too, so a damaged datagram is refused here and not taken as the result.
  // The answer without an entry is accepted as well, so that it can end the wait.
  request.accept = [id](std::string_view datagram) {
    const std::optional<std::string> netlogon = DecodeCldapNetlogonAnswer(datagram, id);
    return (netlogon && DecodeNetlogonResponse(*netlogon).has_value()) || IsCldapEmptyAnswer(datagram, id);
  };
  return request;
}

}  // namespace

std::string CldapDomainFlagsText(CldapDomainFlags flags) {
  std::string out;
  for (int i = 0; i < kCldapDomainFlagCount; ++i)
    if (flags.Has(static_cast<CldapDomainFlag>(i))) {
      if (!out.empty()) out += ',';
      out += kFlagNames[i];
    }
  return out;
}

std::string_view CldapLogonTypeText(CldapDomainLogonType type) {
  switch (type) {
    case CldapDomainLogonType::cltUser: return "User";
    case CldapDomainLogonType::cltAnonymous: return "Anonymous";
    default: return "Unknown";
  }
}

// The first three groups are stored lowest byte first, hence the index order 3 2 1 0, 5 4, 7 6;
// the last eight bytes are printed as they come.
std::string CldapGuidText(std::string_view g) {
  if (g.size() != 16) return {};
  // Without the step through uint8_t a byte such as 0x9C could sign-extend and print as FFFFFF9C.
  const auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(g[i])); };
  // The text takes 32 digits, four hyphens and two braces, 38 characters, plus the terminating
  // zero.
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b(3), b(2),
                b(1), b(0), b(5), b(4), b(7), b(6), b(8), b(9), b(10), b(11), b(12), b(13), b(14), b(15));
  return text;
}

Json CldapDomainInfoToJson(const CldapDomainInfo& info) {
  // Checked before anything is built: 0x7FFFFFFF still passes, 0x80000000 throws.
  if (info.nt_version > static_cast<uint32_t>(INT32_MAX)) throw ERangeError(std::string(kRsRangeCheckError));
  Json out = Json::object();
  out["nt_version"] = static_cast<int64_t>(info.nt_version);
  out["logon_type"] = CldapLogonTypeText(info.logon_type);
  out["flags"] = CldapDomainFlagsText(info.flags);
  out["guid"] = CldapGuidText(info.domain_guid);
  out["forest"] = info.forest;
  out["domain"] = info.domain;
  out["host_name"] = info.host_name;
  out["netbios_domain"] = info.netbios_domain;
  out["netbios_hostname"] = info.netbios_hostname;
  out["unk"] = info.unk;
  out["user"] = info.user;
  out["ip"] = info.ip_address;
  out["server_site"] = info.server_site;
  out["client_site"] = info.client_site;
  return out;
}

std::string EncodeCldapNetlogonRequest(int32_t message_id, std::string_view domain) {
  // The version travels as four raw bytes, lowest first: 0E 00 00 00.
  const std::string nt_version = {static_cast<char>(kCldapNtVersion & 0xFF), static_cast<char>(kCldapNtVersion >> 8),
                                  static_cast<char>(kCldapNtVersion >> 16), static_cast<char>(kCldapNtVersion >> 24)};
  // An AND filter (A0) of two equality matches (A3), each an attribute name followed by its value.
  const std::string filter =
      Tag(0xA0, Tag(0xA3, Tag(0x04, "DnsDomain") + Tag(0x04, domain)) + Tag(0xA3, Tag(0x04, "NtVer") + Tag(0x04, nt_version)));
  // The fields must keep the order of an LDAP SearchRequest: base, scope, alias handling, size
  // limit, time limit, typesOnly, filter, attributes. A limit of zero means that the client asks
  // for none.
  const std::string search = Tag(0x04, "") + Tag(0x0A, std::string(1, '\0')) + Tag(0x0A, std::string(1, '\0')) + Integer(0) +
                             Integer(0) + Tag(0x01, std::string(1, '\0')) + filter + Tag(0x30, Tag(0x04, "Netlogon"));
  return Tag(0x30, Integer(message_id) + Tag(0x63, search));
}

// Steps down one constructed value at a time, each with its own reader confined to that value's
// body. Only the first message of the datagram is read, so a SearchResultDone behind the entry
// does no harm.
std::optional<std::string> DecodeCldapNetlogonAnswer(std::string_view datagram, int32_t message_id) {
  BerReader outer(datagram);
  std::string_view message;
  if (!outer.Expect(0x30, message)) return std::nullopt;
  BerReader fields(message);
  std::string_view id_body;
  int64_t id = 0;
  if (!fields.Expect(0x02, id_body) || !ReadInteger(id_body, id) || id != message_id) return std::nullopt;
  std::string_view entry;
  if (!fields.Expect(0x64, entry)) return std::nullopt;  // a SearchResultEntry
  BerReader entry_fields(entry);
  std::string_view name;
  std::string_view attributes;
  if (!entry_fields.Expect(0x04, name) || !entry_fields.Expect(0x30, attributes)) return std::nullopt;
  BerReader list(attributes);
  while (!list.AtEnd()) {
    std::string_view attribute;
    // One malformed attribute rejects the whole answer, even if a Netlogon attribute would follow
    // it.
    if (!list.Expect(0x30, attribute)) return std::nullopt;
    BerReader parts(attribute);
    std::string_view type;
    std::string_view values;
    if (!parts.Expect(0x04, type) || !parts.Expect(0x31, values)) return std::nullopt;
    // Attribute names are compared without regard to case, so a controller may answer "netlogon".
    if (!EqualsNoCase(type, "Netlogon")) continue;
    BerReader value_list(values);
    std::string_view value;
    // Takes the first value only; an empty value set fails here.
    if (!value_list.Expect(0x04, value)) return std::nullopt;
    // Copied out, since the view refers to the caller's datagram.
    return std::string(value);
  }
  return std::nullopt;
}

// Tests the first message alone: when an entry comes first, its tag is 64 and not 65, and the
// answer is not empty. The result code inside is not looked at, so a refusal with an error code
// counts too.
bool IsCldapEmptyAnswer(std::string_view datagram, int32_t message_id) {
  BerReader outer(datagram);
  std::string_view message;
  if (!outer.Expect(0x30, message)) return false;
  BerReader fields(message);
  std::string_view id_body;
  int64_t id = 0;
  std::string_view done;
  return fields.Expect(0x02, id_body) && ReadInteger(id_body, id) && id == message_id && fields.Expect(0x65, done);
}

std::optional<CldapDomainInfo> DecodeNetlogonResponse(std::string_view b) {
  constexpr size_t kFixed = 24;  // opcode, sbz, flags, GUID
  constexpr size_t kTail = 8;    // NtVersion, LmNtToken, Lm20Token
  // These 32 bytes cover all reads at fixed offsets below and keep the size minus the tail from
  // wrapping.
  if (b.size() < kFixed + kTail) return std::nullopt;
  CldapDomainInfo info;
  const uint16_t opcode = static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
  switch (opcode) {
    case 23: info.logon_type = CldapDomainLogonType::cltUser; break;
    case 24: info.logon_type = CldapDomainLogonType::cltUnknown; break;
    case 25: info.logon_type = CldapDomainLogonType::cltAnonymous; break;
    default: return std::nullopt;
  }
  // The mask is 0x7FF, eleven bits; bits without an enumerator are dropped.
  info.flags = CldapDomainFlags::FromBits(Le32(b, 4) & ((1u << kCldapDomainFlagCount) - 1));
  info.domain_guid = std::string(b.substr(8, 16));
  // The names may point back into each other, never past the tail.
  const std::string_view names = b.substr(0, b.size() - kTail);
  // The view above starts at the beginning of the structure, not at the first name, because
  // compression pointers count from there.
  size_t at = kFixed;
  // This is the order on the wire and must not change; `unk` is left out because no field fills
  // it.
  for (std::string* field : {&info.forest, &info.domain, &info.host_name, &info.netbios_domain, &info.netbios_hostname,
                             &info.user, &info.server_site, &info.client_site}) {
    // `at` goes in as the start of this name and comes out as the start of the next field, also
    // after a compressed name.
    std::optional<std::string> name = ReadDnsName(names, at, at);
    if (!name) return std::nullopt;
    *field = std::move(*name);
  }
  // The controller's address (sockaddr_in: family, port, address, zeros)
  // when the answer is of the "with IP" form.
  if (names.size() - at >= 17 && static_cast<uint8_t>(names[at]) == 16 && static_cast<uint8_t>(names[at + 1]) == 2 &&
      names[at + 2] == 0) {
    // The octets begin five bytes in, after the length byte, two bytes of family and two of port.
    const auto o = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(names[at + 5 + i])); };
    info.ip_address = FormatUtf8("%.%.%.%", o(0), o(1), o(2), o(3));
    at += 17;
  }
  // A next closest site may follow; it is not reported.
  if (at < names.size() && !ReadDnsName(names, at, at)) return std::nullopt;
  // Read from the end of the datagram, not from `at`, so whatever stands between the names and the
  // tail does not shift it.
  info.nt_version = Le32(b, b.size() - kTail);
  return info;
}

std::optional<CldapDomainInfo> CldapGetDomainInfo(std::string_view domain, std::string_view server, int timeout_ms,
                                                  std::string_view default_port) {
  const int32_t id = NewMessageId();
  const std::optional<UdpRequest> request = PingRequest(domain, server, default_port, id);
  if (!request) return std::nullopt;
  const std::optional<std::string> answer = UdpQuery(*request, timeout_ms, kMaxCldapDatagram);
  if (!answer) return std::nullopt;
  const std::optional<std::string> netlogon = DecodeCldapNetlogonAnswer(*answer, id);
  // UdpQuery may also have returned an answer without an entry; the decoding above then gave
  // nullopt, which is passed on.
  return netlogon ? DecodeNetlogonResponse(*netlogon) : std::nullopt;
}

std::vector<std::string> DnsLdapControllers(std::string_view domain, const CldapOptions& options, std::string* error) {
  if (domain.empty()) {
    if (error) *error = "no domain";
    return {};
  }
  return ServiceRecords("_ldap._tcp." + std::string(domain), options, error);
}

std::string CldapGetBestLdapController(const std::vector<std::string>& servers, std::string_view domain,
                                       const CldapOptions& options) {
  if (servers.empty()) return {};
  // The pings run one after another, so every silent server ahead of a useful one can cost a full
  // time-out.
  for (const std::string& server : servers) {
    const std::optional<CldapDomainInfo> info = CldapGetDomainInfo(domain, server, options.timeout_ms);
    if (!info || info->client_site.empty()) continue;
    // No error text is asked for: a failed site lookup just leads to the draw among the listed
    // servers.
    const std::vector<std::string> in_site =
        ServiceRecords(FormatUtf8("_ldap._tcp.%._sites.%", info->client_site, domain), options, nullptr);
    if (!in_site.empty()) return in_site[RandomIndex(in_site.size())];
    // The first client site decides even when DNS has no controllers for it; the remaining servers
    // are not pinged.
    break;
  }
  return servers[RandomIndex(servers.size())];
}

std::string CldapGetLdapController(std::string_view domain, const CldapOptions& options) {
  return CldapGetBestLdapController(DnsLdapControllers(domain, options), domain, options);
}

std::string CldapDefaultDomain(const CldapOptions& options) {
  const ResolvConf conf = ReadResolvConf(options.resolv_conf);
  std::vector<std::string> candidates;
  if (!conf.domain.empty()) candidates.push_back(conf.domain);
  candidates.insert(candidates.end(), conf.search.begin(), conf.search.end());
  // The records found are only tested for existence, so a caller that wants the servers looks them
  // up again.
  for (const std::string& domain : candidates)
    if (!DnsLdapControllers(domain, options).empty()) return domain;
  return {};
}

std::vector<std::string> CldapSortByAnswerTime(const std::vector<std::string>& servers, std::string_view domain,
                                               int delay_ms) {
  std::vector<UdpRequest> requests;
  // A server whose address does not parse gets no request, so request and server indexes can
  // differ: with the first of three unusable, request 0 belongs to server 1.
  std::vector<size_t> origin;  // the server of each request
  std::vector<int32_t> ids;    // and its message id
  for (size_t i = 0; i < servers.size(); ++i) {
    const int32_t id = NewMessageId();
    if (std::optional<UdpRequest> request = PingRequest(domain, servers[i], "389", id)) {
      requests.push_back(std::move(*request));
      origin.push_back(i);
      ids.push_back(id);
    }
  }
  std::vector<bool> placed(servers.size(), false);
  std::vector<std::string> sorted;
  for (const UdpAnswer& answer : UdpQueryMany(requests, delay_ms, kMaxCldapDatagram)) {
    // Such a server is left unplaced and joins the silent ones below.
    if (IsCldapEmptyAnswer(answer.datagram, ids[answer.index])) continue;
    sorted.push_back(servers[origin[answer.index]]);
    // Marked by position and not by name, so a server listed twice keeps both entries.
    placed[origin[answer.index]] = true;
  }
  for (size_t i = 0; i < servers.size(); ++i)
    if (!placed[i]) sorted.push_back(servers[i]);
  return sorted;
}

std::optional<CldapDomainInfo> CldapLookupDomainInfo(std::string& domain, std::string_view server,
                                                     std::string_view default_port, int timeout_ms) {
  CldapOptions options;
  options.timeout_ms = timeout_ms;
  std::string target(server);
  if (target.empty()) {
    // The caller's `domain` is changed here and stays changed even if a later step finds no
    // server. When a server is given, an empty domain is pinged as it is.
    if (domain.empty()) domain = CldapDefaultDomain(options);
    if (domain.empty()) return std::nullopt;
    target = CldapGetLdapController(domain, options);
    if (target.empty()) return std::nullopt;
  }
  return CldapGetDomainInfo(domain, target, timeout_ms, default_port);
}

LdapServerDiscovery MakeLdapDiscovery(LdapClient& client, CldapOptions options) {
  // The client is held by reference and must outlive the callback, while the options are copied.
  // kerberos_dn is read at each call, so a change made after SetDiscovery still counts.
  return [&client, options](LdapClientConnectSet mode, int delay_ms, std::string& error) -> std::vector<std::string> {
    const std::string& named = client.settings().kerberos_dn;
    // An equals sign marks a DN: "DC=other,DC=test" gives "other.test". Other text is taken as a
    // DNS name and lowered.
    std::string domain = named.find('=') != std::string::npos ? DnToDnsName(named) : AsciiLowerText(named);
    if (domain.empty()) domain = CldapDefaultDomain(options);
    if (domain.empty()) {
      error = FormatUtf8("No LDAP server found: no domain is given and none of the domains of % has LDAP service "
                         "records",
                         options.resolv_conf);
      return {};
    }
    std::string dns_error;
    std::vector<std::string> servers = DnsLdapControllers(domain, options, &dns_error);
    if (servers.empty()) {
      error = FormatUtf8("No LDAP server found for the domain %: %", domain,
                         dns_error.empty() ? std::string("DNS names none") : dns_error);
      return {};
    }
    // lccClosest wins when both modes are set. Only this path uses `delay_ms`; the selection below
    // waits options.timeout_ms for each ping.
    if (mode.Has(LdapClientConnect::lccClosest)) return CldapSortByAnswerTime(servers, domain, delay_ms);
    const std::string best = CldapGetBestLdapController(servers, domain, options);
    // The best server may come from the site's records and be absent from `servers`, so the result
    // can be one longer than the DNS list. Where it is listed, the loop leaves it out to avoid a
    // second try.
    std::vector<std::string> ordered = {best};
    for (const std::string& s : servers)
      if (s != best) ordered.push_back(s);
    return ordered;
  };
}

}  // namespace kavo
